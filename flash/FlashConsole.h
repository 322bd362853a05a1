#pragma once
// What f20-flash shows: results on standard output, messages, progress,
// warnings and errors on standard error. Progress is a bar redrawn in place on
// a terminal and a plain line every 10% elsewhere (a log file, a pipe). Both
// are written without ever holding the run (ConsoleStreams): a reader that
// does not read loses lines, which are counted and said.
#include "core/Console.h"
#include "flash/FlashOutput.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <vector>

// "[#####-----]  50%  10.2 KiB/s  0:05 left" for `done` of `total` bytes after
// `elapsedMs`; rate and time left show dashes until they can be told.
QString ProgressBarText(std::int64_t done, std::int64_t total, std::int64_t elapsedMs);
// "progress: 50% (5120 of 10240 bytes)".
QString ProgressLineText(std::int64_t done, std::int64_t total);
// Percent of `total`, 100 for an empty total.
int ProgressPercent(std::int64_t done, std::int64_t total);

// Whether progress and the ports' rows are redrawn in place on standard error
// `err` (otherwise: plain lines). It must be a terminal that carries out
// cursor moves (not TERM=dumb), and no other line may land between a redraw
// and the next one's erasure, which would take it away: standard output `out`
// must not be a pipe, whose reader (jq, tee) may write on this very terminal,
// nor with `json` the terminal itself, where an object a percent and port
// would push the rows away as fast as they are drawn.
bool RedrawsInPlace(std::FILE* out, std::FILE* err, bool json);

// `text` no wider than `width` columns: cut at its end, or with `left` at its
// start, where the ellipsis then stands.
QString ElidedText(const QString& text, int width, bool left = false);

class FlashConsole final : public FlashOutput {
public:
    // A reader that does not read is given this long at the end to take what
    // is still queued, and then this long for the closing count of what was
    // dropped: the program never waits for it longer.
    static constexpr int FinalFlushMs = 2000;
    static constexpr int FinalWordsMs = 500;

    // A terminal that does not tell its size is taken to be this large.
    static constexpr TerminalSize FallbackSize{80, 24};

    // `terminal`: progress and rows are redrawn in place on standard error
    // (RedrawsInPlace).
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
    // Standard error's terminal as it is now, read afresh each time: what is
    // drawn follows a resize at its next redraw.
    TerminalSize Size() const;
    // Rows kept at the foot of a terminal, redrawn in place (one a port when
    // f20-flash serves several); every line written goes above them. Empty:
    // none. Nothing is drawn where standard error is not a terminal. Each row
    // must fit on one screen line (PortBoard cuts them to the width): they
    // are erased as drawn, one screen line a row.
    void ShowFooter(const QStringList& rows);
    // A question on standard error, after the rows where there are any: the
    // cursor waits after it, where the terminal shows what is typed. Until it
    // is answered, lines wait to be written after it, and the rows are
    // redrawn in place without moving the cursor, so that neither takes the
    // question or what is typed away.
    void Ask(const QString& question);
    // The question's line ends, `answer` after it (on a terminal with rows the
    // line is written again with it), unless the terminal has shown what was
    // typed, its line's end included (`echoed`: `typed` characters, the
    // answer's own where less than 0); the lines that waited follow.
    void Answered(const QString& answer, bool echoed, qsizetype typed = -1);
    // The footer stays on the screen as it is, as ordinary lines.
    void ReleaseFooter() {
        footer.clear();
        onScreen.clear();
    }

    // Output was lost: a write to standard output or error failed (a reader
    // that left, a full disk) and that stream is written no more, or lines
    // were dropped because a reader did not take them. The run went on to its
    // end either way; the exit status says so.
    bool OutputLost() const;
    // At the end of the program: what is queued is written, waiting for a
    // reader no longer than FinalFlushMs, and the lines dropped in all are
    // said on standard error.
    void Finish();

private:
    // `text` (carrying `lines` lines; 0: a redraw) on `stream`, whole or not
    // at all; on the terminal the bar's row is ended first when `endBar`, and
    // the rows at the foot move below it. False when it was dropped.
    bool Put(ConsoleStreams::Stream stream, const QString& text, int lines, bool endBar);
    bool Line(ConsoleStreams::Stream stream, const QString& text);
    // Up to the footer's first row on the screen, and clear from there on.
    QByteArray FooterErase() const;

    ConsoleStreams streams;
    std::FILE* err;
    bool quiet;
    bool terminal;
    bool progressing = false;
    bool barShown = false;
    QString lastBar;
    std::int64_t total = 0;
    int lastTenth = 0;
    QElapsedTimer clock;
    QStringList footer;   // the rows as they are now
    QStringList onScreen; // the rows last drawn
    // The screen lines from where `text` starts, `columns` wide, to the
    // cursor after it (a terminal keeps the cursor on a full line's last
    // column until the next character).
    static int LinesDown(const QString& text, int columns);
    // A question waits for its answer, after the rows on the screen.
    QString question;
    int questionColumns = 0; // the terminal's width as it was asked
    bool asking = false;
    struct Held {
        ConsoleStreams::Stream stream;
        QString text;
        int lines;
        bool endBar;
    };
    std::vector<Held> held; // written once the question is answered
};

// "standard output was not read: 57 lines were dropped" (`inAll`: "... in all").
QString DroppedLinesText(ConsoleStreams::Stream stream, qint64 lines, bool inAll);
