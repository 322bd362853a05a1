/*
 * Plays the F20 unit as a state machine on the caller's clock: Receive feeds it bytes, Poll only
 * moves time, and both return what is due. Each first lets Advance make the timed changes, then
 * TakeDue collects the output. Replies pass through Send into one queue in due order, which
 * TakeDue and NextDeadline rely on. In programming mode bytes gather in commandBytes until a read
 * or write command is complete; a write is then decoded, judged and answered. The line, once
 * closed by the closeAfter fault, stays closed.
 */
#include "sim/unit/UnitSim.h"

#include "BuildSettings.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace f20sim {

namespace {

constexpr std::uint16_t CrcPolynomial = 0x1021;
constexpr std::uint16_t CrcTopBit = 0x8000;
constexpr std::uint8_t FrameFlag = 0x7E;
constexpr std::uint8_t FrameEscape = 0x7D;
constexpr std::uint8_t EscapeXor = 0x20;
constexpr std::uint8_t Erased = 0xFF; // what flash that was never written reads as
// The first bytes of every status frame's contents: "F20".
constexpr std::uint8_t StatusTag[] = {0x46, 0x32, 0x30};

// Where the parts of a read or write command sit, the command byte at 0.
constexpr std::size_t AddressOffset = 1;
constexpr std::size_t AddressSize = 4;
constexpr std::size_t DataOffset = AddressOffset + AddressSize;
constexpr std::size_t SumAOffset = DataOffset + BlockSize;
constexpr std::size_t SumBOffset = SumAOffset + 1;
// These tie the offsets to the sizes in the header: the address fills bytes 1 to 4, the data start
// at 5, the sums sit at 1029 and 1030, and 1031 bytes make a write command.
static_assert(ReadCommandSize == DataOffset);
static_assert(WriteCommandSize == SumBOffset + 1);

// The address of a read or write command, most significant byte first.
std::uint32_t CommandAddress(const Bytes& command) {
    // Each step moves the earlier bytes up by eight bits, so 00 02 04 00 gives 0x00020400.
    std::uint32_t address = 0;
    for (std::size_t i = 0; i < AddressSize; ++i)
        address = (address << 8) | command[AddressOffset + i];
    return address;
}

// The shift works on an int, and the cast drops the bits pushed above the low eight: 0x4B gives
// 0xB4.
constexpr std::uint8_t SwapNibbles(std::uint8_t x) {
    return static_cast<std::uint8_t>((x << 4) | (x >> 4));
}

// The top bit comes back in at the bottom, so 0x81 gives 0x03. Eight steps restore the value,
// hence a key stepped this way repeats every 8 bytes.
constexpr std::uint8_t RotateLeft(std::uint8_t x) {
    return static_cast<std::uint8_t>((x << 1) | (x >> 7));
}

// Entry i is what remains of i << 8 after eight shifts, with the polynomial XORed in each time a 1
// leaves the top. For i = 1 the first seven shifts reach 0x8000 and the eighth gives 0x1021.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t r = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            r = static_cast<std::uint16_t>((r & CrcTopBit) ? (r << 1) ^ CrcPolynomial : (r << 1));
        table[i] = r;
    }
    return table;
}

constexpr auto CrcTable = MakeCrcTable();

std::string Hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

} // namespace

const char* StateName(UnitState state) {
    switch (state) {
    case UnitState::Off:
        return "off";
    case UnitState::WaitingEntry:
        return "waiting-entry";
    case UnitState::Application:
        return "application";
    case UnitState::Programming:
        return "programming";
    }
    return "?";
}

