// Bootloader messages, the wire transform, header parsing and the payload record.
#include "BuildSettings.h"
#include "Files.h"
#include "PayloadChecks.h"
#include "ProgramState.h"
#include "TestImage.h"
#include "core/Globals.h"
#include "update/BootProtocol.h"
#include "update/Payload.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {
// Exchanges the two halves of a byte, 0x3C to 0xC3. Doing it twice gives the byte back, which lets
// the same function encode and decode.
std::uint8_t Swap(std::uint8_t x) {
    return static_cast<std::uint8_t>((x << 4) | (x >> 4));
}
// The top bit comes back in at the bottom, so no bit is lost: 0x81 becomes 0x03. Eight steps
// restore the byte.
std::uint8_t RotateLeft(std::uint8_t k, int n = 1) {
    for (int i = 0; i < n; ++i)
        k = static_cast<std::uint8_t>((k << 1) | (k >> 7));
    return k;
}

// What the unit does with a received data byte: undoes the transform.
QByteArray DecodeData(const std::uint8_t* wire, std::size_t n) {
    // The sender XORs with the key and then swaps, so the swap must be undone first. With key
    // 0x5A, plain 0x12 becomes 0x48 and goes out as 0x84; swapping gives 0x48 and the XOR 0x12
    // again. The key starts afresh in each call, so decoding has to begin at the first data byte.
    QByteArray plain;
    std::uint8_t key = KeySeed;
    for (std::size_t i = 0; i < n; ++i) {
        plain.append(static_cast<char>(Swap(wire[i]) ^ key));
        key = RotateLeft(key);
    }
    return plain;
}

// What the unit sends for a plain header: the first 128 bytes encoded so that
// the forward transform restores them.
std::array<std::uint8_t, ReadReplySize> EncodeReply(const QByteArray& plain) {
    // Bytes that the plain header does not reach stay 0xFF.
    std::array<std::uint8_t, ReadReplySize> reply;
    reply.fill(0xFF);
    // The copy stops at 256 bytes, so a longer plain header cannot run past the reply.
    std::copy(plain.begin(), plain.begin() + std::min<qsizetype>(plain.size(), 256), reply.begin());
    std::uint8_t key = KeySeed;
    // Only the first half of the 256 header bytes is encoded; the rest stays plain. The key moves
    // on with each byte, as it does on the receiving side.
    for (std::size_t i = 0; i < 128; ++i) {
        reply[i] = Swap(reply[i]) ^ key;
        key = RotateLeft(key);
    }
    return reply;
}

// Lowest byte first: 0x12345678 becomes 78 56 34 12. The cast keeps just the low 8 bits of each
// shifted value.
QByteArray Le32(std::uint32_t v) {
    QByteArray b;
    for (int s = 0; s < 32; s += 8)
        b.append(static_cast<char>(v >> s));
    return b;
}

// XOR with a mask that depends only on the position, so masking a second time gives the image
// back.
QByteArray Masked(const QByteArray& image) {
    QByteArray m = image;
    for (qsizetype j = 0; j < m.size(); ++j)
        m[j] = static_cast<char>(static_cast<std::uint8_t>(m[j]) ^ PayloadMask(std::size_t(j)));
    return m;
}

// Marker, length field, check field and the masked image; `length` overrides
// L. The check is 0, as packers wrote before the field held the image's CRC-32.
QByteArray Record(const QByteArray& image, qint64 length = -1, std::uint32_t check = 0) {
    // The fields before the payload take 5 + 4 + 4 = 13 bytes, the offset other tests use. A
    // negative length means the real size; the 64-bit parameter lets 0xFFFFFFFF be passed as a
    // length and still differ from -1.
    return PayloadMarker() +
           Le32(length < 0 ? std::uint32_t(image.size()) : std::uint32_t(length)) + Le32(check) +
           Masked(image);
}

std::uint32_t CrcOf(const QByteArray& bytes) {
    return Crc32(
        {reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())});
}

// A record as f20-pack writes it now, with the image's CRC-32.
QByteArray CheckedRecord(const QByteArray& image) {
    // The CRC is taken over the plain image, not over the masked bytes that the record holds.
    return Record(image, -1, CrcOf(image));
}

