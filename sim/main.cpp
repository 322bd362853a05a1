// f20-sim: the F20 unit on a pseudo-terminal (or a real serial device), for tests, the demo and
// anyone without hardware. A thin poll() loop around UnitSim; see Usage below for the interface.
#include "UnitSim.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace f20sim;
using Ns = std::chrono::nanoseconds;

namespace {

constexpr const char* Usage = R"(Usage: f20-sim [OPTION]...
Simulates the F20 unit's side of the RS232 line on a pseudo-terminal.

Standard output: the first line is the path of the line's far end (the pseudo-terminal's
slave, e.g. /dev/pts/5, or the --device path); the program opens that. The last line, at
exit, is the summary:
  summary: blocks written W, refused R, bad sums S, bytes read B
(refused counts every block answered with 0x15: bad sums, bad address or --refuse-block;
bytes read counts the read-reply bytes sent). The "summary" command prints the same line.
Events are logged on standard error (unless --quiet).

Standard input, one command a line: on, off, cycle (off, then on), summary, quit.
End of input does not stop the program: it runs until "quit", SIGTERM or SIGINT.

Options:
  --device PATH          use this serial device (raw, 115200 8N1) instead of a pseudo-terminal
  --off                  start with the unit switched off (default: on at start)
  --flash-in FILE        initial flash contents from FILE (at most 524288 bytes; a shorter
                         file fills from 0x00020000 on, the rest is 0xFF; default all 0xFF)
  --flash-out FILE       write the whole flash (524288 bytes) to FILE at exit, also on
                         SIGTERM/SIGINT
  --status-interval MS   status frame period while the application runs (default 1000;
                         0: no frames)
  --boot-wait MS         how long the bootloader waits for the entry sequence (default 500)
  --write-time MS        delay before each write acknowledgement (default 0)
  --command-timeout MS   a command whose bytes pause longer is abandoned (default 1000; 0: never)
  --pace                 take in and send bytes no faster than 115200 baud carries them
  --quiet                no event log on standard error
  --help                 this text
  --version              the simulator's version
Faults (write blocks are numbered from 1 in the order they arrive, refused ones included;
--refuse-block, --drop-ack and --late-ack may be given more than once):
  --refuse-block N       answer block N with 0x15 and leave the flash untouched
  --drop-ack N           write block N but send no acknowledgement
  --late-ack N:MS        acknowledge block N MS later than usual
  --garble-announce      announce with 4F CB 0D instead of 4F 4B 0D
  --short-read N         answer every read with only its first N bytes (N < 256)
  --close-after N        close the line once block N has been answered

Exit status: 0 after quit or a signal; 1 if the --flash-in file cannot be used, the line
cannot be opened or the flash cannot be saved (one line on standard error names the file and
the reason); 2 for a usage error (a bad option or value).
)";

constexpr Ns ByteTime{86806}; // 10 bits at 115200 baud
constexpr Ns CloseCheck = std::chrono::milliseconds(20);
constexpr Ns CloseLimit = std::chrono::seconds(5);
constexpr Ns RetryPause = std::chrono::milliseconds(100);
constexpr std::size_t MaxQueued = 1 << 20;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ProgramOptions {
    std::string device;
    bool off = false;
    std::string flashIn;
    std::string flashOut;
    bool pace = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
    SimOptions sim;
};

std::uint64_t ParseNumber(std::string_view text, std::string_view option, std::uint64_t max) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value > max)
        throw UsageError("invalid value '" + std::string(text) + "' for " + std::string(option) +
                         " (a whole number from 0 to " + std::to_string(max) + " expected)");
    return value;
}

unsigned ParseBlock(std::string_view text, std::string_view option) {
    const auto n = ParseNumber(text, option, 1u << 20);
    if (n == 0)
        throw UsageError(std::string(option) + ": blocks are numbered from 1");
    return static_cast<unsigned>(n);
}

Ms ParseMs(std::string_view text, std::string_view option) {
    return Ms(ParseNumber(text, option, 24ull * 3600 * 1000));
}

