// The status-frame decoder against a model written from the frame format alone (body in a
// growing vector, bit-serial CRC), byte by byte; and frames built by the simulated unit's
// encoder, which the decoder must accept exactly at their closing flag.
#include "FuzzSupport.h"
#include "monitor/FrameDecoder.h"
#include "sim/unit/UnitSim.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::uint8_t Flag = 0x7E;
constexpr std::uint8_t Escape = 0x7D;

// Each data bit enters the low end of the register; a bit falling out of the top brings in
// the polynomial. The same function as the table form, computed the long way.
std::uint16_t BitSerialCrc(const std::uint8_t* data, std::size_t length) {
    std::uint16_t r = 0;
    for (std::size_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = r & 0x8000;
            r = static_cast<std::uint16_t>((r << 1) | ((data[i] >> bit) & 1));
            if (top)
                r ^= 0x1021;
        }
    }
    return r;
}

struct ModelDecoder {
    bool escape = false;
    bool inFrame = false;
    std::vector<std::uint8_t> body;

    void Store(std::uint8_t b) {
        body.push_back(b);
        if (body.size() >= 512) { // overlong: dropped unchecked
            escape = false;
            inFrame = false;
        }
    }

    FrameEnd Feed(std::uint8_t b) {
        if (escape) {
            escape = false;
            if (inFrame)
                Store(b ^ 0x20);
            return FrameEnd::None;
        }
        if (!inFrame) {
            if (b == Flag) {
                inFrame = true;
                body.clear();
            }
            return FrameEnd::None;
        }
        if (b == Escape) {
            escape = true;
        } else if (b == Flag) {
            if (!body.empty()) {
                inFrame = false;
                escape = false;
                if (body.size() < 3) // no room for contents and a CRC: not a frame
                    return FrameEnd::None;
                const std::size_t n = body.size() - 2;
                return BitSerialCrc(body.data(), n) == (body[n] | body[n + 1] << 8)
                           ? FrameEnd::Valid
                           : FrameEnd::BadCrc;
            }
        } else {
            Store(b);
        }
        return FrameEnd::None;
    }
};

// A stream of frames from the unit's encoder mixed with raw bytes, so that valid frames,
// frames cut short and frames closed by junk all occur.
std::vector<std::uint8_t> MixedStream(FuzzedDataProvider& in) {
    std::vector<std::uint8_t> stream;
    while (in.remaining_bytes() > 0 && stream.size() < 8192) {
        const std::uint8_t choice = in.ConsumeIntegral<std::uint8_t>();
        const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 600);
        const std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(length);
        if (choice < 160) {
            const f20sim::Bytes frame = f20sim::EncodeStatusFrame(bytes);
            stream.insert(stream.end(), frame.begin(), frame.end());
        } else {
            stream.insert(stream.end(), bytes.begin(), bytes.end());
        }
    }
    return stream;
}

void CompareWithModel(const std::vector<std::uint8_t>& stream) {
    FrameDecoder decoder;
    decoder.Reset();
    ModelDecoder model;
    for (std::uint8_t b : stream) {
        FUZZ_CHECK(decoder.Decode(b) == model.Feed(b));
        FUZZ_CHECK(decoder.InFrame() == model.inFrame);
        if (model.inFrame)
            FUZZ_CHECK(decoder.Count() == model.body.size());
    }
}

// A fresh decoder, a few extra opening flags, then one encoded frame: accepted at its last
// byte when the body (contents and CRC) is 3 to 511 bytes, never before; otherwise ignored.
void RoundTrip(FuzzedDataProvider& in) {
    const unsigned extraFlags = in.ConsumeIntegralInRange<unsigned>(0, 3);
    const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 520);
    const std::vector<std::uint8_t> contents = in.ConsumeBytes<std::uint8_t>(length);
    std::vector<std::uint8_t> stream(extraFlags, Flag);
    const f20sim::Bytes frame = f20sim::EncodeStatusFrame(contents);
    stream.insert(stream.end(), frame.begin(), frame.end());

    const bool valid = contents.size() >= 1 && contents.size() + 2 <= 511;
    FrameDecoder decoder;
    decoder.Reset();
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const bool accepted = decoder.DecodeByte(stream[i]);
        FUZZ_CHECK(accepted == (valid && i + 1 == stream.size()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool checked = [] {
        const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
        FUZZ_CHECK(BitSerialCrc(check, 9) == 0xBEEF);
        FUZZ_CHECK(FrameCrc16(check, 9) == 0xBEEF);
        return true;
    }();
    (void)checked;

    // The input as it is: any byte sequence the line may carry.
    CompareWithModel(std::vector<std::uint8_t>(data, data + size));

    FuzzedDataProvider in(data, size);
    RoundTrip(in);
    CompareWithModel(MixedStream(in));
    // Both implementations of the CRC agree on any bytes.
    FUZZ_CHECK(FrameCrc16(data, size) == BitSerialCrc(data, size));
    return 0;
}
