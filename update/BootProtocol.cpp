#include "update/BootProtocol.h"

#include "BuildSettings.h"

#include <algorithm>
#include <numeric>

std::uint8_t WireTransform(std::uint8_t b, std::uint8_t& key) {
    const std::uint8_t x = b ^ key;
    key = static_cast<std::uint8_t>((key << 1) | (key >> 7));
    // With b 0x41 and key 0x81, x is 0xC0, the result 0x0C and the next key 0x03. The key depends
    // on position alone and repeats after eight bytes.
    return static_cast<std::uint8_t>((x << 4) | (x >> 4));
}

std::uint8_t SumA(std::span<const std::uint8_t> data) {
    return std::accumulate(
        data.begin(), data.end(), std::uint8_t{0},
        [](std::uint8_t s, std::uint8_t b) { return static_cast<std::uint8_t>(s + b); });
}

std::uint8_t SumB(std::span<const std::uint8_t> data) {
    return static_cast<std::uint8_t>(SumA(data) + CheckSeed);
}

void BuildWriteBlock(std::span<std::uint8_t, WriteBlockSize> packet, std::uint32_t address,
                     std::span<const std::uint8_t, BlockSize> data) {
    packet[0] = WriteCommandByte;
    packet[1] = static_cast<std::uint8_t>(address >> 24);
    packet[2] = static_cast<std::uint8_t>(address >> 16);
    packet[3] = static_cast<std::uint8_t>(address >> 8);
    packet[4] = static_cast<std::uint8_t>(address);
    std::uint8_t WireKey = KeySeed;
    for (std::size_t i = 0; i < BlockSize; ++i) {
        packet[5 + i] = WireTransform(data[i], WireKey);
    }
    packet[5 + BlockSize] = SumA(data);
    packet[6 + BlockSize] = SumB(data);
}

namespace {
DeviceHeader InterpretHeader(std::span<const std::uint8_t, ReadReplySize> header) {
    const auto text = [&header](std::size_t offset, std::size_t length) {
        // The copy lets the result outlive the callers' local header arrays.
        return QByteArray(reinterpret_cast<const char*>(header.data() + offset),
                          static_cast<qsizetype>(length));
    };
    DeviceHeader result;
    using H = HeaderLayout;
    if (header[H::NameLengthOffset] == H::NameLength)
        result.name = text(H::NameOffset, H::NameLength);
    if (header[H::VersionLengthOffset] == H::VersionLength)
        result.version = text(H::VersionOffset, H::VersionLength);
    return result;
}
} // namespace

std::array<std::uint8_t, 5> BuildReadCommand(std::uint32_t address) {
    return {ReadCommand[0], static_cast<std::uint8_t>(address >> 24),
            static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address)};
}

void DecodeReadReply(std::span<std::uint8_t, ReadReplySize> reply) {
    std::uint8_t WireKey = KeySeed;
    for (std::size_t i = 0; i < HeaderLayout::TransformedCount; ++i)
        reply[i] = WireTransform(reply[i], WireKey);
}

DeviceHeader ParseDeviceHeader(std::span<const std::uint8_t, ReadReplySize> reply) {
    std::array<std::uint8_t, ReadReplySize> header;
    std::copy(reply.begin(), reply.end(), header.begin());
    // Decoded in a copy, because decoding works in place and a second pass would not restore the
    // received bytes.
    DecodeReadReply(header);
    return InterpretHeader(header);
}

DeviceHeader ImageHeader(std::span<const std::uint8_t> image) {
    std::array<std::uint8_t, ReadReplySize> header;
    // A 10-byte image leaves both length bytes at 0xFF, so name and version are absent.
    header.fill(0xFF);
    std::copy_n(image.begin(), std::min(image.size(), header.size()), header.begin());
    return InterpretHeader(header);
}
