#pragma once
// The update dialog: catches the bootloader when the unit is switched on,
// reads the installed application's header and writes the carried firmware.
#include <QDialog>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <array>
#include <cstdint>

namespace Ui {
class TForm11;
}

class TForm11 : public QDialog {
    Q_OBJECT
public:
    // programFile: the file that carries the firmware record, normally the
    // running program's own.
    explicit TForm11(QString programFile, QWidget* parent = nullptr);
    ~TForm11() override;

    // Menu item "&Update F20": shows the dialog modally with received bytes
    // routed to ReceiveByte, and returns when it has closed.
    void Open();
    // The bootloader receiver: one received byte while the dialog is shown.
    void ReceiveByte(std::uint8_t b);

    // What the dialog shows, for the program's own checks and tests.
    QStringList Lines() const;
    QString EmbeddedVersion() const;
    QString UnitApplication() const;
    QString UnitVersion() const;
    bool UpdateNowEnabled() const;
    bool TimersRunning() const { return Timer1.isActive() || Timer2.isActive(); }
    bool Busy() const { return busy > 0; }
    int GaugeMax() const;
    int GaugeProgress() const;

    // Escape and the close box: held back while the dialog waits for the unit.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void Timer1Timer();
    void Timer2Timer();
    bool ReadDeviceInfo();
    void Button1Click();
    void AddLine(const QString& text);
    void EndOfRun();
    // Handlers that wait for the unit hold back a close request until they return.
    void EnterWait() { ++busy; }
    void LeaveWait();

    Ui::TForm11* ui;
    QString programFile;
    QTimer Timer1; // 10 ms: state 4 to 5, time-out countdown
    QTimer Timer2; // 500 ms: state 5 to 6 and the header read
    int busy = 0;
    bool closePending = false;
    std::array<std::uint8_t, 1031> Packet{};
};
