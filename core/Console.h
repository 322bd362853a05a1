#pragma once
// The console's platform side for the command-line programs: whether a stream
// is a terminal. Stop signals arrive through StopSignals (Platform.h).
#include <cstdio>

// True when `stream` is an interactive terminal, not a file or a pipe.
bool IsTerminal(std::FILE* stream);
