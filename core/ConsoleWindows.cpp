#include "core/Console.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <windows.h>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

HANDLE HandleOf(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

} // namespace

bool IsTerminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

bool IsPipe(std::FILE* stream) {
    const HANDLE handle = HandleOf(stream);
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_PIPE;
}

bool MovesCursor(std::FILE* stream) {
    if (qgetenv("TERM") == "dumb")
        return false;
    const HANDLE handle = HandleOf(stream);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
        return false;
    // A console older than Windows 10 refuses the mode and gets plain lines.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
           SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

namespace {

// Writes of ours into a console under way. A console that holds them (Wine's
// on a terminal nobody reads) may hold every question put to it meanwhile: its
// size is then the one it last told.
std::atomic<int> consoleWrites{0};
std::mutex sizeMutex;
HANDLE sizedConsole = INVALID_HANDLE_VALUE;
TerminalSize lastSize;

} // namespace

std::optional<TerminalSize> TerminalSizeOf(std::FILE* stream) {
    const HANDLE handle = HandleOf(stream);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    const std::lock_guard lock(sizeMutex);
    if (consoleWrites.load() > 0 && handle == sizedConsole)
        return lastSize;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(handle, &info))
        return std::nullopt;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int lines = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns <= 0 || lines <= 0)
        return std::nullopt;
    sizedConsole = handle;
    lastSize = TerminalSize{columns, lines};
    return lastSize;
}

TerminalResizes::TerminalResizes(QObject* parent) : QObject(parent) {}

TerminalResizes::~TerminalResizes() = default;

void TerminalResizes::Drain() {}

namespace {

// A console of older Windows refuses a single write of 64 KiB or more.
constexpr qsizetype MaxWriteBytes = 32 * 1024;
// A pipe switched to PIPE_NOWAIT by whoever made it takes nothing while it is
// full: the writer looks again after this long.
constexpr DWORD NoRoomRetryMs = 10;

// CompareObjectHandles, which Windows 10 has; where the system lacks it (an
// older Wine) only one handle is known to be itself.
bool SameObject(HANDLE a, HANDLE b) {
    if (a == b)
        return true;
    using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
    static const auto compare = reinterpret_cast<Compare>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
    return compare && compare(a, b);
}

bool ValidHandle(HANDLE handle) {
    // _get_osfhandle says -2 for a stream that has no handle (no console).
    return handle != INVALID_HANDLE_VALUE && handle != nullptr &&
           handle != reinterpret_cast<HANDLE>(intptr_t(-2));
}

} // namespace

// A pipe or a console is written by a thread of its own, which waits in the
// write while the loop goes on; a regular file takes every write at once and
// is written on the loop. The thread outlives the object when the program
// ends while a write still waits (a reader that never takes it): the process
// ends with it, and it tells the loop of drains and failures only while the
// object is there.
struct ConsoleStreams::Sink {
    struct Piece {
        QByteArray bytes;
        int lines = 0;
        Stream stream = Out;
    };
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool ownHandle = false; // a duplicate for the writer alone, closed with the sink
    // The C runtime had the stream in text mode, which writes "\n" as "\r\n":
    // what the reader gets stays as it was.
    bool crlf = false;
    bool threaded = false;
    bool console = false;
    std::array<qint64, 2> unsaid{}; // dropped since the queue last drained; the loop's alone
    // Shared with the writer, under `mutex`.
    std::mutex mutex;
    std::array<qint64, 2> dropped{};
    std::condition_variable wake;    // a piece for the writer, or its end
    std::condition_variable settled; // the queue has emptied, or the stream failed
    ConsoleStreams* owner = nullptr;
    std::deque<Piece> queue; // waiting for the writer
    qsizetype queued = 0;    // bytes waiting or being written
    bool writing = false;    // the writer is in a write
    qsizetype writingBytes = 0;
    int writingLines = 0; // the piece in the write
    Stream writingStream = Out;
    bool givenUp = false; // Flush counted the piece in the write as dropped
    bool waited = false;  // the sink was found busy: Drained is due once it empties
    bool failed = false;
    bool closing = false; // the object is gone: the writer ends once idle

