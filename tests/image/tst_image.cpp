// Image files: format detection, Intel HEX parsing and its refusals, and the
// one image check that f20-pack and f20-flash share (size, header, warnings).
#include "Files.h"
#include "TestImage.h"
#include "core/ErrorText.h"
#include "image/ImageFile.h"
#include "update/BootProtocol.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {
using namespace testimage;

// The segment is padded to four hex digits so that it always fills the two data bytes of a type 2
// record. 0x2000 becomes the bytes 20 00, and the reader shifts it left by four bits, giving base
// 0x20000.
QByteArray Segment(int segment) {
    return HexRecord(2, 0,
                     QByteArray::fromHex(QByteArray::number(segment, 16).rightJustified(4, '0')));
}
} // namespace

// Runs small images and HEX texts, built in memory, through format detection, the HEX parser, the
// HEX writer and the full file check. Qt Test calls each _data slot first and then runs its
// partner once per row, so the columns fetched must match those added in name and type. Two tests
// also start objcopy, which must be installed, to compare with an independent reader and writer.
// Addresses in the rows are absolute: the application area runs from 0x20000 to 0x9FFFF, and byte
// 0 of an image stands for 0x20000.
class TestImage : public QObject {
    Q_OBJECT
private slots:
    void detectFormat_data();
    void detectFormat();
    void parseHex_data();
    void parseHex();
    void hexRefused_data();
    void hexRefused();
    void hexMadeWithObjcopy();
    void hexWritten_data();
    void hexWritten();
    void imageCheck_data();
    void imageCheck();
    void rawImageBeginningWithAColon();
};

// The rows pin down where the guess draws the line: a first visible ':' means HEX however broken
// the rest is, readable text without one is refused, and other bytes are raw.
void TestImage::detectFormat_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected"); // "hex", "raw" or part of the refusal

    const QByteArray hex = IntelHex(ValidHeader());
    QTest::newRow("hex") << hex << "hex";
    QTest::newRow("hex after a UTF-8 byte-order mark") << "\xEF\xBB\xBF" + hex << "hex";
    QTest::newRow("hex, CRLF, leading blank lines")
        << "\r\n \t\r\n" + QByteArray(hex).replace("\n", "\r\n") << "hex";
    QTest::newRow("hex ending in Ctrl-Z") << hex + "\x1A"
                                          << "hex";
    QTest::newRow("hex with a NUL is still hex") << hex + '\0' << "hex";
    QTest::newRow("malformed hex is still hex") << QByteArray(":zz\n") << "hex";
    // The explicit length keeps the NUL in the content; without it the array would stop after the
    // colon.
    QTest::newRow("binary starting with ':'") << QByteArray(":\x00\x01\xFE\x80", 5) << "hex";
    QTest::newRow("image") << ValidHeader() + Pattern(300) << "raw";
    QTest::newRow("blank flash") << QByteArray(1024, '\xFF') << "raw";
    // The first two bytes equal a UTF-16LE mark, yet what follows is binary, so the mark alone
    // must not get an image refused as UTF-16.
    QTest::newRow("image starting like a UTF-16 mark")
        << QByteArray("\xFF\xFE\x02\x00", 4) + ValidHeader() << "raw";
    QTest::newRow("UTF-16LE hex with mark") << Utf16(hex, false, true) << "UTF-16";
    QTest::newRow("UTF-16BE hex with mark") << Utf16(hex, true, true) << "UTF-16";
    QTest::newRow("UTF-16LE hex without mark") << Utf16(hex, false, false) << "UTF-16";
    QTest::newRow("UTF-16 text that is not hex") << Utf16("hello\r\n", false, true) << "UTF-16";
    QTest::newRow("text") << QByteArray("hello\n") << "line 1 does not start with ':'";
    QTest::newRow("UTF-8 text") << QByteArray("\xEF\xBB\xBFversion 1.2 \xC3\xA9t\xC3\xA9\n")
                                << "line 1 does not start with ':'";
    // The blank first line is counted, so the message gives the line number an editor would show.
    QTest::newRow("S-record on line 2") << QByteArray("\r\nS00600004844521B\r\n")
                                        << "line 2 does not start with ':' (it looks like a "
                                           "Motorola S-record file";
    QTest::newRow("blank lines and Ctrl-Z only")
        << QByteArray("\r\n \r\n\x1A") << "text without any Intel HEX record";
}

