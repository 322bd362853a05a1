#pragma once
// One port's run in f20-flash: the bootloader session of the update dialog,
// driven the same way (received bytes, a 10 ms and a 500 ms tick), with a
// terminal in place of the dialog's widgets. Waiting for the unit is a state
// of the event loop; nothing here blocks, so one process runs one on each of
// several ports (FlashLines).
#include "flash/FlashOptions.h"
#include "flash/FlashOutput.h"
#include "flash/FlashReporter.h"
#include "link/TComm.h"
#include "update/BootDriver.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <memory>
#include <optional>

class SerialQuestions;

// The image every port writes, loaded and checked once; absent with
// --identify when none was given or carried, and with --read.
using FlashImage = std::optional<Firmware>;

// Loads --image, or the firmware carried in this program's file, into `image`.
// Returns the exit code when the program cannot go on (said through `output`
// and `reporter`).
std::optional<int> LoadFlashImage(const FlashOptions& options, FlashOutput& output,
                                  FlashReporter& reporter, FlashImage& image);

class Flasher : public QObject, private BootView {
    Q_OBJECT
public:
    // `options.ports` holds this run's one port, or none: the updater's chosen port.
    Flasher(FlashOptions options, FlashImage image, FlashOutput& console,
            std::unique_ptr<FlashReporter> reporter, QObject* parent = nullptr);
    ~Flasher() override;

    // Reads the settings and opens the port. Returns the exit code when it
    // cannot go on; otherwise Begin() starts the wait for a unit.
    std::optional<int> Prepare();
    void Begin();
    // Ctrl-C: a run stops once the block in flight is answered; a wait ends at once.
    void Interrupt();
    // The closing count is reported at the end even without --loop (one of several ports).
    void SummaryAtEnd(bool always) { summaryAlways = always; }
    // --ask-serial: each unit's serial number is asked through `questions`
    // once the unit is read, unless --unit-serial gives this port's.
    void AskSerialThrough(SerialQuestions& questions) { serialQuestions = &questions; }
    SummaryEvent Counts() const { return {written, failed, refused, identified}; }

signals:
    void Finished(int exitCode);

private:
    enum class Phase { Waiting, Reading, Asking, Programming, Verifying, Done };
    // NotVerified: loaded, not read back, where --verify was asked.
    enum class Outcome { Written, Identified, Matched, ReadOut, Failed, NotVerified, WrongUnit };

    // Says why the program cannot go on (also as a closing JSON object) and
    // returns exitCode.
    std::optional<int> Fail(int exitCode, const QString& text);
    // The line went away with --loop: look for its device once a second.
    void AwaitLine();
    void LookForLine();
    // The lost line is open again (a network port: its connection made).
    void LineBack();
    void WaitForUnit();
    void ReceiveBytes(int count);
    void LineLost();
    void WaitExpired();
    // The session finished a header read or a run (queued, so that the next
    // step starts outside the session's own call).
    void SessionIdle();
    void HeaderDone();
    // The unit is read and its serial number known (or none): the run, the
    // compare or the read into the file.
    void StartRun();
    // --ask-serial: whether this unit's serial number is asked; then asks it.
    bool AsksSerial() const;
    void AskSerial();
    void SerialAnswered(const QString& serial);
    // The question is no longer waited for (Ctrl-C, the line lost, the end).
    void WithdrawSerialQuestion();
    void RunDone();
    void ReadBackBegan();
    // --read came to its end: the unit's bytes into the file, whole or not at all.
    Outcome ReadOutDone();
    // --report: the run's page and JSON file.
    void WriteReport();
    // What the unit's part came to, by the run's end and its read-back.
    Outcome RunOutcomeOf() const;
    void UnitDone(Outcome outcome);
    void Finish(int exitCode);
    int SummaryExit() const;
    QString Where() const;

    // BootView
    void AddLine(const QString& text) override;
    void ClearLines() override {}
    void SetUnitLabels(const QString&, const QString&) override {}
    void SetGaugeMax(int value) override;
    void SetGaugeProgress(int value) override;
    void SetUpdateEnabled(bool) override {}
    void ShowFileError(const QString& text) override;

    // The driver's signals.
    void HeaderRead(const DeviceHeader& header);
    void RunEnded(const RunOutcome& outcome);
    void BusyChanged(bool busy);

    FlashOptions options;
    FlashOutput& console;
    std::unique_ptr<FlashReporter> reporter;
    TComm comm;
    QString portName;
    QString device;
    QTimer waitTimer; // --wait
    BootDriver driver;
    static constexpr int ReopenIntervalMs = 1000;
    QTimer reopenTimer;              // --loop: the lost line's device is looked for again
    std::int64_t progressTotal = -1; // the gauge's maximum; -1 before the run gives one

    const FlashImage image;
    bool summaryAlways = false;
    RecordWork recordWork; // what each record line names of the work
    SerialQuestions* serialQuestions = nullptr;
    int serialQuestion = 0; // the question asked for this unit; 0: none
    QString unitSerial;     // this unit's, as --unit-serial gave it or as answered

    Phase phase = Phase::Waiting;
    bool headerRead = false;
    std::optional<DeviceHeader> unitHeader;
    bool interrupted = false;
    bool lineLost = false;
    RunOutcome runOutcome;
    QElapsedTimer runClock;
    std::optional<double> writeSeconds; // the blocks' part of the run, once the read-back begins

    int written = 0;
    int failed = 0;
    int refused = 0;
    int identified = 0;
    int lastExit = ExitWritten;
};
