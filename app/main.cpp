#include "MessageBoxes.h"
#include "Unit1.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(ApplicationTitle);
    TForm1 Form1(ProgramDir() + QStringLiteral("F20.INI"));
    Form1.show();
    return app.exec();
}
