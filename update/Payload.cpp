#include "update/Payload.h"

#include "BuildSettings.h"
#include "core/Platform.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cstring>

namespace {
// Read once per call, sized once for the whole run.
std::array<std::uint8_t, ProgramReadLimit> FileBuffer;

// Reads from the program's start, or its last bytes when tail is set; total
// is the file's size.
std::size_t ReadProgramFile(const QString& path, bool tail, qint64& total) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EInOutError(QStringLiteral("Cannot open file \"%1\": %2")
                              .arg(path, file.errorString())
                              .toStdString());
    total = file.size();
    if (tail && !file.seek(total - qint64(PayloadHeaderSize + MaxPayloadSize)))
        throw EInOutError(QStringLiteral("Cannot read file \"%1\": %2")
                              .arg(path, file.errorString())
                              .toStdString());
    std::size_t n = 0;
    while (n < FileBuffer.size()) {
        const qint64 got = file.read(reinterpret_cast<char*>(FileBuffer.data() + n),
                                     static_cast<qint64>(FileBuffer.size() - n));
        if (got < 0)
            throw EInOutError(QStringLiteral("Cannot read file \"%1\": %2")
                                  .arg(path, file.errorString())
                                  .toStdString());
        if (got == 0)
            break;
        n += static_cast<std::size_t>(got);
    }
    return n;
}

std::uint32_t ReadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
} // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t b : bytes)
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::uint8_t PayloadMask(std::size_t j) {
    return static_cast<std::uint8_t>(((j % 256) ^ MaskXor) + MaskAdd);
}

PayloadResult LocatePayload(const QString& path) {
    qint64 total = 0;
    std::size_t n = ReadProgramFile(path, false, total);
    const PayloadResult first = LocatePayload(std::span<const std::uint8_t>(FileBuffer.data(), n));
    // The record is appended after the program, and a program that carries its
    // libraries (a static Windows build) is far larger than the part read: its
    // end, where a whole record fits, is searched too.
    if (first.found || first.damaged || total <= qint64(n) ||
        total < qint64(PayloadHeaderSize + MaxPayloadSize))
        return first;
    n = ReadProgramFile(path, true, total);
    return LocatePayload(std::span<const std::uint8_t>(FileBuffer.data(), n));
}

PayloadResult LocatePayload(std::span<const std::uint8_t> file) {
    const std::size_t n = file.size();
    if (n < 6)
        return {};

    const QByteArray marker = PayloadMarker();
    const std::uint8_t* const data = file.data();
    for (std::size_t p = 0; p <= n - 6; ++p) {
        if (std::memcmp(data + p, marker.constData(), PayloadMarkerSize) != 0)
            continue;
        // Only the first record counts; a damaged one is not searched past.
        if (n - p < PayloadHeaderSize)
            return {};
        const std::uint32_t length = ReadLe32(data + p + PayloadMarkerSize);
        if (length > MaxPayloadSize || length > n - p - PayloadHeaderSize)
            return {};
        const std::uint32_t check = ReadLe32(data + p + PayloadMarkerSize + 4);
        const std::uint8_t* payload = data + p + PayloadHeaderSize;
        QByteArray image(static_cast<qsizetype>(length), Qt::Uninitialized);
        for (std::size_t j = 0; j < length; ++j)
            image[static_cast<qsizetype>(j)] = static_cast<char>(payload[j] ^ PayloadMask(j));
        const std::uint32_t crc = Crc32(ImageBytes(image));
        // 0 is what packers wrote before the field carried the check.
        if (check != 0 && check != crc)
            return {.found = false,
                    .length = 0,
                    .crc = 0,
                    .damaged = true,
                    .unchecked = false,
                    .image = {}};
        return {.found = true,
                .length = length,
                .crc = crc,
                .damaged = false,
                .unchecked = check == 0 && crc != 0,
                .image = std::move(image)};
    }
    return {};
}

PayloadResult LocatePayload() {
    return LocatePayload(RunningProgramFile());
}

QByteArray EmbeddedVersionText(std::span<const std::uint8_t> image) {
    // The unit's image is 0xFF beyond the payload, and so is a short one's text.
    const auto at = [&image](std::size_t i) {
        return i < image.size() ? image[i] : std::uint8_t{0xFF};
    };
    const std::size_t length =
        std::min<std::size_t>(at(EmbeddedVersionOffset), EmbeddedVersionMaxLength);
    QByteArray text;
    for (std::size_t i = 0; i < length; ++i)
        text.append(static_cast<char>(at(EmbeddedVersionOffset + 1 + i)));
    return text;
}

QByteArray EmbeddedVersionText(const QByteArray& image) {
    return EmbeddedVersionText(ImageBytes(image));
}
