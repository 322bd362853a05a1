#include "pack/ProgramFile.h"

#include "pack/PackError.h"

#include <cstdint>
#include <cstring>

namespace {
constexpr std::uint16_t EtRel = 1, EtExec = 2, EtDyn = 3, EtCore = 4;
constexpr std::uint32_t PtInterp = 3;
constexpr std::uint32_t ShtProgbits = 1, ShtStrtab = 3, ShtNobits = 8;
// Section counts from here on are kept elsewhere (extended numbering).
constexpr std::uint64_t ShnLoreserve = 0xFF00;

// Little-endian fields at checked offsets: every read of the file goes through
// Has() first, so a damaged file is refused instead of read past its end.
struct Bytes {
    const QByteArray& data;

    // Subtracting instead of adding offset and count keeps a huge value from wrapping round. With
    // 100 bytes, offset 90 and count 20, 20 <= 10 fails; an offset past the end fails before the
    // subtraction.
    bool Has(std::uint64_t offset, std::uint64_t count) const {
        const auto size = static_cast<std::uint64_t>(data.size());
        return offset <= size && count <= size - offset;
    }
    // Checks nothing itself: the caller must have had the range confirmed by Has. Bytes 34 12 read
    // with width 2 give 0x12 first, then 0x1234.
    std::uint64_t Get(std::uint64_t offset, int width) const {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = value << 8 | static_cast<std::uint8_t>(data[qsizetype(offset) + i]);
        return value;
    }
};

// The bytes written must already exist, so callers append first and fill in afterwards. Bits above
// the width are dropped.
void Put(QByteArray& data, std::uint64_t offset, int width, std::uint64_t value) {
    for (int i = 0; i < width; ++i)
        data[qsizetype(offset) + i] = static_cast<char>(value >> (8 * i));
}

// Where the fields this file needs lie in the two ELF classes.
struct Layout {
    bool is64;
    int word;      // size of an address or offset
    int ehsize;    // file header
    int phentsize; // one program header
    int shentsize; // one section header
    int phoff, shoff, phentsizeAt, phnum, shentsizeAt, shnum, shstrndx;
    int shName, shType, shOffset, shSize, shAddralign;
};
constexpr Layout Elf32{false, 4, 52, 32, 40, 28, 32, 42, 44, 46, 48, 50, 0, 4, 16, 20, 32};
constexpr Layout Elf64{true, 8, 64, 56, 64, 32, 40, 54, 56, 58, 60, 62, 0, 4, 24, 32, 48};

// The parts of an ELF program the packer reads, each checked to lie in the file.
struct Elf {
    const Layout* layout;
    std::uint64_t shoff;
    std::uint64_t shnum;
    std::uint64_t shstrndx;
    std::uint64_t namesOffset; // the section name table
    std::uint64_t namesSize;

