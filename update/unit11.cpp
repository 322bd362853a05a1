#include "update/unit11.h"

#include "core/ErrorText.h"
#include "core/Globals.h"
#include "core/Settings.h"
#include "link/Link.h"
#include "ui_unit11.h"
#include "update/Payload.h"
#include "update/UnitText.h"
#include "widgets/MessageBoxes.h"
#include "widgets/OnScreen.h"

#include <QCloseEvent>

#include <utility>

TForm11::TForm11(QString programFile, TComm& port, QWidget* parent)
    : QDialog(parent), ui(new Ui::TForm11), programFile(std::move(programFile)), comm(port),
      driver(port, *this, [this] { return LocatePayload(this->programFile).firmware; }) {
    ui->setupUi(this);
    // The form compiler takes only the size from the form, not the place.
    PlaceOnScreen(this, QPoint(339, 246));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setModal(true);
    ui->Gauge1->SetMaxValue(100);
    ui->Gauge1->SetProgress(0);
    connect(&driver, &BootDriver::BusyToggled, this, &TForm11::BusyChanged);
    connect(&driver, &BootDriver::HeaderReceived, this, [this](const DeviceHeader& header) {
        emit UnitIdentified(Text8(header.name), Text8(header.version));
    });
    connect(&driver, &BootDriver::RunFinished, this, &TForm11::RunFinished);
    // The record is the shop's, not the user's business at this moment: the
    // dialog shows the run as it went.
    connect(&driver, &BootDriver::RecordFailed, this,
            [](const QString& reason) { qWarning("update record: %s", qPrintable(reason)); });
    // A run on a line that went away ends as any unanswered run does, with the
    // same message; the record tells it apart.
    connect(&port, &TComm::DeviceLost, this, [this] { driver.SetLineLost(true); });
    connect(ui->Button1, &QPushButton::clicked, this, &TForm11::Button1Click);
    connect(this, &QDialog::finished, this, [] { UpdateMode = false; });
    FormCreate();
}

TForm11::~TForm11() {
    delete ui;
}

void TForm11::FormCreate() {
    try {
        const CarriedFirmware carried = LocatePayload(programFile);
        const Firmware* found = carried.Found();
        ui->Label4->setText(found ? Text8(EmbeddedVersionText(found->Bytes()))
                                  : QStringLiteral("None"));
    } catch (const std::exception& e) {
        ShowStandardError(nullptr, ErrorText(e));
    }
}

void TForm11::Open() {
    UpdateMode = true;
    closePending = false;
    ui->Memo1->clear();
    AddLine("Switch on F20/F22");
    // Modal without an event loop of its own: the menu handler returns at once
    // and the program's one loop drives the exchange.
    open();
}

void TForm11::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TForm11::FormShow() {
    driver.Start();
}

void TForm11::closeEvent(QCloseEvent* event) {
    if (driver.Busy()) {
        closePending = true;
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TForm11::reject() {
    // Escape and the close box alike: a header read or a programming run goes
    // on to its end, and the dialog closes after it.
    if (driver.Busy()) {
        closePending = true;
        return;
    }
    QDialog::reject();
}

void TForm11::BusyChanged(bool busy) {
    if (!busy && afterStop) {
        // Out of the session's own call and after the run's record line: what
        // follows closes the program.
        driver.WhenRecordSettled(std::exchange(afterStop, nullptr));
        return;
    }
    if (busy || !closePending)
        return;
    closePending = false;
    if (isVisible())
        QDialog::reject();
}

void TForm11::StopThen(std::function<void()> then) {
    // A read-back under way ends at once, with its record line.
    if (!driver.Programming() && !driver.Session().Verifying()) {
        // A run just ended: its record line is written first.
        if (driver.RecordPending())
            driver.WhenRecordSettled(std::move(then));
        else
            then();
        return;
    }
    afterStop = std::move(then);
    driver.Stop(ProgrammingStopped);
}

void TForm11::ReadArrived(int count) {
    driver.ReadArrived(count);
}

void TForm11::Button1Click() {
    // The line may have come back since it was lost.
    driver.SetLineLost(comm.Lost());
    driver.ProgramDevice();
}

void TForm11::AddLine(const QString& text) {
    ui->Memo1->appendPlainText(text);
}

void TForm11::ClearLines() {
    ui->Memo1->clear();
}

void TForm11::SetUnitLabels(const QString& application, const QString& version) {
    ui->Label2->setText(application);
    ui->Label3->setText(version);
}

void TForm11::SetGaugeMax(int value) {
    ui->Gauge1->SetMaxValue(value);
}

void TForm11::SetGaugeProgress(int value) {
    ui->Gauge1->SetProgress(value);
}

void TForm11::SetUpdateEnabled(bool enabled) {
    ui->Button1->setEnabled(enabled);
    // The one thing left to do is the update: Return starts it from wherever
    // the focus was (the button is the dialog's default), and the focus goes
    // to it so that a screen reader says it is ready.
    if (enabled)
        ui->Button1->setFocus(Qt::OtherFocusReason);
}

void TForm11::ShowFileError(const QString& text) {
    ShowStandardError(this, text);
}

void TForm11::KeepUpdateRecord(const QString& path, std::function<PortName()> port) {
    driver.KeepUpdateRecord(path, std::move(port));
}

void TForm11::NameRecordWork(const QString& settingsFile, const QString& version,
                             const QString& programSha256) {
    const RecordSettings shop = ReadRecordSettings(settingsFile);
    driver.SetRecordWork({.operatorName = shop.operatorName,
                          .workOrder = shop.workOrder,
                          .unitPart = {},
                          .unitSerial = {},
                          .toolVersion = version,
                          .programSha256 = programSha256});
}

QStringList TForm11::Lines() const {
    const QString text = ui->Memo1->toPlainText();
    return text.isEmpty() ? QStringList() : text.split('\n');
}
QString TForm11::EmbeddedVersion() const {
    return ui->Label4->text();
}
QString TForm11::UnitApplication() const {
    return ui->Label2->text();
}
bool TForm11::UpdateNowEnabled() const {
    return ui->Button1->isEnabled();
}
int TForm11::GaugeMax() const {
    return ui->Gauge1->MaxValue();
}
int TForm11::GaugeProgress() const {
    return ui->Gauge1->Progress();
}
