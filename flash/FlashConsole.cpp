#include "flash/FlashConsole.h"

#include <algorithm>

namespace {

constexpr int BarWidth = 30;

QString Clock(std::int64_t seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

int ProgressPercent(std::int64_t done, std::int64_t total) {
    if (total <= 0)
        return 100;
    // The division rounds down, so 999 of 1000 gives 99 and 100 shows only once everything is
    // done; a count beyond the total stays at 100.
    return static_cast<int>(std::clamp<std::int64_t>(done * 100 / total, 0, 100));
}

QString ProgressBarText(std::int64_t done, std::int64_t total, std::int64_t elapsedMs) {
    const int percent = ProgressPercent(done, total);
    // Rounded down as well: 50% fills 15 of the 30 places, 99% fills 29.
    const int filled = percent * BarWidth / 100;
    QString text = QLatin1Char('[') + QString(filled, QLatin1Char('#')) +
                   QString(BarWidth - filled, QLatin1Char('-')) + QLatin1Char(']');
    text += QStringLiteral(" %1%").arg(percent, 3);
    // Too early, the rate says nothing yet.
    if (done <= 0 || elapsedMs < 200)
        return text + QStringLiteral("  --.- KiB/s  -:-- left");
    const double rate = static_cast<double>(done) * 1000.0 / static_cast<double>(elapsedMs);
    // For 5120 of 10240 bytes after 500 ms the rate is 10240 bytes a second, shown as 10.0 KiB/s;
    // the 0.5 s left plus 0.5 is cut to 1, shown as 0:01.
    const auto left = static_cast<std::int64_t>(
        static_cast<double>(std::max<std::int64_t>(total - done, 0)) / rate + 0.5);
    return text +
           QStringLiteral("  %1 KiB/s  %2 left").arg(rate / 1024.0, 4, 'f', 1).arg(Clock(left));
}

bool RedrawsInPlace(std::FILE* out, std::FILE* err, bool json) {
    if (!IsTerminal(err) || !MovesCursor(err))
        return false;
    if (IsPipe(out))
        return false;
    return !(json && SameTerminal(out, err));
}

QString ElidedText(const QString& text, int width, bool left) {
    if (text.size() <= width)
        return text;
    if (width <= 0)
        return {};
    const QString ellipsis = QStringLiteral("\u2026");
    qsizetype keep = width - 1;
    // Never half of a character outside the basic plane.
    if (left) {
        qsizetype from = text.size() - keep;
        if (from < text.size() && text[from].isLowSurrogate())
            ++from;
        return ellipsis + text.mid(from);
    }
    if (keep > 0 && text[keep - 1].isHighSurrogate())
        --keep;
    return text.left(keep) + ellipsis;
}

QString ProgressLineText(std::int64_t done, std::int64_t total) {
    return QStringLiteral("progress: %1% (%2 of %3 bytes)")
        .arg(ProgressPercent(done, total))
        .arg(done)
        .arg(total);
}

QString DroppedLinesText(ConsoleStreams::Stream stream, qint64 lines, bool inAll) {
    return QStringLiteral("%1 was not read: %2 %3 dropped%4")
        .arg(stream == ConsoleStreams::Out ? QStringLiteral("standard output")
                                           : QStringLiteral("standard error"))
        .arg(lines)
        .arg(lines == 1 ? QStringLiteral("line was") : QStringLiteral("lines were"))
        .arg(inAll ? QStringLiteral(" in all") : QString());
}

FlashConsole::FlashConsole(std::FILE* out, std::FILE* err, bool quiet, bool terminal)
    : streams(out, err), err(err), quiet(quiet), terminal(terminal) {
    QObject::connect(&streams, &ConsoleStreams::StreamFailed, &streams,
                     [this](ConsoleStreams::Stream stream, const QString& reason) {
                         // Standard error is told when standard output fails, while it works.
                         if (stream == ConsoleStreams::Out && !streams.Failed(ConsoleStreams::Err))
                             Line(ConsoleStreams::Err,
                                  QStringLiteral("f20-flash: standard output could not be written "
                                                 "(%1): the run goes on without it\n")
                                      .arg(reason));
                     });
    // Once the reader has taken up again: what was dropped is said where it
    // reads it, and the rows left off meanwhile are drawn.
    QObject::connect(&streams, &ConsoleStreams::Drained, &streams,
                     [this](ConsoleStreams::Stream stream, qint64 lines) {
                         if (lines > 0)
                             Warning(DroppedLinesText(stream, lines, false));
                         ShowFooter(footer);
                     });
}

TerminalSize FlashConsole::Size() const {
    return TerminalSizeOf(err).value_or(FallbackSize);
}

bool FlashConsole::OutputLost() const {
    using S = ConsoleStreams;
    return streams.Failed(S::Out) || streams.Failed(S::Err) || streams.Dropped(S::Out) > 0 ||
           streams.Dropped(S::Err) > 0;
}

void FlashConsole::Finish() {
    streams.Flush(FinalFlushMs);
    for (const auto stream : {ConsoleStreams::Out, ConsoleStreams::Err})
        if (const qint64 lines = streams.Dropped(stream); lines > 0)
            Error(DroppedLinesText(stream, lines, true));
    streams.Flush(FinalWordsMs);
}

QByteArray FlashConsole::FooterErase() const {
    if (onScreen.isEmpty())
        return {};
    return QStringLiteral("\x1b[%1A\r\x1b[J").arg(onScreen.size()).toLatin1();
}

bool FlashConsole::Put(ConsoleStreams::Stream stream, const QString& text, int lines, bool endBar) {
    // Standard output that is not the terminal leaves its bar and rows alone.
    if (stream == ConsoleStreams::Out && !streams.OneFile())
        return streams.Write(stream, text.toLocal8Bit(), lines);
    // A line now would land in the answer being typed.
    if (asking) {
        if (lines > 0 || endBar)
            held.push_back({stream, text, lines, endBar});
        return true;
    }
    // While the terminal takes nothing, a redraw would only queue up behind
    // the lines and crowd them out: the rows are drawn once it drains.
    const bool stalled = streams.Pending(stream);
    if (stalled && lines == 0)
        return false;
    // One piece: a line that went out without the rows' erasure or their
    // redraw would leave them twice on the screen, or not at all.
    const bool leave = endBar && barShown;
    QByteArray piece = leave ? QByteArray("\n") : QByteArray();
    piece += FooterErase();
    piece += text.toLocal8Bit();
    const QStringList rows = stalled ? QStringList() : footer;
    if (!rows.isEmpty())
        piece += (rows.join(QLatin1Char('\n')) + QLatin1Char('\n')).toLocal8Bit();
    if (!streams.Write(stream, piece, lines))
        return false;
    if (leave)
        barShown = false;
    onScreen = rows;
    return true;
}

bool FlashConsole::Line(ConsoleStreams::Stream stream, const QString& text) {
    return Put(stream, text, int(text.count(QLatin1Char('\n'))), true);
}

void FlashConsole::ShowFooter(const QStringList& rows) {
    if (!terminal || streams.Failed(ConsoleStreams::Err))
        return;
    footer = rows;
    if (rows == onScreen)
        return;
    if (!asking) {
        Put(ConsoleStreams::Err, QString(), 0, false);
        return;
    }
    // Each row written over in place, between the cursor's save and its
    // return to where the answer is being typed; rows that no longer take
    // as many lines wait for the answer.
    if (rows.size() != onScreen.size() || streams.Pending(ConsoleStreams::Err))
        return;
    // From where the answer is typed: an answer that wraps moves the rows
    // down by its lines, until it is answered.
    const int up = int(onScreen.size()) + LinesDown(question, questionColumns);
    QByteArray piece = QStringLiteral("\x1b"
                                      "7\x1b[%1A\r")
                           .arg(up)
                           .toLatin1();
    for (const QString& row : rows)
        piece += (row + QStringLiteral("\x1b[K\n")).toLocal8Bit();
    piece += "\x1b"
             "8";
    if (streams.Write(ConsoleStreams::Err, piece, 0))
        onScreen = rows;
}

void FlashConsole::Ask(const QString& text) {
    if (asking)
        return;
    // Always shown, even when quiet: the run waits for the answer.
    if (terminal) {
        QByteArray piece = barShown ? QByteArray("\n") : QByteArray();
        barShown = false;
        piece += FooterErase();
        if (!footer.isEmpty())
            piece += (footer.join(QLatin1Char('\n')) + QLatin1Char('\n')).toLocal8Bit();
        piece += text.toLocal8Bit();
        streams.Write(ConsoleStreams::Err, piece, 1);
        onScreen = footer;
        questionColumns = Size().columns;
    } else {
        streams.Write(ConsoleStreams::Err, text.toLocal8Bit(), 1);
    }
    question = text;
    asking = true;
}

int FlashConsole::LinesDown(const QString& text, int columns) {
    if (columns <= 0 || text.isEmpty())
        return 0;
    return int((text.size() - 1) / columns);
}

void FlashConsole::Answered(const QString& answer, bool echoed, qsizetype typed) {
    if (!asking)
        return;
    asking = false;
    if (terminal && !onScreen.isEmpty()) {
        // The question's line goes above the rows, with its answer: it stays
        // on the screen as the lines before it.
        // An answer the terminal showed ends its line where the line's end
        // was typed, one line below the question and answer.
        const int up = int(onScreen.size()) +
                       (echoed ? LinesDown(question + QString(typed < 0 ? answer.size() : typed,
                                                              QLatin1Char(' ')),
                                           questionColumns) +
                                     1
                               : LinesDown(question, questionColumns));
        QByteArray piece = QStringLiteral("\x1b[%1A\r\x1b[J").arg(up).toLatin1();
        piece += (question + answer + QLatin1Char('\n')).toLocal8Bit();
        if (!footer.isEmpty())
            piece += (footer.join(QLatin1Char('\n')) + QLatin1Char('\n')).toLocal8Bit();
        streams.Write(ConsoleStreams::Err, piece, 1);
        onScreen = footer;
    } else if (!echoed) {
        streams.Write(ConsoleStreams::Err, (answer + QLatin1Char('\n')).toLocal8Bit(), 1);
    }
    std::vector<Held> waiting;
    waiting.swap(held);
    for (const Held& line : waiting)
        Put(line.stream, line.text, line.lines, line.endBar);
}

void FlashConsole::Result(const QString& line) {
    Line(ConsoleStreams::Out, line + QLatin1Char('\n'));
}

void FlashConsole::Note(const QString& line) {
    if (quiet)
        return;
    Line(ConsoleStreams::Err, line + QLatin1Char('\n'));
}

void FlashConsole::Warning(const QString& text) {
    Line(ConsoleStreams::Err, QStringLiteral("f20-flash: warning: ") + text + QLatin1Char('\n'));
}

void FlashConsole::Error(const QString& text) {
    Line(ConsoleStreams::Err, QStringLiteral("f20-flash: ") + text + QLatin1Char('\n'));
}

void FlashConsole::ProgressStart(std::int64_t newTotal) {
    total = newTotal;
    progressing = true;
    lastTenth = 0;
    lastBar.clear();
    clock.start();
    Progress(0);
}

void FlashConsole::Progress(std::int64_t done) {
    if (!progressing || quiet)
        return;
    if (terminal) {
        // Left of the last column: a bar that wrapped would be cleared only
        // on its last screen line, and a terminal may wrap at a full row.
        const QString bar =
            ElidedText(ProgressBarText(done, total, clock.elapsed()), Size().columns - 1);
        if (bar == lastBar && barShown)
            return;
        // Back to the start of the row and clear it: the bar redraws in place.
        if (Put(ConsoleStreams::Err, QStringLiteral("\r\x1b[K") + bar, 0, false)) {
            lastBar = bar;
            barShown = true;
        }
        return;
    }
    const int tenth = ProgressPercent(done, total) / 10;
    if (tenth <= lastTenth)
        return;
    lastTenth = tenth;
    Line(ConsoleStreams::Err, ProgressLineText(done, total) + QLatin1Char('\n'));
}

void FlashConsole::ProgressEnd() {
    progressing = false;
    // The bar's row is ended, so that what follows starts on a row of its own.
    if (barShown)
        Put(ConsoleStreams::Err, QString(), 0, true);
}
