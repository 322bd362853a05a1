#include "flash/Flasher.h"

#include "core/ErrorText.h"
#include "core/Settings.h"
#include "core/WholeFile.h"
#include "flash/FlashSettings.h"
#include "flash/SerialQuestions.h"
#include "flash/UnitReport.h"
#include "image/ImageFile.h"
#include "link/Link.h"
#include "update/Payload.h"
#include "update/UpdateRecord.h"

#include <QDir>

#include <algorithm>
#include <cmath>

namespace {

// The unit's five characters may be padded out with blanks or zero bytes.
bool SameApplication(const std::optional<QByteArray>& installed, const QString& expected) {
    if (!installed)
        return false;
    QByteArray name = *installed;
    // Only the end is trimmed: "F20AP" followed by a zero byte and a blank loses both and matches
    // "F20AP"; a leading blank would stay and fail the comparison.
    while (!name.isEmpty() && (name.endsWith(' ') || name.endsWith('\0')))
        name.chop(1);
    return QString::fromLatin1(name) == expected;
}

} // namespace

Flasher::Flasher(FlashOptions options, FlashImage image, FlashOutput& console,
                 std::unique_ptr<FlashReporter> reporter, QObject* parent)
    : QObject(parent), options(std::move(options)), console(console), reporter(std::move(reporter)),
      driver(comm, *this,
             [this]() -> FirmwareChoice {
                 if (this->image)
                     return *this->image;
                 return NoFirmware::Absent;
             }),
      image(std::move(image)) {
    waitTimer.setSingleShot(true);
    connect(&driver, &BootDriver::ReadBackBegan, this, &Flasher::ReadBackBegan);
    connect(&driver, &BootDriver::HeaderReceived, this, &Flasher::HeaderRead);
    connect(&driver, &BootDriver::RunFinished, this, &Flasher::RunEnded);
    connect(&driver, &BootDriver::BusyToggled, this, &Flasher::BusyChanged);
    // The record is kept beside the run: its failure never changes the run.
    connect(&driver, &BootDriver::RecordFailed, this, [this](const QString& reason) {
        this->console.Warning(QStringLiteral("update record not written: %1").arg(reason));
        this->reporter->RecordFailed(driver.RecordPath(), reason);
    });
    reopenTimer.setInterval(ReopenIntervalMs);
    connect(&reopenTimer, &QTimer::timeout, this, &Flasher::LookForLine);
    connect(&waitTimer, &QTimer::timeout, this, &Flasher::WaitExpired);
    connect(&comm, &TComm::RxChar, this, &Flasher::ReceiveBytes);
    connect(&comm, &TComm::DeviceLost, this, &Flasher::LineLost);
    connect(&comm, &TComm::Reached, this, [this] {
        if (reopenTimer.isActive())
            LineBack();
    });
}

Flasher::~Flasher() = default;

std::optional<int> Flasher::Fail(int exitCode, const QString& text) {
    return ReportFailure(console, *reporter, exitCode, text);
}

std::optional<int> Flasher::Prepare() {
    const SettingsFiles settings = SettingsFiles::ForThisProgram();
    const PortChoice port = ChoosePort(options.ports.value(0), settings.InUse());
    portName = port.name;
    reporter->SetPort(portName);
    driver.KeepUpdateRecord(
        options.log.isEmpty() ? UpdateRecordBeside(settings.ForRecords()) : options.log, [this] {
            return BootDriver::PortName{portName, device};
        });
    const RecordSettings shop = ReadRecordSettings(settings.InUse());
    unitSerial = UnitSerialFor(options, options.ports.value(0));
    recordWork = {.operatorName =
                      options.operatorName.isEmpty() ? shop.operatorName : options.operatorName,
                  .workOrder = options.workOrder.isEmpty() ? shop.workOrder : options.workOrder,
                  .unitPart = options.unitPart,
                  .unitSerial = unitSerial,
                  .toolVersion = QStringLiteral(F20_VERSION),
                  .programSha256 = options.programSha256};
    driver.SetRecordWork(recordWork);
    driver.SetVerify(options.verify);
    comm.SetPortMap(port.map);
    comm.SetDeviceName(port.name);
    device = comm.DevicePath();
    try {
        OpenChosenPort(comm, port.name);
    } catch (const ECommError& e) {
        return Fail(ExitFailed, PortFailureText(portName, e));
    }
    driver.SetLine(LineProbeOf(comm), TakeArrivedOf(comm));
    return std::nullopt;
}

