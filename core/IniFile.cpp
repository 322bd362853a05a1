#include "core/IniFile.h"

#include "core/Platform.h"
#include "core/WholeFile.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Some Windows editors start a UTF-8 file with it; it belongs to no line.
constexpr char Utf8Mark[] = "\xEF\xBB\xBF";
constexpr qsizetype Utf8MarkBytes = 3;
// Notepad's "Unicode" and "Unicode big endian": UTF-16 after this mark, which
// Windows' profile functions read, and write back in the same form.
constexpr char Utf16LeMark[] = "\xFF\xFE";
constexpr char Utf16BeMark[] = "\xFE\xFF";
constexpr qsizetype Utf16MarkBytes = 2;

// The file is read this much at a time, whatever its size.
constexpr qint64 ChunkBytes = 64 * 1024;
// What of one line is kept to be parsed: section and key lines are short; a
// longer line is still stepped over to its end, so that memory never grows
// with the file.
constexpr qsizetype MaxKeptUnits = 64 * 1024;

enum class Encoding { Bytes, Utf8Marked, Utf16Le, Utf16Be };

enum class Ending { None, Lf, Cr, CrLf };

// One line of the file. Each character of `text` is one unit of the file (a
// byte, or a UTF-16 unit), so positions in it map straight to byte offsets.
struct Line {
    qint64 begin = 0;      // first byte of the line
    qint64 end = 0;        // one past the last byte before the line ending
    qint64 next = 0;       // first byte of the following line
    qint64 trailEnd = 0;   // one past the last unit that is not a blank
    char16_t lastUnit = 0; // the unit before trailEnd
    Ending ending = Ending::None;
    QString text;
};

bool IsBlank(char16_t c) {
    return c == ' ' || c == '\t';
}

// The blanks QByteArray::trimmed() takes off, whatever the file's encoding.
bool IsSpace(QChar c) {
    const char16_t u = c.unicode();
    return u == ' ' || u == '\t' || u == '\n' || u == '\v' || u == '\f' || u == '\r';
}

QStringView Trimmed(QStringView s) {
    while (!s.isEmpty() && IsSpace(s.front()))
        s = s.mid(1);
    while (!s.isEmpty() && IsSpace(s.back()))
        s.chop(1);
    return s;
}

// Reads the file's lines one at a time from `in`, at most a chunk and a line
// held, and notes the first sign that it is not text.
class LineScanner {
public:
    explicit LineScanner(QIODevice& in) : in(in) {
        Fill(Utf8MarkBytes);
        if (buffer.startsWith(Utf16LeMark))
            Start(Encoding::Utf16Le, Utf16MarkBytes);
        else if (buffer.startsWith(Utf16BeMark))
            Start(Encoding::Utf16Be, Utf16MarkBytes);
        else if (buffer.startsWith(Utf8Mark))
            Start(Encoding::Utf8Marked, Utf8MarkBytes);
        else
            Start(Encoding::Bytes, 0);
    }

    Encoding Form() const { return encoding; }
    int UnitBytes() const { return unitBytes; }
    qint64 BodyStart() const { return bodyStart; }
    // The first sign that the file is not text, once read to its end.
    const QString& NotText() const { return notText; }
    // The system's reason when reading failed.
    const QString& ReadError() const { return readError; }

    bool Next(Line& line) {
        int u = Unit();
        if (u < 0)
            return false;
        line.begin = position - unitBytes;
        line.trailEnd = line.begin;
        line.lastUnit = 0;
        line.text.clear();
        while (u >= 0 && u != '\n' && u != '\r') {
            // A longer line keeps its start: what a key or section needs.
            if (line.text.size() < MaxKeptUnits)
                line.text.append(QChar(char16_t(u)));
            if (!IsBlank(char16_t(u))) {
                line.trailEnd = position;
                line.lastUnit = char16_t(u);
            }
            u = Unit();
        }
        line.end = u < 0 ? position : position - unitBytes;
        line.ending = u < 0 ? Ending::None : u == '\n' ? Ending::Lf : Ending::Cr;
        if (u == '\r' && PeekUnit() == '\n') {
            Unit();
            line.ending = Ending::CrLf;
        }
        line.next = position;
        return true;
    }

private:
    void Start(Encoding e, qsizetype mark) {
        encoding = e;
        unitBytes = e == Encoding::Utf16Le || e == Encoding::Utf16Be ? 2 : 1;
        bodyStart = at = position = mark;
    }

    // At least `count` bytes from `at` in the buffer, unless the file ends first.
    bool Fill(qsizetype count) {
        if (buffer.size() - at >= count)
            return true;
        if (!ended) {
            buffer.remove(0, at);
            at = 0;
            while (buffer.size() < count && !ended) {
                const QByteArray more = in.read(ChunkBytes);
                if (more.isEmpty()) {
                    ended = true;
                    NoteReadError();
                }
                buffer += more;
            }
        }
        return buffer.size() - at >= count;
    }

