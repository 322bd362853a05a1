#include "MessageBoxes.h"
#include "Platform.h"
#include "Unit1.h"
#include "Unit15.h"
#include "ViewLog.h"
#include "unit11.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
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
    // Its creation reads the firmware carried in this program's own file.
    TForm11 Form11(QCoreApplication::applicationFilePath(), &Form1);
    QObject::connect(&Form1, &TForm1::SetupRequested, &Form15, [&Form15] { Form15.exec(); });
    QObject::connect(&Form1, &TForm1::UpdateRequested, &Form11, &TForm11::Open);
    QObject::connect(&Form1, &TForm1::BootloaderBytes, &Form11, &TForm11::ReceiveBytes);
    Form11.KeepUpdateRecord(UpdateRecordBeside(Form1.Settings().ForRecords()), [&Form1] {
        return TForm11::PortName{Form1.Comm().DeviceName(), Form1.Comm().DevicePath()};
    });
    Form11.SetLine([&Form1] {
        return LineTiming{Form1.Comm().ByteTime(), static_cast<std::size_t>(Form1.Comm().Queued())};
    });
    // A run under way stops after the block in flight and is recorded before
    // the program closes: the unit is never left with half a block, nor the
    // record without the run.
    QObject::connect(&stops, &StopSignals::Stop, &Form11,
                     [&Form1, &Form11] { Form11.StopThen([&Form1] { Form1.Stop(); }); });
    Form1.show();
    if (stops.Received())
        QTimer::singleShot(0, &Form1, &TForm1::Stop); // before any run: nothing to wait for
    return app.exec();
}
