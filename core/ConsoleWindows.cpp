/*
 * Asks _isatty, which answers nonzero for character devices in general, not only consoles.
 */
#include "core/Console.h"

#include <io.h>

bool IsTerminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}
