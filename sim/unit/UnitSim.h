#pragma once
// The F20 unit's side of the serial line, without any I/O of its own: the caller feeds it the
// bytes the unit receives together with the current time, and sends on whatever it returns.
// Time is a caller-supplied clock (milliseconds from any fixed origin, never going backwards),
// so tests drive it with a fake clock and the f20-sim program with a steady clock.
//
// Behaviour of the unit:
//
//  * Off: silent; received bytes are dropped.
//  * PowerOn(now): the bootloader sends the announcement 4F 4B 0D ("OK", CR) and waits
//    `bootWait` for the entry sequence 1B 1B 50 52 4F 47 (bytes before it are ignored).
//    With it: the acknowledgement 23 ("#") and programming mode. Without it by
//    now + bootWait: the application starts.
//  * Application: a status frame at once, then one every `statusInterval` (0: none). A frame
//    is 7E, the escaped body (7E and 7D sent as 7D, byte XOR 20), 7E; the body is the contents
//    followed by their FrameCrc16, low byte first. The contents cycle through three patterns,
//    two of which hold the bytes 7E and 7D, so every reader meets escapes. Input is ignored.
//  * Programming: commands, one after the other:
//      - 52 ("R") + 4-byte address, most significant first: 256 bytes from that address.
//        Every read reply (whatever the address) sends its first 128 bytes x as
//        swap_nibbles(x) XOR key, the key starting at KeySeed and rotating left one bit after
//        each byte; the other 128 go as they are. Addresses outside the flash read as 0xFF.
//      - 57 ("W") + address + 1024 transformed bytes + SumA + SumB: the data are recovered as
//        swap_nibbles(t) XOR key (key from KeySeed, rotating left after each byte), then
//        checked in this order: SumA (plain sum from 0) and SumB (from CheckSeed) must match
//        (else refused, counted in badSums); the address must be 1024-aligned with the whole
//        block inside the flash (else refused, counted in badAddresses); a refusal fault.
//        A block that passes is written at once and acknowledged with 0D after `writeTime`;
//        a refused block leaves the flash untouched and is answered with 15 (NAK) at once.
//      - 1B: the start of the entry sequence again; the complete sequence is answered with
//        "#" once more (a program that lost the first "#" can try again).
//      - any other byte between commands is ignored, one byte at a time, so the unit finds
//        the next command byte after line noise.
//    Line noise (fault noiseInBlocks): a single 0D sent once half of a write block's bytes
//    have come in, before the block can have been written.
//    A command whose bytes stop for longer than `commandTimeout` is abandoned: the byte that
//    arrives after the gap is taken as the start of a new command (0: wait for ever).
//
// Write blocks are numbered from 1 in the order they arrive complete (refused ones count
// too); the faults name blocks by that number. Replies keep their order: a reply due later
// holds back the ones after it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace f20sim {

using Ms = std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t FlashBase = 0x00020000;
inline constexpr std::size_t FlashSize = 524288;
inline constexpr std::size_t BlockSize = 1024;
inline constexpr std::size_t WriteCommandSize = 1 + 4 + BlockSize + 2;
inline constexpr std::size_t ReadCommandSize = 1 + 4;
inline constexpr std::size_t ReadReplySize = 256;
inline constexpr std::size_t ReadEncodedCount = 128;

inline constexpr std::uint8_t ReadCommandByte = 0x52;
inline constexpr std::uint8_t WriteCommandByte = 0x57;
inline constexpr std::uint8_t AckByte = 0x0D;
inline constexpr std::uint8_t RefuseByte = 0x15;
inline constexpr std::uint8_t EntryAckByte = 0x23;
inline constexpr std::uint8_t Announcement[3] = {0x4F, 0x4B, 0x0D};
// What --garble-announce sends instead: the "K" with its top bit flipped, as line noise would.
inline constexpr std::uint8_t GarbledAnnouncement[3] = {0x4F, 0xCB, 0x0D};
inline constexpr std::uint8_t EntrySequence[6] = {0x1B, 0x1B, 0x50, 0x52, 0x4F, 0x47};

