// f20-simulate: runs the fake world seed after seed, for a time or a number of runs, and
// prints how the runs ended and every invariant broken, each with its seed and its fault
// schedule shrunk. One process runs one world at a time (the session's state is program-wide);
// scripts/simulate starts one per core and adds up what they print.
//
//   f20-simulate [--seconds N | --runs N] [--stream S] [--worker I] [PROFILE] [--undo a|b|c]
//   f20-simulate --seed S [PROFILE] [--undo a|b|c]        replays one run and tells it
//   PROFILE: [--ber RATE] [--strays PER_SECOND] [--mixed] [--no-verify] [--blocks MIN-MAX]
//   --show OUTCOME prints the seed of each run that ends so (or is wrongly-loaded).
//
// Without --ber and --strays the profile is --mixed. --first-break stops at the first
// broken invariant and says how many runs it took.
#include "sim/world/Rng.h"
#include "sim/world/World.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

using namespace f20world;

namespace {

// Shrinking costs many runs: a process shrinks its first few failures only.
constexpr int MaxShrunk = 3;

constexpr const char* UsageText =
    "usage: f20-simulate [--seconds N | --runs N] [--stream S] [--worker I] [--ber RATE] "
    "[--strays PER_SECOND] [--mixed] [--no-verify] [--blocks MIN-MAX] [--undo a|b|c] "
    "[--first-break] [--show OUTCOME] [--seed S]\n";

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr, "f20-simulate: %s\n%s", why, UsageText);
    std::exit(2);
}

struct Options {
    double seconds = 10;
    long long runs = -1;
    std::uint64_t stream = 1;
    std::uint64_t worker = 0;
    bool replay = false;
    std::uint64_t seed = 0;
    Profile profile;
    SessionWiring wiring;
    std::string undo;
    bool firstBreak = false;
    std::string show;        // print the seed of every run that ends so
    std::string profileArgs; // as given, for the replay line
};

Options Parse(int argc, char** argv) {
    Options o;
    bool anyKind = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--help") {
            std::printf("%s", UsageText);
            std::printf("Runs the fake world of sim/world seed after seed and prints how the runs "
                        "ended and every invariant broken (docs/simulation.md).\n");
            std::exit(0);
        } else if (a == "--version") {
            std::printf("f20-simulate %s\n", F20_PROJECT_VERSION);
            std::exit(0);
        } else if (a == "--seconds") {
            o.seconds = std::atof(value().c_str());
        } else if (a == "--runs") {
            o.runs = std::atoll(value().c_str());
        } else if (a == "--stream") {
            o.stream = std::strtoull(value().c_str(), nullptr, 0);
        } else if (a == "--worker") {
            o.worker = std::strtoull(value().c_str(), nullptr, 0);
        } else if (a == "--seed") {
            o.replay = true;
            o.seed = std::strtoull(value().c_str(), nullptr, 0);
        } else if (a == "--ber") {
            const std::string v = value();
            o.profile.bitErrorRate = std::atof(v.c_str());
            o.profileArgs += " --ber " + v;
            anyKind = true;
        } else if (a == "--strays") {
            const std::string v = value();
            o.profile.straysPerSecond = std::atof(v.c_str());
            o.profileArgs += " --strays " + v;
            anyKind = true;
        } else if (a == "--mixed") {
            o.profile.mixed = true;
            o.profileArgs += " --mixed";
            anyKind = true;
        } else if (a == "--verify") {
            o.profile.verify = true; // the default, still accepted
        } else if (a == "--no-verify") {
            o.profile.verify = false;
            o.profileArgs += " --no-verify";
        } else if (a == "--blocks") {
            const std::string v = value();
            if (std::sscanf(v.c_str(), "%d-%d", &o.profile.minBlocks, &o.profile.maxBlocks) != 2 ||
                o.profile.minBlocks < 1 || o.profile.maxBlocks < o.profile.minBlocks ||
                o.profile.maxBlocks > 512)
                Usage("--blocks wants MIN-MAX, 1 to 512");
            o.profileArgs += " --blocks " + v;
        } else if (a == "--undo") {
            o.undo = value();
            if (o.undo == "a")
                o.wiring.bytewise = true;
            else if (o.undo == "b")
                o.wiring.line = LineRule::Untimed;
            else if (o.undo == "c")
                o.wiring.line = LineRule::NoByteTime;
            else
                Usage("--undo wants a, b or c");
            o.profileArgs += " --undo " + o.undo;
        } else if (a == "--show") {
            o.show = value();
        } else if (a == "--first-break") {
            o.firstBreak = true;
        } else {
            Usage(("unknown option " + a).c_str());
        }
    }
    if (!anyKind)
        o.profile.mixed = true;
    return o;
}