    std::uint64_t Header(std::uint64_t index) const { return shoff + index * layout->shentsize; }
};

// The signature is not tested here; ProgramKindOf does that before it calls.
Elf ParseElf(const QByteArray& data) {
    const Bytes b{data};
    if (!b.Has(0, 16))
        throw PackError(QStringLiteral("truncated ELF file"));
    const auto cls = static_cast<std::uint8_t>(data[4]);
    const auto order = static_cast<std::uint8_t>(data[5]);
    if (cls != 1 && cls != 2)
        throw PackError(QStringLiteral("ELF file of unknown class %1").arg(cls));
    if (order == 2)
        throw PackError(QStringLiteral("big-endian ELF program; only little-endian programs "
                                       "are packed"));
    if (order != 1)
        throw PackError(QStringLiteral("ELF file of unknown byte order %1").arg(order));
    const Layout& l = cls == 2 ? Elf64 : Elf32;
    if (!b.Has(0, std::uint64_t(l.ehsize)))
        throw PackError(QStringLiteral("truncated ELF file"));

    switch (b.Get(16, 2)) {
    case EtExec:
        break;
    case EtDyn: {
        // A position-independent program names its interpreter; a shared
        // library (same file type) does not.
        const std::uint64_t phoff = b.Get(l.phoff, l.word);
        const std::uint64_t phnum = b.Get(l.phnum, 2);
        // The loop below steps by the layout's size, so a file with another entry size would be
        // misread. Without program headers the size is not looked at, and the file is refused
        // below for want of an interpreter.
        if (phnum != 0 && b.Get(l.phentsizeAt, 2) != std::uint64_t(l.phentsize))
            throw PackError(QStringLiteral("ELF file with program headers of an unknown size"));
        if (!b.Has(phoff, phnum * l.phentsize))
            throw PackError(QStringLiteral("truncated ELF file: its program headers lie past "
                                           "its end"));
        bool interpreter = false;
        for (std::uint64_t i = 0; i < phnum; ++i)
            interpreter = interpreter || b.Get(phoff + i * l.phentsize, 4) == PtInterp;
        if (!interpreter)
            throw PackError(QStringLiteral("shared library, not a program"));
        break;
    }
    case EtRel:
        throw PackError(QStringLiteral("ELF object file, not a program"));
    case EtCore:
        throw PackError(QStringLiteral("core dump, not a program"));
    default:
        throw PackError(QStringLiteral("ELF file of type %1, not a program").arg(b.Get(16, 2)));
    }

    Elf elf{&l, b.Get(l.shoff, l.word), b.Get(l.shnum, 2), b.Get(l.shstrndx, 2), 0, 0};
    // Extended numbering stores a zero count here, so such files are refused as well.
    if (elf.shoff == 0 || elf.shnum == 0)
        throw PackError(QStringLiteral("no section table, so no section can be added"));
    if (b.Get(l.shentsizeAt, 2) != std::uint64_t(l.shentsize))
        throw PackError(QStringLiteral("section headers of an unknown size"));
    if (!b.Has(elf.shoff, elf.shnum * l.shentsize))
        throw PackError(QStringLiteral("truncated ELF file: its section table lies past its "
                                       "end"));
    if (elf.shstrndx == 0 || elf.shstrndx >= elf.shnum)
        throw PackError(QStringLiteral("no section name table"));
    const std::uint64_t names = elf.Header(elf.shstrndx);
    elf.namesOffset = b.Get(names + l.shOffset, l.word);
    elf.namesSize = b.Get(names + l.shSize, l.word);
    if (b.Get(names + l.shType, 4) != ShtStrtab || !b.Has(elf.namesOffset, elf.namesSize))
        throw PackError(QStringLiteral("damaged section name table"));
    return elf;
}

bool IsWindowsProgram(const QByteArray& data) {
    const Bytes b{data};
    if (!b.Has(0, 0x40) || !data.startsWith("MZ"))
        return false;
    const std::uint64_t pe = b.Get(0x3C, 4);
    // 24 bytes are the signature and the 20-byte COFF header, so ProgramKindOf can read the
    // characteristics at 22 and 23 without asking Has again.
    if (!b.Has(pe, 24) || std::memcmp(data.constData() + pe, "PE\0\0", 4) != 0)
        return false;
    return true;
}
} // namespace

ProgramKind ProgramKindOf(const QByteArray& program) {
    // The literal is split because E is a hex digit and would otherwise join the \x7F escape.
    if (program.startsWith("\x7F"
                           "ELF")) {
        ParseElf(program);
        return ProgramKind::Elf;
    }
    if (IsWindowsProgram(program)) {
        const Bytes b{program};
        // COFF file header characteristics, after the "PE\0\0" signature.
        const std::uint64_t characteristics = b.Get(b.Get(0x3C, 4) + 4 + 18, 2);
        // Tested before the executable mark, which a DLL normally carries too.
        if (characteristics & 0x2000)
            throw PackError(QStringLiteral("Windows DLL, not a program"));
        if (!(characteristics & 0x0002))
            throw PackError(QStringLiteral("Windows file not marked executable"));
        return ProgramKind::Windows;
    }
    throw PackError(QStringLiteral("not a program: neither an ELF nor a Windows executable"));
}

bool HasFirmwareSection(const QByteArray& data) {
    return FirmwareSectionOffset(data) >= 0;
}