    void NoteReadError() {
        if (auto* file = qobject_cast<QFileDevice*>(&in);
            file && file->error() != QFileDevice::NoError)
            readError = file->errorString();
    }

    int PeekUnit() {
        if (buffer.size() - at < unitBytes && !Fill(unitBytes))
            return -1;
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.constData()) + at;
        if (unitBytes == 1)
            return bytes[0];
        return encoding == Encoding::Utf16Le ? bytes[0] | bytes[1] << 8 : bytes[0] << 8 | bytes[1];
    }

    int Unit() {
        const int u = PeekUnit();
        if (u < 0) {
            AtEnd();
            return -1;
        }
        // Printable ASCII, tab and line ends between characters need no
        // further look: most of any settings file.
        const bool plain = (u >= 0x20 && u < 0x7F) || u == '\n' || u == '\r' || u == '\t';
        if (!plain || pendingContinuations || highSurrogate)
            Check(u);
        at += unitBytes;
        position += unitBytes;
        return u;
    }

    // What is wrong, at the byte where the character it belongs to begins.
    void Note(const QString& what, qint64 at) {
        if (notText.isEmpty())
            notText = QStringLiteral("it is not a text file (%1 at byte %2)").arg(what).arg(at);
    }

    void AtEnd() {
        if (endChecked)
            return;
        endChecked = true;
        if (buffer.size() > at)
            Note(QStringLiteral("half a UTF-16 character"), position);
        else if (pendingContinuations || highSurrogate)
            Note(QStringLiteral("a character cut off by the file's end"), sequenceStart);
    }

    void Check(int u) {
        if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7F)
            Note(QStringLiteral("control character 0x%1").arg(u, 2, 16, QLatin1Char('0')),
                 position);
        if (unitBytes == 2)
            CheckUtf16(char16_t(u));
        else
            CheckUtf8(static_cast<unsigned char>(u));
    }

    void CheckUtf16(char16_t u) {
        if (highSurrogate && !QChar::isLowSurrogate(u))
            Note(QStringLiteral("half a UTF-16 surrogate pair"), sequenceStart);
        else if (!highSurrogate && QChar::isLowSurrogate(u))
            Note(QStringLiteral("half a UTF-16 surrogate pair"), position);
        highSurrogate = QChar::isHighSurrogate(u);
        if (highSurrogate)
            sequenceStart = position;
    }

    // UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing
    // past U+10FFFF.
    void CheckUtf8(unsigned char b) {
        if (pendingContinuations) {
            if (b < nextLow || b > nextHigh) {
                Note(QStringLiteral("a byte that is not UTF-8"), sequenceStart);
                pendingContinuations = 0;
                // The byte may start a sequence of its own.
                CheckUtf8(b);
                return;
            }
            --pendingContinuations;
            nextLow = 0x80;
            nextHigh = 0xBF;
            return;
        }
        if (b < 0x80)
            return;
        sequenceStart = position;
        nextLow = 0x80;
        nextHigh = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            pendingContinuations = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            pendingContinuations = 2;
            if (b == 0xE0)
                nextLow = 0xA0;
            else if (b == 0xED)
                nextHigh = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            pendingContinuations = 3;
            if (b == 0xF0)
                nextLow = 0x90;
            else if (b == 0xF4)
                nextHigh = 0x8F;
        } else {
            Note(QStringLiteral("a byte that is not UTF-8"), position);
        }
    }

    QIODevice& in;
    QByteArray buffer;
    qsizetype at = 0;
    qint64 position = 0; // byte offset in the file of buffer[at]
    bool ended = false;
    bool endChecked = false;
    Encoding encoding = Encoding::Bytes;
    int unitBytes = 1;
    qint64 bodyStart = 0;
    int pendingContinuations = 0;
    unsigned char nextLow = 0x80;
    unsigned char nextHigh = 0xBF;
    bool highSurrogate = false;
    qint64 sequenceStart = 0; // where the character being checked begins
    QString notText;
    QString readError;
};

std::optional<QStringView> SectionName(QStringView line) {
    const QStringView t = Trimmed(line);
    if (!t.startsWith(QLatin1Char('[')))
        return std::nullopt;
    const qsizetype close = t.indexOf(QLatin1Char(']'));
    if (close < 0)
        return std::nullopt;
    return Trimmed(t.mid(1, close - 1));
}

bool IsComment(QStringView trimmed) {
    return trimmed.startsWith(QLatin1Char(';')) || trimmed.startsWith(QLatin1Char('#'));
}