std::optional<int> LoadFlashImage(const FlashOptions& options, FlashOutput& output,
                                  FlashReporter& reporter, FlashImage& image) {
    const auto fail = [&](int exitCode, const QString& text) {
        return ReportFailure(output, reporter, exitCode, text);
    };
    if (!options.image.isEmpty()) {
        try {
            CheckedImage checked = LoadCheckedImage(
                options.image, ImageOptions{.format = options.imageFormat,
                                            .allowBadHeader = options.allowBadHeader});
            for (const QString& warning : checked.warnings)
                output.Warning(warning);
            // The image check refuses what is longer than the application area.
            image = Firmware::Of(std::move(checked.bytes));
        } catch (const ImageError& e) {
            return fail(ExitUsage, ErrorText(e));
        }
    } else {
        try {
            const CarriedFirmware carried = LocatePayload();
            // Nothing of a damaged record reaches a unit, not even an identify run:
            // the program itself must be installed again.
            if (carried.Damaged())
                return fail(ExitUsage,
                            QStringLiteral("Cannot locate code data: ") + DamagedFirmwareText);
            if (const Firmware* found = carried.Found())
                image = *found;
            if (image && image->Unchecked() && !options.identify)
                output.Warning(UncheckedFirmwareText);
        } catch (const EInOutError& e) {
            return fail(ExitUsage, ErrorText(e));
        }
        if (!image && !options.identify)
            return fail(ExitUsage, QStringLiteral("no firmware to write: give --image FILE, or "
                                                  "pack an image into this program with f20-pack"));
    }
    return std::nullopt;
}

QString Flasher::Where() const {
    return Printable(device.isEmpty() || device == portName
                         ? portName
                         : QStringLiteral("%1 (%2)").arg(portName, device));
}

void Flasher::Begin() {
    WaitForUnit();
}

void Flasher::WaitForUnit() {
    phase = Phase::Waiting;
    headerRead = false;
    unitHeader.reset();
    runOutcome = RunOutcome();
    const bool next = written + failed + refused + identified > 0;
    console.State(next ? QStringLiteral("waiting for the next unit")
                       : QStringLiteral("waiting for power-on"));
    console.Note(QStringLiteral("Switch on %1F20/F22 (%2)")
                     .arg(next ? QStringLiteral("the next ") : QString(), Where()));
    if (options.waitSeconds)
        waitTimer.start(*options.waitSeconds * 1000);
    driver.Start();
}

void Flasher::ReceiveBytes(int count) {
    // Read all the same once done: the driver is halted then, and drops them.
    driver.ReadArrived(count);
}

void Flasher::LineLost() {
    // A network port that was being reached again and was not: still lost,
    // and looked for again at the next try.
    if (lineLost && reopenTimer.isActive())
        return;
    lineLost = true;
    driver.SetLineLost(true);
    if (phase == Phase::Done)
        return;
    console.State(QStringLiteral("line lost"));
    const QString reason = comm.LostReason();
    console.Error(reason.isEmpty()
                      ? QStringLiteral("%1: the line was lost").arg(Where())
                      : QStringLiteral("%1: the line was lost: %2").arg(Where(), reason));
    // The question waits for no time-out: the unit's part ends here, nothing written.
    if (phase == Phase::Asking) {
        WithdrawSerialQuestion();
        UnitDone(Outcome::Failed);
        return;
    }
    // A header read or run under way ends by its own time-out, with its message.
    if (phase != Phase::Waiting)
        return;
    if (options.loop)
        AwaitLine();
    else
        Finish(ExitFailed);
}