qsizetype FirmwareSectionOffset(const QByteArray& data) {
    const Elf elf = ParseElf(data);
    const Layout& l = *elf.layout;
    const Bytes b{data};
    const QByteArray wanted(FirmwareSectionName, sizeof FirmwareSectionName);
    for (std::uint64_t i = 0; i < elf.shnum; ++i) {
        const std::uint64_t name = b.Get(elf.Header(i) + l.shName, 4);
        if (name < elf.namesSize && b.Has(elf.namesOffset + name, std::uint64_t(wanted.size())) &&
            data.mid(qsizetype(elf.namesOffset + name), wanted.size()) == wanted)
            return qsizetype(b.Get(elf.Header(i) + l.shOffset, l.word));
    }
    return -1;
}

ProgramWithSection AddFirmwareSection(const QByteArray& data, const QByteArray& content) {
    const Elf elf = ParseElf(data);
    const Layout& l = *elf.layout;
    const Bytes b{data};
    // The new count must stay below 0xFF00 (65280): 65278 sections can take one more, 65279
    // cannot.
    if (elf.shnum + 1 >= ShnLoreserve)
        throw PackError(QStringLiteral("too many sections to add one"));

    // The section table usually ends the file; then it is rewritten in place
    // instead of being left behind as dead bytes.
    const std::uint64_t tableSize = elf.shnum * l.shentsize;
    // For example, 30 headers of 64 bytes at 9000 end at 10920; if the file is 10920 bytes long,
    // the copy is cut back to 9000.
    const bool tableAtEnd = elf.shoff + tableSize == std::uint64_t(data.size());
    // Nothing of the program may lie in what is cut off.
    for (std::uint64_t i = 0; tableAtEnd && i < elf.shnum; ++i) {
        const std::uint64_t h = elf.Header(i);
        // A NOBITS section takes no room in the file, so its offset and size say nothing about
        // bytes that would be lost.
        if (b.Get(h + l.shType, 4) != ShtNobits &&
            b.Get(h + l.shOffset, l.word) + b.Get(h + l.shSize, l.word) > elf.shoff)
            throw PackError(QStringLiteral("sections overlap the section table"));
    }
    QByteArray out = data.left(qsizetype(tableAtEnd ? elf.shoff : data.size()));

    // The old name table stays where it is, unused; strip drops it.
    const std::uint64_t names = std::uint64_t(out.size());
    // The old names come first and unchanged, so the name offsets in the existing section headers
    // stay valid.
    out.append(data.mid(qsizetype(elf.namesOffset), qsizetype(elf.namesSize)));
    // The new name starts where the old table ended: after 200 bytes of names it sits at 200, and
    // the table grows by 14 to 214.
    const std::uint64_t nameIndex = elf.namesSize;
    out.append(FirmwareSectionName, sizeof FirmwareSectionName); // with its zero
    const std::uint64_t namesSize = std::uint64_t(out.size()) - names;

    ProgramWithSection result;
    result.contentOffset = out.size();
    out.append(content);

    // Aligns the section table to the word size: at 1003 with 8-byte words, 5 zeros lead to 1008.
    // The outer remainder turns a full word of padding into none.
    out.append(int((l.word - out.size() % l.word) % l.word), '\0');
    const std::uint64_t shoff = std::uint64_t(out.size());
    out.append(data.mid(qsizetype(elf.shoff), qsizetype(tableSize)));
    const std::uint64_t namesHeader = shoff + elf.shstrndx * l.shentsize;
    Put(out, namesHeader + l.shOffset, l.word, names);
    Put(out, namesHeader + l.shSize, l.word, namesSize);

    const std::uint64_t header = std::uint64_t(out.size());
    // The fields not set below stay zero; without flags or an address the section is not loaded.
    out.append(l.shentsize, '\0');
    Put(out, header + l.shName, 4, nameIndex);
    Put(out, header + l.shType, 4, ShtProgbits);
    Put(out, header + l.shOffset, l.word, std::uint64_t(result.contentOffset));
    Put(out, header + l.shSize, l.word, std::uint64_t(content.size()));
    Put(out, header + l.shAddralign, l.word, 1);

    // The name table keeps its index and the program headers their place, so these two fields are
    // what changes in the file header.
    Put(out, l.shoff, l.word, shoff);
    Put(out, l.shnum, 2, elf.shnum + 1);
    result.file = out;
    return result;
}
