/*
 * Tests how an F20.INI settings file is read and rewritten, and which of two such files is used.
 * TIniFile is checked on its own first: number and quote forms, line endings, encodings, large
 * files and what it says of a file it cannot read. SettingsFiles is then checked as the layer
 * above, choosing between the file beside the program and the per-user file and returning the path
 * it wrote. The tests share no state: each row makes its files in a new temporary folder, sets
 * permissions or faults last, runs one operation, then compares the files byte for byte and the
 * exception text. A write that fails must throw EIniWriteError and leave the old bytes in place.
 */
#include "FaultFiles.h"
#include "Files.h"
#include "core/IniFile.h"
#include "core/Platform.h"
#include "core/Settings.h"

#include <QDir>

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace {
// The folder's F20.INI holding `text`; no path when it could not be written.
QString SettingsFile(const QTemporaryDir& dir, const QByteArray& text) {
    // The name is fixed, so a test that goes on to look for F20.INI in the same folder finds this
    // file.
    const QString path = dir.filePath("F20.INI");
    return WriteFile(path, text) ? path : QString();
}
} // namespace

// Qt Test runs the private slots itself, and runs a slot once for each row that the slot of the
// same name ending in _data adds. QFETCH finds a column by its name, so a variable in the test
// must be spelled as in addColumn, and its type must match. A QVERIFY or QCOMPARE that fails
// returns from the slot at once, so the lines after it may rely on what it checked.
class TestIniFile : public QObject {
    Q_OBJECT
private slots:
    void readCommsPort_data() {
        QTest::addColumn<QByteArray>("text");
        // Rows whose value is no number expect 0, which is also the default the test passes to
        // ReadInteger.
        QTest::addColumn<int>("portIndex"); // as the low 8 bits
        QTest::newRow("decimal") << QByteArray("[Setup]\r\nCommsPort=7\r\n") << 7;
        QTest::newRow("lower 0x") << QByteArray("[Setup]\nCommsPort=0x0a\n") << 10;
        QTest::newRow("upper 0X") << QByteArray("[Setup]\nCommsPort=0X0B\n") << 11;
        QTest::newRow("dollar") << QByteArray("[Setup]\nCommsPort=$F\n") << 15;
        // -1 has all bits set, so its low 8 bits are 0xFF, 255; in the next row -2 ends in 0xFE,
        // 254.
        QTest::newRow("negative") << QByteArray("[Setup]\nCommsPort=-1\n") << 255;
        QTest::newRow("negative hex") << QByteArray("[Setup]\nCommsPort=-$2\n") << 254;
        // 300 is 256 + 44, and only the 44 fits in 8 bits.
        QTest::newRow("300 keeps low bits") << QByteArray("[Setup]\nCommsPort=300\n") << 44;
        // Eight hex digits fill 32 bits and are still taken as a number, although the value is
        // above the largest signed 32-bit one.
        QTest::newRow("hex whole 32 bits") << QByteArray("[Setup]\nCommsPort=$FFFFFFFF\n") << 255;
        QTest::newRow("spaces around") << QByteArray("[ Setup ]\n  CommsPort = 5  \n") << 5;
        QTest::newRow("quoted") << QByteArray("[Setup]\nCommsPort=\"4\"\n") << 4;
        // A quote without its partner stays part of the value, so the text is no number and the
        // default comes back.
        QTest::newRow("unmatched quote") << QByteArray("[Setup]\nCommsPort=\"4\n") << 0;
        QTest::newRow("names in any case") << QByteArray("[SETUP]\ncommsport=3\n") << 3;
        QTest::newRow("garbage") << QByteArray("[Setup]\nCommsPort=COM3\n") << 0;
        QTest::newRow("trailing garbage") << QByteArray("[Setup]\nCommsPort=12abc\n") << 0;
        QTest::newRow("empty value") << QByteArray("[Setup]\nCommsPort=\n") << 0;
        QTest::newRow("bare prefix") << QByteArray("[Setup]\nCommsPort=0x\n") << 0;
        // More than 32 bits gives the default, not the low bits: cut to 8 bits, 99999999999 would
        // be 255, so the expected 0 tells the two apart.
        QTest::newRow("too large") << QByteArray("[Setup]\nCommsPort=99999999999\n") << 0;
        QTest::newRow("key in another section") << QByteArray("[Other]\nCommsPort=4\n") << 0;
        QTest::newRow("commented out") << QByteArray("[Setup]\n;CommsPort=4\n") << 0;
        QTest::newRow("first section wins")
            << QByteArray("[Setup]\nCommsPort=2\n[Setup]\nCommsPort=9\n") << 2;
        QTest::newRow("no newline at end") << QByteArray("[Setup]\nCommsPort=6") << 6;
        // The length is given because the text starts with a NUL byte, where a plain C string
        // would end. Twelve bytes reach as far as "[Set", a header that is never closed.
        QTest::newRow("binary junk") << QByteArray("\x00\xFF[\x01]\n=\n[Setup", 12) << 0;
        QTest::newRow("empty file") << QByteArray() << 0;
        // The mark's three bytes come right before the bracket; a reader that took them as part of
        // the line would miss the section and return 0.
        QTest::newRow("byte-order mark")
            << QByteArray("\xEF\xBB\xBF[Setup]\r\nCommsPort=7\r\n") << 7;
        // A lone CR must end a line here, or the whole file would be one line. The 4 under [Other]
        // shows whether the section is still respected.
        QTest::newRow("CR line endings")
            << QByteArray("[Other]\rCommsPort=4\r[Setup]\rCommsPort=6\r") << 6;
        // Three kinds of line end in one file: CR LF, LF CR and a lone CR. However the LF CR is
        // split, at most an empty line comes of it, and that changes nothing.
        QTest::newRow("mixed line endings")
            << QByteArray("[Other]\r\nCommsPort=4\n\r[Setup]\rCommsPort=5") << 5;
        // A file of any size is read, not just a few lines of one.
        QTest::newRow("over 1 MiB")
            << QByteArray("; padding\r\n[Notes]\r\n" + QByteArray(2 << 20, 'x') +
                          "\r\n[Setup]\r\nCommsPort=9\r\n")
            << 9;
    }
    void readCommsPort() {
        QFETCH(QByteArray, text);
        QFETCH(int, portIndex);
        QTemporaryDir dir;
        const TIniFile ini(SettingsFile(dir, text));
        // Both sides are cut to 8 bits before they are compared, so -1 read from the file equals
        // the 255 in the table.
        QCOMPARE(std::uint8_t(ini.ReadInteger("Setup", "CommsPort", 0)), std::uint8_t(portIndex));
    }

