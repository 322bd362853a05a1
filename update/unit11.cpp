#include "unit11.h"

#include "ErrorText.h"
#include "Globals.h"
#include "Link.h"
#include "MessageBoxes.h"
#include "Payload.h"
#include "ui_unit11.h"

#include <QCloseEvent>

namespace {

constexpr int FastTickMs = 10;
constexpr int SlowTickMs = 500;

void SendSpan(std::span<const std::uint8_t> bytes) {
    SendBytes(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
}

} // namespace

TForm11::TForm11(QString programFile, QWidget* parent)
    : QDialog(parent), ui(new Ui::TForm11), programFile(std::move(programFile)),
      session(*this, *this, SendSpan, [this] { return LocatePayload(this->programFile); }) {
    ui->setupUi(this);
    // The form compiler takes only the size from the form, not the place.
    move(339, 246);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setModal(true);
    ui->Gauge1->SetMaxValue(100);
    ui->Gauge1->SetProgress(0);
    Timer1.setInterval(FastTickMs);
    Timer1.setTimerType(Qt::PreciseTimer);
    Timer2.setInterval(SlowTickMs);
    connect(&Timer1, &QTimer::timeout, this, &TForm11::Timer1Timer);
    connect(&Timer2, &QTimer::timeout, this, &TForm11::Timer2Timer);
    connect(ui->Button1, &QPushButton::clicked, this, &TForm11::Button1Click);
    connect(this, &QDialog::finished, this, [] { UpdateMode = false; });
    FormCreate();
}

TForm11::~TForm11() {
    delete ui;
}

void TForm11::FormCreate() {
    try {
        const PayloadResult payload = LocatePayload(programFile);
        ui->Label4->setText(payload.found ? QString::fromLatin1(EmbeddedVersionText())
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
    BootState = 0;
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
    session.Start();
}

void TForm11::closeEvent(QCloseEvent* event) {
    if (session.Busy()) {
        closePending = true;
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TForm11::reject() {
    // Escape and the close box alike: a header read or a programming run goes
    // on to its end, and the dialog closes after it.
    if (session.Busy()) {
        closePending = true;
        return;
    }
    QDialog::reject();
}

void TForm11::BusyChanged(bool busy) {
    if (busy || !closePending)
        return;
    closePending = false;
    if (isVisible())
        QDialog::reject();
}

void TForm11::ReceiveBytes(std::span<const std::uint8_t> bytes) {
    session.ReceiveBytes(bytes);
}

void TForm11::Timer1Timer() {
    session.FastTick();
}

void TForm11::Timer2Timer() {
    session.SlowTick();
}

void TForm11::Button1Click() {
    session.ProgramDevice();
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
}

void TForm11::SetTimersRunning(bool running) {
    if (running) {
        Timer1.start();
        Timer2.start();
    } else {
        Timer1.stop();
        Timer2.stop();
    }
}

void TForm11::ShowFileError(const QString& text) {
    ShowStandardError(this, text);
}

void TForm11::HeaderRead(const DeviceHeader& header) {
    const QString application = header.name ? QString::fromLatin1(*header.name) : QString();
    const QString version = header.version ? QString::fromLatin1(*header.version) : QString();
    if (record)
        record->UnitIdentified(application, version);
    emit UnitIdentified(application, version);
}

void TForm11::KeepUpdateRecord(const QString& path, std::function<PortName()> port) {
    record.emplace(path);
    recordPort = std::move(port);
}

void TForm11::RunStarted(const PayloadResult& payload) {
    if (!record)
        return;
    const PortName port = recordPort ? recordPort() : PortName();
    record->RunStarted(port.name, port.device,
                       payload.found ? ImageHeader(FirmwareImage) : DeviceHeader());
}

void TForm11::RunEnded(const RunOutcome& outcome) {
    if (record) {
        // The record is the shop's, not the user's business at this moment:
        // the dialog shows the run as it went.
        if (const auto failed = record->RunEnded(outcome.message, outcome.blocksWritten))
            qWarning("update record: %s", qPrintable(*failed));
    }
    emit RunFinished(outcome);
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
QString TForm11::UnitVersion() const {
    return ui->Label3->text();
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
