/*
 * Gates outgoing bytes on the port being open, and sends each received-characters event down one
 * of two paths, chosen by the update mode.
 */
#include "link/Link.h"

#include <algorithm>
#include <array>

void SendBytes(SerialIo& port, const std::uint8_t* buffer, std::uint16_t count) {
    if (!port.IsOpen())
        return;
    port.Write(buffer, count);
}

void SendBytes(SerialIo& port, std::span<const std::uint8_t> bytes) {
    SendBytes(port, bytes.data(), static_cast<std::uint16_t>(bytes.size()));
}

void RouteReceived(SerialIo& io, int count, bool updateMode, const ByteSink& toDecoder,
                   const EventReader& toBootloader) {
    if (updateMode) {
        if (toBootloader) {
            toBootloader(count);
        } else {
            // Left unread, these bytes would still be queued for the decoder once the update mode
            // ends.
            std::array<std::uint8_t, UpdateReadCap> dropped;
            ReadReceived(io, count, dropped);
        }
        return;
    }
    std::array<std::uint8_t, MonitorReadCap> bytes;
    const int n = ReadReceived(io, count, bytes);
    if (toDecoder)
        for (int i = 0; i < n; ++i)
            toDecoder(bytes[static_cast<std::size_t>(i)]);
}

int ReadReceived(SerialIo& io, int count, std::span<std::uint8_t> into) {
    const int n = io.Read(into.data(), std::min(count, static_cast<int>(into.size())));
    // A negative result from Read counts as nothing read, so RouteReceived's loop passes nothing
    // on.
    return std::max(n, 0);
}
