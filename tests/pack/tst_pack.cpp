// The packer: Intel HEX parsing, its refusals, and the round trip through the
// built updater's file.
#include "Globals.h"
#include "Packer.h"
#include "Payload.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {
QString BuildDir() {
    return qEnvironmentVariable("F20_BUILD_DIR");
}

// One Intel HEX record with its checksum.
QByteArray HexLine(int type, int offset, const QByteArray& data) {
    QByteArray bytes;
    bytes.append(char(data.size())).append(char(offset >> 8)).append(char(offset));
    bytes.append(char(type)).append(data);
    std::uint8_t sum = 0;
    for (char c : bytes)
        sum = std::uint8_t(sum + std::uint8_t(c));
    bytes.append(char(std::uint8_t(-sum)));
    return ":" + bytes.toHex().toUpper() + "\n";
}
QByteArray Linear(int upper) {
    return HexLine(4, 0, QByteArray::fromHex(QByteArray::number(upper, 16).rightJustified(4, '0')));
}
QByteArray Segment(int segment) {
    return HexLine(2, 0,
                   QByteArray::fromHex(QByteArray::number(segment, 16).rightJustified(4, '0')));
}
const QByteArray EndLine = ":00000001FF\n";

QByteArray ValidHeader(const QByteArray& version = "V3.1.4") {
    QByteArray h(16, '\0');
    h.append('\x05').append("F20AP").append('\x06').append(version);
    return h;
}

QByteArray Pattern(int size) {
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + i / 256) & 0xFF);
    return b;
}

void WriteFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(f.write(content), content.size());
}

QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

Run RunPacker(const QStringList& args) {
    QProcess p;
    p.start(BuildDir() + "/f20-pack", args);
    Run r;
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.exitCode = p.exitCode();
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

QByteArray ImageBytes(std::size_t n) {
    return QByteArray(reinterpret_cast<const char*>(FirmwareImage.data()), qsizetype(n));
}
} // namespace

class TestPack : public QObject {
    Q_OBJECT
private slots:
    void detectHex_data();
    void detectHex();
    void parseHex_data();
    void parseHex();
    void hexRefused_data();
    void hexRefused();
    void record();
    void refusals_data();
    void refusals();
    void warnsOnUnknownHeader();
    void defaultOutputAndPermissions();
    void packsInPlace();
    void roundTripThroughUpdater_data();
    void roundTripThroughUpdater();
    void markerAbsentFromPrograms_data();
    void markerAbsentFromPrograms();
};

void TestPack::detectHex_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("hex");
    QTest::newRow("hex") << Linear(2) + HexLine(0, 0, "ab") + EndLine << true;
    QTest::newRow("hex, CRLF, leading blank line") << QByteArray("\r\n:00000001FF\r\n") << true;
    QTest::newRow("malformed hex is still hex") << QByteArray(":zz\n") << true;
    QTest::newRow("binary starting with ':'") << QByteArray(":\x00\x01\xFE\x80", 5) << false;
    QTest::newRow("binary") << ValidHeader() << false;
    QTest::newRow("text without ':'") << QByteArray("hello\n") << false;
}

void TestPack::detectHex() {
    QFETCH(QByteArray, content);
    QFETCH(bool, hex);
    QCOMPARE(LooksLikeIntelHex(content), hex);
}

void TestPack::parseHex_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("image");

    QTest::newRow("linear base") << Linear(2) + HexLine(0, 0, "ABCD") + EndLine
                                 << QByteArray("ABCD");
    QTest::newRow("gap filled with FF")
        << Linear(2) + HexLine(0, 0, "AB") + HexLine(0, 5, "CD") + EndLine
        << QByteArray("AB\xFF\xFF\xFF"
                      "CD");
    QTest::newRow("records out of order")
        << Linear(2) + HexLine(0, 4, "CD") + HexLine(0, 0, "AB") + EndLine
        << QByteArray("AB\xFF\xFF"
                      "CD");
    QTest::newRow("second 64 KiB")
        << Linear(2) + HexLine(0, 0, "A") + Linear(3) + HexLine(0, 1, "B") + EndLine
        << QByteArray("A") + QByteArray(0x10000, '\xFF') + "B";
    QTest::newRow("segment address")
        << Segment(0x2000) + HexLine(0, 2, "xy") + EndLine << QByteArray("\xFF\xFFxy");
    QTest::newRow("lower-case digits, CRLF, start records")
        << (Linear(2) + HexLine(0, 0, "Qt") + HexLine(5, 0, QByteArray::fromHex("00020000")))
                   .toLower()
                   .replace("\n", "\r\n") +
               EndLine
        << QByteArray("Qt");
    QTest::newRow("identical overlap")
        << Linear(2) + HexLine(0, 0, "abc") + HexLine(0, 1, "bc") + EndLine << QByteArray("abc");
    QTest::newRow("data after the end record ignored")
        << Linear(2) + HexLine(0, 0, "ok") + EndLine + "garbage\n"
        << QByteArray("ok");
    QTest::newRow("last byte of the area") << Linear(9) + HexLine(0, 0xFFFF, "z") + EndLine
                                           << QByteArray(int(FirmwareImageSize) - 1, '\xFF') + "z";
}

