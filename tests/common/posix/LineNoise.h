#pragma once
// What lines bring for the tests of the line check: the unit's status frames,
// frames damaged on the way (a bit flipped: their CRC does not check) and bytes
// that hold no frame at all (a wrong speed, noise). Built with the simulated
// unit's encoder, written apart from the program's decoder.
#include "sim/unit/UnitSim.h"

#include <QByteArray>

#include <cstdint>

namespace linenoise {

// n bytes with neither 0x7E nor 0x7D among them, the same for the same seed:
// no frame begins in them and none of them escapes the byte after it.
inline QByteArray Garbage(int n, std::uint32_t seed) {
    QByteArray bytes;
    while (bytes.size() < n) {
        seed = seed * 1664525u + 1013904223u;
        const char b = static_cast<char>(seed >> 24);
        if (b != '\x7E' && b != '\x7D')
            bytes.append(b);
    }
    return bytes;
}

// A status frame as the unit sends it.
inline QByteArray StatusFrame(const QByteArray& contents) {
    const f20sim::Bytes frame =
        f20sim::EncodeStatusFrame({reinterpret_cast<const std::uint8_t*>(contents.constData()),
                                   static_cast<std::size_t>(contents.size())});
    return QByteArray(reinterpret_cast<const char*>(frame.data()),
                      static_cast<qsizetype>(frame.size()));
}

// The same frame with the lowest bit of its first byte flipped on the way;
// `contents` starts with a letter, which the flip leaves a plain byte.
inline QByteArray DamagedFrame(const QByteArray& contents) {
    QByteArray frame = StatusFrame(contents);
    frame[1] = static_cast<char>(frame[1] ^ 0x01);
    return frame;
}

struct Noise {
    QByteArray bytes;
    int damagedFrames = 0;
};

// Garbage, then `frames` damaged frames, each followed by more garbage: a line
// that brings bytes and frames' flags but no frame that checks.
inline Noise NoisyLine(int frames) {
    Noise noise{Garbage(300, 1), frames};
    for (int i = 0; i < frames; ++i)
        noise.bytes +=
            DamagedFrame("F20 status " + QByteArray::number(i)) + Garbage(40, std::uint32_t(i + 2));
    return noise;
}

} // namespace linenoise
