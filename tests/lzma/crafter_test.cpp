// The crafter checked against the SDK's own one-call decoder, so that the
// loader's tests do not rest on the crafter alone.
#include <gtest/gtest.h>

#include <random>

#include "LzmaDec.h"
#include "lzma_crafter.h"
#include "sdk_heap.h"

using lzma_crafter::Properties;
using lzma_crafter::StreamCrafter;

namespace {

using Bytes = std::vector<uint8_t>;

struct SdkResult {
    SRes result;
    ELzmaStatus status;
    Bytes output;
};

// The payload is a 13-byte header, five properties bytes and then the eight-byte size, followed by
// the compressed data. It must hold at least those 13 bytes, or the input length wraps around. The
// size field is not read here: output_size alone sets the limit.
SdkResult sdk_decode(const Bytes& payload, size_t output_size) {
    SdkResult r{};
    r.output.resize(output_size);
    // Both lengths go in as capacities and come back as counts, which is why the output is trimmed
    // after the call.
    SizeT output_length = output_size;
    SizeT input_length = payload.size() - 13;
    r.result = LzmaDecode(r.output.data(), &output_length, payload.data() + 13, &input_length, payload.data(),
                          LZMA_PROPS_SIZE, LZMA_FINISH_END, &r.status, &sdk_heap);
    r.output.resize(output_length);
    return r;
}

// Random valid symbols: every reference stays within the bytes written.
TEST(Crafter, RandomSymbolsDecodeAsTheCrafterSays) {
    std::mt19937 random(1234);
    for (int round = 0; round < 200; ++round) {
        const Properties p{static_cast<unsigned>(random() % 9), static_cast<unsigned>(random() % 5),
                           static_cast<unsigned>(random() % 5)};
        StreamCrafter c(p);
        const bool end_marker = random() % 2;
        const int symbols = 1 + static_cast<int>(random() % 400);
        // With one byte always written first, the remainders by written below never divide by
        // zero.
        c.literal(static_cast<uint8_t>(random()));
        for (int i = 0; i < symbols; ++i) {
            const uint32_t written = static_cast<uint32_t>(c.decoded().size());
            // Lengths run from 2 to 273, the whole range an LZMA match can code.
            const uint32_t length = 2 + static_cast<uint32_t>(random() % 272);
            switch (random() % 5) {
                case 0: c.literal(static_cast<uint8_t>(random())); break;
                case 1: c.match(1 + static_cast<uint32_t>(random() % written), length); break;
                case 2: c.short_repeat(); break;
                // Safe at any point after the first literal: the recent distances start at 1, and
                // later ones come from matches that were themselves in bounds.
                case 3: c.repeat(static_cast<unsigned>(random() % 4), length); break;
                default: c.literal(c.decoded()[random() % written]);
            }
        }
        if (end_marker) c.end_marker();
        ASSERT_EQ(c.finish().size(), c.bytes_read()) << "round " << round;
        const SdkResult r = sdk_decode(c.payload(c.decoded().size()), c.decoded().size());
        ASSERT_EQ(r.result, SZ_OK) << "round " << round;
        EXPECT_EQ(r.status, end_marker ? LZMA_STATUS_FINISHED_WITH_MARK : LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK)
            << "round " << round << ": the flushed code must be zero";
        ASSERT_EQ(r.output, c.decoded()) << "round " << round;
    }
}

TEST(Crafter, FinishCanBeCalledBetweenSymbols) {
    StreamCrafter c;
    c.literals("abc");
    const Bytes first = c.finish();
    // Finishing must leave the coder's state alone, so a second call gives the same bytes and the
    // match below still continues the stream.
    EXPECT_EQ(c.finish(), first);
    c.match(3, 3);
    EXPECT_EQ(sdk_decode(c.payload(6), 6).output, (Bytes{'a', 'b', 'c', 'a', 'b', 'c'}));
}

TEST(Crafter, HeaderIsLittleEndian) {
    // After the properties byte come four bytes of dictionary size, 00 00 20 00, then eight of
    // output size, starting 32 2E 9C.
    EXPECT_EQ(lzma_crafter::header(0x6D, 0x009C2E32, 0x00200000),
              (Bytes{0x6D, 0x00, 0x00, 0x20, 0x00, 0x32, 0x2E, 0x9C, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // The byte is (pb * 5 + lp) * 9 + lc: here (2 * 5 + 2) * 9 + 1 = 109, and below (4 * 5 + 4) *
    // 9 + 8 = 224.
    EXPECT_EQ((Properties{1, 2, 2}.byte()), 0x6D);
    EXPECT_EQ((Properties{8, 4, 4}.byte()), 0xE0);
}

}  // namespace
