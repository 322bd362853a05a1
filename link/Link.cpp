/*
 * Writes only to an open port, and reads each receive event into one shared buffer before handing
 * it to the sink that the mode selects.
 */
#include "link/Link.h"

#include <algorithm>
#include <array>

namespace {
// Sized for the larger of the two caps. The next RouteReceived overwrites it, so a sink must copy
// whatever it needs after returning.
std::array<std::uint8_t, UpdateReadCap> Scratch;
}

void SendBytes(SerialIo& port, const std::uint8_t* buffer, std::uint16_t count) {
    if (!port.IsOpen())
        return;
    port.Write(buffer, count);
}

void SendBytes(SerialIo& port, std::span<const std::uint8_t> bytes) {
    SendBytes(port, bytes.data(), static_cast<std::uint16_t>(bytes.size()));
}

int RouteReceived(SerialIo& io, int count, bool updateMode, const ByteSink& toDecoder,
                  const EventSink& toBootloader) {
    const int cap = updateMode ? UpdateReadCap : MonitorReadCap;
    const int n = io.Read(Scratch.data(), std::min(count, cap));
    if (n <= 0)
        return 0;
    if (updateMode) {
        if (toBootloader)
            toBootloader(
                std::span<const std::uint8_t>(Scratch.data(), static_cast<std::size_t>(n)));
    } else if (toDecoder) {
        for (int i = 0; i < n; ++i)
            toDecoder(Scratch[static_cast<std::size_t>(i)]);
    }
    return n;
}
