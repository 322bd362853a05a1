/*
 * Runs one flashing session on each port and folds their results into a single exit code. Prepare
 * makes the checks shared by the ports, loads the image once and builds a Flasher for each port;
 * Begin starts them, Interrupt passes a stop on to them, and their Finished signals come into
 * PortFinished, which emits FlashLines::Finished once the last is in. The shared state is
 * exitCode, which both Prepare and PortFinished merge into, and running, the number of sessions
 * still open. Begin belongs after a Prepare that returned no code: with no Flasher built it would
 * start nothing, and Finished would not be emitted.
 */
#include "flash/FlashLines.h"

#include "core/ErrorText.h"
#include "core/IniFile.h"
#include "core/Platform.h"
#include "core/Settings.h"
#include "flash/FlashSettings.h"
#include "link/TComm.h"
#include "update/UpdateRecord.h"

#include <QFileInfo>
#include <QMap>

#include <algorithm>

namespace {

// The device a port name reaches, as the port would open it.
QString DevicePathOf(const QString& name, const QString& settingsFile) {
    const PortChoice choice = ChoosePort(name, settingsFile);
    return ReachedDevice(choice.name, choice.map);
}

// The same as the system names it (symbolic links followed), or the name
// itself when it reaches none yet.
QString DeviceOf(const QString& name, const QString& settingsFile) {
    const QString device = DevicePathOf(name, settingsFile);
    // QFileInfo gives an empty canonical path for a path that does not exist, so an adapter not
    // plugged in is compared by its unresolved path, and a name without a device by its PortKey.
    const QString canonical = QFileInfo(device).canonicalFilePath();
    return !canonical.isEmpty() ? canonical : device.isEmpty() ? PortKey(name) : device;
}

// The numbers of the exit codes do not follow their weight (the usage text gives 1 failed, 2
// usage, 3 refused), so they are ranked here. Codes not listed, success among them, rank lowest.
int Severity(int code) {
    switch (code) {
    case ExitFailed:
        return 3;
    case ExitWrongUnit:
        return 2;
    case ExitUsage:
        return 1;
    default:
        return 0;
    }
}

} // namespace

// A tie keeps a, so a running total changes only for something worse: 2 merged with 3 gives 3,
// that with 1 gives 1, and a later 0 leaves it at 1.
int CombinedExit(int a, int b) {
    return Severity(a) >= Severity(b) ? a : b;
}

// The reporter takes this->options because the parameter of the same name is already moved from.
// That relies on options being declared before reporter in the class.
FlashLines::FlashLines(FlashOptions options, FlashConsole& console, QObject* parent)
    : QObject(parent), options(std::move(options)), console(console),
      reporter(MakeFlashReporter(this->options.json, console)) {}

std::optional<int> FlashLines::CheckDistinctPorts(const QString& settingsFile) {
    QMap<QString, QString> seen; // device -> the name that reached it first
    for (const QString& name : options.ports) {
        const QString device = DeviceOf(name, settingsFile);
        if (seen.contains(device))
            return ReportFailure(
                console, *reporter, ExitUsage,
                QStringLiteral("%1 and %2 reach one device (%3): give each port once")
                    .arg(Printable(seen.value(device)), Printable(name), Printable(device)));
        seen.insert(device, name);
    }
    return std::nullopt;
}

std::optional<int> FlashLines::CheckReadFiles(const QStringList& ports) {
    if (options.readFile.isEmpty())
        return std::nullopt;
    QMap<QString, QString> seen; // file -> the port that writes it
    for (const QString& port : ports) {
        const QString file = ReadFileFor(options.readFile, port, Several());
        // Said before any unit is read, not after a minute of reading.
        const QFileInfo folder(QFileInfo(file).absolutePath());
        if (!folder.isDir())
            return ReportFailure(
                console, *reporter, ExitUsage,
                QStringLiteral("%1: no such folder for --read").arg(Printable(folder.filePath())));
        if (QFileInfo(file).isDir())
            return ReportFailure(
                console, *reporter, ExitUsage,
                QStringLiteral("%1 is a folder: --read names a file").arg(Printable(file)));
        // Different ports can still give one name, as FileNamePart turns unsuitable characters
        // into '_': /dev/a:b and /dev/a_b both become a_b.
        if (seen.contains(file))
            return ReportFailure(
                console, *reporter, ExitUsage,
                QStringLiteral("%1 and %2 would read into one file (%3)")
                    .arg(Printable(seen.value(file)), Printable(port), Printable(file)));
        seen.insert(file, port);
    }
    return std::nullopt;
}

