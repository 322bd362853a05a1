#pragma once
// Firmware image files: loading raw binaries and Intel HEX, and the one check
// that keeps a file the unit cannot use out of it. f20-pack and f20-flash both
// load through LoadCheckedImage, so an image one of them refuses the other
// refuses too.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <span>
#include <stdexcept>

// A refusal: the message says what is wrong and, for HEX input, on which line.
class ImageError : public std::runtime_error {
public:
    explicit ImageError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

enum class ImageFormat { Detect, Raw, IntelHex };

// How an image file is read when its format is not forced: Intel HEX when its
// first character other than blanks (space, tab, line breaks), after an
// optional UTF-8 byte-order mark, is ':'; raw otherwise. Never Raw for text:
// throws ImageError for UTF-16 text and for any other text that does not start
// like Intel HEX, so that a text file is never written into a unit as an image.
ImageFormat DetectImageFormat(const QByteArray& content);

// The image described by Intel HEX text, its first byte at ApplicationBase, gaps
// filled with 0xFF. Record types 00 to 05 are understood. An optional UTF-8
// byte-order mark, blank lines, lines ending in CR LF, LF or CR alone, and
// Ctrl-Z (0x1A) characters at the end of the file are accepted. Throws
// ImageError naming the line for a malformed line, a stray character (NUL
// included), a bad checksum, data outside the application area, conflicting
// data, or anything but blank lines after the end record; and for a missing
// end record or no data at all.
QByteArray ParseIntelHex(const QByteArray& text);

// Intel HEX text that ParseIntelHex reads back as `image` (its first byte at
// ApplicationBase) with its trailing 0xFF bytes cut: 16 data bytes a record,
// an extended linear address record wherever the upper half of the address
// changes, CR LF line ends, the end record last. Records that would hold only
// 0xFF are left out: the gaps read as erased flash, as in the unit.
QByteArray IntelHexOf(std::span<const std::uint8_t> image);

// The image in `content`, read as `format` (Detect: by DetectImageFormat).
// Throws ImageError when it is empty or larger than the application area.
QByteArray DecodeImage(const QByteArray& content, ImageFormat format = ImageFormat::Detect);

// Reads and decodes the image file at `path`; the reasons of a refusal name it.
QByteArray LoadFirmwareImage(const QString& path, ImageFormat format = ImageFormat::Detect);

// What is wrong with the image's application header as the unit reports it:
// the name length byte (offset 16) must be 5 and the version length byte
// (offset 22) must be 6. Bytes past a short image count as 0xFF, as they read
// in the unit. Empty when the header is right.
QStringList HeaderProblems(const QByteArray& image);

struct ImageOptions {
    ImageFormat format = ImageFormat::Detect;
    // Accepts an image whose header fails HeaderProblems, with warnings.
    bool allowBadHeader = false;
};

struct CheckedImage {
    QByteArray bytes;
    QStringList warnings; // what was let through, each naming the file
};

// Reads, decodes and checks the image file at `path`: size, HEX rules and the
// header (HeaderProblems, refused unless options.allowBadHeader). Throws
// ImageError naming the file and the reason.
CheckedImage LoadCheckedImage(const QString& path, const ImageOptions& options = {});

// The whole file at `path` (`what` names it in messages, e.g. "program"); a
// file over `limit` bytes is refused before it is read, `tooLarge` saying why
// that matters. Throws ImageError.
QByteArray ReadWholeFile(const QString& path, const QString& what, qint64 limit,
                         const QString& tooLarge);