void Flasher::AwaitLine() {
    phase = Phase::Waiting;
    // The search is not bound by --wait: with the timer stopped it goes on until the device opens
    // or the user interrupts.
    waitTimer.stop();
    driver.Halt();
    console.State(QStringLiteral("line lost, looking for it"));
    console.Note(QStringLiteral("Looking for %1 again once a second...").arg(Where()));
    reopenTimer.start();
}

void Flasher::LookForLine() {
    if (comm.Reaching())
        return; // Reached follows, or the line lost again
    try {
        OpenChosenPort(comm, portName);
    } catch (const ECommError&) {
        return; // not back yet
    }
    if (comm.Reaching())
        return;
    LineBack();
}

void Flasher::LineBack() {
    reopenTimer.stop();
    lineLost = false;
    driver.SetLineLost(false);
    driver.Resume();
    console.Note(QStringLiteral("%1 is back").arg(Where()));
    WaitForUnit();
}

void Flasher::WaitExpired() {
    // Once "#" has come, the header read is at most a slow tick away.
    if (phase != Phase::Waiting || driver.Session().Step() >= BootStep::EntryAcked)
        return;
    const QString text =
        QStringLiteral("no unit switched on within %1 s").arg(options.waitSeconds.value_or(0));
    // With --loop, no further unit is the usual end of a batch: the exit code comes from the units
    // already counted. Without it no unit came at all, which is a failure.
    if (options.loop) {
        console.Note(text.left(1).toUpper() + text.mid(1));
        Finish(SummaryExit());
    } else {
        // As any end without a unit: a JSON reader gets its closing object.
        Fail(ExitFailed, QStringLiteral("%1: %2").arg(Where(), text));
        Finish(ExitFailed);
    }
}

void Flasher::Interrupt() {
    if (phase == Phase::Done)
        return;
    interrupted = true;
    if (phase == Phase::Programming) {
        console.Note(QStringLiteral("Stopping once the block in flight is answered..."));
        driver.Stop(ProgrammingStopped);
        return;
    }
    if (phase == Phase::Verifying && !options.readFile.isEmpty()) {
        console.Error(QStringLiteral("interrupted while reading the unit: nothing written to %1")
                          .arg(Printable(options.readFile)));
        driver.Stop(ProgrammingStopped);
        return;
    }
    if (phase == Phase::Verifying) {
        // Every block is in; the read-back ends at once, its record line
        // saying the unit was not verified.
        console.Error(QStringLiteral("interrupted while verifying: written, not verified"));
        driver.Stop(ProgrammingStopped);
        return;
    }
    // Nothing has been written into this unit: stop at once.
    if (phase == Phase::Asking) {
        WithdrawSerialQuestion();
        Fail(ExitFailed,
             QStringLiteral("interrupted while asking the unit's serial number: nothing written"));
    } else if (phase == Phase::Reading) {
        Fail(ExitFailed, QStringLiteral("interrupted while reading the unit: nothing written"));
    } else if (!options.loop) {
        Fail(ExitFailed, QStringLiteral("interrupted while waiting for the unit: nothing written"));
    }
    Finish(options.loop ? SummaryExit() : int(ExitFailed));
}

void Flasher::BusyChanged(bool busy) {
    if (busy) {
        // Busy while waiting means that a header read has begun, so --wait no longer applies. The
        // busy state of a run finds phase Programming and changes nothing.
        if (phase == Phase::Waiting) {
            phase = Phase::Reading;
            console.State(QStringLiteral("reading"));
            waitTimer.stop();
        }
        return;
    }
    // The phase is looked at when the queued call runs: if Finish() came in between, SessionIdle()
    // does nothing.
    QMetaObject::invokeMethod(this, &Flasher::SessionIdle, Qt::QueuedConnection);
}

void Flasher::SessionIdle() {
    if (phase == Phase::Reading)
        HeaderDone();
    else if (phase == Phase::Programming || phase == Phase::Verifying)
        RunDone();
}

