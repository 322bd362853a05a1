/*
 * Runs the simulated unit against a real descriptor in one thread, alternating Step, which does
 * the work that is due, and Wait, which sleeps in ppoll. Bytes from the line pass through rx to
 * the unit, and its answers pass through tx back to the line; with pacing on, both queues release
 * one byte per byte time. Commands on standard input switch the unit's power, print the summary or
 * end the loop. When the unit closes its line, the loop hangs up after the far end has read the
 * last answer or a time limit has passed.
 */
#include "sim/line/EventLoop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace f20sim {

namespace {

constexpr std::size_t MaxQueued = 1 << 20; // unsent bytes kept for a far end that does not read
constexpr std::size_t IoChunk = 4096;
// Paced input is read in small bites, so that the kernel's buffer, not ours, holds a burst.
constexpr std::size_t PacedReadChunk = 64;
constexpr std::size_t CommandReadChunk = 1024;
// Limits the text kept while waiting for a newline, so input without one can't grow the buffer
// without end.
constexpr std::size_t MaxCommandLine = 4096;
constexpr Ns CloseCheck = std::chrono::milliseconds(20);
constexpr Ns CloseLimit = std::chrono::seconds(5);
constexpr Ns RetryPause = std::chrono::milliseconds(100);

// A signal handler may portably do little more than set a flag of this type. It is never cleared,
// so a stop holds for the rest of the process.
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void OnStopSignal(int) {
    stopSignal = 1;
}

// Carriage returns count as blanks, so lines ending in CR LF work too.
std::string Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return std::string(s.substr(first, last - first + 1));
}

} // namespace

void PrintSummary(const UnitSim& unit) {
    const auto& c = unit.Counters();
    std::printf("summary: blocks written %u, refused %u, bad sums %u, bytes read %zu\n",
                c.blocksWritten, c.blocksRefused, c.badSums, c.bytesRead);
    // Output to a pipe is buffered in full, so without the flush a reader would not see the
    // summary until much later.
    std::fflush(stdout);
}

LoopSignals::LoopSignals() {
    // A write to a far end that has gone then fails with an error that Flush can handle, instead
    // of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // The stop signals stay blocked except while ppoll sleeps. Otherwise one arriving between the
    // loop's check of the flag and the sleep would set the flag unseen, and the loop could sleep
    // on.
    sigprocmask(SIG_BLOCK, &stops, nullptr);
}

bool LoopSignals::Raised() {
    return stopSignal != 0;
}

void PacedBytes::Push(std::span<const std::uint8_t> data, Ns now) {
    // next is the time at which the front byte is due. After an idle spell it moves up to now, so
    // quiet time earns no burst; if it still lies ahead, the last byte's time isn't over and the
    // new data waits for it.
    if (bytes.empty())
        next = std::max(next, now);
    bytes.insert(bytes.end(), data.begin(), data.end());
}

std::size_t PacedBytes::Due(Ns now) const {
    if (bytes.empty() || next > now)
        return 0;
    // The first byte is due at next itself, hence the + 1: with a byte time of 100 and next at
    // 1000, three bytes are due at 1250.
    return std::min<std::size_t>(bytes.size(), (now - next) / ByteTime + 1);
}

std::size_t PacedBytes::Peek(std::span<std::uint8_t> out) const {
    const std::size_t count = std::min(out.size(), bytes.size());
    std::copy_n(bytes.begin(), count, out.begin());
    return count;
}

void PacedBytes::Drop(std::size_t count, bool paced) {
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    // Counting on from the old due time, not from now, lets a late wake-up catch up, so the
    // average rate holds.
    if (paced)
        next += ByteTime * static_cast<Ns::rep>(count);
}

void CommandInput::Append(std::string_view text) {
    pending.append(text);
}

// Takes one whole line at a time and skips blank ones. Text after the last newline stays until
// Append completes it.
std::optional<std::string> CommandInput::Next() {
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
        std::string command = Trim(std::string_view(pending).substr(0, newline));
        pending.erase(0, newline + 1);
        if (!command.empty())
            return command;
    }
    return std::nullopt;
}

// For the end of input, where a last command may come without its newline.
std::optional<std::string> CommandInput::Rest() {
    std::string command = Trim(pending);
    pending.clear();
    if (command.empty())
        return std::nullopt;
    return command;
}

bool CommandInput::DropOverlong() {
    if (pending.size() <= MaxCommandLine)
        return false;
    pending.clear();
    return true;
}

EventLoop::EventLoop(UnitSim& unit, Line line, bool pace, Log log)
    : unit(unit), line(std::move(line)), pace(pace), log(std::move(log)),
      start(std::chrono::steady_clock::now()) {
    if (!this->log)
        this->log = [](std::string_view) {};
}