    ~Sink() {
        if (ownHandle)
            CloseHandle(handle);
    }

    bool Busy() const { return !queue.empty() || writing; }
    // The object is told on its own thread, while it is there; under `mutex`.
    void TellFailed(DWORD error) {
        if (owner)
            QMetaObject::invokeMethod(
                owner, [o = owner, s = this, error] { o->Fail(*s, int(error)); },
                Qt::QueuedConnection);
    }
    void TellDrained() {
        if (owner)
            QMetaObject::invokeMethod(
                owner, [o = owner, s = this] { o->Drain(*s, true); }, Qt::QueuedConnection);
    }
};

namespace {

// Every "\n" as "\r\n", as the C runtime's text mode writes it.
QByteArray WithCrlf(const QByteArray& bytes) {
    QByteArray out;
    out.reserve(bytes.size() + bytes.count('\n'));
    for (const char c : bytes) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Writes `bytes` whole, waiting as long as the reader makes it; the system's
// error, or ERROR_SUCCESS.
DWORD WriteWhole(HANDLE handle, const QByteArray& bytes, bool crlf) {
    const QByteArray out = crlf ? WithCrlf(bytes) : bytes;
    const char* data = out.constData();
    qsizetype left = out.size();
    while (left > 0) {
        DWORD n = 0;
        if (!WriteFile(handle, data, DWORD(std::min(left, MaxWriteBytes)), &n, nullptr))
            return GetLastError();
        if (n == 0)
            Sleep(NoRoomRetryMs);
        data += n;
        left -= qsizetype(n);
    }
    return ERROR_SUCCESS;
}

// The writer thread of a pipe or a console: pieces in order, each written
// whole, until the stream fails or the object is gone. It never writes through
// the C runtime's FILE, whose lock it would hold while the write waits (and
// the flush of standard output at exit would then wait for it).
void Writer(std::shared_ptr<ConsoleStreams::Sink> sink) {
    std::unique_lock lock(sink->mutex);
    for (;;) {
        sink->wake.wait(lock, [&] { return !sink->queue.empty() || sink->closing; });
        if (sink->queue.empty())
            return;
        const ConsoleStreams::Sink::Piece piece = std::move(sink->queue.front());
        sink->queue.pop_front();
        sink->writing = true;
        sink->writingBytes = piece.bytes.size();
        sink->writingLines = piece.lines;
        sink->writingStream = piece.stream;
        lock.unlock();
        if (sink->console)
            ++consoleWrites;
        const DWORD error = WriteWhole(sink->handle, piece.bytes, sink->crlf);
        if (sink->console)
            --consoleWrites;
        lock.lock();
        sink->writing = false;
        sink->queued -= sink->writingBytes;
        sink->writingBytes = 0;
        // Given up on, and yet the reader took it.
        if (sink->givenUp && error == ERROR_SUCCESS)
            sink->dropped[sink->writingStream] -= sink->writingLines;
        sink->givenUp = false;
        if (error != ERROR_SUCCESS) {
            sink->failed = true;
            sink->queue.clear();
            sink->queued = 0;
            sink->settled.notify_all();
            sink->TellFailed(error);
            return;
        }
        if (sink->queue.empty()) {
            sink->settled.notify_all();
            if (sink->waited) {
                sink->waited = false;
                sink->TellDrained();
            }
        }
    }
}

// The sink for `stream`: what stdio still holds for it is written first, and
// from then on its handle is written directly. A pipe or a console (or
// whatever else may make a write wait) gets a writer thread and a handle of
// its own for it.
std::shared_ptr<ConsoleStreams::Sink> OpenSink(std::FILE* stream) {
    auto sink = std::make_shared<ConsoleStreams::Sink>();
    std::fflush(stream);
    const int fd = _fileno(stream);
    const HANDLE handle = HandleOf(stream);
    sink->handle = handle;
    // The mode is only told by a change: set back at once.
    const int mode = fd >= 0 ? _setmode(fd, _O_BINARY) : -1;
    if (mode != -1) {
        _setmode(fd, mode);
        sink->crlf = (mode & _O_TEXT) != 0;
    }
    if (!ValidHandle(handle) || GetFileType(handle) == FILE_TYPE_DISK)
        return sink;
    DWORD consoleMode = 0;
    sink->console = GetConsoleMode(handle, &consoleMode) != 0;
    HANDLE own = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &own, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
        sink->handle = own;
        sink->ownHandle = true;
    }
    try {
        std::thread(Writer, sink).detach();
        sink->threaded = true;
    } catch (const std::system_error&) {
        // No thread to be had: written on the loop, as a file is.
    }
    return sink;
}

} // namespace

