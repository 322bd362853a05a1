#pragma once
// The exchange with the unit's bootloader, without any window: the receiver that
// catches the announcement, the header read and the programming run. It is driven
// from outside by received bytes, the 10 ms and 500 ms ticks and "Update now";
// every call returns at once, a wait for the unit being a state, never a loop.
// It sends through the function it is given, shows what a user would see
// through BootView and reports how the exchange goes through BootEvents.
//
// Each session owns its exchange (BootState, the reply collector, the
// time-out) and the image it writes: one process may run one on each of
// several lines.
#include "update/AckWindow.h"
#include "update/BootProtocol.h"
#include "update/Payload.h"
#include "update/ReadBack.h"

#include <QString>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

// The receiver's states, stored in BootState.
enum class BootStep : std::uint8_t {
    WaitAnnouncement = 0, // waiting for the "O" of "OK" CR
    SeenO = 1,
    SeenOk = 2,
    EntrySent = 3, // CR seen, entry sequence sent, waiting for "#"
    EntryAcked = 4,
    Settled = 5, // at least one fast tick after "#"
    Ready = 6,   // header read under way or done; received bytes go to the reply collector
};

inline constexpr std::size_t ReplyBufferSize = 256;

// Fast ticks (10 ms each) that a reply may take.
inline constexpr std::uint16_t HeaderReadTicks = 500;
inline constexpr std::uint16_t BlockAckTicks = 200;

// How a programming run ended. The dialog shows the run's own message; the
// update record, f20-flash and the bench go by the kind.
enum class RunEnd : std::uint8_t {
    Loaded,          // every block with data acknowledged
    BlockRefused,    // the unit answered a block with something else than its acknowledgement
    NoAnswer,        // a block's acknowledgement did not come in time
    Stopped,         // stopped on request once the block in flight was answered
    NoFirmware,      // the program carries no firmware record
    DamagedFirmware, // its record's check does not match what it carries: nothing sent
    FileError,       // the program file could not be read when "Update now" reloaded it
    LineLost,        // the line went away during the run
    VerifyFailed,    // every block acknowledged, but the unit reads back something else
    Compared,        // nothing written: the unit was read back and compared (CompareDevice)
    ReadOut,         // nothing written: the unit's application area was read (ReadDevice)
};

// A short name for each kind, for machine-read output: "loaded", "refused",
// "no-answer", "stopped", "no-firmware", "damaged-firmware", "file-error", "line-lost",
// "verify-failed", "compared", "read".
const char* RunEndName(RunEnd end);

struct RunOutcome {
    RunEnd end = RunEnd::NoAnswer;
    int blocksWritten = 0; // blocks the unit acknowledged
    QString message;       // the run's own closing message, as the dialog shows it
    // What reading the unit back found, once every block was acknowledged
    // (NotRun: not asked for, or the run ended before).
    ReadBackResult readBack;
    bool Loaded() const { return end == RunEnd::Loaded; }
    // Loaded, and the unit read back as the image.
    bool Verified() const { return Loaded() && readBack.kind == ReadBackResult::Kind::Match; }
};

// What "Update now" did.
enum class RunStart : std::uint8_t {
    Started,   // a run began (one without firmware ends at once, NoFirmware)
    Busy,      // a header read or run is under way: nothing started
    NotReady,  // "Bootloader not active"
    FileError, // the program file could not be read: nothing sent
};

// What a user sees of the exchange: the dialog puts it into its widgets,
// f20-flash onto the terminal.
class BootView {
public:
    virtual ~BootView() = default;
    virtual void AddLine(const QString& text) = 0;
    virtual void ClearLines() = 0;
    virtual void SetUnitLabels(const QString& application, const QString& version) = 0;
    virtual void SetGaugeMax(int value) = 0;
    virtual void SetGaugeProgress(int value) = 0;
    virtual void SetUpdateEnabled(bool enabled) = 0;
    // The program file could not be read while the image was reloaded.
    virtual void ShowFileError(const QString& text) = 0;
};