std::optional<int> FlashLines::Prepare() {
    // Once for all ports: they read the one settings file.
    const QString settingsFile = SettingsFiles::ForThisProgram().InUse();
    if (const auto problem = TIniFile(settingsFile).ReadProblem()) {
        QStringList used;
        for (const QString& port : options.ports.isEmpty() ? QStringList{QString()} : options.ports)
            used << PortInWords(ChoosePort(port, settingsFile));
        console.Warning(SettingsReadWarning(settingsFile, *problem, used));
    }
    if (const auto code = CheckDistinctPorts(settingsFile))
        return code;
    // Hashed once for all ports, before any unit: the record names the file started.
    const FileDigest program = Sha256OfFile(RunningProgramFile());
    if (!program.failure.isEmpty())
        console.Warning(ProgramDigestWarning(program));
    // Set before the loop below copies options, so that each Flasher's copy carries the digest.
    options.programSha256 = program.sha256;
    const QStringList ports = options.ports.isEmpty() ? QStringList{QString()} : options.ports;
    if (const auto code = CheckReadFiles(ports))
        return code;
    if (!options.reportDir.isEmpty() && !QFileInfo(options.reportDir).isDir())
        return ReportFailure(
            console, *reporter, ExitUsage,
            QStringLiteral("no such folder for --report: %1").arg(Printable(options.reportDir)));
    FlashImage image;
    // A read needs no image: nothing goes into the unit.
    if (options.readFile.isEmpty())
        if (const auto code = LoadFlashImage(options, console, *reporter, image))
            return code;
    if (Several())
        board = std::make_unique<PortBoard>(console);
    // Standard input is read only where a unit will be asked.
    const bool asks = options.askSerial && !options.identify &&
                      std::any_of(ports.begin(), ports.end(), [this](const QString& port) {
                          return UnitSerialFor(options, port).isEmpty();
                      });
    if (asks)
        serialQuestions = std::make_unique<SerialQuestions>(console);
    for (const QString& port : ports) {
        // Each Flasher gets a copy narrowed to its own port and read file. An empty port stands
        // for the updater's chosen one and leaves the list empty.
        FlashOptions one = options;
        one.ports = port.isEmpty() ? QStringList() : QStringList{port};
        if (!options.readFile.isEmpty())
            one.readFile = ReadFileFor(options.readFile, port, Several());
        FlashOutput& output = board ? board->Add(port, DevicePathOf(port, settingsFile))
                                    : static_cast<FlashOutput&>(console);
        auto flasher =
            std::make_unique<Flasher>(one, image, output,
                                      MakeFlashReporter(options.json,
                                                        // JSON names its port itself.
                                                        options.json ? console : output));
        flasher->SummaryAtEnd(Several());
        if (serialQuestions)
            flasher->AskSerialThrough(*serialQuestions);
        // A single port's failure ends the run at once. With several, the Flasher is dropped
        // unconnected, its code is kept in exitCode and the next port is tried.
        if (const auto code = flasher->Prepare()) {
            if (!Several())
                return code;
            output.State(QStringLiteral("not opened"));
            exitCode = CombinedExit(exitCode, *code);
            continue;
        }
        connect(flasher.get(), &Flasher::Finished, this, &FlashLines::PortFinished);
        flashers.push_back(std::move(flasher));
    }
    if (flashers.empty())
        return exitCode;
    return std::nullopt;
}

void FlashLines::Begin() {
    // Set before the first Begin: a session that finished inside its own Begin would otherwise
    // count down from 0 and end the whole run early.
    running = static_cast<int>(flashers.size());
    for (const auto& flasher : flashers)
        flasher->Begin();
}

void FlashLines::Interrupt() {
    for (const auto& flasher : flashers)
        flasher->Interrupt();
}

// exitCode may already hold the code of a port that failed in Prepare, so a good finish here does
// not hide it.
void FlashLines::PortFinished(int code) {
    exitCode = CombinedExit(exitCode, code);
    if (--running > 0)
        return;
    if (Several()) {
        SummaryEvent total;
        for (const auto& flasher : flashers) {
            const SummaryEvent c = flasher->Counts();
            total.written += c.written;
            total.failed += c.failed;
            total.refused += c.refused;
            total.identified += c.identified;
        }
        reporter->Total(total, static_cast<int>(options.ports.size()));
    }
    emit Finished(exitCode);
}