ConsoleStreams::ConsoleStreams(std::FILE* out, std::FILE* err, QObject* parent) : QObject(parent) {
    sinks[Out] = OpenSink(out);
    // One console or one pipe behind both: one queue keeps their order.
    if (out == err || SameTerminal(out, err) ||
        (IsPipe(out) && IsPipe(err) && SameObject(HandleOf(out), HandleOf(err))))
        sinks[Err] = sinks[Out];
    else
        sinks[Err] = OpenSink(err);
    for (const auto& sink : sinks) {
        const std::lock_guard lock(sink->mutex);
        sink->owner = this;
    }
}

ConsoleStreams::~ConsoleStreams() {
    // What still waits is dropped, as on Linux; a write under way goes on.
    for (const auto& sink : sinks) {
        const std::lock_guard lock(sink->mutex);
        sink->owner = nullptr;
        sink->closing = true;
        sink->queue.clear();
        sink->wake.notify_all();
    }
}

bool SameTerminal(std::FILE* a, std::FILE* b) {
    // A process has one console: two streams that are consoles are it.
    return IsTerminal(a) && IsTerminal(b);
}

bool ConsoleStreams::OneFile() const {
    return sinks[Out] == sinks[Err];
}

bool ConsoleStreams::Pending(Stream stream) const {
    Sink& sink = SinkOf(stream);
    const std::lock_guard lock(sink.mutex);
    // Whoever asks leaves something off while it waits: told once it drains.
    if (sink.Busy())
        sink.waited = true;
    return sink.Busy();
}

bool ConsoleStreams::Failed(Stream stream) const {
    Sink& sink = SinkOf(stream);
    const std::lock_guard lock(sink.mutex);
    return sink.failed;
}

qint64 ConsoleStreams::Dropped(Stream stream) const {
    Sink& sink = SinkOf(stream);
    const std::lock_guard lock(sink.mutex);
    return sink.dropped[stream];
}

bool ConsoleStreams::Write(Stream stream, const QByteArray& bytes, int lines) {
    Sink& sink = SinkOf(stream);
    std::unique_lock lock(sink.mutex);
    if (sink.failed)
        return false;
    if (bytes.isEmpty())
        return true;
    if (!sink.threaded) {
        lock.unlock();
        if (const DWORD error = WriteWhole(sink.handle, bytes, sink.crlf); error != ERROR_SUCCESS)
            Fail(sink, int(error));
        return !Failed(stream);
    }
    const qsizetype room = lines > 0 ? QueueBytes : QueueBytes / 2;
    const bool busy = sink.Busy();
    if (busy && sink.queued + bytes.size() > room) {
        sink.dropped[stream] += lines;
        sink.unsaid[stream] += lines;
        sink.waited = true;
        return false;
    }
    sink.queued += bytes.size();
    sink.queue.push_back({bytes, lines, stream});
    if (busy)
        sink.waited = true;
    sink.wake.notify_one();
    return true;
}