bool SameName(QStringView a, QStringView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Calls f(key, value, line) for each key line of the first matching section,
// until f returns false.
template <typename F> void ForEachKey(LineScanner& scanner, QStringView section, F f) {
    bool inSection = false;
    bool seen = false;
    Line l;
    while (scanner.Next(l)) {
        const QStringView line = l.text;
        if (line.isEmpty())
            continue;
        if (auto name = SectionName(line)) {
            if (inSection)
                return;
            inSection = !seen && SameName(*name, section);
            seen = seen || inSection;
            continue;
        }
        const QStringView trimmed = Trimmed(line);
        if (!inSection || trimmed.isEmpty() || IsComment(trimmed))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        if (!f(Trimmed(line.left(eq)), Trimmed(line.mid(eq + 1)), l))
            return;
    }
}

bool IsQuote(char16_t c) {
    return c == '"' || c == '\'';
}

// Windows reads a value written in matching quotes without them.
QStringView Unquoted(QStringView value) {
    if (value.size() >= 2 && IsQuote(value.front().unicode()) && value.back() == value.front())
        return value.mid(1, value.size() - 2);
    return value;
}

bool IsQuoted(QStringView value) {
    return Unquoted(value).size() != value.size();
}

// New text in the file's own encoding: Latin-1 bytes, as the file is read,
// or UTF-16 in the file's byte order.
QByteArray Encoded(const QString& text, Encoding encoding) {
    if (encoding != Encoding::Utf16Le && encoding != Encoding::Utf16Be)
        return text.toLatin1();
    QByteArray out;
    out.reserve(text.size() * 2);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const char lo = static_cast<char>(u & 0xFF);
        const char hi = static_cast<char>(u >> 8);
        if (encoding == Encoding::Utf16Le)
            out.append(lo).append(hi);
        else
            out.append(hi).append(lo);
    }
    return out;
}

QString EndingText(Ending e) {
    switch (e) {
    case Ending::Lf:
        return QStringLiteral("\n");
    case Ending::Cr:
        return QStringLiteral("\r");
    default:
        return QStringLiteral("\r\n");
    }
}

// What setting section/key to value changes in the file `in` holds: the
// bytes [from, to) give way to `insert`. Found in one pass over the file.
struct Splice {
    qint64 from = 0;
    qint64 to = 0;
    QByteArray insert;
};

Splice PlanValue(QIODevice& in, const QString& section, const QString& key, const QString& value) {
    LineScanner scanner(in);
    const Encoding encoding = scanner.Form();
    const int unit = scanner.UnitBytes();
    // The file's own line ending, from its first line; CR LF for a new file.
    Ending eol = Ending::None;
    Ending lastEnding = Ending::CrLf; // a file without lines ends a line
    qint64 fileEnd = scanner.BodyStart();
    // The key's line, or where a new key goes: after the last non-blank line
    // of the first matching section.
    std::optional<Line> keyLine;
    qint64 insertAt = -1;
    Ending insertEnding = Ending::None;
    bool inSection = false;
    bool seen = false;
    Line l;
    while (scanner.Next(l)) {
        if (eol == Ending::None)
            eol = l.ending;
        lastEnding = l.ending;
        fileEnd = l.next;
        if (keyLine || (seen && !inSection) || l.text.isEmpty())
            continue;
        const QStringView line = l.text;
        if (auto name = SectionName(line)) {
            if (inSection) {
                inSection = false;
                continue;
            }
            inSection = !seen && SameName(*name, section);
            seen = seen || inSection;
            if (inSection) {
                insertAt = l.next;
                insertEnding = l.ending;
            }
            continue;
        }
        const QStringView trimmed = Trimmed(line);
        if (!inSection || trimmed.isEmpty())
            continue;
        insertAt = l.next;
        insertEnding = l.ending;
        if (IsComment(trimmed))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq >= 0 && SameName(Trimmed(line.left(eq)), key))
            keyLine = l;
    }
    const QString newLine = EndingText(eol);
    if (keyLine) {
        // Only the value itself changes: the blanks around it, and quotes
        // around it, stay, unless the new value brings its own (kept, the
        // value would read with them).
        const QStringView text = keyLine->text;
        qsizetype i = text.indexOf(QLatin1Char('=')) + 1;
        while (i < text.size() && IsBlank(text[i].unicode()))
            ++i;
        Splice s;
        s.from = keyLine->begin + i * unit;
        s.to = qMax(s.from, keyLine->trailEnd);
        const bool oldQuoted = s.to - s.from >= 2 * unit && i < text.size() &&
                               IsQuote(text[i].unicode()) && keyLine->lastUnit == text[i].unicode();
        if (oldQuoted && !IsQuoted(value)) {
            s.from += unit;
            s.to -= unit;
        }
        s.insert = Encoded(value, encoding);
        return s;
    }
    const QString entry = key + QLatin1Char('=') + value + newLine;
    if (insertAt >= 0) {
        // The section's last line may be the file's last, without an ending.
        return {insertAt, insertAt,
                Encoded((insertEnding == Ending::None ? newLine : QString()) + entry, encoding)};
    }
    const QString head = lastEnding == Ending::None ? newLine : QString();
    return {
        fileEnd, fileEnd,
        Encoded(head + QLatin1Char('[') + section + QLatin1Char(']') + newLine + entry, encoding)};
}

