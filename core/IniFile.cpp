#include "core/IniFile.h"

#include "core/Platform.h"
#include "core/WholeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Some Windows editors start a UTF-8 file with it; it belongs to no line.
constexpr char ByteOrderMark[] = "\xEF\xBB\xBF";

struct Line {
    qsizetype begin; // first byte of the line
    qsizetype end;   // one past the last byte before the line ending
    qsizetype next;  // first byte of the following line
};

// Lines end in CR LF, LF or a lone CR.
QList<Line> SplitLines(const QByteArray& text) {
    QList<Line> lines;
    qsizetype pos = text.startsWith(ByteOrderMark) ? 3 : 0;
    while (pos < text.size()) {
        qsizetype end = pos;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r')
            ++end;
        qsizetype next = end;
        if (next < text.size())
            next += text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n' ? 2 : 1;
        lines.append({pos, end, next});
        pos = next;
    }
    return lines;
}

std::optional<QByteArray> SectionName(const QByteArray& line) {
    const QByteArray t = line.trimmed();
    if (!t.startsWith('['))
        return std::nullopt;
    const qsizetype close = t.indexOf(']');
    if (close < 0)
        return std::nullopt;
    return t.mid(1, close - 1).trimmed();
}

bool IsComment(const QByteArray& trimmed) {
    return trimmed.startsWith(';') || trimmed.startsWith('#');
}

bool SameName(const QByteArray& a, const QByteArray& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Calls f(key, value, line) for each key line of the first matching section.
template <typename F> void ForEachKey(const QByteArray& text, const QByteArray& section, F f) {
    bool inSection = false;
    bool seen = false;
    for (const Line& l : SplitLines(text)) {
        const QByteArray line = text.mid(l.begin, l.end - l.begin);
        if (auto name = SectionName(line)) {
            if (inSection)
                return;
            inSection = !seen && SameName(*name, section);
            seen = seen || inSection;
            continue;
        }
        const QByteArray trimmed = line.trimmed();
        if (!inSection || trimmed.isEmpty() || IsComment(trimmed))
            continue;
        const qsizetype eq = line.indexOf('=');
        if (eq < 0)
            continue;
        if (!f(line.left(eq).trimmed(), line.mid(eq + 1).trimmed(), l))
            return;
    }
}

// Windows reads a value written in matching quotes without them.
QByteArray Unquoted(const QByteArray& value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.mid(1, value.size() - 2);
    return value;
}

// The file's own line ending, from its first line; CR LF for a new file.
QByteArray LineEnding(const QByteArray& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '\n')
            return "\n";
        if (text[i] == '\r')
            return i + 1 < text.size() && text[i + 1] == '\n' ? "\r\n" : "\r";
    }
    return "\r\n";
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

EIniWriteError::EIniWriteError(const QString& fileName, QString reason, Cause cause)
    : std::runtime_error(QStringLiteral("Unable to write to %1").arg(fileName).toStdString()),
      reason(std::move(reason)), cause(cause) {}

TIniFile::TIniFile(QString fileName, QString startFrom)
    : fileName(std::move(fileName)), startFrom(std::move(startFrom)) {}

QByteArray TIniFile::Load(QString* problem) const {
    const QFileInfo info(fileName);
    if (!info.exists())
        return {};
    // Never opened unless it is a file: a pipe would wait for a writer for ever.
    if (info.isDir()) {
        if (problem)
            *problem = QStringLiteral("it is a folder, not a file");
        return {};
    }
    if (!info.isFile()) {
        if (problem)
            *problem = QStringLiteral("it is not a regular file (a pipe or a device)");
        return {};
    }
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly)) {
        if (problem)
            *problem = f.errorString();
        return {};
    }
    QByteArray text = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        if (problem)
            *problem = f.errorString();
        return {};
    }
    return text;
}

std::optional<QString> TIniFile::ReadProblem() const {
    QString problem;
    Load(&problem);
    if (problem.isEmpty())
        return std::nullopt;
    return problem;
}

std::optional<int> TIniFile::ParseInteger(const QByteArray& text) {
    QByteArray t = text.trimmed();
    bool negative = false;
    if (t.startsWith('-') || t.startsWith('+')) {
        negative = t.startsWith('-');
        t = t.mid(1);
    }
    int base = 10;
    if (t.startsWith("0x") || t.startsWith("0X")) {
        base = 16;
        t = t.mid(2);
    } else if (t.startsWith('$')) {
        base = 16;
        t = t.mid(1);
    }
    if (t.isEmpty())
        return std::nullopt;
    quint64 magnitude = 0;
    for (char c : t) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        magnitude = magnitude * base + digit;
        if (magnitude > 0xFFFFFFFFull)
            return std::nullopt;
    }
    // Hexadecimal covers the whole 32-bit pattern ($FFFFFFFF is -1), as the
    // settings file's Windows tools write it; decimal must fit a signed int.
    if (base == 10 && magnitude > (negative ? 0x80000000ull : 0x7FFFFFFFull))
        return std::nullopt;
    const auto bits = static_cast<quint32>(magnitude);
    return static_cast<int>(negative ? 0u - bits : bits);
}

