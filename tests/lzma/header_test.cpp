// The header step and payload_next_byte.
#include <gtest/gtest.h>

#include "loader_harness.h"
#include "lzma_crafter.h"
#include "memory_map.h"
#include "steps.h"

using loader_harness::Board;
using loader_harness::Outcome;
using lzma_crafter::header;

namespace {

// A payload that is only a header and a few bytes of compressed data.
std::vector<uint8_t> payload_with_header(uint8_t properties, uint64_t size,
                                         uint32_t dictionary = 1u << 20) {
    // The header takes 13 bytes: one for the properties, four for the dictionary size and eight
    // for the stated size. Three more follow, so payload_remaining is 3 after the header step and
    // not 0.
    std::vector<uint8_t> bytes = header(properties, size, dictionary);
    bytes.insert(bytes.end(), {0x00, 0x11, 0x22});
    return bytes;
}

// Cursor and count must move together: 13 bytes forward and 13 fewer remaining. This holds for
// accepted and for refused properties alike, as the header is read whole before the properties are
// judged.
void expect_cursor_past_header(const Board& board) {
    EXPECT_EQ(payload_cursor, board.payload_start() + 13);
    EXPECT_EQ(payload_remaining, board.payload_size() - 13);
}

struct PropertiesCase {
    uint8_t byte;
    uint32_t lc, lp, pb;
};

// int{c.byte} makes the stream print a number and not a character. The suite below also takes its
// test names from this text, such as 0x5d, so it must stay free of punctuation and differ from
// case to case.
void PrintTo(const PropertiesCase& c, std::ostream* out) { *out << "0x" << std::hex << int{c.byte}; }

class AcceptedProperties : public testing::TestWithParam<PropertiesCase> {};

TEST_P(AcceptedProperties, SplitIntoTheStateWords) {
    const PropertiesCase c = GetParam();
    // Dictionary size and stated size must not matter: vary both.
    for (const uint32_t dictionary : {0u, 0x1000u, 0xFFFFFFFFu}) {
        // The low half of this size has four different bytes, so kernel_size shows both which half
        // was kept and in what order its bytes were joined.
        Board board(payload_with_header(c.byte, 0x0102030405060708ull, dictionary));
        ASSERT_EQ(board.run_header(), Outcome::success) << board.wire();
        EXPECT_EQ(decoder_state.lc, c.lc);
        EXPECT_EQ(decoder_state.lp, c.lp);
        EXPECT_EQ(decoder_state.pb, c.pb);
        EXPECT_EQ(decoder_state.probs, nullptr) << "probs belongs to the decoding step";
        EXPECT_EQ(kernel_size, 0x05060708u);
        expect_cursor_past_header(board);
    }
}

// One byte packs the three values as (pb * 5 + lp) * 9 + lc. For 0x5D, which is 93: 93 = 10 * 9 +
// 3 gives lc 3, then 10 = 2 * 5 + 0 gives lp 0 and pb 2. 0xE0, which is 224, has all three at
// their maximum.
INSTANTIATE_TEST_SUITE_P(Table, AcceptedProperties,
                         testing::Values(PropertiesCase{0x00, 0, 0, 0}, PropertiesCase{0x08, 8, 0, 0},
                                         PropertiesCase{0x09, 0, 1, 0}, PropertiesCase{0x2C, 8, 4, 0},
                                         PropertiesCase{0x2D, 0, 0, 1}, PropertiesCase{0x5D, 3, 0, 2},
                                         PropertiesCase{0x6D, 1, 2, 2}, PropertiesCase{0xE0, 8, 4, 4}),
                         [](const auto& info) { return testing::PrintToString(info.param); });

TEST(HeaderStep, EveryPropertiesTripleRoundTrips) {
    // These ranges give 5 * 5 * 9 = 225 triples, one for each byte from 0 to 224.
    for (uint32_t pb = 0; pb <= 4; ++pb)
        for (uint32_t lp = 0; lp <= 4; ++lp)
            for (uint32_t lc = 0; lc <= 8; ++lc) {
                const uint8_t byte = lzma_crafter::Properties{lc, lp, pb}.byte();
                Board board(payload_with_header(byte, 1));
                ASSERT_EQ(board.run_header(), Outcome::success) << int{byte};
                EXPECT_EQ(decoder_state.lc, lc) << int{byte};
                EXPECT_EQ(decoder_state.lp, lp) << int{byte};
                EXPECT_EQ(decoder_state.pb, pb) << int{byte};
            }
}

TEST(HeaderStep, PropertiesFrom225UpAreRefusedAfterTheWholeHeader) {
    // 225 is (5 * 5 + 0) * 9 + 0, the first byte whose pb would be 5. The counter is wider than
    // the byte it stands for because a uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (unsigned byte = 225; byte <= 255; ++byte) {
        Board board(payload_with_header(static_cast<uint8_t>(byte), 0x009C2E32));
        ASSERT_EQ(board.run_header(), Outcome::properties_refused) << byte << ": " << board.wire();
        EXPECT_EQ(board.wire(), loader_harness::properties_transcript);
        // The harness clears decoder_state before each run, so zeros mean that no part of a
        // refused byte was stored. Byte 230, for one, would otherwise leave lc at 5.
        EXPECT_EQ(decoder_state.lc, 0u);
        EXPECT_EQ(decoder_state.lp, 0u);
        EXPECT_EQ(decoder_state.pb, 0u);
        EXPECT_EQ(kernel_size, 0x009C2E32u) << "the size is stored before the test";
        expect_cursor_past_header(board);
    }
}

