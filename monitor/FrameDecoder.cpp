/*
 * Splits a received byte stream into flag-delimited frames and times how long the online label
 * outlasts the last good one. Decode stores unescaped bytes until a closing flag, then FrameCheck
 * compares the CRC. State persists between calls, so bytes must arrive in order. OnlineIndicator
 * shares nothing with the decoder; its caller passes on valid frames and timer firings.
 */
#include "monitor/FrameDecoder.h"

namespace {

constexpr std::array<std::uint16_t, 256> MakeTable() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t r = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            r = static_cast<std::uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : (r << 1));
        t[i] = r;
    }
    return t;
}

constexpr auto CrcTable = MakeTable();
static_assert(CrcTable[1] == 0x1021 && CrcTable[255] == 0x1EF0);

constexpr std::uint8_t Flag = 0x7E;
constexpr std::uint8_t Escape = 0x7D;

} // namespace

std::uint16_t FrameCrc16(const std::uint8_t* data, std::size_t length) {
    std::uint16_t r = 0;
    for (std::size_t i = 0; i < length; ++i)
        r = static_cast<std::uint16_t>(CrcTable[r >> 8] ^ (r << 8) ^ data[i]);
    return r;
}

void FrameDecoder::Reset() {
    escape = false;
    inFrame = false;
}

FrameEnd FrameDecoder::Decode(std::uint8_t b) {
    // Tested before the flag, so the byte after an escape is always consumed as data: 0x7D 0x5E
    // stores 0x7E.
    if (escape) {
        if (inFrame)
            Store(b ^ 0x20);
        escape = false;
        return FrameEnd::None;
    }
    if (!inFrame) {
        if (b == Flag) {
            inFrame = true;
            count = 0;
        }
        return FrameEnd::None;
    }
    if (b == Escape) {
        escape = true;
    } else if (b == Flag) {
        // A flag right after a flag only restarts the frame; a closing flag
        // does not open the next one.
        if (count > 0) {
            escape = false;
            inFrame = false;
            return FrameCheck();
        }
    } else {
        Store(b);
    }
    return FrameEnd::None;
}

void FrameDecoder::Store(std::uint8_t b) {
    // In range because storing byte 512 ends the frame, and the next opening flag zeroes count.
    body[count] = b;
    ++count;
    if (count >= BodySize) {
        escape = false;
        inFrame = false;
    }
}

FrameEnd FrameDecoder::FrameCheck() const {
    if (count < MinBody)
        return FrameEnd::None;
    // Low byte first: 0x34 0x12 reads as 0x1234.
    const std::uint16_t received =
        static_cast<std::uint16_t>(body[count - 2] | (body[count - 1] << 8));
    return FrameCrc16(body.data(), count - 2u) == received ? FrameEnd::Valid : FrameEnd::BadCrc;
}

OnlineIndicator::Label OnlineIndicator::ValidFrame() {
    const bool wasOffline = onlineHold == 0;
    // slowTick keeps its phase, so the hold lasts 1226 to 1250 firings.
    onlineHold = HoldTicks;
    return wasOffline ? Label::Online : Label::Unchanged;
}

OnlineIndicator::Label OnlineIndicator::TimerFired() {
    ++slowTick;
    if (slowTick < FiringsPerSlowTick)
        return Label::Unchanged;
    slowTick = 0;
    if (onlineHold > 0) {
        --onlineHold;
        if (onlineHold == 0)
            return Label::Offline;
    }
    return Label::Unchanged;
}
