#include "pack/Packer.h"

#include "core/ErrorText.h"
#include "pack/ProgramFile.h"
#include "update/CertificateTable.h"
#include "update/Payload.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileDevice>
#include <QSaveFile>

#include <cstdint>
#include <span>
#include <tuple>
#include <utility>

namespace {
// Far beyond any program built from this project (a static Windows updater is
// about 25 MB): a larger file is not read into memory.
constexpr qint64 MaxProgramSize = qint64(256) * 1024 * 1024;

PackError FileError(const QString& what, const QString& path, const QString& reason) {
    return PackError(QStringLiteral("%1 \"%2\": %3").arg(what, path, reason));
}
} // namespace

QByteArray BuildPayloadRecord(const QByteArray& image) {
    QByteArray record = PayloadMarker();
    const auto length = static_cast<std::uint32_t>(image.size());
    for (int shift = 0; shift < 32; shift += 8)
        record.append(static_cast<char>(length >> shift));
    // The updater refuses a record whose image no longer has this CRC-32.
    const std::uint32_t crc = Crc32(ImageBytes(image));
    for (int shift = 0; shift < 32; shift += 8)
        record.append(static_cast<char>(crc >> shift));
    record.reserve(record.size() + image.size());
    for (qsizetype j = 0; j < image.size(); ++j)
        record.append(static_cast<char>(static_cast<std::uint8_t>(image[j]) ^
                                        PayloadMask(static_cast<std::size_t>(j))));
    return record;
}