Ns EventLoop::Now() const {
    return std::chrono::steady_clock::now() - start;
}

Ms EventLoop::NowMs() const {
    // The cast rounds down, but a wake-up at or after a deadline in whole milliseconds still reads
    // as having reached it.
    return std::chrono::duration_cast<Ms>(Now());
}

void EventLoop::Run(bool powerOn) {
    if (powerOn)
        unit.PowerOn(NowMs());
    while (!LoopSignals::Raised() && !quit) {
        Step();
        if (LoopSignals::Raised() || quit)
            break;
        Wait();
    }
    if (LoopSignals::Raised())
        log("stopped by signal");
    line.Close();
}

void EventLoop::Queue(const Bytes& bytes) {
    if (bytes.empty() || !line.IsOpen())
        return;
    // An answer that doesn't fit is dropped whole, so the queue never holds part of one. The
    // message appears once, not for each loss.
    if (tx.Size() + bytes.size() > MaxQueued) {
        if (!overflowReported)
            log("the far end is not reading: output dropped");
        overflowReported = true;
        return;
    }
    tx.Push(bytes, Now());
}

void EventLoop::Step() {
    // Paced input: each byte reaches the unit one byte time after the one before it.
    if (const std::size_t due = rx.Due(Now()); due > 0) {
        Bytes bytes(due);
        rx.Peek(bytes);
        rx.Drop(due, true);
        Queue(unit.Receive(bytes, NowMs()));
    }
    // Needed even when no input came: status frames and delayed acknowledgements fall due by time
    // alone. It also precedes the LineClosed check, since a poll can be what closes the line.
    Queue(unit.Poll(NowMs()));
    Flush();
    if (unit.LineClosed() && line.IsOpen())
        HangUpOnceRead();
}

// The far end should read the last answer before it sees the hang-up, which discards what it
// has not read yet.
void EventLoop::HangUpOnceRead() {
    // The limit starts to run once the last byte has been written, so a slow paced answer doesn't
    // use it up. Both times are set together, which is why closeCheck can be read whenever closeBy
    // is set.
    if (tx.Empty() && !closeBy) {
        closeBy = Now() + CloseLimit;
        closeCheck = Now() + CloseCheck;
    }
    if (!closeBy || Now() < *closeCheck)
        return;
    if (Now() >= *closeBy || line.UnreadByFarEnd() == 0) {
        log("closing " + line.Path());
        DropLine();
    } else {
        closeCheck = Now() + CloseCheck;
    }
}

void EventLoop::DropLine() {
    line.Close();
    tx.Clear();
    rx.Clear();
    // Without a line there is nothing left to look at: a stale check time would wake the wait
    // at once, again and again.
    closeBy.reset();
    closeCheck.reset();
}

void EventLoop::Flush() {
    // Set again below if the line is still full. Wait uses it to choose between waiting for room
    // and waiting for the next byte's time.
    txBlocked = false;
    if (!line.IsOpen())
        return;
    // The time is taken once, so a paced loop ends: each Drop moves the next due time on until it
    // passes this value.
    const Ns now = Now();
    while (!tx.Empty()) {
        std::uint8_t chunk[IoChunk];
        const std::size_t room = pace ? std::min(sizeof chunk, tx.Due(now)) : sizeof chunk;
        const std::size_t n = tx.Peek(std::span(chunk, room));
        if (n == 0)
            return; // paced: the next byte is not due yet
        const ssize_t written = write(line.Fd(), chunk, n);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                txBlocked = true;
                return;
            }
            LineFailed(std::strerror(errno));
            return;
        }
        // A write may take fewer bytes than offered; the rest stay at the front for the next
        // round.
        tx.Drop(static_cast<std::size_t>(written), pace);
    }
}

// Reached from both reading and writing. Our own pseudo-terminal survives the failure and is tried
// again after RetryPause; another line is given up for good, and the event reports its loss.
void EventLoop::LineFailed(const std::string& why) {
    if (line.IsOwnPty()) {
        // Nobody has our pseudo-terminal's far end open (not yet, or not any more): it reports
        // a hang-up until someone does, and no event tells when. Look again a little later
        // instead of spinning on it. What the unit sends meanwhile reaches nobody, as on a
        // real line.
        if (!farEndAbsent)
            log("nobody has " + line.Path() + " open (" + why + "): waiting");
        farEndAbsent = true;
        tx.Clear();
        pausedUntil = Now() + RetryPause;
        return;
    }
    log("line " + line.Path() + " lost: " + why);
    if (const auto& event = unit.Options().event)
        event(SimEvent::Line(false, line.Path()));
    DropLine();
}

