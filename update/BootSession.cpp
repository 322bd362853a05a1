#include "update/BootSession.h"

#include "core/ErrorText.h"
#include "update/UnitText.h"

#include <algorithm>

namespace {

constexpr std::size_t LastImageBlock = FirmwareImageSize / BlockSize - 1;

const QString WriteFailed = QStringLiteral("Program write failed - please repeat");
const QString LoadedText = QStringLiteral("New Firmware is loaded.");

} // namespace

const char* RunEndName(RunEnd end) {
    switch (end) {
    case RunEnd::Loaded:
        return "loaded";
    case RunEnd::BlockRefused:
        return "refused";
    case RunEnd::NoAnswer:
        return "no-answer";
    case RunEnd::Stopped:
        return "stopped";
    case RunEnd::NoFirmware:
        return "no-firmware";
    case RunEnd::DamagedFirmware:
        return "damaged-firmware";
    case RunEnd::FileError:
        return "file-error";
    case RunEnd::LineLost:
        return "line-lost";
    case RunEnd::VerifyFailed:
        return "verify-failed";
    case RunEnd::Compared:
        return "compared";
    case RunEnd::ReadOut:
        return "read";
    }
    return "unknown";
}

QString ReadBackText(const ReadBackResult& result) {
    using Kind = ReadBackResult::Kind;
    switch (result.kind) {
    case Kind::Match:
        return QStringLiteral("Read back: the unit holds the image.");
    case Kind::Differs:
        return QStringLiteral("Read back: the unit holds something else than the image at %1.")
            .arg(Hex32(result.address));
    case Kind::StaleBlank:
        return QStringLiteral("Read back: blank block at %1 still holds older data.")
            .arg(Hex32(result.address));
    case Kind::HeaderOnly:
        return QStringLiteral("This unit answers reads only at its header: not verified. "
                              "Restart device to verify operation.");
    case Kind::ReadFailed:
        return QStringLiteral("No whole reply to the read at %1: not verified. Restart device "
                              "to verify operation.")
            .arg(Hex32(result.address));
    case Kind::Stopped:
        return ReadBackStoppedText;
    case Kind::NotRun:
        break;
    }
    return QStringLiteral("Not verified.");
}

QString ReadOutFailureText(const ReadBackResult& result) {
    using Kind = ReadBackResult::Kind;
    switch (result.kind) {
    case Kind::HeaderOnly:
        return QStringLiteral(
            "This unit answers reads only at its header: its application area cannot be read.");
    case Kind::ReadFailed:
        return QStringLiteral(
                   "No steady reply to the read at %1: the application area is not read.")
            .arg(Hex32(result.address));
    case Kind::Stopped:
        return ReadOutStoppedText;
    case Kind::Match:
        return ReadOutText;
    case Kind::Differs:
    case Kind::StaleBlank:
    case Kind::NotRun:
        break;
    }
    return ReadOutStoppedText;
}

BootSession::BootSession(BootView& view, BootEvents& events, Sender send, ImageSource image)
    : view(view), events(events), send(std::move(send)), image(std::move(image)),
      FirmwareImage(FirmwareImageSize, 0xFF),
      readBack([this](std::span<const std::uint8_t> bytes) { this->send(bytes); },
               [this](const ReadBackResult& result) { ReadBackDone(result); },
               [this](std::size_t compared, std::size_t total) {
                   if (compared == 0)
                       this->view.SetGaugeMax(static_cast<int>(total));
                   this->view.SetGaugeProgress(static_cast<int>(compared));
               }) {}

bool BootSession::Blank(std::size_t block) const {
    const auto begin = FirmwareImage.begin() + static_cast<std::ptrdiff_t>(block * BlockSize);
    return std::all_of(begin, begin + BlockSize, [](std::uint8_t b) { return b == 0xFF; });
}

void BootSession::ArmReply(std::uint16_t expected) {
    ReplyIndex = 0;
    ReplyExpected = expected;
}

