#include "Packer.h"

#include "Globals.h"
#include "Payload.h"

#include <QFile>
#include <QFileDevice>
#include <QSaveFile>

#include <algorithm>
#include <limits>
#include <vector>

namespace {
// Intel HEX text of a full application area is under 2 MiB; anything much
// larger is not an image of this unit.
constexpr qint64 MaxImageFileSize = 64 * 1024 * 1024;

QByteArray ReadWholeFile(const QString& path, const QString& what, qint64 limit) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw PackError(
            QStringLiteral("cannot read %1 \"%2\": %3").arg(what, path, file.errorString()));
    QByteArray data = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError)
        throw PackError(
            QStringLiteral("cannot read %1 \"%2\": %3").arg(what, path, file.errorString()));
    if (data.size() > limit)
        throw PackError(QStringLiteral("%1 \"%2\" is too large").arg(what, path));
    return data;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

QString Hex32(std::uint32_t v) {
    return QString::asprintf("0x%08X", static_cast<unsigned>(v));
}
} // namespace

bool LooksLikeIntelHex(const QByteArray& content) {
    const auto first = std::find_if(content.begin(), content.end(), [](char c) {
        return c != ' ' && c != '\t' && c != '\r' && c != '\n';
    });
    if (first == content.end() || *first != ':')
        return false;
    return std::all_of(content.begin(), content.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u < 0x7F) || c == '\r' || c == '\n' || c == '\t';
    });
}

QByteArray ParseIntelHex(const QByteArray& text) {
    QByteArray image;
    std::vector<bool> written;
    std::uint32_t segmentBase = 0; // from type 02: data addresses wrap within 64 KiB
    std::uint32_t linearBase = 0;  // from type 04
    bool segmented = false;
    bool ended = false;
    bool anyData = false;

    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype index = 0; index < lines.size() && !ended; ++index) {
        const int lineNo = static_cast<int>(index) + 1;
        const QByteArray line = lines[index].trimmed();
        if (line.isEmpty())
            continue;
        const auto fail = [lineNo](const QString& why) {
            return PackError(QStringLiteral("line %1: %2").arg(lineNo).arg(why));
        };
        if (line[0] != ':')
            throw fail(QStringLiteral("malformed record: does not start with ':'"));
        if (line.size() < 11 || line.size() % 2 == 0)
            throw fail(QStringLiteral("malformed record: wrong length"));
        std::vector<std::uint8_t> bytes;
        for (qsizetype i = 1; i < line.size(); i += 2) {
            const int hi = HexDigit(line[i]);
            const int lo = HexDigit(line[i + 1]);
            if (hi < 0 || lo < 0)
                throw fail(QStringLiteral("malformed record: not a hexadecimal digit"));
            bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        }
        const std::size_t count = bytes[0];
        if (bytes.size() != count + 5)
            throw fail(QStringLiteral("malformed record: byte count %1 does not match the line")
                           .arg(count));
        std::uint8_t sum = 0;
        for (std::uint8_t b : bytes)
            sum = static_cast<std::uint8_t>(sum + b);
        if (sum != 0)
            throw fail(QStringLiteral("bad checksum"));

        const std::uint32_t offset = static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[2];
        const std::uint8_t type = bytes[3];
        const std::uint8_t* data = bytes.data() + 4;
        switch (type) {
        case 0x00:
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t address =
                    segmented ? segmentBase + ((offset + i) & 0xFFFF)
                              : static_cast<std::uint32_t>(linearBase + offset + i);
                if (address < ApplicationBase || address - ApplicationBase >= FirmwareImageSize)
                    throw fail(QStringLiteral("data at %1 lies outside the application area "
                                              "%2 to %3")
                                   .arg(Hex32(address), Hex32(ApplicationBase),
                                        Hex32(ApplicationBase + FirmwareImageSize - 1)));
                const std::size_t at = address - ApplicationBase;
                if (at >= written.size()) {
                    written.resize(at + 1, false);
                    image.resize(static_cast<qsizetype>(at + 1), char(0xFF));
                }
                const char value = static_cast<char>(data[i]);
                if (written[at] && image[at] != value)
                    throw fail(QStringLiteral("data at %1 contradicts an earlier record")
                                   .arg(Hex32(address)));
                written[at] = true;
                image[static_cast<qsizetype>(at)] = value;
                anyData = true;
            }
            break;
        case 0x01:
            ended = true;
            break;
        case 0x02:
        case 0x04:
            if (count != 2)
                throw fail(QStringLiteral("malformed record: address record needs 2 data bytes"));
            if (type == 0x02) {
                segmented = true;
                segmentBase = (static_cast<std::uint32_t>(data[0]) << 8 | data[1]) << 4;
            } else {
                segmented = false;
                linearBase = (static_cast<std::uint32_t>(data[0]) << 8 | data[1]) << 16;
            }
            break;
        case 0x03:
        case 0x05:
            break; // start address: no meaning for an image
        default:
            throw fail(QStringLiteral("unknown record type %1").arg(type, 2, 16, QLatin1Char('0')));
        }
    }
    if (!ended)
        throw PackError(QStringLiteral("no end-of-file record (type 01): the file is truncated"));
    if (!anyData)
        throw PackError(QStringLiteral("no data records"));
    return image;
}

