#include "MessageBoxes.h"
#include "Unit1.h"
#include "Unit15.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(ApplicationTitle);
    TForm1 Form1(ProgramDir() + QStringLiteral("F20.INI"));
    TForm15 Form15(Form1.Comm(), &Form1);
    Form1.ShowSetupDialog = [&Form15] { Form15.exec(); };
    Form1.show();
    return app.exec();
}
