#pragma once
// Messages of the unit's bootloader, the byte transform applied to firmware data
// and the application header it reports.
#include <QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Where the application lives in the unit's flash, and the most an image holds.
inline constexpr std::uint32_t ApplicationBase = 0x00020000;
inline constexpr std::size_t FirmwareImageSize = 524288;

// Unit to program: the bootloader has started ("OK" and carriage return).
inline constexpr std::array<std::uint8_t, 3> ReadyAnnouncement{0x4F, 0x4B, 0x0D};
// Program to unit: enter programming mode (two ESC characters and "PROG").
inline constexpr std::array<std::uint8_t, 6> EntrySequence{0x1B, 0x1B, 0x50, 0x52, 0x4F, 0x47};
// Unit to program: programming mode is active ("#").
inline constexpr std::uint8_t EntryAck = 0x23;
// Program to unit: read the 256 header bytes at the application base.
inline constexpr std::array<std::uint8_t, 5> ReadCommand{0x52, 0x00, 0x02, 0x00, 0x00};
inline constexpr std::size_t ReadReplySize = 256;
// Unit to program: the block was written. Any other byte means it was not.
inline constexpr std::uint8_t WriteAck = 0x0D;

inline constexpr std::uint8_t WriteCommandByte = 0x57; // "W"
inline constexpr std::size_t BlockSize = 1024;
// "W", address, 1024 transformed data bytes, SumA, SumB.
inline constexpr std::size_t WriteBlockSize = 1 + 4 + BlockSize + 2;

// The application header: the first 256 bytes of the application area, which are
// also the first 256 bytes of the firmware image. Every producer and reader of a
// header (the dialog, the packer, the tests' image makers) uses these.
struct HeaderLayout {
    static constexpr std::size_t NameLengthOffset = 16;
    static constexpr std::size_t NameOffset = 17;
    static constexpr std::uint8_t NameLength = 5;
    static constexpr std::size_t VersionLengthOffset = 22;
    static constexpr std::size_t VersionOffset = 23;
    static constexpr std::uint8_t VersionLength = 6;
    // A read reply's first bytes, sent through the wire transform.
    static constexpr std::size_t TransformedCount = 128;
};

// One step of the transform on the key register `key`: the byte XOR the key,
// its two nibbles exchanged; the key then rotates left by one bit. Each
// message starts its own register at KeySeed, so messages built for several
// units at once never share one.
std::uint8_t WireTransform(std::uint8_t b, std::uint8_t& key);

// Sum modulo 256 of the plain block bytes, from 0 (SumA) or from CheckSeed (SumB).
std::uint8_t SumA(std::span<const std::uint8_t> data);
std::uint8_t SumB(std::span<const std::uint8_t> data);

// Builds the WriteBlock message for `address` and the 1024 plain bytes `data`
// into `packet`. The key register starts at KeySeed before the first data
// byte.
void BuildWriteBlock(std::span<std::uint8_t, WriteBlockSize> packet, std::uint32_t address,
                     std::span<const std::uint8_t, BlockSize> data);

// The read command for any address: "R" and the address, most significant
// byte first. ReadCommand is the one for ApplicationBase.
std::array<std::uint8_t, 5> BuildReadCommand(std::uint32_t address);
// A read reply as received, made plain in place: bytes 0 to 127 passed through
// WireTransform from KeySeed; bytes 128 to 255 as they are.
void DecodeReadReply(std::span<std::uint8_t, ReadReplySize> reply);

// Name and version of the application installed in the unit, each absent when
// its length byte is not the expected one. Raw 8-bit characters.
struct DeviceHeader {
    std::optional<QByteArray> name;    // 5 characters
    std::optional<QByteArray> version; // 6 characters
};

// Interprets the 256 bytes of a read reply as received: bytes 0 to 127 are
// passed through WireTransform from KeySeed (the forward
// transform, as the unit sends them); bytes 128 to 255 are used as they are.
DeviceHeader ParseDeviceHeader(std::span<const std::uint8_t, ReadReplySize> reply);

// The name and version an image carries in its header, as the unit will report
// them once the image is written. Bytes past the image count as 0xFF.
DeviceHeader ImageHeader(std::span<const std::uint8_t> image);
