#pragma once
// Drives a BootSession on the program's event loop: the 10 ms and 500 ms
// timers, the sender (SendBytes through its own port) and the update record.
// The update dialog, f20-flash and the bench each own one and feed it the
// bytes of each receive event; what a user sees goes to their BootView, what
// happens comes back as signals.
#include "link/Link.h"
#include "link/TComm.h"
#include "update/BootSession.h"
#include "update/UpdateRecord.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <array>
#include <functional>
#include <optional>
#include <span>

class BootDriver : public QObject, private BootEvents {
    Q_OBJECT
public:
    static constexpr int FastTickMs = 10;
    static constexpr int SlowTickMs = 500;

    // Sends through `port`, which must outlive the driver.
    BootDriver(SerialIo& port, BootView& view, BootSession::ImageSource image,
               QObject* parent = nullptr);

    // The port a run writes through: as the user named it, and its device.
    struct PortName {
        QString name;
        QString device;
    };
    // Each programming run from now on appends its line to the record file
    // `path`; `port` names the port when the run starts. A record that cannot
    // be written changes nothing about the run: RecordFailed says why. The
    // line is written off the event loop (RecordWriter): RunFinished comes
    // before its outcome, RecordSettled after.
    void KeepUpdateRecord(const QString& path, std::function<PortName()> port);
    // What each record line from now on names of the work (operator, unit, tool).
    void SetRecordWork(const RecordWork& work);
    // The line the last run handed to the record (none when it made none).
    const std::optional<UpdateRecord>& LastRecordLine() const { return lastLine; }
    QString RecordPath() const { return record ? record->Path() : QString(); }
    // A record line is on its way to the file.
    bool RecordPending() const { return writer.Pending(); }
    // Calls `then` once no record line is on its way, from the event loop and
    // never from within the caller's own call: what ends a program waits for
    // its record.
    void WhenRecordSettled(std::function<void()> then);
    // Whether a run reads the unit back before it is loaded (on unless turned off).
    void SetVerify(bool on) { session.SetVerify(on); }

    // A fresh exchange (the dialog was opened, f20-flash waits for a unit).
    void Start() { session.Start(); }
    void ReceiveBytes(std::span<const std::uint8_t> bytes);
    // What one receive event brought, read from the driver's own port: at
    // most UpdateReadCap of the `count` bytes, the rest left queued for the
    // next event. Nothing reaches a halted session.
    void ReadArrived(int count);
    RunStart ProgramDevice() { return session.ProgramDevice(); }
    RunStart CompareDevice() { return session.CompareDevice(); }
    RunStart ReadDevice() { return session.ReadDevice(); }
    void Stop(const QString& message) { session.Stop(message); }
    void SetLineLost(bool lost) { session.SetLineLost(lost); }
    // The line a block's acknowledgement is timed on (see BootSession::SetLine),
    // asked afresh for each block; the driver's own clock times it.
    void SetLine(BootSession::LineProbe line, BootSession::TakeArrived take = {});
    // Nothing more happens: the timers stop and received bytes are dropped.
    void Halt();
    // Undoes Halt: the next Start begins a fresh exchange.
    void Resume() { halted = false; }

    bool Busy() const { return session.Busy(); }
    bool Programming() const { return session.Programming(); }
    const BootSession& Session() const { return session; }
    bool TimersRunning() const { return fastTimer.isActive() || slowTimer.isActive(); }

signals:
    // A header was read: the unit's application and version, each absent when
    // its length byte was not the expected one.
    void HeaderReceived(const DeviceHeader& header);
    // A run ended; also when "Update now" could not read the program file.
    void RunFinished(const RunOutcome& outcome);
    // A header read or run began (true) or ended (false).
    void BusyToggled(bool busy);
    // Every block was acknowledged; the unit is being read back.
    void ReadBackBegan();
    void RecordFailed(const QString& reason);
    // The last record line handed over has been written or has failed.
    void RecordSettled();

private:
    // BootEvents
    void SetTimersRunning(bool running) override;
    void FastTicksNeeded(bool needed) override;
    void HeaderRead(const DeviceHeader& header) override;
    void RunStarted(const FirmwareChoice& choice) override;
    void RunEnded(const RunOutcome& outcome) override;
    void BusyChanged(bool busy) override;
    void ReadBackStarted() override;

    SerialIo& port;
    std::array<std::uint8_t, UpdateReadCap> arrived{}; // one receive event's bytes
    QTimer fastTimer;                                  // state 4 to 5, the time-out countdown
    QTimer slowTimer;                                  // state 5 to 6 and the header read
    BootSession session;
    bool halted = false;
    bool fastNeeded = true;
    QElapsedTimer clock;
    std::optional<UpdateRecorder> record;
    RecordWriter writer;
    std::function<PortName()> recordPort;
    RecordWork recordWork;
    std::optional<UpdateRecord> lastLine;
};

// The line behind `port` as SetLine wants it: its byte time and what its driver
// still holds, asked afresh each time. The port must outlive the probe.
inline BootSession::LineProbe LineProbeOf(const TComm& port) {
    return [&port] { return LineTiming{port.ByteTime(), static_cast<std::size_t>(port.Queued())}; };
}
// What `port`'s driver has already received, taken in at once (see
// BootSession::SetLine). The port must outlive it.
inline BootSession::TakeArrived TakeArrivedOf(TComm& port) {
    return [&port] { port.TakeArrived(); };
}
