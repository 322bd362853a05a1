#pragma once
#include <cstdint>

// The little the program needs of a serial port to move bytes: tests put a
// fake in its place.
class SerialIo {
public:
    virtual ~SerialIo() = default;
    // Copies up to max bytes already received, never waiting; 0 or less: nothing read.
    virtual int Read(std::uint8_t* buffer, int max) = 0;
    // Hands the bytes to the driver and returns without waiting for them to go out.
    virtual int Write(const std::uint8_t* buffer, int count) = 0;
    // Open on a device: SendBytes drops what a closed port is given.
    virtual bool IsOpen() const = 0;
};