// The record with `count` payload bytes changed after packing, as a bad
// download or a failing disk changes them.
QByteArray Flipped(QByteArray record, int count) {
    // Skips the 13 header bytes and changes payload bytes 1000, 1007, 1014 and so on, so the
    // payload must reach past the last of them. XOR with 0x10 changes a byte whatever its value.
    // The record is passed by value, so the caller's copy stays intact.
    for (int i = 0; i < count; ++i)
        record[13 + 1000 + 7 * i] = char(record[13 + 1000 + 7 * i] ^ 0x10);
    return record;
}

using testimage::Header;
using testimage::Pattern;

// A Windows program as a signing tool leaves it: PE headers (PE32+, no
// sections), `body` (the program and its record), zeros up to the table's
// alignment, then a certificate table of one entry of `entryType` holding
// `signature`, named by the header's security directory.
struct SignedFile {
    QByteArray bytes;
    qsizetype tableAt = 0;
    qsizetype directoryAt = 0; // the security directory's two fields
};

void PutLe(QByteArray& bytes, qsizetype at, int width, std::uint64_t value) {
    for (int i = 0; i < width; ++i)
        bytes[at + i] = char(value >> (8 * i));
}

SignedFile SignedProgram(const QByteArray& body, const QByteArray& signature = QByteArray(900, 's'),
                         std::uint16_t entryType = 2) {
    constexpr qsizetype PeAt = 0x40, OptionalAt = PeAt + 24, OptionalSize = 240;
    QByteArray bytes(OptionalAt + OptionalSize, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    PutLe(bytes, 0x3C, 4, PeAt);
    bytes.replace(PeAt, 4, QByteArray("PE\0\0", 4));
    PutLe(bytes, PeAt + 4, 2, 0x8664);
    PutLe(bytes, PeAt + 4 + 16, 2, OptionalSize);
    PutLe(bytes, PeAt + 4 + 18, 2, 0x0022);
    PutLe(bytes, OptionalAt, 2, 0x20B);
    PutLe(bytes, OptionalAt + 108, 4, 16);
    bytes += body;
    bytes.append(int((8 - bytes.size() % 8) % 8), '\0');
    SignedFile file{bytes, bytes.size(), OptionalAt + 112 + 4 * 8};
    QByteArray entry(8, '\0');
    PutLe(entry, 0, 4, std::uint64_t(8 + signature.size()));
    PutLe(entry, 4, 2, 0x0200);
    PutLe(entry, 6, 2, entryType);
    entry += signature;
    entry.append(int((8 - entry.size() % 8) % 8), '\0');
    file.bytes += entry;
    PutLe(file.bytes, file.directoryAt, 4, std::uint64_t(file.tableAt));
    PutLe(file.bytes, file.directoryAt + 4, 4, std::uint64_t(entry.size()));
    return file;
}

// The image a search found; empty when it found none.
QByteArray FoundImage(const CarriedFirmware& carried) {
    return carried.Found() ? carried.Found()->Image() : QByteArray();
}

} // namespace

class TestUpdate : public QObject {
    Q_OBJECT
private slots:
    void wireTransform_data();
    void wireTransform();
    void sums_data();
    void sums();
    void writeBlock_data();
    void writeBlock();
    void parseHeader_data();
    void parseHeader();
    void locatePayload_data();
    void locatePayload();
    void crc32_data();
    void crc32();
    void firmwareFitsTheApplicationArea();
    void recordCheck_data();
    void recordCheck();
    void uncheckedRecord();
    void signedProgram_data();
    void signedProgram();
    void maskRepeatsEvery256Bytes();
    void unreadableFileThrows_data();
    void unreadableFileThrows();
    void embeddedVersion_data();
    void embeddedVersion();
    void markerAbsentFromPrograms_data();
    void markerAbsentFromPrograms();
    void programStateIsOneStruct();
};

