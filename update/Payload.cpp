/*
 * Finds the firmware record in a program file, unmasks its payload and describes the result as a
 * line of text. The certificate table is judged first because its start bounds the search, and a
 * damaged table ends the matter. A file on disk is searched in its first part and, if that settles
 * nothing and more remains, in a window at its end; bytes already in memory are searched in one
 * go. Both routes share SearchRecord, and the disk route reads into one static FileBuffer, so two
 * such calls must not overlap.
 */
#include "update/Payload.h"

#include "BuildSettings.h"
#include "core/ErrorText.h"
#include "core/Platform.h"
#include "update/CertificateTable.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {
// Read once per call, sized once for the whole run.
std::array<std::uint8_t, ProgramReadLimit> FileBuffer;

[[noreturn]] void ThrowReadError(const QString& path, const QFile& file) {
    throw EInOutError(
        QStringLiteral("Cannot read file \"%1\": %2").arg(path, file.errorString()).toStdString());
}

// Reads up to `count` bytes from `offset` of the open `file` into `into`;
// returns how many there were.
std::size_t ReadProgramPart(QFile& file, const QString& path, qint64 offset, std::uint8_t* into,
                            std::size_t count) {
    if (!file.seek(offset))
        ThrowReadError(path, file);
    std::size_t n = 0;
    // A read may deliver fewer bytes than asked, so it is repeated until the count is met. 0 ends
    // the loop and leaves a short count for the caller to judge.
    while (n < count) {
        const qint64 got =
            file.read(reinterpret_cast<char*>(into + n), static_cast<qint64>(count - n));
        if (got < 0)
            ThrowReadError(path, file);
        if (got == 0)
            break;
        n += static_cast<std::size_t>(got);
    }
    return n;
}

// Lowest byte first: 26 39 F4 CB gives 0xCBF43926. Each byte is widened before its shift, since a
// promoted int could not hold a top byte of 0x80 or more shifted by 24.
std::uint32_t ReadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

CarriedFirmware Damaged() {
    return {.firmware = NoFirmware::Damaged};
}

// The first record in `bytes`, all of them searched; its offset is from their start.
CarriedFirmware SearchRecord(std::span<const std::uint8_t> bytes);

} // namespace

// The mask depends on the index modulo 256, so payload byte 256 gets the same mask as byte 0, and
// the sum wraps to eight bits. Applied by XOR, it masks and unmasks alike.
std::uint8_t PayloadMask(std::size_t j) {
    return static_cast<std::uint8_t>(((j % 256) ^ MaskXor) + MaskAdd);
}

CarriedFirmware LocatePayload(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EInOutError(QStringLiteral("Cannot open file \"%1\": %2")
                              .arg(path, file.errorString())
                              .toStdString());
    const qint64 total = file.size();
    std::size_t n = ReadProgramPart(file, path, 0, FileBuffer.data(), FileBuffer.size());
    const CertificateTable table =
        LocateCertificateTable(std::span(FileBuffer.data(), n), std::uint64_t(total));
    if (table.state == CertificateTable::State::Damaged)
        return Damaged();
    std::uint64_t end = std::uint64_t(total);
    if (table.state == CertificateTable::State::Present) {
        // At most MaxCertificateTableSize bytes, so read whole.
        std::vector<std::uint8_t> entries(table.size);
        // A present table runs to the end of the file, so a short read means the file no longer
        // has the size taken above; that counts as damaged too.
        if (ReadProgramPart(file, path, qint64(table.offset), entries.data(), entries.size()) !=
                entries.size() ||
            !CertificateEntriesValid(entries))
            return Damaged();
        end = table.offset;
    }
    // Cut at the table's start, so that signature bytes are not searched for a marker.
    const CarriedFirmware first =
        SearchRecord(std::span(FileBuffer.data(), std::min<std::uint64_t>(n, end)));
    // The record is appended after the program, and a program that carries its
    // libraries (a static Windows build) is far larger than the part read: its
    // end, where a whole record fits, is searched too. A signing tool pads the
    // program to its alignment before the certificate table.
    if (first.Found() || first.Damaged() || end <= n)
        return first;
    // The largest record plus the most padding that can follow it, 7 bytes for an alignment of 8.
    // FileBuffer must be at least this large, as ReadProgramPart writes as many bytes as it is
    // told to.
    const std::uint64_t window =
        PayloadHeaderSize + MaxPayloadSize +
        (table.state == CertificateTable::State::Present ? CertificateAlignment - 1 : 0);
    const std::uint64_t start = end > window ? end - window : 0;
    n = ReadProgramPart(file, path, qint64(start), FileBuffer.data(), std::size_t(end - start));
    CarriedFirmware last = SearchRecord(std::span(FileBuffer.data(), n));
    // The search counts from the window's start: a record at 40 in a window starting at 900 lies
    // at 940 in the file.
    if (last.Found())
        last.offset += start;
    return last;
}

