// The settings file (bytes, or UTF-16 after a byte-order mark): the reader on any file, the integer
// parser on any text and on numbers it must take back, and the one-key writer: after writing a key,
// reading it gives the value, every other key reads as before, and no byte outside the one changed
// line has changed. The expectations come from the file format, not from the reader's code: a value
// written between two of the same quotes reads as the text between them, whatever that text holds.
#include "FuzzSupport.h"
#include "core/IniFile.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace {

// What a value written as `written` stands for, by the format: the text between a pair of
// quotes (double or single) that opens and closes it, else all of it.
QByteArray Meaning(const QByteArray& written) {
    for (const char quote : {'"', '\''}) {
        if (written.size() >= 2 && written.startsWith(quote) && written.endsWith(quote))
            return written.sliced(1, written.size() - 2);
    }
    return written;
}

QString Latin1(const QByteArray& bytes) {
    return QString::fromLatin1(bytes);
}

// The file's characters: its bytes, or after a UTF-16 byte-order mark its 16-bit units in the
// mark's byte order; nothing for a UTF-16 file cut in the middle of a unit.
std::optional<QString> Characters(const QByteArray& text) {
    const bool little = text.startsWith("\xFF\xFE");
    if (!little && !text.startsWith("\xFE\xFF"))
        return Latin1(text);
    if (text.size() % 2)
        return std::nullopt;
    QString units;
    for (qsizetype i = 2; i < text.size(); i += 2) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(text[i + 1]);
        units.append(QChar(char16_t(little ? a | b << 8 : a << 8 | b)));
    }
    return units;
}

// Names match as the file's 8-bit text, without case.
bool SameName(const QString& a, const QString& b) {
    return a.toLatin1().compare(b.toLatin1(), Qt::CaseInsensitive) == 0;
}

// Every key of the section as the reader gives it (the first of a name counts).
QList<QPair<QString, QString>> ReadKeys(const TIniFile& ini, const QByteArray& section) {
    QList<QPair<QString, QString>> keys;
    for (const auto& pair : ini.ReadSection(Latin1(section))) {
        const QString& name = pair.first;
        const QString& value = pair.second;
        const QString read = ini.ReadString(Latin1(section), name, QStringLiteral("\x01missing"));
        keys.append({name, read});
        // The section's listing and the single read give the same value.
        const bool first = std::none_of(keys.begin(), keys.end() - 1,
                                        [&](const auto& k) { return SameName(k.first, name); });
        if (first)
            FUZZ_CHECK(read == value);
    }
    return keys;
}

void AnyFile(const QByteArray& text, const QByteArray& section, const QByteArray& key) {
    const QString path = ScratchFile(QStringLiteral("read.ini"));
    WriteScratch(path, text);
    const TIniFile ini(path);
    const QString read = ini.ReadString(Latin1(section), Latin1(key), QStringLiteral("\x01"));
    const int number = ini.ReadInteger(Latin1(section), Latin1(key), 12345);
    if (number != 12345)
        FUZZ_CHECK(TIniFile::ParseInteger(read.toLatin1()) == number);
    ReadKeys(ini, section);
}

void Integers(FuzzedDataProvider& in, const QByteArray& text) {
    const int n = in.ConsumeIntegral<int>();
    const auto bits = static_cast<std::uint32_t>(n);
    FUZZ_CHECK(TIniFile::ParseInteger(QByteArray::number(n)) == n);
    FUZZ_CHECK(TIniFile::ParseInteger(" " + QByteArray::number(n) + "\t") == n);
    FUZZ_CHECK(TIniFile::ParseInteger("0x" + QByteArray::number(bits, 16)) == n);
    FUZZ_CHECK(TIniFile::ParseInteger("$" + QByteArray::number(bits, 16).toUpper()) == n);
    // Any text: a number or nothing, and never a crash.
    if (const auto parsed = TIniFile::ParseInteger(text))
        FUZZ_CHECK(!text.trimmed().isEmpty());
}

