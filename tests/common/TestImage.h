#pragma once
// Firmware images for tests, made from the image format alone and not from the
// program's code, so that a wrong offset there shows: the application header
// naming the application and version the unit reports, a pattern, blank blocks,
// and the same as Intel HEX.
#include <QByteArray>
#include <QList>

#include <cstdint>

namespace testimage {

// The application header at the start of an image: a length byte before each text.
inline constexpr int NameLengthAt = 16;
inline constexpr int NameAt = 17;
inline constexpr int NameWidth = 5;
inline constexpr int VersionLengthAt = 22;
inline constexpr int VersionAt = 23;
inline constexpr int VersionWidth = 6;
inline constexpr int FieldsEnd = VersionAt + VersionWidth; // the shortest image with a header
inline constexpr int HeaderBytes = 256;                    // what the unit returns for a read
inline constexpr int BlockBytes = 1024;                    // the unit's unit of writing
inline constexpr std::uint32_t LoadAddress = 0x00020000;   // where an image's first byte belongs

// `size` bytes holding every byte value and no blank block; patterns of
// different seeds (modulo 256) differ in every byte, so that what was written
// over an older image shows.
inline QByteArray Pattern(int size, int seed = 0) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / BlockBytes + seed) & 0xFF);
    return bytes;
}

// Writes the header's fields into `image` (at least FieldsEnd bytes). Each length
// byte is as given, by default the length of its text, so that a text of the
// wrong length makes a header the unit cannot name; each text is cut to its
// field or padded with NULs.
inline void PutHeader(QByteArray& image, const QByteArray& name, const QByteArray& version,
                      int nameLength = -1, int versionLength = -1) {
    image[NameLengthAt] = char(nameLength < 0 ? name.size() : nameLength);
    image.replace(NameAt, NameWidth, name.leftJustified(NameWidth, '\0', true));
    image[VersionLengthAt] = char(versionLength < 0 ? version.size() : versionLength);
    image.replace(VersionAt, VersionWidth, version.leftJustified(VersionWidth, '\0', true));
}

// The first 256 bytes of a unit's flash; around the fields a pattern unlike
// that of an Image of the default seed.
inline QByteArray Header(const QByteArray& name, const QByteArray& version, int nameLength = -1,
                         int versionLength = -1) {
    QByteArray header = Pattern(HeaderBytes, 0x80);
    PutHeader(header, name, version, nameLength, versionLength);
    return header;
}

// Fills block `block` of `image` with 0xFF, as far as the image reaches.
inline void BlankOut(QByteArray& image, int block) {
    const int from = block * BlockBytes;
    const int n = qMin(BlockBytes, int(image.size()) - from);
    if (n > 0)
        image.replace(from, n, QByteArray(n, '\xFF'));
}

// Whether block `block` of `image` is all 0xFF, as erased flash is: such a
// block is not sent. A block past the image's end is blank.
inline bool IsBlank(const QByteArray& image, int block) {
    const QByteArray bytes = image.mid(qsizetype(block) * BlockBytes, BlockBytes);
    return bytes.count('\xFF') == bytes.size();
}

// `size` bytes of the pattern of `seed` with a header naming `name` and
// `version` (where the image is long enough to hold one) and the listed blocks
// blank.
inline QByteArray Image(int size, const QByteArray& name, const QByteArray& version,
                        const QList<int>& blankBlocks = {}, int seed = 0) {
    QByteArray image = Pattern(size, seed);
    if (size >= FieldsEnd)
        PutHeader(image, name, version);
    for (int block : blankBlocks)
        BlankOut(image, block);
    return image;
}

// One Intel HEX record with its checksum, as a line.
inline QByteArray HexRecord(int type, int offset, const QByteArray& data) {
    QByteArray bytes;
    bytes.append(char(data.size())).append(char(offset >> 8)).append(char(offset));
    bytes.append(char(type)).append(data);
    std::uint8_t sum = 0;
    for (char c : bytes)
        sum = std::uint8_t(sum + std::uint8_t(c));
    bytes.append(char(std::uint8_t(-sum)));
    return ":" + bytes.toHex().toUpper() + "\n";
}

// The record giving the upper 16 bits of the addresses of the records after it.
inline QByteArray HexUpperAddress(int upper) {
    return HexRecord(4, 0,
                     QByteArray::fromHex(QByteArray::number(upper, 16).rightJustified(4, '0')));
}

inline const QByteArray HexEnd = ":00000001FF\n";

// `image` as Intel HEX from LoadAddress, 16 bytes a record.
inline QByteArray IntelHex(const QByteArray& image) {
    QByteArray hex;
    for (int at = 0; at < image.size(); at += 16) {
        const std::uint32_t address = LoadAddress + std::uint32_t(at);
        if (at == 0 || (address & 0xFFFF) == 0)
            hex += HexUpperAddress(int(address >> 16));
        hex += HexRecord(0, int(address & 0xFFFF), image.mid(at, 16));
    }
    return hex + HexEnd;
}

// The fields alone, naming application F20AP.
inline QByteArray ValidHeader(const QByteArray& version = "V3.1.4") {
    return Image(FieldsEnd, "F20AP", version);
}

// ASCII text as UTF-16, as some Windows editors save it.
inline QByteArray Utf16(const QByteArray& ascii, bool bigEndian, bool bom) {
    QByteArray out = bom ? QByteArray(bigEndian ? "\xFE\xFF" : "\xFF\xFE") : QByteArray();
    for (char c : ascii)
        out += bigEndian ? QByteArray(1, '\0') + c : QByteArray(1, c) + '\0';
    return out;
}

// Intel HEX ending in Ctrl-Z, as Windows tools write it, whose one data byte
// leaves the header blank.
inline const QByteArray OneByteHex(":020000040002F8\r\n:01000000AA55\r\n:00000001FF\r\n\x1a");

} // namespace testimage
