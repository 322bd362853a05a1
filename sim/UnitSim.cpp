/*
 * Simulates a unit at the end of a line as a state machine driven by times the caller passes in.
 * PowerOn opens a boot window: the entry sequence received within it leads to programming mode,
 * where read and write commands act on the flash array; otherwise the application starts and sends
 * status frames. Answers are queued with a due time, and Receive and Poll hand them out once that
 * time has come, which is how write time, late acknowledgements and a closing line take effect.
 * NextDeadline tells the caller when something is next due.
 */
#include "UnitSim.h"

#include "BuildSettings.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace f20sim {

namespace {

// The shift works on a promoted int, so the cast has to drop the bits above the eighth: 0xA5 gives
// 0xA50 | 0x0A = 0xA5A, cut to 0x5A. Applied twice, it gives the byte back.
constexpr std::uint8_t SwapNibbles(std::uint8_t x) {
    return static_cast<std::uint8_t>((x << 4) | (x >> 4));
}

// The top bit comes round to the bottom, so 0x81 becomes 0x03, and a key is back at its first
// value after eight steps.
constexpr std::uint8_t RotateLeft(std::uint8_t x) {
    return static_cast<std::uint8_t>((x << 1) | (x >> 7));
}

constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t r = static_cast<std::uint16_t>(i << 8);
        // Top bit first: entry 1 starts as 0x0100, reaches 0x8000 after seven shifts, and the
        // eighth carries that bit out and leaves 0x1021.
        for (int bit = 0; bit < 8; ++bit)
            r = static_cast<std::uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : (r << 1));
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

// Each byte enters at the low end, after the lookup, so the first two merely fill the register: 46
// 32 gives 0x4632. The common form that XORs the byte into the table index gives different sums,
// so the two can't be exchanged. Empty input gives 0.
std::uint16_t FrameCrc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t r = 0;
    for (std::uint8_t d : bytes)
        r = static_cast<std::uint16_t>(CrcTable[r >> 8] ^ (r << 8) ^ d);
    return r;
}

// The CRC goes in low byte first, and before the escaping, because it can hold 0x7E or 0x7D
// itself. Inside the frame 0x7E becomes 7D 5E and 0x7D becomes 7D 5D, so a bare 0x7E marks a
// frame's start or end.
Bytes EncodeStatusFrame(std::span<const std::uint8_t> contents) {
    Bytes body(contents.begin(), contents.end());
    const std::uint16_t crc = FrameCrc16(contents);
    body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    Bytes frame{0x7E};
    for (std::uint8_t b : body) {
        if (b == 0x7E || b == 0x7D) {
            frame.push_back(0x7D);
            frame.push_back(static_cast<std::uint8_t>(b ^ 0x20));
        } else {
            frame.push_back(b);
        }
    }
    frame.push_back(0x7E);
    return frame;
}

UnitSim::UnitSim(SimOptions options) : options_(std::move(options)), flash_(FlashSize, 0xFF) {}

// An image that is too large is refused before the flash is touched. A shorter one is padded with
// 0xFF, so nothing of an earlier image stays behind it.
bool UnitSim::LoadFlash(std::span<const std::uint8_t> image) {
    if (image.size() > FlashSize)
        return false;
    std::copy(image.begin(), image.end(), flash_.begin());
    std::fill(flash_.begin() + static_cast<std::ptrdiff_t>(image.size()), flash_.end(), 0xFF);
    return true;
}

void UnitSim::Log(std::string_view text) const {
    if (options_.log)
        options_.log(text);
}

// Does nothing once the line has closed. On a running unit it acts as a restart, since PowerOff
// first throws away queued answers and any half-received command.
void UnitSim::PowerOn(Ms now) {
    if (lineClosed_)
        return;
    PowerOff();
    Log("power on");
    state_ = UnitState::WaitingEntry;
    bootDeadline_ = now + options_.bootWait;
    lastByte_ = now;
    const auto& announce = options_.faults.garbleAnnounce ? GarbledAnnouncement : Announcement;
    Send(now, Bytes(std::begin(announce), std::end(announce)));
}

