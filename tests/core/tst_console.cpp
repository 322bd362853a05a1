// Standard output and error written without ever waiting for their reader
// (ConsoleStreams): a pipe or a terminal that takes nothing loses whole lines,
// counted, and never holds the caller; the shell's description of a terminal
// or pipe is left as it was; a reader that left stops only that stream.
// Standard input read on the event loop (StandardInput): each piece as it
// comes, its end once, the shell's description left blocking.
#include "Terminal.h"
#include "core/Console.h"

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int Patience = 10000; // ms; a guard against a hang, never a measure of speed
constexpr int PipeBytes = 4096; // the smallest pipe the system makes: it fills at once
constexpr int LineBytes = 100;

// Line `n`, LineBytes long with its line feed.
QByteArray NumberedLine(int n) {
    QByteArray line = "line " + QByteArray::number(n).rightJustified(5, '0') + ' ';
    return line.leftJustified(LineBytes - 1, '.') + '\n';
}

// A pipe the test holds both ends of: the stream writes into `in`, the test
// reads `out` only when it says so.
struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        out = fds[0];
        in = ::fdopen(fds[1], "w");
        ::fcntl(fds[1], F_SETPIPE_SZ, PipeBytes);
    }
    ~Pipe() {
        if (in)
            std::fclose(in);
        if (out >= 0)
            ::close(out);
    }
    // Everything in the pipe now.
    QByteArray ReadAll() const {
        QByteArray got;
        char buf[4096];
        for (;;) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
                return got;
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0)
                return got;
            got.append(buf, n);
        }
    }
    int Flags() const { return ::fcntl(::fileno(in), F_GETFL); }

    std::FILE* in = nullptr;
    int out = -1;
};

// A file for the stream not under test.
struct Elsewhere {
    Elsewhere() : file(std::tmpfile()) {}
    ~Elsewhere() { std::fclose(file); }
    std::FILE* file;
};

} // namespace

