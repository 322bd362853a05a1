#include "flash/PortListener.h"

#include "core/ErrorText.h"
#include "link/PortNames.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

// What one read takes from the driver; a receive event reads until it is empty.
constexpr int ReadChunk = 4096;

const QString LostText = QStringLiteral("the line was lost while listening");

QString NoEvidenceText(const Hearing& hearing) {
    return hearing.UnitShare()
               ? QStringLiteral("  (too few frames to tell the unit, %1 needed)").arg(UnitMinFrames)
               : QStringLiteral("  (noise: too few valid frames among the bad)");
}

} // namespace

// Keeps the order of PresentPorts. The bound is inclusive: with 16 ports offered, COM16 is kept
// and COM17 left out.
QList<ListenPort> PortsToListen(const QMap<QString, QString>& portMap) {
    QList<ListenPort> ports;
    for (const PresentPort& present : PresentPorts(portMap))
        if (present.number <= OfferedComPorts)
            ports.append({present.name, present.device});
    return ports;
}

PortListener::PortListener(QObject* parent) : QObject(parent) {
    listenTimer.setSingleShot(true);
    connect(&listenTimer, &QTimer::timeout, this, &PortListener::TimeUp);
}

PortListener::~PortListener() = default;

void PortListener::Start(const QList<ListenPort>& ports, std::chrono::milliseconds duration,
                         std::chrono::milliseconds graceTime) {
    hearings.clear();
    lines.clear();
    grace = graceTime;
    inGrace = false;
    QMap<QString, QString> opened; // canonical device path -> the port listening on it
    for (const ListenPort& port : ports) {
        Hearing hearing;
        hearing.port = port.name;
        hearing.device = port.device;
        // Two names for one line (COM1 and COM2 mapped to one device): the
        // line is heard once, and the second name says where, rather than
        // being refused as held by this very program.
        const QString canonical = QFileInfo(port.device).canonicalFilePath();
        if (!canonical.isEmpty() && opened.contains(canonical)) {
            hearing.problem = QStringLiteral("the same line as %1").arg(opened.value(canonical));
            hearings.append(hearing);
            continue;
        }
        auto line = std::make_unique<Line>();
        line->hearing = hearings.size();
        // The device listed is the one listened on, whatever the system lists by now.
        line->comm.SetPortMap({{port.name, port.device}});
        line->comm.SetDeviceName(port.name);
        line->comm.SetBaudRate(LineBaudRate);
        try {
            line->comm.Open();
            hearing.opened = true;
        } catch (const ECommError& e) {
            hearing.problem = e.Reason();
            if (e.Kind() == PortSystem::Failure::Permission)
                hearing.remedy = e.Remedy();
        }
        hearings.append(hearing);
        if (!hearing.opened)
            continue;
        if (!canonical.isEmpty())
            opened.insert(canonical, port.name);
        Line& l = *line;
        connect(&l.comm, &TComm::RxChar, this, [this, &l](int) { Receive(l); });
        connect(&l.comm, &TComm::DeviceLost, this, [this, &l] {
            Hearing& h = hearings[l.hearing];
            h.lost = true;
            h.problem = LostText;
        });
        lines.push_back(std::move(line));
    }
    listening = true;
    if (lines.empty()) {
        // Nothing to listen to; Finished still comes from the event loop, as it would.
        QMetaObject::invokeMethod(this, &PortListener::Finish, Qt::QueuedConnection);
        return;
    }
    listenTimer.start(duration);
}

void PortListener::Stop() {
    Finish();
}

void PortListener::Receive(Line& line) {
    Hearing& hearing = hearings[line.hearing];
    std::array<std::uint8_t, ReadChunk> buffer{};
    for (;;) {
        const int n = line.comm.Read(buffer.data(), ReadChunk);
        if (n <= 0)
            return;
        hearing.bytes += n;
        for (int i = 0; i < n; ++i) {
            hearing.Count(line.decoder.Decode(buffer[static_cast<std::size_t>(i)]));
        }
        // Decided before the grace ran out: the rest of it would tell nothing.
        // Queued, for this line's port may not be closed inside its own signal.
        if (inGrace && !AnyUndecided())
            QMetaObject::invokeMethod(this, &PortListener::Finish, Qt::QueuedConnection);
    }
}

void PortListener::TimeUp() {
    if (!inGrace && grace.count() > 0 && AnyUndecided()) {
        inGrace = true;
        listenTimer.start(grace);
        return;
    }
    Finish();
}

bool PortListener::AnyUndecided() const {
    return std::any_of(hearings.begin(), hearings.end(),
                       [](const Hearing& h) { return h.Undecided(); });
}

void PortListener::Finish() {
    // Whichever of the timer, Stop or the queued call comes first clears the flag; a later one
    // finds it false and emits no second Finished.
    if (!listening)
        return;
    listening = false;
    listenTimer.stop();
    // What the drivers hold already was heard within the time: it counts.
    for (const auto& line : lines)
        line->comm.TakeArrived();
    lines.clear();
    emit Finished();
}

namespace {
// "; sudo usermod ...": the fix for a port refused for lack of permission.
QString RemedyText(const Hearing& hearing) {
    return hearing.remedy.isEmpty() ? QString() : QStringLiteral("; ") + hearing.remedy;
}
} // namespace

QString HearingLine(const Hearing& hearing) {
    QString line = hearing.port + QStringLiteral("  ") + Printable(hearing.device);
    if (!hearing.opened)
        return line + QStringLiteral("  not opened: ") + hearing.problem + RemedyText(hearing);
    line += QStringLiteral("  bytes %1  frames %2  bad %3")
                .arg(hearing.bytes)
                .arg(hearing.frames)
                .arg(hearing.bad);
    if (hearing.UnitHeard())
        line += QStringLiteral("  unit");
    else if (hearing.frames > 0)
        line += NoEvidenceText(hearing);
    if (hearing.lost)
        line += QStringLiteral("  (") + hearing.problem + QLatin1Char(')');
    return line;
}

QByteArray HearingJson(const Hearing& hearing) {
    QJsonObject o{{"event", "listen"},      {"port", hearing.port},     {"device", hearing.device},
                  {"bytes", hearing.bytes}, {"frames", hearing.frames}, {"bad", hearing.bad}};
    if (!hearing.problem.isEmpty())
        o.insert("error", hearing.problem);
    if (!hearing.remedy.isEmpty())
        o.insert("remedy", hearing.remedy);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QString HearingSummary(const Hearing& hearing) {
    const QString where = QStringLiteral("%1 (%2): ").arg(hearing.port, Printable(hearing.device));
    if (!hearing.opened)
        return where + QStringLiteral("not opened (") + hearing.problem + RemedyText(hearing) +
               QLatin1Char(')');
    QString text = where + QStringLiteral("%1 bytes, %2 frames, %3 bad")
                               .arg(hearing.bytes)
                               .arg(hearing.frames)
                               .arg(hearing.bad);
    if (hearing.lost)
        text += QStringLiteral(" (") + hearing.problem + QLatin1Char(')');
    return text;
}
