#include "pack/Packer.h"

#include "pack/ProgramFile.h"
#include "update/Payload.h"

#include <QFile>
#include <QFileDevice>
#include <QSaveFile>

#include <cstdint>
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
    const std::uint32_t crc = Crc32(
        {reinterpret_cast<const std::uint8_t*>(image.constData()), std::size_t(image.size())});
    for (int shift = 0; shift < 32; shift += 8)
        record.append(static_cast<char>(crc >> shift));
    record.reserve(record.size() + image.size());
    for (qsizetype j = 0; j < image.size(); ++j)
        record.append(static_cast<char>(static_cast<std::uint8_t>(image[j]) ^
                                        PayloadMask(static_cast<std::size_t>(j))));
    return record;
}

PackSummary PackProgram(const QString& program, const QString& imagePath, const QString& out,
                        const ImageOptions& options) {
    PackSummary summary;
    QByteArray firmware;
    try {
        CheckedImage checked = LoadCheckedImage(imagePath, options);
        firmware = std::move(checked.bytes);
        summary.warnings = checked.warnings;
    } catch (const ImageError& e) {
        throw PackError(e.Message());
    }

    const QString what = QStringLiteral("program");
    // A Windows program carries its record appended, at its end, which the
    // updater reads however large the program; an ELF program's section must
    // lie within the part read from the start.
    QByteArray programBytes;
    try {
        programBytes =
            ReadWholeFile(program, what, MaxProgramSize, QStringLiteral("too large for a program"));
    } catch (const ImageError& e) {
        throw PackError(e.Message());
    }
    ProgramKind kind;
    try {
        kind = ProgramKindOf(programBytes);
    } catch (const PackError& e) {
        throw FileError(what, program, e.Message());
    }
    if (programBytes.contains(PayloadMarker()) ||
        (kind == ProgramKind::Elf && HasFirmwareSection(programBytes)))
        throw FileError(what, program, QStringLiteral("already carries a firmware record"));

    const QByteArray record = BuildPayloadRecord(firmware);
    QByteArray packed;
    qsizetype recordAt = 0;
    if (kind == ProgramKind::Elf) {
        try {
            ProgramWithSection withSection = AddFirmwareSection(programBytes, record);
            packed = std::move(withSection.file);
            recordAt = withSection.contentOffset;
        } catch (const PackError& e) {
            throw FileError(what, program, e.Message());
        }
    } else {
        recordAt = programBytes.size();
        packed = programBytes + record;
    }
    // The updater searches the start of its file and its end, where a whole
    // record fits; a section in neither would never be found.
    const std::size_t recordEnd = static_cast<std::size_t>(recordAt + record.size());
    const std::size_t tailStart =
        std::size_t(packed.size()) > PayloadHeaderSize + MaxPayloadSize
            ? std::size_t(packed.size()) - (PayloadHeaderSize + MaxPayloadSize)
            : 0;
    if (kind == ProgramKind::Elf && recordEnd > ProgramReadLimit &&
        static_cast<std::size_t>(recordAt) < tailStart)
        throw FileError(what, program,
                        QStringLiteral("%1 bytes: with the %2-byte record it would lie beyond the "
                                       "first %3 bytes and the last %4 bytes the updater reads")
                            .arg(programBytes.size())
                            .arg(record.size())
                            .arg(ProgramReadLimit)
                            .arg(PayloadHeaderSize + MaxPayloadSize));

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

    QByteArray header = firmware.left(256);
    if (header.size() < 256)
        header.append(256 - header.size(), char(0xFF));
    // The name the unit reports: length byte at offset 16, at most 5 characters.
    constexpr int NameOffset = 16;
    constexpr int NameMaxLength = 5;
    summary.application =
        header.mid(NameOffset + 1, qMin<int>(quint8(header[NameOffset]), NameMaxLength));
    summary.version = EmbeddedVersionText(
        {reinterpret_cast<const std::uint8_t*>(header.constData()), std::size_t(header.size())});
    summary.size = firmware.size();
    summary.crc = Crc32({reinterpret_cast<const std::uint8_t*>(firmware.constData()),
                         std::size_t(firmware.size())});
    summary.inSection = kind == ProgramKind::Elf;
    return summary;
}
