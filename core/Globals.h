#pragma once
// Program-wide state shared by the main window, the serial link and the update
// dialog. Everything runs on the user-interface thread, so nothing is locked.
// The names the program uses (BootState, ReplyExpected, ...) are references
// into one struct, Globals, so that the whole state is put back to how the
// program starts with one assignment: Globals = ProgramState{}.
#include <array>
#include <cstddef>
#include <cstdint>

class SerialIo;

inline constexpr std::uint32_t ApplicationBase = 0x00020000;
inline constexpr std::size_t FirmwareImageSize = 524288;
inline constexpr std::size_t ReplyBufferSize = 256;

// Each member as the program starts.
struct ProgramState {
    bool PortOpen = false;      // true after a successful open, false after a failed one
    bool UpdateMode = false;    // true exactly while the update dialog is shown from the menu
    std::uint8_t PortIndex = 0; // 0-based port number, 0 is "COM1"
    std::uint8_t BootState = 0; // bootloader exchange, 0 to 6

    // Reply collector and time-out shared by the header read and the programming run.
    std::array<std::uint8_t, ReplyBufferSize> ReplyBuffer{};
    std::uint16_t ReplyIndex = 0;
    std::uint16_t ReplyExpected = 0;
    std::uint16_t TimeoutTicks = 0;
    bool TimedOut = false;

    // Key register of the wire transform.
    std::uint8_t WireKey = 0;

    // Decoded firmware image, 0xFF beyond the payload.
    std::array<std::uint8_t, FirmwareImageSize> FirmwareImage{};

    // The main window's port, reached by SendBytes; null until the window exists.
    SerialIo* SendPort = nullptr;
};

inline ProgramState Globals;

inline bool& PortOpen = Globals.PortOpen;
inline bool& UpdateMode = Globals.UpdateMode;
inline std::uint8_t& PortIndex = Globals.PortIndex;
inline std::uint8_t& BootState = Globals.BootState;
inline std::array<std::uint8_t, ReplyBufferSize>& ReplyBuffer = Globals.ReplyBuffer;
inline std::uint16_t& ReplyIndex = Globals.ReplyIndex;
inline std::uint16_t& ReplyExpected = Globals.ReplyExpected;
inline std::uint16_t& TimeoutTicks = Globals.TimeoutTicks;
inline bool& TimedOut = Globals.TimedOut;
inline std::uint8_t& WireKey = Globals.WireKey;
inline std::array<std::uint8_t, FirmwareImageSize>& FirmwareImage = Globals.FirmwareImage;
inline SerialIo*& SendPort = Globals.SendPort;
