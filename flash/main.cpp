// f20-flash: the firmware update from the command line, for workshops,
// production lines and test rigs.
#include "core/CommandLine.h"
#include "core/Console.h"
#include "core/ErrorText.h"
#include "core/Platform.h"
#include "flash/FlashConsole.h"
#include "flash/FlashLines.h"
#include "flash/FlashOptions.h"
#include "flash/PortList.h"
#include "flash/PortSearch.h"
#include "update/Payload.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdio>
#include <memory>

namespace {
const QString Program = QStringLiteral("f20-flash");

QtMessageHandler qtMessages = nullptr;

// The offscreen platform asks for the session's runtime folder, which a
// terminal without a desktop session (a service, a container) has none of:
// --report needs none, and the technician is not told of it.
void LeaveOutRuntimeFolder(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg && text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR")))
        return;
    if (qtMessages)
        qtMessages(type, context, text);
    else
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}
} // namespace

int main(int argc, char** argv) {
    // Before anything is opened: see GuardStandardFiles.
    GuardStandardFiles();
    // The record's local time: see UseSystemTimeZone.
    UseSystemTimeZone();
    // --report paints its pages with Qt's fonts, which need a QGuiApplication,
    // on a platform that needs no display (PagePlatform). Without it the
    // program needs no platform at all.
    const bool report = WantsReport(argc, argv);
    if (report) {
        if (const QByteArray platform = PagePlatform(); !platform.isEmpty())
            qputenv("QT_QPA_PLATFORM", platform);
        qtMessages = qInstallMessageHandler(LeaveOutRuntimeFolder);
    }
    const std::unique_ptr<QCoreApplication> application =
        report ? std::make_unique<QGuiApplication>(argc, argv)
               : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication& app = *application;
    FlashOptions options;
    try {
        options = ParseFlashOptions(app.arguments().mid(1));
    } catch (const FlashUsageError& e) {
        const QString line = UsageErrorLine(Program, ErrorText(e));
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        // A script that asked for JSON gets its closing object here too.
        if (app.arguments().contains(QStringLiteral("--json")))
            std::printf("%s\n", JsonErrorLine(ExitUsage, line).constData());
        return FinishStandardOutput(Program, ExitUsage);
    }
    if (options.help) {
        std::fputs(FlashUsage().toLocal8Bit().constData(), stdout);
        return FinishStandardOutput(Program, ExitWritten);
    }
    if (options.version) {
        std::printf("f20-flash %s\n%s\n", F20_VERSION,
                    CarriedFirmwareLine().toLocal8Bit().constData());
        return FinishStandardOutput(Program, ExitWritten);
    }
    if (options.listPorts) {
        PrintPorts(stdout, ListPorts(), options.json);
        return FinishStandardOutput(Program, ExitWritten);
    }

    FlashConsole console(stdout, stderr, options.quiet,
                         RedrawsInPlace(stdout, stderr, options.json));
    // What a reader did not take is given a last moment and counted; output
    // lost never cut the run short, and the status still says so.
    const auto finish = [&console](int code) {
        console.Finish();
        return FinishStandardOutput(
            Program, console.OutputLost() && code == ExitWritten ? int(ExitFailed) : code);
    };
    // --find ends once it has listened; --port auto listens first and then
    // goes on as if the port where the unit was heard had been named.
    if (options.find || options.ports.contains(AutoPort)) {
        PortSearch search(options, console);
        StopSignals stops;
        QObject::connect(&stops, &StopSignals::Stop, &search, [&search] { search.Interrupt(); });
        QObject::connect(&search, &PortSearch::Finished, &app,
                         [](int code) { QCoreApplication::exit(code); });
        if (const auto code = search.Begin())
            return finish(*code);
        const int code = app.exec();
        if (options.find || code != ExitWritten)
            return finish(code);
        options.ports[options.ports.indexOf(AutoPort)] = search.FoundPort();
    }
    FlashLines lines(options, console);
    if (const auto code = lines.Prepare())
        return finish(*code);
    // Ctrl-C, a closed terminal or a kill stop at a safe point: never half a block.
    StopSignals stops;
    QObject::connect(&stops, &StopSignals::Stop, &lines, [&lines] { lines.Interrupt(); });
    QObject::connect(&lines, &FlashLines::Finished, &app,
                     [](int code) { QCoreApplication::exit(code); });
    lines.Begin();
    return finish(app.exec());
}
