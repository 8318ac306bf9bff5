// The decoding step on streams made for each case by the crafter.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "kernel_area_checks.h"
#include "loader_harness.h"
#include "lzma_crafter.h"
#include "memory_map.h"

using loader_harness::Board;
using loader_harness::Outcome;
using lzma_crafter::Properties;
using lzma_crafter::StreamCrafter;

namespace {

using Bytes = std::vector<uint8_t>;

// Every kind of symbol: plain and matched literals, matches with short,
// middle and long lengths and distances from the slot table, the align
// bits and the direct bits, short repeats and repeats of all four recent
// distances.  The text avoids the kernel area's fill byte.
StreamCrafter every_symbol_kind(Properties properties = {}) {
    StreamCrafter c(properties);
    c.literals("The quick brown fox jumps over the lazy dog; ");
    c.match(20, 3).literal('!').short_repeat();
    c.literals("Pack my box with five dozen liquor jugs. ");
    c.match(45, 12).repeat(0, 5).literals("0123456789");
    c.match(60, 40).repeat(1, 3).repeat(2, 4).repeat(3, 2).repeat(1, 7);
    c.literals("Sphinx of black quartz, judge my vow. ");
    c.match(180, 273).match(1, 20).short_repeat().literal('.');
    c.match(2, 2).repeat(2, 17).literals("end");
    return c;
}

// The longest prefix of the kernel area that holds the expected output; the
// rest must be untouched.
size_t written_prefix(const Board& board, const Bytes& expected) {
    const auto area = board.kernel_area();
    size_t n = 0;
    while (n < area.size() && n < expected.size() && area[n] == expected[n]) ++n;
    return n;
}

void expect_untouched(const Board& board) { expect_area(board, {}); }

// A successful decoding set up the whole workspace and nothing past it.
void expect_workspace_used(const Board& board) {
    const auto entries = board.workspace();
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(std::all_of(entries.begin(), entries.end(), [](uint32_t p) { return p < 2048; }))
        << "a probability entry was never set";
    EXPECT_EQ(decoder_state.probs, memory_map::workspace_start());
}

Bytes with_compressed(StreamCrafter& c, uint64_t stated, const Bytes& compressed) {
    Bytes payload = lzma_crafter::header(c.properties().byte(), stated);
    payload.insert(payload.end(), compressed.begin(), compressed.end());
    return payload;
}

// The compressed data read as one big-endian number, plus one: the decoder
// ends on the same symbols with a code of 1 instead of 0.
Bytes plus_one(Bytes compressed) {
    for (size_t i = compressed.size(); i-- > 0;) {
        if (++compressed[i] != 0) break;
    }
    return compressed;
}

std::string properties_name(const Properties& p) {
    return "lc" + std::to_string(p.lc) + "_lp" + std::to_string(p.lp) + "_pb" + std::to_string(p.pb);
}

class EveryProperties : public testing::TestWithParam<Properties> {};

TEST_P(EveryProperties, ExactSizeDecodesEverySymbolKind) {
    StreamCrafter c = every_symbol_kind(GetParam());
    Board board(c.payload(c.decoded().size()));
    ASSERT_EQ(board.run(), Outcome::success) << board.wire();
    expect_area(board, c.decoded());
    expect_workspace_used(board);
    // The input span is the decoder's alone: the state words stay put.
    EXPECT_EQ(payload_cursor, board.payload_start() + 13);
    EXPECT_EQ(payload_remaining, board.payload_size() - 13);
}

INSTANTIATE_TEST_SUITE_P(Table, EveryProperties,
                         testing::Values(Properties{0, 0, 0}, Properties{3, 0, 2}, Properties{1, 2, 2},
                                         Properties{8, 0, 0}, Properties{0, 4, 4}, Properties{4, 3, 1},
                                         Properties{8, 4, 4}),
                         [](const auto& info) { return properties_name(info.param); });

TEST(Decoding, TheWorkspaceEndsWhereItsSizeSays) {
    // Entries the decoder sets up, by lc + lp: 0, 3 (the reference payload's
    // lc 1, lp 2), 3 again (lc 3, lp 0) and 12, the largest.
    const std::pair<Properties, size_t> cases[] = {
        {{0, 0, 0}, 2614}, {{1, 2, 2}, 7990}, {{3, 0, 2}, 7990}, {{8, 4, 4}, 3147574}};
    for (const auto& [properties, entries] : cases) {
        StreamCrafter c(properties);
        c.end_marker();
        Board board(c.payload(1));
        ASSERT_EQ(board.run(), Outcome::success);
        // Every entry set and the canary behind the last one intact.
        EXPECT_EQ(board.workspace().size(), entries) << properties_name(properties);
        expect_workspace_used(board);
        EXPECT_TRUE(board.canaries_intact()) << properties_name(properties);
    }
}

TEST(Decoding, NothingBehindTheStatedSizeIsRead) {
    StreamCrafter c = every_symbol_kind();
    const Bytes expected = c.decoded();
    const size_t needed = c.bytes_read();
    Bytes trailing = c.finish();
    ASSERT_EQ(trailing.size(), needed);
    trailing.insert(trailing.end(), {0xFF, 0x00, 0x13, 0x37});
    const Bytes with_marker = c.end_marker().finish();
    Bytes corrupted_marker = with_marker;
    corrupted_marker.back() ^= 0x55;
    // Behind the last needed byte: an end marker, a corrupted one, bytes of
    // any value, or the marker cut off up to the last needed byte.
    const Bytes marker_cut(with_marker.begin(), with_marker.begin() + static_cast<ptrdiff_t>(needed));
    for (const Bytes& compressed : {with_marker, corrupted_marker, trailing, marker_cut}) {
        Board board(with_compressed(c, expected.size(), compressed));
        ASSERT_EQ(board.run(), Outcome::success);
        expect_area(board, expected);
    }
    // One byte fewer is one that the decoder needs.
    Board board(with_compressed(c, expected.size(), Bytes(marker_cut.begin(), marker_cut.end() - 1)));
    EXPECT_EQ(board.run(), Outcome::data_error);
}

TEST(Decoding, StatedSizeSmallerStopsAtTheLimitAnywhere) {
    // Every limit, so that some fall inside matches and repeats of every length.
    StreamCrafter c = every_symbol_kind();
    const Bytes& full = c.decoded();
    for (size_t limit = 1; limit < full.size(); ++limit) {
        Board board(c.payload(limit));
        ASSERT_EQ(board.run(), Outcome::success) << "limit " << limit;
        // The kernel area is exactly limit bytes: the canary behind it shows a write past it.
        expect_area(board, Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(limit)));
    }
}

