#include "unit11.h"

#include "BootProtocol.h"
#include "Globals.h"
#include "Link.h"
#include "MessageBoxes.h"
#include "Payload.h"
#include "ui_unit11.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <algorithm>

namespace {

// Sleeps in the toolkit until a timer or received byte wakes it: the fast
// timer alone wakes it every 10 ms, so a wait never spins a core.
void WaitPass() {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

QString Text8(const QByteArray& bytes) {
    return QString::fromLatin1(bytes);
}

} // namespace

TForm11::TForm11(QString programFile, QWidget* parent)
    : QDialog(parent), ui(new Ui::TForm11), programFile(std::move(programFile)) {
    ui->setupUi(this);
    // The form compiler takes only the size from the form, not the place.
    move(339, 246);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    ui->Gauge1->SetMaxValue(100);
    ui->Gauge1->SetProgress(0);
    Timer1.setInterval(10);
    Timer1.setTimerType(Qt::PreciseTimer);
    Timer2.setInterval(500);
    connect(&Timer1, &QTimer::timeout, this, &TForm11::Timer1Timer);
    connect(&Timer2, &QTimer::timeout, this, &TForm11::Timer2Timer);
    connect(ui->Button1, &QPushButton::clicked, this, &TForm11::Button1Click);
    FormCreate();
}

TForm11::~TForm11() {
    delete ui;
}

void TForm11::FormCreate() {
    try {
        const PayloadResult payload = LocatePayload(programFile);
        ui->Label4->setText(payload.found ? Text8(EmbeddedVersionText()) : QStringLiteral("None"));
    } catch (const std::exception& e) {
        ShowStandardError(nullptr, QString::fromStdString(e.what()));
    }
}

void TForm11::Open() {
    UpdateMode = true;
    closePending = false;
    ui->Memo1->clear();
    AddLine("Switch on F20/F22");
    BootState = 0;
    exec();
    UpdateMode = false;
}

void TForm11::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TForm11::FormShow() {
    Timer1.start();
    Timer2.start();
    BootState = 0;
}

void TForm11::closeEvent(QCloseEvent* event) {
    if (busy > 0) {
        closePending = true;
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TForm11::reject() {
    // Escape and the close box alike: a header read or a programming run goes
    // on to its end, and the dialog closes after it.
    if (busy > 0) {
        closePending = true;
        return;
    }
    QDialog::reject();
}

void TForm11::LeaveWait() {
    --busy;
    if (busy == 0 && closePending) {
        closePending = false;
        if (isVisible())
            QDialog::reject();
    }
}

void TForm11::ReceiveByte(std::uint8_t b) {
    switch (BootState) {
    case 0:
        if (b == ReadyAnnouncement[0])
            BootState = 1;
        break;
    case 1:
        BootState = b == ReadyAnnouncement[1] ? 2 : 0;
        break;
    case 2:
        if (b == ReadyAnnouncement[2]) {
            BootState = 3;
            // At once: the bootloader only waits a moment for it.
            SendBytes(EntrySequence.data(), EntrySequence.size());
        } else {
            BootState = 0;
        }
        break;
    case 3:
        BootState = b == EntryAck ? 4 : 0;
        break;
    case 6:
        if (ReplyExpected > 0 && ReplyIndex < ReplyBuffer.size()) {
            ReplyBuffer[ReplyIndex] = b;
            ++ReplyIndex;
            --ReplyExpected;
        }
        break;
    default: // 4 and 5: settling, bytes are dropped
        break;
    }
}

void TForm11::Timer1Timer() {
    if (BootState == 4)
        BootState = 5;
    if (TimeoutTicks > 0) {
        --TimeoutTicks;
        if (TimeoutTicks == 0)
            TimedOut = true;
    }
}

void TForm11::Timer2Timer() {
    if (BootState != 5)
        return;
    BootState = 6;
    EnterWait();
    const bool read = ReadDeviceInfo();
    // A failed read keeps its message and does not offer "Update now".
    if (read) {
        ui->Button1->setEnabled(true);
        ui->Memo1->clear();
        AddLine("Ready to program");
    } else {
        ui->Button1->setEnabled(false);
    }
    LeaveWait();
}

bool TForm11::ReadDeviceInfo() {
    ui->Memo1->clear();
    ReplyIndex = 0;
    ReplyExpected = ReadReplySize;
    SendBytes(ReadCommand.data(), ReadCommand.size());
    TimeoutTicks = 500;
    TimedOut = false;
    while (ReplyExpected > 0) {
        WaitPass();
        // A time-out in the same pass as the last byte wins.
        if (TimedOut) {
            AddLine("Cannot read from device. Please try again.");
            // Whatever an earlier unit showed is not this unit's.
            ui->Label2->clear();
            ui->Label3->clear();
            return false;
        }
    }
    const DeviceHeader header = ParseDeviceHeader(ReplyBuffer);
    ui->Label2->setText(header.name ? "Application in unit: " + Text8(*header.name)
                                    : QStringLiteral("Unknown application in unit"));
    ui->Label3->setText(header.version ? "Version: " + Text8(*header.version)
                                       : QStringLiteral("Unknown version"));
    return true;
}

void TForm11::Button1Click() {
    ui->Button1->setEnabled(false);
    ui->Memo1->clear();
    if (BootState < 6) {
        AddLine("Bootloader not active");
        return;
    }
    EnterWait();
    PayloadResult payload;
    try {
        payload = LocatePayload(programFile);
    } catch (const std::exception& e) {
        // The run stops where the error arose; the exchange is left as it was.
        ShowStandardError(this, QString::fromStdString(e.what()));
        LeaveWait();
        return;
    }
    if (!payload.found) {
        AddLine("Cannot locate code data");
        EndOfRun();
        return;
    }
    AddLine("Sending new F20 firmware...");
    ui->Gauge1->SetProgress(0);
    ui->Gauge1->SetMaxValue(static_cast<int>(payload.length));

    const std::size_t lastBlock =
        std::min<std::size_t>(payload.length / BlockSize, FirmwareImageSize / BlockSize - 1);
    std::uint32_t address = ApplicationBase;
    for (std::size_t i = 0; i <= lastBlock; ++i) {
        const std::uint8_t* block = FirmwareImage.data() + i * BlockSize;
        if (!std::all_of(block, block + BlockSize, [](std::uint8_t b) { return b == 0xFF; })) {
            BuildWriteBlock(Packet, address,
                            std::span<const std::uint8_t, BlockSize>(block, BlockSize),
                            [] { QCoreApplication::processEvents(); });
            // Armed only now, so a byte that came in while the block was being
            // built is not taken as its acknowledgement.
            ReplyIndex = 0;
            ReplyExpected = 1;
            ReplyBuffer[0] = 0xFF;
            SendBytes(Packet.data(), static_cast<std::uint16_t>(Packet.size()));
            TimeoutTicks = 200;
            TimedOut = false;
            while (ReplyExpected > 0 && !TimedOut)
                WaitPass();
            if (ReplyBuffer[0] != WriteAck) {
                AddLine("Program write failed - please repeat");
                EndOfRun();
                return;
            }
        }
        address += BlockSize;
        ui->Gauge1->SetProgress(static_cast<int>(BlockSize * i));
    }
    ui->Gauge1->SetProgress(ui->Gauge1->MaxValue());
    AddLine("New Firmware is loaded.");
    AddLine("Finished...");
    AddLine("Disconnect RS232 link from device");
    AddLine("and restart device to verify operation.");
    AddLine("Repeat programming if required.");
    EndOfRun();
}

void TForm11::EndOfRun() {
    BootState = 0;
    ui->Button1->setEnabled(false);
    Timer1.stop();
    Timer2.stop();
    LeaveWait();
}

void TForm11::AddLine(const QString& text) {
    ui->Memo1->appendPlainText(text);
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
