#include "flash/PortBoard.h"

#include "core/ErrorText.h"
#include "flash/FlashConsole.h"

class PortBoard::PortOutput final : public FlashOutput {
public:
    // The names are shown as they print: a path with ESC or BEL in it must not
    // work the terminal.
    PortOutput(PortBoard& board, const QString& port, const QString& device)
        : board(board), port(Printable(port)), device(Printable(device)) {
        since.start();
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
        state = text;
        percent = -1;
        since.start();
        board.Redraw();
    }
    void UnitShown(const QString& text) override {
        unit = text;
        board.Redraw();
    }

    QString Row() const {
        const QString shown = percent >= 0 && state == QLatin1String("writing")
                                  ? QStringLiteral("writing %1 %").arg(percent)
                                  : state;
        return PortRowText(port, device, unit, shown, since.elapsed() / 1000);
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
    std::int64_t total = 0;
    int lastTenth = 0;
    int percent = -1;
};

QString PortRowText(const QString& port, const QString& device, const QString& unit,
                    const QString& state, qint64 seconds) {
    return QStringLiteral("%1 %2 %3 %4 %5:%6")
        .arg(port, -7)
        .arg(device == port ? QString() : device, -16)
        .arg(unit.isEmpty() ? QStringLiteral("-") : unit, -20)
        .arg(state, -26)
        .arg(seconds / 60)
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

PortBoard::PortBoard(FlashConsole& console, QObject* parent) : QObject(parent), console(console) {
    timeTick.setInterval(TimeTickMs);
    connect(&timeTick, &QTimer::timeout, this, &PortBoard::Redraw);
    if (console.Terminal() && !console.Quiet())
        timeTick.start();
}

PortBoard::~PortBoard() {
    // The rows stay as their last state; later lines go below them.
    Redraw();
    console.ReleaseFooter();
}

FlashOutput& PortBoard::Add(const QString& port, const QString& device) {
    ports.push_back(std::make_unique<PortOutput>(*this, port, device));
    Redraw();
    return *ports.back();
}

QStringList PortBoard::Rows() const {
    QStringList rows;
    for (const auto& p : ports)
        rows << p->Row();
    return rows;
}

void PortBoard::Redraw() {
    if (console.Terminal() && !console.Quiet())
        console.ShowFooter(Rows());
}