    void missingFileReadsDefault() {
        QTemporaryDir dir;
        QCOMPARE(TIniFile(dir.filePath("none.ini")).ReadInteger("Setup", "CommsPort", 0), 0);
        // The path names a folder here, which exists but cannot be read as a file; the default
        // must come back just as for a path with nothing there.
        QCOMPARE(TIniFile(dir.path()).ReadInteger("Setup", "CommsPort", 0), 0);
    }

    void readSection() {
        QTemporaryDir dir;
        // The sample mixes what the reader has to sort out: a note between the keys, blanks around
        // an equals sign, both kinds of quotes, and COM3 in the next section, which must not
        // appear in the result.
        const TIniFile ini(SettingsFile(
            dir, "[Ports]\r\nCOM1=/dev/pts/3\r\n; note\r\ncom2 = \"/dev/ttyUSB1\"\r\n"
                 "COM4='/dev/serial/by-id/usb-FTDI 1'\r\n[Setup]\r\nCOM3=/dev/no\r\n"));
        // Asked for in lower case while the file has "[Ports]": section names match in any case,
        // but the keys come back spelled as in the file, as "com2" shows.
        const auto pairs = ini.ReadSection("ports");
        // Checked before the list is indexed: with fewer than three pairs the test ends here
        // instead of reading past the end.
        QCOMPARE(pairs.size(), 3);
        QCOMPARE(pairs[0], qMakePair(QString("COM1"), QString("/dev/pts/3")));
        // Quotes are dropped as for any value.
        QCOMPARE(pairs[1], qMakePair(QString("com2"), QString("/dev/ttyUSB1")));
        // Single quotes go as double ones do, and the blank inside them stays part of the path.
        QCOMPARE(pairs[2], qMakePair(QString("COM4"), QString("/dev/serial/by-id/usb-FTDI 1")));
        QVERIFY(ini.ReadSection("Missing").isEmpty());
    }

