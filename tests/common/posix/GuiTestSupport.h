#pragma once
// What the window tests share: a status frame, modal boxes, a fresh start.
#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <optional>

#include "CpuTime.h"
#include "Files.h"
#include "ProgramState.h"
#include "link/PortNames.h"

inline QByteArray StatusFrame() {
    return QByteArray("\x7E"
                      "123456789\xEF\xBE\x7E");
}

// Answers every modal message box with OK and keeps what it said.
class BoxCloser : public QObject {
public:
    struct Box {
        QString title, text;
        QMessageBox::Icon icon;
        QString details;
    };
    QList<Box> seen;
    BoxCloser() {
        timer.setInterval(20);
        connect(&timer, &QTimer::timeout, this, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                seen.append({box->windowTitle(), box->text(), box->icon(), box->detailedText()});
                box->done(QMessageBox::Ok);
            }
        });
        timer.start();
    }

private:
    QTimer timer;
};

// What each window test starts from: the test program's own folder without a
// settings file in it, the program-wide state the program starts with, and no
// serial port present, so that a COM name the test leaves unmapped never opens
// one of the machine's own ports. StartTest() belongs in the test class's
// init(), EndTest() in its cleanup().
class WindowTest {
protected:
    QString Ini() const { return dir.filePath("F20.INI"); }
    void StartTest() {
        QFile::remove(Ini());
        state.emplace();
        SetSerialDeviceScan([] { return QStringList(); });
    }
    void EndTest() {
        SetSerialDeviceScan(nullptr);
        state.reset();
    }

    QTemporaryDir dir;

private:
    std::optional<ProgramStateGuard> state;
};