// Where a corrupted block (SimFaults::corruptBlocks) differs from what was sent: in the
// second 256 bytes, past the transformed part of a read reply.
inline constexpr std::size_t CorruptOffset = 300;

enum class UnitState { Off, WaitingEntry, Application, Programming };
// "off", "waiting-entry", "application", "programming".
const char* StateName(UnitState state);

// Faults. Each changes only what it names; block numbers count from 1.
struct SimFaults {
    std::set<unsigned> refuseBlocks;      // answered with RefuseByte, flash untouched
    std::set<unsigned> dropAcks;          // written, but no answer at all
    std::set<unsigned> corruptBlocks;     // written with CorruptOffset's byte changed, acknowledged
    std::map<unsigned, Ms> lateAcks;      // written, acknowledged this much later than writeTime
    bool garbleAnnounce = false;          // GarbledAnnouncement instead of Announcement
    std::optional<std::size_t> shortRead; // every read reply cut to this many bytes (< 256)
    // A bootloader that reads only its header: every read, whatever its address,
    // answers with the 256 bytes at the application's base.
    bool headerOnlyReads = false;
    // A unit that stops answering reads part-way: the reads after the first N
    // are taken in and never answered, the header read that identifies it
    // counted among them.
    std::optional<unsigned> readsAnswered;
    std::optional<unsigned> closeAfter; // the line closes once block N has been answered
    std::set<unsigned> noiseInBlocks;   // a stray 0D sent while half of block N has come in
};

struct SimEvent;

struct SimOptions {
    Ms bootWait{500};
    Ms statusInterval{1000}; // 0: the application sends no status frames
    Ms writeTime{0};         // delay of each acknowledgement
    Ms commandTimeout{1000}; // 0: a partial command waits for ever
    SimFaults faults;
    // Called with a one-line description of each event (power, state changes, commands).
    std::function<void(std::string_view)> log;
    // Called with the events a harness waits on.
    std::function<void(const SimEvent&)> event;
};

struct SimCounters {
    unsigned blocksReceived = 0; // complete write commands; the number of the latest block
    unsigned blocksWritten = 0;
    unsigned blocksRefused = 0; // all answered with RefuseByte: bad sums, bad address, fault
    unsigned badSums = 0;
    unsigned badAddresses = 0;
    unsigned reads = 0;
    std::size_t bytesRead = 0; // read-reply bytes sent (after any short-read cut)
    unsigned statusFrames = 0;
    unsigned commandsAbandoned = 0; // partial commands dropped after commandTimeout
    std::size_t bytesIgnored = 0;   // bytes between commands that started none
};

enum class BlockOutcome { Written, WrittenNoAck, BadSums, BadAddress, Refused };

struct BlockRecord {
    unsigned number; // from 1
    std::uint32_t address;
    BlockOutcome outcome;
};

// What a harness waits on, instead of reading the log's wording (f20-sim --events).
struct SimEvent {
    enum class Kind { Power, Entry, Read, Block, Line };
    Kind kind;
    bool on = false;           // Power: switched on (else off); Line: opened (else closed)
    std::string detail;        // Entry: "programming" or "application"; Line: the path
    std::uint32_t address = 0; // Read, Block
    std::size_t count = 0;     // Read: reply bytes; Block: its number, from 1
    BlockOutcome outcome = BlockOutcome::Written; // Block

    static SimEvent Power(bool on) { return {Kind::Power, on, {}, 0, 0, {}}; }
    static SimEvent Entry(std::string mode) {
        return {Kind::Entry, false, std::move(mode), 0, 0, {}};
    }
    static SimEvent Read(std::uint32_t address, std::size_t bytes) {
        return {Kind::Read, false, {}, address, bytes, {}};
    }
    static SimEvent Block(unsigned number, std::uint32_t address, BlockOutcome outcome) {
        return {Kind::Block, false, {}, address, number, outcome};
    }
    static SimEvent Line(bool opened, std::string path = {}) {
        return {Kind::Line, opened, std::move(path), 0, 0, {}};
    }
};