void TestUpdate::wireTransform_data() {
    QTest::addColumn<int>("key");
    // 0x00 and 0xFF are unchanged by the rotation, 0x80 needs its top bit carried round, and
    // KeySeed is the key that real transfers start with.
    for (int key : {0x00, 0x01, 0x5A, 0x80, 0xA5, 0xC3, 0xFF, int(KeySeed)})
        QTest::addRow("key %02x", key) << key;
}

void TestUpdate::wireTransform() {
    QFETCH(int, key);
    const auto k0 = static_cast<std::uint8_t>(key);

    std::uint8_t k = k0;
    // A data byte equal to the key cancels out to 0 whatever the swap does, and the call moves the
    // key on by one rotation.
    QCOMPARE(WireTransform(k0, k), 0x00);
    QCOMPARE(k, RotateLeft(k0));
    // With the top bit set, a plain shift would lose it; it has to come back as the lowest bit.
    if (k0 & 0x80)
        QVERIFY(k & 0x01);

    k = k0;
    // Data 0 leaves just the swapped key, which shows that the swap follows the XOR: key 0x5A must
    // give 0xA5.
    QCOMPARE(WireTransform(0x00, k), Swap(k0));

    k = k0;
    for (int i = 0; i < 8; ++i)
        WireTransform(0x3C, k);
    // Eight rotations of an 8-bit key bring it back, and the data byte has no influence on it.
    QCOMPARE(k, k0);
}

void TestUpdate::sums_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("sumA");
    // 1024 ones add up to 0x400, and only the low byte, 0x00, is kept.
    QTest::newRow("1024 x 01") << QByteArray(1024, '\x01') << 0x00;
    QByteArray one(1024, '\0');
    one[700] = '\x7F';
    QTest::newRow("single 7F") << one << 0x7F;
    QByteArray mixed(1024, '\0');
    mixed[0] = '\xFF';
    mixed[1] = '\x02';
    // 0xFF + 0x02 is 0x101 and the sum keeps 0x01. The carry is dropped; adding it back in would
    // give 0x02.
    QTest::newRow("carry wraps") << mixed << 0x01;
}

void TestUpdate::sums() {
    QFETCH(QByteArray, data);
    QFETCH(int, sumA);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                              std::size_t(data.size()));
    QCOMPARE(SumA(bytes), sumA);
    // The second sum is the first plus a constant. The addition is done as int, so the cast is
    // needed to wrap it at 256.
    QCOMPARE(SumB(bytes), std::uint8_t(sumA + CheckSeed));
}

void TestUpdate::writeBlock_data() {
    QTest::addColumn<quint32>("address");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("0x00020400 ones") << quint32(0x00020400) << QByteArray(1024, '\x01');
    QTest::newRow("0x0009FC00 pattern") << quint32(0x0009FC00) << Pattern(1024, 7);
    // Four different address bytes reveal any mistake in their order.
    QTest::newRow("0x12345678 zeros") << quint32(0x12345678) << QByteArray(1024, '\0');
}

void TestUpdate::writeBlock() {
    QFETCH(quint32, address);
    QFETCH(QByteArray, data);
    std::array<std::uint8_t, BlockSize> plain;
    std::copy(data.begin(), data.end(), plain.begin());

    std::array<std::uint8_t, WriteBlockSize> packet;
    packet.fill(0xEE);
    BuildWriteBlock(packet, address, plain);

    QCOMPARE(packet[0], 0x57);
    QCOMPARE(packet[1], std::uint8_t(address >> 24));
    QCOMPARE(packet[2], std::uint8_t(address >> 16));
    QCOMPARE(packet[3], std::uint8_t(address >> 8));
    QCOMPARE(packet[4], std::uint8_t(address));
    QCOMPARE(DecodeData(packet.data() + 5, BlockSize), data);
    QCOMPARE(packet[1029], SumA(plain));
    QCOMPARE(packet[1030], std::uint8_t(SumA(plain) + CheckSeed));

    // Each block starts the key register afresh: built again, the packet is the same.
    std::array<std::uint8_t, WriteBlockSize> again;
    BuildWriteBlock(again, address, plain);
    QVERIFY(again == packet);
}