void TestPack::parseHex() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, image);
    QCOMPARE(ParseIntelHex(text), image);
}

void TestPack::hexRefused_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");

    QByteArray badSum = HexLine(0, 0, "ab");
    badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
    QTest::newRow("bad checksum") << Linear(2) + badSum + EndLine << "line 2: bad checksum";
    QTest::newRow("not hex digits")
        << Linear(2) + ":02000000G1G2FF\n" + EndLine << "line 2: malformed";
    QTest::newRow("count disagrees")
        << Linear(2) + ":0300000041FD\n" + EndLine << "line 2: malformed";
    QTest::newRow("too short") << QByteArray(":0000\n") << "line 1: malformed";
    QTest::newRow("no colon") << Linear(2) + "\n0000000000\n" + EndLine << "line 3: malformed";
    QTest::newRow("below the application area") << Linear(1) + HexLine(0, 0xFFFF, "a") + EndLine
                                                << "line 2: data at 0x0001FFFF lies outside";
    QTest::newRow("no address record: address 0")
        << HexLine(0, 0, "a") + EndLine << "line 1: data at 0x00000000 lies outside";
    QTest::newRow("past the application area") << Linear(9) + HexLine(0, 0xFFFF, "ab") + EndLine
                                               << "line 2: data at 0x000A0000 lies outside";
    QTest::newRow("conflicting data")
        << Linear(2) + HexLine(0, 0, "ab") + HexLine(0, 1, "c") + EndLine << "line 3: data at";
    QTest::newRow("unknown record type")
        << Linear(2) + HexLine(6, 0, "") + EndLine << "line 2: unknown record type";
    QTest::newRow("bad address record")
        << HexLine(4, 0, QByteArray(1, 0)) + EndLine << "line 1: malformed";
    QTest::newRow("no end record") << Linear(2) + HexLine(0, 0, "ab") << "end-of-file record";
    QTest::newRow("no data") << Linear(2) + EndLine << "no data";
}

void TestPack::hexRefused() {
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    try {
        ParseIntelHex(text);
        QFAIL("accepted");
    } catch (const PackError& e) {
        QVERIFY2(e.message().contains(message), qPrintable(e.message()));
    }
}

void TestPack::record() {
    const QByteArray image = Pattern(600);
    const QByteArray rec = BuildPayloadRecord(image);
    QCOMPARE(rec.size(), 13 + 600);
    QCOMPARE(rec.left(5), PayloadMarker());
    QCOMPARE(rec.mid(5, 8), QByteArray::fromHex("5802000000000000"));
    for (int j = 0; j < image.size(); ++j)
        QCOMPARE(std::uint8_t(rec[13 + j]), std::uint8_t(image[j]) ^ PayloadMask(std::size_t(j)));
}

