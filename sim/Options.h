#pragma once
// The f20-sim program's command line.
#include "sim/unit/UnitSim.h"

#include <string>
#include <vector>

namespace f20sim {

// What --help prints: the program's whole interface (output, input, options, exit status).
extern const char* const UsageText;

struct ProgramOptions {
    std::string device; // empty: a pseudo-terminal of its own
    std::string link;   // --link: a symbolic link to the line's device while the line is open
    bool off = false;
    std::string flashIn;
    std::string flashOut;
    bool pace = true; // --at-once turns it off, for the simulator's own tests
    bool quiet = false;
    std::string events; // --events: where the events go, one JSON object a line
    bool help = false;
    bool version = false;
    SimOptions sim;
};

// The arguments after the program's name. A bad option or value throws a usage SimError
// whose message names it.
ProgramOptions ParseOptions(const std::vector<std::string>& args);

} // namespace f20sim
