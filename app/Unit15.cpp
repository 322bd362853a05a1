#include "app/Unit15.h"

#include "app/Unit1.h"
#include "core/ErrorText.h"
#include "core/Globals.h"
#include "link/PortNames.h"
#include "link/PortSystem.h"
#include "link/TComm.h"
#include "ui_Unit15.h"
#include "widgets/MessageBoxes.h"
#include "widgets/OnScreen.h"

#include <QComboBox>
#include <QRadioButton>
#include <QShowEvent>
#include <QStyle>
#include <QTreeWidget>
#include <exception>

namespace {
constexpr int ItemCount = OfferedComPorts;

// A device this user may not open says so before anyone picks it.
QString Shown(const QString& device) {
    return PortSystem::CheckAccess(device).kind == PortSystem::Failure::Permission
               ? device + QStringLiteral(" (no permission)")
               : device;
}
} // namespace

TForm15::TForm15(TComm& comm, QWidget* parent) : QDialog(parent), ui(new Ui::TForm15), Comm1(comm) {
    ui->setupUi(this);
    nonePresent = ui->MorePorts->placeholderText();
    // The form's own place on the screen, not centred over the main window.
    PlaceOnScreen(this, QPoint(309, 237));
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
    connect(ui->MorePorts, &QComboBox::activated, this, &TForm15::MorePortsClick);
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
    if (n >= 1)
        SwitchTo(n);
}

// COM17 and above are kept as a slot's line in section [Ports], so that
// "CommsPort" stays one of the sixteen that older copies of the program read.
void TForm15::MorePortsClick(int index) {
    const QString device = ui->MorePorts->itemData(index).toString();
    const auto slot = FreeComSlot(device, Comm1.PortMap(), PresentSerialDevices());
    if (!slot) {
        ShowStandardError(this, QStringLiteral("COM1 to COM16 are all taken: free one in section "
                                               "[Ports] of F20.INI to use %1.")
                                    .arg(ui->MorePorts->itemText(index)));
        return;
    }
    const QString slotName = ComName(*slot);
    QMap<QString, QString> map = Comm1.PortMap();
    map.insert(slotName, device);
    Comm1.SetPortMap(map);
    emit PortKept(slotName, device);
    settingSelection = true;
    RadioGroup2Items.button(*slot - 1)->setChecked(true);
    settingSelection = false;
    SwitchTo(*slot);
    // The slot now reaches the device, and the device is no longer apart.
    RefreshDeviceHints();
}

void TForm15::SwitchTo(int n) {
    // No exception may leave a handler; whatever is not a port error is
    // reported and leaves the chosen port as it was.
    try {
        Comm1.Close();
        OpenChosenPort(Comm1, ComName(n));
    } catch (const ECommError& e) {
        ReportPortNotAvailable(this, n, e);
    } catch (const std::exception& e) {
        ShowStandardError(this, ErrorText(e));
        return;
    }
    PortIndex = static_cast<std::uint8_t>(n - 1);
}

// Without COM names on this machine the user needs to see which device each
// number reaches; devices come and go, so this is worked out on every showing.
// A number that section [Ports] does not name and that reaches no port the
// system lists shows as having none.
void TForm15::RefreshDeviceHints() {
    const QStringList present = PresentSerialDevices();
    const QMap<QString, DeviceDetails> details = PresentDeviceDetails();
    const QString none = QStringLiteral("no device present");
    ui->DeviceList->clear();
    for (int i = 0; i < ItemCount; ++i) {
        const QString name = ComName(i + 1);
        QString device = DeviceFor(name, Comm1.PortMap(), present);
        if (!Comm1.PortMap().contains(name) && !present.contains(device, Qt::CaseInsensitive))
            device.clear();
        RadioGroup2Items.button(i)->setToolTip(name + QStringLiteral(": ") +
                                               (device.isEmpty() ? none : device));
        const DeviceDetails d = DetailsOf(device, details);
        new QTreeWidgetItem(ui->DeviceList, {name, device.isEmpty() ? none : Shown(device),
                                             d.description, d.serialNumber});
    }
    ui->MorePorts->clear();
    for (const PresentPort& port : PresentPorts(Comm1.PortMap())) {
        if (port.number <= ItemCount)
            continue;
        new QTreeWidgetItem(ui->DeviceList, {port.name, Shown(port.device),
                                             port.details.description, port.details.serialNumber});
        ui->MorePorts->addItem(port.details.description.isEmpty()
                                   ? port.name
                                   : port.name + QStringLiteral(" (") + port.details.description +
                                         QLatin1Char(')'),
                               port.device);
    }
    // No item is current, so that showing is no pick and the arrow keys pick
    // from the first; the box shows the first port there until then.
    ui->MorePorts->setCurrentIndex(-1);
    ui->MorePorts->setPlaceholderText(ui->MorePorts->count() > 0 ? ui->MorePorts->itemText(0)
                                                                 : nonePresent);
    ui->MorePorts->setEnabled(ui->MorePorts->count() > 0);
    for (int c = 0; c < ui->DeviceList->columnCount(); ++c)
        ui->DeviceList->resizeColumnToContents(c);
}
