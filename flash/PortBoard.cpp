#include "flash/PortBoard.h"

#include "core/Console.h"
#include "core/ErrorText.h"
#include "flash/FlashConsole.h"

#include <QMap>

#include <algorithm>

namespace {

// The columns' widths where there is room: the rows of a few ports named
// COM1 to COM16 line up as they always have.
constexpr int PortWidth = 7;
constexpr int DeviceWidth = 16;
constexpr int UnitWidth = 20;
constexpr int StateWidth = 26;
// A name cut shorter than this no longer tells one adapter from another; the
// rows' ends are cut instead.
constexpr int NameMinWidth = 12;
// The share of the screen's lines the rows leave for the lines above them.
constexpr int MessageShare = 4;

const QString Unread = QStringLiteral("-");
const QString Then = QStringLiteral(" \u00b7 ");

QString Clock(qint64 seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The row's time, and after an outcome where the port is now.
QString Tail(const PortRow& row) {
    return Clock(row.seconds) + (row.then.isEmpty() ? QString() : Then + row.then);
}

QString UnitOf(const PortRow& row) {
    return row.unit.isEmpty() ? Unread : row.unit;
}

// A row that says where its port is has its state in the state column and
// its time after it, lined up with the others; one that keeps a unit's
// outcome says where the port is now after the time, and lines up only
// where that fits.
bool Aligned(const PortRow& row) {
    return row.then.isEmpty();
}

QString Status(const PortRow& row) {
    return row.state + QLatin1Char(' ') + Tail(row);
}

struct Columns {
    int port = 0;
    int device = 0; // 0: no row names a device of its own, and the column goes
    int unit = 0;
    int state = 0;  // the aligned rows' state column
    int clock = 0;  // and their time after it; 0: no row is aligned
    int status = 0; // the other rows' state, time and where the port is now

    int Width() const {
        const int aligned = clock > 0 ? state + 1 + clock : 0;
        return port + 1 + (device > 0 ? device + 1 : 0) + unit + 1 + std::max(aligned, status);
    }
};

int Widest(const std::vector<PortRow>& rows, const auto& field, bool aligned) {
    int widest = 0;
    for (const PortRow& row : rows)
        if (Aligned(row) == aligned)
            widest = std::max(widest, int(field(row).size()));
    return widest;
}

Columns LaidOut(const std::vector<PortRow>& rows, int budget) {
    const auto both = [&rows](const auto& field) {
        return std::max(Widest(rows, field, true), Widest(rows, field, false));
    };
    const Columns natural{.port = both([](const PortRow& r) { return r.port; }),
                          .device = both([](const PortRow& r) { return r.device; }),
                          .unit = both(UnitOf),
                          .state = Widest(
                              rows, [](const PortRow& r) { return r.state; }, true),
                          .clock = Widest(rows, Tail, true),
                          .status = Widest(rows, Status, false)};
    Columns c = natural;
    c.port = std::max(c.port, PortWidth);
    if (c.device > 0)
        c.device = std::max(c.device, DeviceWidth);
    c.unit = std::max(c.unit, UnitWidth);
    c.state = std::max(c.state, StateWidth);
    // A column at a time, by a column, while that makes the rows narrower.
    const auto shrink = [&c, budget](int& width, int least) {
        while (width > least && c.Width() > budget) {
            const int before = c.Width();
            --width;
            if (c.Width() == before) {
                ++width;
                return;
            }
        }
    };
    // The padding first, then the names: the device's, then the port's.
    shrink(c.state, natural.state);
    shrink(c.unit, natural.unit);
    shrink(c.device, natural.device);
    shrink(c.port, natural.port);
    if (c.device > 0)
        shrink(c.device, std::min(natural.device, NameMinWidth));
    shrink(c.port, std::min(natural.port, NameMinWidth));
    return c;
}

// How long a start the names of one column have in common
// ("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_"): what follows tells one
// from another, the adapter's serial number in a by-id name.
qsizetype CommonStart(const std::vector<PortRow>& rows, const QString PortRow::*field) {
    QStringList names;
    for (const PortRow& row : rows)
        if (!(row.*field).isEmpty() && !names.contains(row.*field))
            names << row.*field;
    if (names.size() < 2)
        return 0;
    qsizetype common = names[0].size();
    for (const QString& name : names) {
        qsizetype n = 0;
        while (n < common && n < name.size() && name[n] == names[0][n])
            ++n;
        common = n;
    }
    return common;
}

// `name` in `width` columns, keeping what tells it from the column's others:
// its end where that holds all of it, otherwise from where the names differ
// on (a by-id name's common end, "-if00-port0", goes first).
QString ShortName(const QString& name, int width, qsizetype common) {
    if (name.size() <= width)
        return name;
    const qsizetype from = std::min(common, name.size());
    if (from == 0 || name.size() - from <= width - 1 || width < 3)
        return ElidedText(name, width, true);
    return QStringLiteral("\u2026") + ElidedText(name.mid(from), width - 1);
}

struct Layout {
    Columns columns;
    qsizetype ports = 0;   // the start the ports' names have in common
    qsizetype devices = 0; // and the devices'
};

QString RowText(const PortRow& row, const Layout& layout, int budget) {
    const Columns& c = layout.columns;
    const auto cell = [](const QString& text, int width) {
        return text.leftJustified(width, QLatin1Char(' '), true);
    };
    QString text = cell(ShortName(row.port, c.port, layout.ports), c.port) + QLatin1Char(' ');
    if (c.device > 0)
        text += cell(ShortName(row.device, c.device, layout.devices), c.device) + QLatin1Char(' ');
    text += cell(UnitOf(row), c.unit) + QLatin1Char(' ');
    const QString lined = text + cell(row.state, c.state) + QLatin1Char(' ') + Tail(row);
    if (Aligned(row) || lined.size() <= budget)
        return ElidedText(lined, budget);
    return ElidedText(text + Status(row), budget);
}

// "and 9 more ports: 4 writing, 3 verified, 2 waiting for power-on": by
// kind, in the order the rows left out first show each.
QString RestText(const std::vector<PortRow>& rest, bool none) {
    QStringList kinds;
    QMap<QString, int> counts;
    for (const PortRow& row : rest) {
        if (!counts.contains(row.kind))
            kinds << row.kind;
        ++counts[row.kind];
    }
    QStringList parts;
    for (const QString& kind : kinds)
        parts << QStringLiteral("%1 %2").arg(counts.value(kind)).arg(kind);
    const QString head = none ? QStringLiteral("%1 ports").arg(rest.size())
                              : QStringLiteral("and %1 more port%2")
                                    .arg(rest.size())
                                    .arg(rest.size() == 1 ? QString() : QStringLiteral("s"));
    return head + QStringLiteral(": ") + parts.join(QStringLiteral(", "));
}

} // namespace

QStringList PortRowsText(const std::vector<PortRow>& rows, TerminalSize size) {
    if (rows.empty())
        return {};
    const int budget = std::max(1, size.columns - 1);
    const int lines = std::max(1, size.lines - 1 - size.lines / MessageShare);
    const std::size_t shown =
        rows.size() <= std::size_t(lines) ? rows.size() : std::size_t(lines - 1);
    const std::vector<PortRow> drawn(rows.begin(), rows.begin() + std::ptrdiff_t(shown));
    const Layout layout{LaidOut(drawn, budget), CommonStart(drawn, &PortRow::port),
                        CommonStart(drawn, &PortRow::device)};
    QStringList text;
    for (const PortRow& row : drawn)
        text << RowText(row, layout, budget);
    if (shown < rows.size())
        text << ElidedText(
            RestText(std::vector<PortRow>(rows.begin() + std::ptrdiff_t(shown), rows.end()),
                     shown == 0),
            budget);
    return text;
}

class PortBoard::PortOutput final : public FlashOutput {
public:
    // The names are shown as they print: a path with ESC or BEL in it must not
    // work the terminal.
    PortOutput(PortBoard& board, const QString& port, const QString& device)
        : board(board), port(Printable(port)), device(Printable(device)) {
        since.start();
        unitClock.start();
    }

