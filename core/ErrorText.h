#pragma once
// The text an error box or an error line shows for an exception. The program's
// own exceptions carry UTF-8 (they are made from QString::toStdString), as the
// standard library's do on the systems it runs on.
#include <QString>

#include <exception>

inline QString ErrorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}
