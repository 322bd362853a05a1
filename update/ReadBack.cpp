#include "update/ReadBack.h"

#include "update/BootProtocol.h"

#include <algorithm>

namespace {
constexpr std::uint8_t Erased = 0xFF;
// Reads between a blank span's two: about 70 ms at 115200 baud, past a burst
// of noise, yet the gauge never waits at its end for them.
constexpr std::size_t AgainAfterReads = 3;

bool Blank(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == Erased; });
}
} // namespace

ReadBack::ReadBack(Sender send, Done done, Progress progress)
    : send(std::move(send)), done(std::move(done)), progress(std::move(progress)) {}

void ReadBack::Start(std::span<const std::uint8_t> image) {
    capturing = false;
    captured.clear();
    const std::size_t length = std::min(image.size(), FirmwareImageSize);
    const std::size_t blockCount = (length + BlockSize - 1) / BlockSize;
    expected.assign(blockCount * BlockSize, Erased);
    std::copy_n(image.begin(), length, expected.begin());
    // Every span, blank blocks too: the run skips them, and the unit's flash
    // there may still hold an older application's bytes, which only a read shows.
    reads.clear();
    for (std::size_t at = 0; at < expected.size(); at += ReadReplySize)
        reads.push_back({at, false});
    // The probe follows the header's read: the first span that the header's
    // own bytes could not pass for. An image without one cannot tell a unit
    // that reads only its header, and needs no probe.
    const auto headerBytes = expected.begin();
    for (std::size_t at = ReadReplySize; at < expected.size(); at += ReadReplySize)
        if (!std::equal(headerBytes, headerBytes + ReadReplySize, expected.begin() + at)) {
            reads.insert(reads.begin() + 1, Read{at, true});
            break;
        }
    Begin();
}

void ReadBack::ReadBlankAgain(std::size_t offset) {
    const std::size_t at = std::min(next + 1 + AgainAfterReads, reads.size());
    reads.insert(reads.begin() + std::ptrdiff_t(at), Read{offset, false, true});
}

void ReadBack::Capture(std::size_t length) {
    capturing = true;
    expected.clear();
    const std::size_t spans =
        (std::min(length, FirmwareImageSize) + ReadReplySize - 1) / ReadReplySize;
    captured.assign(spans * ReadReplySize, Erased);
    // Nothing is known of what the unit holds: the span after the header's is
    // the check, and is kept like any other.
    reads.clear();
    for (std::size_t at = 0; at < captured.size(); at += ReadReplySize)
        reads.push_back({at, at == ReadReplySize});
    Begin();
}

void ReadBack::Begin() {
    next = 0;
    blocksCompared = 0;
    busy = true;
    if (progress)
        progress(0, Total());
    NextRead();
}

void ReadBack::NextRead() {
    if (next >= reads.size()) {
        Finish(ReadBackResult::Kind::Match, 0);
        return;
    }
    ReadAt(reads[next]);
}

void ReadBack::ReadAt(const Read& read) {
    received = 0;
    send(BuildReadCommand(static_cast<std::uint32_t>(ApplicationBase + read.offset)));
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
    if (--ticksLeft == 0)
        // No answer beyond the header is a unit that reads only its header.
        Finish(reads[next].probe ? ReadBackResult::Kind::HeaderOnly
                                 : ReadBackResult::Kind::ReadFailed,
               reads[next].offset);
}

void ReadBack::ReplyComplete() {
    DecodeReadReply(reply);
    const Read read = reads[next];
    if (read.offset == 0 && !read.probe)
        header = reply;
    // A blank header span read again is what an erased unit holds, not a
    // sign of a unit that reads only its header.
    if (read.probe && reply == header && !(capturing && Blank(header))) {
        Finish(ReadBackResult::Kind::HeaderOnly, read.offset);
        return;
    }
    const auto at = std::ptrdiff_t(read.offset);
    if (capturing && !read.again) {
        std::copy(reply.begin(), reply.end(), captured.begin() + at);
    } else {
        // What the span must read as: the image, or what its first read gave.
        const auto want = (capturing ? captured.begin() : expected.begin()) + at;
        const auto mismatch = std::mismatch(reply.begin(), reply.end(), want);
        if (mismatch.first != reply.end()) {
            // A backup's two reads that disagree: one of them was not of this span.
            if (capturing)
                Finish(ReadBackResult::Kind::ReadFailed, read.offset);
            else
                Differs(read.offset + std::size_t(mismatch.first - reply.begin()));
            return;
        }
    }
    // A comparison's probe is a read of its own; a backup's is its second span.
    if (!read.again && (capturing || !read.probe)) {
        if (Blank(reply))
            ReadBlankAgain(read.offset);
        const std::size_t end = read.offset + ReadReplySize;
        if (end % BlockSize == 0)
            ++blocksCompared;
        if (progress)
            progress(end, Total());
    }
    ++next;
    NextRead();
}

bool ReadBack::BlankInImage(std::size_t block) const {
    return Blank(std::span(expected).subspan(block * BlockSize, BlockSize));
}

void ReadBack::Differs(std::size_t offset) {
    const std::size_t block = offset / BlockSize;
    // A blank span's second read may find it after later blocks matched:
    // what matched in full is what comes before the first difference.
    blocksCompared = std::min(blocksCompared, int(block));
    if (BlankInImage(block))
        Finish(ReadBackResult::Kind::StaleBlank, block * BlockSize);
    else
        Finish(ReadBackResult::Kind::Differs, offset);
}

void ReadBack::Finish(ReadBackResult::Kind kind, std::size_t offset) {
    busy = false;
    ticksLeft = 0;
    const std::uint32_t address = kind == ReadBackResult::Kind::Match
                                      ? 0
                                      : static_cast<std::uint32_t>(ApplicationBase + offset);
    done(ReadBackResult{kind, address, blocksCompared});
}

void ReadBack::Abandon() {
    busy = false;
    ticksLeft = 0;
}
