#pragma once
// f20-flash serving several ports: each port shows itself through its own
// FlashOutput. On a terminal each port has a row at the foot of the screen,
// redrawn in place (port, device, the unit's application and version, its
// state, the time in that state), laid out for the terminal's size as it is
// at each redraw; elsewhere (a log, a pipe) each line is prefixed with its
// port, progress every 10 %.
#include "flash/FlashConsole.h"
#include "flash/FlashOutput.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

class TerminalResizes;

// One port's row before it is laid out.
struct PortRow {
    QString port;   // as the user named it
    QString device; // empty where the port's name is the device's
    QString unit;   // the application and version the unit holds; empty: not read yet
    QString state;  // "waiting for power-on", "writing 45 %", or the unit's outcome ("verified")
    qint64 seconds = 0; // in that state; for an outcome, the unit's whole time
    QString then;       // after an outcome: where the port is now ("waiting for the next unit")
    QString kind;       // what the line that sums up rows left out counts it as ("writing")
};

// The rows as a terminal of `size` shows them, one screen line each, never
// wrapped: each at most one column short of the width (a terminal may wrap
// at a full line), in aligned columns ("COM3    /dev/ttyUSB2     "DEMO1"
// "2.0.01"     verified                   0:14 · waiting for the next unit").
// Where they are too wide the columns' padding goes first, then the devices'
// names and then the ports' lose their start to an ellipsis (the end tells
// one adapter from another), then each row its end. They take at most the
// height less a quarter, kept for the lines above them, and the line the
// cursor waits on; with more ports, the rows that fit and one line that sums
// up the rest ("and 9 more ports: 4 writing, 3 verified, 2 waiting for
// power-on").
QStringList PortRowsText(const std::vector<PortRow>& rows, TerminalSize size);

class PortBoard : public QObject {
    Q_OBJECT
public:
    explicit PortBoard(FlashConsole& console, QObject* parent = nullptr);
    ~PortBoard() override;

    // The output of the port named `port` (as the user named it) that reaches `device`.
    FlashOutput& Add(const QString& port, const QString& device);
    // The rows as they are now, laid out for the console's terminal.
    QStringList Rows() const;

private:
    class PortOutput;
    void Redraw();

    FlashConsole& console;
    std::vector<std::unique_ptr<PortOutput>> ports;
    // Once a second the times move on (and, where no resize is told, the
    // rows follow the terminal's size); nothing else but a resize wakes the
    // board.
    static constexpr int TimeTickMs = 1000;
    QTimer timeTick;
    std::unique_ptr<TerminalResizes> resizes;
};