CarriedFirmware LocatePayload(std::span<const std::uint8_t> file) {
    const CertificateTable table = LocateCertificateTable(file, file.size());
    switch (table.state) {
    case CertificateTable::State::None:
        return SearchRecord(file);
    case CertificateTable::State::Present:
        if (!CertificateEntriesValid(file.subspan(table.offset)))
            return Damaged();
        return SearchRecord(file.first(table.offset));
    case CertificateTable::State::Damaged:
        break;
    }
    return Damaged();
}

namespace {
CarriedFirmware SearchRecord(std::span<const std::uint8_t> file) {
    const std::size_t n = file.size();
    // Keeps the unsigned n - 6 below from wrapping. With 10 bytes the loop tries positions 0 to 4.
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
        // The header is known to fit, so the subtraction cannot wrap. A record cut off here gives
        // an empty result, not a damaged one, which lets the disk route go on to the file's end.
        if (length > MaxPayloadSize || length > n - p - PayloadHeaderSize)
            return {};
        const std::uint32_t check = ReadLe32(data + p + PayloadMarkerSize + 4);
        const std::uint8_t* payload = data + p + PayloadHeaderSize;
        QByteArray image(static_cast<qsizetype>(length), Qt::Uninitialized);
        for (std::size_t j = 0; j < length; ++j)
            image[static_cast<qsizetype>(j)] = static_cast<char>(payload[j] ^ PayloadMask(j));
        // Nothing comes back for a wrong check field or for an image longer than
        // FirmwareImageSize; both count as damaged.
        std::optional<Firmware> firmware = Firmware::OfRecord(std::move(image), check);
        if (!firmware)
            return Damaged();
        return {.firmware = std::move(*firmware), .offset = p};
    }
    return {};
}
} // namespace

CarriedFirmware LocatePayload() {
    return LocatePayload(RunningProgramFile());
}

QByteArray EmbeddedVersionText(std::span<const std::uint8_t> image) {
    // The unit's image is 0xFF beyond the payload, and so is a short one's text.
    const auto at = [&image](std::size_t i) {
        return i < image.size() ? image[i] : std::uint8_t{0xFF};
    };
    // A length byte beyond the image reads as 255, so the cap is what bounds the text then.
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

bool CarriedFirmware::Damaged() const {
    const NoFirmware* none = std::get_if<NoFirmware>(&firmware);
    return none && *none == NoFirmware::Damaged;
}

QString CarriedFirmwareLine(const CarriedFirmware& carried) {
    // Asked before Found(), since a damaged record holds no firmware either and would otherwise be
    // reported as none.
    if (carried.Damaged())
        return QStringLiteral("carries damaged firmware: install the program again");
    const Firmware* found = carried.Found();
    if (!found)
        return QStringLiteral("carries no firmware");
    const DeviceHeader header = found->Header();
    const QString name =
        header.name ? Printable(Text8(*header.name)) : QStringLiteral("an unknown application");
    const QString version =
        header.version ? Printable(Text8(*header.version)) : QStringLiteral("unknown version");
    QString line = QStringLiteral("carries %1 %2, ").arg(name, version);
    if (found->Unchecked())
        line += QStringLiteral("no CRC-32 (packed by an older f20-pack)");
    else
        line += QStringLiteral("CRC-32 ") + Hex32(found->Crc());
    return line;
}

QString CarriedFirmwareLine() {
    try {
        return CarriedFirmwareLine(LocatePayload());
    } catch (const std::exception& e) {
        return QStringLiteral("the firmware carried cannot be read: ") + ErrorText(e);
    }
}
