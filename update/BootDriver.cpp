/*
 * Gives a BootSession what it needs from the event loop: ticks from two timers, a way to send, a
 * clock and the received bytes. The session calls back through the BootEvents overrides, which
 * start and stop the timers, feed the update record and then pass the news on as signals. A halted
 * driver drops received bytes and refuses to start its timers until Resume. Record lines go to the
 * writer, whose outcome comes back later through its own signals.
 */
#include "update/BootDriver.h"

#include "link/Link.h"
#include "update/UnitText.h"

#include <memory>

// The session is handed *this while the members declared after it (halted, clock, writer and
// others) do not exist yet, so its constructor must not call back into the driver.
BootDriver::BootDriver(SerialIo& port, BootView& view, BootSession::ImageSource image,
                       QObject* parent)
    : QObject(parent), port(port),
      session(
          view, *this, [&port](std::span<const std::uint8_t> bytes) { SendBytes(port, bytes); },
          std::move(image)) {
    fastTimer.setInterval(FastTickMs);
    fastTimer.setTimerType(Qt::PreciseTimer);
    slowTimer.setInterval(SlowTickMs);
    connect(&fastTimer, &QTimer::timeout, this, [this] { session.FastTick(); });
    connect(&slowTimer, &QTimer::timeout, this, [this] { session.SlowTick(); });
    connect(&writer, &RecordWriter::Failed, this, &BootDriver::RecordFailed);
    connect(&writer, &RecordWriter::Settled, this, &BootDriver::RecordSettled);
}

void BootDriver::WhenRecordSettled(std::function<void()> then) {
    if (!writer.Pending()) {
        // Nothing is pending, so no settling would come to trigger the call; the zero timer still
        // defers it to the event loop.
        QTimer::singleShot(0, this, std::move(then));
        return;
    }
    // Once: the connection goes with the first settling after this call.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection =
        connect(this, &BootDriver::RecordSettled, this, [connection, then = std::move(then)] {
            // Disconnected before the call, so a settling that happens inside then() cannot run it
            // a second time.
            disconnect(*connection);
            then();
        });
}

void BootDriver::KeepUpdateRecord(const QString& path, std::function<PortName()> port) {
    record.emplace(path);
    // A new recorder starts with the work already set, so SetRecordWork may come before or after
    // this call.
    record->SetWork(recordWork);
    recordPort = std::move(port);
}

void BootDriver::SetRecordWork(const RecordWork& work) {
    recordWork = work;
    if (record)
        record->SetWork(work);
}

void BootDriver::SetLine(BootSession::LineProbe line, BootSession::TakeArrived take) {
    // Started before the session can ask for the time; a second call sets the clock back to zero,
    // and times taken before it no longer compare with new ones.
    clock.start();
    session.SetLine([this] { return std::chrono::nanoseconds(clock.nsecsElapsed()); },
                    std::move(line), std::move(take));
}

void BootDriver::ReceiveBytes(std::span<const std::uint8_t> bytes) {
    if (!halted)
        session.ReceiveBytes(bytes);
}

void BootDriver::ReadArrived(int count) {
    // Read even when halted, so the bytes leave the port and are dropped in ReceiveBytes.
    const int n = ReadReceived(port, count, arrived);
    if (n > 0)
        ReceiveBytes(std::span<const std::uint8_t>(arrived.data(), static_cast<std::size_t>(n)));
}

void BootDriver::Halt() {
    // The flag also keeps a later SetTimersRunning(true) from the session from starting the timers
    // again.
    halted = true;
    fastTimer.stop();
    slowTimer.stop();
}

void BootDriver::SetTimersRunning(bool running) {
    if (running && !halted) {
        if (fastNeeded)
            fastTimer.start();
        slowTimer.start();
    } else {
        fastTimer.stop();
        slowTimer.stop();
    }
}

void BootDriver::FastTicksNeeded(bool needed) {
    // Remembered even while the timers are stopped: SetTimersRunning looks at it when they next
    // start.
    fastNeeded = needed;
    // The slow timer runs exactly while the session's timers do.
    if (!slowTimer.isActive())
        return;
    // Started afresh: the first tick comes a whole period after the need arose.
    if (needed && !fastTimer.isActive())
        fastTimer.start();
    else if (!needed)
        fastTimer.stop();
}

void BootDriver::HeaderRead(const DeviceHeader& header) {
    if (record)
        record->UnitIdentified(Text8(header.name), Text8(header.version));
    emit HeaderReceived(header);
}

void BootDriver::RunStarted(const FirmwareChoice& choice) {
    if (record) {
        const PortName port = recordPort ? recordPort() : PortName();
        // A choice that holds no Firmware is still recorded, with an empty header, no CRC and an
        // empty hash.
        const Firmware* firmware = std::get_if<Firmware>(&choice);
        record->RunStarted(port.name, port.device, firmware ? firmware->Header() : DeviceHeader(),
                           firmware ? std::optional(firmware->Crc()) : std::nullopt,
                           firmware && firmware->Unchecked(),
                           firmware ? firmware->Sha256() : QString());
    }
}

void BootDriver::RunEnded(const RunOutcome& outcome) {
    // On its way before anyone hears of the end: whatever waits for the
    // record (WhenRecordSettled) after the run waits for this line too.
    if (record) {
        // The dialog's message is the same for a refused block and a lost
        // line; the record tells them apart.
        const QString result =
            outcome.end == RunEnd::LineLost ? LineLostRecordText : outcome.message;
        const bool readBack = outcome.readBack.Ran();
        std::optional<UpdateRecord> line =
            record->RunEnded(result, outcome.blocksWritten, readBack);
        // A backup that could not be read verifies nothing: its read failed.
        const bool readOutFailed = outcome.end == RunEnd::ReadOut &&
                                   outcome.readBack.kind == ReadBackResult::Kind::ReadFailed;
        // Verified comes after RunEnded and its line replaces the earlier one, so a run that was
        // read back still appends a single line.
        if (readBack)
            line = record->Verified(readOutFailed ? VerifyReadFailed(outcome.readBack.address)
                                                  : VerifyText(outcome.readBack));
        // Set even when there is no line, so LastRecordLine does not show an earlier run's.
        lastLine = line;
        if (line)
            writer.Append(record->Path(), *line);
    }
    // Emitted last, so a slot already finds the new LastRecordLine; the outcome keeps its own
    // message, whatever text the record was given.
    emit RunFinished(outcome);
}

void BootDriver::ReadBackStarted() {
    emit ReadBackBegan();
}

void BootDriver::BusyChanged(bool busy) {
    emit BusyToggled(busy);
}