void TestUpdate::parseHeader_data() {
    QTest::addColumn<QByteArray>("plain");
    // A flag of its own separates a field that is absent from one that is present but empty.
    QTest::addColumn<bool>("hasName");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("hasVersion");
    QTest::addColumn<QByteArray>("version");

    // The last two arguments are the length bytes. A name is taken only with length 5 and a
    // version only with length 6, and each is judged without regard to the other.
    QTest::newRow("both") << Header("F20AP", "V2.0.1", 5, 6) << true << QByteArray("F20AP") << true
                          << QByteArray("V2.0.1");
    QTest::newRow("name only") << Header("F22AP", "V2.0.1x", 5, 7) << true << QByteArray("F22AP")
                               << false << QByteArray();
    QTest::newRow("version only") << Header("F20APP", "01.23a", 6, 6) << false << QByteArray()
                                  << true << QByteArray("01.23a");
    QTest::newRow("neither") << Header("", "", 0xFF, 0xFF) << false << QByteArray() << false
                             << QByteArray();
    // The length byte decides, not the text: five readable characters are ignored when it says 4.
    QTest::newRow("name length 4, readable text")
        << Header("ABCDE", "V1.0.0", 4, 6) << false << QByteArray() << true << QByteArray("V1.0.0");
    // The name contains a zero byte, so its size is given explicitly; otherwise the literal would
    // end there. Values above 0x7F must come through unchanged.
    QTest::newRow("8-bit characters kept")
        << Header(QByteArray("\xE9\x80\x00\xFFZ", 5), "\xA0\xB1\xC2\xD3\xE4\xF5", 5, 6) << true
        << QByteArray("\xE9\x80\x00\xFFZ", 5) << true << QByteArray("\xA0\xB1\xC2\xD3\xE4\xF5");
}

void TestUpdate::parseHeader() {
    QFETCH(QByteArray, plain);
    QFETCH(bool, hasName);
    QFETCH(QByteArray, name);
    QFETCH(bool, hasVersion);
    QFETCH(QByteArray, version);

    const auto reply = EncodeReply(plain);
    // The copy is compared at the end to prove that parsing does not decode the header in the
    // caller's buffer.
    const auto received = reply;
    const DeviceHeader header = ParseDeviceHeader(reply);
    QCOMPARE(header.name.has_value(), hasName);
    if (hasName)
        QCOMPARE(*header.name, name);
    QCOMPARE(header.version.has_value(), hasVersion);
    if (hasVersion)
        QCOMPARE(*header.version, version);
    QVERIFY(reply == received);
}