QString TIniFile::ReadString(const QString& section, const QString& key, const QString& def) const {
    std::optional<QByteArray> found;
    const QByteArray k = key.toLatin1();
    ForEachKey(Load(), section.toLatin1(),
               [&](const QByteArray& name, const QByteArray& value, const Line&) {
                   if (!SameName(name, k))
                       return true;
                   found = Unquoted(value);
                   return false;
               });
    return found ? QString::fromLatin1(*found) : def;
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int def) const {
    const QString s = ReadString(section, key, QString());
    return ParseInteger(s.toLatin1()).value_or(def);
}

QList<QPair<QString, QString>> TIniFile::ReadSection(const QString& section) const {
    QList<QPair<QString, QString>> pairs;
    ForEachKey(Load(), section.toLatin1(),
               [&](const QByteArray& name, const QByteArray& value, const Line&) {
                   pairs.append({QString::fromLatin1(name), QString::fromLatin1(Unquoted(value))});
                   return true;
               });
    return pairs;
}

QByteArray TIniFile::WithValue(const QByteArray& text, const QByteArray& section,
                               const QByteArray& key, const QByteArray& value) {
    const QByteArray eol = LineEnding(text);
    // Replace the value of an existing key, keeping the key's own spelling and
    // the bytes around it.
    std::optional<Line> keyLine;
    ForEachKey(text, section, [&](const QByteArray& name, const QByteArray&, const Line& l) {
        if (!SameName(name, key))
            return true;
        keyLine = l;
        return false;
    });
    if (keyLine) {
        // Only the value itself changes: the blanks around it, and quotes
        // around it, stay, unless the new value brings its own (kept, the
        // value would read with them).
        qsizetype from = text.indexOf('=', keyLine->begin) + 1;
        qsizetype to = keyLine->end;
        while (from < to && IsBlank(text[from]))
            ++from;
        while (to > from && IsBlank(text[to - 1]))
            --to;
        const QByteArray old = text.mid(from, to - from);
        if (Unquoted(old).size() != old.size() && Unquoted(value).size() == value.size()) {
            ++from;
            --to;
        }
        return text.left(from) + value + text.mid(to);
    }
    // Otherwise add the key after the last non-blank line of the section.
    const QList<Line> lines = SplitLines(text);
    qsizetype insertAt = -1;
    bool inSection = false;
    for (const Line& l : lines) {
        const QByteArray line = text.mid(l.begin, l.end - l.begin);
        if (auto name = SectionName(line)) {
            if (inSection)
                break;
            inSection = SameName(*name, section) && insertAt < 0;
            if (inSection)
                insertAt = l.next;
            continue;
        }
        if (inSection && !line.trimmed().isEmpty())
            insertAt = l.next;
    }
    const QByteArray entry = key + '=' + value + eol;
    const auto endsLine = [](const QByteArray& t) {
        return t.isEmpty() || t == ByteOrderMark || t.endsWith('\n') || t.endsWith('\r');
    };
    if (insertAt >= 0) {
        QByteArray head = text.left(insertAt);
        if (!endsLine(head))
            head += eol;
        return head + entry + text.mid(insertAt);
    }
    QByteArray out = text;
    if (!endsLine(out))
        out += eol;
    return out + '[' + section + ']' + eol + entry;
}

void TIniFile::WriteInteger(const QString& section, const QString& key, int value) {
    WriteString(section, key, QString::number(value));
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    using Cause = EIniWriteError::Cause;
    const QFileInfo info(fileName);
    // A read-only file, or a new one in a read-only folder, is left alone even
    // by root: the replace below would otherwise go straight past the
    // permission and leave the file writable.
    if (!WritableByMode(info.exists() ? fileName : info.absolutePath()))
        throw EIniWriteError(fileName,
                             info.exists() || info.absoluteDir().exists()
                                 ? QStringLiteral("it is read-only")
                                 : QStringLiteral("its folder does not exist"),
                             Cause::Refused);
    QByteArray old;
    const QString source = info.exists() || startFrom.isEmpty() ? fileName : startFrom;
    // A file to start from that is no file (a folder, a pipe) holds nothing to keep.
    if (QFileInfo::exists(source) && (source == fileName || QFileInfo(source).isFile())) {
        // A file that is there but cannot be read whole is not replaced: its
        // other contents would be lost.
        QString problem;
        old = TIniFile(source).Load(&problem);
        if (!problem.isEmpty())
            throw EIniWriteError(fileName,
                                 QStringLiteral("%1 cannot be read: %2")
                                     .arg(QDir::toNativeSeparators(source), problem),
                                 source == fileName && !QFileInfo(source).isFile() ? Cause::Refused
                                                                                   : Cause::Failed);
    }
    const QByteArray text = WithValue(old, section.toLatin1(), key.toLatin1(), value.toLatin1());
    if (const auto failed = ReplaceWhole(fileName, text))
        throw EIniWriteError(fileName, *failed, Cause::Failed);
}