void Flasher::HeaderDone() {
    if (!headerRead || !unitHeader) {
        console.Error(QStringLiteral("%1: the unit did not send its header").arg(Where()));
        UnitDone(Outcome::Failed);
        return;
    }
    reporter->Unit(device, *unitHeader);
    console.UnitShown(QStringLiteral("%1 %2").arg(QuotedUnitText(unitHeader->name),
                                                  QuotedUnitText(unitHeader->version)));
    if (image)
        reporter->Image({image->Header(), qsizetype(image->Length()), image->Crc()});
    if (!options.expectApp.isEmpty() && !SameApplication(unitHeader->name, options.expectApp)) {
        console.Error(
            QStringLiteral("%1: the unit holds application %2, not \"%3\": nothing written")
                .arg(Where(), QuotedUnitText(unitHeader->name), options.expectApp));
        reporter->Refused(unitHeader->name, options.expectApp);
        UnitDone(Outcome::WrongUnit);
        return;
    }
    if (options.identify) {
        UnitDone(Outcome::Identified);
        return;
    }
    if (AsksSerial()) {
        AskSerial();
        return;
    }
    StartRun();
}

bool Flasher::AsksSerial() const {
    // --identify writes no record; a serial given for the port is not asked.
    return serialQuestions && !options.identify &&
           UnitSerialFor(options, options.ports.value(0)).isEmpty();
}

void Flasher::AskSerial() {
    phase = Phase::Asking;
    serialQuestion =
        serialQuestions->Ask(Where(),
                             QStringLiteral("%1 %2").arg(QuotedUnitText(unitHeader->name),
                                                         QuotedUnitText(unitHeader->version)),
                             console, [this](const QString& serial) { SerialAnswered(serial); });
}

void Flasher::SerialAnswered(const QString& serial) {
    serialQuestion = 0;
    if (phase != Phase::Asking)
        return;
    // Each unit its own: the next one is asked again.
    unitSerial = serial;
    recordWork.unitSerial = serial;
    driver.SetRecordWork(recordWork);
    StartRun();
}

void Flasher::WithdrawSerialQuestion() {
    if (serialQuestion != 0 && serialQuestions)
        serialQuestions->Withdraw(serialQuestion);
    serialQuestion = 0;
}

void Flasher::StartRun() {
    if (!options.readFile.isEmpty()) {
        phase = Phase::Programming;
        console.State(QStringLiteral("reading to file"));
        runOutcome = RunOutcome();
        writeSeconds.reset();
        progressTotal = -1;
        runClock.start();
        if (driver.ReadDevice() != RunStart::Started) {
            console.Error(QStringLiteral("%1: the read did not start").arg(Where()));
            UnitDone(Outcome::Failed);
        }
        return;
    }
    phase = Phase::Programming;
    console.State(options.compare ? QStringLiteral("comparing") : QStringLiteral("writing"));
    runOutcome = RunOutcome();
    writeSeconds.reset();
    progressTotal = -1;
    runClock.start();
    if ((options.compare ? driver.CompareDevice() : driver.ProgramDevice()) != RunStart::Started) {
        console.Error(QStringLiteral("%1: the run did not start").arg(Where()));
        UnitDone(Outcome::Failed);
    }
}

void Flasher::RunDone() {
    const double seconds = writeSeconds.value_or(static_cast<double>(runClock.elapsed()) / 1000.0);
    reporter->Result(runOutcome, seconds);
    if (runOutcome.end == RunEnd::ReadOut) {
        UnitDone(ReadOutDone());
        return;
    }
    const ReadBackResult& readBack = runOutcome.readBack;
    if (readBack.Ran()) {
        reporter->Verify(readBack);
        using Kind = ReadBackResult::Kind;
        switch (readBack.kind) {
        case Kind::Differs:
        case Kind::StaleBlank:
            console.Error(
                QStringLiteral("%1: %2: program it again").arg(Where(), VerifyText(readBack)));
            break;
        case Kind::HeaderOnly:
        case Kind::ReadFailed:
            // Written either way: a unit that reads only its header, or whose
            // reads stopped being answered, gives nothing that says it differs.
            if (options.verifyAsked)
                console.Error(QStringLiteral("%1: %2: --verify %3")
                                  .arg(Where(), VerifyText(readBack),
                                       readBack.kind == Kind::HeaderOnly
                                           ? QStringLiteral("cannot be done on this unit")
                                           : QStringLiteral("could not be done")));
            else
                console.Warning(
                    QStringLiteral("%1: %2: written, not verified; restart the unit to verify "
                                   "operation")
                        .arg(Where(), VerifyText(readBack)));
            break;
        case Kind::Match:
        case Kind::Stopped:
        case Kind::NotRun:
            break;
        }
    }
    if (!options.reportDir.isEmpty())
        WriteReport();
    UnitDone(RunOutcomeOf());
}

