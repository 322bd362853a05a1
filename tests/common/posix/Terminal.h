#pragma once
// A terminal as a technician's console has it, for a program's standard
// output and error: a pseudo-terminal whose far side (the slave) the program
// writes, with the usual settings (flow control by Ctrl-S and Ctrl-Q, line
// feeds sent as CR LF), and whose master side the test holds, reads only
// when it says so and types on.
#include <QByteArray>
#include <QDeadlineTimer>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

class Terminal {
public:
    Terminal() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return;
        const char* name = ::ptsname(master);
        slave = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        termios t{};
        if (slave < 0 || ::tcgetattr(slave, &t) != 0)
            return;
        t.c_iflag |= IXON;
        t.c_iflag &= ~IXANY; // only Ctrl-Q starts it again
        t.c_oflag |= OPOST | ONLCR;
        valid = ::tcsetattr(slave, TCSANOW, &t) == 0;
    }
    ~Terminal() {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool IsValid() const { return valid; }
    // Another description of the far side, as a program opening the
    // terminal by its name gets; -1 when it cannot be opened.
    int OpenAgain() const {
        const char* name = ::ptsname(master);
        return name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    }
    // A key typed: Ctrl-S ('\x13') stops the terminal's output, Ctrl-Q ('\x11') starts it.
    bool Type(char key) const { return ::write(master, &key, 1) == 1; }
    // What the program wrote, waiting up to ms for the first of it.
    QByteArray Read(int ms) const {
        QByteArray got;
        QDeadlineTimer deadline(ms);
        for (;;) {
            pollfd p{master, POLLIN, 0};
            const int wait = got.isEmpty() ? int(deadline.remainingTime()) : 0;
            if (::poll(&p, 1, wait) <= 0 || !(p.revents & POLLIN))
                return got;
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                return got;
            got.append(buf, n);
        }
    }
    // The far side's description, as the program shares it, is blocking.
    bool SlaveBlocking() const {
        const int flags = ::fcntl(slave, F_GETFL);
        return flags >= 0 && !(flags & O_NONBLOCK);
    }

    int master = -1;
    int slave = -1;

private:
    bool valid = false;
};
