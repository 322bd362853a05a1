#include "core/Console.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

bool IsTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) != 0;
}

bool IsPipe(std::FILE* stream) {
    struct stat st {};
    return ::fstat(::fileno(stream), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool MovesCursor(std::FILE*) {
    const QByteArray term = qgetenv("TERM");
    return !term.isEmpty() && term != "dumb";
}

std::optional<TerminalSize> TerminalSizeOf(std::FILE* stream) {
    struct winsize size {};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return std::nullopt;
    return TerminalSize{size.ws_col, size.ws_row};
}

namespace {

int resizePipe[2] = {-1, -1};

extern "C" void OnResize(int) {
    const int saved = errno;
    const char b = 0;
    [[maybe_unused]] const ssize_t n = ::write(resizePipe[1], &b, 1);
    errno = saved;
}

} // namespace

TerminalResizes::TerminalResizes(QObject* parent) : QObject(parent) {
    if (::pipe2(resizePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier = std::make_unique<QSocketNotifier>(resizePipe[0], QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &TerminalResizes::Drain);
    struct sigaction action {};
    action.sa_handler = OnResize;
    sigemptyset(&action.sa_mask);
    // A file or port call the signal lands in is restarted, never failed.
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
}

TerminalResizes::~TerminalResizes() {
    if (!notifier)
        return;
    std::signal(SIGWINCH, SIG_DFL);
    notifier.reset();
    ::close(resizePipe[0]);
    ::close(resizePipe[1]);
    resizePipe[0] = resizePipe[1] = -1;
}

void TerminalResizes::Drain() {
    // Several resizes while the loop was busy are one redraw.
    char bytes[64];
    bool any = false;
    while (::read(resizePipe[0], bytes, sizeof bytes) > 0)
        any = true;
    if (any)
        emit Resized();
}

namespace {

// A description shared with the shell that had to be made non-blocking, one
// a stream: put back as it was when the streams go, and at exit however the
// program gets there, so that the shell never finds its terminal non-blocking.
struct SharedFlags {
    int fd = -1;
    int flags = 0;
};
SharedFlags sharedFlags[2];

extern "C" void PutBackSharedFlags() {
    for (SharedFlags& shared : sharedFlags) {
        if (shared.fd >= 0)
            ::fcntl(shared.fd, F_SETFL, shared.flags);
        shared.fd = -1;
    }
}

bool SameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace

struct ConsoleStreams::Sink {
    struct Piece {
        QByteArray bytes;
        int lines = 0;
        Stream stream = Out;
    };
    int fd = -1;
    bool ownFd = false;  // a description opened for this sink alone, closed with it
    bool socket = false; // written with send(), which can be told not to wait
    int sharedSlot = -1; // its entry in sharedFlags
    std::deque<Piece> queue;
    qsizetype headDone = 0; // bytes of the first piece already written
    qsizetype queued = 0;   // bytes waiting
    // A piece was given up half-written: the next starts on a line of its own.
    bool cutLine = false;
    bool failed = false;
    std::array<qint64, 2> dropped{};
    std::array<qint64, 2> unsaid{}; // dropped since the queue last drained
    std::unique_ptr<QSocketNotifier> notifier;

    ~Sink() {
        notifier.reset();
        if (ownFd)
            ::close(fd);
        if (sharedSlot >= 0 && sharedFlags[sharedSlot].fd >= 0) {
            ::fcntl(sharedFlags[sharedSlot].fd, F_SETFL, sharedFlags[sharedSlot].flags);
            sharedFlags[sharedSlot].fd = -1;
        }
    }
};

namespace {

// The sink for `stream`. A regular file takes a write at once and is written
// through its own descriptor, at its own offset (a description of our own
// would start at 0 and write over what the shell's has written). A pipe or a
// terminal gets a description of its own, non-blocking: opening the
// descriptor's /proc entry opens the pipe or the terminal again. A socket is
// told not to wait at each send. Where the /proc entry cannot be opened (no
// /proc, a terminal another user owns after su) the shared description is
// made non-blocking until the end.
std::shared_ptr<ConsoleStreams::Sink> OpenSink(std::FILE* stream, int slot) {
    auto sink = std::make_shared<ConsoleStreams::Sink>();
    std::fflush(stream);
    const int fd = ::fileno(stream);
    sink->fd = fd;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 ||
        !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode)))
        return sink;
    if (S_ISSOCK(st.st_mode)) {
        sink->socket = true;
        return sink;
    }
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    const int own = ::open(self.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0 && SameFile(own, fd)) {
        sink->fd = own;
        sink->ownFd = true;
        return sink;
    }
    if (own >= 0)
        ::close(own);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK))
        return sink;
    static const bool putBackAtExit = std::atexit(PutBackSharedFlags) == 0;
    (void)putBackAtExit;
    sharedFlags[slot] = {fd, flags};
    sink->sharedSlot = slot;
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        sharedFlags[slot].fd = -1;
    return sink;
}

} // namespace

