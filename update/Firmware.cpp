/*
 * Turns raw image bytes into a value that carries its own CRC-32 and a note of whether a check
 * vouched for them. Both factories apply the length limit before the private constructor works out
 * the CRC, and the record variant then compares that stored CRC with the field it was given.
 */
#include "update/Firmware.h"

#include <QCryptographicHash>

#include <array>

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

// The CRC is taken from this->image because the parameter has been moved from by then; image must
// stay declared before crc.
Firmware::Firmware(QByteArray image, Check check)
    : image(std::move(image)), crc(Crc32(ImageBytes(this->image))), check(check) {}

std::optional<Firmware> Firmware::Of(QByteArray image, Check check) {
    if (static_cast<std::size_t>(image.size()) > FirmwareImageSize)
        return std::nullopt;
    return Firmware(std::move(image), check);
}

std::optional<Firmware> Firmware::OfRecord(QByteArray image, std::uint32_t checkField) {
    std::optional<Firmware> firmware = Of(std::move(image));
    // 0 is what packers wrote before the field carried the check.
    if (!firmware || (checkField != 0 && checkField != firmware->crc))
        return std::nullopt;
    if (checkField == 0 && firmware->crc != 0)
        firmware->check = Check::Unchecked;
    return firmware;
}

QString Firmware::Sha256() const {
    return QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
}