TEST(Decoding, EndMarkerBeforeTheStatedSizeEndsTheOutput) {
    StreamCrafter c = every_symbol_kind();
    c.end_marker();
    for (const uint64_t extra : {1u, 1000u}) {
        Board board(c.payload(c.decoded().size() + extra));
        ASSERT_EQ(board.run(), Outcome::success);
        expect_area(board, c.decoded());
    }
}

TEST(Decoding, EndMarkerAsTheFirstSymbolWritesNothing) {
    StreamCrafter c;
    c.end_marker();
    Board board(c.payload(64));
    ASSERT_EQ(board.run(), Outcome::success);
    expect_untouched(board);
    expect_workspace_used(board);
}

TEST(Decoding, FiveBytesOrFewerAreADataError) {
    StreamCrafter c;
    c.literals("xyz");
    const Bytes full = c.finish();
    for (size_t length = 0; length <= 5; ++length) {
        Board board(with_compressed(c, 3, Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(length))));
        ASSERT_EQ(board.run(), Outcome::data_error) << length << " bytes";
        EXPECT_EQ(board.wire(), loader_harness::data_error_transcript);
        expect_untouched(board);
    }
}

TEST(Decoding, EveryCutStreamIsADataErrorKeepingWhatWasWritten) {
    // The crafter flushes no byte that the decoder does not read, so every
    // cut is noticed; what was written before stays.
    StreamCrafter c = every_symbol_kind();
    const Bytes full = c.finish();
    const Bytes& expected = c.decoded();
    size_t previous = 0;
    for (size_t length = 0; length < full.size(); ++length) {
        Board board(with_compressed(c, expected.size(), Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(length))));
        ASSERT_EQ(board.run(), Outcome::data_error) << "cut to " << length << " bytes";
        const size_t written = written_prefix(board, expected);
        ASSERT_LT(written, expected.size()) << "cut to " << length;
        expect_area(board, Bytes(expected.begin(), expected.begin() + static_cast<ptrdiff_t>(written)));
        EXPECT_GE(written, previous) << "a longer input gave less output";
        previous = written;
    }
    EXPECT_GT(previous, expected.size() / 2) << "a late cut should keep most of the output";
}

