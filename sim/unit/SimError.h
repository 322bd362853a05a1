#pragma once
// The f20-sim program's one error type: whatever stops it, as the line for standard error, and
// whether the caller got the command line wrong. Thrown where the failure is found, caught once
// in main, which turns it into the exit status.
#include <stdexcept>
#include <string>

namespace f20sim {

inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;

class SimError : public std::runtime_error {
public:
    enum class Kind { Failure, Usage };

    explicit SimError(const std::string& message, Kind kind = Kind::Failure)
        : std::runtime_error(message), kind(kind) {}

    bool IsUsage() const { return kind == Kind::Usage; }
    int ExitStatus() const { return IsUsage() ? ExitUsage : ExitFailure; }

private:
    Kind kind;
};

// A bad option or value.
inline SimError UsageError(const std::string& message) {
    return SimError(message, SimError::Kind::Usage);
}

} // namespace f20sim
