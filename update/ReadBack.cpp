#include "update/ReadBack.h"

#include "update/BootProtocol.h"

#include <algorithm>

namespace {
constexpr std::uint8_t Erased = 0xFF;
// Reads between two of one span: about 70 ms at 115200 baud, past a burst
// of noise, yet the gauge never waits at its end for them.
constexpr std::size_t AgainAfterReads = 3;
// The reads of one span before it is judged by them: the first and at most
// two more.
constexpr int MaxSpanReads = 3;
// Two erased reads of a span that is blank in the image: one could have been
// a read sent astray.
constexpr int BlankMatchesNeeded = 2;
// Fast ticks (10 ms each, the first of them cut short) of quiet after a reply
// that differs: a stray byte inside a reply makes it end a byte early, and
// the reply's own last byte, coming behind, would be taken as the first of
// the next one, and so on for every reply after it. What comes meanwhile is
// dropped.
constexpr std::uint16_t SettleTicks = 2;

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

void ReadBack::ReadAgain(std::size_t offset) {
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
    settleTicks = 0;
    doubtful.clear();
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
    if (busy && settleTicks > 0) {
        if (--settleTicks == 0)
            NextRead();
        return;
    }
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
    if (read.offset == 0 && !read.probe && !read.again)
        header = reply;
    // A blank header span read again is what an erased unit holds, not a
    // sign of a unit that reads only its header.
    if (read.probe && reply == header && !(capturing && Blank(header))) {
        // Its header again: a second read of the header's span, the same
        // where it differed from the image, which is what the unit holds.
        if (const auto wrong = doubtful.find(0); !capturing && wrong != doubtful.end())
            Differs(wrong->second.firstDiffers);
        else
            Finish(ReadBackResult::Kind::HeaderOnly, read.offset);
        return;
    }
    const auto at = std::ptrdiff_t(read.offset);
    bool differed = false;
    if (!capturing && !read.probe) {
        differed = !std::equal(reply.begin(), reply.end(), expected.begin() + at);
        if (!JudgeSpan(read))
            return;
    } else if (capturing && !read.again) {
        std::copy(reply.begin(), reply.end(), captured.begin() + at);
        if (Blank(reply))
            ReadAgain(read.offset);
    } else if (capturing && !std::equal(reply.begin(), reply.end(), captured.begin() + at)) {
        // A backup's two reads that disagree: one of them was not of this span.
        Finish(ReadBackResult::Kind::ReadFailed, read.offset);
        return;
    }
    // A comparison's probe is a read of its own; a backup's is its second span.
    if (!read.again && (capturing || !read.probe)) {
        const std::size_t end = read.offset + ReadReplySize;
        if (end % BlockSize == 0)
            ++blocksCompared;
        if (progress)
            progress(end, Total());
    }
    ++next;
    if (differed && next < reads.size()) {
        settleTicks = SettleTicks;
        return;
    }
    NextRead();
}

bool ReadBack::JudgeSpan(const Read& read) {
    const auto want = expected.begin() + std::ptrdiff_t(read.offset);
    const auto mismatch = std::mismatch(reply.begin(), reply.end(), want);
    const bool matches = mismatch.first == reply.end();
    // A span whose first read matches, not as erased, is done with at once.
    if (matches && !Blank(reply) && !doubtful.contains(read.offset))
        return true;
    SpanReads& span = doubtful[read.offset];
    ++span.reads;
    if (matches) {
        // A reply that noise damaged cannot come out as the image: the unit
        // holds it there (erased twice, as one read may have gone astray).
        if (!Blank(reply) || ++span.blankMatches >= BlankMatchesNeeded) {
            doubtful.erase(read.offset);
            return true;
        }
    } else {
        const bool first = span.reads - span.blankMatches == 1;
        if (first)
            span.firstDiffers = std::size_t(mismatch.first - reply.begin());
        for (std::size_t i = 0; i < ReadReplySize; ++i) {
            const bool differs = reply[i] != want[std::ptrdiff_t(i)];
            span.differsInEvery[i] = differs && (first || span.differsInEvery[i]);
        }
    }
    if (span.reads < MaxSpanReads) {
        ReadAgain(read.offset);
        return true;
    }
    // No read showed the image: the first byte that differed in every
    // differing read is the unit's own, where noise would move about.
    const auto steady = std::find(span.differsInEvery.begin(), span.differsInEvery.end(), true);
    const std::size_t inSpan = steady != span.differsInEvery.end()
                                   ? std::size_t(steady - span.differsInEvery.begin())
                                   : span.firstDiffers;
    doubtful.erase(read.offset);
    Differs(read.offset + inSpan);
    return false;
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
    settleTicks = 0;
    const std::uint32_t address = kind == ReadBackResult::Kind::Match
                                      ? 0
                                      : static_cast<std::uint32_t>(ApplicationBase + offset);
    done(ReadBackResult{kind, address, blocksCompared});
}

void ReadBack::Abandon() {
    busy = false;
    ticksLeft = 0;
    settleTicks = 0;
}
