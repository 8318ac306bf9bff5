// Streams as a real encoder (the SDK's own) writes them decode exactly.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "LzmaEnc.h"
#include "kernel_area_checks.h"
#include "loader_harness.h"
#include "lzma_crafter.h"
#include "sdk_heap.h"

using loader_harness::Board;
using loader_harness::Outcome;

namespace {

using Bytes = std::vector<uint8_t>;

// Returns a complete payload, header and compressed data. The header states the real size even
// when an end marker is written too, so the decoder has both ways to stop.
Bytes encode(const Bytes& data, int lc, int lp, int pb, bool end_marker, int level) {
    CLzmaEncProps props;
    // This has to come first, since it overwrites every field with defaults; what is set
    // afterwards replaces them, and the encoder derives the rest from the level.
    LzmaEncProps_Init(&props);
    props.level = level;
    props.lc = lc;
    props.lp = lp;
    props.pb = pb;
    props.dictSize = 1u << 16;
    props.numThreads = 1;
    // Noise does not shrink, so the buffer is larger than the input: 300000 bytes get 451024. The
    // encoder reports an error if its output does not fit.
    Bytes compressed(data.size() + data.size() / 2 + 1024);
    SizeT compressed_size = compressed.size();
    Byte properties[LZMA_PROPS_SIZE];
    SizeT properties_size = LZMA_PROPS_SIZE;
    const SRes result = LzmaEncode(compressed.data(), &compressed_size, data.data(), data.size(), &props,
                                   properties, &properties_size, end_marker ? 1 : 0, nullptr, &sdk_heap, &sdk_heap);
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(result, SZ_OK);
    compressed.resize(compressed_size);
    // A power of two: the encoder writes the dictionary size as given.
    Bytes payload = lzma_crafter::header(properties[0], data.size(), props.dictSize);
    // The encoder's five properties bytes must match the start of the crafted header, which ties
    // the crafter's layout to the SDK's.
    EXPECT_TRUE(std::equal(properties, properties + LZMA_PROPS_SIZE, payload.begin()));
    payload.insert(payload.end(), compressed.begin(), compressed.end());
    return payload;
}

// Text, runs, noise and repeats far apart: every coding path of the encoder.
Bytes sample_data(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data;
    const std::string words[] = {"kernel ", "loader ", "MIPS ", "0x80001000 ", "\n", "cache ", "lzma "};
    while (data.size() < size) {
        switch (random() % 4) {
            case 0:
                for (int i = 0; i < 20; ++i) {
                    const std::string& w = words[random() % 7];
                    data.insert(data.end(), w.begin(), w.end());
                }
                break;
            // A run is 0 to 599 copies of one byte; a run of 0 adds nothing and the loop simply
            // draws again.
            case 1: data.insert(data.end(), random() % 600, static_cast<uint8_t>(random())); break;
            case 2:
                for (int i = 0; i < 300; ++i) data.push_back(static_cast<uint8_t>(random()));
                break;
            default:
                // Until there is enough data to copy from, this choice adds nothing, and the
                // subtraction below cannot wrap.
                if (data.size() > 5000) {
                    const size_t from = random() % (data.size() - 2000);
                    data.insert(data.end(), data.begin() + static_cast<ptrdiff_t>(from),
                                data.begin() + static_cast<ptrdiff_t>(from + 1000));
                }
        }
    }
    // Rounds add whole blocks and usually overshoot, so the last one is cut to give exactly the
    // size asked for.
    data.resize(size);
    return data;
}

struct EncoderCase {
    int lc, lp, pb;
    bool end_marker;
    int level;
};

// Found by gtest through argument-dependent lookup, so a failure shows the settings instead of the
// raw bytes of the struct.
void PrintTo(const EncoderCase& e, std::ostream* out) {
    *out << "lc" << e.lc << " lp" << e.lp << " pb" << e.pb << (e.end_marker ? " with" : " without")
         << " end marker, level " << e.level;
}

class RealEncoder : public testing::TestWithParam<EncoderCase> {};

TEST_P(RealEncoder, DecodesToTheOriginal) {
    const EncoderCase e = GetParam();
    // The seed spells out the settings, 122 for lc 1, lp 2, pb 2, so rows differing only in end
    // marker or level decode the same data. At 300000 bytes it is several times the 65536-byte
    // dictionary.
    const Bytes data = sample_data(300000, static_cast<unsigned>(e.lc * 100 + e.lp * 10 + e.pb));
    Board board(encode(data, e.lc, e.lp, e.pb, e.end_marker, e.level));
    ASSERT_EQ(board.run(), Outcome::success) << board.wire();
    ASSERT_EQ(board.kernel_area().size(), data.size());
    expect_area(board, data);
}

INSTANTIATE_TEST_SUITE_P(Table, RealEncoder,
                         testing::Values(EncoderCase{1, 2, 2, false, 9},  // the reference payload's settings
                                         EncoderCase{1, 2, 2, true, 9}, EncoderCase{3, 0, 2, false, 5},
                                         EncoderCase{3, 0, 2, true, 1}, EncoderCase{0, 0, 0, false, 7},
                                         EncoderCase{8, 4, 4, true, 3}, EncoderCase{4, 1, 3, false, 0}),
                         [](const auto& info) {
                             // Test names must be unique and keep to letters, digits and
                             // underscores; the end marker and level parts tell apart rows with
                             // equal lc, lp and pb.
                             const EncoderCase& e = info.param;
                             return "lc" + std::to_string(e.lc) + "_lp" + std::to_string(e.lp) + "_pb" +
                                    std::to_string(e.pb) + (e.end_marker ? "_end_marker" : "") + "_level" +
                                    std::to_string(e.level);
                         });

TEST(RealEncoderStreams, ALargerStatedSizeNeedsMoreInput) {
    // Without an end marker every input byte is needed: one more byte of
    // stated size runs the input dry.
    const Bytes data = sample_data(50000, 7);
    Bytes payload = encode(data, 1, 2, 2, false, 9);
    // Byte 5 is the lowest byte of the stated size. 50000 is 0xC350, so 0x50 becomes 0x51 without
    // a carry and the header states 50001.
    payload[5] = static_cast<uint8_t>(payload[5] + 1);
    Board board(payload);
    EXPECT_EQ(board.run(), Outcome::data_error);
    // Failing must not cost the bounds: the canaries have to survive a decoding that ends in an
    // error as well.
    EXPECT_TRUE(board.canaries_intact());
}

TEST(RealEncoderStreams, CutsAreDataErrors) {
    const Bytes data = sample_data(50000, 11);
    const Bytes payload = encode(data, 3, 0, 2, false, 9);
    // Keeping 13 bytes leaves the header and no compressed data, and 20 leaves seven compressed
    // bytes, just past the five that start the range decoder. The others stop halfway and one byte
    // short of the end. The header still states 50000 each time.
    for (const size_t keep : {size_t{13}, size_t{20}, payload.size() / 2, payload.size() - 1}) {
        Board board(Bytes(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(keep)));
        EXPECT_EQ(board.run(), Outcome::data_error) << keep;
        EXPECT_TRUE(board.canaries_intact());
    }
}

}  // namespace
