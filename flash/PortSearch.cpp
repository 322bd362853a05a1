/*
 * Runs one listening session over the ports and turns what was heard into console lines and an
 * exit code. Begin starts the PortListener and returns; its Finished signal leads to Heard, which
 * passes every hearing to the console and then emits this object's Finished. With options.find a
 * unit heard on any port is success; otherwise ChooseUnitPort must settle on exactly one port,
 * kept in foundPort. Having no port to listen on comes back as Begin's return value, without the
 * signal.
 */
#include "flash/PortSearch.h"

#include "flash/FlashReporter.h"
#include "flash/FlashSettings.h"
#include "flash/PortList.h"

#include <QStringList>

#include <algorithm>
#include <chrono>

namespace {

bool AnyOpened(const QList<Hearing>& hearings) {
    return std::any_of(hearings.begin(), hearings.end(), [](const Hearing& h) { return h.opened; });
}

QString Summaries(const QList<Hearing>& hearings) {
    QStringList parts;
    for (const Hearing& hearing : hearings)
        parts << HearingSummary(hearing);
    return parts.join(QStringLiteral("; "));
}

} // namespace

// Exactly one port passing UnitHeard is chosen; each other case returns an empty port and a
// problem. The tests run from the most basic cause onwards, so a later one may count on the
// earlier ones having failed. With a single port, 3 valid and 57 bad frames still make a unit (3 ×
// 20 = 60, for 60 frames closed); with 58 bad they do not, and the text about too few frames
// applies.
UnitPortChoice ChooseUnitPort(const QList<Hearing>& hearings, int seconds) {
    if (hearings.isEmpty())
        return {{}, QStringLiteral("--port auto: no port to listen on: ") + NoUsablePortText};
    const auto units = std::count_if(hearings.begin(), hearings.end(),
                                     [](const Hearing& h) { return h.UnitHeard(); });
    if (units == 1)
        return {std::find_if(hearings.begin(), hearings.end(),
                             [](const Hearing& h) { return h.UnitHeard(); })
                    ->port,
                {}};
    if (units == 0 && !AnyOpened(hearings))
        return {
            {},
            QStringLiteral("--port auto: no port could be opened: %1").arg(Summaries(hearings))};
    const bool framesHeard = std::any_of(hearings.begin(), hearings.end(),
                                         [](const Hearing& h) { return h.frames > 0; });
    if (units == 0 && framesHeard)
        return {{},
                QStringLiteral("--port auto: no port heard the unit: valid status frames came, "
                               "but too few (%1 needed, and one in %2 of all frames) to tell a "
                               "unit from noise: %3; check the line, or name the unit's port "
                               "with --port")
                    .arg(UnitMinFrames)
                    .arg(UnitShareDivisor)
                    .arg(Summaries(hearings))};
    if (units == 0)
        return {{},
                QStringLiteral("--port auto: no valid status frames heard in %1 s: %2; is the "
                               "unit running its application, or name its port with --port")
                    .arg(seconds)
                    .arg(Summaries(hearings))};
    // Only two or more units reach this point; choosing between them is left to the user.
    return {{},
            QStringLiteral("--port auto: valid status frames heard on %1 ports: %2; name the "
                           "unit's port with --port")
                .arg(units)
                .arg(Summaries(hearings))};
}

PortSearch::PortSearch(const FlashOptions& options, FlashConsole& console, QObject* parent)
    : QObject(parent), options(options), console(console) {
    // --port auto's time is its own: --wait stays the time to wait for the
    // unit to be switched on.
    if (options.find && options.waitSeconds)
        seconds = *options.waitSeconds;
    connect(&listener, &PortListener::Finished, this, &PortSearch::Heard);
}

std::optional<int> PortSearch::Begin() {
    const QList<ListenPort> ports = PortsToListen(SettingsPortMap());
    // No signal follows from here: the caller gets the exit code at once. The code differs by
    // mode, ExitFailed for --find and ExitUsage for --port auto.
    if (ports.isEmpty())
        return Fail(options.find ? int(ExitFailed) : int(ExitUsage),
                    options.find ? QStringLiteral("no usable port: ") + NoUsablePortText
                                 : ChooseUnitPort({}, seconds).problem);
    listener.Start(ports, std::chrono::seconds(seconds),
                   std::chrono::seconds(UndecidedListenSeconds));
    // Said once the ports are open: what comes from now on is heard.
    QStringList names;
    // Start has tried to open the ports by the time it returns, so the hearings already tell which
    // ones did; if none did, the note is left out and Finished still arrives through the event
    // loop.
    for (const Hearing& hearing : listener.Hearings())
        if (hearing.opened)
            names << hearing.port;
    if (!names.isEmpty())
        console.Note(
            QStringLiteral("Listening on %1 for %2 s...").arg(names.join(", ")).arg(seconds));
    return std::nullopt;
}

void PortSearch::Interrupt() {
    if (!listener.Listening())
        return;
    // Set before Stop, since Stop emits the listener's Finished directly and Heard reads the flag
    // before Stop returns.
    interrupted = true;
    listener.Stop();
}

void PortSearch::Heard() {
    const QList<Hearing>& hearings = listener.Hearings();
    if (options.find) {
        for (const Hearing& hearing : hearings)
            console.Result(options.json ? QString::fromUtf8(HearingJson(hearing))
                                        : HearingLine(hearing));
        // The counts so far are printed already; an interrupted search fails even if a unit was
        // heard.
        if (interrupted) {
            emit Finished(Fail(ExitFailed, QStringLiteral("interrupted while listening")));
            return;
        }
        // More than one unit is a success here, unlike in ChooseUnitPort.
        if (std::any_of(hearings.begin(), hearings.end(),
                        [](const Hearing& h) { return h.UnitHeard(); }))
            emit Finished(ExitWritten);
        else if (!AnyOpened(hearings))
            emit Finished(Fail(ExitFailed, QStringLiteral("no port could be opened")));
        else if (std::any_of(hearings.begin(), hearings.end(),
                             [](const Hearing& h) { return h.frames > 0; }))
            emit Finished(
                Fail(ExitFailed, QStringLiteral("no port heard the unit: the valid status frames "
                                                "heard are too few to tell a unit from noise")));
        else
            emit Finished(Fail(
                ExitFailed,
                QStringLiteral("no valid status frames heard in %1 s on any port").arg(seconds)));
        return;
    }
    // --port auto: a script sees where the unit was found; a person, if not quiet.
    for (const Hearing& hearing : hearings) {
        if (options.json)
            console.Result(QString::fromUtf8(HearingJson(hearing)));
        else
            console.Note(HearingLine(hearing));
    }
    if (interrupted) {
        emit Finished(
            Fail(ExitFailed,
                 QStringLiteral("interrupted while listening for the unit: nothing written")));
        return;
    }
    const UnitPortChoice choice = ChooseUnitPort(hearings, seconds);
    if (choice.port.isEmpty()) {
        emit Finished(Fail(ExitUsage, choice.problem));
        return;
    }
    // Stored before the signal, so a slot on Finished can already read FoundPort.
    foundPort = choice.port;
    console.Note(QStringLiteral("The unit's status frames came on %1: using it").arg(foundPort));
    emit Finished(ExitWritten);
}

// Only reports and hands the code back; the caller emits it or returns it, so an outcome is told
// once.
int PortSearch::Fail(int exitCode, const QString& text) {
    console.Error(text);
    if (options.json)
        console.Result(QString::fromUtf8(JsonErrorLine(exitCode, text)));
    return exitCode;
}