    // A key written reads back as the format says: a value between two of the
    // same quotes stands for the text between them, whatever quotes the old
    // value had.
    void withValue_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<QString>("read");
        // A value without quotes goes between the quotes already there: b over "a" gives "b".
        QTest::newRow("plain over quoted") << QByteArray("[S]\nK=\"a\"\n") << QByteArray("b")
                                           << QByteArray("[S]\nK=\"b\"\n") << "b";
        // A value that brings its own quotes replaces the old pair too. Put inside the old quotes
        // it would become "'b'", which reads back as b with single quotes still around it.
        QTest::newRow("quoted over quoted") << QByteArray("[S]\nK=\"a\"\n") << QByteArray("'b'")
                                            << QByteArray("[S]\nK='b'\n") << "b";
        QTest::newRow("quoted over plain") << QByteArray("[S]\nK=a\n") << QByteArray("\"b\"")
                                           << QByteArray("[S]\nK=\"b\"\n") << "b";
    }
    void withValue() {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, after);
        QFETCH(QString, read);
        // WithValue turns one text into another in memory, without a file. The result is then
        // saved and read by a TIniFile, so that writer and reader are held to the same quote
        // rules.
        const QByteArray written = TIniFile::WithValue(before, "S", "K", value);
        QCOMPARE(written, after);
        QTemporaryDir dir;
        QVERIFY(WriteFile(dir.filePath("F20.INI"), written));
        // The default differs from every expected value, so a key that was lost cannot pass for
        // one that was read.
        QCOMPARE(TIniFile(dir.filePath("F20.INI")).ReadString("S", "K", "missing"), read);
    }

    void write_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        // Only the value's own characters change: 0x10 becomes a decimal 3, while the indent, the
        // lower-case names, the blank after the value and the CommsPort under [Other] stay.
        QTest::newRow("value replaced, all else kept")
            << QByteArray(
                   "; settings\r\n[Other]\r\nCommsPort=9\r\n\r\n[setup]\r\n  commsport = 0x10 "
                   "\r\nX=1\r\n")
            << QByteArray(
                   "; settings\r\n[Other]\r\nCommsPort=9\r\n\r\n[setup]\r\n  commsport = 3 \r\n"
                   "X=1\r\n");
        QTest::newRow("tabs around the value kept") << QByteArray("[Setup]\nCommsPort\t=\t1\t\n")
                                                    << QByteArray("[Setup]\nCommsPort\t=\t3\t\n");
        QTest::newRow("quotes kept") << QByteArray("[Setup]\nCommsPort=\"12\"\n")
                                     << QByteArray("[Setup]\nCommsPort=\"3\"\n");
        // With no old value to replace, the 3 goes after the blank that follows the equals sign,
        // not before it.
        QTest::newRow("empty value filled")
            << QByteArray("[Setup]\nCommsPort = \n") << QByteArray("[Setup]\nCommsPort = 3\n");
        // If the header behind the mark were not recognised, a new [Setup] would be added at the
        // end and the old value left where it is.
        QTest::newRow("byte-order mark kept, no second section")
            << QByteArray("\xEF\xBB\xBF[Setup]\r\nCommsPort=1\r\n")
            << QByteArray("\xEF\xBB\xBF[Setup]\r\nCommsPort=3\r\n");
        QTest::newRow("byte-order mark kept, section added")
            << QByteArray("\xEF\xBB\xBF[Ports]\r\nCOM1=x\r\n")
            << QByteArray("\xEF\xBB\xBF[Ports]\r\nCOM1=x\r\n[Setup]\r\nCommsPort=3\r\n");
        // There is no line in the file to take an ending from, so CR LF is used, as for an empty
        // file.
        QTest::newRow("byte-order mark alone")
            << QByteArray("\xEF\xBB\xBF") << QByteArray("\xEF\xBB\xBF[Setup]\r\nCommsPort=3\r\n");
        QTest::newRow("CR file stays CR") << QByteArray("[Setup]\rCommsPort=1\rX=2\r")
                                          << QByteArray("[Setup]\rCommsPort=3\rX=2\r");
        // The new key goes after the last one of its section and before [Next]; appended at the
        // end of the file it would belong to the wrong section.
        QTest::newRow("CR file, key added") << QByteArray("[Setup]\rA=1\r[Next]\r")
                                            << QByteArray("[Setup]\rA=1\rCommsPort=3\r[Next]\r");
        // The last line has no end, so it gets one first, or the new header would be glued to
        // "COM1=x". It is a CR because the file's other line ends in CR.
        QTest::newRow("CR file, section added")
            << QByteArray("[Ports]\rCOM1=x")
            << QByteArray("[Ports]\rCOM1=x\r[Setup]\rCommsPort=3\r");
        // 2 << 20 is 2 MiB, all in a single line that comes before the section to change.
        const QByteArray big = "[Notes]\n" + QByteArray(2 << 20, 'n') + "\n";
        QTest::newRow("over 1 MiB, all kept") << big + "[Setup]\nCommsPort=1\n"
                                              << big + "[Setup]\nCommsPort=3\n";
        QTest::newRow("LF file stays LF")
            << QByteArray("[Setup]\nCommsPort=1\n") << QByteArray("[Setup]\nCommsPort=3\n");
        // The key goes right after A=1, ahead of the blank line, so the gap between the two
        // sections stays as it was.
        QTest::newRow("key added to its section")
            << QByteArray("[Setup]\nA=1\n\n[Ports]\nCOM1=/dev/pts/1\n")
            << QByteArray("[Setup]\nA=1\nCommsPort=3\n\n[Ports]\nCOM1=/dev/pts/1\n");
        QTest::newRow("section added at end")
            << QByteArray("[Ports]\r\nCOM1=/dev/pts/1")
            << QByteArray("[Ports]\r\nCOM1=/dev/pts/1\r\n[Setup]\r\nCommsPort=3\r\n");
        QTest::newRow("empty file") << QByteArray() << QByteArray("[Setup]\r\nCommsPort=3\r\n");
        QTest::newRow("section header without newline")
            << QByteArray("[Setup]") << QByteArray("[Setup]\r\nCommsPort=3\r\n");
        // Reading takes the first of two sections with the same name, so writing must change that
        // one; changing the second would leave the value that is read as it was.
        QTest::newRow("only the first section's key")
            << QByteArray("[Setup]\nCommsPort=1\n[Setup]\nCommsPort=2\n")
            << QByteArray("[Setup]\nCommsPort=3\n[Setup]\nCommsPort=2\n");
    }
    void write() {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QTemporaryDir dir;
        TIniFile ini(SettingsFile(dir, before));
        ini.WriteInteger("Setup", "CommsPort", 3);
        // The whole file is compared, not just the key, so a byte changed anywhere else fails the
        // row.
        QCOMPARE(ReadFile(ini.FileName()), after);
        // Read through the object that wrote: after a write it must give the new value, not the
        // one that was there when it was made.
        QCOMPARE(ini.ReadInteger("Setup", "CommsPort", 0), 3);
    }

    // A TIniFile may be made for a path with no file; the first write creates it, with CR LF line
    // ends. The value written is 0, so the bytes are compared: reading 0 back could also be the
    // default.
    void writeCreatesFile() {
        QTemporaryDir dir;
        TIniFile ini(dir.filePath("F20.INI"));
        ini.WriteInteger("Setup", "CommsPort", 0);
        QCOMPARE(ReadFile(ini.FileName()), QByteArray("[Setup]\r\nCommsPort=0\r\n"));
    }

    // Read-only means read-only, for root too: the file is neither replaced
    // nor made writable.
    void writeFailureNamesTheFile_data() {
        QTest::addColumn<QString>("relative");
        // The modes are octal Unix modes that only choose what the test sets up; the permissions
        // themselves are given in Qt's own bits.
        QTest::addColumn<int>("fileMode"); // 0: no file there
        QTest::addColumn<int>("folderMode");
        // The folder is not created for the sake of the write: a path whose folder is absent is an
        // error.
        QTest::newRow("missing directory") << "missing/F20.INI" << 0 << 0755;
        QTest::newRow("a directory") << "adir" << 0 << 0755;
        QTest::newRow("read-only file") << "F20.INI" << 0444 << 0755;
#ifndef Q_OS_WIN
        // Folder permission bits; on Windows a folder's read-only attribute keeps nothing out.
        QTest::newRow("read-only folder, no file") << "F20.INI" << 0 << 0555;
#endif
    }
    void writeFailureNamesTheFile() {
        QFETCH(QString, relative);
        QFETCH(int, fileMode);
        QFETCH(int, folderMode);
        QTemporaryDir dir;
        // Made in every row, though only the row named "a directory" uses it as its path.
        QDir(dir.path()).mkdir("adir");
        const QString path = dir.filePath(relative);
        const QByteArray before = "[Setup]\nCommsPort=5\n";
        if (fileMode) {
            QVERIFY(!SettingsFile(dir, before).isEmpty());
            // Qt keeps four hex digits of permissions, for the owner, the current user, the group
            // and others; 4 is read, 2 write and 1 execute. 0x4444 is thus read for all four and
            // write for none.
            QFile::setPermissions(path, QFileDevice::Permissions::fromInt(0x4444));
        }
        // This comes after the file is written, since nothing can be created in a folder that is
        // already closed to writing. 0x5555 lets it be listed and entered only; 0x7755 adds
        // writing for the owner.
        QFile::setPermissions(
            dir.path(), QFileDevice::Permissions::fromInt(folderMode == 0555 ? 0x5555 : 0x7755));
        TIniFile ini(path);
        try {
            ini.WriteInteger("Setup", "CommsPort", 1);
            // Reached only when WriteInteger returned without throwing.
            QFAIL("write did not fail");
        } catch (const EIniWriteError& e) {
            QCOMPARE(QString(e.what()), "Unable to write to " + path);
        }
        // Write permission comes back before the test ends, because QTemporaryDir must be able to
        // delete what is inside the folder.
        QFile::setPermissions(dir.path(), QFileDevice::Permissions::fromInt(0x7755));
        if (fileMode) {
            // The content and the permissions are checked separately: a file made writable, or
            // replaced by a writable copy, would fail on its write bits even with the same bytes
            // in it.
            QCOMPARE(ReadFile(path), before);
            QVERIFY(!(QFileInfo(path).permissions() &
                      (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther)));
        } else if (folderMode == 0555) {
            QVERIFY(!QFile::exists(path));
        }
    }

    // A fault at any step of the write, injected or a tmpfs really full:
    // F20.INI stays byte for byte as it was, nothing is left beside it, the
    // settings do not move to the per-user file, and the error names the
    // file and the system's reason. Without a fault it is rewritten whole.
    void writeFaults_data() {
        // The step picks the operation that fails and the error is the errno value it fails with,
        // whose system text the exception must then carry.
        QTest::addColumn<QString>("step"); // FaultyFiles' step; "tmpfs": a full tmpfs
        QTest::addColumn<int>("error");    // 0: no fault
        QTest::addColumn<bool>("perUser"); // the per-user file is the one in use
        QTest::newRow("no fault: rewritten whole") << "" << 0 << false;
        QTest::newRow("per-user file, no fault") << "" << 0 << true;
        QTest::newRow("per-user file, write: no space") << "write" << ENOSPC << true;
        QTest::newRow("per-user file, rename: I/O error") << "rename" << EIO << true;
        QTest::newRow("new file refused: read-only file system") << "create" << EROFS << false;
        QTest::newRow("write: no space") << "write" << ENOSPC << false;
        QTest::newRow("write: I/O error") << "write" << EIO << false;
        // Some bytes reach the new file before the error, so a half-written copy exists that must
        // be removed again.
        QTest::newRow("short write, then no space") << "short write" << ENOSPC << false;
        QTest::newRow("sync: I/O error") << "sync" << EIO << false;
        QTest::newRow("sync: no space") << "sync" << ENOSPC << false;
        QTest::newRow("close: I/O error (a network file system)") << "close" << EIO << false;
        QTest::newRow("rename: I/O error") << "rename" << EIO << false;
        QTest::newRow("full tmpfs") << "tmpfs" << ENOSPC << false;
    }
    void writeFaults() {
        QFETCH(QString, step);
        QFETCH(int, error);
        QFETCH(bool, perUser);
        QTemporaryDir temp;
        // Made in every row, but only the "tmpfs" row needs the mount to have worked; the others
        // go on without it. 256 KiB is little enough to fill quickly.
        Tmpfs tmpfs(256 * 1024);
        if (step == "tmpfs" && !tmpfs.Mounted())
            QSKIP("no tmpfs can be mounted here (root only)");
        const QString programFolder = step == "tmpfs" ? tmpfs.Path() : temp.path();
        const QString user = temp.filePath("config/F20/F20.INI");
        QVERIFY(QDir().mkpath(temp.filePath("config/F20")));
        // The file in use, and the other one, which stays as it is.
        const QString program = perUser ? user : programFolder + "/F20.INI";
        // From here on `program` means the file in use and `other` the one that must not be
        // touched, whichever of them lies beside the program.
        const QString other = perUser ? programFolder + "/F20.INI" : user;
        const QString folder = QFileInfo(program).path();
        // The per-user file is in use where the program's own is read-only.
        if (perUser) {
            QVERIFY(WriteFile(other, "[Setup]\nCommsPort=9\n"));
            QVERIFY(QFile::setPermissions(other, QFile::ReadOwner | QFile::ReadGroup));
        }
        // Without a per-user row there is no other file, and this holds what ReadFile gives for an
        // absent one. The check on its existence at the end is what tells absent from empty.
        const QByteArray otherBefore = ReadFile(other);
        const QByteArray before = "; workshop PC\r\n[Setup]\r\nCommsPort=5\r\n[Ports]\r\n"
                                  "COM6=/dev/ttyUSB3\r\n";
        QVERIFY(WriteFile(program, before));
        // Owner read and write, group read, nothing for others. It is set by hand so that the
        // check after a good write can tell whether the rewritten file has kept these bits.
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        // Taken before the write, to be compared with the list after it. Hidden and system entries
        // are included, so that a temporary file with a dot in front of its name would show too.
        const QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                           QDir::System | QDir::NoDotAndDotDot);
        // Filled only now, when the settings file is already on it: the old text is whole, and it
        // is the new copy that finds no room.
        if (step == "tmpfs")
            QVERIFY(tmpfs.Fill());
        // An optional, so that the faults start only after the test has written its own files and
        // can be ended by hand further down.
        std::optional<FaultyFiles> faults;
        if (error && step != "tmpfs")
            faults.emplace(step, error);
        // The first argument is the file beside the program, which is `other` in a per-user row;
        // `program` and `user` are then the same path.
        const SettingsFiles settings(perUser ? other : program, user);
        try {
            // With a fault the call throws and the row goes on in the catch block; if it returns
            // all the same, the check on the next line fails the row.
            QCOMPARE(settings.WriteInteger("Setup", "CommsPort", 2), program);
            QVERIFY2(!error, "the write did not fail");
            // Replace changes the array it is called on, so it works on a copy. "=5" occurs once
            // in the text, so only the port number differs.
            QCOMPARE(ReadFile(program), QByteArray(before).replace("=5", "=2"));
#ifndef Q_OS_WIN
            // A settings file only its owner and group may read stays so (Windows files have
            // no such bits, only a read-only attribute).
            QCOMPARE(QFileInfo(program).permissions() & QFileDevice::Permissions(0x7077),
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
#endif
        } catch (const EIniWriteError& e) {
            // An exception in a row without a fault ends here, with the reason it carried as the
            // message.
            QVERIFY2(error, qPrintable(e.Reason()));
            QCOMPARE(QString(e.what()), "Unable to write to " + program);
            QCOMPARE(e.Reason(), SystemText(error));
            // Read while the faults are still on: the old bytes must be there as soon as the write
            // has failed, not after some later clean-up.
            QCOMPARE(ReadFile(program), before);
        }
        // Ends the faults before the folder is listed, so that they cannot touch the checks that
        // follow.
        faults.reset();
        // Nothing left beside it: no temporary file, written or not.
        QStringList expected = entries;
        // The file that takes up the space on the tmpfs is the test's own, made after the first
        // list, so it has to be added to what is expected.
        if (step == "tmpfs")
            expected << ".filler";
        // Both lists are sorted in the same way, because the name added above stands at the end
        // while the folder's list has an order of its own.
        expected.sort();
        QStringList after = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                   QDir::NoDotAndDotDot);
        after.sort();
        QCOMPARE(after, expected);
        QCOMPARE(ReadFile(other), otherBefore);
        // In the rows that use the program's own file no per-user file existed before, and a
        // failed write must not have made one.
        QCOMPARE(QFile::exists(other), perUser);
    }

    // A settings file that is there but cannot be read reads as missing, at
    // once, and says why.
    void unreadable_data() {
        QTest::addColumn<QString>("kind");
        // Empty means nothing to report. That is so for an absent file too: having no settings yet
        // is normal, and the defaults apply without a message.
        QTest::addColumn<QString>("problem");
        QTest::newRow("a folder") << "folder"
                                  << "it is a folder, not a file";
#ifndef Q_OS_WIN
        // Windows has no named pipes in the file system.
        QTest::newRow("a pipe") << "pipe"
                                << "it is not a regular file (a pipe or a device)";
#endif
        QTest::newRow("a file") << "file"
                                << "";
        QTest::newRow("missing") << "missing"
                                 << "";
    }
    void unreadable() {
        QFETCH(QString, kind);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        const QString path = dir.filePath("F20.INI");
        if (kind == "folder")
            QVERIFY(QDir(dir.path()).mkdir("F20.INI"));
#ifndef Q_OS_WIN
        else if (kind == "pipe")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
#endif
        else if (kind == "file")
            QVERIFY(WriteFile(path, "[Setup]\nCommsPort=3\n"));
        // Opening a named pipe for reading waits until somebody opens it for writing, and nobody
        // does here. A reader that simply opened the path would hang the test on this line.
        const TIniFile ini(path);
        // No problem and an empty text count as the same here, so the table needs no column of its
        // own for "none".
        QCOMPARE(ini.ReadProblem().value_or(QString()), problem);
        QCOMPARE(ini.ReadInteger("Setup", "CommsPort", 0), kind == "file" ? 3 : 0);
        QVERIFY(ini.ReadSection("Ports").isEmpty());
    }

    // Notepad's "Unicode" (UTF-16 after a byte-order mark, either byte order)
    // reads as Windows' profile functions read it, and a key rewritten keeps
    // every other byte, in the same encoding.
    void utf16_data() {
        QTest::addColumn<bool>("bigEndian");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("portIndex");
        QTest::addColumn<QString>("com1");
        // The sign in the first line lies outside the 16-bit range and takes two UTF-16 units, a
        // surrogate pair, which must come through the rewrite unharmed. The blank after 0x6 must
        // stay as well.
        const QString text = QString::fromUtf8("; Gerät \xF0\x9F\x9B\xA9\r\n[Setup]\r\nCommsPort = "
                                               "0x6 \r\n[Ports]\r\nCOM7=/dev/ttyUSB\xC3\xA9\r\n");
        const QString rewritten = QString(text).replace("0x6", "3");
        // Every row is added once for each byte order, with the same text before and after; only
        // the encoding differs.
        for (const bool big : {false, true}) {
            const char* order = big ? "big endian" : "little endian";
            QTest::addRow("%s: value rewritten", order)
                << big << text << rewritten << 6 << QString();
            QTest::addRow("%s: section added, CR LF from the file", order)
                << big << QString("[Ports]\r\nCOM1=/dev/pts/9")
                << QString("[Ports]\r\nCOM1=/dev/pts/9\r\n[Setup]\r\nCommsPort=3\r\n") << 0
                << QString("/dev/pts/9");
            // A line feed is two bytes in UTF-16, so the line end for the new key has to be found,
            // and written, in the file's encoding.
            QTest::addRow("%s: key added to its section, LF file", order)
                << big << QString("[setup]\nA=1\n[Next]\n")
                << QString("[setup]\nA=1\nCommsPort=3\n[Next]\n") << 0 << QString();
            QTest::addRow("%s: mark alone", order)
                << big << QString() << QString("[Setup]\r\nCommsPort=3\r\n") << 0 << QString();
        }
    }
    void utf16() {
        QFETCH(bool, bigEndian);
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(int, portIndex);
        QFETCH(QString, com1);
        // Writes the mark, then each 16-bit unit as two bytes in the chosen order: "3" is 33 00 in
        // little endian and 00 33 in big endian. A character outside the 16-bit range is already
        // two units in a QString, so it needs no special case.
        const auto encoded = [&](const QString& t) {
            QByteArray out = bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE");
            for (const QChar c : t) {
                const char lo = char(c.unicode() & 0xFF), hi = char(c.unicode() >> 8);
                out.append(bigEndian ? hi : lo).append(bigEndian ? lo : hi);
            }
            return out;
        };
        QTemporaryDir dir;
        TIniFile ini(SettingsFile(dir, encoded(before)));
        QCOMPARE(ini.ReadProblem(), std::nullopt);
        QCOMPARE(ini.ReadInteger("Setup", "CommsPort", 0), portIndex);
        QCOMPARE(ini.ReadString("Ports", "COM1", {}), com1);
        if (before.contains("COM7"))
            QCOMPARE(ini.ReadString("ports", "com7", {}), QString::fromUtf8("/dev/ttyUSB\xC3\xA9"));
        ini.WriteInteger("Setup", "CommsPort", 3);
        // Comparing with the encoded text covers the mark, the byte order and every character that
        // was not to change.
        QCOMPARE(ReadFile(ini.FileName()), encoded(after));
        QCOMPARE(ini.ReadInteger("Setup", "CommsPort", 0), 3);
        // A value of its own is written in UTF-16 too.
        ini.WriteString("Ports", "COM2", QString::fromUtf8("/dev/b\xC3\xBC"));
        // A new object is made so that the value comes from the file on disk and not from the one
        // that has just written it.
        QCOMPARE(TIniFile(ini.FileName()).ReadString("Ports", "COM2", {}),
                 QString::fromUtf8("/dev/b\xC3\xBC"));
        // An empty text encodes to the two bytes of the mark alone, so this asks whether the mark
        // is still in front after the second write.
        QVERIFY(ReadFile(ini.FileName()).startsWith(encoded({})));
    }

    // A file that is not text still reads as far as it reads (the key found
    // in it, or the default), and says why it is not.
    void notText_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("portIndex");
        QTest::addColumn<QString>("problem"); // empty: text
        // These two lines are 22 bytes long, 9 for the header and 13 for the key, so whatever a
        // row appends starts at byte 22. Positions in the messages count from 0.
        const QByteArray setup = "[Setup]\r\nCommsPort=4\r\n";
        QTest::newRow("tab, CR and LF are text") << "\t" + setup + "\r\n\n" << 4 << "";
        QTest::newRow("UTF-8 is text") << QByteArray("; Ger\xC3\xA4t\n") + setup << 4 << "";
        QTest::newRow("UTF-8 with a mark is text")
            << QByteArray("\xEF\xBB\xBF; \xE2\x82\xAC\n") + setup << 4 << "";
        // The x is byte 22 and the NUL after it byte 23. The length is given because a C string
        // would end at the NUL.
        QTest::newRow("NUL byte") << setup + QByteArray("x\0y", 3) << 4
                                  << "it is not a text file (control character 0x00 at byte 23)";
        // The control byte stands in front of the bracket, so the line is no header and the key
        // below belongs to no section: the default is read, unlike in the rows where the damage
        // comes later.
        QTest::newRow("control byte before the section")
            << "\x01" + setup << 0 << "it is not a text file (control character 0x01 at byte 0)";
        QTest::newRow("DEL") << setup + "\x7F" << 4
                             << "it is not a text file (control character 0x7f at byte 22)";
        // "; Ger" takes bytes 0 to 4, so the 0xE4 is byte 5. It spoils only a note, and the key
        // after it is still read.
        QTest::newRow("Latin-1, not UTF-8")
            << QByteArray("; Ger\xE4t\n") + setup << 4
            << "it is not a text file (a byte that is not UTF-8 at byte 5)";
        // 0xC0 0xAF would spell a slash in two bytes where one is enough, which UTF-8 forbids, so
        // the first byte is already reported.
        QTest::newRow("overlong UTF-8")
            << QByteArray("\xC0\xAF") + setup << 0
            << "it is not a text file (a byte that is not UTF-8 at byte 0)";
        // 0xE2 announces three bytes and only two are there. The position given is where the
        // character starts, not where the file ends.
        QTest::newRow("UTF-8 cut off by the end")
            << setup + "\xE2\x82" << 4
            << "it is not a text file (a character cut off by the file's end at byte 22)";
        // Several things are wrong in these 24 bytes, among them a NUL at byte 1; the message
        // names the first in the file, a continuation byte with nothing before it.
        QTest::newRow("garbage") << QByteArray("\x8F\x00\xFF\x13[Setup]\x02\nCommsPort=\x05", 24)
                                 << 0
                                 << "it is not a text file (a byte that is not UTF-8 at byte 0)";
        // The mark takes bytes 0 and 1 and the semicolon 2 and 3. The unit at byte 4 is 0xD800,
        // which needs a second half after it, but a line feed follows.
        QTest::newRow("UTF-16: half a surrogate pair")
            << QByteArray("\xFF\xFE;\0\x00\xD8\n\0", 8) << 0
            << "it is not a text file (half a UTF-16 surrogate pair at byte 4)";
        // Seven bytes: the mark, two whole units and one byte left over at position 6.
        QTest::newRow("UTF-16: odd last byte")
            << QByteArray("\xFF\xFE;\0\n\0x", 7) << 0
            << "it is not a text file (half a UTF-16 character at byte 6)";
    }
    void notText() {
        QFETCH(QByteArray, text);
        QFETCH(int, portIndex);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        const TIniFile ini(SettingsFile(dir, text));
        QCOMPARE(ini.ReadProblem().value_or(QString()), problem);
        // A problem does not stop the reading: in the rows with an intact [Setup] the port is 4
        // although ReadProblem has something to say.
        QCOMPARE(ini.ReadInteger("Setup", "CommsPort", 0), portIndex);
    }

    // A large file reads and is rewritten in pieces (its memory is measured by
    // bench/settingsread.cpp); every other byte is kept.
    void largeFile() {
        // 16 MiB, used once for empty lines and once for a single line, so the file is a little
        // over 32 MiB.
        constexpr qsizetype Size = 16 * 1024 * 1024;
        QTemporaryDir dir;
        const QByteArray setup = "[Setup]\nCommsPort=3\n";
        // Nothing but line feeds: some 16 million empty lines to get past before the first
        // section.
        const QByteArray blank(Size, '\n');
        // A line longer than what is kept of one is stepped over, not cut into lines.
        const QByteArray longLine = "[Notes]\nN=" + QByteArray(Size, 'n') + "[Setup]\n";
        // The long line ends in "[Setup]", right after its last n. If it were read in pieces as
        // separate lines, that piece could pass for a header, and the real [Setup] below would be
        // only the second of its name.
        TIniFile ini(SettingsFile(dir, blank + longLine + setup));
        QCOMPARE(ini.ReadProblem(), std::nullopt);
        QCOMPARE(ini.ReadInteger("Setup", "CommsPort", 0), 3);
        // What is kept of the line: its first 64 Ki characters, "N=" among them.
        QCOMPARE(ini.ReadString("Notes", "N", {}).size(), 64 * 1024 - 2);
        ini.WriteInteger("Setup", "CommsPort", 5);
        // Only the start of the long line is kept for reading, yet all of it must be in the
        // rewritten file: a rewrite cannot be put together from what the reader kept.
        QCOMPARE(ReadFile(ini.FileName()), blank + longLine + "[Setup]\nCommsPort=5\n");
    }