ConsoleStreams::ConsoleStreams(std::FILE* out, std::FILE* err, QObject* parent) : QObject(parent) {
    sinks[Out] = OpenSink(out, Out);
    // One terminal or one pipe behind both: one queue keeps their order.
    struct stat st {};
    const int errFd = ::fileno(err);
    if (errFd >= 0 && SameFile(::fileno(out), errFd) && ::fstat(errFd, &st) == 0 &&
        !S_ISREG(st.st_mode))
        sinks[Err] = sinks[Out];
    else
        sinks[Err] = OpenSink(err, Err);
}

ConsoleStreams::~ConsoleStreams() = default;

bool SameTerminal(std::FILE* a, std::FILE* b) {
    return IsTerminal(a) && IsTerminal(b) && SameFile(::fileno(a), ::fileno(b));
}

bool ConsoleStreams::OneFile() const {
    return sinks[Out] == sinks[Err];
}

bool ConsoleStreams::Pending(Stream stream) const {
    return !SinkOf(stream).queue.empty();
}

bool ConsoleStreams::Failed(Stream stream) const {
    return SinkOf(stream).failed;
}

qint64 ConsoleStreams::Dropped(Stream stream) const {
    return SinkOf(stream).dropped[stream];
}

bool ConsoleStreams::Write(Stream stream, const QByteArray& bytes, int lines) {
    Sink& sink = SinkOf(stream);
    if (sink.failed)
        return false;
    if (bytes.isEmpty())
        return true;
    const qsizetype room = lines > 0 ? QueueBytes : QueueBytes / 2;
    if (!sink.queue.empty() && sink.queued + bytes.size() > room) {
        sink.dropped[stream] += lines;
        sink.unsaid[stream] += lines;
        return false;
    }
    Sink::Piece piece{bytes, lines, stream};
    if (sink.cutLine) {
        piece.bytes.prepend('\n');
        sink.cutLine = false;
    }
    sink.queued += piece.bytes.size();
    sink.queue.push_back(std::move(piece));
    // Pieces behind others wait for the stream to be writable.
    if (sink.queue.size() == 1)
        Drain(sink, false);
    return !sink.failed;
}

void ConsoleStreams::Drain(Sink& sink, bool announce) {
    while (!sink.queue.empty()) {
        // Whole pieces up to PIPE_BUF bytes go in one write, which a pipe
        // takes whole or not at all: a reader never finds a line cut short.
        const Sink::Piece& head = sink.queue.front();
        QByteArray chunk;
        const char* data = head.bytes.constData() + sink.headDone;
        qsizetype size = head.bytes.size() - sink.headDone;
        if (sink.headDone == 0 && head.bytes.size() < PIPE_BUF) {
            chunk = head.bytes;
            for (std::size_t i = 1;
                 i < sink.queue.size() && chunk.size() + sink.queue[i].bytes.size() <= PIPE_BUF;
                 ++i)
                chunk += sink.queue[i].bytes;
            data = chunk.constData();
            size = chunk.size();
        }
        const ssize_t n =
            sink.socket ? ::send(sink.fd, data, std::size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL)
                        : ::write(sink.fd, data, std::size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail(sink, errno);
            return;
        }
        if (n <= 0)
            break; // the reader takes nothing now
        sink.queued -= n;
        for (qsizetype left = n; left > 0;) {
            const qsizetype rest = sink.queue.front().bytes.size() - sink.headDone;
            if (left < rest) {
                sink.headDone += left;
                break;
            }
            left -= rest;
            sink.headDone = 0;
            sink.queue.pop_front();
        }
    }
    if (!sink.queue.empty()) {
        if (!sink.notifier) {
            sink.notifier = std::make_unique<QSocketNotifier>(sink.fd, QSocketNotifier::Write);
            connect(sink.notifier.get(), &QSocketNotifier::activated, this,
                    [this, s = &sink] { Drain(*s, true); });
        }
        sink.notifier->setEnabled(true);
        return;
    }
    if (sink.notifier)
        sink.notifier->setEnabled(false);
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
    sink.failed = true;
    sink.queue.clear();
    sink.queued = 0;
    sink.headDone = 0;
    if (sink.notifier)
        sink.notifier->setEnabled(false);
    const QString reason = QString::fromLocal8Bit(std::strerror(error));
    for (const Stream stream : {Out, Err})
        if (sinks[stream].get() == &sink)
            emit StreamFailed(stream, reason);
}