QByteArray LoadFirmwareImage(const QString& path) {
    const QByteArray content = ReadWholeFile(path, QStringLiteral("image"), MaxImageFileSize);
    QByteArray image;
    if (LooksLikeIntelHex(content)) {
        try {
            image = ParseIntelHex(content);
        } catch (const PackError& e) {
            throw PackError(QStringLiteral("image \"%1\": %2").arg(path, e.message()));
        }
    } else {
        image = content;
    }
    if (image.isEmpty())
        throw PackError(QStringLiteral("image \"%1\" is empty").arg(path));
    if (static_cast<std::size_t>(image.size()) > MaxPayloadSize)
        throw PackError(
            QStringLiteral(
                "image \"%1\" is %2 bytes, more than the %3 bytes of the application area")
                .arg(path)
                .arg(image.size())
                .arg(MaxPayloadSize));
    return image;
}

QByteArray BuildPayloadRecord(const QByteArray& image) {
    QByteArray record = PayloadMarker();
    const auto length = static_cast<std::uint32_t>(image.size());
    for (int shift = 0; shift < 32; shift += 8)
        record.append(static_cast<char>(length >> shift));
    record.append(4, '\0');
    record.reserve(record.size() + image.size());
    for (qsizetype j = 0; j < image.size(); ++j)
        record.append(static_cast<char>(static_cast<std::uint8_t>(image[j]) ^
                                        PayloadMask(static_cast<std::size_t>(j))));
    return record;
}

namespace {
// The header as the updater sees it: bytes beyond the image are 0xFF.
std::uint8_t HeaderByte(const QByteArray& image, qsizetype offset) {
    return offset < image.size() ? static_cast<std::uint8_t>(image[offset]) : 0xFF;
}
} // namespace

QStringList HeaderWarnings(const QByteArray& image) {
    QStringList warnings;
    const std::uint8_t nameLength = HeaderByte(image, 16);
    if (nameLength != 5)
        warnings << QStringLiteral("application name length byte (offset 16) is %1, not 5: the "
                                   "unit will report an unknown application")
                        .arg(nameLength);
    const std::uint8_t versionLength = HeaderByte(image, EmbeddedVersionOffset);
    if (versionLength != 6)
        warnings << QStringLiteral("version length byte (offset 22) is %1, not 6: the unit will "
                                   "report an unknown version")
                        .arg(versionLength);
    return warnings;
}

PackSummary PackProgram(const QString& program, const QString& imagePath, const QString& out) {
    const QByteArray image = LoadFirmwareImage(imagePath);
    QFile programFile(program);
    const QByteArray programBytes =
        ReadWholeFile(program, QStringLiteral("program"), std::numeric_limits<qint32>::max());
    if (programBytes.contains(PayloadMarker()))
        throw PackError(
            QStringLiteral("program \"%1\" already carries a firmware record").arg(program));
    const QByteArray record = BuildPayloadRecord(image);
    // The updater searches only the start of its file; a record beyond it would
    // never be found.
    if (static_cast<std::size_t>(programBytes.size() + record.size()) > ProgramReadLimit)
        throw PackError(QStringLiteral("program \"%1\" is %2 bytes: with the %3-byte record it "
                                       "would exceed the %4 bytes the updater reads")
                            .arg(program)
                            .arg(programBytes.size())
                            .arg(record.size())
                            .arg(ProgramReadLimit));

    QSaveFile file(out);
    const auto fail = [&file, &out]() {
        return PackError(QStringLiteral("cannot write \"%1\": %2").arg(out, file.errorString()));
    };
    if (!file.open(QIODevice::WriteOnly))
        throw fail();
    if (file.write(programBytes) != programBytes.size() || file.write(record) != record.size())
        throw fail();
    if (!file.setPermissions(programFile.permissions()))
        throw fail();
    if (!file.commit())
        throw fail();

    PackSummary summary;
    QByteArray header = image.left(256);
    if (header.size() < 256)
        header.append(256 - header.size(), char(0xFF));
    summary.version = EmbeddedVersionText(
        {reinterpret_cast<const std::uint8_t*>(header.constData()), std::size_t(header.size())});
    summary.size = image.size();
    summary.warnings = HeaderWarnings(image);
    return summary;
}
