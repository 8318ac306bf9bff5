// lp_FormatNumber: the table, fenced in by canaries, and a cross-check
// against the C library's printf over many combinations.
#include <gtest/gtest.h>

#include <stdio.h>

#include <array>

#include "console.h"
#include "console_cases.h"
#include "test_text.h"

namespace {

using console_cases::NumberCase;

// Canaries on each side of the 256-character field. A write that lands more than 16 bytes outside
// it is beyond what they can show.
constexpr size_t fence = 16;
// A stray write of this very value would go unnoticed, so it should stay a character that the
// formatter has no reason to produce.
constexpr char canary = '\xA5';

// The field's text, or a note on the first canary that was overwritten.
struct Fenced {
    // Holds what lp_FormatNumber returned, even when text is a note instead of the field.
    int32_t length;
    std::string text;
};

// Runs lp_FormatNumber in the middle of a canary-filled buffer. Errors come back as text, so a
// caller that compares the text with the expected field fails with the note in its message.
Fenced format_fenced(uint32_t value, uint32_t base, int32_t negative, int32_t width,
                     int32_t left_adjust, char pad_char, int32_t upper_case) {
    std::array<char, fence + 256 + fence> buffer;
    buffer.fill(canary);
    char* field = buffer.data() + fence;
    const int32_t length = lp_FormatNumber(field, value, base, negative, width, left_adjust,
                                           pad_char, upper_case);
    // Checked before length is used as a bound and a string size. The minimum is 1 because even
    // the value 0 yields the digit "0".
    if (length < 1 || length > 256) return {length, "length out of the buffer"};
    for (size_t i = 0; i < buffer.size(); ++i) {
        // The unused rest of the field must keep its canaries too. For "-42" the length is 3, so
        // positions 3 to 255 have to be untouched, which also rules out a terminating NUL.
        const bool inside = i >= fence && i < fence + static_cast<size_t>(length);
        if (!inside && buffer[i] != canary)
            return {length, "wrote at position " + std::to_string(static_cast<long>(i - fence))};
    }
    return {length, std::string(field, static_cast<size_t>(length))};
}

class NumberTable : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberTable, WritesExactlyTheField) {
    const NumberCase& row = GetParam();
    const Fenced result = format_fenced(row.value, row.base, row.negative, row.width,
                                        row.left_adjust, row.pad_char, row.upper_case);
    EXPECT_EQ(escaped(result.text), escaped(text_of(row.text)));
    EXPECT_EQ(result.length, static_cast<int32_t>(row.text.size));
}

INSTANTIATE_TEST_SUITE_P(Rows, NumberTable, testing::ValuesIn(console_cases::number_cases),
                         [](const testing::TestParamInfo<NumberCase>& info) {
                             return row_name(info.index, text_of(info.param.text));
                         });

// printf agrees on bases 8, 10 and 16: "-" beats "0", "0" puts the zeros
// behind the sign.  Its "*" reads a negative width as "-", so those pass 0;
// it has no "-0", which the format engine never asks for.
std::string printf_field(uint32_t value, uint32_t base, bool negative, int32_t width,
                         bool left_adjust, char pad_char, bool upper_case) {
    // Builds a conversion such as "%-0*lld" for left adjustment, zero padding and base 10; the
    // star takes the width from the argument list.
    std::string conversion = "%";
    if (left_adjust) conversion += "-";
    if (pad_char == '0') conversion += "0";
    conversion += "*ll";
    conversion += base == 8 ? "o" : base == 10 ? "d" : upper_case ? "X" : "x";
    // Widened before the sign is applied, since value is a 32-bit magnitude: 0xFFFFFFFF with
    // negative set becomes -4294967295, which 32 bits cannot hold. This is also why the conversion
    // carries "ll".
    const long long number = negative ? -static_cast<long long>(value) : value;
    // Room for the widest field asked for, 256 characters, and its NUL.
    char text[300];
    snprintf(text, sizeof text, conversion.c_str(), width < 0 ? 0 : width, number);
    return text;
}

TEST(FormatNumber, AgreesWithPrintfOverManyCombinations) {
    const uint32_t values[] = {0,          1,          7,          9,          10,
                               15,         16,         42,         255,        256,
                               0x1F,       12345,      0x7FFFFFFF, 0x80000000, 0x80000001,
                               0x80001000, 0xABCDEF12, 0xFFFFFFFE, 0xFFFFFFFF};
    // 10 and 11 are the lengths of 4294967295 without and with a sign, so the widths around them
    // switch between no padding and a little.
    const int32_t widths[] = {INT32_MIN, -3, 0, 1, 2, 3, 8, 10, 11, 12, 13, 40, 256};
    // Base 2 is left to the table, as the conversions built above cover just these three.
    for (uint32_t base : {8u, 10u, 16u}) {
        for (uint32_t value : values) {
            for (int32_t width : widths) {
                // The sign is tried in base 10 with a nonzero value; in the other cases the bound
                // is 0 and the loop runs once, unsigned.
                for (int negative = 0; negative <= (base == 10 && value != 0 ? 1 : 0); ++negative) {
                    for (int left = 0; left <= 1; ++left) {
                        for (char pad : {' ', '0'}) {
                            for (int upper = 0; upper <= 1; ++upper) {
                                const Fenced got =
                                    format_fenced(value, base, negative, width, left, pad, upper);
                                const std::string want = printf_field(
                                    value, base, negative, width, left, pad, upper);
                                // Fatal, so the first of the 7800 combinations that differs ends
                                // the test instead of flooding the log.
                                ASSERT_EQ(got.text, want)
                                    << "value " << value << " base " << base << " negative "
                                    << negative << " width " << width << " left " << left
                                    << " pad '" << pad << "' upper " << upper;
                            }
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