TEST(Decoding, FinalRangeCheckNeedsTheLastByte) {
    // Literals until the last bit leaves the range below 2^24: the decoder
    // can decode every symbol but has no byte for its final renormalisation.
    StreamCrafter c;
    c.literals("final");
    while (!c.ends_in_renormalisation()) c.literal(static_cast<uint8_t>('a' + c.decoded().size() % 26));
    Bytes full = c.finish();
    {
        Board board(with_compressed(c, c.decoded().size(), full));
        ASSERT_EQ(board.run(), Outcome::success);
    }
    full.pop_back();
    Board board(with_compressed(c, c.decoded().size(), full));
    ASSERT_EQ(board.run(), Outcome::data_error);
    // The SDK tries each symbol near the end of the input before writing it,
    // so the last literal is not written either.
    expect_area(board, Bytes(c.decoded().begin(), c.decoded().end() - 1));
}

struct SymbolCase {
    const char* name;
    std::function<void(StreamCrafter&)> symbols;
    Outcome outcome;
    std::string_view kernel_area;  // what the kernel area holds afterwards
};

void PrintTo(const SymbolCase& s, std::ostream* out) { *out << s.name; }

class Symbols : public testing::TestWithParam<SymbolCase> {};

TEST_P(Symbols, DistancesAreBoundedByTheBytesWritten) {
    const SymbolCase& s = GetParam();
    StreamCrafter c;
    s.symbols(c);
    Board board(c.payload(c.decoded().size() + 4));
    ASSERT_EQ(board.run(), s.outcome) << board.wire();
    expect_area(board, to_bytes(s.kernel_area));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Symbols,
    testing::Values(
        SymbolCase{"short_repeat_first", [](StreamCrafter& c) { c.short_repeat(); }, Outcome::data_error, ""},
        SymbolCase{"literal_then_short_repeat", [](StreamCrafter& c) { c.literal('A').short_repeat().end_marker(); },
                   Outcome::success, "AA"},
        SymbolCase{"match_distance_2_after_one_literal", [](StreamCrafter& c) { c.literal('A').match(2, 5); },
                   Outcome::data_error, "A"},
        SymbolCase{"match_distance_1_after_one_literal", [](StreamCrafter& c) { c.literal('A').match(1, 5).end_marker(); },
                   Outcome::success, "AAAAAA"},
        SymbolCase{"match_first", [](StreamCrafter& c) { c.match(1, 2); }, Outcome::data_error, ""},
        SymbolCase{"repeat_first_length_2", [](StreamCrafter& c) { c.repeat(0, 2); }, Outcome::data_error, ""},
        SymbolCase{"repeat_first_length_273", [](StreamCrafter& c) { c.repeat(0, 273); }, Outcome::data_error, ""},
        SymbolCase{"repeat_of_the_fourth_distance_first", [](StreamCrafter& c) { c.repeat(3, 9); },
                   Outcome::data_error, ""},
        SymbolCase{"match_back_to_the_first_byte", [](StreamCrafter& c) { c.literals("abc").match(3, 4).end_marker(); },
                   Outcome::success, "abcabca"},
        SymbolCase{"match_one_before_the_first_byte", [](StreamCrafter& c) { c.literals("abc").match(4, 4); },
                   Outcome::data_error, "abc"},
        SymbolCase{"initial_distances_are_1", [](StreamCrafter& c) { c.literal('z').repeat(3, 3).end_marker(); },
                   Outcome::success, "zzzz"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decoding, TheHeadersDictionarySizeHasNoEffect) {
    // Distances far beyond the stated dictionary, after more output than it holds.
    StreamCrafter c;
    for (int i = 0; i < 600; ++i) c.literals("dictionary? ");
    c.match(7000, 50).repeat(0, 30).match(4097, 10);
    for (const uint32_t dictionary : {0u, 4096u, 5000u}) {
        Board board(c.payload(c.decoded().size(), dictionary));
        ASSERT_EQ(board.run(), Outcome::success) << "dictionary size " << dictionary;
        expect_area(board, c.decoded());
    }
}

// Where the SDK (9.22) refuses malformed streams that an older decoder took.
TEST(DecodingSdkStrictness, NonzeroFirstCompressedByteIsADataError) {
    StreamCrafter c;
    c.literals("first byte");
    Bytes compressed = c.finish();
    ASSERT_EQ(compressed[0], 0);
    for (unsigned first = 1; first <= 255; ++first) {
        compressed[0] = static_cast<uint8_t>(first);
        Board board(with_compressed(c, c.decoded().size(), compressed));
        ASSERT_EQ(board.run(), Outcome::data_error) << first;
        expect_untouched(board);
    }
}

TEST(DecodingSdkStrictness, EndMarkerMustLeaveTheCodeAtZero) {
    StreamCrafter c;
    c.literals("marker").end_marker();
    const Bytes nonzero_code = plus_one(c.finish());
    Board with_marker(with_compressed(c, 100, nonzero_code));
    EXPECT_EQ(with_marker.run(), Outcome::data_error);
    // The output was complete when the marker was judged.
    expect_area(with_marker, c.decoded());

    // Ending at the stated size instead, the code is not judged.
    StreamCrafter limit;
    limit.literals("marker");
    Board at_size(with_compressed(limit, limit.decoded().size(), plus_one(limit.finish())));
    EXPECT_EQ(at_size.run(), Outcome::success);
    expect_area(at_size, limit.decoded());
}

TEST(KernelSize, OutsideOneToTheLinkAddressIsADataErrorBeforeAnyWrite) {
    StreamCrafter c;
    c.literals("size").end_marker();
    for (const uint64_t stated : {0ull, memory_map::max_kernel_size + 1ull, 0xFFFFFFFFull,
                                  0xFFFFFFFFFFFFFFFFull, 0x100000000ull}) {
        Board board(c.payload(stated));
        ASSERT_EQ(board.run(), Outcome::data_error) << stated;
        expect_untouched(board);
        const auto entries = board.workspace();
        EXPECT_TRUE(std::all_of(entries.begin(), entries.end(),
                                [](uint32_t p) { return p == loader_harness::workspace_fill; }))
            << "the decoder ran";
    }
}

TEST(KernelSize, TheLargestSizeEndsBelowTheLinkAddress) {
    EXPECT_EQ(memory_map::max_kernel_size, 33550336u);
    EXPECT_EQ(memory_map::kernel_address + memory_map::max_kernel_size, 0x82000000u);
    StreamCrafter c;
    c.literal('k').match(1, 273).end_marker();
    Board board(c.payload(memory_map::max_kernel_size));
    ASSERT_EQ(board.run(), Outcome::success);
    ASSERT_EQ(board.kernel_area().size(), memory_map::max_kernel_size);
    expect_area(board, c.decoded());
}

}  // namespace