// Drops what a real unit would hold in volatile memory, along with a close that is scheduled but
// not yet reached. The flash, the counters and the block numbers that faults refer to carry on
// across a power cycle.
void UnitSim::PowerOff() {
    if (state_ != UnitState::Off)
        Log("power off");
    state_ = UnitState::Off;
    pending_.clear();
    closeAt_.reset();
    entryWindow_.clear();
    command_ = Command::Idle;
    commandBytes_.clear();
}

void UnitSim::Send(Ms due, Bytes bytes) {
    // A reply never overtakes one queued before it.
    if (!pending_.empty())
        due = std::max(due, pending_.back().due);
    pending_.push_back({due, std::move(bytes)});
}

// Stopping at the first entry not yet due is enough, because Send keeps the due times in ascending
// order: a reply sent at 100 behind an acknowledgement due at 500 is itself due at 500.
Bytes UnitSim::TakeDue(Ms now) {
    Bytes out;
    std::size_t taken = 0;
    while (taken < pending_.size() && pending_[taken].due <= now) {
        out.insert(out.end(), pending_[taken].bytes.begin(), pending_[taken].bytes.end());
        ++taken;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    // Checked after the loop above, so an answer due at the very moment of the close is still
    // handed out.
    if (closeAt_ && *closeAt_ <= now) {
        // Whatever was due up to the close still goes out; the rest never will.
        lineClosed_ = true;
        closeAt_.reset();
        pending_.clear();
        state_ = UnitState::Off;
        Log("line closed");
    }
    return out;
}

void UnitSim::Advance(Ms now) {
    if (state_ == UnitState::WaitingEntry && now >= bootDeadline_) {
        state_ = UnitState::Application;
        entryWindow_.clear();
        // Counting from the deadline, not from now, makes the first status frame due when the boot
        // wait ended, however late this call comes. The test below then sends it in the same call.
        nextStatus_ = bootDeadline_;
        Log("no entry sequence: application started");
    }
    if (state_ == UnitState::Application && options_.statusInterval.count() > 0 &&
        now >= nextStatus_) {
        // With an interval of 100 and a frame due at 1000, a call at 1350 sends that one frame;
        // 1100 has passed too, so the next is due at 1450.
        SendStatusFrame(nextStatus_);
        nextStatus_ += options_.statusInterval;
        // A caller that polls late gets one frame, not a burst of the missed ones.
        if (nextStatus_ <= now)
            nextStatus_ = now + options_.statusInterval;
    }
}

void UnitSim::SendStatusFrame(Ms due) {
    // Three patterns in turn; the second and third hold the flag and escape bytes.
    Bytes contents{0x46, 0x32, 0x30, statusSeq_};
    switch (statusSeq_ % 3) {
    case 0:
        contents.insert(contents.end(), {0x00, 0x01, 0x02});
        break;
    case 1:
        contents.insert(contents.end(), {0x7E, 0x55, 0x7D});
        break;
    default:
        contents.insert(contents.end(), {0x7D, 0x7E, 0x7E, 0x20, 0x5E, 0x5D, 0x7D});
        break;
    }
    ++statusSeq_;
    ++counters_.statusFrames;
    Send(due, EncodeStatusFrame(contents));
}

Bytes UnitSim::Poll(Ms now) {
    if (lineClosed_)
        return {};
    Advance(now);
    return TakeDue(now);
}

Bytes UnitSim::Receive(std::span<const std::uint8_t> bytes, Ms now) {
    if (lineClosed_)
        return {};
    // The clock moves first: if the boot deadline has passed, the unit is already in the
    // application and these bytes are ignored, even if they complete the entry sequence.
    Advance(now);
    for (std::uint8_t b : bytes)
        ReceiveByte(b, now);
    return TakeDue(now);
}

std::optional<Ms> UnitSim::NextDeadline() const {
    if (lineClosed_)
        return std::nullopt;
    std::optional<Ms> next;
    auto consider = [&next](Ms t) {
        if (!next || t < *next)
            next = t;
    };
    // The front entry has the earliest due time of the queue, so the others needn't be looked at.
    if (!pending_.empty())
        consider(pending_.front().due);
    if (closeAt_)
        consider(*closeAt_);
    if (state_ == UnitState::WaitingEntry)
        consider(bootDeadline_);
    if (state_ == UnitState::Application && options_.statusInterval.count() > 0)
        consider(nextStatus_);
    return next;
}

void UnitSim::ReceiveByte(std::uint8_t b, Ms now) {
    switch (state_) {
    case UnitState::Off:
    case UnitState::Application:
        return;
    case UnitState::WaitingEntry: {
        // The window holds the latest bytes, up to the length of the sequence, so the sequence is
        // found after any amount of noise. While the window is still shorter, the comparison fails
        // on length alone.
        entryWindow_.push_back(b);
        if (entryWindow_.size() > std::size(EntrySequence))
            entryWindow_.erase(entryWindow_.begin());
        if (std::equal(entryWindow_.begin(), entryWindow_.end(), std::begin(EntrySequence),
                       std::end(EntrySequence))) {
            entryWindow_.clear();
            state_ = UnitState::Programming;
            command_ = Command::Idle;
            lastByte_ = now;
            Log("entry sequence: programming mode");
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
    // The check runs when the next byte arrives, not on a timer. That late byte isn't lost: with
    // the command back at Idle, it is taken below as the first byte of a new one. A pause of
    // exactly the time-out still continues the command.
    if (command_ != Command::Idle && options_.commandTimeout.count() > 0 &&
        now - lastByte_ > options_.commandTimeout) {
        ++counters_.commandsAbandoned;
        Log("partial command abandoned after a pause");
        command_ = Command::Idle;
    }
    lastByte_ = now;

    switch (command_) {
    case Command::Idle:
        break;
    case Command::Entry:
        if (b == EntrySequence[entryIndex_]) {
            if (++entryIndex_ == std::size(EntrySequence)) {
                command_ = Command::Idle;
                Log("entry sequence again");
                Send(now, Bytes{EntryAckByte});
            }
            return;
        }
        // Not the entry sequence after all: this byte may start a command of its own.
        command_ = Command::Idle;
        break;
    case Command::Read:
        commandBytes_.push_back(b);
        if (commandBytes_.size() == ReadCommandSize) {
            command_ = Command::Idle;
            FinishRead(now);
        }
        return;
    case Command::Write:
        commandBytes_.push_back(b);
        if (commandBytes_.size() == WriteCommandSize) {
            command_ = Command::Idle;
            FinishWrite(now);
        }
        return;
    }

    // The command byte stays at index 0, so the address is at indexes 1 to 4, high byte first,
    // when FinishRead and FinishWrite pick it up.
    commandBytes_.assign(1, b);
    if (b == ReadCommandByte) {
        command_ = Command::Read;
    } else if (b == WriteCommandByte) {
        command_ = Command::Write;
    } else if (b == EntrySequence[0]) {
        command_ = Command::Entry;
        entryIndex_ = 1;
    } else {
        ++counters_.bytesIgnored;
    }
}

void UnitSim::FinishRead(Ms now) {
    const std::uint32_t address = (std::uint32_t{commandBytes_[1]} << 24) |
                                  (std::uint32_t{commandBytes_[2]} << 16) |
                                  (std::uint32_t{commandBytes_[3]} << 8) | commandBytes_[4];
    Bytes reply(ReadReplySize);
    std::uint8_t key = KeySeed;
    for (std::size_t i = 0; i < ReadReplySize; ++i) {
        // The sum is 64 bits wide so that a read near the top of the address space doesn't wrap to
        // address 0. Bytes outside the flash read as 0xFF.
        const std::uint64_t at = std::uint64_t{address} + i;
        std::uint8_t x = 0xFF;
        if (at >= FlashBase && at < FlashBase + FlashSize)
            x = flash_[static_cast<std::size_t>(at - FlashBase)];
        // Just the first ReadEncodedCount bytes are encoded; the rest go out plain. Nibbles are
        // swapped before the key is applied: 0x12 with key 0x0F gives 0x21 ^ 0x0F = 0x2E.
        if (i < ReadEncodedCount) {
            x = static_cast<std::uint8_t>(SwapNibbles(x) ^ key);
            key = RotateLeft(key);
        }
        reply[i] = x;
    }
    // A limit at or above the reply size changes nothing. The cut comes before the counting, so
    // bytesRead and the log show what was really sent.
    if (options_.faults.shortRead && *options_.faults.shortRead < reply.size())
        reply.resize(*options_.faults.shortRead);
    ++counters_.reads;
    counters_.bytesRead += reply.size();
    Log("read " + Hex32(address) + ": " + std::to_string(reply.size()) + " bytes");
    Send(now, std::move(reply));
}

void UnitSim::FinishWrite(Ms now) {
    const std::uint32_t address = (std::uint32_t{commandBytes_[1]} << 24) |
                                  (std::uint32_t{commandBytes_[2]} << 16) |
                                  (std::uint32_t{commandBytes_[3]} << 8) | commandBytes_[4];
    Bytes plain(BlockSize);
    std::uint8_t key = KeySeed;
    std::uint8_t sumA = 0;
    std::uint8_t sumB = CheckSeed;
    for (std::size_t i = 0; i < BlockSize; ++i) {
        // Undoes an encoding that differs from the read reply's: here the sender applies the key
        // first and then swaps. 0x12 with key 0x0F arrives as 0xD1, swaps to 0x1D and gives 0x12
        // again.
        plain[i] = static_cast<std::uint8_t>(SwapNibbles(commandBytes_[5 + i]) ^ key);
        key = RotateLeft(key);
        sumA = static_cast<std::uint8_t>(sumA + plain[i]);
        sumB = static_cast<std::uint8_t>(sumB + plain[i]);
    }
    // Each complete write command takes a number, starting at 1, even if it is then refused. The
    // block numbers in the faults count the same way, so a resent block has a new number.
    const unsigned number = ++counters_.blocksReceived;
    const SimFaults& faults = options_.faults;

    BlockOutcome outcome;
    // The sums cover the decoded bytes, modulo 256, and follow the data. They are tested first, so
    // a block with bad sums is reported as such even if its address is bad or a fault would refuse
    // it.
    if (commandBytes_[5 + BlockSize] != sumA || commandBytes_[6 + BlockSize] != sumB) {
        outcome = BlockOutcome::BadSums;
        ++counters_.badSums;
    } else if (address < FlashBase || address % BlockSize != 0 ||
               std::uint64_t{address} + BlockSize > std::uint64_t{FlashBase} + FlashSize) {
        outcome = BlockOutcome::BadAddress;
        ++counters_.badAddresses;
    } else if (faults.refuseBlocks.count(number)) {
        outcome = BlockOutcome::Refused;
    } else {
        // The flash changes at once; the write time below delays the acknowledgement alone. A
        // power-off in between loses the answer but keeps the data.
        std::copy(plain.begin(), plain.end(), flash_.begin() + (address - FlashBase));
        ++counters_.blocksWritten;
        outcome =
            faults.dropAcks.count(number) ? BlockOutcome::WrittenNoAck : BlockOutcome::Written;
    }
    blocks_.push_back({number, address, outcome});

    std::string what = "block " + std::to_string(number) + " at " + Hex32(address) + ": ";
    Ms answeredAt = now;
    switch (outcome) {
    case BlockOutcome::Written: {
        Ms delay = options_.writeTime;
        // The extra delay comes on top of the write time: 20 and 500 put the answer at now + 520.
        // A block listed in dropAcks doesn't get here.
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
        ++counters_.blocksRefused;
        Send(now, Bytes{RefuseByte});
    }
    Log(what);

    if (faults.closeAfter && *faults.closeAfter == number) {
        // Close once the answer (and anything queued before it) has gone.
        Ms at = answeredAt;
        // Send may have moved the answer behind an earlier, later-due one, so the last entry's
        // time counts. It also covers a dropped acknowledgement, where this block queued nothing.
        if (!pending_.empty())
            at = std::max(at, pending_.back().due);
        closeAt_ = at;
    }
}

} // namespace f20sim