// What happens in the exchange, for whoever drives it: the timers, the update
// record, f20-flash's decisions and exit code.
class BootEvents {
public:
    virtual ~BootEvents() = default;
    virtual void SetTimersRunning(bool running) = 0;
    // Whether the 10 ms tick has work to do: settling after the entry
    // acknowledgement, or a time-out counting down. While waiting for a unit
    // it has none, and a driver may let it rest (an idle program wakes twice a
    // second, not a hundred times).
    virtual void FastTicksNeeded(bool) {}
    // A header was read (each part empty when absent).
    virtual void HeaderRead(const DeviceHeader&) {}
    // A run passed its start checks; it writes this firmware, or ends at once
    // for want of one.
    virtual void RunStarted(const FirmwareChoice&) {}
    // A run ended, or "Update now" could not reload the image (FileError, with
    // no RunStarted before it).
    virtual void RunEnded(const RunOutcome&) {}
    // A header read or run began (true) or ended (false); a close request waits for false.
    virtual void BusyChanged(bool) {}
    // Every block was acknowledged and the read-back begins; the gauge shows it.
    virtual void ReadBackStarted() {}
};

// The message of a run stopped on request (a stop signal, Ctrl-C).
inline const QString ProgrammingStopped =
    QStringLiteral("Programming stopped - the unit must be programmed again");
// A comparison's lines and messages.
inline const QString ComparingText = QStringLiteral("Comparing the unit with the image...");
inline const QString ComparedSameText = QStringLiteral("The unit holds the image.");
inline const QString ComparedOtherText =
    QStringLiteral("The unit holds something else than the image.");
// A read of the whole application area's lines and messages.
inline const QString ReadingOutText = QStringLiteral("Reading the unit's application area...");
inline const QString ReadOutText = QStringLiteral("The unit's application area is read.");
inline const QString ReadOutStoppedText =
    QStringLiteral("Reading stopped: the unit's application area is not read.");
// The line of a read-back stopped on request.
inline const QString ReadBackStoppedText =
    QStringLiteral("Read-back stopped: the firmware is written but not verified.");

// The line that says what a read-back found, where it found anything but a
// match: the first address that differs, the blank block with older data, or
// why the unit could not be read back.
QString ReadBackText(const ReadBackResult& result);
// What a read of the whole application area (ReadDevice) came to, where it
// did not read it all: the unit reads only its header, a read went
// unanswered, or it was stopped.
QString ReadOutFailureText(const ReadBackResult& result);

class BootSession {
public:
    using Sender = std::function<void(std::span<const std::uint8_t>)>;
    // The firmware to write, or why there is none, taken afresh at each
    // "Update now"; throws EInOutError when the file cannot be read. The
    // dialog reloads the program's own file.
    using ImageSource = std::function<FirmwareChoice()>;
    using Clock = AckWindow::Clock;
    using LineProbe = AckWindow::LineProbe;
    using TakeArrived = AckWindow::TakeArrived;

    BootSession(BootView& view, BootEvents& events, Sender send, ImageSource image);

    // The dialog was opened: a fresh exchange from state 0 with the timers
    // running. A header read or run left over from an earlier opening is
    // abandoned: nothing it would have shown or sent appears afterwards.
    void Start();
    // What one receive event brought while the dialog is shown, byte by byte in
    // order. Once a reply is complete the rest of the event is dropped, as the
    // unit's receiver drops bytes while no reply is expected; only then does the
    // next block go out, so nothing behind an acknowledgement is taken as the
    // next block's answer.
    void ReceiveBytes(std::span<const std::uint8_t> bytes);
    // The 10 ms tick: state 4 to 5 and the time-out countdown.
    void FastTick();
    // The 500 ms tick: state 5 to 6 and the header read.
    void SlowTick();
    // "Update now".
    RunStart ProgramDevice();
    // Reads the unit back and compares it with the image, writing nothing (an
    // incoming inspection: does this unit hold the release?). Ends as
    // RunEnd::Compared, its read-back in the outcome.
    RunStart CompareDevice();
    // Reads the unit's whole application area (FirmwareImageSize bytes),
    // writing nothing: a backup a technician can load again. Ends as
    // RunEnd::ReadOut, its bytes in ReadOut() once the read-back matched.
    // Needs no image.
    RunStart ReadDevice();
    // What the last ReadDevice read (whole only after a Match).
    std::span<const std::uint8_t> ReadOut() const { return readBack.Captured(); }
    // Ends a run after the block in flight: nothing more is sent. For a
    // command-line user who interrupts; the dialog has no such control. A
    // read-back under way ends at once, the unit written but not verified.
    void Stop(const QString& message);
    // Whether a run that has every block acknowledged reads the unit back
    // before it says the firmware is loaded (on unless turned off).
    void SetVerify(bool on) { verify = on; }
    // The line went away (true) or is back (false). Nothing else changes: an
    // exchange under way ends by its own time-out and message, and a run that
    // ends so is told apart as LineLost.
    void SetLineLost(bool lost) { lineLost = lost; }
    // The clock and the line a block's acknowledgement is timed on (AckWindow).
    // A byte that comes before the block can have reached the unit is not the
    // block's answer: a carriage return then is line noise and is ignored, any
    // other byte refuses the block. Without them every byte counts. `take`,
    // when given, is asked for the bytes the driver holds before a run's
    // time-out is declared: an answer that came before the tick counts.
    void SetLine(Clock clock, LineProbe line, TakeArrived take = {});