namespace {
// A JSON string: quotes, backslashes and control characters escaped; other bytes as they are
// (a device path is the only free text).
std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

// A block whose acknowledgement was dropped still counts as written, because the flash holds it;
// only OutcomeReason tells the two apart.
const char* OutcomeResult(BlockOutcome outcome) {
    switch (outcome) {
    case BlockOutcome::Written:
    case BlockOutcome::WrittenNoAck:
        return "written";
    case BlockOutcome::BadSums:
    case BlockOutcome::BadAddress:
    case BlockOutcome::Refused:
        break;
    }
    return "refused";
}

const char* OutcomeReason(BlockOutcome outcome) {
    switch (outcome) {
    case BlockOutcome::Written:
        return "acknowledged";
    case BlockOutcome::WrittenNoAck:
        return "acknowledgement dropped";
    case BlockOutcome::BadSums:
        return "bad sums";
    case BlockOutcome::BadAddress:
        return "bad address";
    case BlockOutcome::Refused:
        break;
    }
    return "fault";
}
} // namespace

// Addresses are printed in decimal, as JSON has no hexadecimal numbers: 0x20800 appears as 133120.
// An empty path is left out, which is the case for the event TakeDue sends on closing.
std::string EventJson(const SimEvent& event) {
    const std::string on = event.on ? "true" : "false";
    switch (event.kind) {
    case SimEvent::Kind::Power:
        return "{\"event\":\"power\",\"on\":" + on + "}";
    case SimEvent::Kind::Entry:
        return "{\"event\":\"entry\",\"mode\":" + JsonString(event.detail) + "}";
    case SimEvent::Kind::Read:
        return "{\"event\":\"read\",\"address\":" + std::to_string(event.address) +
               ",\"bytes\":" + std::to_string(event.count) + "}";
    case SimEvent::Kind::Block:
        return "{\"event\":\"block\",\"number\":" + std::to_string(event.count) +
               ",\"address\":" + std::to_string(event.address) + ",\"result\":\"" +
               OutcomeResult(event.outcome) + "\",\"reason\":\"" + OutcomeReason(event.outcome) +
               "\"}";
    case SimEvent::Kind::Line:
        return "{\"event\":\"line\",\"state\":\"" + std::string(event.on ? "opened" : "closed") +
               "\"" + (event.detail.empty() ? "" : ",\"path\":" + JsonString(event.detail)) + "}";
    }
    return "{}";
}

// The new byte is XORed in at the low end, not into the table index, so it meets the table only
// after two more bytes. A single byte 0x46 therefore gives 0x0046. A reader must use this same
// form to get matching values.
std::uint16_t FrameCrc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t r = 0;
    for (std::uint8_t d : bytes)
        r = static_cast<std::uint16_t>(CrcTable[r >> 8] ^ (r << 8) ^ d);
    return r;
}

Bytes EncodeStatusFrame(std::span<const std::uint8_t> contents) {
    Bytes body(contents.begin(), contents.end());
    // The CRC covers the contents before escaping. Its own two bytes join the body ahead of the
    // loop, since either may equal the flag or the escape byte and then needs escaping too: 7E
    // goes out as 7D 5E, 7D as 7D 5D.
    const std::uint16_t crc = FrameCrc16(contents);
    body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    Bytes frame{FrameFlag};
    for (std::uint8_t b : body) {
        if (b == FrameFlag || b == FrameEscape) {
            frame.push_back(FrameEscape);
            frame.push_back(static_cast<std::uint8_t>(b ^ EscapeXor));
        } else {
            frame.push_back(b);
        }
    }
    frame.push_back(FrameFlag);
    return frame;
}

// The flash gets its full size here, and the block and read code index it on that basis after
// checking the address.
UnitSim::UnitSim(SimOptions options) : options(std::move(options)), flash(FlashSize, Erased) {}

// The size is checked before anything is copied, so a refused image changes nothing. An empty
// image is accepted and erases the whole flash.
bool UnitSim::LoadFlash(std::span<const std::uint8_t> image) {
    if (image.size() > FlashSize)
        return false;
    std::copy(image.begin(), image.end(), flash.begin());
    std::fill(flash.begin() + static_cast<std::ptrdiff_t>(image.size()), flash.end(), Erased);
    return true;
}

// The callback is optional; calling an empty std::function would throw.
void UnitSim::Log(std::string_view text) const {
    if (options.log)
        options.log(text);
}