// `text` with the value set, every other byte as it was.
QByteArray Spliced(QByteArray text, const QString& section, const QString& key,
                   const QString& value) {
    Splice s;
    {
        QBuffer in(&text);
        in.open(QIODevice::ReadOnly);
        s = PlanValue(in, section, key, value);
    }
    text.replace(s.from, s.to - s.from, s.insert);
    return text;
}

} // namespace

EIniWriteError::EIniWriteError(const QString& fileName, QString reason, Cause cause)
    : std::runtime_error(QStringLiteral("Unable to write to %1").arg(fileName).toStdString()),
      reason(std::move(reason)), cause(cause) {}

TIniFile::TIniFile(QString fileName, QString startFrom)
    : fileName(std::move(fileName)), startFrom(std::move(startFrom)) {}

bool TIniFile::Open(QFile& f, QString* problem) const {
    const QFileInfo info(fileName);
    if (!info.exists() && !info.isSymLink())
        return false;
    const auto refuse = [&](const QString& why) {
        if (problem)
            *problem = why;
        return false;
    };
    if (const QString unsafe = UnsafeLinkReason(fileName); !unsafe.isEmpty())
        return refuse(unsafe);
    if (!info.exists())
        return false;
    // Never opened unless it is a file: a pipe would wait for a writer for ever.
    if (info.isDir())
        return refuse(QStringLiteral("it is a folder, not a file"));
    if (!info.isFile())
        return refuse(QStringLiteral("it is not a regular file (a pipe or a device)"));
    f.setFileName(fileName);
    if (!f.open(QIODevice::ReadOnly))
        return refuse(f.errorString());
    return true;
}

QByteArray TIniFile::Load(QString* problem) const {
    QFile f;
    if (!Open(f, problem))
        return {};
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
    QFile f;
    if (!Open(f, &problem))
        return problem.isEmpty() ? std::nullopt : std::optional<QString>(problem);
    LineScanner scanner(f);
    Line l;
    while (scanner.Next(l)) {
    }
    if (!scanner.ReadError().isEmpty())
        return scanner.ReadError();
    if (!scanner.NotText().isEmpty())
        return scanner.NotText();
    return std::nullopt;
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
    QFile f;
    if (!Open(f))
        return def;
    std::optional<QString> found;
    LineScanner scanner(f);
    ForEachKey(scanner, section, [&](QStringView name, QStringView value, const Line&) {
        if (!SameName(name, key))
            return true;
        found = Unquoted(value).toString();
        return false;
    });
    return found ? *found : def;
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int def) const {
    const QString s = ReadString(section, key, QString());
    return ParseInteger(s.toLatin1()).value_or(def);
}

QList<QPair<QString, QString>> TIniFile::ReadSection(const QString& section) const {
    QList<QPair<QString, QString>> pairs;
    QFile f;
    if (!Open(f))
        return pairs;
    LineScanner scanner(f);
    ForEachKey(scanner, section, [&](QStringView name, QStringView value, const Line&) {
        pairs.append({name.toString(), Unquoted(value).toString()});
        return true;
    });
    return pairs;
}

QByteArray TIniFile::WithValue(const QByteArray& text, const QByteArray& section,
                               const QByteArray& key, const QByteArray& value) {
    return Spliced(text, QString::fromLatin1(section), QString::fromLatin1(key),
                   QString::fromLatin1(value));
}

void TIniFile::WriteInteger(const QString& section, const QString& key, int value) {
    WriteString(section, key, QString::number(value));
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    using Cause = EIniWriteError::Cause;
    // Root writes nothing through another user's link: the file it names
    // could be any of root's.
    if (const QString unsafe = UnsafeLinkReason(fileName); !unsafe.isEmpty())
        throw EIniWriteError(fileName, unsafe, Cause::Refused);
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
    // A file to start from that is no file (a folder, a pipe) holds nothing to
    // keep; one that is a link root must not follow is read as one that
    // cannot be read.
    const QFileInfo sourceInfo(source);
    if ((sourceInfo.exists() || sourceInfo.isSymLink()) &&
        (source == fileName || sourceInfo.isFile() || sourceInfo.isSymLink())) {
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
    const QByteArray text = Spliced(std::move(old), section, key, value);
    if (const FileAnswer replaced = ReplaceWhole(fileName, text); !replaced.Ok())
        throw EIniWriteError(fileName, replaced.error, Cause::Failed);
}