    bool Busy() const { return activity != Activity::Idle; }
    bool Programming() const { return activity == Activity::Programming; }
    bool Verifying() const { return activity == Activity::Verifying; }
    int BlocksWritten() const { return blocksWritten; }
    // Where the receiver is (BootState by name).
    BootStep Step() const { return static_cast<BootStep>(BootState); }
    // A block is out and its acknowledgement not yet taken.
    bool AwaitingBlockAnswer() const { return Programming() && ReplyExpected > 0; }

private:
    enum class Activity { Idle, ReadingHeader, Programming, Verifying };

    void SetStep(BootStep step) { BootState = static_cast<std::uint8_t>(step); }
    bool Blank(std::size_t block) const;
    void ArmReply(std::uint16_t expected);
    void ArmTimeout(std::uint16_t ticks);
    void Disarm();

    // One byte; true when it completed a reply (the rest of its event is dropped).
    bool ReceiveByte(std::uint8_t b);
    void ReadDeviceInfo();
    void HeaderReplyComplete();
    void HeaderTimedOut();
    void BlockAnswered(std::uint8_t reply);
    // Sends the next block with data (or finishes the run when none is left),
    // then moves the gauge over the blocks from `block` up to it.
    void SendFrom(std::size_t block);
    void ShowProgress(std::size_t from, std::size_t to);
    std::size_t NextDataBlock(std::size_t from) const;
    void BuildPacket(std::size_t block, std::array<std::uint8_t, WriteBlockSize>& packet);
    void Finish();
    void StartReadBack();
    void ReadBackDone(const ReadBackResult& result);
    void ClosingLines();
    void EndOfRun(RunEnd end, const QString& message, ReadBackResult readBackResult = {});
    void SetActivity(Activity next);
    // Tells the driver when the fast tick's need changes; called as each
    // entry point returns.
    void ReportTickNeed();
    void FastTickStep();
    RunStart StartRun();

    BootView& view;
    BootEvents& events;
    Sender send;
    ImageSource image;
    Activity activity = Activity::Idle;

    // The receiver's state (a BootStep, 0 to 6).
    std::uint8_t BootState = 0;
    // The reply collector and time-out, shared by the header read and the run.
    std::array<std::uint8_t, ReplyBufferSize> ReplyBuffer{};
    std::uint16_t ReplyIndex = 0;
    std::uint16_t ReplyExpected = 0;
    std::uint16_t TimeoutTicks = 0;
    bool TimedOut = false;
    // The run's image as the unit is to hold it, 0xFF beyond the payload;
    // FirmwareImageSize bytes, on the heap (a session may live on a stack).
    std::vector<std::uint8_t> FirmwareImage;

    // The run: blocks 0 to lastBlock are visited; `current` waits for its
    // acknowledgement while the next block with data is already built.
    std::size_t payloadLength = 0;
    std::size_t lastBlock = 0;
    std::size_t current = 0;
    std::size_t prepared = 0; // the block in `nextPacket`; past lastBlock when none
    int blocksWritten = 0;
    std::optional<QString> stopMessage; // set by Stop: end after the block in flight
    bool lineLost = false;
    AckWindow ackWindow; // the block in flight's, on the clock SetLine gives
    std::uint64_t repliesCompleted = 0;
    bool fastTicksNeeded = true; // as last reported
    std::array<std::uint8_t, WriteBlockSize> packet{};
    std::array<std::uint8_t, WriteBlockSize> nextPacket{};
    bool verify = true;
    // What a run does: writes (and reads back), only compares, or only reads.
    enum class RunKind { Program, Compare, ReadOut };
    RunKind kind = RunKind::Program;
    ReadBack readBack;
};