ProgramOptions ParseArguments(int argc, char** argv) {
    ProgramOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg.resize(eq);
        }
        auto value = [&]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= argc)
                throw UsageError("option " + arg + " needs a value");
            return argv[++i];
        };
        auto flag = [&]() {
            if (inlineValue)
                throw UsageError("option " + arg + " takes no value");
        };
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            flag();
            o.version = true;
        } else if (arg == "--device") {
            o.device = value();
            if (o.device.empty())
                throw UsageError("--device needs a path");
        } else if (arg == "--off") {
            flag();
            o.off = true;
        } else if (arg == "--flash-in") {
            o.flashIn = value();
        } else if (arg == "--flash-out") {
            o.flashOut = value();
            if (o.flashOut.empty())
                throw UsageError("--flash-out needs a file name");
        } else if (arg == "--status-interval") {
            o.sim.statusInterval = ParseMs(value(), arg);
        } else if (arg == "--boot-wait") {
            o.sim.bootWait = ParseMs(value(), arg);
        } else if (arg == "--write-time") {
            o.sim.writeTime = ParseMs(value(), arg);
        } else if (arg == "--command-timeout") {
            o.sim.commandTimeout = ParseMs(value(), arg);
        } else if (arg == "--pace") {
            flag();
            o.pace = true;
        } else if (arg == "--quiet") {
            flag();
            o.quiet = true;
        } else if (arg == "--refuse-block") {
            o.sim.faults.refuseBlocks.insert(ParseBlock(value(), arg));
        } else if (arg == "--drop-ack") {
            o.sim.faults.dropAcks.insert(ParseBlock(value(), arg));
        } else if (arg == "--late-ack") {
            const std::string v = value();
            const auto colon = v.find(':');
            if (colon == std::string::npos)
                throw UsageError("--late-ack expects N:MS, got '" + v + "'");
            o.sim.faults.lateAcks[ParseBlock(std::string_view(v).substr(0, colon), arg)] =
                ParseMs(std::string_view(v).substr(colon + 1), arg);
        } else if (arg == "--garble-announce") {
            flag();
            o.sim.faults.garbleAnnounce = true;
        } else if (arg == "--short-read") {
            o.sim.faults.shortRead = ParseNumber(value(), arg, ReadReplySize - 1);
        } else if (arg == "--close-after") {
            o.sim.faults.closeAfter = ParseBlock(value(), arg);
        } else {
            throw UsageError((arg.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") +
                             arg);
        }
    }
    return o;
}

std::string LoadFlashFile(const std::string& path, UnitSim& unit) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return "cannot read flash file " + path + ": " + std::strerror(errno);
    Bytes image;
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        image.insert(image.end(), chunk, chunk + n);
        if (image.size() > FlashSize)
            break;
    }
    const bool failed = std::ferror(f);
    const int err = errno;
    std::fclose(f);
    if (failed)
        return "cannot read flash file " + path + ": " + std::strerror(err);
    if (!unit.LoadFlash(image))
        return "flash file " + path + " is larger than the unit's flash of " +
               std::to_string(FlashSize) + " bytes";
    return {};
}

std::string SaveFlashFile(const std::string& path, const UnitSim& unit) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return "cannot write flash file " + path + ": " + std::strerror(errno);
    const auto flash = unit.Flash();
    bool ok = std::fwrite(flash.data(), 1, flash.size(), f) == flash.size();
    int err = errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok)
        return "cannot write flash file " + path + ": " + std::strerror(err);
    return {};
}

void PrintSummary(const UnitSim& unit) {
    const auto& c = unit.Counters();
    std::printf("summary: blocks written %u, refused %u, bad sums %u, bytes read %zu\n",
                c.blocksWritten, c.blocksRefused, c.badSums, c.bytesRead);
    std::fflush(stdout);
}

bool quietLog = false;

void LogLine(std::string_view text) {
    if (!quietLog)
        std::fprintf(stderr, "f20-sim: %.*s\n", static_cast<int>(text.size()), text.data());
}

bool MakeRaw(int fd, std::string& error) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        error = std::strerror(errno);
        return false;
    }
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

struct Line {
    int fd = -1;         // what the simulator reads and writes
    bool ownPty = false; // fd is the master of our own pseudo-terminal
    std::string path;    // the far end
};

