// The image loaders: any file and any HEX text give an image of the application area's size or
// a refusal, never a crash; the image check refuses exactly the headers the unit cannot
// identify; an image written as Intel HEX (linear or segment addressing, any record length,
// blank runs left out) loads back byte for byte; a raw binary loads as it is.
#include "FuzzSupport.h"
#include "core/ErrorText.h"
#include "image/ImageFile.h"
#include "update/BootProtocol.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>

namespace {

void CheckImageSize(const QByteArray& image) {
    FUZZ_CHECK(!image.isEmpty());
    FUZZ_CHECK(static_cast<std::size_t>(image.size()) <= FirmwareImageSize);
}

void AnyText(const QByteArray& text) {
    try {
        CheckImageSize(ParseIntelHex(text));
    } catch (const ImageError& e) {
        FUZZ_CHECK(!ErrorText(e).isEmpty());
    }
}

// From the image format: the name length byte at offset 16 holds 5 and the version length byte
// at offset 22 holds 6. Past the image the unit's flash reads 0xFF, which is neither.
bool Identifiable(const QByteArray& image) {
    return image.size() > 22 && image[16] == 5 && image[22] == 6;
}

// Any file loads or is refused with a reason; the image check takes exactly the loadable
// images whose header the unit can identify, and takes them unchanged.
void AnyFile(const QByteArray& content) {
    const QString path = ScratchFile(QStringLiteral("image"));
    WriteScratch(path, content);
    std::optional<QByteArray> image;
    try {
        image = LoadFirmwareImage(path);
        CheckImageSize(*image);
    } catch (const ImageError& e) {
        FUZZ_CHECK(!ErrorText(e).isEmpty());
    }
    bool taken = false;
    try {
        const CheckedImage checked = LoadCheckedImage(path);
        FUZZ_CHECK(image && checked.bytes == *image && checked.warnings.isEmpty());
        taken = true;
    } catch (const ImageError& e) {
        FUZZ_CHECK(ErrorText(e).contains(path));
    }
    FUZZ_CHECK(taken == (image && Identifiable(*image)));
}

// Sparse image: a header the updater recognises (name length 5 at offset 16, version length
// 6 at offset 22), then a few runs of data at chosen offsets, 0xFF between them.
QByteArray SparseImage(FuzzedDataProvider& in) {
    QByteArray image(29, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
    const int runs = in.ConsumeIntegralInRange(0, 4);
    for (int r = 0; r < runs; ++r) {
        const auto at = in.ConsumeIntegralInRange<qsizetype>(0, qsizetype(FirmwareImageSize) - 1);
        const auto length = in.ConsumeIntegralInRange<qsizetype>(1, 300);
        const std::string bytes = in.ConsumeBytesAsString(
            static_cast<std::size_t>(std::min(length, qsizetype(FirmwareImageSize) - at)));
        if (bytes.empty())
            break;
        if (image.size() < at + qsizetype(bytes.size()))
            image.resize(at + qsizetype(bytes.size()), char(0xFF));
        image.replace(at, qsizetype(bytes.size()), bytes.data(), qsizetype(bytes.size()));
    }
    image[HeaderLayout::NameLengthOffset] = char(HeaderLayout::NameLength);
    image[HeaderLayout::VersionLengthOffset] = char(HeaderLayout::VersionLength);
    return image;
}

class HexWriter {
public:
    HexWriter(bool lowerCase, bool crlf) : lowerCase(lowerCase), eol(crlf ? "\r\n" : "\n") {}

    void Record(std::uint8_t type, std::uint16_t offset, const QByteArray& bytes) {
        QByteArray record;
        record.append(static_cast<char>(bytes.size()));
        record.append(static_cast<char>(offset >> 8));
        record.append(static_cast<char>(offset & 0xFF));
        record.append(static_cast<char>(type));
        record.append(bytes);
        std::uint8_t sum = 0;
        for (char c : record)
            sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
        record.append(static_cast<char>(0x100 - sum));
        QByteArray hex = record.toHex();
        text += ':' + (lowerCase ? hex : hex.toUpper()) + eol;
    }

    QByteArray text;

private:
    bool lowerCase;
    QByteArray eol;
};

QByteArray Address(std::uint32_t value) {
    return QByteArray{} + static_cast<char>(value >> 8) + static_cast<char>(value & 0xFF);
}

// The image as Intel HEX at ApplicationBase. Records that would hold only 0xFF are left out,
// except the last, which marks where the image ends.
struct HexStyle {
    bool segments;
    qsizetype recordLength;
    bool lowerCase;
    bool crlf;
};

QByteArray WriteHex(const QByteArray& image, const HexStyle& style) {
    const bool segments = style.segments;
    const qsizetype recordLength = style.recordLength;
    HexWriter hex(style.lowerCase, style.crlf);
    std::int64_t base = -1; // the upper address bits selected, -1 before the first
    for (qsizetype at = 0; at < image.size();) {
        const std::uint32_t address = ApplicationBase + static_cast<std::uint32_t>(at);
        // A record never crosses a 64 KiB boundary of the selected base.
        const qsizetype room = 0x10000 - (address & 0xFFFF);
        const qsizetype length = std::min({recordLength, room, image.size() - at});
        const QByteArray bytes = image.mid(at, length);
        const bool last = at + length == image.size();
        if (last || bytes.count(char(0xFF)) != bytes.size()) {
            const std::uint32_t upper = address >> 16;
            if (upper != base) {
                // Segment addressing reaches the same 64 KiB window with base * 0x1000.
                if (segments)
                    hex.Record(0x02, 0, Address(upper << 12));
                else
                    hex.Record(0x04, 0, Address(upper));
                base = upper;
            }
            hex.Record(0x00, static_cast<std::uint16_t>(address & 0xFFFF), bytes);
        }
        at += length;
    }
    hex.Record(0x01, 0, {});
    return hex.text;
}

void HexRoundTrip(FuzzedDataProvider& in) {
    // The style first: the image takes what is left of the input.
    HexStyle style;
    style.segments = in.ConsumeBool();
    style.recordLength = in.ConsumeIntegralInRange<qsizetype>(1, 255);
    style.lowerCase = in.ConsumeBool();
    style.crlf = in.ConsumeBool();
    const QByteArray image = SparseImage(in);
    const QByteArray text = WriteHex(image, style);
    FUZZ_CHECK(ParseIntelHex(text) == image);
    const QString path = ScratchFile(QStringLiteral("image.hex"));
    WriteScratch(path, text);
    FUZZ_CHECK(LoadFirmwareImage(path) == image);
}

// A raw binary with a recognisable header that does not start like text.
void RawRoundTrip(FuzzedDataProvider& in) {
    QByteArray image = QByteArray::fromStdString(
        in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(29, 8192)));
    if (image.size() < 29)
        return;
    // Blank space, ':', a byte-order mark's first byte or NUL could make the file read as text.
    static const QByteArray textStarts(" \t\r\n\v\f:\xEF\xFE\xFF\0", 11);
    if (textStarts.contains(image[0]))
        image[0] = '\x02';
    image[HeaderLayout::NameLengthOffset] = char(HeaderLayout::NameLength);
    image[HeaderLayout::VersionLengthOffset] = char(HeaderLayout::VersionLength);
    const QString path = ScratchFile(QStringLiteral("image.bin"));
    WriteScratch(path, image);
    FUZZ_CHECK(LoadFirmwareImage(path) == image);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    AnyText(bytes);
    AnyFile(bytes);
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        HexRoundTrip(in);
    else
        RawRoundTrip(in);
    return 0;
}
