#include "sim/world/SessionPort.h"

namespace f20world {

namespace {
const QString HeaderReadFailed = QStringLiteral("Cannot read from device. Please try again.");
// 115200 baud, 8N1, as the driver reports a real serial line.
constexpr std::chrono::nanoseconds LineByteTime{86806};
} // namespace

SessionPort::SessionPort(Hooks given, SessionWiring wiring)
    : hooks(std::move(given)), wiring(wiring),
      session(
          *this, *this, [this](std::span<const std::uint8_t> bytes) { hooks.send(bytes); },
          [this] { return hooks.image(); }) {
    if (wiring.line == LineRule::Untimed)
        return;
    const bool timed = wiring.line == LineRule::Timed;
    session.SetLine([this] { return hooks.clock(); },
                    [this, timed] {
                        return LineTiming{timed ? LineByteTime : std::chrono::nanoseconds(0),
                                          hooks.driverQueued()};
                    });
}

void SessionPort::Receive(std::span<const std::uint8_t> bytes) {
    if (!wiring.bytewise) {
        session.ReceiveBytes(bytes);
        return;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i)
        session.ReceiveBytes(bytes.subspan(i, 1));
}

void SessionPort::AddLine(const QString& text) {
    // The one failure of the exchange that is told by its message alone.
    if (text == HeaderReadFailed)
        hooks.headerFailed();
}

} // namespace f20world