void TestUpdate::locatePayload_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QByteArray>("image");

    const QByteArray image = Pattern(3000, 1);
    const QByteArray marker = PayloadMarker();

    QTest::newRow("record at offset 0") << Record(image) << true << image;
    // The pattern could contain the marker by chance, so it is overwritten with text of the same
    // length. The first marker in the file is then the record's own.
    QTest::newRow("record after the program")
        << Pattern(5000, 2).replace(marker, "xxxxx") + Record(image) << true << image;
    QTest::newRow("two records, first wins")
        << Record(image) + Record(Pattern(100, 3)) << true << image;
    // An empty image is still a record: found is true, which sets it apart from a file without
    // one.
    QTest::newRow("L = 0") << Record({}) << true << QByteArray();
    QTest::newRow("full application area")
        << Record(Pattern(int(MaxPayloadSize), 4)) << true << Pattern(int(MaxPayloadSize), 4);
    QTest::newRow("no marker") << Pattern(2000, 5).replace(marker, "xxxxx") << false
                               << QByteArray();
    QTest::newRow("empty file") << QByteArray() << false << QByteArray();
    QTest::newRow("marker ends at last byte")
        << QByteArray(100, 'a') + marker << false << QByteArray();
    QTest::newRow("file is the marker") << marker << false << QByteArray();
    // Eight bytes hold the marker and three of the four length bytes. The next row keeps twelve,
    // so there the check field lacks its last byte.
    QTest::newRow("length field cut")
        << QByteArray(10, 'a') + Record(image).left(8) << false << QByteArray();
    QTest::newRow("32-bit field cut") << Record(image).left(12) << false << QByteArray();
    QTest::newRow("payload one byte short") << Record(image).chopped(1) << false << QByteArray();
    // The file holds all the bytes that the length promises, so only the size limit can refuse
    // this one.
    QTest::newRow("L above the application area")
        << Record(Pattern(int(MaxPayloadSize) + 1, 6)) << false << QByteArray();
    // In 32 bits this length plus the 13 header bytes would wrap to 12 and seem to fit, so the
    // bounds check must not overflow.
    QTest::newRow("L = 0xFFFFFFFF") << Record(image, 0xFFFFFFFF) << false << QByteArray();
    // The first marker settles the result. The search does not go on to a later record, even a
    // good one.
    QTest::newRow("damaged first record hides the second")
        << Record(image, 0x7FFFFFFF) + Record(image) << false << QByteArray();

    // The first 4,194,305 bytes are read, and the end of a longer file, where
    // a record appended to a large program (a static Windows build) sits.
    const QByteArray small = Pattern(200, 8);
    // With this filler the record's last byte is the last one within the limit. One more filler
    // byte pushes it just outside, and then only the read of the file's end can find the record
    // whole.
    const qsizetype fill = qsizetype(ProgramReadLimit) - Record(small).size();
    QTest::newRow("record ends at the read limit")
        << QByteArray(fill, '\0') + Record(small) << true << small;
    QTest::newRow("record appended past the read limit")
        << QByteArray(fill + 1, '\0') + Record(small) << true << small;
    QTest::newRow("whole application area appended to a large program")
        << QByteArray(qsizetype(ProgramReadLimit) * 2, '\0') +
               Record(Pattern(int(MaxPayloadSize), 4))
        << true << Pattern(int(MaxPayloadSize), 4);
    // The zeros behind the record are as long as the largest possible record, so it lies neither
    // wholly in the front part nor in the end part.
    QTest::newRow("record past the read limit, not at the end")
        << QByteArray(fill + 1, '\0') + Record(small) +
               QByteArray(qsizetype(PayloadHeaderSize + MaxPayloadSize), '\0')
        << false << QByteArray();
}

void TestUpdate::locatePayload() {
    QFETCH(QByteArray, file);
    QFETCH(bool, found);
    QFETCH(QByteArray, image);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("program");
    QVERIFY(WriteFile(path, file));

    const CarriedFirmware result = LocatePayload(path);
    QCOMPARE(result.Found() != nullptr, found);
    QCOMPARE(FoundImage(result), image);
}

void TestUpdate::crc32_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<std::uint32_t>("crc");
    QTest::newRow("nothing") << QByteArray() << 0u;
    // The published check value of the common CRC-32; another polynomial, bit order or final XOR
    // would not give it.
    QTest::newRow("check string") << QByteArray("123456789") << 0xCBF43926u;
    QTest::newRow("one byte") << QByteArray("a") << 0xE8B7BE43u;
    QTest::newRow("all 0xFF block") << QByteArray(1024, '\xFF') << 0xB83AFFF4u;
}

void TestUpdate::crc32() {
    QFETCH(QByteArray, bytes);
    QFETCH(std::uint32_t, crc);
    QCOMPARE(CrcOf(bytes), crc);
}