TEST(HeaderStep, RefusedPropertiesNeverReachTheDecoding) {
    // The halt arrives as an exception out of read_payload_header, which skips decode_kernel. The
    // stated size of 16 gives a 16-byte kernel area, and its fill must survive whole.
    Board board(payload_with_header(0xE1, 16));
    ASSERT_EQ(board.run(), Outcome::properties_refused);
    EXPECT_EQ(decoder_state.probs, nullptr);
    for (uint8_t byte : board.kernel_area()) ASSERT_EQ(byte, loader_harness::kernel_fill);
    EXPECT_TRUE(board.canaries_intact());
}

struct SizeCase {
    const char* name;
    std::array<uint8_t, 8> bytes;
    uint32_t kernel_size;
};

TEST(HeaderStep, KernelSizeIsTheLowHalfLittleEndian) {
    const SizeCase cases[] = {
        {"reference payload", {0x32, 0x2E, 0x9C, 0x00, 0x00, 0x00, 0x00, 0x00}, 10235442},
        {"byte 5 least significant", {0x01, 0x02, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00}, 16974337},
        {"high half ignored", {0x32, 0x2E, 0x9C, 0x00, 0x01, 0x00, 0x00, 0x00}, 10235442},
        {"all ones, size not stated", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
        {"zero", {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"top bit of every byte", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 0x80808080},
    };
    for (const SizeCase& c : cases) {
        // Spelled out byte by byte, so the expected order does not depend on header(). The second
        // case reads 01 02 03 01 as 0x01030201, which is 16974337.
        std::vector<uint8_t> payload{0x6D, 0x00, 0x00, 0x20, 0x00};
        payload.insert(payload.end(), c.bytes.begin(), c.bytes.end());
        payload.push_back(0x00);
        Board board(payload);
        ASSERT_EQ(board.run_header(), Outcome::success) << c.name;
        EXPECT_EQ(kernel_size, c.kernel_size) << c.name;
        expect_cursor_past_header(board);
    }
}

TEST(HeaderStep, LeavesTheCursorOnTheCompressedData) {
    // A header-only payload: nothing remains for the decoding.
    Board header_only(header(0x5D, 5));
    // With 13 bytes in all, the cursor ends one past the buffer, where it may be compared but not
    // read.
    ASSERT_EQ(header_only.run_header(), Outcome::success);
    EXPECT_EQ(payload_remaining, 0u);
    EXPECT_EQ(payload_cursor, header_only.payload_start() + 13);
    EXPECT_EQ(payload_cursor, memory_map::payload_end());
}

TEST(PayloadNextByte, ReturnsZeroExtendedBytesAndAdvances) {
    const std::vector<uint8_t> bytes{0x6D, 0x00, 0x00, 0x80, 0x9C, 0xFF};
    payload_cursor = bytes.data();
    // The count is set apart from the real length, so only one decrement per call takes it from
    // 100 to 94.
    payload_remaining = 100;
    std::vector<uint32_t> read;
    for (size_t i = 0; i < bytes.size(); ++i) read.push_back(payload_next_byte());
    // 0x80, 0x9C and 0xFF have their top bit set: a signed byte would come back as 0xFFFFFF80 and
    // the like.
    EXPECT_EQ(read, (std::vector<uint32_t>{0x6D, 0x00, 0x00, 0x80, 0x9C, 0xFF}));
    EXPECT_EQ(payload_cursor, bytes.data() + bytes.size());
    EXPECT_EQ(payload_remaining, 100u - bytes.size());
}

TEST(PayloadNextByte, NeverConsultsTheCount) {
    const uint8_t byte = 0x42;
    payload_cursor = &byte;
    // With nothing remaining the byte is still read and the unsigned count wraps from 0 to
    // 0xFFFFFFFF, so a caller has to test the count before the call.
    payload_remaining = 0;
    EXPECT_EQ(payload_next_byte(), 0x42u);
    EXPECT_EQ(payload_remaining, 0xFFFFFFFFu);
}

}  // namespace