void ConsoleStreams::Drain(Sink& sink, bool announce) {
    if (!announce)
        return;
    for (const Stream stream : {Out, Err}) {
        if (sinks[stream].get() != &sink)
            continue;
        const qint64 lines = sink.unsaid[stream];
        sink.unsaid[stream] = 0;
        emit Drained(stream, lines);
    }
}

void ConsoleStreams::Fail(Sink& sink, int error) {
    {
        const std::lock_guard lock(sink.mutex);
        sink.failed = true;
        sink.queue.clear();
        sink.queued = 0;
    }
    const QString reason = qt_error_string(error);
    for (const Stream stream : {Out, Err})
        if (sinks[stream].get() == &sink)
            emit StreamFailed(stream, reason);
}

bool ConsoleStreams::Flush(int ms) {
    std::vector<Sink*> unique{sinks[Out].get()};
    if (sinks[Err] != sinks[Out])
        unique.push_back(sinks[Err].get());
    const QDeadlineTimer deadline(ms);
    bool all = true;
    for (Sink* sink : unique) {
        std::unique_lock lock(sink->mutex);
        // A piece given up on before is not waited for again.
        const auto done = [sink] {
            return sink->failed || (sink->queue.empty() && (!sink->writing || sink->givenUp));
        };
        if (deadline.isForever())
            sink->settled.wait(lock, done);
        else
            sink->settled.wait_for(lock, std::chrono::milliseconds(deadline.remainingTime()), done);
        if (done())
            continue;
        // The piece in the write is not known to reach the reader before
        // the end: counted with those that wait, until it does.
        all = false;
        for (const Sink::Piece& piece : sink->queue)
            sink->dropped[piece.stream] += piece.lines;
        if (sink->writing && !sink->givenUp) {
            sink->dropped[sink->writingStream] += sink->writingLines;
            sink->givenUp = true;
        }
        sink->queue.clear();
        sink->queued = sink->writingBytes;
    }
    return all;
}

// Shared by the object and its thread, which outlives it when the program
// ends while the read still waits: the thread hands its pieces over only
// while the object is there.
struct StandardInput::Reader {
    std::mutex mutex;
    StandardInput* owner = nullptr;
    bool started = false;

    void Hand(const std::function<void(StandardInput&)>& step) {
        const std::lock_guard lock(mutex);
        if (owner)
            QMetaObject::invokeMethod(
                owner, [o = owner, step] { step(*o); }, Qt::QueuedConnection);
    }
};

namespace {

// A console line is short; a pipe's bytes come in pieces of this size.
constexpr DWORD InputChunkBytes = 4096;

} // namespace

StandardInput::StandardInput(QObject* parent)
    : QObject(parent), reader(std::make_shared<Reader>()) {
    reader->owner = this;
}

StandardInput::~StandardInput() {
    const std::lock_guard lock(reader->mutex);
    reader->owner = nullptr;
}

void StandardInput::Start() {
    if (reader->started)
        return;
    reader->started = true;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == INVALID_HANDLE_VALUE || input == nullptr) {
        reader->Hand([](StandardInput& in) { emit in.Ended(QString()); });
        return;
    }
    // A console's read waits for a whole line; Windows ends it for Ctrl+C,
    // which is not the end of the input.
    std::thread([shared = reader, input] {
        for (;;) {
            char bytes[InputChunkBytes];
            DWORD n = 0;
            const BOOL ok = ReadFile(input, bytes, sizeof bytes, &n, nullptr);
            const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
            if ((ok && n == 0 && GetLastError() == ERROR_OPERATION_ABORTED) ||
                error == ERROR_OPERATION_ABORTED)
                continue;
            if (ok && n > 0) {
                const QByteArray piece(bytes, qsizetype(n));
                shared->Hand([piece](StandardInput& in) { emit in.Read(piece); });
                continue;
            }
            const QString reason = ok || error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF
                                       ? QString()
                                       : qt_error_string(int(error));
            shared->Hand([reason](StandardInput& in) { emit in.Ended(reason); });
            return;
        }
    }).detach();
}
