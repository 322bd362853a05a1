// A build without Qt's network module: network port names are understood
// and refused with the reason.
#include "link/NetworkPort.h"

namespace NetworkPort {

PortSystem::Opened Open(const Address&, qint32) {
    return {nullptr,
            {PortSystem::Failure::Other,
             QStringLiteral("this build of the program has no network ports")}};
}

} // namespace NetworkPort
