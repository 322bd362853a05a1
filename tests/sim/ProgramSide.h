#pragma once
// The program's side of the bootloader protocol, written out for the simulator's tests from the
// protocol's definition (not from the simulator's or the updater's code).
#include "BuildSettings.h"
#include "TestImage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace programside {

using Bytes = std::vector<std::uint8_t>;

inline const Bytes Entry{0x1B, 0x1B, 0x50, 0x52, 0x4F, 0x47};
inline const Bytes Ok{0x4F, 0x4B, 0x0D};
inline constexpr std::uint8_t ReadByte = 0x52;  // "R"
inline constexpr std::uint8_t WriteByte = 0x57; // "W"
inline constexpr std::size_t BlockBytes = 1024;
inline constexpr std::size_t ReplyBytes = 256;
inline constexpr std::size_t TransformedCount = 128; // of a reply, through the transform

// Where the application's header keeps its name and version, each a length byte and the text.
inline constexpr std::size_t NameLengthOffset = 16;
inline constexpr std::size_t NameOffset = 17;
inline constexpr std::size_t VersionLengthOffset = 22;
inline constexpr std::size_t VersionOffset = 23;

inline std::uint8_t Forward(std::uint8_t b, std::uint8_t& key) {
    const std::uint8_t x = b ^ key;
    key = static_cast<std::uint8_t>((key << 1) | (key >> 7));
    return static_cast<std::uint8_t>((x << 4) | (x >> 4));
}

inline Bytes Address(std::uint8_t command, std::uint32_t address) {
    return {command, static_cast<std::uint8_t>(address >> 24),
            static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address)};
}

inline Bytes WriteBlock(std::uint32_t address, const Bytes& data, int sumADelta = 0,
                        int sumBDelta = 0) {
    Bytes out = Address(WriteByte, address);
    std::uint8_t key = KeySeed;
    std::uint8_t sumA = 0;
    std::uint8_t sumB = CheckSeed;
    for (std::uint8_t b : data) {
        out.push_back(Forward(b, key));
        sumA = static_cast<std::uint8_t>(sumA + b);
        sumB = static_cast<std::uint8_t>(sumB + b);
    }
    out.push_back(static_cast<std::uint8_t>(sumA + sumADelta));
    out.push_back(static_cast<std::uint8_t>(sumB + sumBDelta));
    return out;
}

inline Bytes ReadCommand(std::uint32_t address) {
    return Address(ReadByte, address);
}

// As the updater reads a reply: the first bytes through the forward transform from KeySeed.
inline Bytes DecodeReply(Bytes reply) {
    std::uint8_t key = KeySeed;
    for (std::size_t i = 0; i < TransformedCount && i < reply.size(); ++i)
        reply[i] = Forward(reply[i], key);
    return reply;
}

// 3000 bytes: a header naming "RADIO" version "V2.10a", then a pattern.
inline Bytes HeaderImage() {
    const QByteArray image = testimage::Image(3000, "RADIO", "V2.10a", {}, 3);
    return Bytes(image.begin(), image.end());
}

// A block holding the bytes that collide with the key and with the protocol's own bytes.
inline Bytes Pattern(std::uint8_t seed) {
    Bytes data(BlockBytes);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(seed + i * 13);
    data[0] = KeySeed;
    data[1] = 0x0D;
    data[2] = 0x7E;
    return data;
}

} // namespace programside
