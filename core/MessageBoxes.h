#pragma once
// The program's two kinds of message box, both captioned with the application title.
#include "Settings.h"

#include <QMessageBox>
#include <QString>
#include <QWidget>

// A plain notice with an OK button, as the port messages are shown; details,
// if any, behind the box's "Show Details..." button.
inline void ShowMessage(QWidget* parent, const QString& text, const QString& details = {}) {
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitle, text, QMessageBox::Ok, parent);
    if (!details.isEmpty())
        box.setDetailedText(details);
    box.exec();
}

// The standard error box for an exception a handler could not deal with.
inline void ShowStandardError(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, ApplicationTitle, text, QMessageBox::Ok, parent);
    box.exec();
}

inline QString PortNotAvailableText(int portNumber) {
    return QStringLiteral("The selected port COM") + QString::number(portNumber) +
           QStringLiteral(" is not available,") +
           QStringLiteral(" please choose another if possible or free this port if it is in use "
                          "by another application.");
}
