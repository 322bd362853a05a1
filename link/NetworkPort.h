#pragma once
// Ports on the network: a serial device server's port reached over TCP,
// named "rfc2217://HOST:PORT" (telnet with the COM-PORT-OPTION, which also
// sets the server's line) or "socket://HOST:PORT" (the bytes as they are).
// Such a name stands wherever a device path may: --port, section [Ports].
#include "link/PortSystem.h"

#include <QString>
#include <memory>
#include <optional>

namespace NetworkPort {

enum class Mode { Raw, Telnet };

struct Address {
    Mode mode = Mode::Raw;
    QString host;
    quint16 port = 0;
};

// The time a server has to take the connection: a host that does not
// answer at all is a lost line in seconds, not in the system's minutes.
inline constexpr int ConnectTimeoutMs = 5000;
// The time a telnet server has to agree to binary mode after the
// connection is made; one that has said nothing by then is named.
inline constexpr int NegotiationTimeoutMs = 3000;

// Whether name is meant as a network port ("scheme://…"), well formed or not.
bool IsNetworkName(const QString& name);
// The address a name gives, or why it gives none (kind Other, the reason in words).
struct Parsed {
    std::optional<Address> address;
    PortSystem::Diagnosis failure;
};
Parsed Parse(const QString& name);
// The name of the same server port in the other mode: the remedy for a
// server that speaks telnet on a port named socket://, and the reverse.
QString OtherModeName(const Address& address);

// Starts the connection and returns at once: the device takes bytes to send
// at once and holds them until the server's port is ready; a refused or
// lost connection, or a server in the other mode, is its Gone (the reason in
// GoneReason). No device, with the reason, where this program has no
// network ports.
PortSystem::Opened Open(const Address& address, qint32 baudRate);

} // namespace NetworkPort
