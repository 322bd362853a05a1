#pragma once
// The certificate table of a signed Windows program (Authenticode): the
// signing tool appends it after everything else in the file, the firmware
// record included, and names it in the PE header's security directory. The
// record search ends where the table starts.
#include <cstddef>
#include <cstdint>
#include <span>

// The signing tool pads the program to this before the table, and every entry
// of the table starts on it.
inline constexpr std::size_t CertificateAlignment = 8;
// Far beyond a signature with its chain and a timestamp (a few KiB); a larger
// table is not one a signing tool of ours made.
inline constexpr std::uint64_t MaxCertificateTableSize = 1024 * 1024;

struct CertificateTable {
    enum class State {
        None,    // not a Windows program, or one without a signature
        Present, // named by the header, lying at the file's end
        Damaged, // named by the header but not where or what a table must be
    };
    State state = State::None;
    std::uint64_t offset = 0; // where it starts in the file, when present
    std::uint64_t size = 0;
};

// What the PE header in `head` (the file's first bytes, its headers among them)
// says of the certificate table of a file of `fileSize` bytes. A table counts
// as present only when it lies after the headers, starts aligned, ends the
// file and is at most MaxCertificateTableSize; one named otherwise is
// damaged. A file that is not a Windows program has none.
CertificateTable LocateCertificateTable(std::span<const std::uint8_t> head, std::uint64_t fileSize);

// True when `table` (the table's bytes, as LocateCertificateTable placed
// them) is a run of Authenticode signatures: WIN_CERTIFICATE entries of
// revision 2.0 and type PKCS#7 signed data, each within the table, each
// starting aligned, together filling it.
bool CertificateEntriesValid(std::span<const std::uint8_t> table);
