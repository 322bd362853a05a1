#pragma once
// The firmware a run writes into the unit: one value from where it was found
// (the record carried in the program file, an image file given to f20-flash)
// to the session that writes it, made from bytes in one place (Firmware::Of).
#include "update/BootProtocol.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

// An image's bytes (a payload's, a file's) as the unit's messages take them:
// the one place a QByteArray becomes bytes.
inline std::span<const std::uint8_t> ImageBytes(const QByteArray& image) {
    return {reinterpret_cast<const std::uint8_t*>(image.constData()),
            static_cast<std::size_t>(image.size())};
}

// CRC-32 as zlib and IEEE 802.3 compute it (reflected 0x04C11DB7, start and
// final XOR 0xFFFFFFFF): "123456789" gives 0xCBF43926. A firmware image is
// traced to one exact image by it, in the record's check field and in the
// update record.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

class Firmware {
public:
    // Whether anything vouched for the bytes on their way here. Unchecked: a
    // record whose check field is 0 (a packer before the check); it is written
    // as it is, and whoever shows the run says that nothing vouched for it, as
    // the update record does.
    enum class Check { Checked, Unchecked };

    // The image as the unit is to hold it from ApplicationBase on; nothing
    // when it is longer than the application area, so that no run ever has
    // more to write than the unit holds. Whoever writes it fills the rest of
    // the last block with 0xFF.
    static std::optional<Firmware> Of(QByteArray image, Check check = Check::Checked);
    // The image a firmware record carries, judged by the record's check field:
    // nothing when the field is neither 0 (unchecked, unless the image's
    // CRC-32 is 0 itself) nor the image's CRC-32, a damaged record; the CRC-32
    // is worked out once for both.
    static std::optional<Firmware> OfRecord(QByteArray image, std::uint32_t checkField);

    std::span<const std::uint8_t> Bytes() const { return ImageBytes(image); }
    const QByteArray& Image() const { return image; }
    std::size_t Length() const { return static_cast<std::size_t>(image.size()); }
    std::uint32_t Crc() const { return crc; }
    // Lower-case hex. Worked out when asked: the fake world's millions of runs
    // have no record to put it in.
    QString Sha256() const;
    // The name and version the unit reports once the image is written.
    DeviceHeader Header() const { return ImageHeader(Bytes()); }
    bool Unchecked() const { return check == Check::Unchecked; }

private:
    Firmware(QByteArray image, Check check);

    QByteArray image;
    std::uint32_t crc = 0;
    Check check = Check::Checked;
};

// Why a run has nothing to write.
enum class NoFirmware {
    Absent,  // no record in the program file
    Damaged, // a record whose check does not match what it carries: nothing of it is used
};

// What "Update now" finds to write.
using FirmwareChoice = std::variant<Firmware, NoFirmware>;
