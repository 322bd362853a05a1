#pragma once
// Appending the firmware record to a built program: image loading (raw binary
// or Intel HEX), record building and the safe write of the packed program.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <stdexcept>

// A refusal: the message says what is wrong and, for HEX input, on which line.
class PackError : public std::runtime_error {
public:
    explicit PackError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// True when the content is Intel HEX text: it starts (after blank space) with
// ':' and holds nothing but printable text and line breaks.
bool LooksLikeIntelHex(const QByteArray& content);

// The image described by Intel HEX text, its first byte at ApplicationBase, gaps
// filled with 0xFF. Record types 00, 01, 02, 03, 04 and 05 are understood.
// Throws PackError for a malformed line, a bad checksum, data outside the
// application area, conflicting data, a missing end record or no data at all.
QByteArray ParseIntelHex(const QByteArray& text);

// Reads IMAGE (raw or Intel HEX, by content). Throws PackError when the file
// cannot be read, is empty, or is larger than the application area.
QByteArray LoadFirmwareImage(const QString& path);

// Marker, L little-endian, a 32-bit zero, then the masked image.
QByteArray BuildPayloadRecord(const QByteArray& image);

// Warnings about an image header the updater would not recognise.
QStringList HeaderWarnings(const QByteArray& image);

struct PackSummary {
    QByteArray version; // embedded version text, raw 8-bit characters
    qsizetype size = 0; // image bytes carried
    QStringList warnings;
};

// Writes PROGRAM with the record for IMAGE appended to `out` (temp file and
// rename; keeps PROGRAM's permission bits). `out` may be `program` itself.
// Throws PackError on any refusal; nothing is written then.
PackSummary PackProgram(const QString& program, const QString& image, const QString& out);
