// The unit's header as the program reads it: ParseDeviceHeader on any 256-byte reply against
// the transform worked backwards by hand, the header of a simulated unit's flash read through
// the simulator's own encoding, and the carried image's version text.
#include "BuildSettings.h"
#include "FuzzSupport.h"
#include "sim/unit/UnitSim.h"
#include "update/BootProtocol.h"
#include "update/Payload.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace {

using Reply = std::array<std::uint8_t, ReadReplySize>;

// What the unit had in its flash for a reply byte as received: the first 128 bytes travel as
// swap_nibbles(x) XOR key, the key starting at KeySeed and rotating left once per byte.
std::uint8_t FlashByte(const Reply& reply, std::size_t i) {
    if (i >= 128)
        return reply[i];
    const unsigned r = i % 8;
    const std::uint8_t key = static_cast<std::uint8_t>((KeySeed << r) | (KeySeed >> (8 - r)));
    const std::uint8_t x = reply[i] ^ key;
    return static_cast<std::uint8_t>((x << 4) | (x >> 4));
}

QByteArray FlashText(const std::vector<std::uint8_t>& flash, std::size_t offset,
                     std::size_t length) {
    return QByteArray(reinterpret_cast<const char*>(flash.data() + offset),
                      static_cast<qsizetype>(length));
}

void CheckHeader(const DeviceHeader& header, const std::vector<std::uint8_t>& flash) {
    using H = HeaderLayout;
    FUZZ_CHECK(header.name.has_value() == (flash[H::NameLengthOffset] == H::NameLength));
    if (header.name)
        FUZZ_CHECK(*header.name == FlashText(flash, H::NameOffset, H::NameLength));
    FUZZ_CHECK(header.version.has_value() == (flash[H::VersionLengthOffset] == H::VersionLength));
    if (header.version)
        FUZZ_CHECK(*header.version == FlashText(flash, H::VersionOffset, H::VersionLength));
}

void AnyReply(const Reply& reply) {
    std::vector<std::uint8_t> flash(ReadReplySize);
    for (std::size_t i = 0; i < ReadReplySize; ++i)
        flash[i] = FlashByte(reply, i);
    CheckHeader(ParseDeviceHeader(reply), flash);
}

// A simulated unit with these header bytes at the application base, switched on, put into
// programming mode and asked for its header exactly as the program asks.
void ThroughSimulator(const std::vector<std::uint8_t>& header) {
    // One unit for the whole run, switched on afresh for each header: filling its flash anew
    // each time would cost more than the rest together.
    static f20sim::UnitSim unit;
    // Only the header is replaced; the rest stays blank, as no block is ever written here.
    std::copy(header.begin(), header.end(), unit.Flash().begin());
    const f20sim::Ms t0{0};
    unit.PowerOn(t0);
    f20sim::Bytes out = unit.Receive(EntrySequence, t0);
    const f20sim::Bytes reply = unit.Receive(ReadCommand, t0);
    FUZZ_CHECK(unit.State() == f20sim::UnitState::Programming);
    FUZZ_CHECK(reply.size() == ReadReplySize);
    Reply received;
    std::copy(reply.begin(), reply.end(), received.begin());
    CheckHeader(ParseDeviceHeader(received), header);
}

// The version text at offset 22 of an image of any length: at most 6 characters, read as the
// unit is to hold the image, 0xFF beyond its end.
void VersionText(const std::vector<std::uint8_t>& image) {
    const QByteArray text = EmbeddedVersionText(image);
    using H = HeaderLayout;
    std::vector<std::uint8_t> held = image;
    if (held.size() < H::VersionOffset + H::VersionLength)
        held.resize(H::VersionOffset + H::VersionLength, 0xFF);
    const std::size_t expected =
        std::min<std::size_t>(held[H::VersionLengthOffset], H::VersionLength);
    FUZZ_CHECK(static_cast<std::size_t>(text.size()) == expected);
    FUZZ_CHECK(text == FlashText(held, H::VersionOffset, expected));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reply reply;
    reply.fill(0xFF);
    std::copy_n(data, std::min(size, reply.size()), reply.begin());
    AnyReply(reply);

    std::vector<std::uint8_t> header(reply.begin(), reply.end());
    ThroughSimulator(header);
    // The length bytes the program accepts, so that the texts are compared too.
    header[HeaderLayout::NameLengthOffset] = HeaderLayout::NameLength;
    header[HeaderLayout::VersionLengthOffset] = HeaderLayout::VersionLength;
    ThroughSimulator(header);

    FuzzedDataProvider in(data, size);
    VersionText(in.ConsumeRemainingBytes<std::uint8_t>());
    return 0;
}
