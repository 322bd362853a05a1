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
// The bootloader's receiver, told that one event brought `count` bytes: it
// reads them from its own port (ReadReceived, at most UpdateReadCap) and takes
// them as a whole, since how the bytes were split into events decides which
// of them are part of a reply.
using EventReader = std::function<void(int count)>;

// One received-characters event, routed by the update mode: outside an
// update at most MonitorReadCap bytes are read and passed to the decoder one
// by one, in order; during one the bootloader's receiver is told (without
// one the bytes are read and dropped). Bytes beyond the cap stay queued for
// the next event.
void RouteReceived(SerialIo& io, int count, bool updateMode, const ByteSink& toDecoder,
                   const EventReader& toBootloader);
// Reads at most `into.size()` of the `count` bytes one event brought into
// `into`; the rest stay queued. Returns how many were read.
int ReadReceived(SerialIo& io, int count, std::span<std::uint8_t> into);
