#pragma once
// What f20-flash shows: results on standard output, messages, progress,
// warnings and errors on standard error. Progress is a bar redrawn in place on
// a terminal and a plain line every 10% elsewhere (a log file, a pipe).
#include <QElapsedTimer>
#include <QString>

#include <cstdint>
#include <cstdio>

// "[#####-----]  50%  10.2 KiB/s  0:05 left" for `done` of `total` bytes after
// `elapsedMs`; rate and time left show dashes until they can be told.
QString ProgressBarText(std::int64_t done, std::int64_t total, std::int64_t elapsedMs);
// "progress: 50% (5120 of 10240 bytes)".
QString ProgressLineText(std::int64_t done, std::int64_t total);
// Percent of `total`, 100 for an empty total.
int ProgressPercent(std::int64_t done, std::int64_t total);

class FlashConsole {
public:
    // `terminal`: standard error is an interactive terminal.
    FlashConsole(std::FILE* out, std::FILE* err, bool quiet, bool terminal);

    // A result, on standard output.
    void Result(const QString& line);
    // A message, unless quiet.
    void Note(const QString& line);
    // "f20-flash: warning: ...", always.
    void Warning(const QString& text);
    // "f20-flash: ...", always.
    void Error(const QString& text);

    void ProgressStart(std::int64_t total);
    void Progress(std::int64_t done);
    // The bar stays as its last state; nothing more is drawn.
    void ProgressEnd();

    // A write to standard output or error failed (a reader that left, a full
    // disk): that stream is written no more, and the run goes on to its end.
    bool OutputFailed() const { return outFailed || errFailed; }

private:
    void Write(std::FILE* stream, const QString& text);
    // A line is about to be written: the bar keeps its row.
    void LeaveBar();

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
};
