#pragma once
// The program's two kinds of message box, both captioned with the application title.
#include "core/Settings.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <cstdio>

// Set once the program is told to stop (a stop signal): nobody may be there
// to answer a box, so none is shown from then on.
inline bool BoxesClosed = false;

// Closes every message box shown now, whatever it says, and keeps any other
// from opening; the handler that showed one goes on as if it was answered.
inline void CloseBoxes() {
    BoxesClosed = true;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            box->done(QMessageBox::Ok);
}

// A plain notice with an OK button, as the port messages are shown; details,
// if any, behind the box's "Show Details..." button. Its callers write the
// same to standard error, so nothing is lost once boxes are closed.
inline void ShowMessage(QWidget* parent, const QString& text, const QString& details = {}) {
    if (BoxesClosed)
        return;
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitle, text, QMessageBox::Ok, parent);
    if (!details.isEmpty())
        box.setDetailedText(details);
    box.exec();
}

// The standard error box for an exception a handler could not deal with;
// details (the system's reason) behind its "Show Details..." button. Once
// boxes are closed, the text goes to standard error instead.
inline void ShowStandardError(QWidget* parent, const QString& text, const QString& details = {}) {
    if (BoxesClosed) {
        const QString line = details.isEmpty() ? text : text + QStringLiteral(": ") + details;
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        std::fflush(stderr);
        return;
    }
    QMessageBox box(QMessageBox::Critical, ApplicationTitle, text, QMessageBox::Ok, parent);
    if (!details.isEmpty())
        box.setDetailedText(details);
    box.exec();
}
