// The xz project's .lzma conformance files, judged by the loader's rules
// (which differ from a general decoder's on sizes and end markers).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "kernel_area_checks.h"
#include "loader_harness.h"

using loader_harness::Board;
using loader_harness::Outcome;

namespace {

struct PeerCase {
    const char* file;
    Outcome outcome;
    std::string_view kernel_area;  // what the kernel area holds, fill byte aside
};

void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.file; }

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PeerFiles : public testing::TestWithParam<PeerCase> {};

TEST_P(PeerFiles, JudgedByTheLoadersRules) {
    const PeerCase& c = GetParam();
    const std::filesystem::path path = std::filesystem::path(XZ_LZMA_DIR) / c.file;
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path << " is missing";
    Board board(read_file(path));
    ASSERT_EQ(board.run(), c.outcome) << board.wire();
    expect_area(board, to_bytes(c.kernel_area));
}

INSTANTIATE_TEST_SUITE_P(
    XzFiles, PeerFiles,
    testing::Values(
        PeerCase{"good-known_size-without_eopm.lzma", Outcome::success, "Hello\nWorld!\n"},
        // The marker stands behind the stated size and is not read.
        PeerCase{"good-known_size-with_eopm.lzma", Outcome::success, "Hello\nWorld!\n"},
        // A size that is not stated becomes 0xFFFFFFFF, which the loader refuses.
        PeerCase{"good-unknown_size-with_eopm.lzma", Outcome::data_error, ""},
        PeerCase{"bad-unknown_size-without_eopm.lzma", Outcome::data_error, ""},
        // An early end marker ends the output; the 14th byte keeps its value.
        PeerCase{"bad-too_big_size-with_eopm.lzma", Outcome::success, "Hello\nWorld!\n"},
        // Decoding stops at the stated size: a literal, a short repeat or the
        // rest of a match behind it is never read.
        PeerCase{"bad-too_small_size-without_eopm-1.lzma", Outcome::success, "Hello\nWorld!"},
        PeerCase{"bad-too_small_size-without_eopm-2.lzma", Outcome::success, "Hel"},
        PeerCase{"bad-too_small_size-without_eopm-3.lzma", Outcome::success, "Hello\nYel"}),
    [](const auto& info) {
        std::string name = info.param.file;
        name = name.substr(0, name.find('.'));
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

}  // namespace
