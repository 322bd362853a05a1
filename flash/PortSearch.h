#pragma once
// f20-flash --find and --port auto: which ports are listened on and for how
// long, what is printed of what each heard, the exit code, and for --port auto
// the port the run then uses. The listening itself is PortListener's.
#include "flash/FlashConsole.h"
#include "flash/FlashOptions.h"
#include "flash/PortListener.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

// --port auto listens this long; --find for --wait seconds, this long without.
// Status frames sent once a second are heard at least once, wherever the
// listening begins between two of them.
inline constexpr int DefaultListenSeconds = 2;
// A port that heard valid frames, too few to tell the unit from noise, is
// listened on up to this much longer: a unit sends the frames still needed in
// that time.
inline constexpr int UndecidedListenSeconds = 3;

// --port auto's choice: the one port whose status frames show the unit
// (Hearing::UnitHeard); otherwise (none, or several) `problem` says so, naming
// what was heard where.
struct UnitPortChoice {
    QString port;
    QString problem;
};
UnitPortChoice ChooseUnitPort(const QList<Hearing>& hearings, int seconds);

class PortSearch : public QObject {
    Q_OBJECT
public:
    PortSearch(const FlashOptions& options, FlashConsole& console, QObject* parent = nullptr);

    // Reads section [Ports] and starts listening; the exit code when there is
    // no port to listen on. Otherwise Finished follows.
    std::optional<int> Begin();
    // Ctrl-C: the listening ends at once; nothing more is done.
    void Interrupt();
    // --port auto, after Finished(ExitWritten): the unit's port.
    QString FoundPort() const { return foundPort; }

signals:
    void Finished(int exitCode);

private:
    void Heard();
    // Says why on standard error (and as the closing JSON object); returns exitCode.
    int Fail(int exitCode, const QString& text);

    FlashOptions options;
    FlashConsole& console;
    PortListener listener;
    int seconds = DefaultListenSeconds;
    bool interrupted = false;
    QString foundPort;
};
