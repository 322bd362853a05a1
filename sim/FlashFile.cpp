#include "sim/FlashFile.h"

#include "sim/unit/SimError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace f20sim {

namespace {

constexpr std::size_t ReadChunk = 65536;

} // namespace

void LoadFlashFile(const std::string& path, UnitSim& unit) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw SimError("cannot read flash file " + path + ": " + std::strerror(errno));
    Bytes image;
    std::uint8_t chunk[ReadChunk];
    std::size_t n;
    // One byte past the flash is enough to tell that the file does not fit.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        image.insert(image.end(), chunk, chunk + n);
        if (image.size() > FlashSize)
            break;
    }
    const bool failed = std::ferror(f);
    const int err = errno;
    std::fclose(f);
    if (failed)
        throw SimError("cannot read flash file " + path + ": " + std::strerror(err));
    if (!unit.LoadFlash(image))
        throw SimError("flash file " + path + " is larger than the unit's flash of " +
                       std::to_string(FlashSize) + " bytes");
}

void SaveFlashFile(const std::string& path, const UnitSim& unit) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        throw SimError("cannot write flash file " + path + ": " + std::strerror(errno));
    const auto flash = unit.Flash();
    bool ok = std::fwrite(flash.data(), 1, flash.size(), f) == flash.size();
    int err = errno;
    // A full disk may show only when the buffered rest is written at the close.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok)
        throw SimError("cannot write flash file " + path + ": " + std::strerror(err));
}

} // namespace f20sim
