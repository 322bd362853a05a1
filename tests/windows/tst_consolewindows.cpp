// Standard output and error on Windows (ConsoleStreams), where a pipe's write
// waits for its reader: the caller is never held, what does not fit is dropped
// whole and counted, and once the reader takes up again what waited follows in
// order, with the line ends the C library's text mode gives; a reader that
// left stops only that stream, with the system's reason; at the end a reader
// that does not read is given up on.
#include "core/Console.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

constexpr int Patience = 10000; // ms; a guard against a hang, never a measure of speed
constexpr DWORD PipeBytes = 4096;
constexpr int LineBytes = 100;

// Line `n`, LineBytes long with its line feed.
QByteArray NumberedLine(int n) {
    QByteArray line = "line " + QByteArray::number(n).rightJustified(5, '0') + ' ';
    return line.leftJustified(LineBytes - 1, '.') + '\n';
}

// What the reader gets of `lines` from a stream in text mode.
QByteArray AsWritten(QByteArray lines) {
    return lines.replace("\n", "\r\n");
}

// A pipe the test holds both ends of: the stream writes into `in`, a FILE in
// text mode as standard output is; the test reads `out` only when it says so.
struct Pipe {
    Pipe() {
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        if (!CreatePipe(&read, &write, nullptr, PipeBytes))
            return;
        out = read;
        const int fd = _open_osfhandle(intptr_t(write), _O_WRONLY | _O_TEXT);
        in = fd >= 0 ? _fdopen(fd, "w") : nullptr;
    }
    ~Pipe() {
        if (in)
            std::fclose(in);
        CloseReader();
    }
    // Everything in the pipe now.
    QByteArray ReadAll() const {
        QByteArray got;
        char buf[4096];
        for (;;) {
            DWORD waiting = 0;
            if (!PeekNamedPipe(out, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0)
                return got;
            DWORD n = 0;
            if (!ReadFile(out, buf, std::min<DWORD>(waiting, sizeof buf), &n, nullptr) || n == 0)
                return got;
            got.append(buf, qsizetype(n));
        }
    }
    void CloseReader() {
        if (out)
            CloseHandle(out);
        out = nullptr;
    }

    std::FILE* in = nullptr;
    HANDLE out = nullptr;
};

// A file for the stream not under test, in a folder of its own (the C
// library's tmpfile() writes in the root of the drive).
struct Elsewhere {
    Elsewhere() : file(std::fopen(QFile::encodeName(dir.filePath("err.txt")).constData(), "w")) {}
    ~Elsewhere() {
        if (file)
            std::fclose(file);
    }
    QTemporaryDir dir;
    std::FILE* file;
};

} // namespace

class TestConsoleWindows : public QObject {
    Q_OBJECT

private slots:
    // Nobody reads: every write returns at once, each line goes whole or is
    // dropped whole and counted. Once the reader takes up again, what was
    // queued follows in order, and the count is given.
    void pipeNobodyReads() {
        Pipe pipe;
        QVERIFY(pipe.in);
        Elsewhere err;
        ConsoleStreams streams(pipe.in, err.file);
        QVERIFY(!streams.OneFile());
        QSignalSpy drained(&streams, &ConsoleStreams::Drained);
        constexpr int Lines = 1000;
        QList<int> taken;
        for (int n = 0; n < Lines; ++n)
            if (streams.Write(ConsoleStreams::Out, NumberedLine(n), 1))
                taken << n;
        QVERIFY2(taken.size() < Lines, "nothing was dropped");
        QCOMPARE(streams.Dropped(ConsoleStreams::Out), qint64(Lines - taken.size()));
        QVERIFY(streams.Pending(ConsoleStreams::Out));
        QVERIFY(!streams.Pending(ConsoleStreams::Err));
        QCOMPARE(drained.count(), 0);

        QByteArray got;
        QDeadlineTimer deadline(Patience);
        while ((streams.Pending(ConsoleStreams::Out) || drained.isEmpty()) &&
               !deadline.hasExpired()) {
            got += pipe.ReadAll();
            QTest::qWait(5);
        }
        got += pipe.ReadAll();
        QByteArray expected;
        for (int n : taken)
            expected += NumberedLine(n);
        QCOMPARE(got, AsWritten(expected));
        QVERIFY(!drained.isEmpty());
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
        QVERIFY(redraws > 0);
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
        pipe.CloseReader();
        ConsoleStreams streams(pipe.in, err.file);
        QSignalSpy failed(&streams, &ConsoleStreams::StreamFailed);
        streams.Write(ConsoleStreams::Out, NumberedLine(1), 1);
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, Patience);
        QCOMPARE(failed[0][0].value<ConsoleStreams::Stream>(), ConsoleStreams::Out);
        const QString reason = failed[0][1].toString();
        QVERIFY2(reason == qt_error_string(ERROR_NO_DATA) ||
                     reason == qt_error_string(ERROR_BROKEN_PIPE),
                 qPrintable(reason));
        QVERIFY(streams.Failed(ConsoleStreams::Out));
        QVERIFY(!streams.Write(ConsoleStreams::Out, NumberedLine(2), 1));
        QVERIFY(!streams.Pending(ConsoleStreams::Out));
        QTest::qWait(50);
        QCOMPARE(failed.count(), 1);
        QVERIFY(streams.Write(ConsoleStreams::Err, NumberedLine(3), 1));
        QVERIFY(!streams.Failed(ConsoleStreams::Err));
    }

    // At the end a reader that does not read is given up on: what is queued,
    // and the piece still in the write until the reader takes it, is counted
    // as dropped, and no line is left cut in the pipe. Once it reads, what
    // comes next goes.
    void flushGivesUp() {
        Pipe pipe;
        Elsewhere err;
        ConsoleStreams streams(pipe.in, err.file);
        constexpr int Lines = 200;
        for (int n = 0; n < Lines; ++n)
            streams.Write(ConsoleStreams::Out, NumberedLine(n), 1);
        const qint64 before = streams.Dropped(ConsoleStreams::Out);
        QVERIFY(!streams.Flush(50));
        QVERIFY(streams.Dropped(ConsoleStreams::Out) > before);
        QByteArray got;
        QDeadlineTimer deadline(Patience);
        while (streams.Pending(ConsoleStreams::Out) && !deadline.hasExpired()) {
            got += pipe.ReadAll();
            QTest::qWait(5);
        }
        got += pipe.ReadAll();
        QVERIFY(got.endsWith("\r\n"));
        QCOMPARE(got.count('\n') + streams.Dropped(ConsoleStreams::Out), Lines);
        QVERIFY(streams.Write(ConsoleStreams::Out, NumberedLine(Lines), 1));
        QVERIFY(streams.Flush(Patience));
        QCOMPARE(pipe.ReadAll(), AsWritten(NumberedLine(Lines)));
    }

    // A regular file takes each piece as it comes, after what stdio held for
    // it, with the line ends of the stream's text mode.
    void regularFile() {
        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.filePath("out.txt"));
        std::FILE* out = std::fopen(path.constData(), "w");
        QVERIFY(out);
        Elsewhere err;
        std::fputs("before\n", out);
        {
            ConsoleStreams streams(out, err.file);
            QVERIFY(streams.Write(ConsoleStreams::Out, "ours\n", 1));
            QVERIFY(!streams.Pending(ConsoleStreams::Out));
            QVERIFY(streams.Flush(0));
        }
        std::fclose(out);
        QFile file(dir.filePath("out.txt"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("before\r\nours\r\n"));
    }
};

QTEST_GUILESS_MAIN(TestConsoleWindows)
#include "tst_consolewindows.moc"