void EventLoop::Wait() {
    pollfd fds[2];
    nfds_t count = 0;
    int stdinIndex = -1;
    int lineIndex = -1;
    if (stdinOpen) {
        stdinIndex = static_cast<int>(count);
        fds[count++] = {STDIN_FILENO, POLLIN, 0};
    }
    const Ns now = Now();
    if (pausedUntil && now >= *pausedUntil)
        pausedUntil.reset();
    if (line.IsOpen() && !pausedUntil) {
        short events = 0;
        // At 64 queued bytes reading stops until the unit has caught up. One more read at 63 makes
        // 127 at most, short of a hang-up or error, which ppoll reports even when not asked.
        if (!pace || rx.Size() < PacedReadChunk)
            events |= POLLIN;
        if (txBlocked)
            events |= POLLOUT;
        lineIndex = static_cast<int>(count);
        fds[count++] = {line.Fd(), events, 0};
    }

    std::optional<Ns> wake;
    auto consider = [&wake](Ns t) {
        if (!wake || t < *wake)
            wake = t;
    };
    if (auto deadline = unit.NextDeadline())
        consider(std::chrono::duration_cast<Ns>(*deadline));
    if (!rx.Empty())
        consider(rx.Next());
    // While the line is blocked, POLLOUT does the waking. The next byte's time may already have
    // passed then and would make the loop spin.
    if (!tx.Empty() && !txBlocked && pace)
        consider(tx.Next());
    if (closeCheck)
        consider(*closeCheck);
    if (pausedUntil)
        consider(*pausedUntil);

    timespec ts{};
    timespec* timeout = nullptr;
    if (wake) {
        // A time already past becomes zero, so ppoll returns at once; a negative one would be an
        // error. With no wake time, the null time-out sleeps until a descriptor or a signal is
        // ready.
        const Ns left = std::max(Ns(0), *wake - now);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        ts.tv_sec = static_cast<time_t>(seconds.count());
        ts.tv_nsec = static_cast<long>((left - seconds).count());
        timeout = &ts;
    }
    sigset_t none;
    sigemptyset(&none);
    const int ready = ppoll(fds, count, timeout, &none);
    if (ready <= 0)
        return; // time-out, or a signal (checked by the caller)

    if (stdinIndex >= 0 && fds[stdinIndex].revents)
        ReadCommands();
    if (lineIndex >= 0 && line.IsOpen() && fds[lineIndex].revents)
        ReadLine(fds[lineIndex].revents);
}

void EventLoop::ReadLine(short revents) {
    if (revents & POLLNVAL) {
        LineFailed("invalid descriptor");
        return;
    }
    // A hang-up or error is read as well, because bytes may still be waiting, and the read's
    // result tells what happened.
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        std::uint8_t buf[IoChunk];
        const std::size_t room = pace ? PacedReadChunk : sizeof buf;
        const ssize_t n = read(line.Fd(), buf, room);
        if (n > 0) {
            pausedUntil.reset();
            farEndAbsent = false;
            const std::span<const std::uint8_t> got(buf, static_cast<std::size_t>(n));
            if (pace) {
                // Paced bytes wait in rx for a later Step; unpaced ones go to the unit at once.
                rx.Push(got, Now());
            } else {
                Queue(unit.Receive(got, NowMs()));
                Flush();
            }
        } else if (n == 0) {
            LineFailed("end of file");
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            LineFailed(std::strerror(errno));
        }
    }
    if ((revents & POLLOUT) && line.IsOpen())
        Flush();
}

void EventLoop::ReadCommands() {
    char buf[CommandReadChunk];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN)
            stdinOpen = false;
        return;
    }
    if (n == 0) {
        // Tests and the demo may start us with no input at all: keep running.
        stdinOpen = false;
        if (auto last = commands.Rest())
            Command(*last);
        return;
    }
    commands.Append(std::string_view(buf, static_cast<std::size_t>(n)));
    // Commands that follow quit in the same input are not carried out.
    while (!quit) {
        const auto command = commands.Next();
        if (!command)
            break;
        Command(*command);
    }
    if (commands.DropOverlong())
        log("command line too long: ignored");
}

// Nothing is sent from here: what PowerOn queues in the unit is collected by the Poll in the next
// Step.
void EventLoop::Command(const std::string& command) {
    if (command == "on") {
        unit.PowerOn(NowMs());
    } else if (command == "off") {
        unit.PowerOff();
    } else if (command == "cycle") {
        unit.PowerOff();
        unit.PowerOn(NowMs());
    } else if (command == "summary") {
        PrintSummary(unit);
    } else if (command == "quit") {
        quit = true;
    } else {
        std::fprintf(stderr,
                     "f20-sim: unknown command '%s' (known: on, off, cycle, summary, quit)\n",
                     command.c_str());
    }
}

} // namespace f20sim
