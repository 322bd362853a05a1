#pragma once
// Putting the firmware record into a built program: record building and the
// safe write of the packed program. Loading and checking the image is image/'s.
#include "image/ImageFile.h"
#include "pack/PackError.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

// Marker, L little-endian, the image's Crc32 (little-endian), then the masked image.
QByteArray BuildPayloadRecord(const QByteArray& image);

struct PackSummary {
    QByteArray application; // the header's application name, raw 8-bit characters
    QByteArray version;     // embedded version text, raw 8-bit characters
    qsizetype size = 0;     // image bytes carried
    std::uint32_t crc = 0;  // Crc32 of those bytes, as the record's check field holds it
    bool inSection = false; // in an ELF section of its own, else appended
    QStringList warnings;
};

// Writes a copy of `program` carrying the record for the image at `imagePath`
// (loaded by LoadCheckedImage with `options`) to `out` (temporary file and
// rename; keeps PROGRAM's permission bits); `out` may be `program` itself.
// Throws PackError, naming the file and the reason, on any refusal of the
// program or the image; nothing is written then.
PackSummary PackProgram(const QString& program, const QString& imagePath, const QString& out,
                        const ImageOptions& options = {});

// What a program file carries, as the updater finds it (LocatePayload), for
// f20-pack --describe.
struct ProgramDescription {
    bool windows = false; // else ELF
    qint64 size = 0;      // the program file's bytes
    QByteArray sha256;    // of the program file, lower-case hex
    // The Authenticode certificate table a signed Windows program ends in.
    bool isSigned = false;
    std::uint64_t signatureOffset = 0;
    std::uint64_t signatureSize = 0;
    bool hasFirmware = false; // false: everything below is empty
    QByteArray application;   // raw 8-bit characters, as PackSummary's
    QByteArray version;
    qsizetype length = 0;           // image bytes carried
    std::uint32_t crc = 0;          // Crc32 of those bytes
    QByteArray imageSha256;         // of those bytes, lower-case hex
    bool checked = true;            // false: the record's check field is 0 (an old packer)
    std::uint64_t recordOffset = 0; // where the record's marker starts in the file
    qsizetype recordSize = 0;       // marker, fields and image
    bool inSection = false;         // the content of its ELF section, else appended
};

// Describes `program`. Throws PackError, naming the file and the reason, for
// a file that cannot be read, is no program of the kinds packed, or whose
// record or certificate table is damaged.
ProgramDescription DescribeProgram(const QString& program);
