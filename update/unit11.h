#pragma once
// The update dialog: catches the bootloader when the unit is switched on,
// reads the installed application's header and writes the carried firmware.
// The exchange itself is a BootSession; the dialog feeds it bytes and ticks
// and shows what it reports.
#include "update/BootDriver.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace Ui {
class TForm11;
}

class TForm11 : public QDialog, private BootView {
    Q_OBJECT
public:
    // programFile: the file that carries the firmware record, normally the
    // running program's own. `port`: the unit's line (the main window's), which
    // the dialog writes through; it must outlive the dialog.
    TForm11(QString programFile, TComm& port, QWidget* parent = nullptr);
    ~TForm11() override;

    // Menu item "&Update F20": shows the dialog modally with received bytes
    // routed to ReadArrived. Returns at once; UpdateMode ends when it closes.
    void Open();
    // The bootloader receiver: one receive event brought `count` bytes while
    // the dialog is shown; they are read from the dialog's port.
    void ReadArrived(int count);

    // What the dialog shows, for the program's own checks and tests.
    QStringList Lines() const;
    QString EmbeddedVersion() const;
    QString UnitApplication() const;
    bool UpdateNowEnabled() const;
    bool TimersRunning() const { return driver.TimersRunning(); }
    bool Busy() const { return driver.Busy(); }
    // A programming run is under way.
    bool Programming() const { return driver.Programming(); }
    // A run's record line is on its way to the file.
    bool RecordPending() const { return driver.RecordPending(); }
    int GaugeMax() const;
    // Where the exchange with the unit is.
    BootStep Step() const { return driver.Session().Step(); }
    int GaugeProgress() const;

    // The port a run writes through: as the user named it, and its device.
    using PortName = BootDriver::PortName;
    // Each programming run from now on appends its line to the record file
    // `path`. A record that cannot be written changes nothing the dialog shows.
    void KeepUpdateRecord(const QString& path, std::function<PortName()> port);
    // What each record line names of the work: the operator and work order
    // from section [Record] of `settingsFile`, this program's version and its
    // file's SHA-256 (empty: it could not be read).
    void NameRecordWork(const QString& settingsFile, const QString& version,
                        const QString& programSha256);

    // The port the unit's line is on, for timing its acknowledgements.
    // `take` takes in what the port's driver has already received.
    void SetLine(BootSession::LineProbe line, BootSession::TakeArrived take = {}) {
        driver.SetLine(std::move(line), std::move(take));
    }

    // A stop signal: a run under way ends once the block in flight is
    // answered, with its line in the record, and then `then` is called; without
    // a run `then` is called at once.
    void StopThen(std::function<void()> then);

    // Escape and the close box: held back while the dialog waits for the unit.
    void reject() override;

signals:
    // A programming run ended.
    void RunFinished(const RunOutcome& outcome);
    // A header was read: the unit's application and version, empty when absent.
    void UnitIdentified(const QString& application, const QString& version);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void Button1Click();
    void BusyChanged(bool busy);

    // BootView
    void AddLine(const QString& text) override;
    void ClearLines() override;
    void SetUnitLabels(const QString& application, const QString& version) override;
    void SetGaugeMax(int value) override;
    void SetGaugeProgress(int value) override;
    void SetUpdateEnabled(bool enabled) override;
    void ShowFileError(const QString& text) override;

    Ui::TForm11* ui;
    QString programFile;
    TComm& comm;
    BootDriver driver;
    bool closePending = false;
    std::function<void()> afterStop;
};
