#include "app/Unit15.h"

#include "app/Unit1.h"
#include "core/ErrorText.h"
#include "core/Globals.h"
#include "link/PortNames.h"
#include "link/TComm.h"
#include "ui_Unit15.h"
#include "widgets/MessageBoxes.h"

#include <QFileInfo>
#include <QRadioButton>
#include <QShowEvent>
#include <QStyle>
#include <QTreeWidget>
#include <exception>

namespace {
constexpr int ItemCount = 16;
}

TForm15::TForm15(TComm& comm, QWidget* parent) : QDialog(parent), ui(new Ui::TForm15), Comm1(comm) {
    ui->setupUi(this);
    // The form's own place on the screen, not centred over the main window.
    move(309, 237);
    ui->BitBtn1->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
    connect(ui->BitBtn1, &QPushButton::clicked, this, &QDialog::accept);

    const QList<QRadioButton*> buttons = {
        ui->RadioButton1,  ui->RadioButton2,  ui->RadioButton3,  ui->RadioButton4,
        ui->RadioButton5,  ui->RadioButton6,  ui->RadioButton7,  ui->RadioButton8,
        ui->RadioButton9,  ui->RadioButton10, ui->RadioButton11, ui->RadioButton12,
        ui->RadioButton13, ui->RadioButton14, ui->RadioButton15, ui->RadioButton16};
    for (int i = 0; i < ItemCount; ++i)
        RadioGroup2Items.addButton(buttons[i], i);
    RadioGroup2Items.setExclusive(true);
    // Only a real change of the checked item counts: clicking the item that is
    // already checked emits no toggle, so it neither closes nor reopens the port.
    connect(&RadioGroup2Items, &QButtonGroup::idToggled, this, [this](int, bool checked) {
        if (checked)
            RadioGroup2Click();
    });
}

TForm15::~TForm15() {
    delete ui;
}

void TForm15::reject() {
    accept();
}

void TForm15::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system (a restore), not
    // from the program showing the dialog.
    if (!event->spontaneous()) {
        RefreshDeviceHints();
        FormShow();
    }
    QDialog::showEvent(event);
}

void TForm15::FormShow() {
    settingSelection = true;
    RadioGroup2Items.button(qMin<int>(PortIndex, ItemCount - 1))->setChecked(true);
    settingSelection = false;
}

void TForm15::RadioGroup2Click() {
    if (settingSelection)
        return;
    const int n = RadioGroup2Items.checkedId() + 1;
    if (n < 1)
        return;
    // No exception may leave a handler; whatever is not a port error is
    // reported and leaves the chosen port as it was.
    try {
        Comm1.Close();
        Comm1.SetDeviceName(QStringLiteral("COM%1").arg(n));
        try {
            Comm1.Open();
            PortOpen = true;
        } catch (const ECommError& e) {
            ReportPortNotAvailable(this, n, e);
            PortOpen = false;
        }
    } catch (const std::exception& e) {
        ShowStandardError(this, ErrorText(e));
        return;
    }
    PortIndex = static_cast<std::uint8_t>(n - 1);
}

// Without COM names on this machine the user needs to see which device each
// number reaches; devices come and go, so this is worked out on every showing.
void TForm15::RefreshDeviceHints() {
    const QStringList present = PresentSerialDevices();
    const QMap<QString, DeviceDetails> details = PresentDeviceDetails();
    ui->DeviceList->clear();
    for (int i = 0; i < ItemCount; ++i) {
        const QString name = QStringLiteral("COM%1").arg(i + 1);
        const QString device = DeviceFor(name, Comm1.PortMap(), present);
        RadioGroup2Items.button(i)->setToolTip(device.isEmpty()
                                                   ? name + QStringLiteral(": no device present")
                                                   : name + QStringLiteral(": ") + device);
        DeviceDetails d = details.value(device);
        if (d.description.isEmpty() && d.serialNumber.isEmpty())
            d = details.value(QFileInfo(device).canonicalFilePath());
        new QTreeWidgetItem(ui->DeviceList,
                            {name, device.isEmpty() ? QStringLiteral("no device present") : device,
                             d.description, d.serialNumber});
    }
    for (int c = 0; c < ui->DeviceList->columnCount(); ++c)
        ui->DeviceList->resizeColumnToContents(c);
}
