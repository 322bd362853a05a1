#include "core/Console.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <io.h>
#include <mutex>
#include <thread>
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

bool SameTerminal(std::FILE* a, std::FILE* b) {
    // A process has one console: two streams that are consoles are it.
    return IsTerminal(a) && IsTerminal(b);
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

std::optional<TerminalSize> TerminalSizeOf(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const HANDLE handle = HandleOf(stream);
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info))
        return std::nullopt;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int lines = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns <= 0 || lines <= 0)
        return std::nullopt;
    return TerminalSize{columns, lines};
}

TerminalResizes::TerminalResizes(QObject* parent) : QObject(parent) {}

TerminalResizes::~TerminalResizes() = default;

void TerminalResizes::Drain() {}

// Each piece is written as it comes: the console and a pipe are written as
// before, and nothing is queued or dropped.
struct ConsoleStreams::Sink {
    std::FILE* stream = nullptr;
    bool failed = false;
};

ConsoleStreams::ConsoleStreams(std::FILE* out, std::FILE* err, QObject* parent) : QObject(parent) {
    sinks[Out] = std::make_shared<Sink>();
    sinks[Out]->stream = out;
    sinks[Err] = std::make_shared<Sink>();
    sinks[Err]->stream = err;
}

ConsoleStreams::~ConsoleStreams() = default;

bool ConsoleStreams::OneFile() const {
    return sinks[Out]->stream == sinks[Err]->stream ||
           (IsTerminal(sinks[Out]->stream) && IsTerminal(sinks[Err]->stream));
}

bool ConsoleStreams::Pending(Stream) const {
    return false;
}

bool ConsoleStreams::Failed(Stream stream) const {
    return SinkOf(stream).failed;
}

qint64 ConsoleStreams::Dropped(Stream) const {
    return 0;
}

bool ConsoleStreams::Write(Stream stream, const QByteArray& bytes, int) {
    Sink& sink = SinkOf(stream);
    if (sink.failed)
        return false;
    errno = 0;
    const std::size_t n =
        std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), sink.stream);
    if (std::fflush(sink.stream) != 0 || n != static_cast<std::size_t>(bytes.size()))
        Fail(sink, errno ? errno : EIO);
    return !sink.failed;
}

void ConsoleStreams::Drain(Sink&, bool) {}

void ConsoleStreams::Fail(Sink& sink, int error) {
    sink.failed = true;
    const QString reason = QString::fromLocal8Bit(std::strerror(error));
    for (const Stream stream : {Out, Err})
        if (sinks[stream].get() == &sink)
            emit StreamFailed(stream, reason);
}

bool ConsoleStreams::Flush(int) {
    return true;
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
