#pragma once
// Reading back what a run wrote, with the bootloader's read command, and
// comparing it with the image; for f20-flash --verify. Like the session it has
// no window and never waits: it is driven by received bytes and the 10 ms tick,
// and each read is a state that a reply or a time-out ends. It keeps its own
// reply buffer: the session's program-wide collector belongs to the session,
// which is idle once a run has ended.
#include "update/BootProtocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// Fast ticks (10 ms each) that one read reply may take: 256 bytes need about
// 22 ms at 115200 baud.
inline constexpr std::uint16_t ReadBackTicks = 200;

struct ReadBackResult {
    enum class Kind { Match, Differs, ReadFailed };
    Kind kind = Kind::Match;
    std::uint32_t address = 0; // the first differing byte, or the read that failed
    int blocksCompared = 0;    // blocks that matched in full
};

class ReadBack {
public:
    using Sender = std::function<void(std::span<const std::uint8_t>)>;
    using Done = std::function<void(const ReadBackResult&)>;

    ReadBack(Sender send, Done done);

    // Reads back every block of `image`'s range (plain bytes from
    // ApplicationBase on), 0xFF padding the last one, and compares; blank
    // blocks, which the run does not send, must read as 0xFF. Done reports
    // the result. Nothing to compare is a match.
    void Start(std::span<const std::uint8_t> image);
    // One receive event. A reply is taken from the first bytes once a read is
    // out; what follows a complete reply in the same event is dropped.
    void ReceiveBytes(std::span<const std::uint8_t> bytes);
    // The 10 ms tick: the time-out of the read in flight.
    void FastTick();
    // Ends at once without a result (the program is stopping).
    void Abandon();

    bool Busy() const { return busy; }

private:
    // The bootloader's read command: 256 bytes at `address`.
    void ReadAt(std::uint32_t address);
    void ReplyComplete();
    void NextRead();
    void Finish(ReadBackResult::Kind kind, std::uint32_t address);

    Sender send;
    Done done;
    bool busy = false;
    std::vector<std::uint8_t> expected; // the image, padded to whole blocks with 0xFF
    std::vector<std::size_t> blocks;    // the blocks to read, in order
    std::size_t blockIndex = 0;
    std::size_t chunk = 0; // which 256 bytes of the block
    std::uint32_t address = 0;
    std::array<std::uint8_t, ReadReplySize> reply{};
    std::size_t received = 0;
    std::uint16_t ticksLeft = 0;
    int blocksCompared = 0;
};
