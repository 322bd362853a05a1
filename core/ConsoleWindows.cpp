#include "core/Console.h"

#include <cerrno>
#include <cstring>
#include <io.h>

bool IsTerminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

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
