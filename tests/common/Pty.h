#pragma once
// A pseudo-terminal pair for tests: the program opens the far end (Path())
// as its serial port, the test plays the unit on the master side.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

class Pty {
public:
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        path = QString::fromLocal8Bit(ptsname(master));
        // Raw from the start, so nothing written before the program opens the
        // line is echoed or rewritten.
        const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave >= 0) {
            termios t{};
            tcgetattr(slave, &t);
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
            ::close(slave);
        }
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() { Close(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool IsValid() const { return master >= 0 && !path.isEmpty(); }
    QString Path() const { return path; }

    void Write(const QByteArray& bytes) {
        qsizetype done = 0;
        while (master >= 0 && done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.constData() + done, bytes.size() - done);
            if (n > 0) {
                done += n;
            } else {
                pollfd p{master, POLLOUT, 0};
                ::poll(&p, 1, 50);
            }
        }
    }

    // What the program sent, waiting up to ms for at least want bytes.
    QByteArray Read(int want, int ms) {
        QByteArray got;
        QDeadlineTimer deadline(ms);
        while (master >= 0 && got.size() < want && !deadline.hasExpired()) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(qMin<qint64>(deadline.remainingTime(), 50))) > 0 &&
                (p.revents & POLLIN)) {
                char buf[4096];
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n > 0)
                    got.append(buf, n);
            }
        }
        return got;
    }

    // The far end goes away, as when the unit's adapter is unplugged.
    void Close() {
        if (master >= 0)
            ::close(master);
        master = -1;
    }

private:
    int master = -1;
    QString path;
};