void Flasher::WriteReport() {
    const std::optional<UpdateRecord>& line = driver.LastRecordLine();
    if (!line)
        return;
    const ReportWritten done = WriteUnitReport(
        options.reportDir, {.record = *line,
                            .blocks = BlockMapOf(image ? image->Image() : QByteArray(), runOutcome),
                            .verified = runOutcome.Verified()});
    if (!done.failure.isEmpty())
        console.Warning(QStringLiteral("report not written: %1").arg(done.failure));
    else
        console.Note(
            QStringLiteral("Report: %1").arg(Printable(QDir::toNativeSeparators(done.pdf))));
}

Flasher::Outcome Flasher::ReadOutDone() {
    const QString file = Printable(options.readFile);
    if (runOutcome.readBack.kind != ReadBackResult::Kind::Match) {
        console.Error(QStringLiteral("%1: %2 Nothing written to %3")
                          .arg(Where(), ReadOutFailureText(runOutcome.readBack), file));
        return Outcome::Failed;
    }
    const std::span<const std::uint8_t> area = driver.Session().ReadOut();
    const bool hex = ReadsToHex(options.readFile);
    const QByteArray bytes =
        hex ? IntelHexOf(area)
            : QByteArray(reinterpret_cast<const char*>(area.data()), qsizetype(area.size()));
    if (const FileAnswer written = ReplaceWhole(options.readFile, bytes); !written.Ok()) {
        console.Error(
            QStringLiteral("%1: %2 cannot be written: %3").arg(Where(), file, written.error));
        return Outcome::Failed;
    }
    reporter->ReadOut(options.readFile, std::int64_t(area.size()), hex, unitSerial);
    return Outcome::ReadOut;
}

Flasher::Outcome Flasher::RunOutcomeOf() const {
    if (runOutcome.end == RunEnd::Compared)
        return runOutcome.readBack.kind == ReadBackResult::Kind::Match ? Outcome::Matched
                                                                       : Outcome::Failed;
    if (!runOutcome.Loaded())
        return Outcome::Failed;
    using Kind = ReadBackResult::Kind;
    switch (runOutcome.readBack.kind) {
    case Kind::NotRun:
    case Kind::Match:
        return Outcome::Written;
    case Kind::HeaderOnly:
    case Kind::ReadFailed:
        // Written as the updater has always written, the unit not read back
        // (it reads only its header, or stopped answering reads): the
        // technician who asked for the proof is told it cannot be had here.
        return options.verifyAsked ? Outcome::NotVerified : Outcome::Written;
    case Kind::Differs:
    case Kind::StaleBlank:
    case Kind::Stopped:
        break;
    }
    return Outcome::Failed;
}

void Flasher::ReadBackBegan() {
    phase = Phase::Verifying;
    console.ProgressEnd();
    if (options.compare || !options.readFile.isEmpty())
        return; // the session says so itself; the run is only the reading
    writeSeconds = static_cast<double>(runClock.elapsed()) / 1000.0;
    console.State(QStringLiteral("verifying"));
    console.Note(QStringLiteral("Verifying: reading back what was written..."));
}