bool OpenPty(Line& line, std::string& error) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char* name = nullptr;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || !(name = ptsname(master))) {
        error = std::string("cannot set up the pseudo-terminal: ") + std::strerror(errno);
        close(master);
        return false;
    }
    line.path = name;
    const int slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        error = "cannot open " + line.path + ": " + std::strerror(errno);
        close(master);
        return false;
    }
    // The far end reads through the slave's settings: no echo, no line editing, all 8 bits.
    // They stay with the pseudo-terminal after the slave is closed. The slave is not kept
    // open: the program refuses a port that another process holds.
    std::string why;
    const bool raw = MakeRaw(slave, why);
    close(slave);
    if (!raw) {
        error = "cannot make " + line.path + " raw: " + why;
        close(master);
        return false;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    line.fd = master;
    line.ownPty = true;
    return true;
}

bool OpenDevice(Line& line, const std::string& path, std::string& error) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open device " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string why;
    if (!isatty(fd)) {
        error = "cannot use " + path + ": not a serial device";
        close(fd);
        return false;
    }
    if (!MakeRaw(fd, why)) {
        error = "cannot configure " + path + ": " + why;
        close(fd);
        return false;
    }
    line.fd = fd;
    line.path = path;
    return true;
}

void CloseLine(Line& line) {
    if (line.fd >= 0)
        close(line.fd);
    line.fd = -1;
}

volatile std::sig_atomic_t stopSignal = 0;
extern "C" void OnStopSignal(int) {
    stopSignal = 1;
}

// Standard streams that were closed would otherwise be taken by the pty's descriptors.
void EnsureStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1)
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
}

std::string Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return std::string(s.substr(first, last - first + 1));
}

class Simulator {
public:
    Simulator(ProgramOptions options, UnitSim& unit, Line line)
        : o_(std::move(options)), unit_(unit), line_(std::move(line)),
          start_(std::chrono::steady_clock::now()) {}

    void Run() {
        if (!o_.off)
            unit_.PowerOn(NowMs());
        while (!stopSignal && !quit_) {
            Step();
            if (stopSignal || quit_)
                break;
            Wait();
        }
        if (stopSignal)
            LogLine("stopped by signal");
        CloseLine(line_);
    }

private:
    Ns Now() const { return std::chrono::steady_clock::now() - start_; }
    Ms NowMs() const { return std::chrono::duration_cast<Ms>(Now()); }

    void Queue(const Bytes& bytes) {
        if (bytes.empty() || line_.fd < 0)
            return;
        if (tx_.size() + bytes.size() > MaxQueued) {
            if (!overflowReported_)
                LogLine("the far end is not reading: output dropped");
            overflowReported_ = true;
            return;
        }
        if (tx_.empty())
            txNext_ = std::max(txNext_, Now());
        tx_.insert(tx_.end(), bytes.begin(), bytes.end());
    }

    void Step() {
        const Ns now = Now();
        // Paced input: each byte reaches the unit one byte time after the one before it.
        if (!rx_.empty()) {
            Bytes due;
            while (!rx_.empty() && rxNext_ <= now) {
                due.push_back(rx_.front());
                rx_.pop_front();
                rxNext_ += ByteTime;
            }
            if (!due.empty())
                Queue(unit_.Receive(due, NowMs()));
        }
        Queue(unit_.Poll(NowMs()));
        Flush();
        if (unit_.LineClosed() && line_.fd >= 0) {
            // The far end should read the last answer before it sees the hang-up, which
            // discards what it has not read yet.
            if (tx_.empty() && !closeBy_) {
                closeBy_ = Now() + CloseLimit;
                closeCheck_ = Now() + CloseCheck;
            }
            if (closeBy_ && Now() >= *closeCheck_) {
                if (Now() >= *closeBy_ || UnreadByFarEnd() == 0) {
                    LogLine("closing " + line_.path);
                    CloseLine(line_);
                    tx_.clear();
                    rx_.clear();
                    closeBy_.reset();
                    closeCheck_.reset();
                } else {
                    closeCheck_ = Now() + CloseCheck;
                }
            }
        }
    }

