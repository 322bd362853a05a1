/*
 * Takes a port name apart into mode, host and TCP port, and builds the name of the same port in
 * the other mode. It works on text alone and connects to nothing.
 */
#include "link/NetworkPort.h"

#include <QUrl>

namespace NetworkPort {

namespace {
const QString Rfc2217Scheme = QStringLiteral("rfc2217");
const QString RawScheme = QStringLiteral("socket");
} // namespace

bool IsNetworkName(const QString& name) {
    return name.contains(QLatin1String("://"));
}

Parsed Parse(const QString& name) {
    const auto refuse = [](const QString& why) {
        return Parsed{std::nullopt, {PortSystem::Failure::Other, why}};
    };
    const QUrl url(name.trimmed(), QUrl::StrictMode);
    const QString usage = QStringLiteral("rfc2217://HOST:PORT or socket://HOST:PORT");
    if (!url.isValid() || url.host().isEmpty())
        return refuse(QStringLiteral("%1 names no network port: write it as %2").arg(name, usage));
    Address address;
    const QString scheme = url.scheme().toLower();
    if (scheme == Rfc2217Scheme)
        address.mode = Mode::Telnet;
    else if (scheme == RawScheme)
        address.mode = Mode::Raw;
    else
        return refuse(QStringLiteral("%1 is no kind of network port this program knows: write %2")
                          .arg(url.scheme(), usage));
    // QUrl gives -1 where the name has no port, so this refuses a missing port and port 0 alike. A
    // lone slash after the port is let through.
    if (url.port() <= 0 || (!url.path().isEmpty() && url.path() != QLatin1String("/")))
        return refuse(QStringLiteral("%1 names no TCP port: write it as %2").arg(name, usage));
    address.host = url.host();
    address.port = quint16(url.port());
    return {address, {}};
}

QString OtherModeName(const Address& address) {
    // QUrl's host gives an IPv6 address without its brackets. They are put back here, since
    // otherwise its colons would run into the one before the port.
    const QString host = address.host.contains(QLatin1Char(':'))
                             ? QStringLiteral("[%1]").arg(address.host)
                             : address.host;
    return QStringLiteral("%1://%2:%3")
        .arg(address.mode == Mode::Telnet ? RawScheme : Rfc2217Scheme, host)
        .arg(address.port);
}

} // namespace NetworkPort
