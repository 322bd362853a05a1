#pragma once
// The program files the packer puts a firmware record into, and how the record
// goes in: into an ELF program as a section of its own, which `strip` keeps
// (appended bytes it drops); onto a Windows program appended after its end.
#include <QByteArray>

// Name of the section that carries the record in an ELF program. Not a debug
// section name, so that neither `strip` nor `strip --strip-debug` removes it.
inline constexpr char FirmwareSectionName[] = ".f20.firmware";

enum class ProgramKind { Elf, Windows };

// The kind of program `program` holds. Throws PackError with the reason alone
// (the caller names the file) for anything else: text, raw data, an ELF object
// file, shared library or core dump, a big-endian or truncated ELF file, one
// without a section table, a Windows DLL.
ProgramKind ProgramKindOf(const QByteArray& program);

// True when the ELF program already has a section named FirmwareSectionName.
bool HasFirmwareSection(const QByteArray& elf);
// Where the content of the ELF program's section FirmwareSectionName starts,
// or -1 when it has none.
qsizetype FirmwareSectionOffset(const QByteArray& elf);

struct ProgramWithSection {
    QByteArray file;
    qsizetype contentOffset = 0; // where the section's content starts in `file`
};

// `elf` (accepted by ProgramKindOf) with a non-loaded section named
// FirmwareSectionName holding `content`. The program's loaded part is left
// byte for byte; the new section, an extended section name table and the new
// section table follow it.
ProgramWithSection AddFirmwareSection(const QByteArray& elf, const QByteArray& content);