#ifndef Q_OS_WIN
    // Root does not follow a link that another user made, unless that user
    // owns the folder too (as Linux's protected_symlinks): reading it gives
    // the defaults and says why, writing it writes nothing.
    void rootRefusesOthersLinks_data() {
        QTest::addColumn<int>("linkOwner");
        QTest::addColumn<int>("folderOwner");
        QTest::addColumn<bool>("chained"); // the link names another link, which the owner made
        QTest::addColumn<bool>("refused");
        QTest::newRow("another user's link in root's folder") << 65534 << 0 << false << true;
        // The link opened first is root's own and only the one it leads to belongs to somebody
        // else, so looking at the first link alone would let it through.
        QTest::newRow("another user's link at the end of root's") << 65534 << 0 << true << true;
        QTest::newRow("root's own link") << 0 << 0 << false << false;
        QTest::newRow("the folder owner's link") << 65534 << 65534 << false << false;
        // 65534 and 65533 only have to be two different users, neither of them root: the link's
        // owner must be the folder's owner, not just any other user.
        QTest::newRow("a link in a folder of a third user") << 65534 << 65533 << false << true;
    }
    void rootRefusesOthersLinks() {
        QFETCH(int, linkOwner);
        QFETCH(int, folderOwner);
        QFETCH(bool, chained);
        QFETCH(bool, refused);
        // Giving files to other users takes root's rights, and the rule tested is about root's own
        // behaviour.
        if (geteuid() != 0)
            QSKIP("links of other users need root");
        QTemporaryDir dir;
        const QString folder = dir.filePath("shared");
        QVERIFY(QDir().mkpath(folder));
        const QString victim = dir.filePath("root-only.conf");
        const QByteArray before = "[Setup]\nCommsPort=5\n";
        QVERIFY(WriteFile(victim, before));
        const QString path = folder + "/F20.INI";
        const QString middle = folder + "/middle";
        // QFile::link takes the target first and the link's name second. In a chained row F20.INI
        // leads to `middle`, which leads to the file.
        QVERIFY(QFile::link(victim, chained ? middle : path));
        if (chained)
            QVERIFY(QFile::link(middle, path));
        const QString others = chained ? middle : path;
        // lchown changes the owner of the link itself; chown would follow it and give away the
        // file it points to.
        QCOMPARE(::lchown(QFile::encodeName(others).constData(), linkOwner, linkOwner), 0);
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), folderOwner, folderOwner), 0);
        const QString reason =
            QString("it is a symbolic link that user %1 owns, in a folder user %2 owns, which root "
                    "does not follow")
                .arg(linkOwner)
                .arg(folderOwner);
        TIniFile ini(path);
        QCOMPARE(ini.ReadProblem().value_or(QString()), refused ? reason : QString());
        // A refused link reads as if the file held nothing: the default 0 instead of the 5 behind
        // the link.
        QCOMPARE(ini.ReadInteger("Setup", "CommsPort", 0), refused ? 0 : 5);
        try {
            ini.WriteInteger("Setup", "CommsPort", 2);
            QVERIFY2(!refused, "root wrote through another user's link");
            // Where the link is accepted, the new text must arrive in the file it points to.
            QCOMPARE(ReadFile(victim), QByteArray("[Setup]\nCommsPort=2\n"));
        } catch (const EIniWriteError& e) {
            QVERIFY2(refused, qPrintable(e.Reason()));
            QCOMPARE(QString(e.what()), "Unable to write to " + path);
            QCOMPARE(e.Reason(), reason);
            QCOMPARE(ReadFile(victim), before);
            // The link must still be there: a write that put a new file in its place would leave
            // the target as it was and yet be a write.
            QVERIFY(QFileInfo(path).isSymLink());
        }
        // Nor is a per-user file made from it.
        const QString user = dir.filePath("config/F20.INI");
        // A read-only program file normally sends the write to the per-user file, as fileInUse
        // shows. With a refused link that way must be closed as well: the write throws and no
        // per-user file appears.
        QFile::setPermissions(victim, QFile::ReadOwner);
        const SettingsFiles files(path, user);
        if (refused) {
            QVERIFY_THROWS_EXCEPTION(EIniWriteError, files.WriteInteger("Setup", "CommsPort", 1));
            QVERIFY(!QFile::exists(user));
        }
        // A path that passes through no link gives an empty reason.
        QCOMPARE(UnsafeLinkReason(victim), QString());
    }