// The event as one line of JSON (no newline), e.g.
// {"event":"block","number":3,"address":133120,"result":"refused","reason":"fault"}.
std::string EventJson(const SimEvent& event);

// FrameCrc16 of the unit's status frames: r <- T[r >> 8] ^ (r << 8) ^ d, T the MSB-first table
// of polynomial 0x1021, r from 0, no final XOR ("123456789" gives 0xBEEF).
std::uint16_t FrameCrc16(std::span<const std::uint8_t> bytes);
// 7E, body + CRC (low byte first) with 7E/7D escaped, 7E.
Bytes EncodeStatusFrame(std::span<const std::uint8_t> contents);

class UnitSim {
public:
    explicit UnitSim(SimOptions options = {});

    // Switches the unit on (or restarts it if it is on): the announcement is due at `now`.
    void PowerOn(Ms now);
    // Switches the unit off: replies not yet sent are lost, a partial command is forgotten.
    void PowerOff();

    // The unit receives `bytes` at `now`. Timed events up to `now` happen first (as Poll).
    // Returns the bytes the unit sends by `now`, in order.
    Bytes Receive(std::span<const std::uint8_t> bytes, Ms now);
    // Advances time to `now` and returns the bytes due by then.
    Bytes Poll(Ms now);
    // The earliest time at which Poll has something to do (a reply, a frame, the end of the
    // boot wait, the line closing); nullopt when nothing will happen without input.
    std::optional<Ms> NextDeadline() const;

    UnitState State() const { return state; }
    // True once the close-after fault has fired: from then on the unit is silent and deaf for
    // good (PowerOn does not bring the line back); the program closes its line.
    bool LineClosed() const { return lineClosed; }

    const SimCounters& Counters() const { return counters; }
    const std::vector<BlockRecord>& Blocks() const { return blocks; }
    const SimOptions& Options() const { return options; }

    // The 524,288 bytes at FlashBase; 0xFF when new.
    std::span<const std::uint8_t> Flash() const { return flash; }
    std::span<std::uint8_t> Flash() { return flash; }
    // Replaces the flash with `image` from FlashBase on and 0xFF after it. False (flash
    // unchanged) if the image is longer than FlashSize.
    bool LoadFlash(std::span<const std::uint8_t> image);

private:
    struct Pending {
        Ms due;
        Bytes bytes;
    };
    enum class Command { Idle, Entry, Read, Write };

    void Advance(Ms now);
    Bytes TakeDue(Ms now);
    void Send(Ms due, Bytes bytes);
    void ReceiveByte(std::uint8_t b, Ms now);
    void ProgrammingByte(std::uint8_t b, Ms now);
    void FinishRead(Ms now);
    // A write command's last byte has come: the block is decoded, judged and answered.
    struct WrittenBlock {
        std::uint32_t address = 0;
        Bytes plain; // the data with the wire transform undone
        bool sumsMatch = false;
    };
    void FinishWrite(Ms now);
    WrittenBlock DecodeWrite() const;
    BlockOutcome JudgeBlock(const WrittenBlock& block, unsigned number);
    void AnswerBlock(unsigned number, std::uint32_t address, BlockOutcome outcome, Ms now);
    void SendStatusFrame(Ms due);
    void Log(std::string_view text) const;
    void Event(const SimEvent& event) const;

    SimOptions options;
    UnitState state = UnitState::Off;
    bool lineClosed = false;
    std::optional<Ms> closeAt;
    Ms bootDeadline{0};
    Ms nextStatus{0};
    Ms lastByte{0};
    std::uint8_t statusSeq = 0;
    std::vector<std::uint8_t> entryWindow; // last bytes seen while waiting for entry
    Command command = Command::Idle;
    std::size_t entryIndex = 0;
    Bytes commandBytes;
    std::vector<Pending> pending; // in due order
    std::vector<std::uint8_t> flash;
    SimCounters counters;
    std::vector<BlockRecord> blocks;
};

} // namespace f20sim
