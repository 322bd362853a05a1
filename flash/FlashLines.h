#pragma once
// f20-flash's ports: one Flasher on each port given with --port (or on the
// updater's chosen port), all on one event loop. A session never waits, so
// several lines need no threads. The image is loaded once; each port has its
// own unit, progress, result and record line; the run ends when every port's
// has, with exit status 0 only when every port's unit was written.
#include "flash/FlashConsole.h"
#include "flash/FlashOptions.h"
#include "flash/Flasher.h"
#include "flash/PortBoard.h"
#include "flash/SerialQuestions.h"

#include <QObject>

#include <memory>
#include <optional>
#include <vector>

class FlashLines : public QObject {
    Q_OBJECT
public:
    FlashLines(FlashOptions options, FlashConsole& console, QObject* parent = nullptr);

    // Loads the image, checks the ports and opens them. Returns the exit code
    // when nothing can go on; a port of several that cannot be opened is said
    // and counts as failed, and the others go on.
    std::optional<int> Prepare();
    void Begin();
    // Ctrl-C: each port's run stops after its block in flight.
    void Interrupt();

signals:
    void Finished(int exitCode);

private:
    // Two names that reach one device would write one unit twice at once.
    std::optional<int> CheckDistinctPorts(const QString& settingsFile);
    // --read: each port's file in a folder that exists, no two alike.
    std::optional<int> CheckReadFiles(const QStringList& ports);
    void PortFinished(int exitCode);
    bool Several() const { return options.ports.size() > 1; }

    FlashOptions options;
    FlashConsole& console;
    std::unique_ptr<FlashReporter> reporter; // what is not one port's: the total, early errors
    std::unique_ptr<PortBoard> board;
    // --ask-serial: one question at a time, for all ports.
    std::unique_ptr<SerialQuestions> serialQuestions;
    // After the board and the questions: they write through its outputs, so they go first.
    std::vector<std::unique_ptr<Flasher>> flashers;
    int running = 0;
    int exitCode = ExitWritten;
};

// The exit status of several ports' runs: a failure first, then a refused
// unit, then a usage error; 0 only when every port's is.
int CombinedExit(int a, int b);
