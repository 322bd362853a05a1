#pragma once
// The program's side of the bootloader protocol, written out for the simulator's tests from the
// protocol's definition (not from the simulator's or the updater's code).
#include "BuildSettings.h"
#include "TestImage.h"

#include <cstdint>
#include <vector>

namespace programside {

using Bytes = std::vector<std::uint8_t>;

inline const Bytes Entry{0x1B, 0x1B, 0x50, 0x52, 0x4F, 0x47};
inline const Bytes Ok{0x4F, 0x4B, 0x0D};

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
    Bytes out = Address(0x57, address);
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
    return Address(0x52, address);
}

// As the updater reads a reply: the first 128 bytes through the forward transform from KeySeed.
inline Bytes DecodeReply(Bytes reply) {
    std::uint8_t key = KeySeed;
    for (std::size_t i = 0; i < 128 && i < reply.size(); ++i)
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
    Bytes data(1024);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(seed + i * 13);
    data[0] = KeySeed;
    data[1] = 0x0D;
    data[2] = 0x7E;
    return data;
}

} // namespace programside