void BootSession::ArmTimeout(std::uint16_t ticks) {
    TimeoutTicks = ticks;
    TimedOut = false;
}

void BootSession::Disarm() {
    ReplyExpected = 0;
    TimeoutTicks = 0;
    TimedOut = false;
}

void BootSession::Start() {
    // Whatever an earlier opening left waiting is dropped without a word: its
    // reply can no longer come, and its messages would belong to another unit.
    Disarm();
    readBack.Abandon();
    SetActivity(Activity::Idle);
    SetStep(BootStep::WaitAnnouncement);
    events.SetTimersRunning(true);
    fastTicksNeeded = true;
    ReportTickNeed();
}

void BootSession::ReceiveBytes(std::span<const std::uint8_t> bytes) {
    if (activity == Activity::Verifying) {
        readBack.ReceiveBytes(bytes);
        ReportTickNeed();
        return;
    }
    for (const std::uint8_t b : bytes)
        if (ReceiveByte(b))
            break;
    ReportTickNeed();
}

void BootSession::ReportTickNeed() {
    const bool needed =
        Step() == BootStep::EntryAcked || TimeoutTicks > 0 || activity == Activity::Verifying;
    if (needed == fastTicksNeeded)
        return;
    fastTicksNeeded = needed;
    events.FastTicksNeeded(needed);
}

bool BootSession::ReceiveByte(std::uint8_t b) {
    switch (Step()) {
    case BootStep::WaitAnnouncement:
        if (b == ReadyAnnouncement[0])
            SetStep(BootStep::SeenO);
        break;
    case BootStep::SeenO:
        SetStep(b == ReadyAnnouncement[1] ? BootStep::SeenOk : BootStep::WaitAnnouncement);
        break;
    case BootStep::SeenOk:
        if (b == ReadyAnnouncement[2]) {
            SetStep(BootStep::EntrySent);
            // At once: the bootloader only waits a moment for it.
            send(EntrySequence);
        } else {
            SetStep(BootStep::WaitAnnouncement);
        }
        break;
    case BootStep::EntrySent:
        SetStep(b == EntryAck ? BootStep::EntryAcked : BootStep::WaitAnnouncement);
        break;
    case BootStep::Ready:
        if (ReplyExpected == 0 || ReplyIndex >= ReplyBuffer.size())
            break;
        if (activity == Activity::Programming && b == WriteAck && ackWindow.BlockOnItsWay())
            break; // line noise: the unit cannot have written the block yet
        ReplyBuffer[ReplyIndex++] = b;
        if (--ReplyExpected > 0)
            break;
        ++repliesCompleted;
        if (activity == Activity::ReadingHeader)
            HeaderReplyComplete();
        else if (activity == Activity::Programming)
            BlockAnswered(ReplyBuffer[0]);
        return true;
    case BootStep::EntryAcked:
    case BootStep::Settled:
        break; // settling: bytes are dropped
    }
    return false;
}

void BootSession::SetLine(Clock clock, LineProbe line, TakeArrived take) {
    ackWindow.SetLine(std::move(clock), std::move(line), std::move(take));
}

void BootSession::FastTick() {
    FastTickStep();
    ReportTickNeed();
}

void BootSession::FastTickStep() {
    if (activity == Activity::Verifying) {
        // As for a block: a reply the driver already holds counts.
        if (readBack.TimeoutDue())
            ackWindow.TakeInHeld();
        if (activity == Activity::Verifying)
            readBack.FastTick();
        return;
    }
    if (Step() == BootStep::EntryAcked)
        SetStep(BootStep::Settled);
    if (TimeoutTicks == 0)
        return;
    if (--TimeoutTicks > 0)
        return;
    // In a run, an acknowledgement that came before this tick counts, even
    // where the tick is handled first: what the driver already holds is taken
    // in before the time-out is declared. A header read's time-out wins over
    // a reply that completes in the same pass.
    const std::uint64_t before = repliesCompleted;
    if (activity == Activity::Programming && ackWindow.TakeInHeld() && repliesCompleted != before)
        return;
    TimedOut = true;
    if (activity == Activity::ReadingHeader)
        HeaderTimedOut();
    else if (activity == Activity::Programming)
        BlockAnswered(ReplyBuffer[0]);
}

