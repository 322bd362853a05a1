#pragma once
// The main window: device status, operating instructions, the menu, and the
// serial port it owns.
#include "core/Settings.h"
#include "link/TComm.h"
#include "monitor/FrameDecoder.h"

#include <QMainWindow>
#include <QTimer>
#include <cstdint>
#include <span>

class QPlainTextEdit;

namespace Ui {
class TForm1;
}

// The forms are laid out for the narrow Windows system font: its closest
// metric matches stand in for it. Called once before any window is created.
void UseFormFonts();

// Sizes the instructions' font to fit their box: all lines unwrapped at the
// largest size up to the box's own font; a scroll bar where none fits.
void FitInstructions(QPlainTextEdit* memo);

// The "not available" box for port COMn, with the device and the system's
// reason as its details; the same goes to standard error.
void ReportPortNotAvailable(QWidget* parent, int portNumber, const ECommError& error);

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    // The program passes SettingsFiles::ForThisProgram().
    explicit TForm1(SettingsFiles settings, QWidget* parent = nullptr);
    ~TForm1() override;

    TComm& Comm() { return Comm1; }
    // Whether the unit's line is open, as the port itself says.
    bool PortOpen() const { return Comm1.IsOpen(); }
    QString StatusText() const;
    const SettingsFiles& Settings() const { return settings; }
    // A port above COM16 kept in slot "COMn" by the port setup: section
    // [Ports] says so once the window closes.
    void KeepPortLine(const QString& slot, const QString& device);

signals:
    // Joined by the program entry to the dialogs created after this window.
    // Menu item "&Setup": the port dialog, shown modally.
    void SetupRequested();
    // Menu item "&Update F20": the update dialog opens.
    void UpdateRequested();
    // One receive event brought `count` bytes while an update is open: the
    // bootloader receiver reads them from the port.
    void BootloaderBytesArrived(int count);

public slots:
    // A stop signal: the window closes as through its close box, without a
    // box that nobody may be there to answer (any box shown is closed), and
    // every event loop ends.
    void Stop();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    bool FormCloseQuery();
    void Serialcommunicationsport1Click();
    void Updatedevicefirmware1Click();
    void Timer2Timer();
    void Comm1RxChar(int Count);
    void DecodeByte(std::uint8_t b);
    void SetStatus(const QString& text);
    void Comm1DeviceLost();

    Ui::TForm1* ui;
    TComm Comm1;
    QTimer Timer2;
    FrameDecoder decoder;
    OnlineIndicator online;
    SettingsFiles settings;
    QMap<QString, QString> keptPorts; // [Ports] lines to write at close
    bool offlineByLoss = false;       // the label went offline because the device went away
    bool stopping = false;
    bool closeRefused = false; // the last close was abandoned: its settings write failed
};
