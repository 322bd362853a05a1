#pragma once
// The text an error box or an error line shows for an exception. The program's
// own exceptions carry UTF-8 (they are made from QString::toStdString), as the
// standard library's do on the systems it runs on.
#include <QString>

#include <exception>

inline QString ErrorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// `text` with each control character written as \xHH (a line feed as \x0A),
// so that a name from the unit or a path from the settings file can neither
// break a line of the console or of the record nor hide part of it.
inline QString Printable(const QString& text) {
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0))
            shown += QStringLiteral("\\x") +
                     QString::number(u, 16).toUpper().rightJustified(2, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}
