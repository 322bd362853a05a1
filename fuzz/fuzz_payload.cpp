// The payload locator: on any program bytes against a model of the record format, the file
// and in-memory entry points alike; and pack then locate, which must give the image back.
#include "BuildSettings.h"
#include "FuzzSupport.h"
#include "pack/Packer.h"
#include "update/Payload.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace {

// The record as its own description gives it, written out apart from the program's reader:
// the marker, then the 32-bit length and check fields; a payload no longer than the flash.
constexpr qsizetype RecordFieldsBytes = 5 + 4 + 4;
constexpr std::uint64_t MaxPayloadBytes = 524288;

struct Expected {
    bool found = false;
    QByteArray image;
    bool damaged = false;
};

// CRC-32 bit by bit, as zlib defines it: the table-driven one must agree.
std::uint32_t BitwiseCrc32(const QByteArray& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Where a signed Windows program's certificate table starts, by the PE format: -1 for none
// (not a PE file, or a zero security directory), -2 for one that is not where or what a
// signature's table must be (past the headers, aligned to 8, ending the file, at most 1 MiB,
// WIN_CERTIFICATE entries of revision 2.0 and type 2, each within it).
qsizetype ModelTable(const QByteArray& f) {
    const auto has = [&f](std::uint64_t at, std::uint64_t width) {
        return at + width >= at && at + width <= std::uint64_t(f.size());
    };
    const auto le = [&f](std::uint64_t at, int width) {
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i)
            v = v << 8 | static_cast<std::uint8_t>(f[qsizetype(at) + i]);
        return v;
    };
    if (!has(0, 64) || f[0] != 'M' || f[1] != 'Z')
        return -1;
    const std::uint64_t pe = le(0x3C, 4);
    if (!has(pe, 24) || f.mid(qsizetype(pe), 4) != QByteArray("PE\0\0", 4))
        return -1;
    const std::uint64_t opt = pe + 24;
    const std::uint64_t optSize = le(pe + 20, 2);
    if (!has(opt, 2) || (le(opt, 2) != 0x10B && le(opt, 2) != 0x20B))
        return -1;
    const bool plus = le(opt, 2) == 0x20B;
    const std::uint64_t entry = opt + (plus ? 112 : 96) + 32;
    if (entry + 8 > opt + optSize || !has(entry, 8) || le(opt + (plus ? 108 : 92), 4) <= 4)
        return -1;
    const std::uint64_t at = le(entry, 4);
    const std::uint64_t size = le(entry + 4, 4);
    if (at == 0 && size == 0)
        return -1;
    if (at < opt + optSize + le(pe + 6, 2) * 40 || at % 8 != 0 || size < 8 || size > 1048576 ||
        at + size != std::uint64_t(f.size()))
        return -2;
    for (std::uint64_t e = at; e < at + size; e = (e + le(e, 4) + 7) / 8 * 8) {
        if (!has(e, 8) || le(e, 4) < 8 || !has(e, le(e, 4)) || le(e + 4, 2) != 0x0200 ||
            le(e + 6, 2) != 2)
            return -2;
    }
    return qsizetype(at);
}

// A signed program is searched up to its certificate table; a damaged table is a damaged
// record. Otherwise the first "HTRSX" decides: a record whose 32-bit length exceeds 524,288 or
// whose length fields or payload run past the end counts as absent, and no later marker is looked
// at; so does one whose check field is neither 0 nor the image's CRC-32 (damaged).
Expected Model(const QByteArray& whole) {
    const qsizetype table = ModelTable(whole);
    if (table == -2)
        return {false, {}, true};
    const QByteArray file = table >= 0 ? whole.left(table) : whole;
    const qsizetype at = file.indexOf(QByteArrayLiteral("HTRSX"));
    if (at < 0 || file.size() - at < RecordFieldsBytes)
        return {};
    std::uint64_t length = 0;
    for (int i = 3; i >= 0; --i)
        length = length << 8 | static_cast<std::uint8_t>(file[at + 5 + i]);
    if (length > MaxPayloadBytes ||
        static_cast<std::uint64_t>(file.size() - at - RecordFieldsBytes) < length)
        return {};
    Expected e{true, file.mid(at + RecordFieldsBytes, static_cast<qsizetype>(length))};
    for (qsizetype j = 0; j < e.image.size(); ++j)
        e.image[j] = static_cast<char>(static_cast<std::uint8_t>(e.image[j]) ^
                                       static_cast<std::uint8_t>(((j % 256) ^ MaskXor) + MaskAdd));
    std::uint32_t check = 0;
    for (int i = 3; i >= 0; --i)
        check = check << 8 | static_cast<std::uint8_t>(file[at + 9 + i]);
    if (check != 0 && check != BitwiseCrc32(e.image))
        return {false, {}, true};
    return e;
}

void CheckFirmwareImage(const CarriedFirmware& result, const Expected& e) {
    const Firmware* found = result.Found();
    FUZZ_CHECK((found != nullptr) == e.found);
    FUZZ_CHECK(result.Damaged() == e.damaged);
    // Exactly the image, nothing of another record or of the program around it.
    FUZZ_CHECK((found ? found->Image() : QByteArray()) == e.image);
    FUZZ_CHECK(!found || found->Crc() == BitwiseCrc32(e.image));
}

CarriedFirmware Locate(const QByteArray& file) {
    return LocatePayload(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(file.constData()), std::size_t(file.size())));
}

void AnyProgram(const QByteArray& file) {
    const Expected e = Model(file);
    CheckFirmwareImage(Locate(file), e);

    const QString path = ScratchFile(QStringLiteral("program"));
    WriteScratch(path, file);
    CheckFirmwareImage(LocatePayload(path), e);
}

// A program of any bytes before and after the packer's record. Where the program holds no
// marker of its own before the record, the record is the one found.
void PackThenLocate(FuzzedDataProvider& in) {
    const auto prefixSize = in.ConsumeIntegralInRange<std::size_t>(0, 2048);
    const auto suffixSize = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    const auto imageSize = in.ConsumeIntegralInRange<std::size_t>(0, 4096);
    const std::string prefix = in.ConsumeBytesAsString(prefixSize);
    const std::string suffix = in.ConsumeBytesAsString(suffixSize);
    const std::string image = in.ConsumeBytesAsString(imageSize);

    const QByteArray imageBytes = QByteArray::fromStdString(image);
    const QByteArray record = BuildPayloadRecord(imageBytes);
    const QByteArray head = QByteArray::fromStdString(prefix);
    const QByteArray file = head + record + QByteArray::fromStdString(suffix);
    // A head that names a certificate table makes another program: AnyProgram's.
    if (file.indexOf(PayloadMarker()) != head.size() || ModelTable(file) != -1)
        return;
    CheckFirmwareImage(Locate(file), Expected{true, imageBytes});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray file(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    AnyProgram(file);
    FuzzedDataProvider in(data, size);
    PackThenLocate(in);
    return 0;
}