namespace {

const QString ProgramWhat = QStringLiteral("program");

// The program as read, and what kind it is; refused when it is none we pack or
// already carries a record.
struct ProgramToPack {
    QByteArray bytes;
    ProgramKind kind;
};

ProgramToPack ReadProgramOfKnownKind(const QString& program) {
    ProgramToPack p;
    try {
        p.bytes = ReadWholeFile(program, ProgramWhat, MaxProgramSize,
                                QStringLiteral("too large for a program"));
    } catch (const ImageError& e) {
        throw PackError(ErrorText(e));
    }
    try {
        p.kind = ProgramKindOf(p.bytes);
    } catch (const PackError& e) {
        throw FileError(ProgramWhat, program, ErrorText(e));
    }
    return p;
}

ProgramToPack ReadProgram(const QString& program) {
    ProgramToPack p = ReadProgramOfKnownKind(program);
    // A record appended after the signature would leave the table no longer
    // at the end: the signature would fail and the updater refuse the record.
    if (p.kind == ProgramKind::Windows &&
        LocateCertificateTable(ImageBytes(p.bytes), std::uint64_t(p.bytes.size())).state !=
            CertificateTable::State::None)
        throw FileError(ProgramWhat, program,
                        QStringLiteral("signed program: pack the firmware in before signing"));
    if (p.bytes.contains(PayloadMarker()) ||
        (p.kind == ProgramKind::Elf && HasFirmwareSection(p.bytes)))
        throw FileError(ProgramWhat, program, QStringLiteral("already carries a firmware record"));
    return p;
}

// The program with the record in place: in an ELF section of its own, or
// appended to a Windows program, where the updater reads however large it is.
// A section must lie where the updater searches: the start of its file or its
// end, where a whole record fits.
QByteArray PlaceRecord(const QString& program, const ProgramToPack& p, const QByteArray& record) {
    if (p.kind != ProgramKind::Elf)
        return p.bytes + record;
    ProgramWithSection withSection;
    try {
        withSection = AddFirmwareSection(p.bytes, record);
    } catch (const PackError& e) {
        throw FileError(ProgramWhat, program, ErrorText(e));
    }
    const qsizetype recordAt = withSection.contentOffset;
    const std::size_t packedSize = std::size_t(withSection.file.size());
    const std::size_t recordEnd = static_cast<std::size_t>(recordAt + record.size());
    const std::size_t tailStart = packedSize > PayloadHeaderSize + MaxPayloadSize
                                      ? packedSize - (PayloadHeaderSize + MaxPayloadSize)
                                      : 0;
    if (recordEnd > ProgramReadLimit && static_cast<std::size_t>(recordAt) < tailStart)
        throw FileError(ProgramWhat, program,
                        QStringLiteral("%1 bytes: with the %2-byte record it would lie beyond the "
                                       "first %3 bytes and the last %4 bytes the updater reads")
                            .arg(p.bytes.size())
                            .arg(record.size())
                            .arg(ProgramReadLimit)
                            .arg(PayloadHeaderSize + MaxPayloadSize));
    return std::move(withSection.file);
}

// Replaces `out` in one step, with `program`'s permissions.
void WritePacked(const QString& out, const QString& program, const QByteArray& packed) {
    QSaveFile file(out);
    const auto fail = [&file, &out]() {
        return PackError(QStringLiteral("cannot write \"%1\": %2").arg(out, file.errorString()));
    };
    if (!file.open(QIODevice::WriteOnly))
        throw fail();
    if (file.write(packed) != packed.size())
        throw fail();
    if (!file.setPermissions(QFile::permissions(program)))
        throw fail();
    if (!file.commit())
        throw fail();
}

// The application name and version the unit reports of `firmware`, read from
// its header as the unit holds it (what lies past the image is 0xFF).
std::pair<QByteArray, QByteArray> NameAndVersion(const QByteArray& firmware) {
    QByteArray header = firmware.left(256);
    if (header.size() < 256)
        header.append(256 - header.size(), char(0xFF));
    // The name the unit reports: length byte at offset 16, at most 5 characters.
    constexpr int NameOffset = 16;
    constexpr int NameMaxLength = 5;
    return {header.mid(NameOffset + 1, qMin<int>(quint8(header[NameOffset]), NameMaxLength)),
            EmbeddedVersionText(ImageBytes(header))};
}

// What f20-pack says of the image it packed.
void Describe(const QByteArray& firmware, PackSummary& summary) {
    std::tie(summary.application, summary.version) = NameAndVersion(firmware);
    summary.size = firmware.size();
    summary.crc = Crc32(ImageBytes(firmware));
}

QByteArray Sha256(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace

PackSummary PackProgram(const QString& program, const QString& imagePath, const QString& out,
                        const ImageOptions& options) {
    PackSummary summary;
    QByteArray firmware;
    try {
        CheckedImage checked = LoadCheckedImage(imagePath, options);
        firmware = std::move(checked.bytes);
        summary.warnings = checked.warnings;
    } catch (const ImageError& e) {
        throw PackError(ErrorText(e));
    }
    const ProgramToPack p = ReadProgram(program);
    WritePacked(out, program, PlaceRecord(program, p, BuildPayloadRecord(firmware)));
    Describe(firmware, summary);
    summary.inSection = p.kind == ProgramKind::Elf;
    return summary;
}

ProgramDescription DescribeProgram(const QString& program) {
    const ProgramToPack p = ReadProgramOfKnownKind(program);
    ProgramDescription d;
    d.windows = p.kind == ProgramKind::Windows;
    d.size = p.bytes.size();
    d.sha256 = Sha256(p.bytes);
    const CertificateTable table =
        LocateCertificateTable(ImageBytes(p.bytes), std::uint64_t(d.size));
    if (table.state == CertificateTable::State::Damaged ||
        (table.state == CertificateTable::State::Present &&
         !CertificateEntriesValid(ImageBytes(p.bytes).subspan(table.offset))))
        throw FileError(ProgramWhat, program,
                        QStringLiteral("damaged certificate table: its header names %1 bytes at "
                                       "offset %2, which are not a signature ending the file")
                            .arg(table.size)
                            .arg(table.offset));
    d.isSigned = table.state == CertificateTable::State::Present;
    d.signatureOffset = table.offset;
    d.signatureSize = table.size;

    // The updater's own search of the file, so that what is described is what it writes.
    CarriedFirmware carried;
    try {
        carried = LocatePayload(program);
    } catch (const EInOutError& e) {
        throw PackError(ErrorText(e));
    }
    if (carried.Damaged())
        throw FileError(ProgramWhat, program,
                        QStringLiteral("damaged firmware record: its check does not match the "
                                       "image it carries"));
    const Firmware* found = carried.Found();
    if (!found)
        return d;
    d.hasFirmware = true;
    std::tie(d.application, d.version) = NameAndVersion(found->Image());
    d.length = qsizetype(found->Length());
    d.crc = found->Crc();
    d.imageSha256 = found->Sha256().toLatin1();
    d.checked = !found->Unchecked();
    d.recordOffset = carried.offset;
    d.recordSize = qsizetype(PayloadHeaderSize + found->Length());
    d.inSection =
        p.kind == ProgramKind::Elf && FirmwareSectionOffset(p.bytes) == qsizetype(carried.offset);
    return d;
}
