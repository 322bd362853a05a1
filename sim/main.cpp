// f20-sim: the F20 unit on a pseudo-terminal (or a real serial device), for tests, the demo and
// anyone without hardware. Its interface is UsageText (f20-sim --help).
#include "core/StandardFilesPosix.h"
#include "sim/EventsFile.h"
#include "sim/FlashFile.h"
#include "sim/Options.h"
#include "sim/line/EventLoop.h"
#include "sim/line/Line.h"
#include "sim/unit/SimError.h"
#include "sim/unit/UnitSim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

using namespace f20sim;

namespace {

// Standard output took everything, or the exit status says it did not.
int FinishOutput(int code) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return code;
    const int error = errno;
    std::fprintf(stderr, "f20-sim: cannot write to standard output: %s\n",
                 error ? std::strerror(error) : "write error");
    return ExitFailure;
}

} // namespace

int main(int argc, char** argv) {
    // Before the pseudo-terminal or the flash file is opened: neither may become a
    // standard file and get the simulator's messages.
    GuardStandardFilesPosix();
    std::optional<UnitSim> unit;
    bool ran = false;
    try {
        ProgramOptions options = ParseOptions({argv + (argc > 0 ? 1 : 0), argv + argc});
        if (options.help) {
            std::fputs(UsageText, stdout);
            return FinishOutput(0);
        }
        if (options.version) {
            std::printf("f20-sim %s\n", F20_PROJECT_VERSION);
            return FinishOutput(0);
        }
        const EventLoop::Log log = [quiet = options.quiet](std::string_view text) {
            if (!quiet)
                std::fprintf(stderr, "f20-sim: %.*s\n", static_cast<int>(text.size()), text.data());
        };
        options.sim.log = log;
        EnsureStandardStreams();
        std::unique_ptr<EventsFile> events;
        if (!options.events.empty()) {
            events = std::make_unique<EventsFile>(options.events, log);
            options.sim.event = [&events](const SimEvent& event) { events->Write(event); };
        }

        unit.emplace(options.sim);
        if (!options.flashIn.empty())
            LoadFlashFile(options.flashIn, *unit);
        Line line = options.device.empty() ? Line::CreatePty() : Line::OpenDevice(options.device);
        if (!options.link.empty())
            line.LinkAt(options.link);
        const LoopSignals loopSignals;
        std::printf("%s\n", line.Path().c_str());
        std::fflush(stdout);
        log("far end " + line.Path());
        if (options.sim.event)
            options.sim.event(SimEvent::Line(true, line.Path()));

        EventLoop(*unit, std::move(line), options.pace, log).Run(!options.off);
        ran = true;
        if (!options.flashOut.empty())
            SaveFlashFile(options.flashOut, *unit);
        PrintSummary(*unit);
        if (events)
            events->Close();
        return FinishOutput(0);
    } catch (const SimError& failure) {
        std::fprintf(stderr, "f20-sim: %s%s\n", failure.what(),
                     failure.IsUsage() ? " (see 'f20-sim --help')" : "");
        // The summary stays the last line of the output when the flash cannot be saved.
        if (ran)
            PrintSummary(*unit);
        return failure.ExitStatus();
    }
}
