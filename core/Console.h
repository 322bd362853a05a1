#pragma once
// The console's platform side for the command-line programs: whether a stream
// is a terminal, its size and its changes, standard output and error written
// and standard input read without ever holding the event loop. Stop signals arrive through
// StopSignals (Platform.h).
#include <QByteArray>
#include <QObject>
#include <QString>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;

// True when `stream` is an interactive terminal, not a file or a pipe.
bool IsTerminal(std::FILE* stream);
// True when `stream` is a pipe (or a socket): its reader may show what it
// takes anywhere, the program's own terminal included (jq, tee).
bool IsPipe(std::FILE* stream);
// True when `a` and `b` are one terminal.
bool SameTerminal(std::FILE* a, std::FILE* b);
// Whether the terminal `stream` carries out cursor moves and erasures
// (ANSI escape sequences). On Linux: unless TERM is unset or "dumb"; on
// Windows: once the console has agreed to take them (its virtual terminal
// mode, which is switched on here), and not under TERM=dumb either.
bool MovesCursor(std::FILE* stream);

struct TerminalSize {
    int columns = 0;
    int lines = 0;
};
// The size of the terminal `stream` writes into, as it is now; none when it
// is no terminal or does not tell (a serial console says 0 by 0). On Windows,
// while a write of ConsoleStreams waits in the console, the size it last told.
std::optional<TerminalSize> TerminalSizeOf(std::FILE* stream);

// Resized comes on the event loop when the terminal the program runs in has
// changed its size (SIGWINCH, through a pipe the loop watches, as the stop
// signals do). One instance at a time. Windows tells a console program of no
// resize: there it never comes, and what is drawn reads the size again each
// time it is drawn.
class TerminalResizes : public QObject {
    Q_OBJECT
public:
    explicit TerminalResizes(QObject* parent = nullptr);
    ~TerminalResizes() override;

signals:
    void Resized();

private:
    void Drain();

    std::unique_ptr<QSocketNotifier> notifier;
};

// Standard output and error for a program whose event loop runs its ports: a
// reader that stops reading (a logger that stalls, a full pipe, a terminal
// stopped with Ctrl-S or on a hung remote login) costs output, never the loop.
//
// Each write is a piece (a line, several lines, or a redraw of the progress
// bar or the port rows) that the stream takes whole or not at all. A piece the
// reader does not take at once waits in the stream's queue, which is written
// as the reader takes it; when the queue is full the piece is dropped and its
// lines counted, and once the queue has drained, Drained says how many were
// lost. A stream whose write fails (a reader that left, a full disk) is written
// no more, and StreamFailed says why. Nothing here ever waits, but Flush.
//
// On Linux a pipe or a terminal is written through a description of its own
// opened non-blocking, so that the shell's (which a terminal shares with the
// shell and every program started from it) is never left non-blocking; where
// that cannot be opened the shared one is made non-blocking and put back at
// the end. A regular file takes every write at once. On Windows a pipe or a
// console (which a selection in it holds) is written by a thread of its own
// that waits in each write, fed from the queue; a regular file is written as
// the piece comes. The thread never holds the end of the program.
class ConsoleStreams : public QObject {
    Q_OBJECT
public:
    enum Stream { Out = 0, Err = 1 };
    Q_ENUM(Stream)
    // A queue's bound: about 300 lines of a run's output, a few seconds of
    // sixteen ports' JSON. Redraws take only its first half, so that the lines
    // that matter still fit once the rows have filled it.
    static constexpr qsizetype QueueBytes = 32 * 1024;
    // One stream's writing, as the platform does it; one for both streams
    // where OneFile().
    struct Sink;

    // `out` and `err`: standard output and error, or files the tests give.
    // What stdio still holds for them is written first.
    ConsoleStreams(std::FILE* out, std::FILE* err, QObject* parent = nullptr);
    ~ConsoleStreams() override;
    ConsoleStreams(const ConsoleStreams&) = delete;
    ConsoleStreams& operator=(const ConsoleStreams&) = delete;

    // Queues `bytes` for `stream`, which carry `lines` lines (0: a redraw,
    // which may be dropped before any line is). False when the piece is
    // dropped: the queue cannot take it, or the stream has failed.
    bool Write(Stream stream, const QByteArray& bytes, int lines);

    // Standard output and error reach one terminal or one pipe: a piece
    // written on one lands between the pieces of the other in the order they
    // were written.
    bool OneFile() const;
    // Pieces wait for `stream`'s reader: a redraw now would only queue
    // behind them.
    bool Pending(Stream stream) const;
    // The stream could not be written; it is written no more.
    bool Failed(Stream stream) const;
    // Lines dropped on `stream` since the start.
    qint64 Dropped(Stream stream) const;

    // At the end: waits up to `ms` in all for the streams to take what is
    // queued (on Linux a signal cuts the wait short); what they have not taken
    // by then is dropped and counted, a piece still in a write with them. True
    // when everything was written.
    bool Flush(int ms);

signals:
    // `stream` has failed: `reason` is the system's.
    void StreamFailed(ConsoleStreams::Stream stream, const QString& reason);
    // `stream`'s queue, which had to wait for the reader, has drained;
    // `lines` lines were dropped meanwhile (0: none).
    void Drained(ConsoleStreams::Stream stream, qint64 lines);

private:
    void Drain(Sink& sink, bool announce);
    void Fail(Sink& sink, int error);
    Sink& SinkOf(Stream stream) const { return *sinks[stream]; }

    std::array<std::shared_ptr<Sink>, 2> sinks;
};

// Standard input read as it comes, on the event loop, which it never holds: a
// terminal's lines as they are typed, a pipe's or a file's bytes as they
// arrive, until its end. On Linux the loop watches it (a description of its
// own, non-blocking, as for the output streams; the shell's is left alone);
// on Windows a thread of its own waits in the read and hands each piece to the
// loop. Either way the program ends whenever it will, the read still waiting.
class StandardInput : public QObject {
    Q_OBJECT
public:
    explicit StandardInput(QObject* parent = nullptr);
    ~StandardInput() override;
    StandardInput(const StandardInput&) = delete;
    StandardInput& operator=(const StandardInput&) = delete;

    // Starts reading; Read and Ended come from the event loop, never from here.
    void Start();

    struct Reader;

signals:
    // Bytes as they were read: on a terminal a line, its end included.
    void Read(const QByteArray& bytes);
    // Nothing more comes: the end of the input (`reason` empty), or the
    // system's reason it could not be read.
    void Ended(const QString& reason);

private:
    std::shared_ptr<Reader> reader;
};
