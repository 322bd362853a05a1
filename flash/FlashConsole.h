#pragma once
// What f20-flash shows: results on standard output, messages, progress,
// warnings and errors on standard error. Progress is a bar redrawn in place on
// a terminal and a plain line every 10% elsewhere (a log file, a pipe).
#include "flash/FlashOutput.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>

// "[#####-----]  50%  10.2 KiB/s  0:05 left" for `done` of `total` bytes after
// `elapsedMs`; rate and time left show dashes until they can be told.
QString ProgressBarText(std::int64_t done, std::int64_t total, std::int64_t elapsedMs);
// "progress: 50% (5120 of 10240 bytes)".
QString ProgressLineText(std::int64_t done, std::int64_t total);
// Percent of `total`, 100 for an empty total.
int ProgressPercent(std::int64_t done, std::int64_t total);

class FlashConsole final : public FlashOutput {
public:
    // `terminal`: standard error is an interactive terminal.
    FlashConsole(std::FILE* out, std::FILE* err, bool quiet, bool terminal);

    void Result(const QString& line) override;
    void Note(const QString& line) override;
    void Warning(const QString& text) override;
    void Error(const QString& text) override;
    void ProgressStart(std::int64_t total) override;
    void Progress(std::int64_t done) override;
    void ProgressEnd() override;

    bool Terminal() const { return terminal; }
    bool Quiet() const { return quiet; }
    // Rows kept at the foot of a terminal, redrawn in place (one a port when
    // f20-flash serves several); every line written goes above them. Empty:
    // none. Nothing is drawn where standard error is not a terminal.
    void ShowFooter(const QStringList& rows);
    // The footer stays on the screen as it is, as ordinary lines.
    void ReleaseFooter() {
        footer.clear();
        footerDrawn = 0;
    }

    // A write to standard output or error failed (a reader that left, a full
    // disk): that stream is written no more, and the run goes on to its end.
    bool OutputFailed() const { return outFailed || errFailed; }

private:
    void Write(std::FILE* stream, const QString& text);
    // A line is about to be written: the bar keeps its row.
    void LeaveBar();
    void EraseFooter();
    void DrawFooter();

    std::FILE* out;
    std::FILE* err;
    bool quiet;
    bool terminal;
    bool outFailed = false;
    bool errFailed = false;
    bool progressing = false;
    bool barShown = false;
    QString lastBar;
    std::int64_t total = 0;
    int lastTenth = 0;
    QElapsedTimer clock;
    QStringList footer;
    int footerDrawn = 0; // rows of the footer on the screen now
};
