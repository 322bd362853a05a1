#include "update/CertificateTable.h"

#include <cstring>

namespace {
// PE/COFF layout (Microsoft's PE format): the DOS header's pointer to the PE
// signature, the COFF header after it, then the optional header.
constexpr std::uint64_t PeOffsetField = 0x3C;
constexpr std::uint64_t DosHeaderSize = 0x40;
constexpr std::uint64_t SignatureSize = 4;
constexpr std::uint64_t CoffHeaderSize = 20;
constexpr std::uint64_t SectionCountField = 2;  // in the COFF header
constexpr std::uint64_t OptionalSizeField = 16; // in the COFF header
constexpr std::uint64_t SectionHeaderSize = 40;
constexpr std::uint16_t Pe32Magic = 0x10B;
constexpr std::uint16_t Pe32PlusMagic = 0x20B;
// Where NumberOfRvaAndSizes and the data directories lie in the optional header.
constexpr std::uint64_t Pe32DirectoryCount = 92, Pe32Directories = 96;
constexpr std::uint64_t Pe32PlusDirectoryCount = 108, Pe32PlusDirectories = 112;
constexpr std::uint64_t SecurityDirectory = 4;
constexpr std::uint64_t DirectoryEntrySize = 8;

constexpr std::uint64_t WinCertificateHeaderSize = 8;
constexpr std::uint16_t WinCertRevision2 = 0x0200;
constexpr std::uint16_t WinCertTypePkcsSignedData = 0x0002;

// Little-endian fields, each read only after Has() says it lies in the bytes.
struct Fields {
    std::span<const std::uint8_t> bytes;

    bool Has(std::uint64_t offset, std::uint64_t count) const {
        return offset <= bytes.size() && count <= bytes.size() - offset;
    }
    std::uint64_t Get(std::uint64_t offset, int width) const {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = value << 8 | bytes[offset + std::uint64_t(i)];
        return value;
    }
};

std::uint64_t AlignUp(std::uint64_t value) {
    return (value + CertificateAlignment - 1) / CertificateAlignment * CertificateAlignment;
}
} // namespace

CertificateTable LocateCertificateTable(std::span<const std::uint8_t> head,
                                        std::uint64_t fileSize) {
    const Fields f{head};
    if (!f.Has(0, DosHeaderSize) || head[0] != 'M' || head[1] != 'Z')
        return {};
    const std::uint64_t pe = f.Get(PeOffsetField, 4);
    if (!f.Has(pe, SignatureSize + CoffHeaderSize) ||
        std::memcmp(head.data() + pe, "PE\0\0", SignatureSize) != 0)
        return {};
    const std::uint64_t coff = pe + SignatureSize;
    const std::uint64_t optional = coff + CoffHeaderSize;
    const std::uint64_t optionalSize = f.Get(coff + OptionalSizeField, 2);
    if (!f.Has(optional, 2))
        return {};
    const std::uint64_t magic = f.Get(optional, 2);
    if (magic != Pe32Magic && magic != Pe32PlusMagic)
        return {};
    const bool plus = magic == Pe32PlusMagic;
    const std::uint64_t countAt = optional + (plus ? Pe32PlusDirectoryCount : Pe32DirectoryCount);
    const std::uint64_t entry = optional + (plus ? Pe32PlusDirectories : Pe32Directories) +
                                SecurityDirectory * DirectoryEntrySize;
    // A header too short to hold the security directory names no table.
    if (entry + DirectoryEntrySize > optional + optionalSize || !f.Has(entry, DirectoryEntrySize) ||
        f.Get(countAt, 4) <= SecurityDirectory)
        return {};
    const std::uint64_t offset = f.Get(entry, 4); // a file offset, not an address
    const std::uint64_t size = f.Get(entry + 4, 4);
    if (offset == 0 && size == 0)
        return {};
    const std::uint64_t headersEnd =
        optional + optionalSize + f.Get(coff + SectionCountField, 2) * SectionHeaderSize;
    CertificateTable table{CertificateTable::State::Damaged, offset, size};
    if (offset < headersEnd || offset % CertificateAlignment != 0 ||
        size < WinCertificateHeaderSize || size > MaxCertificateTableSize || offset > fileSize ||
        size != fileSize - offset)
        return table;
    table.state = CertificateTable::State::Present;
    return table;
}

bool CertificateEntriesValid(std::span<const std::uint8_t> table) {
    const Fields f{table};
    if (table.empty())
        return false;
    for (std::uint64_t at = 0; at < table.size();) {
        if (!f.Has(at, WinCertificateHeaderSize))
            return false;
        const std::uint64_t length = f.Get(at, 4); // header included
        if (length < WinCertificateHeaderSize || !f.Has(at, length) ||
            f.Get(at + 4, 2) != WinCertRevision2 || f.Get(at + 6, 2) != WinCertTypePkcsSignedData)
            return false;
        // The next entry starts aligned; the last may end the table unpadded.
        at = AlignUp(at + length);
    }
    return true;
}