#endif

    // Which file counts: a program whose folder and F20.INI can be written
    // keeps its own, whatever per-user file a copy run from a read-only place
    // left; a read-only place, or an installed program, uses the per-user
    // file once there is one.
    void fileInUse_data() {
        QTest::addColumn<QString>("place"); // "writable", "read-only file", "read-only folder"
        QTest::addColumn<bool>("userFile"); // a per-user file exists
        // Which file is read and which one is written are separate columns because they can
        // differ: with a read-only file and no per-user one yet, the settings come from beside the
        // program and the first write creates the per-user file.
        QTest::addColumn<bool>("usesUserFile");
        QTest::addColumn<QString>("written"); // "program" or "user": where a close writes
        QTest::newRow("portable copy, per-user file there: its own file")
            << "writable" << true << false << "program";
        QTest::newRow("portable copy, no per-user file")
            << "writable" << false << false << "program";
        QTest::newRow("read-only file, per-user file there")
            << "read-only file" << true << true << "user";
        QTest::newRow("read-only file, no per-user file yet: read beside, written per user")
            << "read-only file" << false << false << "user";
#ifndef Q_OS_WIN
        // Folder permission bits; on Windows a folder's read-only attribute keeps nothing out.
        QTest::newRow("read-only folder, per-user file there")
            << "read-only folder" << true << true << "user";
#endif
        QTest::newRow("a folder named F20.INI, per-user file there")
            << "folder" << true << true << "user";
    }
    void fileInUse() {
        QFETCH(QString, place);
        QFETCH(bool, userFile);
        QFETCH(bool, usesUserFile);
        QFETCH(QString, written);
        QTemporaryDir dir;
        const QString program = dir.filePath("stick/F20.INI");
        const QString user = dir.filePath("config/F20.INI");
        QVERIFY(QDir().mkpath(dir.filePath("stick")));
        const QByteArray programText = "[Setup]\nCommsPort=1\n[Ports]\nCOM2=/dev/stick\n";
        const QByteArray userText = "[Setup]\nCommsPort=6\n";
        // QDir::mkpath makes a folder with the file's own name, so there is something at that path
        // that can be neither read nor replaced as a file.
        if (place == "folder")
            QVERIFY(QDir().mkpath(program));
        else
            QVERIFY(WriteFile(program, programText));
        if (userFile) {
            QVERIFY(QDir().mkpath(dir.filePath("config")));
            QVERIFY(WriteFile(user, userText));
        }
        // Permissions are taken away only after all files are in place, and before SettingsFiles
        // is made, since it has to find the place as the program would.
        if (place == "read-only file")
            QVERIFY(QFile::setPermissions(program, QFile::ReadOwner));
        if (place == "read-only folder")
            QVERIFY(
                QFile::setPermissions(dir.filePath("stick"), QFile::ReadOwner | QFile::ExeOwner));
        const SettingsFiles files(program, user);
        QCOMPARE(files.InUse(), usesUserFile ? user : program);
        // WriteInteger returns the path it wrote, which is compared with the place the row
        // expects.
        QCOMPARE(files.WriteInteger("Setup", "CommsPort", 3), written == "user" ? user : program);
        // The folder must be writable again before QTemporaryDir deletes it.
        QFile::setPermissions(dir.filePath("stick"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (written == "program") {
            QCOMPARE(ReadFile(program), QByteArray(programText).replace("=1", "=3"));
            // A portable copy's write neither creates a per-user file nor, as the next lines
            // check, changes one that is there.
            QCOMPARE(QFile::exists(user), userFile);
            if (userFile)
                QCOMPARE(ReadFile(user), userText);
        } else {
            // Read by key and not byte for byte, because the per-user file may be an old one that
            // was changed or a new one.
            QCOMPARE(TIniFile(user).ReadInteger("Setup", "CommsPort", 0), 3);
            if (place != "folder")
                QCOMPARE(ReadFile(program), programText);
        }
    }

    // The program's folder or its F20.INI gone by the close (a USB stick
    // pulled): nothing is written, neither a bare F20.INI in its place nor a
    // per-user file, and the error says why.
    void programFileGone_data() {
        QTest::addColumn<QString>("place"); // "writable" or "read-only file"
        QTest::addColumn<QString>("gone");  // "folder" or "file"
        QTest::addColumn<bool>("userFile");
        QTest::newRow("portable copy, folder gone") << "writable"
                                                    << "folder" << false;
        QTest::newRow("portable copy, folder gone, per-user file there") << "writable"
                                                                         << "folder" << true;
        QTest::newRow("portable copy, F20.INI gone") << "writable"
                                                     << "file" << false;
        QTest::newRow("read-only file, folder gone") << "read-only file"
                                                     << "folder" << false;
        QTest::newRow("read-only file, F20.INI gone") << "read-only file"
                                                      << "file" << false;
    }
    void programFileGone() {
        QFETCH(QString, place);
        QFETCH(QString, gone);
        QFETCH(bool, userFile);
        QTemporaryDir dir;
        const QString stick = dir.filePath("stick");
        const QString program = stick + "/F20.INI";
        const QString user = dir.filePath("config/F20.INI");
        QVERIFY(QDir().mkpath(stick));
        QVERIFY(WriteFile(program, "[Setup]\nCommsPort=1\n[Ports]\nCOM2=/dev/stick\n"));
        if (userFile) {
            QVERIFY(QDir().mkpath(dir.filePath("config")));
            QVERIFY(WriteFile(user, "[Setup]\nCommsPort=6\n"));
        }
        if (place == "read-only file")
            QVERIFY(QFile::setPermissions(program, QFile::ReadOwner));
        // Made while the file still exists. It has to have seen the file at this point to be able
        // to say later that it has gone.
        const SettingsFiles files(program, user);
        // In every row, the read-only ones included, the program's own file is the one in use
        // before anything is removed.
        QCOMPARE(files.InUse(), program);
        // Windows removes no read-only file.
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner);
        if (gone == "folder")
            QVERIFY(QDir(stick).removeRecursively());
        else
            QVERIFY(QFile::remove(program));
        try {
            files.WriteInteger("Setup", "CommsPort", 3);
            QFAIL("the settings were written somewhere");
        } catch (const EIniWriteError& e) {
            QCOMPARE(QString(e.what()), "Unable to write to " + program);
            // The two reasons differ by what is gone: when the folder is away the file is away
            // too, and the message must name the folder.
            QCOMPARE(e.Reason(), gone == "folder"
                                     ? "its folder has gone since the program started (a drive "
                                       "removed?)"
                                     : "it has gone since the program started (a drive removed?)");
        }
        QVERIFY(!QFile::exists(program));
        // A per-user file must not be created as a way out, and one that was there before must
        // stay, with its old content.
        QCOMPARE(QFile::exists(user), userFile);
        if (userFile)
            QCOMPARE(ReadFile(user), QByteArray("[Setup]\nCommsPort=6\n"));
    }

    // A new file may start as a copy of another, so that nothing of that one
    // is lost when the settings move to a new place.
    void newFileStartsFromAnother() {
        QTemporaryDir dir;
        const QString from = SettingsFile(
            dir, "\xEF\xBB\xBF; installed\n[Ports]\nCOM1=/dev/x\n[Setup]\nCommsPort=2\n");
        const QString to = dir.filePath("user.ini");
        // The second path only supplies the starting text, and the write goes to the first. The
        // result keeps the other file's mark, note, ports and LF line ends, and only the 2 becomes
        // 4.
        TIniFile(to, from).WriteInteger("Setup", "CommsPort", 4);
        QCOMPARE(
            ReadFile(to),
            QByteArray("\xEF\xBB\xBF; installed\n[Ports]\nCOM1=/dev/x\n[Setup]\nCommsPort=4\n"));
        // The file copied from keeps its 2: it is read and not written.
        QCOMPARE(
            ReadFile(from),
            QByteArray("\xEF\xBB\xBF; installed\n[Ports]\nCOM1=/dev/x\n[Setup]\nCommsPort=2\n"));
        // Once there, the file itself is the start.
        TIniFile(to, from).WriteInteger("Setup", "CommsPort", 5);
        // Opened without a second path, so that both values can only come from the new file
        // itself.
        QCOMPARE(TIniFile(to).ReadInteger("Setup", "CommsPort", 0), 5);
        QCOMPARE(TIniFile(to).ReadString("Ports", "COM1", {}), QString("/dev/x"));
    }

#ifndef Q_OS_WIN
    // Where a program keeps F20.INI: a folder it was installed into never holds
    // it, any other folder of its own does. The installation's layout is the
    // Linux one; on Windows, Program Files is the installed folder.
    void settingsFolder_data() {
        // Items are made from left to right. One with "->" is a link, its name on the left and its
        // target on the right; one ending in .desktop is a file; anything else is a folder.
        QTest::addColumn<QString>("layout");  // folders and files to make, ':'-separated
        QTest::addColumn<QString>("program"); // the program's folder
        QTest::addColumn<bool>("installed");
        QTest::newRow("installed tree, any prefix")
            << "stage/bin:stage/share/applications/f20-updater.desktop"
            << "stage/bin" << true;
        // The link's own name and parent say nothing of an installation, so the path has to be
        // resolved before the folders around it are looked at.
        QTest::newRow("installed tree reached through a link")
            << "stage/bin:stage/share/applications/f20-updater.desktop:link->stage/bin"
            << "link" << true;
        QTest::newRow("bin without the menu entry") << "copy/bin"
                                                    << "copy/bin" << false;
        // The menu entry is in the right place beside it, but the folder is not called bin, so it
        // does not count as installed.
        QTest::newRow("build folder beside a menu entry")
            << "build:share/applications/f20-updater.desktop"
            << "build" << false;
        QTest::newRow("missing folder") << ""
                                        << "gone/bin" << false;
    }
    void settingsFolder() {
        QFETCH(QString, layout);
        QFETCH(QString, program);
        QFETCH(bool, installed);
        QTemporaryDir dir;
        for (const QString& item : layout.split(':', Qt::SkipEmptyParts)) {
            if (item.contains("->")) {
                const QStringList link = item.split("->");
                QVERIFY(QFile::link(dir.filePath(link[1]), dir.filePath(link[0])));
            } else if (item.endsWith(".desktop")) {
                QVERIFY(QDir().mkpath(QFileInfo(dir.filePath(item)).absolutePath()));
                QVERIFY(WriteFile(dir.filePath(item), "[Desktop Entry]\n"));
            } else {
                QVERIFY(QDir().mkpath(dir.filePath(item)));
            }
        }
        const QString programDir = dir.filePath(program);
        QCOMPARE(InstalledProgramFolder(programDir), installed);

        // Even where the installed folder could be written (root), and with an
        // F20.INI lying there, an installed program uses the per-user file only.
        if (QFileInfo::exists(programDir))
            QVERIFY(WriteFile(programDir + "/F20.INI", "[Setup]\nCommsPort=5\n"));
        // The blank in the folder's name is deliberate input: the path must be used whole.
        const QString user = dir.filePath("config/F20 updater");
        const SettingsFiles files = SettingsFiles::For(programDir, user);
        const QString userFile = user + "/F20.INI";
        // Both sides of each comparison go through cleanPath, so a doubled slash or a dot in a
        // path does not count as a difference.
        const QString beside = QDir::cleanPath(programDir + "/F20.INI");
        QCOMPARE(QDir::cleanPath(files.InUse()), installed ? userFile : beside);
        // An installed program must not see the 5 beside it: its per-user file does not exist yet,
        // so the default 0 is read. The row without a folder reads 0 as well.
        QCOMPARE(TIniFile(files.InUse()).ReadInteger("Setup", "CommsPort", 0),
                 installed || !QFileInfo::exists(programDir) ? 0 : 5);
        if (!QFileInfo::exists(programDir))
            return;
        QCOMPARE(QDir::cleanPath(files.WriteInteger("Setup", "CommsPort", 2)),
                 installed ? userFile : beside);
        QCOMPARE(QDir::cleanPath(files.ForRecords()), installed ? userFile : beside);
        // The file beside an installed program still holds 5 after the write; for any other folder
        // it is the one that was changed to 2.
        QCOMPARE(ReadFile(programDir + "/F20.INI"), installed
                                                        ? QByteArray("[Setup]\nCommsPort=5\n")
                                                        : QByteArray("[Setup]\nCommsPort=2\n"));
        QCOMPARE(QFileInfo::exists(userFile), installed);
    }

    // The folders compiled in: the package's /usr/bin is one of them.
    void packageFolderIsInstalled() {
        if (!QFileInfo::exists("/usr/bin"))
            QSKIP("no /usr/bin here");
        QVERIFY(InstalledProgramFolder("/usr/bin"));
        // A slash at the end must not make it another folder, and in the next line the parent of
        // an installed folder must not count as installed.
        QVERIFY(InstalledProgramFolder("/usr/bin/"));
        QVERIFY(!InstalledProgramFolder("/usr"));
    }
#endif
};

// Makes a main() that runs the tests without creating a Qt application object. The .moc file has
// to be included after it because the class with Q_OBJECT is declared in this source file and not
// in a header.
QTEST_APPLESS_MAIN(TestIniFile)
#include "tst_inifile.moc"
