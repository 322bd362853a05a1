/*
 * Turns the words after the program's name into a ProgramOptions, or throws a usage error at a
 * word it cannot take. The Handlers table is the one description of the options: the tables
 * getopt_long reads are built from it, each number getopt_long returns leads back to a row, and
 * that row's function checks the value and stores it. Nothing is opened or started here; paths,
 * times and faults are only recorded for the caller, and --help just sets a flag while the scan
 * goes on. The scan lives in getopt_long's global variables, so two parses must not run at the
 * same time.
 */
#include "sim/Options.h"

#include "sim/unit/SimError.h"

#include <charconv>
#include <cstdint>
#include <getopt.h>
#include <set>
#include <string_view>

namespace f20sim {

// Written by hand, apart from the Handlers table: an option or limit changed there has to be
// changed in this text too.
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
  -d, --device PATH      use this serial device (raw, 115200 8N1) instead of a pseudo-terminal
  --link PATH            make PATH a symbolic link to the line's device while the line is
                         open, gone when it closes (as an unplugged adapter's device name)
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
  --pace                 take in and send bytes no faster than 115200 baud carries them, as a
                         real line does (the default)
  --at-once              take in and send bytes as fast as the pseudo-terminal carries them:
                         for the simulator's own tests only; the updater takes an answer that
                         comes before its block can have crossed the line for noise
  -q, --quiet            no event log on standard error
  --events FILE          write the events a harness waits on to FILE, one JSON object a line:
                         {"event":"power","on":true|false}
                         {"event":"entry","mode":"programming"|"application"}
                         {"event":"read","address":A,"bytes":N}
                         {"event":"block","number":N,"address":A,"result":"written"|"refused",
                          "reason":R}
                         {"event":"line","state":"opened"|"closed"[,"path":P]}
  -h, --help             this text
  -V, --version          the simulator's version
Faults (write blocks are numbered from 1 in the order they arrive, refused ones included;
--refuse-block, --drop-ack, --corrupt-block, --late-ack and --noise-in-block may be given
more than once):
  --refuse-block N       answer block N with 0x15 and leave the flash untouched
  --drop-ack N           write block N but send no acknowledgement
  --corrupt-block N      write block N with its byte at offset 300 changed, and acknowledge it
  --late-ack N:MS        acknowledge block N MS later than usual
  --garble-announce      announce with 4F CB 0D instead of 4F 4B 0D
  --short-read N         answer every read with only its first N bytes (N < 256)
  --header-only-reads    answer every read, whatever its address, with the header's 256
                         bytes (a bootloader that reads only its header)
  --reads-answered N     answer only the first N reads (the header read that identifies
                         the unit is the first), then take reads in and answer none
  --close-after N        close the line once block N has been answered
  --noise-in-block N     send a stray 0x0D (as an acknowledgement looks) while block N is
                         halfway in, before it can have been written

Exit status: 0 after quit or a signal; 1 if the --flash-in file cannot be used, the line
cannot be opened, the flash cannot be saved (one line on standard error names the file and
the reason) or standard output cannot be written; 2 for a usage error (a bad option or value).
)";

namespace {

// Bounds that only keep values sane: a day for any time, a million blocks (far more than a
// flash holds) for a block number.
constexpr std::uint64_t MaxMs = 24ull * 3600 * 1000;
// This is 1048576, which fits an unsigned, so the casts in ParseBlock and in the --reads-answered
// handler lose nothing.
constexpr std::uint64_t MaxBlockNumber = 1u << 20;

// Accepts decimal digits only. from_chars takes no leading blank or plus sign, and for an unsigned
// type no minus, so " 5" and "-1" fail at the first character; a number past 64 bits sets ec
// instead of wrapping. `max` itself is allowed.
std::uint64_t ParseNumber(std::string_view text, std::string_view option, std::uint64_t max) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Comparing ptr with end refuses trailing text: "10ms" parses as 10 but stops at the "m".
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

// Zero passes, since some times give it a meaning of their own, such as --status-interval 0 for no
// frames.
Ms ParseMs(std::string_view text, std::string_view option) {
    return Ms(ParseNumber(text, option, MaxMs));
}

// What an option does with its value; `name` is the option as the user wrote it
// ("--boot-wait", "-d"), for the messages.
using Apply = void (*)(ProgramOptions& o, const std::string& value, const std::string& name);

struct Handler {
    const char* name; // the long option
    char letter;      // the short one; 0: none
    bool takesValue;
    Apply apply;
};

// Used where an empty field means that the option was not given: without the check, "--device="
// would pass for no --device at all and select a pseudo-terminal.
std::string Required(const std::string& value, const char* missing) {
    if (value.empty())
        throw UsageError(missing);
    return value;
}

// The handlers that options of one kind share: a time in milliseconds, a block
// number added to a fault's set.
template <Ms SimOptions::*Field>
void SetMs(ProgramOptions& o, const std::string& value, const std::string& name) {
    // The field is a template argument, so each use in the table is a separate function with the
    // signature Apply needs. When the option is repeated, the last value stays.
    o.sim.*Field = ParseMs(value, name);
}
// The numbers collect in a set, so the option may be repeated, and naming the same block twice
// changes nothing.
template <std::set<unsigned> SimFaults::*Blocks>
void AddBlock(ProgramOptions& o, const std::string& value, const std::string& name) {
    (o.sim.faults.*Blocks).insert(ParseBlock(value, name));
}

// The order of the rows is free, but a row's index here is also its index in LongOptions, and
// ValueOf derives the long-only values from it. Names and letters must be unique, as HandlerFor
// returns the first match. The lambdas must capture nothing, because Apply is a plain function
// pointer.
const Handler Handlers[] = {
    {"help", 'h', false, [](auto& o, auto&, auto&) { o.help = true; }},
    {"version", 'V', false, [](auto& o, auto&, auto&) { o.version = true; }},
    {"quiet", 'q', false, [](auto& o, auto&, auto&) { o.quiet = true; }},
    {"device", 'd', true,
     [](auto& o, auto& value, auto&) { o.device = Required(value, "--device needs a path"); }},
    {"off", 0, false, [](auto& o, auto&, auto&) { o.off = true; }},
    {"flash-in", 0, true, [](auto& o, auto& value, auto&) { o.flashIn = value; }},
    {"flash-out", 0, true,
     [](auto& o, auto& value, auto&) {
         o.flashOut = Required(value, "--flash-out needs a file name");
     }},
    {"status-interval", 0, true, SetMs<&SimOptions::statusInterval>},
    {"boot-wait", 0, true, SetMs<&SimOptions::bootWait>},
    {"write-time", 0, true, SetMs<&SimOptions::writeTime>},
    {"command-timeout", 0, true, SetMs<&SimOptions::commandTimeout>},
    {"pace", 0, false, [](auto& o, auto&, auto&) { o.pace = true; }},
    {"at-once", 0, false, [](auto& o, auto&, auto&) { o.pace = false; }},
    {"events", 0, true,
     [](auto& o, auto& value, auto&) { o.events = Required(value, "--events needs a file name"); }},
    {"link", 0, true,
     [](auto& o, auto& value, auto&) { o.link = Required(value, "--link needs a path"); }},
    {"refuse-block", 0, true, AddBlock<&SimFaults::refuseBlocks>},
    {"noise-in-block", 0, true, AddBlock<&SimFaults::noiseInBlocks>},
    {"drop-ack", 0, true, AddBlock<&SimFaults::dropAcks>},
    {"corrupt-block", 0, true, AddBlock<&SimFaults::corruptBlocks>},
    {"late-ack", 0, true,
     [](auto& o, auto& value, auto& name) {
         // Split at the first colon: "3:250" delays the acknowledgement of block 3 by 250 ms,
         // while "3:250:1" fails because ParseMs refuses "250:1".
         const auto colon = value.find(':');
         if (colon == std::string::npos)
             throw UsageError("--late-ack expects N:MS, got '" + value + "'");
         // The delay is checked first: its error is the one reported when both are bad.
         const Ms delay = ParseMs(std::string_view(value).substr(colon + 1), name);
         o.sim.faults.lateAcks[ParseBlock(std::string_view(value).substr(0, colon), name)] = delay;
     }},
    {"garble-announce", 0, false,
     [](auto& o, auto&, auto&) { o.sim.faults.garbleAnnounce = true; }},
    {"header-only-reads", 0, false,
     [](auto& o, auto&, auto&) { o.sim.faults.headerOnlyReads = true; }},
    {"short-read", 0, true,
     [](auto& o, auto& value, auto& name) {
         o.sim.faults.shortRead = ParseNumber(value, name, ReadReplySize - 1);
     }},
    {"reads-answered", 0, true,
     [](auto& o, auto& value, auto& name) {
         // ParseNumber and not ParseBlock, because this is a count, and 0, no read answered at
         // all, is a valid one.
         o.sim.faults.readsAnswered =
             static_cast<unsigned>(ParseNumber(value, name, MaxBlockNumber));
     }},
    {"close-after", 0, true,
     [](auto& o, auto& value, auto& name) { o.sim.faults.closeAfter = ParseBlock(value, name); }},
};

// What getopt_long returns for the handler at `index`: its letter, or a number
// past every character for a long-only option.
constexpr int LongOnlyBase = 256;
// Long-only values therefore cannot meet a letter, nor the ':' and '?' that getopt_long returns
// for errors. "help" gives 'h'; "off", at index 4, gives 260.
int ValueOf(std::size_t index) {
    return Handlers[index].letter ? Handlers[index].letter : LongOnlyBase + static_cast<int>(index);
}

// Null means that no row has this value. That is so for '?', getopt_long's sign of a refused
// option, so ParseOptions needs no separate test for it.
const Handler* HandlerFor(int value) {
    for (std::size_t i = 0; i < std::size(Handlers); ++i)
        if (ValueOf(i) == value)
            return &Handlers[i];
    return nullptr;
}

// The null flag field makes getopt_long return the number from ValueOf instead of storing it
// somewhere. The entries point to the names in Handlers, which are string literals and outlive the
// vector.
std::vector<option> LongOptions() {
    std::vector<option> options;
    for (std::size_t i = 0; i < std::size(Handlers); ++i)
        options.push_back({Handlers[i].name,
                           Handlers[i].takesValue ? required_argument : no_argument, nullptr,
                           ValueOf(i)});
    // getopt_long is given no length; this all-zero entry is where it stops.
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

// ':' first: a missing value is told apart from an unknown option.
std::string ShortOptions() {
    // With the present table this becomes ":hVqd:", the last colon marking that -d takes a value.
    std::string letters = ":";
    for (const Handler& h : Handlers)
        if (h.letter) {
            letters += h.letter;
            if (h.takesValue)
                letters += ':';
        }
    return letters;
}

// The option as the user wrote it, without a value given with '='.
std::string Written(const std::vector<std::string>& words, int index) {
    std::string arg =
        index < static_cast<int>(words.size()) ? words[static_cast<std::size_t>(index)] : "";
    // "--boot-wait=5" becomes "--boot-wait". Only words with two dashes are cut, since in a short
    // option such as "-da=b" the '=' belongs to the value.
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos)
        arg.resize(eq);
    return arg;
}

// An option given without its value: the option is the last word.
SimError MissingValue(const std::vector<std::string>& words) {
    // optind already points past the word. A short option is named from optopt and not from the
    // word, because letters can be joined: "-qd" without a path must report -d.
    const std::string arg = words[static_cast<std::size_t>(optind - 1)].rfind("--", 0) == 0
                                ? Written(words, optind - 1)
                                : std::string("-") + static_cast<char>(optopt);
    return UsageError("option " + arg + " needs a value");
}

// getopt_long leaves optopt 0 for an unknown long option, sets it to a long
// option's own value for a value that option does not take, and to the letter
// of an unknown short one.
SimError RefusedOption(const std::vector<std::string>& words) {
    // For "--quiet=1" optopt is 'q', so the row is found and the message names --quiet; for "-x"
    // no row has the letter and the last message applies.
    if (optopt == 0)
        return UsageError("unknown option " + Written(words, optind - 1));
    if (const Handler* handler = HandlerFor(optopt))
        return UsageError(std::string("option --") + handler->name + " takes no value");
    return UsageError(std::string("unknown option -") + static_cast<char>(optopt));
}

} // namespace

ProgramOptions ParseOptions(const std::vector<std::string>& args) {
    static const std::vector<option> Long = LongOptions();
    static const std::string Short = ShortOptions();
    // getopt_long wants a writable argv with the program's name first.
    std::vector<std::string> words{"f20-sim"};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into the strings of `words`, so that vector must not grow or change
    // until the scan is over.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    ProgramOptions o;
    optind = 0; // a fresh scan: this may run more than once in a process
    opterr = 0; // the messages are ours
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, argv.data(), Short.c_str(), Long.data(), &index);
        if (c == -1)
            break;
        if (c == ':')
            throw MissingValue(words);
        const Handler* handler = HandlerFor(c);
        if (!handler)
            throw RefusedOption(words);
        // getopt_long sets index only for a long option. The name comes from the table, so an
        // accepted abbreviation such as --boot is reported in full as --boot-wait.
        const std::string name = index >= 0 ? std::string("--") + Long[std::size_t(index)].name
                                            : std::string("-") + static_cast<char>(c);
        // optarg is null for an option without a value, and a std::string must not be built from
        // null. Options apply in the order given, so "--pace --at-once" leaves pace false.
        handler->apply(o, optarg ? optarg : "", name);
    }
    if (optind < argc)
        throw UsageError("unexpected argument " + words[static_cast<std::size_t>(optind)]);
    return o;
}

} // namespace f20sim
