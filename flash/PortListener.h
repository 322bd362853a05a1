#pragma once
// Listening, sending nothing, on the ports that may reach the unit, and
// counting what each hears: bytes, status frames that check and frames with a
// bad CRC. A running unit sends status frames on its own, so the one port that
// hears valid ones is the unit's; what the others hear tells a technician why
// not (silence: wiring or the wrong port; bytes without frames: the speed or
// noise). Each port is a TComm of its own on the event loop: the listening is
// a single-shot timer, never a wait.
#include "link/TComm.h"
#include "monitor/FrameDecoder.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <vector>

struct ListenPort {
    QString name;   // "COM3"
    QString device; // the path the name reaches
};

// A line counts as the unit's only on evidence that noise cannot give. Random
// bytes close a frame that passes the 16-bit CRC about once in 65,536, so a
// fast noisy line yields a few valid frames among a great many bad ones; a
// unit's line, even a poor one, yields mostly valid frames. Both rules hold
// together: a line needs UnitMinFrames valid frames, and at least one valid
// frame in every UnitShareDivisor frames closed.
inline constexpr int UnitMinFrames = 3;
inline constexpr int UnitShareDivisor = 20;

// What one port heard.
struct Hearing {
    QString port;
    QString device;
    bool opened = false;
    bool lost = false; // the device went away while listening (an adapter pulled)
    QString problem;   // why it could not be opened (the system's reason), or that it was lost
    QString remedy;    // refused for lack of permission: what gives it
    qint64 bytes = 0;
    int frames = 0; // valid status frames
    int bad = 0;    // frames with a bad CRC
    // The share of valid frames that a unit gives, however few of them so far.
    bool UnitShare() const { return qint64(frames) * UnitShareDivisor >= qint64(frames) + bad; }
    bool UnitHeard() const { return frames >= UnitMinFrames && UnitShare(); }
    // Counts what one decoded byte closed.
    void Count(FrameEnd end) {
        frames += end == FrameEnd::Valid ? 1 : 0;
        bad += end == FrameEnd::BadCrc ? 1 : 0;
    }
    // Valid frames that could be the unit's, too few yet to tell: listening a
    // little longer decides.
    bool Undecided() const { return frames > 0 && frames < UnitMinFrames && UnitShare(); }
};

// The ports --find listens on: COM1 to COM16 as the updater offers them, each
// that reaches a serial device present (section [Ports] of the settings file
// first, then the ports present). portMap: section [Ports], upper-case keys.
QList<ListenPort> PortsToListen(const QMap<QString, QString>& portMap);

class PortListener : public QObject {
    Q_OBJECT
public:
    explicit PortListener(QObject* parent = nullptr);
    ~PortListener() override;

    // Opens each port (one that cannot be opened, busy or refused, is noted in
    // its Hearing and the others go on) and listens for `duration`; then, if a
    // port heard valid frames too few to tell (Undecided), for up to `grace`
    // more, ending as soon as no port is undecided. Finished follows from the
    // event loop, at once when no port could be opened.
    void Start(const QList<ListenPort>& ports, std::chrono::milliseconds duration,
               std::chrono::milliseconds grace = {});
    // Ends the listening now, with what was heard so far.
    void Stop();
    bool Listening() const { return listening; }
    // One for each port given to Start, in its order.
    const QList<Hearing>& Hearings() const { return hearings; }

signals:
    void Finished();

private:
    struct Line {
        TComm comm;
        FrameDecoder decoder;
        qsizetype hearing = 0; // index into hearings
    };
    void Receive(Line& line);
    void TimeUp();
    bool AnyUndecided() const;
    void Finish();

    QList<Hearing> hearings;
    std::vector<std::unique_ptr<Line>> lines;
    QTimer listenTimer;
    std::chrono::milliseconds grace{};
    bool inGrace = false;
    bool listening = false;
};

// "COM3  /dev/ttyUSB0  bytes 1234  frames 12  bad 0  unit"; a port not
// listened on: "COM5  /dev/ttyUSB1  not opened: in use by minicom (process 42)";
// valid frames that are no evidence of a unit say so after the counts.
QString HearingLine(const Hearing& hearing);
// {"event":"listen","port":"COM3","device":...,"bytes":N,"frames":N,"bad":N},
// and "error" with the reason where the port could not be opened or was lost.
QByteArray HearingJson(const Hearing& hearing);
// "COM3 (/dev/ttyUSB0): 1234 bytes, 12 frames, 0 bad", for messages naming
// what was heard where.
QString HearingSummary(const Hearing& hearing);
