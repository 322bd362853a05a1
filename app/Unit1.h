#pragma once
// The main window: device status, operating instructions, the menu, and the
// serial port it owns.
#include "FrameDecoder.h"
#include "TComm.h"

#include <QMainWindow>
#include <QTimer>
#include <cstdint>
#include <functional>

namespace Ui {
class TForm1;
}

// The directory of the running program, ending with the system's separator.
QString ProgramDir();

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    // iniPath: the settings file; the program passes ProgramDir() + "F20.INI".
    explicit TForm1(QString iniPath, QWidget* parent = nullptr);
    ~TForm1() override;

    TComm& Comm() { return Comm1; }
    QString StatusText() const;
    QString IniPath() const { return iniPath; }

    // Wired by the program entry to the dialogs created after this window.
    std::function<void()> ShowSetupDialog;
    std::function<void()> OpenUpdateDialog;
    std::function<void(std::uint8_t)> BootloaderReceiver;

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

    Ui::TForm1* ui;
    TComm Comm1;
    QTimer Timer2;
    FrameDecoder decoder;
    OnlineIndicator online;
    QString iniPath;
};
