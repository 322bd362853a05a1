/*
 * Open turns the hand-over time and the line's byte time into two deadlines, and BlockOnItsWay
 * compares the clock with them. Before the first the block is on its way whatever the driver says;
 * between the two only while the driver reports queued bytes; after the second not at all.
 */
#include "update/AckWindow.h"

#include "update/BootProtocol.h"

#include <utility>

namespace {

// Rounded up: for a block of 256 bytes, say, (768 + 99) / 100 gives 8, which leaves 248.
constexpr std::size_t LineSlackBytes = (WriteBlockSize * AckWindow::LineSlackPercent + 99) / 100;
// Bytes of a block's line time that must have passed before a reply can be
// its acknowledgement.
constexpr std::size_t BlockLineBytes = WriteBlockSize - LineSlackBytes;

} // namespace

void AckWindow::SetLine(Clock clockNow, LineProbe probe, TakeArrived takeIn) {
    clock = std::move(clockNow);
    line = std::move(probe);
    take = std::move(takeIn);
}

std::chrono::nanoseconds AckWindow::Now() const {
    return clock ? clock() : std::chrono::nanoseconds(0);
}

void AckWindow::Open(std::chrono::nanoseconds handedOver) {
    if (!clock || !line)
        return;
    // A byte time of zero puts both deadlines at the hand-over itself, so no later byte counts as
    // early.
    const std::chrono::nanoseconds byteTime = line().byteTime;
    blockArrives = handedOver + byteTime * static_cast<std::int64_t>(BlockLineBytes);
    queueTrustedUntil =
        handedOver + byteTime * static_cast<std::int64_t>(WriteBlockSize) * QueueTrustedLineTimes;
}

bool AckWindow::BlockOnItsWay() const {
    if (!clock)
        return line && line().queued > 0;
    const std::chrono::nanoseconds now = clock();
    if (now < blockArrives)
        return true;
    return now < queueTrustedUntil && line && line().queued > 0;
}

bool AckWindow::TakeInHeld() const {
    if (!take)
        return false;
    take();
    return true;
}
