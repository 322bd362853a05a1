#include "app/Unit1.h"
#include "app/Unit15.h"
#include "app/ViewLog.h"
#include "core/CommandLine.h"
#include "core/Platform.h"
#include "update/Payload.h"
#include "update/unit11.h"
#include "widgets/MessageBoxes.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const QString Program = QStringLiteral("f20-updater");

const char* const Usage =
    "Usage: f20-updater [OPTION]...\n"
    "Shows whether the F20/F22 unit on the chosen serial port is online, and loads the\n"
    "firmware this program carries into the unit through its serial bootloader\n"
    "(\"Update F20\" in its menu). It needs a display.\n"
    "\n"
    "  -h, --help     this text\n"
    "  -V, --version  the program's version\n"
    "Qt's own options (-platform, -style, ...) are passed on to Qt.\n"
    "\n"
    "The chosen port is kept in F20.INI: beside the program when it runs from a folder\n"
    "of its own, in the per-user configuration folder when it is installed in the\n"
    "system's folder for programs or its folder cannot be written. Section [Ports]\n"
    "maps COM1 to COM16 to devices. Each programming run adds a line to\n"
    "F20-updates.csv beside that file.\n"
    "\n"
    "Exit status: 0 when the main window is closed (also --help, --version), 1 when\n"
    "no window can be opened (no display) or standard output cannot be written.\n";

// What the platform plugin said while the window system was being reached.
QStringList startMessages;

void KeepStartMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtFatalMsg) {
        startMessages << text;
        return;
    }
    // Qt gives up on the display by aborting: one line instead, and exit status 1.
    QString reason = startMessages.isEmpty() ? text : startMessages.first();
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        reason = QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set");
    std::fprintf(stderr,
                 "%s: no display to open its window on (%s); start it in a desktop "
                 "session\n",
                 Program.toLocal8Bit().constData(), reason.simplified().toLocal8Bit().constData());
    std::_Exit(1);
}

// --help and --version are answered before Qt looks for a display. Anything
// else is left to QApplication, which takes its own options and ignores the rest.
std::optional<int> AnswerWithoutDisplay(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--") == 0)
            break;
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            std::fputs(Usage, stdout);
            return FinishStandardOutput(Program, 0);
        }
        if (std::strcmp(a, "-V") == 0 || std::strcmp(a, "--version") == 0) {
            std::printf("f20-updater %s\n%s\n", F20_PROJECT_VERSION,
                        CarriedFirmwareLine().toLocal8Bit().constData());
            return FinishStandardOutput(Program, 0);
        }
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything is opened: see GuardStandardFiles.
    GuardStandardFiles();
    // The record's local time: see UseSystemTimeZone.
    UseSystemTimeZone();
    if (const auto code = AnswerWithoutDisplay(argc, argv))
        return *code;
    const QtMessageHandler previous = qInstallMessageHandler(KeepStartMessage);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    // What the platform said on the way is still worth seeing.
    for (const QString& text : startMessages)
        qWarning().noquote() << text;
    startMessages.clear();
    QApplication::setApplicationName(ApplicationTitle);
    UseFormFonts();
    InstallViewLog(app);
    // Before the windows: a stop signal during start-up is kept for later
    // instead of ending the process with its port half set up.
    StopSignals stops;
    // A stop signal closes whatever box is shown, also the one start-up shows
    // for a port that is not available, before the window below exists.
    QObject::connect(&stops, &StopSignals::Stop, &app, [] { CloseBoxes(); });

    TForm1 Form1(SettingsFiles::ForThisProgram());
    TForm15 Form15(Form1.Comm(), &Form1);
    // Its creation reads the firmware carried in this program's own file: the
    // one started, also once an upgrade has put another in its place.
    TForm11 Form11(RunningProgramFile(), Form1.Comm(), &Form1);
    QObject::connect(&Form1, &TForm1::SetupRequested, &Form15, [&Form15] { Form15.exec(); });
    QObject::connect(&Form15, &TForm15::PortKept, &Form1, &TForm1::KeepPortLine);
    QObject::connect(&Form1, &TForm1::UpdateRequested, &Form11, &TForm11::Open);
    QObject::connect(&Form1, &TForm1::BootloaderBytesArrived, &Form11, &TForm11::ReadArrived);
    Form11.SetLine(LineProbeOf(Form1.Comm()), TakeArrivedOf(Form1.Comm()));
    Form11.KeepUpdateRecord(UpdateRecordBeside(Form1.Settings().ForRecords()), [&Form1] {
        return TForm11::PortName{Form1.Comm().DeviceName(), Form1.Comm().DevicePath()};
    });
    {
        // Hashed once at start: the file the record names is the one started.
        const FileDigest program = Sha256OfFile(RunningProgramFile());
        if (!program.failure.isEmpty())
            qWarning().noquote() << ProgramDigestWarning(program);
        Form11.NameRecordWork(Form1.Settings().InUse(), QStringLiteral(F20_PROJECT_VERSION),
                              program.sha256);
    }
    // A run under way stops after the block in flight and is recorded before
    // the program closes: the unit is never left with half a block, nor the
    // record without the run.
    QObject::connect(&stops, &StopSignals::Stop, &Form11,
                     [&Form1, &Form11] { Form11.StopThen([&Form1] { Form1.Stop(); }); });
    stops.PutOffSessionEndWhile([&Form11] { return Form11.Programming(); });
    Form1.show();
    if (stops.Received())
        QTimer::singleShot(0, &Form1, &TForm1::Stop); // before any run: nothing to wait for
    const int status = app.exec();
    // The windows go before the stop signals do: nothing may ask them any more.
    stops.PutOffSessionEndWhile(nullptr);
    return status;
}
