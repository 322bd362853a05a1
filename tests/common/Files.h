#pragma once
// Whole files in and out, for settings, images, programs and records.
#include <QByteArray>
#include <QFile>
#include <QString>

// Empty when the file cannot be read: the comparison that follows shows it.
inline QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Whether all of `bytes` went into the file, which is made or emptied first.
[[nodiscard]] inline bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}
