#pragma once
// f20-flash serving several ports: each port shows itself through its own
// FlashOutput. On a terminal each port has a row at the foot of the screen,
// redrawn in place (port, device, the unit's application and version, its
// state, the time in that state); elsewhere (a log, a pipe) each line is
// prefixed with its port, progress every 10 %.
#include "flash/FlashConsole.h"
#include "flash/FlashOutput.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

// "COM3    /dev/ttyUSB2    "F20AP" "2.0.01"    writing 45 %    0:12": one
// port's row. `seconds`: in the state so far.
QString PortRowText(const QString& port, const QString& device, const QString& unit,
                    const QString& state, qint64 seconds);

class PortBoard : public QObject {
    Q_OBJECT
public:
    explicit PortBoard(FlashConsole& console, QObject* parent = nullptr);
    ~PortBoard() override;

    // The output of the port named `port` (as the user named it) that reaches `device`.
    FlashOutput& Add(const QString& port, const QString& device);
    // The rows as they are now (a terminal sees them at its foot).
    QStringList Rows() const;

private:
    class PortOutput;
    void Redraw();

    FlashConsole& console;
    std::vector<std::unique_ptr<PortOutput>> ports;
    // Once a second the times move on; nothing else wakes the board.
    static constexpr int TimeTickMs = 1000;
    QTimer timeTick;
};