// No firmware is ever more than the unit holds: one byte over the application
// area is refused, whoever made the bytes; what it keeps is exactly what it was given.
void TestUpdate::firmwareFitsTheApplicationArea() {
    QVERIFY(!Firmware::Of(QByteArray(qsizetype(FirmwareImageSize) + 1, '\x5A')));
    QVERIFY(!Firmware::OfRecord(QByteArray(qsizetype(FirmwareImageSize) + 1, '\x5A'), 0));
    const QByteArray whole = Pattern(qsizetype(FirmwareImageSize), 3);
    const std::optional<Firmware> firmware = Firmware::Of(whole);
    QVERIFY(firmware);
    QCOMPARE(firmware->Image(), whole);
    QCOMPARE(firmware->Crc(), CrcOf(whole));
    QVERIFY(!firmware->Unchecked());
    QCOMPARE(Firmware::Of(QByteArray("abc"))->Sha256(),
             QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// The check field: a record whose image no longer has the CRC-32 it was packed
// with is damaged and nothing of it is used; 0 is a record packed before the
// check, used unchecked.
void TestUpdate::recordCheck_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("found");
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<bool>("unchecked");
    QTest::addColumn<QByteArray>("image");

    const QByteArray image = Pattern(3000, 1);
    QTest::newRow("check matches") << CheckedRecord(image) << true << false << false << image;
    // Flipped bytes under a check of 0 cannot be told: the record is used,
    // and says it was not checked.
    QByteArray flippedImage = image;
    for (int i = 0; i < 3; ++i)
        flippedImage[1000 + 7 * i] = char(flippedImage[1000 + 7 * i] ^ 0x10);
    QTest::newRow("check 0 with payload bytes flipped")
        << Flipped(Record(image), 3) << true << false << true << flippedImage;
    QTest::newRow("check 0: packed before the check")
        << Record(image) << true << false << true << image;
    QTest::newRow("three payload bytes flipped")
        << Flipped(CheckedRecord(image), 3) << false << true << false << QByteArray();
    QTest::newRow("one bit of the check flipped")
        << Record(image, -1, CrcOf(image) ^ 0x00010000u) << false << true << false << QByteArray();
    QTest::newRow("L = 0 with its check")
        << CheckedRecord(QByteArray()) << true << false << false << QByteArray();
    QTest::newRow("damaged first record hides a good second one")
        << Flipped(CheckedRecord(image), 1) + CheckedRecord(image) << false << true << false
        << QByteArray();
    // Found in the program's last part: the damage is told there too.
    const QByteArray small = Pattern(2000, 8);
    QTest::newRow("damaged record appended past the read limit")
        << QByteArray(qsizetype(ProgramReadLimit), '\0') + Flipped(CheckedRecord(small), 2) << false
        << true << false << QByteArray();
}

void TestUpdate::recordCheck() {
    QFETCH(QByteArray, file);
    QFETCH(bool, found);
    QFETCH(bool, damaged);
    QFETCH(bool, unchecked);
    QFETCH(QByteArray, image);

    QTemporaryDir dir;
    const QString path = dir.filePath("program");
    QVERIFY(WriteFile(path, file));
    const CarriedFirmware result = LocatePayload(path);
    QCOMPARE(result.Found() != nullptr, found);
    QCOMPARE(result.Damaged(), damaged);
    QCOMPARE(result.Found() && result.Found()->Unchecked(), unchecked);
    if (found)
        QCOMPARE(result.Found()->Crc(), CrcOf(image));
    QCOMPARE(FoundImage(result), image);
}

// A record found with a check field of 0 says it was not checked; one with
// its check, or none found, does not.
void TestUpdate::uncheckedRecord() {
    const auto locate = [](const QByteArray& file) {
        return LocatePayload(std::span(reinterpret_cast<const std::uint8_t*>(file.constData()),
                                       std::size_t(file.size())));
    };
    const QByteArray image = Pattern(3000, 2);
    const auto unchecked = [&](const QByteArray& file) {
        const CarriedFirmware carried = locate(file);
        return carried.Found() && carried.Found()->Unchecked();
    };
    QVERIFY(unchecked(Record(image)));
    QVERIFY(!unchecked(CheckedRecord(image)));
    QVERIFY(!unchecked(Flipped(CheckedRecord(image), 3)));
    QVERIFY(!unchecked(QByteArray(64, 'x')));
}

// A signed Windows program ends in its certificate table: the record before it
// is found wherever the search would find it unsigned, and nothing in the
// table or after it is taken for a record. A table that is not where or what a
// signing tool leaves makes the program damaged, never a source of firmware.
void TestUpdate::signedProgram_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("found");
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<QByteArray>("image");

    const QByteArray image = Pattern(3001, 5);
    const QByteArray good = SignedProgram(Pattern(5000, 6) + CheckedRecord(image)).bytes;
    QTest::newRow("record before the table") << good << true << false << image;
    // The static updater: its record at the end of a program larger than the
    // part read from the start, then up to 7 bytes of padding and the table.
    const QByteArray full = Pattern(int(MaxPayloadSize), 7);
    QTest::newRow("whole application area at the end of a large program")
        << SignedProgram(QByteArray(qsizetype(ProgramReadLimit) + 3, '\0') + CheckedRecord(full))
               .bytes
        << true << false << full;
    QTest::newRow("unsigned: a zero security directory") << [&] {
        SignedFile f = SignedProgram(CheckedRecord(image));
        PutLe(f.bytes, f.directoryAt, 8, 0);
        return f.bytes;
    }() << true << false << image;
    // What lies in the table is a signature's, whatever its bytes say.
    QTest::newRow("a record-like signature")
        << SignedProgram(Pattern(5000, 6), CheckedRecord(image)).bytes << false << false
        << QByteArray();
    QTest::newRow("large program, record-like signature")
        << SignedProgram(QByteArray(qsizetype(ProgramReadLimit) + 3, '\0'), CheckedRecord(image))
               .bytes
        << false << false << QByteArray();

    const auto damagedRow = [](const char* name, const QByteArray& file) {
        QTest::newRow(name) << file << false << true << QByteArray();
    };
    damagedRow("bytes appended after signing", good + CheckedRecord(image));
    damagedRow("a record packed after signing",
               SignedProgram(Pattern(5000, 6)).bytes + CheckedRecord(image));
    damagedRow("table cut short", good.left(good.size() - 8));
    const auto edited = [&good](int field, std::uint64_t value) {
        QByteArray bytes = good;
        PutLe(bytes, SignedProgram({}).directoryAt + field, 4, value);
        return bytes;
    };
    const std::uint64_t tableAt =
        std::uint64_t(SignedProgram(Pattern(5000, 6) + CheckedRecord(image)).tableAt);
    damagedRow("table past the end", edited(4, std::uint64_t(good.size())));
    damagedRow("table start not aligned", edited(0, tableAt + 4));
    damagedRow("table inside the headers", edited(0, 8));
    damagedRow("table of 4 GiB", edited(4, 0xFFFFFFF8u));
    damagedRow("size without a place", edited(0, 0));
    damagedRow(
        "a foreign entry (an X.509 certificate)",
        SignedProgram(Pattern(5000, 6) + CheckedRecord(image), QByteArray(900, 's'), 1).bytes);
    QByteArray longEntry = good;
    PutLe(longEntry, qsizetype(tableAt), 4, std::uint64_t(good.size()));
    damagedRow("an entry longer than the table", longEntry);
    QByteArray shortEntry = good;
    PutLe(shortEntry, qsizetype(tableAt), 4, 4);
    damagedRow("an entry shorter than its header", shortEntry);
}

