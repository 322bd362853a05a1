#pragma once
// Gated sending and the routing of received bytes.
#include "link/SerialIo.h"

#include <cstdint>
#include <functional>
#include <span>

inline constexpr int MonitorReadCap = 1000; // outside an update
inline constexpr int UpdateReadCap = 10000; // during an update

// The one way to send: dropped silently unless `port` is open.
void SendBytes(SerialIo& port, const std::uint8_t* buffer, std::uint16_t count);
void SendBytes(SerialIo& port, std::span<const std::uint8_t> bytes);

using ByteSink = std::function<void(std::uint8_t)>;
// The bootloader takes what one event brought as a whole: how the bytes were
// split into events decides which of them are part of a reply.
using EventSink = std::function<void(std::span<const std::uint8_t>)>;

// One received-characters event: reads at most the cap for the current route
// and passes the bytes on in order, to the decoder one by one, to the
// bootloader as one span. Bytes beyond the cap stay queued for the next event.
// Returns how many bytes were read.
int RouteReceived(SerialIo& io, int count, bool updateMode, const ByteSink& toDecoder,
                  const EventSink& toBootloader);
