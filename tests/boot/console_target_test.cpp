// The console's table of cases, run against the target build: each routine
// of the linked image called in the board simulator.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "console_cases.h"
#include "test_text.h"

using namespace boardsim;
using namespace console_cases;

namespace {

const std::filesystem::path linked_image = std::filesystem::path(QUARNEL_BUILD_DIR) / "loader.link.elf";

// Test data lives in RAM that the loader itself never uses before its move.
constexpr uint32_t data_area = 0x80400000;
constexpr uint32_t field_area = 0x80500000;
// Guard bytes on each side of the 256-byte field, filled with the canary value so that a write
// just outside the formatted text shows up as a changed byte.
constexpr uint32_t canary_size = 64;
constexpr uint8_t canary = 0xA5;

// GoogleTest builds a new fixture for each test, so the board is loaded afresh and placement
// restarts at data_area. Within one test the cases share both.
class TargetConsole : public testing::Test {
protected:
    void SetUp() override {
        board_.load_linked_image(linked_image);
        // The range covers the field and both guards, 0x804FFFC0 up to 0x80500140, so a small
        // overrun lands in the canaries and is caught by comparing them.
        board_.allow_writes({field_area - canary_size, field_area + 256 + canary_size});
    }

    // Places bytes (and a NUL) in the data area; returns their address.
    uint32_t place(std::string_view bytes) {
        const uint32_t at = next_;
        std::vector<uint8_t> data(bytes.begin(), bytes.end());
        data.push_back(0);
        board_.write(at, data);
        // Rounds the size up to a multiple of four so that next_ stays word-aligned: "abcd" takes
        // 5 bytes with its NUL and advances next_ by 8.
        next_ += (uint32_t(data.size()) + 3) & ~3u;
        return at;
    }

    std::string wire() const { return {board_.uart_bytes().begin(), board_.uart_bytes().end()}; }

    Board board_;
    uint32_t next_ = data_area;
};

}  // namespace

TEST_F(TargetConsole, ConsoleWriteSendsEachChunkAsTheTableSays) {
    for (const ChunkCase& c : chunk_cases) {
        // Both contexts must give the same output, so a routine that let this argument affect what
        // it sends would fail on one of them.
        for (const uint32_t context : {0u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(testing::Message() << '"' << text_of(c.chunk) << "\" count " << c.count);
            const uint32_t chunk = place(text_of(c.chunk));
            const uint32_t args[] = {context, chunk, static_cast<uint32_t>(c.count)};
            const RunResult result = board_.call("console_write", args);
            ASSERT_EQ(result.end, End::returned) << result.message;
            // The comparison is with this case's text alone, so uart_bytes() has to hold only the
            // output of the latest call.
            EXPECT_EQ(wire(), text_of(c.wire));
            // Each character reaches the transmit register sign-extended.
            EXPECT_EQ(board_.uart_words(), sign_extended_words(text_of(c.wire)));
        }
    }
}

TEST_F(TargetConsole, FormatNumberFillsExactlyItsFieldInsideCanaries) {
    for (const NumberCase& c : number_cases) {
        SCOPED_TRACE(testing::Message() << c.value << " base " << c.base << " width " << c.width);
        // Refilled for every case, because the text left by the previous one would otherwise break
        // the canary checks.
        board_.write(field_area - canary_size, std::vector<uint8_t>(256 + 2 * canary_size, canary));
        const uint32_t args[] = {field_area,
                                 c.value,
                                 c.base,
                                 static_cast<uint32_t>(c.negative),
                                 static_cast<uint32_t>(c.width),
                                 static_cast<uint32_t>(c.left_adjust),
                                 static_cast<uint8_t>(c.pad_char),
                                 static_cast<uint32_t>(c.upper_case)};
        const RunResult result = board_.call("lp_FormatNumber", args);
        ASSERT_EQ(result.end, End::returned) << result.message;
        // Stops the test on a mismatch, before the expected size is used to split the area into
        // text and guard.
        ASSERT_EQ(result.v0, c.text.size);
        const std::vector<uint8_t> field = board_.read(field_area, c.text.size);
        EXPECT_EQ(std::string(field.begin(), field.end()), text_of(c.text));
        const std::vector<uint8_t> before = board_.read(field_area - canary_size, canary_size);
        // Starts right after the text and runs to the end of the upper guard, 310 bytes for a text
        // of 10. Even a terminating NUL written there would fail the check.
        const std::vector<uint8_t> after =
            board_.read(field_area + c.text.size, 256 + canary_size - c.text.size);
        EXPECT_EQ(before, std::vector<uint8_t>(before.size(), canary));
        EXPECT_EQ(after, std::vector<uint8_t>(after.size(), canary));
        EXPECT_TRUE(board_.uart_bytes().empty());
    }
}

TEST_F(TargetConsole, PrintSendsEachFormatOrHaltsOnTheLimit) {
    for (const FormatCase& c : format_cases) {
        SCOPED_TRACE(testing::Message() << '"' << text_of(c.format) << '"');
        std::vector<uint8_t> words;
        for (uint32_t i = 0; i < c.arg_count; ++i) {
            // A string argument is placed in memory first and its address becomes the word;
            // otherwise the word is used as it is.
            const uint32_t word = c.args[i].string ? place(c.args[i].string) : c.args[i].word;
            // Low byte first, as a little-endian target reads it: 0x12345678 is stored as 78 56 34
            // 12.
            for (int b = 0; b < 4; ++b) words.push_back(uint8_t(word >> (8 * b)));
        }
        const uint32_t format = place(text_of(c.format));
        // Taken only after the format and all strings are placed, since each place() moves next_.
        const uint32_t arg_words = next_;
        board_.write(arg_words, words);
        next_ += uint32_t(words.size()) + 4;
        // The second argument is the address of the packed words, not the values themselves.
        const uint32_t args[] = {format, arg_words};
        const RunResult result = board_.call("lp_Print", args);
        ASSERT_EQ(result.end, c.ending == Ending::halts ? End::halted : End::returned)
            << result.message;
        // Checked for halting cases too, so the text sent before the halt has to match as well.
        EXPECT_EQ(wire(), with_carriage_returns(text_of(c.sent)));
    }
}