// Names and values the writer is meant for: one line, no surrounding blanks, a key that
// cannot be taken for a comment, a section header or part of the value.
bool Writable(const QByteArray& section, const QByteArray& key, const QByteArray& value) {
    const auto oneLine = [](const QByteArray& s) {
        return !s.contains('\n') && !s.contains('\r') && s.trimmed() == s;
    };
    return oneLine(section) && oneLine(key) && oneLine(value) && !section.contains(']') &&
           !key.isEmpty() && !key.contains('=') && !key.startsWith(';') && !key.startsWith('#') &&
           !key.startsWith('[');
}

// `quote` 0 writes the value as it is; '"' or '\'' writes it between two of them, which must
// read back as the value itself, quotes inside it and all.
void WriteOneKey(const QByteArray& text, const QByteArray& section, const QByteArray& key,
                 const QByteArray& given, char quote) {
    const QByteArray value = quote ? quote + given + quote : given;
    if (!Writable(section, key, value))
        return;
    const QString path = ScratchFile(QStringLiteral("write.ini"));
    WriteScratch(path, text);
    const TIniFile before(path);
    const auto keysBefore = ReadKeys(before, section);

    const QByteArray out = TIniFile::WithValue(text, section, key, value);
    WriteScratch(path, out);
    const TIniFile after(path);
    const QString read = after.ReadString(Latin1(section), Latin1(key), QString());
    FUZZ_CHECK(read == Latin1(quote ? given : Meaning(value)));
    // Every other key of the section reads as before.
    const auto keysAfter = ReadKeys(after, section);
    for (const auto& old : keysBefore) {
        if (SameName(old.first, Latin1(key)))
            continue;
        const auto same = std::find_if(keysAfter.begin(), keysAfter.end(),
                                       [&](const auto& k) { return SameName(k.first, old.first); });
        FUZZ_CHECK(same != keysAfter.end() && same->second == old.second);
    }

    // Strip what the two texts share at either end, character by character (a UTF-16 file's
    // are its 16-bit units): what is left of the old text lies within one line (the old
    // value), and what was added is made of the new line's characters alone.
    const std::optional<QString> oldText = Characters(text);
    const std::optional<QString> newText = Characters(out);
    FUZZ_CHECK(oldText.has_value() == newText.has_value());
    if (!oldText)
        return;
    qsizetype head = 0;
    while (head < oldText->size() && head < newText->size() && (*oldText)[head] == (*newText)[head])
        ++head;
    qsizetype tail = 0;
    while (tail < oldText->size() - head && tail < newText->size() - head &&
           (*oldText)[oldText->size() - 1 - tail] == (*newText)[newText->size() - 1 - tail])
        ++tail;
    const QString removed = oldText->mid(head, oldText->size() - head - tail);
    const QString added = newText->mid(head, newText->size() - head - tail);
    FUZZ_CHECK(!removed.contains(QLatin1Char('\n')));
    const QString newCharacters = Latin1(key + value + section + "=[]\r\n");
    for (QChar c : added)
        FUZZ_CHECK(newCharacters.contains(c));
}

// WriteInteger through the file, as the main window saves the chosen port.
void WriteInteger(const QByteArray& text, const QByteArray& section, const QByteArray& key, int n) {
    if (!Writable(section, key, QByteArray()))
        return;
    const QString path = ScratchFile(QStringLiteral("save.ini"));
    WriteScratch(path, text);
    TIniFile ini(path);
    ini.WriteInteger(Latin1(section), Latin1(key), n);
    FUZZ_CHECK(ini.ReadInteger(Latin1(section), Latin1(key), n == 0 ? 1 : 0) == n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const QByteArray section = QByteArray::fromStdString(in.ConsumeRandomLengthString(24));
    const QByteArray key = QByteArray::fromStdString(in.ConsumeRandomLengthString(24));
    const QByteArray value = QByteArray::fromStdString(in.ConsumeRandomLengthString(24));
    const char quote = "\0\"'"[in.ConsumeIntegralInRange(0, 2)];
    const bool save = in.ConsumeBool();
    const int saved = in.ConsumeIntegral<int>();
    Integers(in, value);
    const QByteArray text = QByteArray::fromStdString(in.ConsumeRemainingBytesAsString());

    AnyFile(text, section, key);
    WriteOneKey(text, section, key, value, quote);
    if (save)
        WriteInteger(text, section, key, saved);
    return 0;
}