// A row that expects a refusal fails if the content is accepted, since "hex" or "raw" then differs
// from the expected message part.
void TestImage::detectFormat() {
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    try {
        const ImageFormat format = DetectImageFormat(content);
        QCOMPARE(format == ImageFormat::IntelHex ? "hex" : "raw", expected);
    } catch (const ImageError& e) {
        QVERIFY2(ErrorText(e).contains(expected), qPrintable(ErrorText(e)));
    }
}

// Offsets in the records are added to the base last set: HexUpperAddress(2) gives 0x20000 and
// HexUpperAddress(3) gives 0x30000. The expected image runs from 0x20000 to the last byte given,
// with 0xFF wherever no record wrote.
void TestImage::parseHex_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("image");

    QTest::newRow("linear base") << HexUpperAddress(2) + HexRecord(0, 0, "ABCD") + HexEnd
                                 << QByteArray("ABCD");
    // Two bytes at 0 and two at 5 leave offsets 2 to 4 unwritten, hence three 0xFF. The expected
    // literal is split because "\xFFCD" would be read as one long hex escape.
    QTest::newRow("gap filled with FF")
        << HexUpperAddress(2) + HexRecord(0, 0, "AB") + HexRecord(0, 5, "CD") + HexEnd
        << QByteArray("AB\xFF\xFF\xFF"
                      "CD");
    QTest::newRow("records out of order")
        << HexUpperAddress(2) + HexRecord(0, 4, "CD") + HexRecord(0, 0, "AB") + HexEnd
        << QByteArray("AB\xFF\xFF"
                      "CD");
    // "A" lands at 0x20000 and "B" at 0x30001, which is image offset 0x10001, so 0x10000 filler
    // bytes lie between them.
    QTest::newRow("second 64 KiB") << HexUpperAddress(2) + HexRecord(0, 0, "A") +
                                          HexUpperAddress(3) + HexRecord(0, 1, "B") + HexEnd
                                   << QByteArray("A") + QByteArray(0x10000, '\xFF') + "B";
    // Segment 0x2000 times 16 is 0x20000, the same base as the linear records give; offset 2 then
    // leaves two filler bytes in front.
    QTest::newRow("segment address")
        << Segment(0x2000) + HexRecord(0, 2, "xy") + HexEnd << QByteArray("\xFF\xFFxy");
    // The type 5 record carries a start address and no image data, so it must be accepted and add
    // nothing to the result.
    QTest::newRow("lower-case digits, CRLF, start records")
        << (HexUpperAddress(2) + HexRecord(0, 0, "Qt") +
            HexRecord(5, 0, QByteArray::fromHex("00020000")))
                   .toLower()
                   .replace("\n", "\r\n") +
               HexEnd
        << QByteArray("Qt");
    // Writing an address twice is allowed only while the bytes agree; the "conflicting data" row
    // of hexRefused_data covers the other case.
    QTest::newRow("identical overlap")
        << HexUpperAddress(2) + HexRecord(0, 0, "abc") + HexRecord(0, 1, "bc") + HexEnd
        << QByteArray("abc");
    // 0x90000 + 0xFFFF is 0x9FFFF, image offset 524287, the last one that fits. One byte further
    // is refused in hexRefused_data.
    QTest::newRow("last byte of the area")
        << HexUpperAddress(9) + HexRecord(0, 0xFFFF, "z") + HexEnd
        << QByteArray(int(FirmwareImageSize) - 1, '\xFF') + "z";
    // What Windows tools add around the records.
    QTest::newRow("byte-order mark, blank lines, Ctrl-Z")
        << "\xEF\xBB\xBF\r\n" + HexUpperAddress(2) + "\r\n  \r\n" + HexRecord(0, 0, "ok") + HexEnd +
               "\r\n\x1A\x1A"
        << QByteArray("ok");
    QTest::newRow("Ctrl-Z then a line break")
        << HexUpperAddress(2) + HexRecord(0, 0, "ok") + HexEnd + "\x1A\r\n"
        << QByteArray("ok");
    QTest::newRow("CR alone ends lines")
        << QByteArray(HexUpperAddress(2) + HexRecord(0, 0, "ok") + HexEnd).replace("\n", "\r")
        << QByteArray("ok");
    QTest::newRow("the reproducer holds one byte") << OneByteHex << QByteArray("\xAA");
}

// The parser is called directly and then through DecodeImage, so a text that parses but is not
// detected as HEX fails here too.
void TestImage::parseHex() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, image);
    QCOMPARE(ParseIntelHex(text), image);
    QCOMPARE(DecodeImage(text), image);
}