void UnitSim::Event(const SimEvent& event) const {
    if (options.event)
        options.event(event);
}

void UnitSim::PowerOn(Ms now) {
    if (lineClosed)
        return;
    // Clears the queue, a scheduled close and any partial command of the previous run. Flash,
    // counters, block records and the status sequence number carry over, so block numbers go on
    // counting across a restart.
    PowerOff();
    Log("power on");
    Event(SimEvent::Power(true));
    state = UnitState::WaitingEntry;
    bootDeadline = now + options.bootWait;
    lastByte = now;
    const auto& announce = options.faults.garbleAnnounce ? GarbledAnnouncement : Announcement;
    Send(now, Bytes(std::begin(announce), std::end(announce)));
}

void UnitSim::PowerOff() {
    // PowerOn calls this on a unit that may already be off; the test keeps that from reporting a
    // power-off that did not happen.
    if (state != UnitState::Off) {
        Log("power off");
        Event(SimEvent::Power(false));
    }
    state = UnitState::Off;
    pending.clear();
    closeAt.reset();
    entryWindow.clear();
    command = Command::Idle;
    commandBytes.clear();
}

// Raising the due time to that of the last entry keeps the queue sorted: with an acknowledgement
// due at 150, a reply meant for 120 also goes at 150.
void UnitSim::Send(Ms due, Bytes bytes) {
    // A reply never overtakes one queued before it.
    if (!pending.empty())
        due = std::max(due, pending.back().due);
    pending.push_back({due, std::move(bytes)});
}

