#pragma once
// Program-wide state shared by the main window, the serial link and the update
// dialog. Everything runs on the user-interface thread, so nothing is locked.
#include <array>
#include <cstddef>
#include <cstdint>

class SerialIo;

inline constexpr std::uint32_t ApplicationBase = 0x00020000;
inline constexpr std::size_t FirmwareImageSize = 524288;

inline bool PortOpen = false;      // true after a successful open, false after a failed one
inline bool UpdateMode = false;    // true exactly while the update dialog is shown from the menu
inline std::uint8_t PortIndex = 0; // 0-based port number, 0 is "COM1"
inline std::uint8_t BootState = 0; // bootloader exchange, 0 to 6

// Reply collector and time-out shared by the header read and the programming run.
inline std::array<std::uint8_t, 256> ReplyBuffer{};
inline std::uint16_t ReplyIndex = 0;
inline std::uint16_t ReplyExpected = 0;
inline std::uint16_t TimeoutTicks = 0;
inline bool TimedOut = false;

// Key register of the wire transform.
inline std::uint8_t WireKey = 0;

// Decoded firmware image, 0xFF beyond the payload.
inline std::array<std::uint8_t, FirmwareImageSize> FirmwareImage{};

// The main window's port, reached by SendBytes; null until the window exists.
inline SerialIo* SendPort = nullptr;