void TestImage::hexRefused_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");

    QByteArray badSum = HexRecord(0, 0, "ab");
    // The record ends in a line break, so size() - 2 is the last checksum digit. It is swapped for
    // a different digit whatever it was, which guarantees a wrong sum.
    badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
    QTest::newRow("bad checksum") << HexUpperAddress(2) + badSum + HexEnd << "line 2: bad checksum";
    QTest::newRow("bad checksum, Ctrl-Z at the end")
        << HexUpperAddress(2) + badSum + HexEnd + "\x1A"
        << "line 2: bad checksum";
    QTest::newRow("not hex digits")
        << HexUpperAddress(2) + ":02000000G1G2FF\n" + HexEnd << "line 2: malformed";
    // The count byte says 3, but only the byte 41 stands before the checksum.
    QTest::newRow("count disagrees")
        << HexUpperAddress(2) + ":0300000041FD\n" + HexEnd << "line 2: malformed";
    QTest::newRow("too short") << QByteArray(":0000\n") << "line 1: malformed";
    // A record holds at most 255 data bytes, which makes 520 digits after the colon; this one has
    // 601.
    QTest::newRow("longer than any record") << ":" + QByteArray(600, '0') + "0\n"
                                            << "line 1: malformed record: wrong length";
    QTest::newRow("no colon") << HexUpperAddress(2) + "\n0000000000\n" + HexEnd
                              << "line 3: malformed";
    // ":02000000" fills columns 1 to 9, which puts the NUL in column 10.
    QTest::newRow("NUL in a record") << HexUpperAddress(2) + ":02000000" + '\0' + "1\n" + HexEnd
                                     << "line 2: unexpected character 0x00 in column 10";
    QTest::newRow("NUL at the end") << HexUpperAddress(2) + HexRecord(0, 0, "ab") + HexEnd + '\0'
                                    << "line 4: unexpected character 0x00";
    // Ctrl-Z is accepted only after the end record. Taking it as the end of the text here would
    // drop the data that follows.
    QTest::newRow("Ctrl-Z before the end")
        << HexUpperAddress(2) + "\x1A\n" + HexRecord(0, 0, "ab") + HexEnd
        << "line 2: unexpected character 0x1a";
    QTest::newRow("text after the end record")
        << HexUpperAddress(2) + HexRecord(0, 0, "ok") + HexEnd + "\ngarbage\n"
        << "line 5: text after the end-of-file record";
    QTest::newRow("a second file after the end record")
        << HexUpperAddress(2) + HexRecord(0, 0, "ok") + HexEnd + HexUpperAddress(2) + HexEnd
        << "line 4: text after the end-of-file record";
    // 0x10000 + 0xFFFF is 0x1FFFF, one byte below the area.
    QTest::newRow("below the application area")
        << HexUpperAddress(1) + HexRecord(0, 0xFFFF, "a") + HexEnd
        << "line 2: data at 0x0001FFFF lies outside";
    QTest::newRow("no address record: address 0")
        << HexRecord(0, 0, "a") + HexEnd << "line 1: data at 0x00000000 lies outside";
    // The first of the two bytes still fits at 0x9FFFF; the message names 0x000A0000, the first
    // address that does not.
    QTest::newRow("past the application area")
        << HexUpperAddress(9) + HexRecord(0, 0xFFFF, "ab") + HexEnd
        << "line 2: data at 0x000A0000 lies outside";
    QTest::newRow("conflicting data")
        << HexUpperAddress(2) + HexRecord(0, 0, "ab") + HexRecord(0, 1, "c") + HexEnd
        << "line 3: data at";
    QTest::newRow("unknown record type")
        << HexUpperAddress(2) + HexRecord(6, 0, "") + HexEnd << "line 2: unknown record type";
    // An address record needs two data bytes and this one has a single byte.
    QTest::newRow("bad address record")
        << HexRecord(4, 0, QByteArray(1, 0)) + HexEnd << "line 1: malformed";
    QTest::newRow("no end record")
        << HexUpperAddress(2) + HexRecord(0, 0, "ab") << "end-of-file record";
    QTest::newRow("no data") << HexUpperAddress(2) + HexEnd << "no data";
}

// QFAIL stands inside the try because a parser that returned normally would otherwise let the row
// pass unnoticed.
void TestImage::hexRefused() {
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    // Never taken for a raw image instead.
    QCOMPARE(DetectImageFormat(text), ImageFormat::IntelHex);
    try {
        ParseIntelHex(text);
        QFAIL("accepted");
    } catch (const ImageError& e) {
        QVERIFY2(ErrorText(e).contains(message), qPrintable(ErrorText(e)));
    }
}

