#include "app/Unit1.h"

#include "core/ErrorText.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "link/ChosenPort.h"
#include "link/Link.h"
#include "link/PortNames.h"
#include "ui_Unit1.h"
#include "widgets/MessageBoxes.h"
#include "widgets/OnScreen.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <cstdio>
#include <exception>

namespace {

// Below this the instructions would be hard to read; a scroll bar is better.
constexpr int SmallestInstructionPixels = 10;

void PrintError(const QString& text) {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

} // namespace

void UseFormFonts() {
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    QFont::insertSubstitutions(QStringLiteral("Arial"), {QStringLiteral("Liberation Sans")});
}

void ReportPortNotAvailable(QWidget* parent, int portNumber, const ECommError& error) {
    const QString name = ComName(portNumber);
    PrintError(PortFailureText(name, error));
    ShowMessage(parent, PortNotAvailableBoxText(name, error), error.Details());
}

TForm1::TForm1(SettingsFiles settings, QWidget* parent)
    : QMainWindow(parent), ui(new Ui::TForm1), settings(std::move(settings)) {
    ui->setupUi(this);
    // The form compiler takes only the size from the form, not the place.
    PlaceOnScreen(this, QPoint(533, 200));
    // A white window by palette: a style sheet would also reach the dialogs
    // and override the forms' fonts.
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    QFont status = ui->Label1->font();
    status.setPixelSize(16);
    ui->Label1->setFont(status);
    FitInstructions(ui->Memo1);

    connect(ui->Serialcommunicationsport1, &QAction::triggered, this,
            &TForm1::Serialcommunicationsport1Click);
    connect(ui->Updatedevicefirmware1, &QAction::triggered, this,
            &TForm1::Updatedevicefirmware1Click);
    connect(&Comm1, &TComm::RxChar, this, &TForm1::Comm1RxChar);
    connect(&Comm1, &TComm::DeviceLost, this, &TForm1::Comm1DeviceLost);
    Timer2.setInterval(1000);
    connect(&Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
    Timer2.start();

    FormCreate();
}

TForm1::~TForm1() {
    delete ui;
}

QString TForm1::StatusText() const {
    return ui->Label1->text();
}

// The form was laid out for a narrow bitmap font whose 13-pixel lines put all
// 26 lines of the instructions in the box. The fonts found here are wider and
// taller, so the largest size up to the form's at which every line fits the
// box's width unwrapped and all of them its height is taken; where even the
// smallest readable size does not fit, the box shows a scroll bar.
void FitInstructions(QPlainTextEdit* memo) {
    const QStringList lines = memo->toPlainText().split(QLatin1Char('\n'));
    const qreal margin = 2 * memo->document()->documentMargin();
    const QRectF room = QRectF(memo->contentsRect()).adjusted(0, 0, -margin, -margin);
    QFont font = memo->font();
    int pixels = QFontInfo(font).pixelSize();
    for (; pixels > SmallestInstructionPixels; --pixels) {
        font.setPixelSize(pixels);
        const QFontMetricsF metrics(font);
        qreal widest = 0;
        for (const QString& line : lines) {
            QString shown = line;
            while (shown.endsWith(QLatin1Char(' '))) // trailing blanks never wrap
                shown.chop(1);
            widest = qMax(widest, metrics.horizontalAdvance(shown));
        }
        if (widest < room.width() && lines.size() * metrics.lineSpacing() <= room.height())
            break;
    }
    font.setPixelSize(pixels);
    memo->setFont(font);
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void TForm1::FormCreate() {
    const TIniFile ini(settings.InUse());
    const ChosenPort chosen = ReadChosenPort(ini);
    PortIndex = chosen.index;
    Comm1.SetPortMap(chosen.map);
    // Read as the program always has; but a settings file that is there and
    // cannot be read, or is not text, is worth a word to whoever looks, with
    // the port it leaves: the unit could be answered on a port nobody chose.
    if (const auto problem = ini.ReadProblem())
        PrintError(SettingsReadWarning(settings.InUse(), *problem, {PortInWords(chosen)}));

    SetStatus("Device Offline");
    decoder.Reset();
    try {
        OpenChosenPort(Comm1, ComName(PortIndex + 1));
    } catch (const ECommError& e) {
        ReportPortNotAvailable(nullptr, PortIndex + 1, e);
    } catch (const std::exception& e) {
        ShowStandardError(nullptr, ErrorText(e));
    }
}

// The first close whose settings write fails is abandoned: the window stays,
// with its port, so that a technician who frees the disk keeps the setting. A
// port number that cannot be saved is still not worth a window that cannot be
// closed: a second close request in a row closes all the same, and a stop
// signal always does.
bool TForm1::FormCloseQuery() {
    if (PortIndex > 15)
        PortIndex = 0;
    const bool closeAnyway = stopping || closeRefused;
    try {
        // The slot's line first: a CommsPort naming a slot without it would
        // reach another port at the next start.
        for (auto it = keptPorts.cbegin(); it != keptPorts.cend(); ++it)
            settings.WriteString("Ports", it.key(), it.value());
        keptPorts.clear();
        settings.WriteInteger("Setup", "CommsPort", PortIndex);
    } catch (const EIniWriteError& e) {
        if (stopping)
            PrintError(ErrorText(e) + QStringLiteral(": ") + e.Reason());
        else
            ShowStandardError(this, ErrorText(e), e.Reason());
        if (!closeAnyway) {
            closeRefused = true;
            return false;
        }
    } catch (const std::exception& e) {
        if (stopping)
            PrintError(ErrorText(e));
        else
            ShowStandardError(this, ErrorText(e));
        if (!closeAnyway) {
            closeRefused = true;
            return false;
        }
    }
    closeRefused = false;
    Comm1.Close();
    return true;
}

void TForm1::KeepPortLine(const QString& slot, const QString& device) {
    keptPorts.insert(PortKey(slot), device);
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (FormCloseQuery())
        event->accept();
    else
        event->ignore();
}

void TForm1::Stop() {
    if (stopping)
        return;
    stopping = true;
    CloseBoxes();
    close();
    // Also ends the loop of a dialog or box that is open at the time.
    QCoreApplication::exit(0);
}

void TForm1::Serialcommunicationsport1Click() {
    emit SetupRequested();
}

void TForm1::Updatedevicefirmware1Click() {
    emit UpdateRequested();
}

void TForm1::Timer2Timer() {
    if (online.TimerFired() == OnlineIndicator::Label::Offline)
        SetStatus("Device Offline");
    // The chosen port's device went away: look for it again, quietly, once a
    // second, at the same path or as the same COM number.
    if (Comm1.Lost()) {
        try {
            OpenChosenPort(Comm1, Comm1.DeviceName());
        } catch (const std::exception&) {
            // not back yet
        }
    }
}

void TForm1::Comm1DeviceLost() {
    offlineByLoss = true;
    SetStatus("Device Offline");
}

void TForm1::Comm1RxChar(int Count) {
    RouteReceived(
        Comm1, Count, UpdateMode, [this](std::uint8_t b) { DecodeByte(b); },
        [this](int count) { emit BootloaderBytesArrived(count); });
}

void TForm1::DecodeByte(std::uint8_t b) {
    if (!decoder.DecodeByte(b))
        return;
    // After a lost device the countdown may still run while the label reads
    // "Device Offline": the first frame from the device that came back shows it.
    const bool wasOffline = online.ValidFrame() == OnlineIndicator::Label::Online;
    if (wasOffline || std::exchange(offlineByLoss, false))
        SetStatus("Device Online");
}

void TForm1::SetStatus(const QString& text) {
    ui->Label1->setText(text);
    ui->Label1->adjustSize();
}