void BootSession::SlowTick() {
    if (Step() != BootStep::Settled || activity != Activity::Idle)
        return;
    SetStep(BootStep::Ready);
    ReadDeviceInfo();
    ReportTickNeed();
}

void BootSession::ReadDeviceInfo() {
    SetActivity(Activity::ReadingHeader);
    // No run may start inside the read.
    view.SetUpdateEnabled(false);
    view.ClearLines();
    ArmReply(static_cast<std::uint16_t>(ReadReplySize));
    send(ReadCommand);
    ArmTimeout(HeaderReadTicks);
}

void BootSession::HeaderReplyComplete() {
    Disarm();
    const DeviceHeader header = ParseDeviceHeader(
        std::span<const std::uint8_t, ReadReplySize>(ReplyBuffer.data(), ReadReplySize));
    view.SetUnitLabels(header.name ? "Application in unit: " + Text8(*header.name)
                                   : QStringLiteral("Unknown application in unit"),
                       header.version ? "Version: " + Text8(*header.version)
                                      : QStringLiteral("Unknown version"));
    events.HeaderRead(header);
    view.SetUpdateEnabled(true);
    view.ClearLines();
    view.AddLine(QStringLiteral("Ready to program"));
    SetActivity(Activity::Idle);
}

void BootSession::HeaderTimedOut() {
    Disarm();
    // The failed read keeps its message and offers no "Update now"; whatever an
    // earlier unit showed is not this unit's.
    view.AddLine(QStringLiteral("Cannot read from device. Please try again."));
    view.SetUnitLabels(QString(), QString());
    view.SetUpdateEnabled(false);
    SetActivity(Activity::Idle);
}

RunStart BootSession::ProgramDevice() {
    kind = RunKind::Program;
    const RunStart start = StartRun();
    ReportTickNeed();
    return start;
}

RunStart BootSession::CompareDevice() {
    kind = RunKind::Compare;
    const RunStart start = StartRun();
    ReportTickNeed();
    return start;
}

RunStart BootSession::ReadDevice() {
    if (activity != Activity::Idle)
        return RunStart::Busy;
    view.SetUpdateEnabled(false);
    view.ClearLines();
    if (Step() != BootStep::Ready) {
        view.AddLine(QStringLiteral("Bootloader not active"));
        return RunStart::NotReady;
    }
    // No image and no record line: nothing goes into the unit.
    kind = RunKind::ReadOut;
    blocksWritten = 0;
    stopMessage.reset();
    view.AddLine(ReadingOutText);
    SetActivity(Activity::Verifying);
    events.ReadBackStarted();
    readBack.Capture(FirmwareImageSize);
    ReportTickNeed();
    return RunStart::Started;
}