// docs/releases.md's way from a raw image to Intel HEX gives the same image back.
void TestImage::hexMadeWithObjcopy() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray raw = ValidHeader() + Pattern(200000); // past three 64 KiB segments
    QVERIFY(WriteFile(dir.filePath("image.bin"), raw));
    QProcess objcopy;
    // A raw file has no addresses, so objcopy would start at 0 and the parser would refuse the
    // data as outside the area; the option moves it to 0x20000.
    objcopy.start("objcopy", {"-I", "binary", "-O", "ihex", "--change-addresses", "0x20000",
                              dir.filePath("image.bin"), dir.filePath("image.hex")});
    QVERIFY(objcopy.waitForFinished(60000));
    QVERIFY2(objcopy.exitCode() == 0, objcopy.readAllStandardError().constData());
    QCOMPARE(DecodeImage(ReadFile(dir.filePath("image.hex"))), raw);
}

// A unit's backup as Intel HEX: read back as it was, gaps of 0xFF left out,
// and read the same by objcopy, a reader not our own.
void TestImage::hexWritten_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("dataRecords");
    QByteArray gap = Pattern(4096);
    // 2048 of the 4096 bytes become blank, and the 2048 left make 128 records of 16 bytes.
    gap.replace(1024, 2048, QByteArray(2048, '\xFF'));
    // The text has 22 bytes: five before the 64 KiB line, then 16 and 1 after it, hence three data
    // records.
    QByteArray across = QByteArray(0x10000 - 5, '\xFF') + "across the 64 KiB line";
    QTest::newRow("one short record") << QByteArray("\x01\x02\x03") << 1;
    QTest::newRow("blank spans left out") << gap << 128;
    // Records never straddle a 64 KiB line: one ends before it, one begins on it.
    QTest::newRow("across 0x30000") << across << 3;
    QTest::newRow("trailing 0xFF cut") << QByteArray("data") + QByteArray(5000, '\xFF') << 1;
    QTest::newRow("all blank") << QByteArray(2048, '\xFF') << 0;
}

void TestImage::hexWritten() {
    QFETCH(QByteArray, image);
    QFETCH(int, dataRecords);
    const QByteArray hex = IntelHexOf(std::span(
        reinterpret_cast<const std::uint8_t*>(image.constData()), std::size_t(image.size())));
    QVERIFY(hex.endsWith(":00000001FF\r\n"));
    // ":10" counts the full 16-byte records and ":0" those with fewer than 16 bytes. The latter
    // include the end record and the address records, which carry no image data and are
    // subtracted.
    QCOMPARE(hex.count(":10") + hex.count(":0") - hex.count(":00000001FF") - hex.count(":02000004"),
             dataRecords);
    QByteArray expected = image;
    // Trailing 0xFF bytes are not written, so the HEX text cannot tell how long the image was; the
    // comparison has to drop them as well.
    while (expected.endsWith('\xFF'))
        expected.chop(1);
    if (expected.isEmpty()) {
        // Nothing to load: refused as an image, as any HEX without data.
        QVERIFY_THROWS_EXCEPTION(ImageError, ParseIntelHex(hex));
        return;
    }
    QCOMPARE(ParseIntelHex(hex), expected);
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.hex"), hex));
    QProcess objcopy;
    // The blank spans have no records, and objcopy would fill them with zeros by default; 0xFF
    // restores what the image held.
    objcopy.start("objcopy", {"-I", "ihex", "-O", "binary", "--gap-fill", "0xFF",
                              dir.filePath("unit.hex"), dir.filePath("unit.bin")});
    QVERIFY(objcopy.waitForFinished(60000));
    QVERIFY2(objcopy.exitCode() == 0, objcopy.readAllStandardError().constData());
    // objcopy starts at the first address given, which is the area's start here
    // only when the first bytes are data.
    if (!image.startsWith('\xFF'))
        QCOMPARE(ReadFile(dir.filePath("unit.bin")), expected);
}

