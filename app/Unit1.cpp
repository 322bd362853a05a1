#include "Unit1.h"

#include "Globals.h"
#include "IniFile.h"
#include "Link.h"
#include "MessageBoxes.h"
#include "ui_Unit1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <exception>

QString ProgramDir() {
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath()) + QDir::separator();
}

TForm1::TForm1(QString iniPath, QWidget* parent)
    : QMainWindow(parent), ui(new Ui::TForm1), iniPath(std::move(iniPath)) {
    ui->setupUi(this);
    // The form compiler takes only the size from the form, not the place.
    move(533, 200);
    // A white window by palette: a style sheet would also reach the dialogs
    // and override the forms' fonts.
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    QFont status = ui->Label1->font();
    status.setPixelSize(16);
    ui->Label1->setFont(status);

    connect(ui->Serialcommunicationsport1, &QAction::triggered, this,
            &TForm1::Serialcommunicationsport1Click);
    connect(ui->Updatedevicefirmware1, &QAction::triggered, this,
            &TForm1::Updatedevicefirmware1Click);
    connect(&Comm1, &TComm::RxChar, this, &TForm1::Comm1RxChar);
    connect(&Comm1, &TComm::DeviceLost, this, [] { PortOpen = false; });
    Timer2.setInterval(1000);
    connect(&Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
    Timer2.start();
    ::Comm1 = &Comm1;

    FormCreate();
}

TForm1::~TForm1() {
    if (::Comm1 == &Comm1)
        ::Comm1 = nullptr;
    delete ui;
}

QString TForm1::StatusText() const {
    return ui->Label1->text();
}

void TForm1::FormCreate() {
    const TIniFile ini(iniPath);
    PortIndex = static_cast<std::uint8_t>(ini.ReadInteger("Setup", "CommsPort", 0));
    QMap<QString, QString> ports;
    for (const auto& [key, device] : ini.ReadSection("Ports"))
        ports.insert(key, device);
    Comm1.SetPortMap(ports);

    SetStatus("Device Offline");
    decoder.Reset();
    Comm1.SetDeviceName(QStringLiteral("COM%1").arg(PortIndex + 1));
    try {
        Comm1.SetBaudRate(115200);
        Comm1.Open();
        PortOpen = true;
    } catch (const ECommError&) {
        ShowMessage(nullptr, PortNotAvailableText(PortIndex + 1));
        PortOpen = false;
    } catch (const std::exception& e) {
        ShowStandardError(nullptr, QString::fromLocal8Bit(e.what()));
        PortOpen = false;
    }
}

bool TForm1::FormCloseQuery() {
    TIniFile ini(iniPath);
    if (PortIndex > 15)
        PortIndex = 0;
    try {
        ini.WriteInteger("Setup", "CommsPort", PortIndex);
    } catch (const std::exception& e) {
        ShowStandardError(this, QString::fromLocal8Bit(e.what()));
        return false;
    }
    Comm1.Close();
    return true;
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (FormCloseQuery())
        event->accept();
    else
        event->ignore();
}

void TForm1::Serialcommunicationsport1Click() {
    if (ShowSetupDialog)
        ShowSetupDialog();
}

void TForm1::Updatedevicefirmware1Click() {
    if (OpenUpdateDialog)
        OpenUpdateDialog();
}

void TForm1::Timer2Timer() {
    if (online.TimerFired() == OnlineIndicator::Label::Offline)
        SetStatus("Device Offline");
}

void TForm1::Comm1RxChar(int Count) {
    RouteReceived(
        Comm1, Count, UpdateMode, [this](std::uint8_t b) { DecodeByte(b); }, BootloaderReceiver);
}

void TForm1::DecodeByte(std::uint8_t b) {
    if (decoder.DecodeByte(b) && online.ValidFrame() == OnlineIndicator::Label::Online)
        SetStatus("Device Online");
}

void TForm1::SetStatus(const QString& text) {
    ui->Label1->setText(text);
    ui->Label1->adjustSize();
}
