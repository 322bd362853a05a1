#pragma once
// The settings file, a Windows-style INI file. Writing one key leaves every
// other byte of the file as it was: comments, other sections, line endings,
// and its encoding (bytes, UTF-8 after a byte-order mark, or UTF-16 after
// one, as Windows' profile functions read it). The file is read a piece at a
// time, so that its size never shows in the memory used.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>
#include <stdexcept>

class QFile;

// A settings write that did not reach the disk: "Unable to write to <path>",
// with the system's reason beside it.
class EIniWriteError : public std::runtime_error {
public:
    // Refused: the file cannot be written as it is (read-only, not a file, no
    // folder for it) and nothing was tried. Failed: the write was tried and
    // failed (a full disk, a failing drive); the old file is as it was.
    enum class Cause { Refused, Failed };
    EIniWriteError(const QString& fileName, QString reason, Cause cause);
    QString Reason() const { return reason; }
    Cause WhatFailed() const { return cause; }

private:
    QString reason;
    Cause cause;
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

    // Why the file is there but cannot be read (a folder, a pipe, no
    // permission, a read error, a link root must not follow), or is not text
    // (control characters other than tab, CR and LF; bytes that are not UTF-8,
    // or UTF-16 that is broken); nothing when it reads, or is simply missing.
    // The reading calls above give their defaults where the file cannot be
    // read, and what they find in it where it is not text.
    std::optional<QString> ReadProblem() const;

    // Replaces the file whole or not at all. Throws EIniWriteError("Unable to
    // write to <path>") when the file cannot be written, also when its
    // permissions make it read-only, or when root would follow another
    // user's link (UnsafeLinkReason).
    void WriteInteger(const QString& section, const QString& key, int value);
    // The same for a text value (Latin-1, as a file of bytes is read, or
    // UTF-16 in a UTF-16 file).
    void WriteString(const QString& section, const QString& key, const QString& value);

    const QString& FileName() const { return fileName; }

    // Decimal, or hexadecimal after 0x, 0X or $, optionally negative; the
    // whole text must be the number and fit in 32 bits.
    static std::optional<int> ParseInteger(const QByteArray& text);
    // The file's text with section/key set to value, everything else kept.
    static QByteArray WithValue(const QByteArray& text, const QByteArray& section,
                                const QByteArray& key, const QByteArray& value);

private:
    // The file open for reading; false when it is missing or cannot be read
    // (then `problem` says why).
    bool Open(QFile& f, QString* problem = nullptr) const;
    // The file's text whole, to be rewritten; the reason it cannot be read, if it cannot.
    QByteArray Load(QString* problem = nullptr) const;
    QString fileName;
    QString startFrom;
};
