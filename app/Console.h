#pragma once
// The console's platform side for the command-line programs: interrupts that
// arrive through the event loop instead of ending the process, and whether a
// stream is a terminal.
#include <QObject>

#include <cstdio>

class QSocketNotifier;
class QTimer;

// While one exists, Ctrl-C (SIGINT) and SIGTERM no longer end the process: each
// arrives as Interrupted() from the event loop, so that the program can stop at
// a safe point (a unit is never left with half a block). Create at most one.
class InterruptNotifier : public QObject {
    Q_OBJECT
public:
    explicit InterruptNotifier(QObject* parent = nullptr);
    ~InterruptNotifier() override;

signals:
    void Interrupted();

private:
    void Drain();

    QSocketNotifier* notifier = nullptr;
    QTimer* poll = nullptr;
};

// True when `stream` is an interactive terminal, not a file or a pipe.
bool IsTerminal(std::FILE* stream);