void TestPack::refusals_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("message");

    QTest::newRow("image over 512 KiB") << "program"
                                        << "big.bin"
                                        << "out"
                                        << "more than the 524288";
    QTest::newRow("hex below the area") << "program"
                                        << "below.hex"
                                        << "out"
                                        << "line 2: data at";
    QTest::newRow("hex past the area") << "program"
                                       << "above.hex"
                                       << "out"
                                       << "line 2: data at";
    QTest::newRow("hex bad checksum") << "program"
                                      << "badsum.hex"
                                      << "out"
                                      << "line 3: bad checksum";
    QTest::newRow("hex malformed line") << "program"
                                        << "malformed.hex"
                                        << "out"
                                        << "line 2: malformed";
    QTest::newRow("empty image") << "program"
                                 << "empty.bin"
                                 << "out"
                                 << "is empty";
    QTest::newRow("image missing") << "program"
                                   << "missing.bin"
                                   << "out"
                                   << "cannot read image";
    QTest::newRow("program missing") << "missing"
                                     << "good.bin"
                                     << "out"
                                     << "cannot read program";
    QTest::newRow("program already packed") << "packed"
                                            << "good.bin"
                                            << "out"
                                            << "already carries a firmware record";
    QTest::newRow("program too large for the record") << "huge"
                                                      << "good.bin"
                                                      << "out"
                                                      << "would exceed the 4194305 bytes";
    QTest::newRow("output in a missing folder") << "program"
                                                << "good.bin"
                                                << "nodir/out"
                                                << "cannot write";
    QTest::newRow("output is a folder") << "program"
                                        << "good.bin"
                                        << "adir"
                                        << "cannot write";
    QTest::newRow("no image argument") << "program"
                                       << ""
                                       << "out"
                                       << "expected PROGRAM and IMAGE";
}

void TestPack::refusals() {
    QFETCH(QString, program);
    QFETCH(QString, image);
    QFETCH(QString, out);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto at = [&dir](const QString& name) { return dir.filePath(name); };
    WriteFile(at("program"), "\x7F"
                             "ELF a program");
    WriteFile(at("packed"), "\x7F"
                            "ELF a program" +
                                BuildPayloadRecord(ValidHeader()));
    WriteFile(at("huge"), QByteArray(int(ProgramReadLimit) - 40, '\0'));
    WriteFile(at("good.bin"), ValidHeader());
    WriteFile(at("big.bin"), QByteArray(int(FirmwareImageSize) + 1, '\x01'));
    WriteFile(at("empty.bin"), {});
    WriteFile(at("below.hex"), Linear(1) + HexLine(0, 0xFFF0, Pattern(32)) + EndLine);
    WriteFile(at("above.hex"), Linear(0xA) + HexLine(0, 0, "x") + EndLine);
    QByteArray bad = HexLine(0, 16, "abcd");
    bad.replace(bad.size() - 3, 2, bad.mid(bad.size() - 3, 2) == "00" ? "01" : "00");
    WriteFile(at("badsum.hex"), Linear(2) + HexLine(0, 0, ValidHeader()) + bad + EndLine);
    WriteFile(at("malformed.hex"), Linear(2) + ":10000000\n" + EndLine);
    QVERIFY(QDir(dir.path()).mkdir("adir"));

    QStringList args{at(program)};
    if (!image.isEmpty())
        args << at(image);
    args << "-o" << at(out);
    const Run r = RunPacker(args);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QVERIFY2(!QFile::exists(at("out")), "refused, yet an output was written");
    // Nothing but the fixtures is left behind (no temporary files).
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 10);
}

void TestPack::warnsOnUnknownHeader() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    WriteFile(dir.filePath("program"), "a program");
    QByteArray image = ValidHeader();
    image[16] = '\x04';
    image[22] = '\x07';
    WriteFile(dir.filePath("image.bin"), image + "9");
    const Run r =
        RunPacker({dir.filePath("program"), dir.filePath("image.bin"), "-o", dir.filePath("out")});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.err.contains("warning: application name length byte (offset 16) is 4"),
             qPrintable(r.err));
    QVERIFY2(r.err.contains("warning: version length byte (offset 22) is 7"), qPrintable(r.err));
    QVERIFY(QFile::exists(dir.filePath("out")));

    // A header cut short is seen as the updater sees it: 0xFF beyond the image.
    WriteFile(dir.filePath("short.bin"), "tiny");
    const Run s =
        RunPacker({dir.filePath("program"), dir.filePath("short.bin"), "-o", dir.filePath("out2")});
    QCOMPARE(s.exitCode, 0);
    QVERIFY2(s.err.contains("offset 16) is 255"), qPrintable(s.err));
}

