#pragma once
// The port selection dialog: the user picks one of sixteen serial ports and
// the main window's port is switched to it at once. A port present above
// COM16 is picked from the list beneath them and kept in a free slot.
#include <QButtonGroup>
#include <QDialog>
#include <QString>

class TComm;
class QShowEvent;

namespace Ui {
class TForm15;
}

class TForm15 : public QDialog {
    Q_OBJECT
public:
    // comm: the main window's port; the dialog switches it but does not own it.
    explicit TForm15(TComm& comm, QWidget* parent = nullptr);
    ~TForm15() override;

    // The sixteen items, id i naming port i + 1.
    QButtonGroup& Items() { return RadioGroup2Items; }

signals:
    // A port above COM16 now reached through slot "COMn" (section [Ports]).
    void PortKept(const QString& slot, const QString& device);

public slots:
    // There is nothing to cancel: every way of closing the dialog ends it with OK.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormShow();
    void RadioGroup2Click();
    void MorePortsClick(int index);
    // Closes the port and opens COMn, reporting a port that is not available.
    void SwitchTo(int n);
    void RefreshDeviceHints();

    Ui::TForm15* ui;
    TComm& Comm1;
    QButtonGroup RadioGroup2Items;
    bool settingSelection = false; // the dialog itself is moving the selection
    QString nonePresent;           // what the box of ports above COM16 shows without one
};
