/*
 * Compares the unit's flash with an image, one read at a time. Start sends the first read; each
 * complete reply is compared and leads through NextRead to the next one, until a difference, a
 * time-out or the end of the blocks reaches Finish, which calls done. While busy is set a
 * comparison is under way, and a nonzero ticksLeft means a read awaits its reply.
 */
#include "update/ReadBack.h"

#include "update/BootProtocol.h"

#include <algorithm>

namespace {
constexpr std::size_t ReadsPerBlock = BlockSize / ReadReplySize;
constexpr std::uint8_t Erased = 0xFF;
} // namespace

ReadBack::ReadBack(Sender send, Done done) : send(std::move(send)), done(std::move(done)) {}

void ReadBack::Start(std::span<const std::uint8_t> image) {
    const std::size_t length = std::min(image.size(), FirmwareImageSize);
    // Rounds up, so one byte past a block boundary adds a whole block. An empty image gives no
    // blocks, and NextRead then reports a match before Start returns.
    const std::size_t blockCount = (length + BlockSize - 1) / BlockSize;
    expected.assign(blockCount * BlockSize, Erased);
    std::copy_n(image.begin(), length, expected.begin());
    // Blank blocks too: the run skips them, and the unit's flash there may
    // still hold an older application's bytes, which only a read shows.
    blocks.clear();
    for (std::size_t b = 0; b < blockCount; ++b)
        blocks.push_back(b);
    blockIndex = 0;
    chunk = 0;
    blocksCompared = 0;
    busy = true;
    NextRead();
}

void ReadBack::NextRead() {
    if (blockIndex >= blocks.size()) {
        Finish(ReadBackResult::Kind::Match, 0);
        return;
    }
    ReadAt(static_cast<std::uint32_t>(ApplicationBase + blocks[blockIndex] * BlockSize +
                                      chunk * ReadReplySize));
}

void ReadBack::ReadAt(std::uint32_t at) {
    address = at;
    received = 0;
    send(BuildReadCommand(at));
    ticksLeft = ReadBackTicks;
}

void ReadBack::ReceiveBytes(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        if (!busy || ticksLeft == 0)
            return;
        reply[received++] = b;
        if (received == reply.size()) {
            ticksLeft = 0;
            ReplyComplete();
            // The rest of this event is no part of the next reply.
            return;
        }
    }
}

void ReadBack::FastTick() {
    if (!busy || ticksLeft == 0)
        return;
    // Arriving bytes do not renew the count: a whole reply has 200 ticks, 2 seconds, from its
    // command.
    if (--ticksLeft == 0)
        Finish(ReadBackResult::Kind::ReadFailed, address);
}

void ReadBack::ReplyComplete() {
    DecodeReadReply(reply);
    const std::size_t offset = address - ApplicationBase;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        if (reply[i] != expected[offset + i]) {
            Finish(ReadBackResult::Kind::Differs, static_cast<std::uint32_t>(address + i));
            return;
        }
    }
    if (++chunk == ReadsPerBlock) {
        chunk = 0;
        ++blockIndex;
        ++blocksCompared;
    }
    NextRead();
}

void ReadBack::Finish(ReadBackResult::Kind kind, std::uint32_t at) {
    // The state is cleared before done runs, so the callback sees Busy() as false and may call
    // Start again.
    busy = false;
    ticksLeft = 0;
    done(ReadBackResult{kind, at, blocksCompared});
}

void ReadBack::Abandon() {
    busy = false;
    ticksLeft = 0;
}
