#pragma once
// Status frames sent by the unit while its application runs, and the online
// indicator they drive. Any frame whose CRC is right proves the unit is there.
#include <array>
#include <cstddef>
#include <cstdint>

// CRC of the unit's status frames. The data byte enters the low end of the
// register and the table is indexed by the high byte alone, which is not the
// common direct form: "123456789" gives 0xBEEF here, 0x31C3 there.
std::uint16_t FrameCrc16(const std::uint8_t* data, std::size_t length);

// What one byte did to the decoder. A frame with a bad CRC tells that the unit's
// flags arrive but its bytes are damaged on the way (bit errors, a speed a little
// off), which a line check wants told apart from silence and from garbage: a
// body too short to hold a CRC, or one abandoned as overlong, is not counted
// as a frame at all.
enum class FrameEnd { None, Valid, BadCrc };

class FrameDecoder {
public:
    static constexpr std::size_t BodySize = 512;
    // Contents of at least one byte, then the two CRC bytes.
    static constexpr std::size_t MinBody = 3;

    // Clears the escape and in-frame flags (start-up only).
    void Reset();
    // Feeds one received byte; Valid or BadCrc when it closed a frame.
    FrameEnd Decode(std::uint8_t b);
    // Feeds one received byte; true when it closed a frame that passed the check.
    bool DecodeByte(std::uint8_t b) { return Decode(b) == FrameEnd::Valid; }

    bool InFrame() const { return inFrame; }
    std::uint16_t Count() const { return count; }

private:
    void Store(std::uint8_t b);
    FrameEnd FrameCheck() const;

    bool escape = false;
    bool inFrame = false;
    std::uint16_t count = 0;
    std::array<std::uint8_t, BodySize> body{};
};

// Online countdown: a valid frame holds "Device Online" for 50 slow ticks, a
// slow tick being every 25th firing of the main window's one-second timer.
class OnlineIndicator {
public:
    enum class Label { Unchanged, Online, Offline };
    static constexpr std::uint8_t HoldTicks = 50;
    static constexpr std::uint8_t FiringsPerSlowTick = 25;

    Label ValidFrame();
    Label TimerFired();

    std::uint8_t OnlineHold() const { return onlineHold; }
    std::uint8_t SlowTick() const { return slowTick; }

private:
    std::uint8_t onlineHold = 0;
    std::uint8_t slowTick = 0;
};
