// A build without Qt's network module: network port names are understood
// and refused with the reason.
#include "link/NetworkPort.h"

namespace NetworkPort {

std::unique_ptr<PortSystem::Device> Open(const Address&, qint32, QString& failure) {
    failure = QStringLiteral("this build of the program has no network ports");
    return nullptr;
}

} // namespace NetworkPort