// For a refused row the messages are all parts of one text; for an accepted row there must be one
// per warning, in any order.
void TestImage::imageCheck_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("forceRaw");
    QTest::addColumn<bool>("allowBadHeader");
    QTest::addColumn<QByteArray>("image");     // empty: refused
    QTest::addColumn<QStringList>("messages"); // parts of the refusal or of the warnings

    const QByteArray good = ValidHeader() + Pattern(3000);
    QTest::newRow("raw image") << good << false << false << good << QStringList{};
    QTest::newRow("hex image") << IntelHex(good) << false << false << good << QStringList{};
    QTest::newRow("name length 4")
        << Image(FieldsEnd, "F20A", "V3.1.4") << false << false << QByteArray()
        << QStringList{"application name length byte (offset 16) is "
                       "4, not 5",
                       "--allow-bad-header accepts it"};
    QTest::newRow("both lengths wrong")
        << Image(FieldsEnd, "F20APX", "V3.1") << false << false << QByteArray()
        << QStringList{"offset 16) is 6, not 5; version length byte (offset 22) is 4, not 6"};
    // The unit's flash past a short image reads 0xFF.
    QTest::newRow("too short for a header")
        << QByteArray("\x02\x03", 2) << false << false << QByteArray()
        << QStringList{"offset 16) is 255", "offset 22) is 255"};
    // The same two length faults that refuse an image become one warning each when the header is
    // allowed to be bad.
    QTest::newRow("bad header allowed")
        << OneByteHex << false << true << QByteArray("\xAA")
        << QStringList{"offset 16) is 255, not 5: the unit will report an unknown application",
                       "offset 22) is 255, not 6: the unit will report an unknown application"};
    // The expected bytes are the HEX text itself, unconverted. 58 is the code of ':': an address
    // record of 15 characters and its line break fill offsets 0 to 15, so the next record's colon
    // is at 16.
    QTest::newRow("hex forced raw") << IntelHex(good) << true << true << IntelHex(good)
                                    << QStringList{"is text, taken as raw bytes as --raw asks",
                                                   "offset 16) is 58", "offset 22) is"};
    // Allowing a bad header does not lift the size limits or the HEX rules: this row and the next
    // two set it and are still refused.
    QTest::newRow("empty") << QByteArray() << false << true << QByteArray()
                           << QStringList{"empty file"};
    QTest::newRow("over the application area")
        << good + QByteArray(int(FirmwareImageSize), '\x01') << false << true << QByteArray()
        << QStringList{"more than the 524288 bytes of the application area"};
    QTest::newRow("bad hex, header allowed")
        << HexUpperAddress(2) + HexRecord(0, 0, good.left(16)) + ":0000\n" + HexEnd << false << true
        << QByteArray() << QStringList{"line 3: malformed"};
}

void TestImage::imageCheck() {
    QFETCH(QByteArray, content);
    QFETCH(bool, forceRaw);
    QFETCH(bool, allowBadHeader);
    QFETCH(QByteArray, image);
    QFETCH(QStringList, messages);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("image");
    QVERIFY(WriteFile(path, content));
    const ImageOptions options{forceRaw ? ImageFormat::Raw : ImageFormat::Detect, allowBadHeader};
    QString said;
    try {
        const CheckedImage checked = LoadCheckedImage(path, options);
        // An empty expected image marks a refusal, so reaching this point with one means the file
        // was wrongly accepted; the catch block checks the reverse.
        QVERIFY2(!image.isEmpty(), "accepted");
        QCOMPARE(checked.bytes, image);
        // The count is compared as well, since the search at the end would not notice an extra
        // warning.
        QCOMPARE(checked.warnings.size(), messages.size());
        for (const QString& w : checked.warnings)
            QVERIFY2(w.contains(path), qPrintable(w));
        said = checked.warnings.join('\n');
    } catch (const ImageError& e) {
        QVERIFY2(image.isEmpty(), qPrintable(ErrorText(e)));
        said = ErrorText(e);
        // The refusal must open with the file's path, so that the user knows which file it is
        // about.
        QVERIFY2(said.startsWith(QStringLiteral("image \"%1\": ").arg(path)), qPrintable(said));
    }
    for (const QString& m : messages)
        QVERIFY2(said.contains(m), qPrintable(said));
}

// A raw image may begin with ':': the guess reads it as Intel HEX and refuses
// it, saying how to have it read as raw; told, it is read as it is.
void TestImage::rawImageBeginningWithAColon() {
    QByteArray raw = ValidHeader();
    raw[0] = ':';
    try {
        DecodeImage(raw);
        QFAIL("a raw image beginning with ':' was taken for Intel HEX");
    } catch (const ImageError& e) {
        // The hint must close the message, after the parser's own reason.
        QVERIFY2(ErrorText(e).endsWith("; use --raw if this is a raw image"),
                 qPrintable(ErrorText(e)));
    }
    QCOMPARE(DecodeImage(raw, ImageFormat::Raw), raw);
    // Forced to Intel HEX, the refusal has no hint: the technician chose.
    try {
        DecodeImage(raw, ImageFormat::IntelHex);
        QFAIL("not Intel HEX, yet read as such");
    } catch (const ImageError& e) {
        QVERIFY(!ErrorText(e).contains("--raw"));
    }
}

// Nothing here opens a window, so the tests run without a display.
QTEST_GUILESS_MAIN(TestImage)
#include "tst_image.moc"