    // Bytes the far end has not read yet; only known for our own pseudo-terminal, through a
    // moment's look at its slave (the master does not tell).
    int UnreadByFarEnd() const {
        if (!line_.ownPty)
            return 0;
        const int slave = open(line_.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave < 0)
            return 0;
        int waiting = 0;
        if (ioctl(slave, TIOCINQ, &waiting) != 0)
            waiting = 0;
        close(slave);
        return waiting;
    }

    void Flush() {
        txBlocked_ = false;
        if (line_.fd < 0)
            return;
        const Ns now = Now();
        while (!tx_.empty()) {
            std::size_t n = tx_.size();
            if (o_.pace) {
                if (txNext_ > now)
                    return;
                n = std::min<std::size_t>(n, (now - txNext_) / ByteTime + 1);
            }
            std::uint8_t chunk[4096];
            n = std::min(n, sizeof chunk);
            std::copy_n(tx_.begin(), n, chunk);
            const ssize_t written = write(line_.fd, chunk, n);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    txBlocked_ = true;
                    return;
                }
                LineFailed(std::strerror(errno));
                return;
            }
            tx_.erase(tx_.begin(), tx_.begin() + written);
            if (o_.pace)
                txNext_ += ByteTime * written;
        }
    }

    void LineFailed(const std::string& why) {
        if (line_.ownPty) {
            // Nobody has our pseudo-terminal's far end open (not yet, or not any more): it
            // reports a hang-up until someone does, and no event tells when. Look again a
            // little later instead of spinning on it. What the unit sends meanwhile reaches
            // nobody, as on a real line.
            if (!farEndAbsent_)
                LogLine("nobody has " + line_.path + " open (" + why + "): waiting");
            farEndAbsent_ = true;
            tx_.clear();
            pausedUntil_ = Now() + RetryPause;
            return;
        }
        LogLine("line " + line_.path + " lost: " + why);
        CloseLine(line_);
        tx_.clear();
        rx_.clear();
    }

    void Wait() {
        pollfd fds[2];
        nfds_t count = 0;
        int stdinIndex = -1;
        int lineIndex = -1;
        if (stdinOpen_) {
            stdinIndex = static_cast<int>(count);
            fds[count++] = {STDIN_FILENO, POLLIN, 0};
        }
        const Ns now = Now();
        if (pausedUntil_ && now >= *pausedUntil_)
            pausedUntil_.reset();
        if (line_.fd >= 0 && !pausedUntil_) {
            short events = 0;
            if (!o_.pace || rx_.size() < 64)
                events |= POLLIN;
            if (txBlocked_)
                events |= POLLOUT;
            lineIndex = static_cast<int>(count);
            fds[count++] = {line_.fd, events, 0};
        }

        std::optional<Ns> wake;
        auto consider = [&wake](Ns t) {
            if (!wake || t < *wake)
                wake = t;
        };
        if (auto d = unit_.NextDeadline())
            consider(std::chrono::duration_cast<Ns>(*d));
        if (!rx_.empty())
            consider(rxNext_);
        if (!tx_.empty() && !txBlocked_ && o_.pace)
            consider(txNext_);
        if (closeCheck_)
            consider(*closeCheck_);
        if (pausedUntil_)
            consider(*pausedUntil_);

        timespec ts{};
        timespec* timeout = nullptr;
        if (wake) {
            const Ns left = std::max(Ns(0), *wake - now);
            ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
            timeout = &ts;
        }
        sigset_t none;
        sigemptyset(&none);
        const int ready = ppoll(fds, count, timeout, &none);
        if (ready <= 0)
            return; // time-out, or a signal (checked by the caller)

        if (stdinIndex >= 0 && fds[stdinIndex].revents)
            ReadCommands();
        if (lineIndex >= 0 && line_.fd >= 0 && fds[lineIndex].revents)
            ReadLine(fds[lineIndex].revents);
    }

    void ReadLine(short revents) {
        if (revents & POLLNVAL) {
            LineFailed("invalid descriptor");
            return;
        }
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            std::uint8_t buf[4096];
            const std::size_t room = o_.pace ? 64 : sizeof buf;
            const ssize_t n = read(line_.fd, buf, room);
            if (n > 0) {
                pausedUntil_.reset();
                farEndAbsent_ = false;
                if (o_.pace) {
                    if (rx_.empty())
                        rxNext_ = std::max(rxNext_, Now());
                    rx_.insert(rx_.end(), buf, buf + n);
                } else {
                    Queue(unit_.Receive(std::span<const std::uint8_t>(buf, n), NowMs()));
                    Flush();
                }
            } else if (n == 0) {
                LineFailed("end of file");
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                LineFailed(std::strerror(errno));
            }
        }
        if ((revents & POLLOUT) && line_.fd >= 0)
            Flush();
    }

    void ReadCommands() {
        char buf[1024];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                return;
            stdinOpen_ = false;
            return;
        }
        if (n == 0) {
            // Tests and the demo may start us with no input at all: keep running.
            stdinOpen_ = false;
            if (!Trim(pendingInput_).empty())
                Command(Trim(pendingInput_));
            pendingInput_.clear();
            return;
        }
        pendingInput_.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while (!quit_ && (nl = pendingInput_.find('\n')) != std::string::npos) {
            const std::string command = Trim(std::string_view(pendingInput_).substr(0, nl));
            pendingInput_.erase(0, nl + 1);
            if (!command.empty())
                Command(command);
        }
        if (pendingInput_.size() > 4096) {
            LogLine("command line too long: ignored");
            pendingInput_.clear();
        }
    }

    void Command(const std::string& command) {
        if (command == "on") {
            unit_.PowerOn(NowMs());
        } else if (command == "off") {
            unit_.PowerOff();
        } else if (command == "cycle") {
            unit_.PowerOff();
            unit_.PowerOn(NowMs());
        } else if (command == "summary") {
            PrintSummary(unit_);
        } else if (command == "quit") {
            quit_ = true;
        } else {
            std::fprintf(stderr,
                         "f20-sim: unknown command '%s' (known: on, off, cycle, summary, quit)\n",
                         command.c_str());
        }
    }

    ProgramOptions o_;
    UnitSim& unit_;
    Line line_;
    std::chrono::steady_clock::time_point start_;
    std::deque<std::uint8_t> rx_;
    std::deque<std::uint8_t> tx_;
    Ns rxNext_{0};
    Ns txNext_{0};
    bool txBlocked_ = false;
    bool overflowReported_ = false;
    std::optional<Ns> closeBy_;    // the line closes by then at the latest
    std::optional<Ns> closeCheck_; // when to look again whether the far end has read all
    std::optional<Ns> pausedUntil_;
    bool farEndAbsent_ = false;
    bool stdinOpen_ = true;
    bool quit_ = false;
    std::string pendingInput_;
};

} // namespace