void TestUpdate::signedProgram() {
    QFETCH(QByteArray, file);
    QFETCH(bool, found);
    QFETCH(bool, damaged);
    QFETCH(QByteArray, image);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("program.exe");
    QVERIFY(WriteFile(path, file));
    const CarriedFirmware fromFile = LocatePayload(path);
    const CarriedFirmware fromBytes = LocatePayload(ImageBytes(file));
    for (const CarriedFirmware* result : {&fromFile, &fromBytes}) {
        QCOMPARE(result->Found() != nullptr, found);
        QCOMPARE(result->Damaged(), damaged);
        QCOMPARE(FoundImage(*result), image);
        if (found)
            QCOMPARE(result->offset, std::uint64_t(file.indexOf(CheckedRecord(image))));
    }
}

void TestUpdate::maskRepeatsEvery256Bytes() {
    for (std::size_t j = 0; j < 256; ++j) {
        // The XOR comes first and the addition second, cut to 8 bits, so only the low byte of the
        // position matters.
        QCOMPARE(PayloadMask(j), std::uint8_t((j ^ MaskXor) + MaskAdd));
        QCOMPARE(PayloadMask(j + 256), PayloadMask(j));
        // A distant position, 256 * 2047 = 524032, must give the same mask as the first period.
        QCOMPARE(PayloadMask(j + 256 * 2047), PayloadMask(j));
    }
    // A constant image gives a payload that repeats with the same period.
    const QByteArray payload = Record(QByteArray(700, '\x42')).mid(13);
    QCOMPARE(payload.mid(256, 256), payload.left(256));
    // Guards against a mask that does nothing, which would pass the comparison above.
    QVERIFY(payload.left(256) != QByteArray(256, '\x42'));
}