void Flasher::UnitDone(Outcome outcome) {
    // What the unit holds now: block 0, which carries the header, goes in
    // first, so a unit with any block written names the image.
    if (image && runOutcome.end != RunEnd::Compared && runOutcome.blocksWritten > 0) {
        const DeviceHeader written = image->Header();
        console.UnitShown(QStringLiteral("%1 %2").arg(QuotedUnitText(written.name),
                                                      QuotedUnitText(written.version)));
    }
    switch (outcome) {
    case Outcome::Written:
        ++written;
        lastExit = ExitWritten;
        console.Outcome(runOutcome.Verified() ? QStringLiteral("verified")
                                              : QStringLiteral("written"));
        break;
    case Outcome::Identified:
        ++identified;
        lastExit = ExitWritten;
        console.Outcome(QStringLiteral("identified"));
        break;
    case Outcome::Matched:
        // Nothing written: counted with the units only read.
        ++identified;
        lastExit = ExitWritten;
        console.Outcome(QStringLiteral("holds the image"));
        break;
    case Outcome::ReadOut:
        ++identified;
        lastExit = ExitWritten;
        console.State(QStringLiteral("read to file"));
        break;
    case Outcome::Failed:
        ++failed;
        lastExit = ExitFailed;
        console.Outcome(QStringLiteral("failed"));
        break;
    case Outcome::NotVerified:
        // Loaded by every acknowledgement: the row says what is missing,
        // though the run fails the --verify that was asked for.
        ++failed;
        lastExit = ExitFailed;
        console.Outcome(QStringLiteral("not verified"));
        break;
    case Outcome::WrongUnit:
        ++refused;
        lastExit = ExitWrongUnit;
        console.Outcome(QStringLiteral("refused"));
        break;
    }
    if (!options.loop) {
        Finish(lineLost ? int(ExitFailed) : lastExit);
        return;
    }
    if (interrupted) {
        Finish(SummaryExit());
        return;
    }
    // Like the updater, go on once the adapter is back: the next unit may be
    // switched on then.
    if (lineLost) {
        AwaitLine();
        return;
    }
    WaitForUnit();
}

// One failure outweighs any refusals, and a refusal any successes: 5 written, 1 refused, 0 failed
// gives ExitWrongUnit. With nothing counted the result is ExitWritten.
int Flasher::SummaryExit() const {
    if (failed > 0)
        return ExitFailed;
    if (refused > 0)
        return ExitWrongUnit;
    return ExitWritten;
}

void Flasher::Finish(int exitCode) {
    if (phase == Phase::Done)
        return;
    phase = Phase::Done;
    WithdrawSerialQuestion();
    if (interrupted)
        console.State(QStringLiteral("stopped"));
    driver.Halt();
    // A read-back still under way ends now: its record line says the unit was
    // not verified.
    if (driver.Session().Verifying())
        driver.Stop(ProgrammingStopped);
    waitTimer.stop();
    reopenTimer.stop();
    comm.Close();
    // The record's lines are written off the loop: the summary and the end
    // wait for them, so that none is lost and a failed one is told first.
    driver.WhenRecordSettled([this, exitCode] {
        if (options.loop || summaryAlways)
            reporter->Summary({written, failed, refused, identified});
        emit Finished(exitCode);
    });
}

void Flasher::AddLine(const QString& text) {
    // Warned of once, as the image was loaded, not again for each unit.
    if (text == UncheckedFirmwareText)
        return;
    console.Note(text);
}

void Flasher::SetGaugeMax(int value) {
    console.ProgressStart(value);
    // Stored before the call below, which reports 0 out of this total.
    progressTotal = value;
    SetGaugeProgress(0);
}

void Flasher::SetGaugeProgress(int value) {
    // The session resets the gauge before it gives the run's maximum: nothing
    // to show until then.
    if (progressTotal < 0)
        return;
    console.Progress(value);
    if (!options.readFile.isEmpty())
        reporter->ReadProgress(value, progressTotal);
    else if (phase == Phase::Verifying)
        reporter->VerifyProgress(value, progressTotal);
    else
        reporter->Progress(value, progressTotal);
}

void Flasher::ShowFileError(const QString& text) {
    console.Error(text);
}

void Flasher::HeaderRead(const DeviceHeader& header) {
    headerRead = true;
    unitHeader = header;
}

// Keeps the outcome for RunDone(), which runs from the queued SessionIdle() and so outside the
// driver's signal.
void Flasher::RunEnded(const RunOutcome& outcome) {
    console.ProgressEnd();
    runOutcome = outcome;
}