RunStart BootSession::StartRun() {
    if (activity != Activity::Idle)
        return RunStart::Busy; // no part of the exchange starts inside another
    view.SetUpdateEnabled(false);
    view.ClearLines();
    if (Step() != BootStep::Ready) {
        view.AddLine(QStringLiteral("Bootloader not active"));
        return RunStart::NotReady;
    }
    FirmwareChoice choice = NoFirmware::Absent;
    try {
        choice = image();
    } catch (const std::exception& e) {
        // The run stops where the error arose; the exchange is left as it was.
        const QString text = ErrorText(e);
        view.ShowFileError(text);
        events.RunEnded(RunOutcome{RunEnd::FileError, 0, text, {}});
        return RunStart::FileError;
    }
    SetActivity(Activity::Programming);
    blocksWritten = 0;
    stopMessage.reset();
    events.RunStarted(choice);
    const Firmware* firmware = std::get_if<Firmware>(&choice);
    if (!firmware) {
        const QString notFound = QStringLiteral("Cannot locate code data");
        view.AddLine(notFound);
        if (std::get<NoFirmware>(choice) == NoFirmware::Damaged) {
            view.AddLine(DamagedFirmwareText);
            EndOfRun(RunEnd::DamagedFirmware, DamagedFirmwareText);
        } else {
            EndOfRun(RunEnd::NoFirmware, notFound);
        }
        return RunStart::Started;
    }
    if (firmware->Unchecked())
        view.AddLine(UncheckedFirmwareText);
    // Nothing of an earlier run's image may reach this unit: the last block's
    // tail past the payload is 0xFF.
    std::fill(FirmwareImage.begin(), FirmwareImage.end(), std::uint8_t{0xFF});
    payloadLength = firmware->Length();
    std::copy_n(firmware->Bytes().begin(), payloadLength, FirmwareImage.begin());
    if (kind == RunKind::Compare) {
        view.AddLine(ComparingText);
        StartReadBack();
        return RunStart::Started;
    }
    view.AddLine(QStringLiteral("Sending new F20 firmware..."));
    view.SetGaugeProgress(0);
    view.SetGaugeMax(static_cast<int>(payloadLength));
    lastBlock = std::min(payloadLength / BlockSize, LastImageBlock);
    prepared = NextDataBlock(0);
    if (prepared <= lastBlock)
        BuildPacket(prepared, nextPacket);
    SendFrom(0);
    return RunStart::Started;
}

std::size_t BootSession::NextDataBlock(std::size_t from) const {
    while (from <= lastBlock && Blank(from))
        ++from;
    return from;
}

void BootSession::BuildPacket(std::size_t block, std::array<std::uint8_t, WriteBlockSize>& target) {
    BuildWriteBlock(target, static_cast<std::uint32_t>(ApplicationBase + block * BlockSize),
                    std::span<const std::uint8_t, BlockSize>(
                        FirmwareImage.data() + block * BlockSize, BlockSize));
}

void BootSession::ShowProgress(std::size_t from, std::size_t to) {
    // The gauge passes over blank blocks as over written ones.
    for (; from < to && from <= lastBlock; ++from)
        view.SetGaugeProgress(static_cast<int>(BlockSize * from));
}

void BootSession::SendFrom(std::size_t block) {
    if (prepared > lastBlock) {
        ShowProgress(block, lastBlock + 1);
        Finish();
        return;
    }
    current = prepared;
    packet.swap(nextPacket);
    // Armed only now, as the block goes out: nothing that came in before it can
    // be taken for its acknowledgement.
    ArmReply(1);
    ReplyBuffer[0] = 0xFF;
    // Counted from just before the hand-over: the block cannot start on its way
    // any earlier.
    const std::chrono::nanoseconds handedOver = ackWindow.Now();
    send(packet);
    ackWindow.Open(handedOver);
    ArmTimeout(BlockAckTicks);
    // The gauge follows once the block is on its way: a repaint must not keep
    // the unit waiting.
    ShowProgress(block, current);
    // The next block is built while the unit writes this one, so that its
    // acknowledgement is answered at once.
    prepared = NextDataBlock(current + 1);
    if (prepared <= lastBlock)
        BuildPacket(prepared, nextPacket);
}

void BootSession::BlockAnswered(std::uint8_t reply) {
    const bool timedOut = TimedOut;
    Disarm();
    if (reply != WriteAck) {
        view.AddLine(WriteFailed);
        EndOfRun(lineLost   ? RunEnd::LineLost
                 : timedOut ? RunEnd::NoAnswer
                            : RunEnd::BlockRefused,
                 WriteFailed);
        return;
    }
    ++blocksWritten;
    if (stopMessage) {
        view.SetGaugeProgress(static_cast<int>(BlockSize * current));
        view.AddLine(*stopMessage);
        EndOfRun(RunEnd::Stopped, *stopMessage);
        return;
    }
    // From the block just answered: its gauge step comes after the next block.
    SendFrom(current);
}