    void Result(const QString& line) override { board.console.Result(Prefixed(line)); }
    void Note(const QString& line) override {
        // On a terminal the row says where the port is.
        if (!board.console.Terminal())
            board.console.Note(Prefixed(line));
    }
    void Warning(const QString& text) override { board.console.Warning(Prefixed(text)); }
    void Error(const QString& text) override { board.console.Error(Prefixed(text)); }
    void ProgressStart(std::int64_t newTotal) override {
        total = newTotal;
        lastTenth = 0;
        percent = 0;
        board.Redraw();
    }
    void Progress(std::int64_t done) override {
        const int now = ProgressPercent(done, total);
        if (now != percent) {
            percent = now;
            board.Redraw();
        }
        if (board.console.Terminal())
            return;
        if (now / 10 > lastTenth) {
            lastTenth = now / 10;
            board.console.Note(Prefixed(ProgressLineText(done, total)));
        }
    }
    void ProgressEnd() override { percent = -1; }
    void State(const QString& text) override {
        // The next unit is switched on: the last one's outcome has had its
        // time, and what it holds is not yet read.
        if (text == QLatin1String("reading")) {
            outcome.clear();
            unit.clear();
            unitClock.start();
        }
        state = text;
        percent = -1;
        since.start();
        board.Redraw();
    }
    void Outcome(const QString& text) override {
        outcome = text;
        outcomeSeconds = unitClock.elapsed() / 1000;
        state.clear();
        percent = -1;
        board.Redraw();
    }
    void UnitShown(const QString& text) override {
        unit = text;
        board.Redraw();
    }

