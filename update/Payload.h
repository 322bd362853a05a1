#pragma once
// The firmware record appended to the program file: marker, length L
// (little-endian), the CRC-32 of the image's L bytes (0 from packers that wrote
// none), then the masked image.
#include "update/BootProtocol.h"
#include "update/Firmware.h"
#include "update/UnitText.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

// A file could not be opened or read. The message names the file; callers show
// it in the standard error box.
class EInOutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t PayloadMarkerSize = 5;
inline constexpr std::size_t PayloadHeaderSize = PayloadMarkerSize + 4 + 4;
// This many bytes from the program file's start are searched for the record;
// in a longer file, also its last PayloadHeaderSize + MaxPayloadSize bytes.
inline constexpr std::size_t ProgramReadLimit = 4194305;
inline constexpr std::size_t MaxPayloadSize = 524288;
inline constexpr std::size_t EmbeddedVersionOffset = HeaderLayout::VersionLengthOffset;
inline constexpr std::size_t EmbeddedVersionMaxLength = HeaderLayout::VersionLength;

// The record's five marker bytes. Assembled at run time from "H" and the rest so
// that the marker never appears in the program's own code or data, where the
// search would find it before the record.
QByteArray PayloadMarker();

// Mask applied to payload byte j: ((j mod 256) XOR MaskXor) + MaskAdd, mod 256.
std::uint8_t PayloadMask(std::size_t j);

// The line that follows "Cannot locate code data" when the record was found
// but its check does not match what it carries.
inline const QString DamagedFirmwareText =
    QStringLiteral("The firmware carried in this program is damaged: install the program again.");

// The line that tells that the firmware carried was found but nothing checks
// it: a bit flipped on the way would be written into the unit unnoticed.
inline const QString UncheckedFirmwareText =
    QStringLiteral("The firmware carried in this program has no check: pack the program again "
                   "with a current f20-pack.");

// What the search of a program file found: the firmware its record carries,
// or why it has none (no record; a damaged one, nothing of which is used).
struct CarriedFirmware {
    FirmwareChoice firmware = NoFirmware::Absent;
    // Where the record's marker starts in the program file, when found.
    std::uint64_t offset = 0;

    const Firmware* Found() const { return std::get_if<Firmware>(&firmware); }
    bool Damaged() const;
};

// Reads the first ProgramReadLimit bytes of `path` and decodes the first
// record found. A record whose L exceeds MaxPayloadSize, or whose fields or
// payload run past the bytes read, counts as not found and gives no image; so
// does a damaged one (check field not 0 and not the image's CRC-32), which
// says NoFirmware::Damaged. In a larger file, its last PayloadHeaderSize +
// MaxPayloadSize bytes are searched too. A signed Windows program is searched
// only up to its certificate table (CertificateTable.h), and its last part is
// the one before the table, widened by the signing tool's padding; a table
// that is not where or what a signature's must be makes the program damaged.
// Throws EInOutError when the file cannot be opened or read.
CarriedFirmware LocatePayload(const QString& path);
// The same on bytes already read from a program file (all of them are
// searched, up to a certificate table).
CarriedFirmware LocatePayload(std::span<const std::uint8_t> file);
// The same on the running program's own file (RunningProgramFile()).
CarriedFirmware LocatePayload();

// What --version says of the firmware the running program carries, so that a
// copy on a line's PC can be told apart without a unit: "carries DEMO1
// 0.0.0d, CRC-32 0x1A2B3C4D", "carries no firmware", and the damaged and the
// unchecked record in words of their own. Never throws: a program file that
// cannot be read says why.
QString CarriedFirmwareLine();
QString CarriedFirmwareLine(const CarriedFirmware& carried);

// The length-prefixed text at image offset 22, at most 6 characters (a longer
// length byte gives the first 6). Raw 8-bit characters; the image reads as
// 0xFF beyond its end, as the unit is to hold it.
QByteArray EmbeddedVersionText(std::span<const std::uint8_t> image);
QByteArray EmbeddedVersionText(const QByteArray& image);
