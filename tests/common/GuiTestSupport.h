#pragma once
// What the window tests share: files, modal boxes, a port held elsewhere.
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include "CpuTime.h"

inline QByteArray StatusFrame() {
    return QByteArray("\x7E"
                      "123456789\xEF\xBE\x7E");
}

inline QByteArray ReadFile(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

inline void WriteFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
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

// A lock held by another process, as a terminal program would hold the port.
class Holder {
public:
    explicit Holder(const QString& path) {
        proc.start("sh", {"-c", "exec 9<>\"$0\"; flock -x 9; echo locked; exec sleep 60", path});
        proc.waitForReadyRead(5000);
    }
    ~Holder() {
        proc.kill();
        proc.waitForFinished();
    }

private:
    QProcess proc;
};
