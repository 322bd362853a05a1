#include "update/Payload.h"

namespace {
// Volatile, so that the compiler must load each character from memory instead
// of folding the join into one five-byte constant in the code. Each part keeps
// its terminating zero, so the two can never lie side by side in the data.
const volatile char MarkerHead[] = "H";
const volatile char MarkerTail[] = "TRSX";
} // namespace

QByteArray PayloadMarker() {
    QByteArray marker;
    marker.reserve(PayloadMarkerSize);
    marker.append(MarkerHead[0]);
    for (std::size_t i = 0; i + 1 < sizeof MarkerTail; ++i)
        marker.append(MarkerTail[i]);
    return marker;
}
