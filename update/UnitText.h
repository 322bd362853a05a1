#pragma once
// How the program writes what belongs to the unit: its texts, 8-bit characters
// as its header carries them, and addresses in its memory.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// The unit's 8-bit characters, each as the character of that code.
inline QString Text8(const QByteArray& bytes) {
    return QString::fromLatin1(bytes);
}
// A text the unit did not send is empty.
inline QString Text8(const std::optional<QByteArray>& text) {
    return text ? Text8(*text) : QString();
}

// An address in the unit's memory as the messages give it: 0x0001FFFF.
inline QString Hex32(std::uint32_t address) {
    return QString::asprintf("0x%08X", static_cast<unsigned>(address));
}
