#pragma once
// The program-wide state of Globals.h for tests: a guard gives a test the state
// the program starts with and puts back what was there before when it goes, so
// that nothing one test leaves behind (a port marked open, the dialog's mode)
// reaches the next.
#include "core/Globals.h"

#include <memory>

class ProgramStateGuard {
public:
    ProgramStateGuard() : saved(std::make_unique<ProgramState>(Globals)) { Globals = *atStart; }
    ~ProgramStateGuard() { Globals = *saved; }
    ProgramStateGuard(const ProgramStateGuard&) = delete;
    ProgramStateGuard& operator=(const ProgramStateGuard&) = delete;

private:
    static inline const std::unique_ptr<const ProgramState> atStart =
        std::make_unique<const ProgramState>();

    std::unique_ptr<ProgramState> saved;
};