Bytes UnitSim::TakeDue(Ms now) {
    Bytes out;
    std::size_t taken = 0;
    while (taken < pending.size() && pending[taken].due <= now) {
        out.insert(out.end(), pending[taken].bytes.begin(), pending[taken].bytes.end());
        ++taken;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
    // Comes after the collecting loop, so the bytes gathered above are still returned by the call
    // that closes the line.
    if (closeAt && *closeAt <= now) {
        // Whatever was due up to the close still goes out; the rest never will.
        lineClosed = true;
        closeAt.reset();
        pending.clear();
        state = UnitState::Off;
        Log("line closed");
        Event(SimEvent::Line(false));
    }
    return out;
}

void UnitSim::Advance(Ms now) {
    if (state == UnitState::WaitingEntry && now >= bootDeadline) {
        state = UnitState::Application;
        entryWindow.clear();
        // Counting from the deadline, not from now, keeps the schedule independent of when the
        // caller polls. It also makes the first frame due at once, so the next test sends it in
        // this same call.
        nextStatus = bootDeadline;
        Log("no entry sequence: application started");
        Event(SimEvent::Entry("application"));
    }
    if (state == UnitState::Application && options.statusInterval.count() > 0 &&
        now >= nextStatus) {
        SendStatusFrame(nextStatus);
        // With an interval of 1000 and a frame due at 500, a call at 600 sets the next to 1500; a
        // call at 3700 sends one frame and sets it to 4700.
        nextStatus += options.statusInterval;
        // A caller that polls late gets one frame, not a burst of the missed ones.
        if (nextStatus <= now)
            nextStatus = now + options.statusInterval;
    }
}

void UnitSim::SendStatusFrame(Ms due) {
    // Three patterns in turn; the second and third hold the flag and escape bytes.
    Bytes contents(std::begin(StatusTag), std::end(StatusTag));
    // The sequence number is one byte and wraps from 255 to 0. Both leave remainder 0, so the
    // first pattern comes twice in a row there.
    contents.push_back(statusSeq);
    switch (statusSeq % 3) {
    case 0:
        contents.insert(contents.end(), {0x00, 0x01, 0x02});
        break;
    case 1:
        contents.insert(contents.end(), {FrameFlag, 0x55, FrameEscape});
        break;
    default:
        contents.insert(contents.end(),
                        {FrameEscape, FrameFlag, FrameFlag, 0x20, 0x5E, 0x5D, FrameEscape});
        break;
    }
    ++statusSeq;
    ++counters.statusFrames;
    Send(due, EncodeStatusFrame(contents));
}

Bytes UnitSim::Poll(Ms now) {
    if (lineClosed)
        return {};
    Advance(now);
    return TakeDue(now);
}

Bytes UnitSim::Receive(std::span<const std::uint8_t> bytes, Ms now) {
    if (lineClosed)
        return {};
    // Timed changes come before the input: with power on at 0 and a boot wait of 500, an entry
    // sequence arriving at 500 finds the application already running and is ignored.
    Advance(now);
    for (std::uint8_t b : bytes)
        ReceiveByte(b, now);
    return TakeDue(now);
}

// The result may lie in the past when the caller is late; Poll then has work at once. A partial
// command adds no deadline, because its timeout is only noticed when the next byte arrives.
std::optional<Ms> UnitSim::NextDeadline() const {
    if (lineClosed)
        return std::nullopt;
    std::optional<Ms> next;
    auto consider = [&next](Ms t) {
        if (!next || t < *next)
            next = t;
    };
    // The queue is in due order, so its front is the earliest reply.
    if (!pending.empty())
        consider(pending.front().due);
    if (closeAt)
        consider(*closeAt);
    if (state == UnitState::WaitingEntry)
        consider(bootDeadline);
    // Same condition as in Advance. With an interval of 0, nextStatus never moves on, and
    // reporting it would wake the caller again and again for nothing.
    if (state == UnitState::Application && options.statusInterval.count() > 0)
        consider(nextStatus);
    return next;
}

void UnitSim::ReceiveByte(std::uint8_t b, Ms now) {
    switch (state) {
    case UnitState::Off:
    case UnitState::Application:
        return;
    case UnitState::WaitingEntry: {
        entryWindow.push_back(b);
        // The window slides over the last six bytes, so an extra 1B in front does no harm: 1B 1B
        // 1B 50 52 4F 47 still matches once the first byte has dropped out. A shorter window
        // cannot match, as std::equal compares the lengths too.
        if (entryWindow.size() > std::size(EntrySequence))
            entryWindow.erase(entryWindow.begin());
        if (std::equal(entryWindow.begin(), entryWindow.end(), std::begin(EntrySequence),
                       std::end(EntrySequence))) {
            entryWindow.clear();
            state = UnitState::Programming;
            command = Command::Idle;
            lastByte = now;
            Log("entry sequence: programming mode");
            Event(SimEvent::Entry("programming"));
            Send(now, Bytes{EntryAckByte});
        }
        return;
    }
    case UnitState::Programming:
        ProgrammingByte(b, now);
        return;
    }
}

void UnitSim::ProgrammingByte(std::uint8_t b, Ms now) {
    // Only a gap longer than the timeout counts; one of exactly commandTimeout continues the
    // command. The bytes of one Receive call share a time, so the gap can only show at the first
    // of them.
    if (command != Command::Idle && options.commandTimeout.count() > 0 &&
        now - lastByte > options.commandTimeout) {
        ++counters.commandsAbandoned;
        Log("partial command abandoned after a pause");
        command = Command::Idle;
    }
    // Must follow the comparison above, which needs the time of the previous byte.
    lastByte = now;

    switch (command) {
    case Command::Idle:
        break;
    case Command::Entry:
        // entryIndex is the position expected next. On a mismatch only the current byte is looked
        // at again; those matched before it are dropped without being counted as ignored.
        if (b == EntrySequence[entryIndex]) {
            if (++entryIndex == std::size(EntrySequence)) {
                command = Command::Idle;
                Log("entry sequence again");
                Send(now, Bytes{EntryAckByte});
            }
            return;
        }
        // Not the entry sequence after all: this byte may start a command of its own.
        command = Command::Idle;
        break;
    case Command::Read:
        commandBytes.push_back(b);
        if (commandBytes.size() == ReadCommandSize) {
            command = Command::Idle;
            FinishRead(now);
        }
        return;
    case Command::Write:
        commandBytes.push_back(b);
        // Equality makes this happen once per command, at byte 515 of 1031. The block gets its
        // number only when complete, hence the + 1 to name the one still coming in.
        if (commandBytes.size() == WriteCommandSize / 2 &&
            options.faults.noiseInBlocks.count(counters.blocksReceived + 1) != 0)
            Send(now, Bytes{AckByte});
        if (commandBytes.size() == WriteCommandSize) {
            command = Command::Idle;
            FinishWrite(now);
        }
        return;
    }

    // Stores the command byte at index 0, as the offsets above expect, and discards what an
    // earlier or abandoned command left behind.
    commandBytes.assign(1, b);
    if (b == ReadCommandByte) {
        command = Command::Read;
    } else if (b == WriteCommandByte) {
        command = Command::Write;
    } else if (b == EntrySequence[0]) {
        command = Command::Entry;
        // The byte just received was the first of the sequence.
        entryIndex = 1;
    } else {
        ++counters.bytesIgnored;
    }
}

void UnitSim::FinishRead(Ms now) {
    const std::uint32_t address =
        options.faults.headerOnlyReads ? std::uint32_t(FlashBase) : CommandAddress(commandBytes);
    // An unanswered read is not counted and raises no event, so the counter stays at the limit and
    // later reads go unanswered as well.
    if (options.faults.readsAnswered && counters.reads >= *options.faults.readsAnswered) {
        Log("read " + Hex32(address) + ": not answered");
        return;
    }
    Bytes reply(ReadReplySize);
    std::uint8_t key = KeySeed;
    for (std::size_t i = 0; i < ReadReplySize; ++i) {
        // Worked out in 64 bits so that an address near 0xFFFFFFFF cannot wrap round. The range is
        // tested byte by byte, so a read across an edge of the flash mixes real bytes with 0xFF.
        const std::uint64_t at = std::uint64_t{address} + i;
        std::uint8_t x = Erased;
        if (at >= FlashBase && at < FlashBase + FlashSize)
            x = flash[static_cast<std::size_t>(at - FlashBase)];
        // Bytes outside the flash are encoded too: the swap leaves 0xFF as it is, and the XOR
        // turns it into the complement of the key.
        if (i < ReadEncodedCount) {
            x = static_cast<std::uint8_t>(SwapNibbles(x) ^ key);
            key = RotateLeft(key);
        }
        reply[i] = x;
    }
    // Cut after encoding, so the bytes that remain are the same as in a full reply. The counter
    // and the event below report the shortened size.
    if (options.faults.shortRead && *options.faults.shortRead < reply.size())
        reply.resize(*options.faults.shortRead);
    ++counters.reads;
    counters.bytesRead += reply.size();
    Log("read " + Hex32(address) + ": " + std::to_string(reply.size()) + " bytes");
    Event(SimEvent::Read(address, reply.size()));
    // Comes last because the move gives the buffer away, and the lines above still need its size.
    Send(now, std::move(reply));
}

void UnitSim::FinishWrite(Ms now) {
    const WrittenBlock block = DecodeWrite();
    const unsigned number = ++counters.blocksReceived;
    const BlockOutcome outcome = JudgeBlock(block, number);
    // Recorded before the answer, so an event callback that looks at Blocks() already finds this
    // block there.
    blocks.push_back({number, block.address, outcome});
    AnswerBlock(number, block.address, outcome, now);
}

// The sums run over the recovered data, not the bytes on the wire, and wrap at 256. A sender has
// to undo the steps in reverse, XOR with the key first and then swap the nibbles.
UnitSim::WrittenBlock UnitSim::DecodeWrite() const {
    WrittenBlock block;
    block.address = CommandAddress(commandBytes);
    block.plain.resize(BlockSize);
    std::uint8_t key = KeySeed;
    std::uint8_t sumA = 0;
    std::uint8_t sumB = CheckSeed;
    for (std::size_t i = 0; i < BlockSize; ++i) {
        block.plain[i] = static_cast<std::uint8_t>(SwapNibbles(commandBytes[DataOffset + i]) ^ key);
        key = RotateLeft(key);
        sumA = static_cast<std::uint8_t>(sumA + block.plain[i]);
        sumB = static_cast<std::uint8_t>(sumB + block.plain[i]);
    }
    block.sumsMatch = commandBytes[SumAOffset] == sumA && commandBytes[SumBOffset] == sumB;
    return block;
}

// Whether the block is written, as the bootloader decides and the faults asked
// for make it; a written block is in the flash when this returns.
BlockOutcome UnitSim::JudgeBlock(const WrittenBlock& block, unsigned number) {
    const SimFaults& faults = options.faults;
    const std::uint32_t address = block.address;
    // The first failing check decides, so a block with both bad sums and a bad address adds to
    // badSums only.
    if (!block.sumsMatch) {
        ++counters.badSums;
        return BlockOutcome::BadSums;
    }
    // The 64-bit sum keeps an address such as 0xFFFFFC00 from wrapping to 0 and passing the upper
    // limit. The last address accepted is 0x9FC00.
    if (address < FlashBase || address % BlockSize != 0 ||
        std::uint64_t{address} + BlockSize > std::uint64_t{FlashBase} + FlashSize) {
        ++counters.badAddresses;
        return BlockOutcome::BadAddress;
    }
    // Tested after the real checks: a block named here that also has bad sums is reported as bad
    // sums.
    if (faults.refuseBlocks.count(number))
        return BlockOutcome::Refused;
    std::copy(block.plain.begin(), block.plain.end(), flash.begin() + (address - FlashBase));
    // Flips one bit after the copy, and the block still counts as written, so only reading it back
    // shows the difference.
    if (faults.corruptBlocks.count(number))
        flash[address - FlashBase + CorruptOffset] ^= 0x01;
    ++counters.blocksWritten;
    return faults.dropAcks.count(number) ? BlockOutcome::WrittenNoAck : BlockOutcome::Written;
}

void UnitSim::AnswerBlock(unsigned number, std::uint32_t address, BlockOutcome outcome, Ms now) {
    const SimFaults& faults = options.faults;
    std::string what = "block " + std::to_string(number) + " at " + Hex32(address) + ": ";
    Ms answeredAt = now;
    switch (outcome) {
    case BlockOutcome::Written: {
        Ms delay = options.writeTime;
        // The extra delay adds to the write time: with 20 and 300, a block complete at 1000 is
        // acknowledged at 1320. The flash was already changed in JudgeBlock.
        if (auto late = faults.lateAcks.find(number); late != faults.lateAcks.end())
            delay += late->second;
        answeredAt = now + delay;
        Send(answeredAt, Bytes{AckByte});
        what += "written";
        break;
    }
    case BlockOutcome::WrittenNoAck:
        what += "written, acknowledgement dropped";
        break;
    case BlockOutcome::BadSums:
        what += "refused, bad sums";
        break;
    case BlockOutcome::BadAddress:
        what += "refused, bad address";
        break;
    case BlockOutcome::Refused:
        what += "refused (fault)";
        break;
    }
    if (outcome == BlockOutcome::BadSums || outcome == BlockOutcome::BadAddress ||
        outcome == BlockOutcome::Refused) {
        ++counters.blocksRefused;
        // Due now, yet Send may still hold it back behind a late acknowledgement queued earlier.
        Send(now, Bytes{RefuseByte});
    }
    Log(what);
    Event(SimEvent::Block(number, address, outcome));

    if (faults.closeAfter && *faults.closeAfter == number) {
        // Close once the answer (and anything queued before it) has gone.
        Ms at = answeredAt;
        // The answer may have been queued later than answeredAt, behind an earlier reply. Closing
        // at the earlier time would let TakeDue throw it away; the last entry's due time covers
        // the whole queue.
        if (!pending.empty())
            at = std::max(at, pending.back().due);
        closeAt = at;
    }
}

} // namespace f20sim
