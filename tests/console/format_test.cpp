// lp_Print and the host console_printf, end to end onto the fake UART.
#include <gtest/gtest.h>

#include "console.h"
#include "console_cases.h"
#include "fake_platform.h"
#include "low_memory.h"
#include "test_text.h"

namespace {

using console_cases::Ending;
using console_cases::FormatCase;

class FormatTable : public testing::TestWithParam<FormatCase> {};

// Format, argument words and strings each sit in memory of exactly their
// size, so a read past any of them faults or trips ASan; the field buffer
// is on lp_Print's stack, where ASan sees any write past its 256 bytes.
TEST_P(FormatTable, SendsTheFormattedText) {
    const FormatCase& row = GetParam();
    const std::vector<char> format(row.format.data, row.format.data + row.format.size + 1);
    LowMemory memory;
    std::vector<uint32_t> words;
    words.reserve(row.arg_count);  // no spare capacity behind the last word
    for (uint32_t i = 0; i < row.arg_count; ++i) {
        const console_cases::FormatArg& arg = row.args[i];
        words.push_back(arg.string ? memory.place_string(arg.string, strlen(arg.string))
                                   : arg.word);
    }
    SCOPED_TRACE("format " + escaped(text_of(row.format)));

    fake_platform::reset(1);
    if (row.ending == Ending::halts) {
        EXPECT_THROW(lp_Print(format.data(), words.data()), fake_platform::Halted);
    } else {
        EXPECT_NO_THROW(lp_Print(format.data(), words.data()));
    }
    EXPECT_EQ(escaped(fake_platform::wire()), escaped(with_carriage_returns(text_of(row.sent))));
}

INSTANTIATE_TEST_SUITE_P(Rows, FormatTable, testing::ValuesIn(console_cases::format_cases),
                         [](const testing::TestParamInfo<FormatCase>& info) {
                             return row_name(info.index, text_of(info.param.format));
                         });

TEST(ConsolePrintf, LaysOutItsArgumentsAsWords) {
    LowMemory memory;
    const uint32_t name = memory.place_string("quarnel", 7);
    fake_platform::reset();
    console_printf("%d|%u|%c|%s|%x\n", -1, 7u, 'x', name, static_cast<uint8_t>(0xFE));
    EXPECT_EQ(fake_platform::wire(), "-1|7|x|quarnel|fe\n\r");
}

TEST(ConsolePrintf, PrintsTheLoaderMessages) {
    fake_platform::reset();
    console_printf("Decompressing kernel... ");
    console_printf("done!\n");
    console_printf("Starting kernel at %08x...\n\n", 0x80001000u);
    EXPECT_EQ(fake_platform::wire(),
              "Decompressing kernel... done!\n\rStarting kernel at 80001000...\n\r\n\r");
}

}  // namespace
