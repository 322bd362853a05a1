#pragma once
// The settings file, a Windows-style INI file. Writing one key leaves every
// other byte of the file as it was: comments, other sections, line endings.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>
#include <stdexcept>

// A settings write that did not reach the disk; the text names the file.
class EIniWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TIniFile {
public:
    // startFrom: a file whose contents a new fileName starts from, so that
    // nothing of it is lost when the settings move elsewhere.
    explicit TIniFile(QString fileName, QString startFrom = {});

    // Never fails: a missing file, section or key, or an unparsable value gives def.
    int ReadInteger(const QString& section, const QString& key, int def) const;
    QString ReadString(const QString& section, const QString& key, const QString& def) const;
    // The key=value pairs of a section in file order; empty when it is missing.
    QList<QPair<QString, QString>> ReadSection(const QString& section) const;

    // Throws EIniWriteError("Unable to write to <path>") when the file cannot be
    // written, also when its permissions make it read-only.
    void WriteInteger(const QString& section, const QString& key, int value);

    const QString& FileName() const { return fileName; }

    // Decimal, or hexadecimal after 0x, 0X or $, optionally negative; the
    // whole text must be the number and fit in 32 bits.
    static std::optional<int> ParseInteger(const QByteArray& text);
    // The file's text with section/key set to value, everything else kept.
    static QByteArray WithValue(const QByteArray& text, const QByteArray& section,
                                const QByteArray& key, const QByteArray& value);

private:
    QByteArray Load() const;
    QString fileName;
    QString startFrom;
};
