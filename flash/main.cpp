// f20-flash: the firmware update from the command line, for workshops,
// production lines and test rigs.
#include "Console.h"
#include "FlashConsole.h"
#include "FlashOptions.h"
#include "Flasher.h"
#include "Platform.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    FlashOptions options;
    try {
        options = ParseFlashOptions(app.arguments().mid(1));
    } catch (const FlashUsageError& e) {
        std::fprintf(stderr, "f20-flash: %s; try 'f20-flash --help'\n",
                     e.Message().toLocal8Bit().constData());
        return ExitUsage;
    }
    if (options.help) {
        std::fputs(FlashUsage().toLocal8Bit().constData(), stdout);
        return ExitWritten;
    }
    if (options.version) {
        std::printf("f20-flash %s\n", F20_VERSION);
        return ExitWritten;
    }

    FlashConsole console(stdout, stderr, options.quiet, IsTerminal(stderr));
    Flasher flasher(options, console);
    if (const auto code = flasher.Prepare())
        return *code;
    // Ctrl-C, a closed terminal or a kill stop at a safe point: never half a block.
    StopSignals stops;
    QObject::connect(&stops, &StopSignals::Stop, &flasher, [&flasher] { flasher.Interrupt(); });
    QObject::connect(&flasher, &Flasher::Finished, &app,
                     [](int code) { QCoreApplication::exit(code); });
    flasher.Begin();
    return app.exec();
}
