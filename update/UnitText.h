#pragma once
// How the program writes what belongs to the unit: its texts, 8-bit characters
// as its header carries them, and addresses in its memory.
#include "core/ErrorText.h"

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

// A text from the unit in a message: quoted, its control characters escaped
// (a line feed in its name must not start a line of its own); "unknown" when
// the unit did not send it.
inline QString QuotedUnitText(const std::optional<QByteArray>& text) {
    return text ? QLatin1Char('"') + Printable(Text8(*text)) + QLatin1Char('"')
                : QStringLiteral("unknown");
}

// An address in the unit's memory as the messages give it: 0x0001FFFF.
inline QString Hex32(std::uint32_t address) {
    return QString::asprintf("0x%08X", static_cast<unsigned>(address));
}
