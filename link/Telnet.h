#pragma once
// Telnet as a serial device server speaks it (RFC 854, RFC 2217): binary
// mode both ways, 0xFF doubled in the data, and the COM-PORT-OPTION that
// sets the server's own serial port. Bytes in, bytes out: no sockets, no
// timers, so that every split of a sequence across reads can be tested.
#include <cstdint>
#include <span>
#include <vector>

namespace Telnet {

inline constexpr std::uint8_t Se = 240;
inline constexpr std::uint8_t Nop = 241;
inline constexpr std::uint8_t Sb = 250;
inline constexpr std::uint8_t Will = 251;
inline constexpr std::uint8_t Wont = 252;
inline constexpr std::uint8_t Do = 253;
inline constexpr std::uint8_t Dont = 254;
inline constexpr std::uint8_t Iac = 255;

inline constexpr std::uint8_t OptionBinary = 0;
inline constexpr std::uint8_t OptionSuppressGoAhead = 3;
inline constexpr std::uint8_t OptionComPort = 44;

// COM-PORT-OPTION commands, client to server; the server answers each with
// the same command plus ServerOffset.
inline constexpr std::uint8_t SetBaudRate = 1;
inline constexpr std::uint8_t SetDataSize = 2;
inline constexpr std::uint8_t SetParity = 3;
inline constexpr std::uint8_t SetStopSize = 4;
inline constexpr std::uint8_t SetControl = 5;
inline constexpr std::uint8_t ServerOffset = 100;
inline constexpr std::uint8_t ParityNone = 1;
inline constexpr std::uint8_t StopBitsOne = 1;
inline constexpr std::uint8_t ControlNoFlow = 1;

using Bytes = std::vector<std::uint8_t>;

// Data as it goes on a telnet connection: each 0xFF doubled.
Bytes Escape(std::span<const std::uint8_t> data);

// One client's side of the negotiation (RFC 1143's rule: an option's state
// changes only on a request that changes it, and only such a request is
// answered, so two ends never answer each other for ever).
class Client {
public:
    // The line the server's port is set to once it agrees to COM-PORT-OPTION.
    explicit Client(std::uint32_t baudRate, std::uint8_t dataBits = 8);

    // What opens the connection: binary mode asked for both ways, and
    // COM-PORT-OPTION offered.
    Bytes Start();

    // What `in` brings: the data bytes (0xFF undoubled, commands taken out)
    // appended to `data`, and what is to be said back appended to `reply`.
    // A command may end in a later read: its beginning is kept.
    void Receive(std::span<const std::uint8_t> in, Bytes& data, Bytes& reply);

    // Data may go: binary mode agreed both ways and, when the server took
    // COM-PORT-OPTION, each setting answered; or the server refused it.
    bool Ready() const;
    // The server has sent or answered any telnet command at all.
    bool Heard() const { return heard; }
    bool BinaryBothWays() const { return binaryIn == State::Yes && binaryOut == State::Yes; }
    // The server took COM-PORT-OPTION (false: refused it, or not yet said).
    bool ComPortAgreed() const { return comPort == State::Yes; }
    // The baud rate the server said its port runs at; 0 before it said.
    std::uint32_t ServerBaudRate() const { return serverBaud; }

private:
    enum class State { No, WantYes, Yes };
    enum class Parse { Data, Command, Option, Sub, SubCommand };
    void Command(std::uint8_t verb, std::uint8_t option, Bytes& reply);
    void Subnegotiation();
    void SendSettings(Bytes& reply);

    std::uint32_t baud;
    std::uint8_t dataBits;
    State binaryIn = State::No;  // the server sends binary
    State binaryOut = State::No; // we send binary
    State comPort = State::No;
    State goAheadIn = State::No;
    bool comPortRefused = false;
    bool heard = false;
    int settingsUnanswered = 0;
    std::uint32_t serverBaud = 0;
    Parse parse = Parse::Data;
    std::uint8_t verb = 0;
    Bytes sub; // the subnegotiation being read, without IAC SB and IAC SE
};

// Whether the first bytes a raw connection brought are a telnet server's
// opening (IAC followed by WILL, WONT, DO or DONT): the port is in telnet mode.
bool LooksLikeTelnet(std::span<const std::uint8_t> first);

} // namespace Telnet
