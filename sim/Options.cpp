#include "Options.h"

#include "SimError.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace f20sim {

const char* const UsageText = R"(Usage: f20-sim [OPTION]...
Simulates the F20 unit's side of the RS232 line on a pseudo-terminal.

Standard output: the first line is the path of the line's far end (the pseudo-terminal's
slave, e.g. /dev/pts/5, or the --device path); the program opens that. The last line, at
exit, is the summary:
  summary: blocks written W, refused R, bad sums S, bytes read B
(refused counts every block answered with 0x15: bad sums, bad address or --refuse-block;
bytes read counts the read-reply bytes sent). The "summary" command prints the same line.
Events are logged on standard error (unless --quiet).

Standard input, one command a line: on, off, cycle (off, then on), summary, quit.
End of input does not stop the program: it runs until "quit", SIGTERM or SIGINT.

Options:
  --device PATH          use this serial device (raw, 115200 8N1) instead of a pseudo-terminal
  --off                  start with the unit switched off (default: on at start)
  --flash-in FILE        initial flash contents from FILE (at most 524288 bytes; a shorter
                         file fills from 0x00020000 on, the rest is 0xFF; default all 0xFF)
  --flash-out FILE       write the whole flash (524288 bytes) to FILE at exit, also on
                         SIGTERM/SIGINT
  --status-interval MS   status frame period while the application runs (default 1000;
                         0: no frames)
  --boot-wait MS         how long the bootloader waits for the entry sequence (default 500)
  --write-time MS        delay before each write acknowledgement (default 0)
  --command-timeout MS   a command whose bytes pause longer is abandoned (default 1000; 0: never)
  --pace                 take in and send bytes no faster than 115200 baud carries them
  --quiet                no event log on standard error
  --events FILE          write the events a harness waits on to FILE, one JSON object a line:
                         {"event":"power","on":true|false}
                         {"event":"entry","mode":"programming"|"application"}
                         {"event":"read","address":A,"bytes":N}
                         {"event":"block","number":N,"address":A,"result":"written"|"refused",
                          "reason":R}
                         {"event":"line","state":"opened"|"closed"[,"path":P]}
  --help                 this text
  --version              the simulator's version
Faults (write blocks are numbered from 1 in the order they arrive, refused ones included;
--refuse-block, --drop-ack, --late-ack and --noise-in-block may be given more than
once):
  --refuse-block N       answer block N with 0x15 and leave the flash untouched
  --drop-ack N           write block N but send no acknowledgement
  --late-ack N:MS        acknowledge block N MS later than usual
  --garble-announce      announce with 4F CB 0D instead of 4F 4B 0D
  --short-read N         answer every read with only its first N bytes (N < 256)
  --close-after N        close the line once block N has been answered
  --noise-in-block N     send a stray 0x0D (as an acknowledgement looks) while block N is
                         halfway in, before it can have been written

Exit status: 0 after quit or a signal; 1 if the --flash-in file cannot be used, the line
cannot be opened or the flash cannot be saved (one line on standard error names the file and
the reason); 2 for a usage error (a bad option or value).
)";

namespace {

// Bounds that only keep values sane: a day for any time, a million blocks (far more than a
// flash holds) for a block number.
constexpr std::uint64_t MaxMs = 24ull * 3600 * 1000;
constexpr std::uint64_t MaxBlockNumber = 1u << 20;

std::uint64_t ParseNumber(std::string_view text, std::string_view option, std::uint64_t max) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value > max)
        throw UsageError("invalid value '" + std::string(text) + "' for " + std::string(option) +
                         " (a whole number from 0 to " + std::to_string(max) + " expected)");
    return value;
}

unsigned ParseBlock(std::string_view text, std::string_view option) {
    const auto n = ParseNumber(text, option, MaxBlockNumber);
    if (n == 0)
        throw UsageError(std::string(option) + ": blocks are numbered from 1");
    return static_cast<unsigned>(n);
}

Ms ParseMs(std::string_view text, std::string_view option) {
    return Ms(ParseNumber(text, option, MaxMs));
}

} // namespace

ProgramOptions ParseOptions(const std::vector<std::string>& args) {
    ProgramOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg.resize(eq);
        }
        auto value = [&]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= args.size())
                throw UsageError("option " + arg + " needs a value");
            return args[++i];
        };
        auto flag = [&]() {
            if (inlineValue)
                throw UsageError("option " + arg + " takes no value");
        };
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            flag();
            o.version = true;
        } else if (arg == "--device") {
            o.device = value();
            if (o.device.empty())
                throw UsageError("--device needs a path");
        } else if (arg == "--off") {
            flag();
            o.off = true;
        } else if (arg == "--flash-in") {
            o.flashIn = value();
        } else if (arg == "--flash-out") {
            o.flashOut = value();
            if (o.flashOut.empty())
                throw UsageError("--flash-out needs a file name");
        } else if (arg == "--status-interval") {
            o.sim.statusInterval = ParseMs(value(), arg);
        } else if (arg == "--boot-wait") {
            o.sim.bootWait = ParseMs(value(), arg);
        } else if (arg == "--write-time") {
            o.sim.writeTime = ParseMs(value(), arg);
        } else if (arg == "--command-timeout") {
            o.sim.commandTimeout = ParseMs(value(), arg);
        } else if (arg == "--pace") {
            flag();
            o.pace = true;
        } else if (arg == "--quiet") {
            flag();
            o.quiet = true;
        } else if (arg == "--events") {
            o.events = value();
            if (o.events.empty())
                throw UsageError("--events needs a file name");
        } else if (arg == "--refuse-block") {
            o.sim.faults.refuseBlocks.insert(ParseBlock(value(), arg));
        } else if (arg == "--noise-in-block") {
            o.sim.faults.noiseInBlocks.insert(ParseBlock(value(), arg));
        } else if (arg == "--drop-ack") {
            o.sim.faults.dropAcks.insert(ParseBlock(value(), arg));
        } else if (arg == "--late-ack") {
            const std::string v = value();
            const auto colon = v.find(':');
            if (colon == std::string::npos)
                throw UsageError("--late-ack expects N:MS, got '" + v + "'");
            // The delay is checked first: its error is the one reported when both are bad.
            const Ms delay = ParseMs(std::string_view(v).substr(colon + 1), arg);
            o.sim.faults.lateAcks[ParseBlock(std::string_view(v).substr(0, colon), arg)] = delay;
        } else if (arg == "--garble-announce") {
            flag();
            o.sim.faults.garbleAnnounce = true;
        } else if (arg == "--short-read") {
            o.sim.faults.shortRead = ParseNumber(value(), arg, ReadReplySize - 1);
        } else if (arg == "--close-after") {
            o.sim.faults.closeAfter = ParseBlock(value(), arg);
        } else {
            throw UsageError((arg.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") +
                             arg);
        }
    }
    return o;
}

} // namespace f20sim
