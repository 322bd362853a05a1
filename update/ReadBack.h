#pragma once
// Reading back what a run wrote, with the bootloader's read command, and
// comparing it with the image. Like the session it has no window and never
// waits: it is driven by received bytes and the 10 ms tick, and each read is a
// state that a reply or a time-out ends. The session runs it after the last
// block is acknowledged; it keeps its own reply buffer.
//
// The read command takes any address, but a bootloader need not honour it
// beyond the header, which is all the updater ever used to read. So the header
// span is read first, then one span beyond it whose image bytes differ from
// the header's: a unit that answers that with its header again, or not at
// all, cannot be read back, which is told apart from a difference. Spans that
// read as erased are read a second time (ReadBlankAgain).
#include "update/BootProtocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// Fast ticks (10 ms each) that one read reply may take: as long as the header
// read's (256 bytes need about 22 ms at 115200 baud).
inline constexpr std::uint16_t ReadBackTicks = 500;

// What a read-back found. Addresses are the unit's.
struct ReadBackResult {
    enum class Kind {
        NotRun,
        Match,
        Differs,    // the first byte that differs is at `address`
        StaleBlank, // the block at `address`, blank in the image, still holds older data
        HeaderOnly, // the unit answers reads only at its header: nothing could be compared
        ReadFailed, // no whole reply to the read at `address` (Capture: or two that disagree)
        Stopped,    // stopped on request before it was done
    };
    Kind kind = Kind::NotRun;
    std::uint32_t address = 0;
    int blocksCompared = 0; // blocks that matched in full (Capture: blocks read)
    bool Ran() const { return kind != Kind::NotRun; }
};

class ReadBack {
public:
    using Sender = std::function<void(std::span<const std::uint8_t>)>;
    using Done = std::function<void(const ReadBackResult&)>;
    // Bytes of the image range compared so far, of `total`.
    using Progress = std::function<void(std::size_t compared, std::size_t total)>;

    ReadBack(Sender send, Done done, Progress progress = {});

    // Reads back every block of `image`'s range (plain bytes from
    // ApplicationBase on), 0xFF padding the last one, and compares; blank
    // blocks, which the run does not send, must read as 0xFF. Done reports
    // the result. Nothing to compare is a match.
    void Start(std::span<const std::uint8_t> image);
    // Reads the first `length` bytes of the application area (whole spans)
    // into Captured(), comparing nothing: a backup of the unit. The read after
    // the header's checks that the unit reads beyond it: the same bytes again
    // (unless the header span is blank) or no answer is HeaderOnly. Done
    // reports Match once every span is in.
    void Capture(std::size_t length);
    // What Capture read; complete once Done reported Match.
    std::span<const std::uint8_t> Captured() const { return captured; }
    // One receive event. A reply is taken from the first bytes once a read is
    // out; what follows a complete reply in the same event is dropped.
    void ReceiveBytes(std::span<const std::uint8_t> bytes);
    // The 10 ms tick: the time-out of the read in flight.
    void FastTick();
    // Ends at once without a result (the run is stopping).
    void Abandon();

    bool Busy() const { return busy; }
    // The next tick ends the read in flight by its time-out.
    bool TimeoutDue() const { return busy && ticksLeft == 1; }
    // The bytes of the image range, whole blocks (Capture: the bytes to read).
    std::size_t Total() const { return capturing ? captured.size() : expected.size(); }

private:
    struct Read {
        std::size_t offset; // from ApplicationBase
        bool probe;         // the check that the unit reads beyond its header
        bool again = false; // a blank span's second read (see ReadBlankAgain)
    };
    // A read command carries no check: noise on the way to the unit can turn
    // its address into one outside the flash, which reads as erased. A span
    // that reads as 0xFF could hide a difference so (compared: where the
    // image is blank), and is read once more a few reads later, once that
    // noise has passed; a backup whose two reads disagree is not taken.
    void ReadBlankAgain(std::size_t offset);
    void ReadAt(const Read& read);
    void ReplyComplete();
    void NextRead();
    // A difference at `offset`: in a block the image leaves blank, the block
    // still holds older data.
    void Differs(std::size_t offset);
    bool BlankInImage(std::size_t block) const;
    void Finish(ReadBackResult::Kind kind, std::size_t offset);
    void Begin();

    Sender send;
    Done done;
    Progress progress;
    bool busy = false;
    std::vector<std::uint8_t> expected; // the image, padded to whole blocks with 0xFF
    bool capturing = false;             // Capture: the replies are kept, not compared
    std::vector<std::uint8_t> captured;
    std::vector<Read> reads; // in order
    std::size_t next = 0;    // index into reads of the read in flight
    std::array<std::uint8_t, ReadReplySize> reply{};
    std::array<std::uint8_t, ReadReplySize> header{}; // the unit's answer at the header
    std::size_t received = 0;
    std::uint16_t ticksLeft = 0;
    int blocksCompared = 0;
};
