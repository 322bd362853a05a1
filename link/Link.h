#pragma once
// Gated sending and the routing of received bytes.
#include "SerialIo.h"

#include <cstdint>
#include <functional>

inline constexpr int MonitorReadCap = 1000; // outside an update
inline constexpr int UpdateReadCap = 10000; // during an update

// The one way to send: dropped silently unless a port is open.
void SendBytes(const std::uint8_t* buffer, std::uint16_t count);

using ByteSink = std::function<void(std::uint8_t)>;

// One received-characters event: reads at most the cap for the current route
// and passes each byte on in order. Bytes beyond the cap stay queued for the
// next event. Returns how many bytes were read.
int RouteReceived(SerialIo& io, int count, bool updateMode, const ByteSink& toDecoder,
                  const ByteSink& toBootloader);
