/*
 * Turns SIGINT and SIGTERM into a Qt signal and tells whether a stream is a terminal. The handler
 * just leaves a mark, a flag on Windows and a byte in a pipe elsewhere; Drain() picks it up on the
 * event loop, woken by a 100 ms timer or a socket notifier, and emits Interrupted().
 */
#include "Console.h"

#include <QSocketNotifier>
#include <QTimer>

#include <csignal>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
volatile std::sig_atomic_t interruptPending = 0;
extern "C" void OnInterrupt(int signal) {
    interruptPending = 1;
    // Windows resets the handler to the default on delivery; without this a second Ctrl-C would
    // end the process.
    std::signal(signal, OnInterrupt);
}
#else
// The handler may only do what is safe in a signal: one write to a pipe, read
// on the event loop's side.
int wakePipe[2] = {-1, -1};
struct sigaction previousInt {};
struct sigaction previousTerm {};
extern "C" void OnInterrupt(int) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wakePipe[1], &byte, 1);
    errno = saved;
}
#endif

} // namespace

InterruptNotifier::InterruptNotifier(QObject* parent) : QObject(parent) {
#ifdef Q_OS_WIN
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    poll = new QTimer(this);
    poll->setInterval(100);
    connect(poll, &QTimer::timeout, this, &InterruptNotifier::Drain);
    poll->start();
#else
    if (::pipe(wakePipe) != 0)
        return; // interrupts then end the process as usual
    // Non-blocking, so that a full pipe cannot stall the handler and Drain() can read until
    // nothing is left.
    for (int fd : wakePipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    notifier = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &InterruptNotifier::Drain);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
#endif
}

InterruptNotifier::~InterruptNotifier() {
#ifdef Q_OS_WIN
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
#else
    if (!notifier)
        return;
    // Before the pipe is closed, so that no later signal writes to a closed descriptor.
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    delete notifier;
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
#endif
}

void InterruptNotifier::Drain() {
    bool interrupted = false;
#ifdef Q_OS_WIN
    interrupted = interruptPending != 0;
    interruptPending = 0;
#else
    char buffer[64];
    // Empties the pipe: three signals waiting here give one Interrupted().
    while (::read(wakePipe[0], buffer, sizeof buffer) > 0)
        interrupted = true;
#endif
    if (interrupted)
        emit Interrupted();
}

bool IsTerminal(std::FILE* stream) {
#ifdef Q_OS_WIN
    return _isatty(_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) != 0;
#endif
}
