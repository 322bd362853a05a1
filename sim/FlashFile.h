#pragma once
// The unit's flash to and from a file (--flash-in, --flash-out). Failures throw SimError,
// naming the file and the reason.
#include "sim/unit/UnitSim.h"

#include <string>

namespace f20sim {

// At most FlashSize bytes, loaded from FlashBase on (the rest reads 0xFF).
void LoadFlashFile(const std::string& path, UnitSim& unit);
// The whole flash, FlashSize bytes.
void SaveFlashFile(const std::string& path, const UnitSim& unit);

} // namespace f20sim