void TestUpdate::unreadableFileThrows_data() {
    QTest::addColumn<QString>("which");
    QTest::newRow("missing file") << "missing";
    // A directory exists but cannot be read as a program, so a test for existence alone would not
    // be enough.
    QTest::newRow("directory") << "dir";
}

void TestUpdate::unreadableFileThrows() {
    QFETCH(QString, which);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = which == "dir" ? dir.path() : dir.filePath("no-such-program");
    try {
        LocatePayload(path);
        // Reached only if the call returns normally; an unreadable file must not look like a
        // program without a record.
        QFAIL("no exception");
    } catch (const EInOutError& e) {
        // The message has to name the path, so the user can tell which file could not be read.
        QVERIFY2(QString::fromStdString(e.what()).contains(path), e.what());
    }
}

void TestUpdate::embeddedVersion_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray ff3(3, '\xFF');
    QTest::newRow("6") << 6 << 1024 << QByteArray("V1.2.3");
    QTest::newRow("3") << 3 << 1024 << QByteArray("V1.");
    QTest::newRow("0") << 0 << 1024 << QByteArray();
    QTest::newRow("9 shows the first 6") << 9 << 1024 << QByteArray("V1.2.3");
    QTest::newRow("255 shows the first 6") << 255 << 1024 << QByteArray("V1.2.3");
    // The image is 0xFF beyond a short payload, and so is the text.
    QTest::newRow("6, L = 26") << 6 << 26 << QByteArray("V1.") + ff3;
    QTest::newRow("9, L = 26") << 9 << 26 << QByteArray("V1.") + ff3;
    QTest::newRow("3, L = 26") << 3 << 26 << QByteArray("V1.");
    QTest::newRow("6, L = 23: nothing of the text") << 6 << 23 << QByteArray(6, '\xFF');
    QTest::newRow("L = 22: the length byte is 0xFF") << 6 << 22 << QByteArray(6, '\xFF');
    QTest::newRow("L = 0") << 6 << 0 << QByteArray(6, '\xFF');
}

void TestUpdate::embeddedVersion() {
    QFETCH(int, length);
    QFETCH(int, imageSize);
    QFETCH(QByteArray, expected);
    QByteArray image(1024, '\xFF');
    image[22] = static_cast<char>(length);
    image.replace(23, 9, "V1.2.3XYZ");
    QCOMPARE(EmbeddedVersionText(image.left(imageSize)), expected);
}

void TestUpdate::markerAbsentFromPrograms_data() {
    QTest::addColumn<QString>("path");
    // The path depends on F20_BUILD_DIR, which must be set in the environment of the test.
    QTest::newRow("f20-updater") << qEnvironmentVariable("F20_BUILD_DIR") + "/f20-updater";
    // This test links the record code and builds the marker.
    QTest::newRow("this test") << QCoreApplication::applicationFilePath();
}

void TestUpdate::markerAbsentFromPrograms() {
    QFETCH(QString, path);
    const QByteArray marker = PayloadMarker();
    QCOMPARE(marker.size(), 5);
    // The marker is checked in two pieces because this program is itself searched: the whole text
    // as one literal would put the marker into its file.
    QCOMPARE(marker.at(0), 'H');
    QCOMPARE(marker.mid(1), QByteArray("TRSX"));
    VerifyNoPayloadRecord(path);
}

// Every name of the program-wide state is its own member of Globals: a value set
// through a name is in that member alone, and one assignment resets them all.
void TestUpdate::programStateIsOneStruct() {
    ProgramStateGuard guard;
    UpdateMode = true;
    PortIndex = 3;
    const ProgramState& g = Globals;
    QVERIFY(g.UpdateMode);
    QCOMPARE(g.PortIndex, 3);

    Globals = ProgramState{};
    QVERIFY(!UpdateMode);
    QCOMPARE(PortIndex, 0);
}

// Runs the tests with a QCoreApplication, so no display is needed. The include below brings in the
// moc output, which has to be compiled here because the class is declared in this source file.
QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"
