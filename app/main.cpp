#include "MessageBoxes.h"
#include "Unit1.h"
#include "Unit15.h"
#include "unit11.h"

#include <QApplication>
#include <QFont>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(ApplicationTitle);
    // The forms are laid out for the narrow Windows system font; the closest
    // metric match keeps their fixed-size texts inside their boxes.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    QFont::insertSubstitutions(QStringLiteral("Arial"), {QStringLiteral("Liberation Sans")});

    TForm1 Form1(ProgramDir() + QStringLiteral("F20.INI"));
    TForm15 Form15(Form1.Comm(), &Form1);
    // Its creation reads the firmware carried in this program's own file.
    TForm11 Form11(QCoreApplication::applicationFilePath(), &Form1);
    Form1.ShowSetupDialog = [&Form15] { Form15.exec(); };
    Form1.OpenUpdateDialog = [&Form11] { Form11.Open(); };
    Form1.BootloaderReceiver = [&Form11](std::uint8_t b) { Form11.ReceiveByte(b); };
    Form11.KeepUpdateRecord(UpdateRecordBeside(Form1.IniPath()), [&Form1] {
        return TForm11::PortName{Form1.Comm().DeviceName(), Form1.Comm().DevicePath()};
    });
    Form1.show();
    return app.exec();
}