void BootSession::Stop(const QString& message) {
    if (activity == Activity::Verifying) {
        // Every block is in: what is left to stop is only the looking.
        readBack.Abandon();
        view.AddLine(kind == RunKind::ReadOut ? ReadOutStoppedText : ReadBackStoppedText);
        const ReadBackResult stopped{ReadBackResult::Kind::Stopped, 0, 0};
        switch (kind) {
        case RunKind::Program:
            EndOfRun(RunEnd::Loaded, LoadedText, stopped);
            break;
        case RunKind::Compare:
            EndOfRun(RunEnd::Compared, ReadBackStoppedText, stopped);
            break;
        case RunKind::ReadOut:
            EndOfRun(RunEnd::ReadOut, ReadOutStoppedText, stopped);
            break;
        }
        ReportTickNeed();
        return;
    }
    if (activity != Activity::Programming)
        return;
    stopMessage = message;
}

void BootSession::Finish() {
    view.SetGaugeProgress(static_cast<int>(payloadLength));
    // Acknowledgements say only that the unit took each block: a unit that
    // stored one wrongly, or an answer faked by the line, says the same. The
    // run is loaded once the unit reads back as the image.
    if (verify && !lineLost) {
        StartReadBack();
        return;
    }
    ClosingLines();
    EndOfRun(RunEnd::Loaded, LoadedText);
}

void BootSession::ClosingLines() {
    view.AddLine(LoadedText);
    for (const char* line :
         {"Finished...", "Disconnect RS232 link from device",
          "and restart device to verify operation.", "Repeat programming if required."})
        view.AddLine(QString::fromLatin1(line));
}

void BootSession::StartReadBack() {
    SetActivity(Activity::Verifying);
    events.ReadBackStarted();
    readBack.Start(std::span<const std::uint8_t>(FirmwareImage.data(), payloadLength));
}

void BootSession::ReadBackDone(const ReadBackResult& result) {
    using Kind = ReadBackResult::Kind;
    if (kind == RunKind::ReadOut) {
        const bool whole = result.kind == Kind::Match;
        if (!whole)
            view.AddLine(ReadOutFailureText(result));
        EndOfRun(RunEnd::ReadOut, whole ? ReadOutText : ReadOutFailureText(result), result);
        return;
    }
    if (kind == RunKind::Compare) {
        // Nothing was written: the comparison is the whole of it.
        const bool match = result.kind == Kind::Match;
        view.AddLine(ReadBackText(result));
        EndOfRun(RunEnd::Compared, match ? ComparedSameText : ComparedOtherText, result);
        return;
    }
    switch (result.kind) {
    case Kind::Match:
        ClosingLines();
        EndOfRun(RunEnd::Loaded, LoadedText, result);
        return;
    case Kind::Differs:
    case Kind::StaleBlank:
        view.AddLine(WriteFailed);
        view.AddLine(ReadBackText(result));
        EndOfRun(RunEnd::VerifyFailed, WriteFailed, result);
        return;
    case Kind::HeaderOnly:
    case Kind::ReadFailed:
    case Kind::Stopped:
    case Kind::NotRun:
        // Every block was acknowledged; only the proof is missing, and the
        // technician is told how to get it.
        view.AddLine(ReadBackText(result));
        ClosingLines();
        EndOfRun(RunEnd::Loaded, LoadedText, result);
        return;
    }
}

void BootSession::EndOfRun(RunEnd end, const QString& message, ReadBackResult readBackResult) {
    SetStep(BootStep::WaitAnnouncement);
    view.SetUpdateEnabled(false);
    events.SetTimersRunning(false);
    // Recorded before a close request that waited for the run is carried out.
    events.RunEnded(RunOutcome{end, blocksWritten, message, readBackResult});
    SetActivity(Activity::Idle);
}

void BootSession::SetActivity(Activity next) {
    const bool wasBusy = Busy();
    activity = next;
    if (wasBusy != Busy())
        events.BusyChanged(Busy());
}