void TestPack::defaultOutputAndPermissions() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = dir.filePath("program");
    WriteFile(program, "a program");
    const auto perms =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup;
    QVERIFY(QFile::setPermissions(program, perms));
    WriteFile(dir.filePath("image.bin"), ValidHeader());

    const Run r = RunPacker({program, dir.filePath("image.bin")});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("V3.1.4") && r.out.contains("29 bytes"), qPrintable(r.out));
    const QString packed = program + ".packed";
    QCOMPARE(ReadFile(packed), QByteArray("a program") + BuildPayloadRecord(ValidHeader()));
    QCOMPARE(QFile::permissions(packed) &
                 ~QFile::Permissions(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             perms);
    QCOMPARE(ReadFile(program), QByteArray("a program"));
}

void TestPack::packsInPlace() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = dir.filePath("program");
    WriteFile(program, "a program");
    WriteFile(dir.filePath("image.bin"), ValidHeader());
    QCOMPARE(RunPacker({program, dir.filePath("image.bin"), "-o", program}).exitCode, 0);
    QCOMPARE(ReadFile(program), QByteArray("a program") + BuildPayloadRecord(ValidHeader()));
    // Packing twice is refused and leaves the file as it was.
    QCOMPARE(RunPacker({program, dir.filePath("image.bin"), "-o", program}).exitCode, 2);
    QCOMPARE(ReadFile(program), QByteArray("a program") + BuildPayloadRecord(ValidHeader()));
}

void TestPack::roundTripThroughUpdater_data() {
    QTest::addColumn<QByteArray>("imageFile");
    QTest::addColumn<QByteArray>("image");

    QByteArray raw = ValidHeader() + Pattern(200000);
    QTest::newRow("raw") << raw << raw;
    QTest::newRow("raw, full area") << ValidHeader() + Pattern(int(FirmwareImageSize) - 29)
                                    << ValidHeader() + Pattern(int(FirmwareImageSize) - 29);

    // Intel HEX: header at the base, a block further up, a gap between.
    QByteArray hex = Linear(2);
    const QByteArray head = ValidHeader("HEX1.0") + Pattern(35);
    for (int off = 0; off < head.size(); off += 16)
        hex += HexLine(0, off, head.mid(off, 16));
    const QByteArray tail = Pattern(64);
    hex += Linear(3);
    for (int off = 0; off < tail.size(); off += 32)
        hex += HexLine(0, 0x8000 + off, tail.mid(off, 32));
    hex += EndLine;
    QByteArray expected = head;
    expected += QByteArray(0x18000 - head.size(), '\xFF') + tail;
    QTest::newRow("intel hex") << hex << expected;
}

void TestPack::roundTripThroughUpdater() {
    QFETCH(QByteArray, imageFile);
    QFETCH(QByteArray, image);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString updater = BuildDir() + "/f20-updater";
    const QString packed = dir.filePath("f20-updater");
    WriteFile(dir.filePath("image"), imageFile);
    const Run r = RunPacker({updater, dir.filePath("image"), "-o", packed});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QVERIFY2(r.out.contains(QString::fromLatin1(EmbeddedVersionText(std::span<const std::uint8_t>(
                 reinterpret_cast<const std::uint8_t*>(image.constData()), 29)))),
             qPrintable(r.out));
    QVERIFY(QFileInfo(packed).isExecutable());

    const QByteArray original = ReadFile(updater);
    QVERIFY(ReadFile(packed).startsWith(original));

    const PayloadResult result = LocatePayload(packed);
    QVERIFY(result.found);
    QCOMPARE(result.length, std::uint32_t(image.size()));
    QCOMPARE(ImageBytes(std::size_t(image.size())), image);
    QVERIFY(std::all_of(FirmwareImage.begin() + image.size(), FirmwareImage.end(),
                        [](std::uint8_t b) { return b == 0xFF; }));
}

void TestPack::markerAbsentFromPrograms_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("f20-updater") << BuildDir() + "/f20-updater";
    QTest::newRow("f20-pack") << BuildDir() + "/f20-pack";
    QTest::newRow("this test") << QCoreApplication::applicationFilePath();
}

void TestPack::markerAbsentFromPrograms() {
    QFETCH(QString, path);
    const QByteArray content = ReadFile(path);
    QVERIFY2(!content.isEmpty(), qPrintable(path));
    QVERIFY2(!content.contains(PayloadMarker()), qPrintable(path));
}

QTEST_GUILESS_MAIN(TestPack)
#include "tst_pack.moc"
