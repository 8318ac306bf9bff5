// The chunks lp_Print hands to console_write, caught on their way with the
// linker's --wrap: where each one's characters come from and how many.
#include <gtest/gtest.h>

#include "console.h"
#include "console_cases.h"
#include "fake_platform.h"
#include "low_memory.h"
#include "test_text.h"

namespace {

// The chars pointer is kept for its address alone. It tells the test which memory a chunk came
// from, and the copy in text is what may be read afterwards.
struct Chunk {
    uint32_t context;
    const char* chars;
    int32_t count;
    std::string text;  // copied at once: a field buffer dies with lp_Print's frame
};

// Filled in call order by the wrapper below, which has no other way to reach the test. A test
// clears it before calling lp_Print, or chunks of the previous test would shift the indexes.
std::vector<Chunk> recorded;

}  // namespace

// With --wrap the linker binds this name to the real console_write and sends undefined references
// to console_write to the __wrap_ function. A call from within the object file that defines
// console_write is not redirected.
extern "C" void __real_console_write(uint32_t context, const char* chars, int32_t count);

extern "C" void __wrap_console_write(uint32_t context, const char* chars, int32_t count) {
    // A count of 0 or less is recorded with an empty text and chars is not read; cast to size_t,
    // -1 would ask for a huge copy.
    recorded.push_back({context, chars, count,
                        count > 0 ? std::string(chars, static_cast<size_t>(count)) : ""});
    __real_console_write(context, chars, count);
}

namespace {

using console_cases::ChunkSequenceCase;
using console_cases::Source;

class ChunkSequence : public testing::TestWithParam<ChunkSequenceCase> {};

TEST_P(ChunkSequence, EachPieceIsOneChunkFromItsSource) {
    const ChunkSequenceCase& row = GetParam();
    // The added 1 takes in the terminating NUL, which size leaves out. An empty run at the end of
    // the format points at that NUL, so format_end has to lie behind it for the run to count as
    // inside the format.
    const std::vector<char> format(row.format.data, row.format.data + row.format.size + 1);
    const char* format_end = format.data() + format.size();
    LowMemory memory;
    // The address of this one word serves as the whole argument list, so a row's format may take
    // at most one argument.
    const uint32_t word =
        row.arg.string ? memory.place_string(row.arg.string, strlen(row.arg.string)) : row.arg.word;
    // The last expected chunk tells how the call ends: "ab%257d" expects "ab" and then the fatal
    // message, so it must throw Halted. A row therefore needs at least one chunk.
    const bool halts = row.chunks[row.chunk_count - 1].source == Source::fatal_message;
    SCOPED_TRACE("format " + escaped(text_of(row.format)));

    fake_platform::reset();
    recorded.clear();
    if (halts) {
        EXPECT_THROW(lp_Print(format.data(), &word), fake_platform::Halted);
    } else {
        EXPECT_NO_THROW(lp_Print(format.data(), &word));
    }

    // Fatal on a mismatch, because the loop indexes recorded by the row's count.
    ASSERT_EQ(recorded.size(), row.chunk_count);
    const char* field_buffer = nullptr;
    for (uint32_t i = 0; i < row.chunk_count; ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        const Chunk& chunk = recorded[i];
        const console_cases::ExpectedChunk& expected = row.chunks[i];
        EXPECT_EQ(chunk.context, 0u);
        // Compared apart from the text, since counts of 0 and -1 are both recorded as an empty
        // text.
        ASSERT_EQ(chunk.count, static_cast<int32_t>(expected.text.size));
        EXPECT_EQ(escaped(chunk.text),
                  escaped(text_of(expected.text)));
        const bool in_format = chunk.chars >= format.data() && chunk.chars < format_end;
        switch (expected.source) {
        case Source::format:
            EXPECT_TRUE(in_format) << "a literal run or character was copied";
            break;
        case Source::field_buffer:
            EXPECT_FALSE(in_format);
            // Every field of a call is built in the one buffer.
            if (field_buffer == nullptr) field_buffer = chunk.chars;
            EXPECT_EQ(chunk.chars, field_buffer);
            break;
        case Source::empty_message:
            EXPECT_EQ(chunk.chars, msg_empty);
            break;
        case Source::fatal_message:
            EXPECT_EQ(chunk.chars, msg_print_fatal);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ChunkSequence,
                         testing::ValuesIn(console_cases::chunk_sequence_cases),
                         [](const testing::TestParamInfo<ChunkSequenceCase>& info) {
                             return row_name(info.index, text_of(info.param.format));
                         });

// Two fields in one call share the buffer, and a field longer than a number's
// text still leaves the buffer as one chunk.
TEST(FieldChunks, ShareOneBufferAndGoOutWhole) {
    LowMemory memory;
    const uint32_t words[] = {42, memory.place_string("abc", 3)};
    fake_platform::reset();
    recorded.clear();
    lp_Print("%256d%-200s", words);
    // Each field is preceded by a literal run, here empty, and the format's end adds one more run
    // and the closing message. The fields are therefore chunks 1 and 3 of 0 to 5.
    ASSERT_EQ(recorded.size(), 6u);
    EXPECT_EQ(recorded[1].count, 256);
    EXPECT_EQ(recorded[3].count, 200);
    EXPECT_EQ(recorded[1].chars, recorded[3].chars);
}

}  // namespace