    PortRow Row() const {
        PortRow row;
        row.port = port;
        row.device = device == port ? QString() : device;
        row.unit = unit;
        if (!outcome.isEmpty()) {
            row.state = outcome;
            row.seconds = outcomeSeconds;
            row.then = state;
            row.kind = outcome;
            return row;
        }
        row.state = percent >= 0 ? QStringLiteral("%1 %2 %").arg(state).arg(percent) : state;
        row.seconds = since.elapsed() / 1000;
        row.kind = state;
        return row;
    }

private:
    // Lines that already name the port (most of the run's errors) are not
    // named twice.
    QString Prefixed(const QString& line) const {
        return line.startsWith(port) ? line : port + QStringLiteral(": ") + line;
    }

    PortBoard& board;
    QString port;
    QString device;
    QString unit;
    QString state = QStringLiteral("opening");
    QElapsedTimer since;
    QString outcome; // the last unit's, until the next is switched on
    qint64 outcomeSeconds = 0;
    QElapsedTimer unitClock; // since the unit was switched on
    std::int64_t total = 0;
    int lastTenth = 0;
    int percent = -1;
};

PortBoard::PortBoard(FlashConsole& console, QObject* parent) : QObject(parent), console(console) {
    timeTick.setInterval(TimeTickMs);
    connect(&timeTick, &QTimer::timeout, this, &PortBoard::Redraw);
    if (console.Terminal() && !console.Quiet()) {
        timeTick.start();
        resizes = std::make_unique<TerminalResizes>();
        connect(resizes.get(), &TerminalResizes::Resized, this, &PortBoard::Redraw);
    }
}

PortBoard::~PortBoard() {
    // The rows stay as their last state; later lines go below them.
    Redraw();
    console.ReleaseFooter();
}

FlashOutput& PortBoard::Add(const QString& port, const QString& device) {
    // Each output is held by pointer, so the reference returned stays valid while the vector
    // grows, until the board is destroyed.
    ports.push_back(std::make_unique<PortOutput>(*this, port, device));
    Redraw();
    return *ports.back();
}

QStringList PortBoard::Rows() const {
    std::vector<PortRow> rows;
    rows.reserve(ports.size());
    for (const auto& p : ports)
        rows.push_back(p->Row());
    return PortRowsText(rows, console.Size());
}

void PortBoard::Redraw() {
    if (console.Terminal() && !console.Quiet())
        console.ShowFooter(Rows());
}