void PrintBroken(const Options& o, const Scenario& s, const RunResult& r, bool shrink) {
    for (const std::string& invariant : r.broken) {
        std::printf("BROKEN %s seed %llu\n", invariant.c_str(), (unsigned long long)s.seed);
        for (const std::string& d : r.details)
            std::printf("  %s\n", d.c_str());
        const Scenario shown = shrink ? Shrink(s, o.wiring, invariant) : s;
        std::printf("%s schedule%s:\n%s", shrink ? "shrunk" : "whole",
                    shrink ? "" : " (not shrunk)", Report(shown).c_str());
        std::printf("replay: f20-simulate --seed %llu%s\n", (unsigned long long)s.seed,
                    o.profileArgs.c_str());
    }
    std::fflush(stdout);
}

int Replay(const Options& o) {
    const Scenario s = DrawScenario(o.seed, o.profile);
    const RunResult r = RunWorld(s, o.wiring);
    std::printf("%s", Report(s).c_str());
    std::printf(
        "outcome %s, verify %s, unit %s, blocks claimed %d, causes 0x%x, %.3f s simulated\n",
        OutcomeName(r.outcome), VerifyName(r.verify), r.unitMatches ? "matches" : "differs",
        r.blocksClaimed, r.causes, r.simulatedSeconds);
    PrintBroken(o, s, r, true);
    return r.broken.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    if (o.replay)
        return Replay(o);

    const std::uint64_t stream = SeedOf(o.stream, o.worker);
    std::map<std::string, long long> counts;
    long long runs = 0;
    long long brokenRuns = 0;
    int shrunk = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (std::uint64_t index = 0;; ++index) {
        if (o.runs >= 0 ? runs >= o.runs : elapsed() >= o.seconds)
            break;
        const Scenario s = DrawScenario(SeedOf(stream, index), o.profile);
        const RunResult r = RunWorld(s, o.wiring);
        ++runs;
        ++counts[std::string("outcome ") + OutcomeName(r.outcome)];
        if (r.verify != VerifyOutcome::NotRun)
            ++counts[std::string("verify ") + VerifyName(r.verify)];
        if (r.Succeeded())
            ++counts["result succeeded"];
        if (!o.show.empty() &&
            (o.show == OutcomeName(r.outcome) || (o.show == "wrongly-loaded" && r.WronglyLoaded())))
            std::printf("seed %llu %s\n", (unsigned long long)s.seed, o.show.c_str());
        for (const auto& [bit, name] :
             {std::pair{FakedAck, "faked-ack"}, std::pair{AcceptedDamage, "accepted-damage"},
              std::pair{UnitStoredWrong, "unit-stored-wrong"},
              std::pair{RecordUnchecked, "record-unchecked"},
              std::pair{ReadBackNoise, "read-back-noise"}}) {
            if ((r.causes & bit) == 0)
                continue;
            // In any run, and among the wrong successes.
            ++counts[std::string("cause ") + name];
            if (r.WronglyLoaded())
                ++counts[std::string("wrong-cause ") + name];
        }
        if (r.WronglyLoaded())
            ++counts["result wrongly-loaded"];
        if (r.outcome == Outcome::Loaded && !r.unitMatches)
            ++counts["result loaded-unit-differs"];
        for (const std::string& b : r.broken)
            ++counts["broken " + b];
        if (!r.broken.empty()) {
            ++brokenRuns;
            PrintBroken(o, s, r, shrunk++ < MaxShrunk);
            if (o.firstBreak) {
                std::printf("first break after %lld runs\n", runs);
                break;
            }
        }
    }
    const double seconds = elapsed();
    std::printf("runs %lld\nseconds %.3f\n", runs, seconds);
    std::printf("runs-per-second %.1f\n", seconds > 0 ? double(runs) / seconds : 0.0);
    for (const auto& [key, n] : counts)
        std::printf("%s %lld\n", key.c_str(), n);
    return brokenRuns == 0 ? 0 : 1;
}
