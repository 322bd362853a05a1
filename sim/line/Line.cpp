/*
 * Holds this program's end of the serial line as an owned descriptor: either the controlling side
 * of a new pseudo-terminal or an opened serial device. CreatePty and OpenDevice both have the
 * terminal set raw by MakeRaw and return a Line. A move hands over the descriptor and the optional
 * link, so one Line owns them at a time, and Close or the destructor gives both up. When a step of
 * the setup throws, the Line built so far closes its descriptor on the way out.
 */
#include "sim/line/Line.h"

#include "sim/unit/SimError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace f20sim {

namespace {

std::string Reason() {
    return std::strerror(errno);
}

// Throws SimError "<failure>: <reason>".
void MakeRaw(int fd, const std::string& failure) {
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        throw SimError(failure + ": " + Reason());
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    // CLOCAL ignores the modem control lines, so a cable without a carrier signal still works.
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        throw SimError(failure + ": " + Reason());
}

} // namespace

Line::Line(int fd, std::string path, bool ownPty) : fd(fd), path(std::move(path)), ownPty(ownPty) {}

Line::~Line() {
    Close();
}

Line::Line(Line&& other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::move(other.path)), ownPty(other.ownPty),
      link(std::exchange(other.link, {})) {}

Line& Line::operator=(Line&& other) noexcept {
    if (this != &other) {
        // What this Line held goes first; otherwise its descriptor would leak and its link stay
        // behind.
        Close();
        fd = std::exchange(other.fd, -1);
        path = std::move(other.path);
        ownPty = other.ownPty;
        link = std::exchange(other.link, {});
    }
    return *this;
}

void Line::LinkAt(const std::string& linkPath) {
    // Made beside the name and renamed over it: an old link is replaced in one step.
    const std::string fresh = linkPath + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(path.c_str(), fresh.c_str()) != 0)
        throw SimError("cannot make the link " + linkPath + ": " + Reason());
    // lstat looks at the name itself, so a link is recognised even when its target is gone; a file
    // or directory there is left alone.
    struct stat old {};
    if (::lstat(linkPath.c_str(), &old) == 0 && !S_ISLNK(old.st_mode)) {
        ::unlink(fresh.c_str());
        throw SimError("cannot make the link " + linkPath + ": something else is there");
    }
    if (::rename(fresh.c_str(), linkPath.c_str()) != 0) {
        // Taken before unlink, which may change errno.
        const std::string reason = Reason();
        ::unlink(fresh.c_str());
        throw SimError("cannot make the link " + linkPath + ": " + reason);
    }
    // Set only after the rename, so Close does not remove a name this Line failed to take.
    link = linkPath;
}

void Line::Close() {
    if (!link.empty()) {
        ::unlink(link.c_str());
        link.clear();
    }
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

Line Line::CreatePty() {
    // Not inherited by programs started beside the line: one holding this
    // side and the far end would pass for the line's bridge.
    Line master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), {}, true);
    if (!master.IsOpen())
        throw SimError("cannot create a pseudo-terminal: " + Reason());
    const char* name = nullptr;
    if (grantpt(master.fd) != 0 || unlockpt(master.fd) != 0 || !(name = ptsname(master.fd)))
        throw SimError("cannot set up the pseudo-terminal: " + Reason());
    // Copied at once, because ptsname may reuse its buffer at the next call.
    master.path = name;
    // The far end reads through its own settings, so they are made raw on it; the moment it is
    // open here is the only time this process holds it.
    const Line farEnd(::open(name, O_RDWR | O_NOCTTY), master.path, false);
    if (!farEnd.IsOpen())
        throw SimError("cannot open " + master.path + ": " + Reason());
    MakeRaw(farEnd.fd, "cannot make " + master.path + " raw");
    fcntl(master.fd, F_SETFL, fcntl(master.fd, F_GETFL) | O_NONBLOCK);
    return master;
}

Line Line::OpenDevice(const std::string& path) {
    Line line(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), path, false);
    if (!line.IsOpen())
        throw SimError("cannot open device " + path + ": " + Reason());
    if (!isatty(line.fd))
        throw SimError("cannot use " + path + ": not a serial device");
    MakeRaw(line.fd, "cannot configure " + path);
    return line;
}

// Opens the far end briefly to ask how many bytes wait in its input queue. 0 also stands for
// "cannot tell": a real device, a closed line or a failed call.
int Line::UnreadByFarEnd() const {
    if (!ownPty || fd < 0)
        return 0;
    const int farEnd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (farEnd < 0)
        return 0;
    int waiting = 0;
    if (ioctl(farEnd, TIOCINQ, &waiting) != 0)
        waiting = 0;
    ::close(farEnd);
    return waiting;
}

// open takes the lowest free number, so going upwards fills each gap with its own stream: with 0
// and 2 closed, the two opens return 0 and 2. Call it before the line is opened, or the line's
// descriptor could become standard output.
void EnsureStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1)
            ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
}

} // namespace f20sim
