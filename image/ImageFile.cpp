/*
 * Turns a firmware file, either raw bytes or Intel HEX text, into image bytes, and turns image
 * bytes back into HEX text. Loading runs one way: ReadWholeFile fetches the content under a size
 * limit, DetectImageFormat picks a format if the caller forced none, DecodeImage parses or passes
 * the bytes on and checks their size, and LoadCheckedImage then looks at the header. HEX text goes
 * line by line through DecodeRecord, which judges a record alone, into a HexImage, which keeps the
 * address state and the bytes placed so far. Refusals travel as ImageError: the parser adds the
 * line number, the file-level functions the path.
 */
#include "image/ImageFile.h"

#include "core/ErrorText.h"
#include "update/BootProtocol.h"
#include "update/Payload.h"
#include "update/UnitText.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

namespace {
// Intel HEX text of a full application area is under 2 MiB; anything much
// larger is not an image of this unit.
constexpr qint64 MaxImageFileSize = 64 * 1024 * 1024;
const QByteArray Utf8Bom("\xEF\xBB\xBF");

// The three texts go in with one arg call, so a path that itself contains "%3" is not taken for a
// placeholder.
ImageError FileError(const QString& what, const QString& path, const QString& reason) {
    return ImageError(QStringLiteral("%1 \"%2\": %3").arg(what, path, reason));
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A control character that has no place in a text file's lines.
bool IsStray(std::uint8_t u) {
    return (u < 0x20 && u != '\t' && u != '\r' && u != '\n') || u == 0x7F;
}

// The mark is skipped here and not removed, so positions stay valid in the whole content, as
// LineOf and the parser need.
qsizetype TextBegin(const QByteArray& content) {
    return content.startsWith(Utf8Bom) ? Utf8Bom.size() : 0;
}

// Where the text ends without the Ctrl-Z characters (and blanks) with which many
// Windows tools end a text file.
qsizetype TextEnd(const QByteArray& content, qsizetype begin) {
    qsizetype end = content.size();
    // Blanks and Ctrl-Z may alternate at the end: "\r\n", 0x1A, "\r\n" all go. The bound at
    // `begin` keeps the loop inside the text when nothing else is left.
    while (end > begin && (content[end - 1] == '\x1A' || IsBlank(content[end - 1])))
        --end;
    return end;
}

// Line number (from 1) of position `at`; CR LF, LF and a lone CR each end a line.
int LineOf(const QByteArray& content, qsizetype at) {
    int line = 1;
    for (qsizetype i = 0; i < at; ++i) {
        if (content[i] == '\n' || (content[i] == '\r' && (i + 1 >= at || content[i + 1] != '\n')))
            ++line;
    }
    return line;
}

// Steps from lead byte to lead byte: the top bits of the lead tell how many continuation bytes
// (10xxxxxx) must follow. Empty input passes.
bool IsUtf8(const char* data, qsizetype size) {
    for (qsizetype i = 0; i < size;) {
        const auto u = static_cast<std::uint8_t>(data[i]);
        const int follow = u < 0x80             ? 0
                           : (u & 0xE0) == 0xC0 ? 1
                           : (u & 0xF0) == 0xE0 ? 2
                           : (u & 0xF8) == 0xF0 ? 3
                                                : -1;
        // Refuses a byte that cannot lead a sequence, the leads 0xC0 and 0xC1, and a sequence cut
        // off by the end. The last test also keeps the loop below inside the data: with one byte
        // left and follow 1, 1 <= 1 refuses.
        if (follow < 0 || (u >= 0x80 && u < 0xC2) || size - i <= follow)
            return false;
        for (int k = 1; k <= follow; ++k) {
            if ((static_cast<std::uint8_t>(data[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += follow + 1;
    }
    return true;
}

// Text: UTF-8 (ASCII included) without control characters, once the byte-order
// mark and the closing Ctrl-Z characters are set aside. An image is never text:
// its header's length bytes (5 and 6) are control characters.
bool IsText(const QByteArray& content) {
    const qsizetype begin = TextBegin(content);
    const qsizetype end = TextEnd(content, begin);
    for (qsizetype i = begin; i < end; ++i) {
        if (IsStray(static_cast<std::uint8_t>(content[i])))
            return false;
    }
    return IsUtf8(content.constData() + begin, end - begin);
}

// UTF-16 text: after a byte-order mark, characters that are neither zero nor
// control characters; without one, ASCII characters each followed (or, big-
// endian, preceded) by a zero byte. Judged on the first 256 characters.
bool IsUtf16Text(const QByteArray& content) {
    // ":1" without a mark shows the two orders: 3A 00 31 00 has its zero high bytes at odd
    // positions (high = 1), 00 3A 00 31 at even ones (high = 0).
    for (const int high : {1, 0}) { // position of the high byte: little-, then big-endian
        const QByteArray bom = high == 1 ? QByteArray("\xFF\xFE") : QByteArray("\xFE\xFF");
        const bool marked = content.startsWith(bom);
        const qsizetype begin = marked ? 2 : 0;
        const qsizetype units = std::min<qsizetype>((content.size() - begin) / 2, 256);
        // Without a mark, one character and a zero byte are too little evidence, so two are asked
        // for; with a mark one is enough.
        if (units < (marked ? 1 : 2))
            continue;
        bool text = true;
        for (qsizetype i = 0; i < units && text; ++i) {
            const auto hi = static_cast<std::uint8_t>(content[begin + 2 * i + high]);
            const auto lo = static_cast<std::uint8_t>(content[begin + 2 * i + 1 - high]);
            // A mark allows characters of any script, so a high byte other than zero is accepted
            // as it is. Without one, a single pair that is not plain ASCII ends this byte order's
            // chance.
            text = marked ? (hi != 0 || (lo != 0 && !IsStray(lo)))
                          : (hi == 0 && lo != 0 && !IsStray(lo) && lo < 0x80);
        }
        if (text)
            return true;
    }
    return false;
}

// Returns the digit's value in either case of letters, or -1, which the caller must test before
// shifting it into a byte.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Intel HEX, one record a line: decoding a record (its characters, length,
// digits, byte count and checksum), then applying it to the image.

ImageError LineError(int lineNo, const QString& why) {
    return ImageError(QStringLiteral("line %1: %2").arg(lineNo).arg(why));
}

// The line that starts at `pos`, without its line end; `pos` moves past the
// line end (LF, CR or CR LF).
QByteArrayView NextLine(const QByteArray& text, qsizetype& pos, qsizetype end) {
    // Needs pos < end to make progress. The line end is stepped over even when the line is empty,
    // so each call moves `pos` forward and the caller's loop ends.
    qsizetype stop = pos;
    while (stop < end && text[stop] != '\n' && text[stop] != '\r')
        ++stop;
    const QByteArrayView line(text.constData() + pos, stop - pos);
    pos = stop;
    if (pos < end)
        pos += (text[pos] == '\r' && pos + 1 < end && text[pos + 1] == '\n') ? 2 : 1;
    return line;
}

// Runs before a record is decoded, so that an odd character is reported by its code and column and
// not just as a bad digit. A tab inside a line is refused too.
void CheckCharacters(QByteArrayView line, int lineNo) {
    for (qsizetype i = 0; i < line.size(); ++i) {
        const auto u = static_cast<std::uint8_t>(line[i]);
        if (u < 0x20 || u >= 0x7F)
            throw LineError(lineNo, QStringLiteral("unexpected character 0x%1 in column %2")
                                        .arg(u, 2, 16, QLatin1Char('0'))
                                        .arg(i + 1));
    }
}

// The bytes of a record other than its data: count, two of address, type, checksum.
constexpr std::size_t HexRecordFrame = 5;
// The record's count field is a single byte, so 255 is the most it can announce.
constexpr std::size_t MaxHexRecordData = 255;
// Where a record's data begins: after its count, address (two bytes) and type.
constexpr std::size_t HexDataAt = 4;
// ':', then the frame's bytes as two digits each.
constexpr qsizetype MinHexRecordLine = 1 + 2 * qsizetype(HexRecordFrame);

// An unscoped enum, so its values compare directly with the type byte of a record and can be
// passed as one to AppendHexRecord.
enum HexRecordType : std::uint8_t {
    HexData = 0x00,
    HexEndOfFile = 0x01,
    HexSegmentAddress = 0x02,
    HexStartSegment = 0x03,
    HexLinearAddress = 0x04,
    HexStartLinear = 0x05,
};

// The array has room for the longest record, 255 + 5 = 260 bytes, so decoding needs no allocation.
// Data() is a view into that array and is valid only as long as the record lives.
struct HexRecord {
    std::array<std::uint8_t, MaxHexRecordData + HexRecordFrame> bytes{}; // as the line gives them
    std::size_t dataCount = 0;
    std::uint32_t offset = 0; // the record's 16-bit address field
    std::uint8_t type = 0;
    std::span<const std::uint8_t> Data() const { return {bytes.data() + HexDataAt, dataCount}; }
};

// Checks one record by itself and leaves the meaning of its type and address to HexImage::Apply.
// The line must not be empty, as its first character is read at once; ParseIntelHex skips blank
// lines for that reason.
HexRecord DecodeRecord(QByteArrayView line, int lineNo) {
    if (line[0] != ':')
        throw LineError(lineNo, QStringLiteral("malformed record: does not start with ':'"));
    HexRecord record;
    const qsizetype count = (line.size() - 1) / 2;
    // A whole record has an odd number of characters: ':' and pairs of digits. The shortest,
    // ":00000001FF", has 11 and gives count 5. The upper bound must be tested before the loop
    // below writes into the fixed array.
    if (line.size() < MinHexRecordLine || line.size() % 2 == 0 ||
        count > qsizetype(record.bytes.size()))
        throw LineError(lineNo, QStringLiteral("malformed record: wrong length"));
    for (qsizetype i = 0; i < count; ++i) {
        const int hi = HexDigit(line[1 + 2 * i]);
        const int lo = HexDigit(line[2 + 2 * i]);
        if (hi < 0 || lo < 0)
            throw LineError(lineNo, QStringLiteral("malformed record: not a hexadecimal digit"));
        record.bytes[std::size_t(i)] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    const std::size_t dataCount = record.bytes[0];
    // The line must hold exactly the announced data and the five frame bytes; with a count byte of
    // 0x10 that is 21 bytes. This also keeps Data() within the bytes that were filled.
    if (std::size_t(count) != dataCount + HexRecordFrame)
        throw LineError(lineNo,
                        QStringLiteral("malformed record: byte count %1 does not match the line")
                            .arg(dataCount));
    // The checksum byte is chosen so that all bytes add up to 0 modulo 256. For ":00000001FF" the
    // sum is 0x01 + 0xFF = 0x100, which leaves 0 in eight bits.
    std::uint8_t sum = 0;
    for (qsizetype i = 0; i < count; ++i)
        sum = static_cast<std::uint8_t>(sum + record.bytes[std::size_t(i)]);
    if (sum != 0)
        throw LineError(lineNo, QStringLiteral("bad checksum"));
    // The address field is big-endian: bytes 0x12 0x34 give offset 0x1234.
    record.offset = static_cast<std::uint32_t>(record.bytes[1]) << 8 | record.bytes[2];
    record.type = record.bytes[3];
    record.dataCount = dataCount;
    return record;
}

// The image that the records build, with the address state they carry from one
// to the next.
class HexImage {
public:
    // Apply does not look at this itself; the caller must ask before each record to refuse one
    // that follows the end.
    bool Ended() const { return ended; }

    // Records must come in file order, since an address record governs the data records after it
    // until the next address record.
    void Apply(const HexRecord& record, int lineNo) {
        switch (record.type) {
        case HexData:
            ApplyData(record, lineNo);
            break;
        case HexEndOfFile:
            ended = true;
            break;
        case HexSegmentAddress:
        case HexLinearAddress: {
            // Must come before the value is read: DecodeRecord accepts any data count that fits
            // the line, and Data() may be empty here.
            if (record.dataCount != 2)
                throw LineError(
                    lineNo, QStringLiteral("malformed record: address record needs 2 data bytes"));
            const std::uint32_t value =
                static_cast<std::uint32_t>(record.Data()[0]) << 8 | record.Data()[1];
            // The latest address record decides the mode, and the base of the other mode is then
            // ignored. A value of 0x1000 means base 0x10000 as a segment (times 16) and 0x10000000
            // as a linear address (upper 16 bits).
            segmented = record.type == HexSegmentAddress;
            if (segmented)
                segmentBase = value << 4;
            else
                linearBase = value << 16;
            break;
        }
        case HexStartSegment:
        case HexStartLinear:
            break; // start address: no meaning for an image
        default:
            throw LineError(
                lineNo,
                QStringLiteral("unknown record type %1").arg(record.type, 2, 16, QLatin1Char('0')));
        }
    }

    // To be called once, after the last record. The missing end is checked first, so a file cut
    // off before its data is reported as truncated.
    QByteArray Finish() {
        if (!ended)
            throw ImageError(
                QStringLiteral("no end-of-file record (type 01): the file is truncated"));
        if (!anyData)
            throw ImageError(QStringLiteral("no data records"));
        // Cuts behind the highest byte that a record wrote. A 0xFF that a record gives there stays
        // part of the image; the untouched fill after it does not.
        image.truncate(used);
        return image;
    }

private:
    void ApplyData(const HexRecord& record, int lineNo) {
        for (std::size_t i = 0; i < record.dataCount; ++i) {
            // The modes differ when a record crosses 64 KiB: with offset 0xFFFF and two data
            // bytes, the second lands at segmentBase + 0 in segmented mode, but at linearBase +
            // 0x10000 in linear mode.
            const std::uint32_t address =
                segmented ? segmentBase + ((record.offset + i) & 0xFFFF)
                          : static_cast<std::uint32_t>(linearBase + record.offset + i);
            // Each byte is checked, since a record may begin inside the area and run out of it.
            // Only after this test is `at` a valid index for `written` and `image`.
            if (address < ApplicationBase || address - ApplicationBase >= FirmwareImageSize)
                throw LineError(lineNo, QStringLiteral("data at %1 lies outside the application "
                                                       "area %2 to %3")
                                            .arg(Hex32(address), Hex32(ApplicationBase),
                                                 Hex32(ApplicationBase + FirmwareImageSize - 1)));
            const std::size_t at = address - ApplicationBase;
            const char value = static_cast<char>(record.Data()[i]);
            // Repeating a byte with the same value is allowed. The flag is needed because the fill
            // is 0xFF as well: the value alone does not tell a written 0xFF from an untouched
            // byte.
            if (written[at] && image[qsizetype(at)] != value)
                throw LineError(
                    lineNo,
                    QStringLiteral("data at %1 contradicts an earlier record").arg(Hex32(address)));
            written[at] = true;
            image[qsizetype(at)] = value;
            // Records may come in any address order, so a lower one that comes later must not
            // shrink the size.
            used = std::max(used, qsizetype(at) + 1);
            anyData = true;
        }
    }

    // Allocated at full size and filled from the start, so gaps between records need no handling
    // when data is placed.
    QByteArray image = QByteArray(qsizetype(FirmwareImageSize), '\xFF');
    std::vector<bool> written = std::vector<bool>(FirmwareImageSize, false);
    // One past the highest offset written, and so the size of the finished image.
    qsizetype used = 0;
    std::uint32_t segmentBase = 0; // from type 02: data addresses wrap within 64 KiB
    std::uint32_t linearBase = 0;  // from type 04
    // Until an address record comes, the mode is linear with base 0, so a record's offset is the
    // whole address.
    bool segmented = false;
    bool ended = false;
    bool anyData = false;
};

// The header as the updater sees it: bytes beyond the image are 0xFF.
std::uint8_t HeaderByte(const QByteArray& image, qsizetype offset) {
    return offset < image.size() ? static_cast<std::uint8_t>(image[offset]) : 0xFF;
}
} // namespace

ImageFormat DetectImageFormat(const QByteArray& content) {
    if (content.isEmpty())
        return ImageFormat::Raw; // refused as empty, a clearer reason
    // Asked first because the zero bytes of UTF-16 are control characters to IsText, and such a
    // file would otherwise pass for raw.
    if (IsUtf16Text(content))
        throw ImageError(QStringLiteral("UTF-16 text; Intel HEX must be saved as plain ASCII"));
    const qsizetype begin = TextBegin(content);
    const auto first =
        std::find_if(content.begin() + begin, content.end(), [](char c) { return !IsBlank(c); });
    // Decided before IsText, so that HEX text with a stray character in it goes to the parser,
    // which can name the line, and is not taken for a raw image.
    if (first != content.end() && *first == ':')
        return ImageFormat::IntelHex;
    if (!IsText(content))
        return ImageFormat::Raw;
    const qsizetype at = first - content.begin();
    // Covers content of blanks only, where `first` is the end, and of blanks with closing Ctrl-Z
    // characters. Past this point `at` is a valid index.
    if (at >= TextEnd(content, begin))
        throw ImageError(QStringLiteral("text without any Intel HEX record"));
    const bool srecord = content[at] == 'S' && at + 1 < content.size() && content[at + 1] >= '0' &&
                         content[at + 1] <= '9';
    throw ImageError(QStringLiteral("text, but not Intel HEX: line %1 does not start with ':'%2")
                         .arg(LineOf(content, at))
                         .arg(srecord ? QStringLiteral(" (it looks like a Motorola S-record file; "
                                                       "convert it to Intel HEX)")
                                      : QString()));
}

// Trims and checks each line, decodes it and applies it to one HexImage; the first error ends the
// parse, so no partial image gets out.
QByteArray ParseIntelHex(const QByteArray& text) {
    HexImage image;
    const qsizetype begin = TextBegin(text);
    const qsizetype end = TextEnd(text, begin);
    int lineNo = 0;
    for (qsizetype pos = begin; pos < end;) {
        // Counted before blank lines are skipped, so that the numbers in messages match those in
        // an editor.
        ++lineNo;
        const QByteArrayView line = NextLine(text, pos, end).trimmed();
        if (line.isEmpty())
            continue;
        CheckCharacters(line, lineNo);
        // Tested before decoding, so that text after the end gets this reason even if it is no
        // valid record.
        if (image.Ended())
            throw LineError(lineNo, QStringLiteral("text after the end-of-file record"));
        image.Apply(DecodeRecord(line, lineNo), lineNo);
    }
    return image.Finish();
}

namespace {

constexpr std::size_t HexDataPerRecord = 16;

// The count goes into one byte, so `data` may hold at most 255 bytes; the calls here pass 0, 2 or
// up to 16.
void AppendHexRecord(QByteArray& text, std::uint8_t type, std::uint16_t address,
                     std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> record{static_cast<std::uint8_t>(data.size()),
                                     static_cast<std::uint8_t>(address >> 8),
                                     static_cast<std::uint8_t>(address), type};
    record.insert(record.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (std::uint8_t b : record)
        sum = static_cast<std::uint8_t>(sum + b);
    // Brings the sum of the record to 0 modulo 256, as DecodeRecord checks. Bytes 02 00 00 04 00
    // 01 add up to 7, so the checksum is 0xF9; a sum of 0 gives 0x100, which the cast turns into
    // 0.
    record.push_back(static_cast<std::uint8_t>(0x100 - sum));
    text += ':';
    text += QByteArray(reinterpret_cast<const char*>(record.data()), qsizetype(record.size()))
                .toHex()
                .toUpper();
    text += "\r\n";
}

} // namespace

QByteArray IntelHexOf(std::span<const std::uint8_t> image) {
    // Erased flash at the end is no part of what the unit holds.
    const auto last =
        std::find_if(image.rbegin(), image.rend(), [](std::uint8_t b) { return b != 0xFF; });
    // The distance from the last byte other than 0xFF to the reverse end is the length to keep: 12
    // FF 34 FF FF gives 3. If all bytes are 0xFF the length is 0, and only the end record is
    // written.
    image = image.first(std::size_t(image.rend() - last));
    QByteArray text;
    std::optional<std::uint16_t> upper; // of the last extended linear address record
    for (std::size_t at = 0; at < image.size(); at += HexDataPerRecord) {
        const auto data = image.subspan(at, std::min(HexDataPerRecord, image.size() - at));
        // Skipped before the address is looked at, so a stretch of erased flash costs no address
        // record either. A piece with even one other byte is written whole, its 0xFF bytes
        // included.
        if (std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0xFF; }))
            continue;
        const std::uint32_t address = ApplicationBase + static_cast<std::uint32_t>(at);
        const auto high = static_cast<std::uint16_t>(address >> 16);
        // An empty optional differs from every value, so the first data record gets an address
        // record before it even when the upper half is 0.
        if (upper != high) {
            const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(high >> 8),
                                                    static_cast<std::uint8_t>(high)};
            AppendHexRecord(text, HexLinearAddress, 0, bytes);
            upper = high;
        }
        // The cast keeps the low 16 bits; the address record above supplies the rest.
        AppendHexRecord(text, HexData, static_cast<std::uint16_t>(address), data);
    }
    AppendHexRecord(text, HexEndOfFile, 0, {});
    return text;
}

QByteArray DecodeImage(const QByteArray& content, ImageFormat format) {
    const bool guessed = format == ImageFormat::Detect;
    // Remembered because `format` is overwritten next, and the hint about --raw below makes sense
    // only for a guess. Refusals by DetectImageFormat are thrown outside the try block and go out
    // without that hint.
    if (guessed)
        format = DetectImageFormat(content);
    QByteArray image;
    try {
        image = format == ImageFormat::IntelHex ? ParseIntelHex(content) : content;
    } catch (const ImageError& e) {
        // A raw image may begin with ':' too: the guess is only a guess.
        if (!guessed)
            throw;
        throw ImageError(ErrorText(e) + QStringLiteral("; use --raw if this is a raw image"));
    }
    if (image.isEmpty())
        throw ImageError(QStringLiteral("empty file"));
    // A file read under Detect may be as large as MaxImageFileSize and still turn out to be raw,
    // so the limit of the read does not replace this check.
    if (static_cast<std::size_t>(image.size()) > MaxPayloadSize)
        throw ImageError(QStringLiteral("%1 bytes, more than the %2 bytes of the application area")
                             .arg(image.size())
                             .arg(MaxPayloadSize));
    return image;
}

namespace {
// A raw file is as large as its image, so the limit of the image applies at once. With Detect the
// format is known only after reading, so the wider limit for HEX text must do.
QByteArray ReadImageFile(const QString& path, ImageFormat format) {
    return format == ImageFormat::Raw
               ? ReadWholeFile(path, QStringLiteral("image"), qint64(MaxPayloadSize),
                               QStringLiteral("more than the %1 bytes of the application area")
                                   .arg(MaxPayloadSize))
               : ReadWholeFile(path, QStringLiteral("image"), MaxImageFileSize,
                               QStringLiteral("far more than an image of this unit takes, even "
                                              "as Intel HEX text"));
}

// Puts the path in front of reasons that DecodeImage gives without one. Reading stays outside, as
// the messages of ReadWholeFile name the path already.
QByteArray DecodeImageFile(const QString& path, const QByteArray& content, ImageFormat format) {
    try {
        return DecodeImage(content, format);
    } catch (const ImageError& e) {
        throw FileError(QStringLiteral("image"), path, ErrorText(e));
    }
}
} // namespace

QByteArray LoadFirmwareImage(const QString& path, ImageFormat format) {
    return DecodeImageFile(path, ReadImageFile(path, format), format);
}

// Collects all problems and does not stop at the first. For an image of 20 bytes the version
// length at offset 22 reads as 0xFF, so the text says it is 255, not 6.
QStringList HeaderProblems(const QByteArray& image) {
    using H = HeaderLayout;
    QStringList problems;
    const auto check = [&](const char* what, std::size_t offset, std::uint8_t expected) {
        const std::uint8_t found = HeaderByte(image, offset);
        if (found != expected)
            problems << QStringLiteral("%1 length byte (offset %2) is %3, not %4")
                            .arg(QLatin1String(what))
                            .arg(offset)
                            .arg(found)
                            .arg(expected);
    };
    check("application name", H::NameLengthOffset, H::NameLength);
    check("version", H::VersionLengthOffset, H::VersionLength);
    return problems;
}

// Works on one read of the file, so the warning about text, the decoded bytes and the header check
// all concern the same content.
CheckedImage LoadCheckedImage(const QString& path, const ImageOptions& options) {
    CheckedImage checked;
    const QByteArray content = ReadImageFile(path, options.format);
    if (options.format == ImageFormat::Raw) {
        // Starts as true because an exception from DetectImageFormat also means text; only an
        // answer of Raw clears it. The refusal is swallowed since the caller forced the format,
        // and becomes a warning.
        bool text = true;
        try {
            text = DetectImageFormat(content) != ImageFormat::Raw;
        } catch (const ImageError&) {
        }
        if (text)
            checked.warnings << QStringLiteral("image \"%1\" is text, taken as raw bytes as "
                                               "--raw asks")
                                    .arg(path);
    }
    checked.bytes = DecodeImageFile(path, content, options.format);
    if (const QStringList problems = HeaderProblems(checked.bytes); !problems.isEmpty()) {
        // Written into a unit, such an image leaves it without an application
        // that can be identified.
        if (!options.allowBadHeader)
            throw FileError(QStringLiteral("image"), path,
                            QStringLiteral("not an application header the unit can identify: "
                                           "%1 (--allow-bad-header accepts it all the same)")
                                .arg(problems.join(QStringLiteral("; "))));
        for (const QString& p : problems)
            checked.warnings << QStringLiteral("image \"%1\": %2: the unit will report an "
                                               "unknown application")
                                    .arg(path, p);
    }
    return checked;
}

// Takes one of two ways: a file with a known size is checked against `limit` and read into a
// buffer of that size, while a sequential one is read in chunks until it ends or passes the limit.
QByteArray ReadWholeFile(const QString& path, const QString& what, qint64 limit,
                         const QString& tooLarge) {
    QFile file(path);
    // Reads the error text when called, so it must be called right after the failed operation.
    const auto cannot = [&] {
        return ImageError(
            QStringLiteral("cannot read %1 \"%2\": %3").arg(what, path, file.errorString()));
    };
    // Looked at before it is opened: opening a FIFO waits for a writer that
    // may never come, and a device could act on being opened.
    const QFileInfo info(path);
    // Missing paths and directories are let through on purpose: open fails on them, and its own
    // reason goes into the message.
    if (info.exists() && !info.isFile() && !info.isDir())
        throw FileError(what, path, QStringLiteral("not a regular file"));
    if (!file.open(QIODevice::ReadOnly))
        throw cannot();
    QByteArray data;
    if (!file.isSequential()) {
        const qint64 size = file.size();
        // Comes before the resize, so a huge file costs no memory.
        if (size > limit)
            throw FileError(what, path, QStringLiteral("%1 bytes, %2").arg(size).arg(tooLarge));
        data.resize(size);
        qint64 got = 0;
        // A read may return fewer bytes than asked for, so it is repeated from where the last one
        // stopped. Bytes added to the file after its size was taken are not read.
        while (got < size) {
            const qint64 n = file.read(data.data() + got, size - got);
            if (n < 0)
                throw cannot();
            if (n == 0)
                break; // shrank while being read
            got += n;
        }
        // Drops the unread rest of the buffer when the file turned out shorter than its size said.
        data.resize(got);
    } else {
        std::array<char, 65536> chunk;
        for (;;) {
            const qint64 n = file.read(chunk.data(), qint64(chunk.size()));
            if (n < 0)
                throw cannot();
            if (n == 0)
                break;
            data.append(chunk.data(), n);
            // With no size to ask for, the limit is tested after each chunk, so at most one chunk
            // of 64 KiB beyond it is held.
            if (data.size() > limit)
                throw FileError(what, path,
                                QStringLiteral("more than %1 bytes, %2").arg(limit).arg(tooLarge));
        }
    }
    return data;
}
