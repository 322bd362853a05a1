#pragma once
// A pseudo-terminal pair for tests: the program opens the far end (Path())
// as its serial port, the test plays the unit on the master side. The far end
// is not kept open here: the program refuses a port another process holds,
// and this process may hold it only through the port under test.
#include "sim/line/Line.h"
#include "sim/unit/SimError.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <memory>

#include <poll.h>
#include <unistd.h>

class Pty {
public:
    // The far end is raw from the start, so nothing written before the
    // program opens the line is echoed or rewritten.
    Pty() {
        try {
            line = f20sim::Line::CreatePty();
        } catch (const f20sim::SimError&) {
            return; // not valid
        }
        master = line.Fd();
        path = QString::fromLocal8Bit(line.Path().c_str());
    }
    ~Pty() { Close(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool IsValid() const { return master >= 0 && !path.isEmpty(); }
    QString Path() const { return path; }

    // Gives up after ms when the far end takes nothing (nobody has it open
    // and its queue is full); returns how many bytes went.
    qsizetype Write(const QByteArray& bytes, int ms = 5000) {
        qsizetype done = 0;
        QDeadlineTimer deadline(ms);
        while (master >= 0 && done < bytes.size() && !deadline.hasExpired()) {
            const ssize_t n = ::write(master, bytes.constData() + done, bytes.size() - done);
            if (n > 0)
                done += n;
            else
                Pause(POLLOUT, 50);
        }
        return done;
    }

    // What the program sent, waiting up to ms for at least want bytes.
    QByteArray Read(int want, int ms) {
        QByteArray got;
        QDeadlineTimer deadline(ms);
        while (master >= 0 && got.size() < want && !deadline.hasExpired()) {
            if (Pause(POLLIN, static_cast<int>(qMin<qint64>(deadline.remainingTime(), 50)))) {
                char buf[4096];
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n > 0)
                    got.append(buf, n);
            }
        }
        return got;
    }

    // Whether nobody has the far end open: the master then reports a hang-up.
    bool FarEndClosed() const {
        pollfd p{master, 0, 0};
        return master >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
    }

    // The far end goes away, as when the unit's adapter is unplugged.
    void Close() {
        line.Close();
        master = -1;
    }

private:
    // Waits up to ms for the event; true when it came. While nobody has the far
    // end open the master reports a hang-up at once and keeps doing so, and no
    // event tells when someone opens it: sleep instead of spinning on that.
    bool Pause(short event, int ms) {
        pollfd p{master, event, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        if (p.revents & event)
            return true;
        ::poll(nullptr, 0, qMin(ms, 10));
        return false;
    }

    f20sim::Line line;
    int master = -1; // line.Fd() while open
    QString path;
};

// A far end that can go away and come back at the same path, as an adapter's
// /dev/serial/by-id link does when it is unplugged and plugged in again.
class Replug {
public:
    Replug() : path(dir.filePath("ttyF20")) { Plug(); }
    void Plug() {
        pty = std::make_unique<Pty>();
        QFile::remove(path);
        QFile::link(pty->Path(), path);
    }
    void Unplug() {
        pty.reset();
        QFile::remove(path);
    }
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<Pty> pty;
};