class TestConsole : public QObject {
    Q_OBJECT

private slots:
    // As the programs have it (GuardStandardFiles): a write to a pipe whose
    // reader left fails instead of ending the process.
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); }

    // Nobody reads: every write returns at once, each line goes whole or is
    // dropped whole and counted. Once the reader takes up again, what was
    // queued follows in order, and the count is given once.
    void pipeNobodyReads() {
        Pipe pipe;
        QVERIFY(pipe.in);
        Elsewhere err;
        ConsoleStreams streams(pipe.in, err.file);
        QSignalSpy drained(&streams, &ConsoleStreams::Drained);
        constexpr int Lines = 1000;
        QList<int> taken;
        for (int n = 0; n < Lines; ++n)
            if (streams.Write(ConsoleStreams::Out, NumberedLine(n), 1))
                taken << n;
        // The pipe and the queue hold a bounded share, the rest is counted.
        QVERIFY2(taken.size() > PipeBytes / LineBytes &&
                     taken.size() <= (PipeBytes + ConsoleStreams::QueueBytes) / LineBytes + 1,
                 qPrintable(QString::number(taken.size())));
        QCOMPARE(streams.Dropped(ConsoleStreams::Out), qint64(Lines - taken.size()));
        QVERIFY(streams.Pending(ConsoleStreams::Out));
        QVERIFY(!streams.Pending(ConsoleStreams::Err));
        QCOMPARE(drained.count(), 0);

        QByteArray got;
        QDeadlineTimer deadline(Patience);
        while (streams.Pending(ConsoleStreams::Out) && !deadline.hasExpired()) {
            got += pipe.ReadAll();
            QTest::qWait(5);
        }
        got += pipe.ReadAll();
        QByteArray expected;
        for (int n : taken)
            expected += NumberedLine(n);
        QCOMPARE(got, expected);
        QCOMPARE(drained.count(), 1);
        QCOMPARE(drained[0][0].value<ConsoleStreams::Stream>(), ConsoleStreams::Out);
        QCOMPARE(drained[0][1].toLongLong(), qint64(Lines - taken.size()));
        QVERIFY(!streams.Failed(ConsoleStreams::Out));
    }

    // Redraws (no lines) take only half the queue: the lines that come
    // after them still fit.
    void redrawsLeaveRoomForLines() {
        Pipe pipe;
        Elsewhere err;
        ConsoleStreams streams(pipe.in, err.file);
        int redraws = 0;
        while (streams.Write(ConsoleStreams::Out, QByteArray(LineBytes, 'r'), 0))
            ++redraws;
        QVERIFY(redraws * LineBytes <= PipeBytes + ConsoleStreams::QueueBytes / 2 + LineBytes);
        QCOMPARE(streams.Dropped(ConsoleStreams::Out), qint64(0)); // a redraw is no line
        for (int n = 0; n < ConsoleStreams::QueueBytes / 2 / LineBytes - 1; ++n)
            QVERIFY2(streams.Write(ConsoleStreams::Out, NumberedLine(n), 1),
                     QByteArray::number(n).constData());
    }

    // A reader that left stops that stream, once, with the system's reason;
    // the other stream goes on.
    void readerGone() {
        Pipe pipe;
        Elsewhere err;
        ::close(pipe.out);
        pipe.out = -1;
        ConsoleStreams streams(pipe.in, err.file);
        QSignalSpy failed(&streams, &ConsoleStreams::StreamFailed);
        QVERIFY(!streams.Write(ConsoleStreams::Out, NumberedLine(1), 1));
        QVERIFY(!streams.Write(ConsoleStreams::Out, NumberedLine(2), 1));
        QVERIFY(streams.Failed(ConsoleStreams::Out));
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed[0][1].toString(), QString::fromLocal8Bit(std::strerror(EPIPE)));
        QCOMPARE(streams.Dropped(ConsoleStreams::Out), qint64(0));
        QVERIFY(streams.Write(ConsoleStreams::Err, NumberedLine(3), 1));
        QVERIFY(!streams.Failed(ConsoleStreams::Err));
    }

    // At the end a reader that does not read is given up on: what is queued
    // is counted as dropped, and no line is left cut in the pipe.
    void flushGivesUp() {
        Pipe pipe;
        Elsewhere err;
        ConsoleStreams streams(pipe.in, err.file);
        int taken = 0;
        for (int n = 0; n < 200; ++n)
            taken += streams.Write(ConsoleStreams::Out, NumberedLine(n), 1) ? 1 : 0;
        const qint64 before = streams.Dropped(ConsoleStreams::Out);
        QVERIFY(!streams.Flush(50));
        QVERIFY(!streams.Pending(ConsoleStreams::Out));
        const QByteArray got = pipe.ReadAll();
        QVERIFY(got.endsWith('\n'));
        QCOMPARE(got.count('\n') + streams.Dropped(ConsoleStreams::Out), 200);
        QVERIFY(streams.Dropped(ConsoleStreams::Out) > before);
        // The pipe is read: what comes next goes.
        QVERIFY(streams.Write(ConsoleStreams::Out, NumberedLine(200), 1));
        QVERIFY(streams.Flush(Patience));
        QCOMPARE(pipe.ReadAll(), NumberedLine(200));
    }

    // Whatever standard output is, the description the shell shares with the
    // program is never made non-blocking, and what goes in lands where a
    // blocking write would have put it.
    void sharedDescriptionUntouched_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("pipe") << "pipe";
        QTest::newRow("terminal") << "terminal";
        QTest::newRow("terminal stopped with Ctrl-S") << "stopped";
        QTest::newRow("regular file, written before by stdio") << "file";
    }
    void sharedDescriptionUntouched() {
        QFETCH(QString, kind);
        Terminal terminal;
        Pipe pipe;
        Elsewhere err;
        std::FILE* file = nullptr;
        if (kind == "pipe") {
            file = pipe.in;
        } else if (kind == "file") {
            file = std::tmpfile();
            std::fputs("before\n", file); // still in stdio's buffer
        } else {
            QVERIFY(terminal.IsValid());
            file = ::fdopen(::dup(terminal.slave), "w");
            if (kind == "stopped")
                QVERIFY(terminal.Type('\x13'));
            QTest::qWait(20); // the line discipline takes the key in
        }
        QVERIFY(file);
        const int fd = ::fileno(file);
        const int flags = ::fcntl(fd, F_GETFL);
        QVERIFY(!(flags & O_NONBLOCK));
        {
            ConsoleStreams streams(file, err.file);
            QVERIFY(streams.Write(ConsoleStreams::Out, "ours\n", 1));
            QCOMPARE(::fcntl(fd, F_GETFL), flags);
            QCOMPARE(streams.Pending(ConsoleStreams::Out), kind == "stopped");
            if (kind == "stopped") {
                QVERIFY(terminal.Type('\x11'));
                QTRY_VERIFY_WITH_TIMEOUT(!streams.Pending(ConsoleStreams::Out), Patience);
            }
            QVERIFY(streams.Flush(Patience));
        }
        QCOMPARE(::fcntl(fd, F_GETFL), flags);
        if (kind == "file") {
            std::rewind(file);
            char text[64] = {};
            QCOMPARE(std::fread(text, 1, sizeof text, file), std::size_t(12));
            QCOMPARE(QByteArray(text), QByteArray("before\nours\n"));
        } else if (kind == "pipe") {
            QCOMPARE(pipe.ReadAll(), QByteArray("ours\n"));
        } else {
            QCOMPARE(terminal.Read(Patience), QByteArray("ours\r\n"));
        }
        if (file != pipe.in)
            std::fclose(file);
    }

    // Standard input a pipe, a terminal or the null device: what comes is
    // read on the loop, which goes on meanwhile (a timer fires while nothing
    // has come); the end is told once and then nothing wakes the loop any
    // more (no busy loop on a closed input); fd 0's description, which the
    // shell shares, stays blocking.
    void standardInputOnTheLoop_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("pipe") << "pipe";
        QTest::newRow("terminal") << "terminal";
        QTest::newRow("null device") << "null";
    }
    void standardInputOnTheLoop() {
        QFETCH(QString, kind);
        Terminal terminal;
        int fds[2] = {-1, -1};
        int source = -1;
        if (kind == "pipe") {
            QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
            source = fds[0];
        } else if (kind == "terminal") {
            QVERIFY(terminal.IsValid());
            source = terminal.slave;
        } else {
            source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        QVERIFY(source >= 0);
        const int saved = ::dup(STDIN_FILENO);
        QVERIFY(saved >= 0 && ::dup2(source, STDIN_FILENO) == STDIN_FILENO);
        const auto restore = qScopeGuard([&] {
            ::dup2(saved, STDIN_FILENO);
            ::close(saved);
            if (kind != "terminal")
                ::close(source);
        });
        const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
        QVERIFY(!(flags & O_NONBLOCK));
        QByteArray read;
        int ends = 0;
        QString reason = "none";
        {
            StandardInput input;
            connect(&input, &StandardInput::Read, this,
                    [&read](const QByteArray& bytes) { read += bytes; });
            connect(&input, &StandardInput::Ended, this, [&](const QString& why) {
                ++ends;
                reason = why;
            });
            input.Start();
            QCOMPARE(ends, 0); // never from within Start
            const auto give = [&](const QByteArray& bytes) {
                if (kind == "pipe")
                    return ::write(fds[1], bytes.constData(), std::size_t(bytes.size())) ==
                           bytes.size();
                for (const char c : bytes)
                    if (!terminal.Type(c))
                        return false;
                return true;
            };
            if (kind != "null") {
                bool ticked = false;
                QTimer::singleShot(50, this, [&ticked] { ticked = true; });
                QTRY_VERIFY_WITH_TIMEOUT(ticked, Patience);
                QVERIFY(read.isEmpty());
                QVERIFY(give("SN1\nSN"));
                QTRY_VERIFY_WITH_TIMEOUT(read.startsWith("SN1\n"), Patience);
                QVERIFY(give("2\n"));
                QTRY_COMPARE_WITH_TIMEOUT(read, QByteArray("SN1\nSN2\n"), Patience);
                QCOMPARE(::fcntl(STDIN_FILENO, F_GETFL), flags);
                // The pipe's writer gone; Ctrl-D on an empty line.
                if (kind == "pipe")
                    ::close(fds[1]);
                else
                    QVERIFY(terminal.Type('\x04'));
            }
            QTRY_COMPARE_WITH_TIMEOUT(ends, 1, Patience);
            QCOMPARE(reason, QString());
            QTest::qWait(100);
            QCOMPARE(ends, 1);
        }
        QCOMPARE(::fcntl(STDIN_FILENO, F_GETFL), flags);
    }

    // Standard output and error on one terminal, each with its own
    // description (as `>/dev/tty`): while it is stopped their lines queue in
    // the order written, and come out in it after Ctrl-Q.
    void oneTerminalKeepsOrder() {
        Terminal terminal;
        QVERIFY(terminal.IsValid());
        std::FILE* out = ::fdopen(terminal.OpenAgain(), "w");
        std::FILE* err = ::fdopen(terminal.OpenAgain(), "w");
        QVERIFY(out && err);
        QVERIFY(terminal.Type('\x13'));
        QTest::qWait(20);
        {
            ConsoleStreams streams(out, err);
            QVERIFY(streams.OneFile());
            QVERIFY(streams.Write(ConsoleStreams::Out, "1\n", 1));
            QVERIFY(streams.Write(ConsoleStreams::Err, "2\n", 1));
            QVERIFY(streams.Write(ConsoleStreams::Out, "3\n", 1));
            QVERIFY(streams.Pending(ConsoleStreams::Err));
            QVERIFY(terminal.Type('\x11'));
            QTRY_VERIFY_WITH_TIMEOUT(!streams.Pending(ConsoleStreams::Out), Patience);
        }
        QCOMPARE(terminal.Read(Patience), QByteArray("1\r\n2\r\n3\r\n"));
        std::fclose(out);
        std::fclose(err);
    }
};

QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
