#include "link/Telnet.h"

namespace Telnet {

namespace {

// A subnegotiation longer than any COM-PORT-OPTION answer is not kept whole:
// a server that never ends one cannot make the program's memory grow.
constexpr std::size_t MaxSubnegotiation = 64;

// One bit a setting, by its command number.
constexpr unsigned AllSettings = (1u << SetBaudRate) | (1u << SetDataSize) | (1u << SetParity) |
                                 (1u << SetStopSize) | (1u << SetControl);

// Byte by byte: GCC 12 takes an insert of a short list into an empty
// vector for an overflow (-Wstringop-overflow), wrongly.
void Put(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes)
        out.push_back(b);
}

void Say(Bytes& out, std::uint8_t verb, std::uint8_t option) {
    Put(out, {Iac, verb, option});
}

void Setting(Bytes& out, std::uint8_t command, std::span<const std::uint8_t> value) {
    Put(out, {Iac, Sb, OptionComPort, command});
    const Bytes escaped = Escape(value);
    out.insert(out.end(), escaped.begin(), escaped.end());
    Put(out, {Iac, Se});
}

} // namespace

Bytes Escape(std::span<const std::uint8_t> data) {
    Bytes out;
    out.reserve(data.size() + data.size() / 64 + 1);
    for (const std::uint8_t b : data) {
        out.push_back(b);
        if (b == Iac)
            out.push_back(Iac);
    }
    return out;
}

bool LooksLikeTelnet(std::span<const std::uint8_t> first) {
    return first.size() >= 2 && first[0] == Iac && first[1] >= Will && first[1] <= Dont;
}

Client::Client(std::uint32_t baudRate, std::uint8_t dataBits)
    : baud(baudRate), dataBits(dataBits) {}

Bytes Client::Start() {
    Bytes out;
    Say(out, Will, OptionBinary);
    binaryOut = State::WantYes;
    Say(out, Do, OptionBinary);
    binaryIn = State::WantYes;
    Say(out, Will, OptionComPort);
    comPort = State::WantYes;
    return out;
}

bool Client::Ready() const {
    return BinaryBothWays() &&
           (comPortRefused || (comPort == State::Yes && settingsUnanswered == 0));
}

void Client::Receive(std::span<const std::uint8_t> in, Bytes& data, Bytes& reply) {
    for (const std::uint8_t b : in) {
        switch (parse) {
        case Parse::Data:
            if (b == Iac)
                parse = Parse::Command;
            else
                data.push_back(b);
            break;
        case Parse::SubCommand:
            if (b == Se) {
                Subnegotiation();
                parse = Parse::Data;
                break;
            }
            if (b == Iac) {
                if (sub.size() < MaxSubnegotiation)
                    sub.push_back(Iac);
                parse = Parse::Sub;
                break;
            }
            // An IAC inside a subnegotiation that is neither doubled nor its
            // end: the server ended it badly; the byte is read as a command.
            sub.clear();
            [[fallthrough]];
        case Parse::Command:
            heard = true;
            if (b == Iac) {
                data.push_back(Iac);
                parse = Parse::Data;
            } else if (b >= Will && b <= Dont) {
                verb = b;
                parse = Parse::Option;
            } else if (b == Sb) {
                sub.clear();
                parse = Parse::Sub;
            } else {
                parse = Parse::Data; // NOP, go-ahead, break and their kin carry nothing here
            }
            break;
        case Parse::Option:
            Command(verb, b, reply);
            parse = Parse::Data;
            break;
        case Parse::Sub:
            if (b == Iac)
                parse = Parse::SubCommand;
            else if (sub.size() < MaxSubnegotiation)
                sub.push_back(b);
            break;
        }
    }
}

void Client::Command(std::uint8_t verb, std::uint8_t option, Bytes& reply) {
    // The server's side of an option we accept: it offers (WILL) or stops (WONT).
    const auto theirs = [&](State& state) {
        if (verb == Will) {
            if (state == State::No)
                Say(reply, Do, option);
            state = State::Yes;
        } else {
            if (state == State::Yes)
                Say(reply, Dont, option);
            state = State::No;
        }
    };
    // Our side of an option we offer: the server asks (DO) or refuses (DONT).
    const auto ours = [&](State& state) {
        const State was = state;
        if (verb == Do) {
            if (was == State::No)
                Say(reply, Will, option);
            state = State::Yes;
        } else {
            if (was == State::Yes)
                Say(reply, Wont, option);
            state = State::No;
        }
        return was != State::Yes && state == State::Yes;
    };
    const bool aboutThem = verb == Will || verb == Wont;
    if (aboutThem) {
        if (option == OptionBinary)
            theirs(binaryIn);
        else if (option == OptionSuppressGoAhead)
            theirs(goAheadIn);
        else if (verb == Will)
            Say(reply, Dont, option); // echo and the rest: the line is binary and quiet
        return;
    }
    if (option == OptionBinary) {
        ours(binaryOut);
    } else if (option == OptionComPort) {
        if (ours(comPort))
            SendSettings(reply);
        if (comPort == State::No)
            comPortRefused = true;
    } else if (verb == Do) {
        Say(reply, Wont, option);
    }
}

void Client::SendSettings(Bytes& reply) {
    const std::uint8_t rate[] = {std::uint8_t(baud >> 24), std::uint8_t(baud >> 16),
                                 std::uint8_t(baud >> 8), std::uint8_t(baud)};
    Setting(reply, SetBaudRate, rate);
    Setting(reply, SetDataSize, std::span(&dataBits, 1));
    Setting(reply, SetParity, std::span(&ParityNone, 1));
    Setting(reply, SetStopSize, std::span(&StopBitsOne, 1));
    Setting(reply, SetControl, std::span(&ControlNoFlow, 1));
    settingsUnanswered = int(AllSettings);
}

void Client::Subnegotiation() {
    if (sub.size() < 2 || sub[0] != OptionComPort)
        return;
    const int command = sub[1] - ServerOffset;
    if (command >= SetBaudRate && command <= SetControl)
        settingsUnanswered &= ~int(1u << command);
    if (command == SetBaudRate && sub.size() >= 6)
        serverBaud = std::uint32_t(sub[2]) << 24 | std::uint32_t(sub[3]) << 16 |
                     std::uint32_t(sub[4]) << 8 | sub[5];
}

} // namespace Telnet
