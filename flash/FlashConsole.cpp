/*
 * Formats progress and writes the program's lines to two streams, with a progress bar and a block
 * of footer rows on a terminal. Result, Note, Warning and Error first let LeaveBar end the bar's
 * row, then pass through Write, which lifts the footer off the screen and puts it back below the
 * new text. ProgressStart must come before Progress, which does nothing otherwise. Each stream has
 * its own failure flag, which is never cleared.
 */
#include "flash/FlashConsole.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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

QString ProgressLineText(std::int64_t done, std::int64_t total) {
    return QStringLiteral("progress: %1% (%2 of %3 bytes)")
        .arg(ProgressPercent(done, total))
        .arg(done)
        .arg(total);
}

FlashConsole::FlashConsole(std::FILE* out, std::FILE* err, bool quiet, bool terminal)
    : out(out), err(err), quiet(quiet), terminal(terminal) {}

void FlashConsole::Write(std::FILE* stream, const QString& text) {
    bool& failed = stream == out ? outFailed : errFailed;
    if (failed)
        return;
    // The line goes above the rows kept at the foot, which follow it.
    const bool redraw = footerDrawn > 0;
    // Done for standard output too, as both streams may share one screen.
    if (redraw)
        EraseFooter();
    const QByteArray bytes = text.toLocal8Bit();
    errno = 0;
    const std::size_t n =
        std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    // Flushing at once makes a failure show at the line that met it, and keeps the two streams'
    // lines in order on a shared terminal.
    const bool written = std::fflush(stream) == 0 && n == static_cast<std::size_t>(bytes.size());
    if (redraw)
        DrawFooter();
    if (written)
        return;
    failed = true;
    // Standard error is told when standard output fails, while it still works.
    if (stream == out && !errFailed) {
        const QByteArray why = QStringLiteral("f20-flash: standard output could not be written "
                                              "(%1): the run goes on without it\n")
                                   .arg(QString::fromLocal8Bit(std::strerror(errno ? errno : EIO)))
                                   .toLocal8Bit();
        std::fwrite(why.constData(), 1, static_cast<std::size_t>(why.size()), err);
        if (std::fflush(err) != 0)
            errFailed = true;
    }
}

void FlashConsole::ShowFooter(const QStringList& rows) {
    // After ReleaseFooter the stored rows are empty, so even the same rows are drawn afresh.
    if (!terminal || errFailed || rows == footer)
        return;
    EraseFooter();
    footer = rows;
    DrawFooter();
}

void FlashConsole::EraseFooter() {
    if (footerDrawn == 0)
        return;
    // Up to the footer's first row, and clear from there to the screen's end.
    const QByteArray erase = QStringLiteral("\x1b[%1A\r\x1b[J").arg(footerDrawn).toLatin1();
    // Every row ends with a line feed, so the cursor stands just below the footer: three rows need
    // three steps up.
    footerDrawn = 0;
    std::fwrite(erase.constData(), 1, static_cast<std::size_t>(erase.size()), err);
    if (std::fflush(err) != 0)
        errFailed = true;
}

void FlashConsole::DrawFooter() {
    if (footer.isEmpty() || errFailed)
        return;
    const QByteArray rows = (footer.join(QLatin1Char('\n')) + QLatin1Char('\n')).toLocal8Bit();
    const std::size_t n =
        std::fwrite(rows.constData(), 1, static_cast<std::size_t>(rows.size()), err);
    if (std::fflush(err) != 0 || n != static_cast<std::size_t>(rows.size())) {
        errFailed = true;
        return;
    }
    footerDrawn = int(footer.size());
}

void FlashConsole::LeaveBar() {
    if (!barShown)
        return;
    Write(err, QStringLiteral("\n"));
    barShown = false;
}

void FlashConsole::Result(const QString& line) {
    LeaveBar();
    Write(out, line + QLatin1Char('\n'));
}

void FlashConsole::Note(const QString& line) {
    if (quiet)
        return;
    LeaveBar();
    Write(err, line + QLatin1Char('\n'));
}

void FlashConsole::Warning(const QString& text) {
    LeaveBar();
    Write(err, QStringLiteral("f20-flash: warning: ") + text + QLatin1Char('\n'));
}

void FlashConsole::Error(const QString& text) {
    LeaveBar();
    Write(err, QStringLiteral("f20-flash: ") + text + QLatin1Char('\n'));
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
        const QString bar = ProgressBarText(done, total, clock.elapsed());
        // An equal bar is still drawn again once a message has ended its row.
        if (bar == lastBar && barShown)
            return;
        lastBar = bar;
        // Back to the start of the row and clear it: the bar redraws in place.
        Write(err, QStringLiteral("\r\x1b[K") + bar);
        barShown = true;
        return;
    }
    // Only a newly reached tenth gets a line: 39% then 41% prints at 41%, and a jump from 9% to
    // 35% prints once. 0% prints nothing, while an empty total prints 100% at the start.
    const int tenth = ProgressPercent(done, total) / 10;
    if (tenth <= lastTenth)
        return;
    lastTenth = tenth;
    Write(err, ProgressLineText(done, total) + QLatin1Char('\n'));
}

void FlashConsole::ProgressEnd() {
    progressing = false;
    LeaveBar();
}