bool ConsoleStreams::Flush(int ms) {
    std::vector<Sink*> unique{sinks[Out].get()};
    if (sinks[Err] != sinks[Out])
        unique.push_back(sinks[Err].get());
    QDeadlineTimer deadline(ms);
    for (;;) {
        std::vector<pollfd> waiting;
        for (Sink* sink : unique) {
            if (sink->failed || sink->queue.empty())
                continue;
            Drain(*sink, false);
            if (!sink->failed && !sink->queue.empty())
                waiting.push_back({sink->fd, POLLOUT, 0});
        }
        const qint64 left = deadline.remainingTime();
        if (waiting.empty() || left == 0)
            break;
        // A signal (a second Ctrl-C) means the user will not wait either.
        if (::poll(waiting.data(), nfds_t(waiting.size()), int(left)) < 0)
            break;
    }
    bool all = true;
    for (Sink* sink : unique) {
        if (sink->queue.empty())
            continue;
        all = false;
        for (const Sink::Piece& piece : sink->queue)
            sink->dropped[piece.stream] += piece.lines;
        sink->cutLine = sink->headDone > 0;
        sink->queue.clear();
        sink->queued = 0;
        sink->headDone = 0;
        if (sink->notifier)
            sink->notifier->setEnabled(false);
    }
    return all;
}

// The description read: standard input's own, or one of our own where a
// terminal or a pipe can be opened again through /proc (non-blocking, so that
// a read never waits even when another program took the bytes first).
struct StandardInput::Reader {
    int fd = -1;
    bool ownFd = false;
    std::unique_ptr<QSocketNotifier> notifier;

    ~Reader() {
        notifier.reset();
        if (ownFd)
            ::close(fd);
    }
};

namespace {

// A terminal line is short; a pipe's bytes come in pieces of this size.
constexpr std::size_t InputChunkBytes = 4096;

} // namespace

StandardInput::StandardInput(QObject* parent)
    : QObject(parent), reader(std::make_shared<Reader>()) {}

StandardInput::~StandardInput() = default;

void StandardInput::Start() {
    if (reader->notifier)
        return;
    const int fd = STDIN_FILENO;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        QMetaObject::invokeMethod(
            this, [this, reason] { emit Ended(reason); }, Qt::QueuedConnection);
        return;
    }
    reader->fd = fd;
    // A regular file never makes a read wait.
    if (!S_ISREG(st.st_mode)) {
        const int own = ::open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0 && SameFile(own, fd)) {
            reader->fd = own;
            reader->ownFd = true;
        } else if (own >= 0) {
            ::close(own);
        }
    }
    reader->notifier = std::make_unique<QSocketNotifier>(reader->fd, QSocketNotifier::Read);
    connect(reader->notifier.get(), &QSocketNotifier::activated, this, [this] {
        // One read a wake-up: the loop's poll said it would not wait.
        char bytes[InputChunkBytes];
        const ssize_t n = ::read(reader->fd, bytes, sizeof bytes);
        if (n > 0) {
            emit Read(QByteArray(bytes, qsizetype(n)));
            return;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The end, or a failure: watched no more, so that a closed input
        // never wakes the loop again.
        const QString reason = n < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QString();
        reader->notifier->setEnabled(false);
        emit Ended(reason);
    });
}
