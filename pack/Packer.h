#pragma once
// Putting the firmware record into a built program: image loading (raw binary
// or Intel HEX), the checks that keep a wrong file out of a unit, record
// building and the safe write of the packed program.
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

enum class ImageFormat { Detect, Raw, IntelHex };

// How an image file is read when its format is not forced: Intel HEX when its
// first character other than blanks (space, tab, line breaks), after an
// optional UTF-8 byte-order mark, is ':'; raw otherwise. Never Raw for text:
// throws PackError for UTF-16 text and for any other text that does not start
// like Intel HEX, so that a text file is never written into a unit as an image.
ImageFormat DetectImageFormat(const QByteArray& content);

// The image described by Intel HEX text, its first byte at ApplicationBase, gaps
// filled with 0xFF. Record types 00 to 05 are understood. An optional UTF-8
// byte-order mark, blank lines, lines ending in CR LF, LF or CR alone, and
// Ctrl-Z (0x1A) characters at the end of the file are accepted. Throws
// PackError naming the line for a malformed line, a stray character (NUL
// included), a bad checksum, data outside the application area, conflicting
// data, or anything but blank lines after the end record; and for a missing
// end record or no data at all.
QByteArray ParseIntelHex(const QByteArray& text);

// The image in `content`, read as `format` (Detect: by DetectImageFormat).
// Throws PackError when it is empty or larger than the application area.
QByteArray DecodeImage(const QByteArray& content, ImageFormat format = ImageFormat::Detect);

// Reads and decodes the image file at `path`; the reasons of a refusal name it.
QByteArray LoadFirmwareImage(const QString& path, ImageFormat format = ImageFormat::Detect);

// Marker, L little-endian, a 32-bit zero, then the masked image.
QByteArray BuildPayloadRecord(const QByteArray& image);

// What is wrong with the image's application header as the unit reports it:
// the name length byte (offset 16) must be 5 and the version length byte
// (offset 22) must be 6. Bytes past a short image count as 0xFF, as they read
// in the unit. Empty when the header is right.
QStringList HeaderProblems(const QByteArray& image);

struct PackOptions {
    ImageFormat format = ImageFormat::Detect;
    // Packs an image whose header fails HeaderProblems, with warnings.
    bool allowBadHeader = false;
};

struct PackSummary {
    QByteArray version;     // embedded version text, raw 8-bit characters
    qsizetype size = 0;     // image bytes carried
    bool inSection = false; // in an ELF section of its own, else appended
    QStringList warnings;
};

// Writes a copy of `program` carrying the record for the image at `imagePath`
// to `out` (temporary file and rename; keeps PROGRAM's permission bits); `out`
// may be `program` itself. Throws PackError, naming the file and the reason, on
// any refusal; nothing is written then.
PackSummary PackProgram(const QString& program, const QString& imagePath, const QString& out,
                        const PackOptions& options = {});