int main(int argc, char** argv) {
    ProgramOptions options;
    try {
        options = ParseArguments(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "f20-sim: %s (see 'f20-sim --help')\n", e.what());
        return 2;
    }
    if (options.help) {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("f20-sim %s\n", F20_PROJECT_VERSION);
        return 0;
    }
    quietLog = options.quiet;
    options.sim.log = LogLine;
    EnsureStandardStreams();

    UnitSim unit(options.sim);
    if (!options.flashIn.empty()) {
        if (auto error = LoadFlashFile(options.flashIn, unit); !error.empty()) {
            std::fprintf(stderr, "f20-sim: %s\n", error.c_str());
            return 1;
        }
    }

    Line line;
    std::string error;
    if (!(options.device.empty() ? OpenPty(line, error)
                                 : OpenDevice(line, options.device, error))) {
        std::fprintf(stderr, "f20-sim: %s\n", error.c_str());
        return 1;
    }

    // Signals are held back except inside ppoll, so none slips in between check and wait.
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
    sigprocmask(SIG_BLOCK, &stops, nullptr);

    std::printf("%s\n", line.path.c_str());
    std::fflush(stdout);
    LogLine("far end " + line.path);

    const std::string flashOut = options.flashOut;
    Simulator(std::move(options), unit, line).Run();

    int status = 0;
    if (!flashOut.empty()) {
        if (auto saveError = SaveFlashFile(flashOut, unit); !saveError.empty()) {
            std::fprintf(stderr, "f20-sim: %s\n", saveError.c_str());
            status = 1;
        }
    }
    PrintSummary(unit);
    return status;
}
