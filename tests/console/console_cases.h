// The console's cases as plain data, so that the host tests and runners that
// execute the target code in a simulator check the very same rows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

namespace console_cases {

// A byte string with its length: NULs inside it count.
struct Bytes {
    const char* data;
    uint32_t size;
};

template <size_t N>
constexpr Bytes bytes(const char (&text)[N]) {
    return {text, N - 1};
}

// Long texts (runs and fields at the 256-character limit), built when compiled.
// Always NUL-terminated, so a Text can also serve as a format or a string.
template <size_t Capacity>
struct Text {
    char data[Capacity + 1] = {};
    uint32_t size = 0;

    constexpr Text& add(const char* text) {
        while (*text != '\0') data[size++] = *text++;
        return *this;
    }
    constexpr Text& repeat(char character, uint32_t times) {
        while (times-- > 0) data[size++] = character;
        return *this;
    }
    constexpr Bytes view() const { return {data, size}; }
};

inline constexpr Bytes fatal_message = bytes("fatal error in lp_Print!");

// ---------------------------------------------------------------------------
// console_write: one chunk and what reaches the wire.  Where count is 0 or
// less the chunk may be anything and must not be read; chunk is empty there
// so that a runner can hand over unreadable memory.

struct ChunkCase {
    Bytes chunk;
    int32_t count;
    Bytes wire;
};

inline constexpr ChunkCase chunk_cases[] = {
    {bytes(""), 0, bytes("")},
    {bytes(""), -1, bytes("")},
    {bytes(""), INT32_MIN, bytes("")},
    {bytes(""), static_cast<int32_t>(0xFFFFFF00u), bytes("")},
    {bytes("\0"), 1, bytes("")},
    {bytes("\0X"), 1, bytes("")},
    {bytes("A"), 1, bytes("A")},
    {bytes("\n"), 1, bytes("\n\r")},
    {bytes("\r"), 1, bytes("\r")},
    {bytes("\r\n"), 2, bytes("\r\n\r")},
    {bytes("a\nb"), 3, bytes("a\n\rb")},
    {bytes("\n\n"), 2, bytes("\n\r\n\r")},
    {bytes("\0\0"), 2, bytes("\0\0")},
    {bytes("  \0"), 3, bytes("  \0")},
    {bytes("\x80"), 1, bytes("\x80")},
    {bytes("done!\n"), 6, bytes("done!\n\r")},
    {bytes("\nSystem halted!\n"), 16, bytes("\n\rSystem halted!\n\r")},
    {fatal_message, 24, fatal_message},
    // A count shorter than the text: only count characters go out.
    {bytes("abc\n"), 3, bytes("abc")},
};

// ---------------------------------------------------------------------------
// lp_FormatNumber: one call, the text it leaves at the start of the buffer
// (its length is the expected result).

struct NumberCase {
    uint32_t value;
    uint32_t base;
    int32_t negative;
    int32_t width;
    int32_t left_adjust;
    char pad_char;
    int32_t upper_case;
    Bytes text;
};

inline constexpr auto number_minus_zeros_256 = Text<256>{}.add("-").repeat('0', 254).add("1");
inline constexpr auto number_left_256 = Text<256>{}.add("1").repeat(' ', 255);
inline constexpr auto number_ones_32 = Text<32>{}.repeat('1', 32);

inline constexpr NumberCase number_cases[] = {
    {0x80001000, 16, 0, 8, 0, '0', 0, bytes("80001000")},
    {42, 10, 1, 5, 0, '0', 0, bytes("-0042")},
    {42, 10, 1, 5, 1, '0', 0, bytes("-42  ")},
    {42, 10, 1, 5, 0, ' ', 0, bytes("  -42")},
    {42, 10, 0, 5, 0, '0', 0, bytes("00042")},
    {42, 10, 0, 5, 1, '0', 0, bytes("42   ")},
    {42, 10, 1, 4, 0, '0', 0, bytes("-042")},
    {42, 10, 1, 3, 0, '0', 0, bytes("-42")},
    {42, 10, 1, 1, 1, ' ', 0, bytes("-42")},
    {0, 10, 0, 0, 0, ' ', 0, bytes("0")},
    {0, 10, 0, 5, 0, '0', 0, bytes("00000")},
    {0, 16, 0, 3, 1, ' ', 0, bytes("0  ")},
    {7, 10, 0, 1, 0, ' ', 0, bytes("7")},
    {12345, 10, 0, 3, 0, ' ', 0, bytes("12345")},
    {42, 10, 0, -5, 0, ' ', 0, bytes("42")},
    {31, 16, 0, 8, 1, '0', 0, bytes("1f      ")},
    {48879, 16, 0, 0, 0, ' ', 1, bytes("BEEF")},
    {48879, 16, 0, 0, 0, ' ', 0, bytes("beef")},
    {10, 16, 0, 2, 0, '0', 1, bytes("0A")},
    {8, 8, 0, 0, 0, ' ', 0, bytes("10")},
    {5, 2, 0, 0, 0, ' ', 0, bytes("101")},
    {5, 2, 0, 8, 0, '0', 0, bytes("00000101")},
    {4294967295u, 2, 0, 0, 0, ' ', 0, number_ones_32.view()},
    {4294967295u, 8, 0, 0, 0, ' ', 0, bytes("37777777777")},
    {4294967295u, 10, 0, 0, 0, ' ', 0, bytes("4294967295")},
    {4294967295u, 16, 0, 0, 0, ' ', 1, bytes("FFFFFFFF")},
    {2147483648u, 10, 1, 0, 0, ' ', 0, bytes("-2147483648")},
    {2147483648u, 10, 1, 8, 0, '0', 0, bytes("-2147483648")},
    {2147483648u, 10, 1, 12, 0, '0', 0, bytes("-02147483648")},
    {2147483648u, 10, 1, 12, 1, '0', 0, bytes("-2147483648 ")},
    {2147483648u, 10, 1, 12, 0, ' ', 0, bytes(" -2147483648")},
    {1, 10, 1, 256, 0, '0', 0, number_minus_zeros_256.view()},
    {1, 10, 0, 256, 1, '0', 0, number_left_256.view()},
    // More rows: upper case leaves other bases alone, a negative
    // width of the smallest integer, and a sign with no digits to pad.
    {255, 10, 0, 0, 0, ' ', 1, bytes("255")},
    {42, 10, 0, INT32_MIN, 1, ' ', 0, bytes("42")},
    {0, 10, 1, 3, 0, '0', 0, bytes("-00")},
};

// ---------------------------------------------------------------------------
// lp_Print: a format and its argument words, the characters handed on to
// console_write (before the carriage returns are added, dropped NULs left
// out), and whether the format ends in the limit failure and Halt.

// One argument word.  A string argument is given as its text: a runner places
// the text in its own memory and passes that address as the word.
struct FormatArg {
    uint32_t word = 0;
    const char* string = nullptr;

    constexpr FormatArg(long long value) : word(static_cast<uint32_t>(value)) {}
    static constexpr FormatArg text(const char* string) {
        FormatArg arg(0);
        arg.string = string;
        return arg;
    }
};

enum class Ending { returns, halts };

struct FormatCase {
    static constexpr size_t max_args = 6;

    Bytes format;
    FormatArg args[max_args] = {0, 0, 0, 0, 0, 0};
    uint32_t arg_count = 0;
    Bytes sent;
    Ending ending = Ending::returns;

    constexpr FormatCase(Bytes format_, std::initializer_list<FormatArg> args_, Bytes sent_,
                         Ending ending_ = Ending::returns)
        : format(format_), sent(sent_), ending(ending_) {
        for (const FormatArg& arg : args_) args[arg_count++] = arg;
    }
};

constexpr FormatArg str(const char* text) { return FormatArg::text(text); }

template <size_t Capacity>
constexpr Text<Capacity + fatal_message.size> then_fatal(const Text<Capacity>& sent) {
    Text<Capacity + fatal_message.size> text;
    text.add(sent.data).add(fatal_message.data);
    return text;
}

inline constexpr auto run_256 = Text<256>{}.repeat('a', 256);
inline constexpr auto run_257 = Text<257>{}.repeat('a', 257);
inline constexpr auto after_number_run_257 = Text<259>{}.add("%d").repeat('a', 257);
inline constexpr auto zeros_then_101 = Text<32>{}.repeat('0', 29).add("101");
inline constexpr auto spaces_then_1 = Text<256>{}.repeat(' ', 255).add("1");
inline constexpr auto bracketed_left_1 = Text<258>{}.add("[1").repeat(' ', 255).add("]");
inline constexpr auto spaces_then_A = Text<256>{}.repeat(' ', 255).add("A");
inline constexpr auto zero_then_spaces = Text<256>{}.add("0").repeat(' ', 255);
inline constexpr auto fatal_alone = then_fatal(Text<0>{});
inline constexpr auto ab_then_fatal = then_fatal(Text<2>{}.add("ab"));
inline constexpr auto one_then_fatal = then_fatal(Text<1>{}.add("1"));

inline constexpr FormatCase format_cases[] = {
    {bytes("Starting kernel at %08x...\n\n"), {0x80001000}, bytes("Starting kernel at 80001000...\n\n")},
    {bytes("abc"), {}, bytes("abc")},
    {bytes(""), {}, bytes("")},
    {bytes("%d"), {-42}, bytes("-42")},
    {bytes("%5d"), {42}, bytes("   42")},
    {bytes("[%-5d]"), {42}, bytes("[42   ]")},
    {bytes("%05d"), {-42}, bytes("-0042")},
    {bytes("[%-05d]"), {-42}, bytes("[-42  ]")},
    {bytes("%005d"), {5}, bytes("00005")},
    {bytes("%0d"), {5}, bytes("5")},
    {bytes("%ld"), {7}, bytes("7")},
    {bytes("[%l-5d]"), {7}, bytes("[7    ]")},
    // These take no word: given none, a runner whose memory ends with the
    // words would catch a read.
    {bytes("%lld"), {}, bytes("ld")},
    {bytes("%-ld"), {}, bytes("ld")},
    {bytes("%-l5d"), {}, bytes("l5d")},
    {bytes("%0-5d"), {}, bytes("-5d")},
    {bytes("%5.2d"), {7}, bytes("    7")},
    {bytes("%.5x"), {0x1F}, bytes("1f")},
    {bytes("%08x"), {0x1F}, bytes("0000001f")},
    {bytes("[%-08x]"), {0x1F}, bytes("[1f      ]")},
    {bytes("%x"), {0xFFFFFFFF}, bytes("ffffffff")},
    {bytes("%X"), {0xABCDEF12}, bytes("ABCDEF12")},
    {bytes("%b"), {5}, bytes("101")},
    {bytes("%032b"), {5}, zeros_then_101.view()},
    {bytes("%o"), {8}, bytes("10")},
    {bytes("%O"), {0xFFFFFFFF}, bytes("37777777777")},
    {bytes("%u"), {0xFFFFFFFF}, bytes("4294967295")},
    {bytes("%D"), {-7}, bytes("-7")},
    {bytes("%d"), {0x80000000}, bytes("-2147483648")},
    {bytes("%c"), {0x141}, bytes("A")},
    {bytes("%3c"), {0x41}, bytes("  A")},
    {bytes("[%-3c]"), {0x41}, bytes("[A  ]")},
    {bytes("%03c"), {0x41}, bytes("  A")},
    {bytes("%c"), {0}, bytes("")},
    {bytes("%2c"), {0}, bytes(" \0")},
    {bytes("[%-2c]"), {0}, bytes("[\0 ]")},
    {bytes("%s"), {str("abc")}, bytes("abc")},
    {bytes("%5s"), {str("abc")}, bytes("  abc")},
    {bytes("[%-5s]"), {str("abc")}, bytes("[abc  ]")},
    {bytes("%05s"), {str("abc")}, bytes("  abc")},
    {bytes("%2s"), {str("abc")}, bytes("abc")},
    {bytes("%5.3s"), {str("abcdef")}, bytes("abcdef")},
    {bytes("[%s]"), {str("")}, bytes("[]")},
    {bytes("[%3s]"), {str("")}, bytes("[   ]")},
    {bytes("%%"), {}, bytes("%")},
    {bytes("%5%"), {}, bytes("%")},
    {bytes("%q"), {}, bytes("q")},
    {bytes("%i"), {}, bytes("i")},
    {bytes("%y%d"), {1, 2}, bytes("y1")},
    {bytes("%d%%"), {100}, bytes("100%")},
    {bytes("abc%"), {}, bytes("abc")},
    {bytes("%"), {}, bytes("")},
    {bytes("abc%-5"), {}, bytes("abc")},
    {bytes("abc%."), {}, bytes("abc")},
    {bytes("%d %d %d %d %d %d"), {1, 2, 3, 4, 5, 6}, bytes("1 2 3 4 5 6")},
    {run_256.view(), {}, run_256.view()},
    {run_257.view(), {}, fatal_alone.view(), Ending::halts},
    {bytes("ab%257d"), {1}, ab_then_fatal.view(), Ending::halts},
    {after_number_run_257.view(), {1}, one_then_fatal.view(), Ending::halts},
    {bytes("%256d"), {1}, spaces_then_1.view()},
    {bytes("[%-256d]"), {1}, bracketed_left_1.view()},
    {bytes("%257d"), {1}, fatal_alone.view(), Ending::halts},
    {bytes("%256c"), {0x41}, spaces_then_A.view()},
    {bytes("%257c"), {0x41}, fatal_alone.view(), Ending::halts},
    {bytes("%-257c"), {0x41}, fatal_alone.view(), Ending::halts},
    {bytes("%s"), {str(run_256.data)}, run_256.view()},
    {bytes("%s"), {str(run_257.data)}, fatal_alone.view(), Ending::halts},
    {bytes("%257s"), {str("a")}, fatal_alone.view(), Ending::halts},

    // More rows.  Bytes 0x80-0xFF are literal text and
    // characters like any other; a line feed inside a field is a line feed.
    {bytes("\xE9t\xE9 %c"), {0xFF}, bytes("\xE9t\xE9 \xFF")},
    {bytes("%s|%s"), {str("a\nb"), str("c")}, bytes("a\nb|c")},
    // Every numeric conversion at the limit: a width of 256 is still a field.
    {bytes("%-256x"), {0}, zero_then_spaces.view()},
    // Widths of 2^31 and more wrap in 32 bits: negative ones pad nothing,
    // 2^32 + 257 is 257 again.
    {bytes("[%4294967295d]"), {5}, bytes("[5]")},
    {bytes("[%2147483648s]"), {str("abc")}, bytes("[abc]")},
    {bytes("[%-4294967295c]"), {0x41}, bytes("[A]")},
    {bytes("%4294967553d"), {5}, fatal_alone.view(), Ending::halts},
};

// ---------------------------------------------------------------------------
// The chunks themselves, for a few formats: where each one's characters are
// taken from and what they are.

enum class Source { format, field_buffer, empty_message, fatal_message };

struct ExpectedChunk {
    Source source;
    Bytes text;
};

struct ChunkSequenceCase {
    static constexpr size_t max_chunks = 8;

    Bytes format;
    FormatArg arg;  // the one argument word, where the format takes one
    ExpectedChunk chunks[max_chunks];
    uint32_t chunk_count = 0;

    constexpr ChunkSequenceCase(Bytes format_, FormatArg arg_,
                                std::initializer_list<ExpectedChunk> chunks_)
        : format(format_), arg(arg_), chunks{} {
        for (const ExpectedChunk& chunk : chunks_) chunks[chunk_count++] = chunk;
    }
};

inline constexpr ChunkSequenceCase chunk_sequence_cases[] = {
    {bytes("Starting kernel at %08x...\n\n"),
     0x80001000,
     {{Source::format, bytes("Starting kernel at ")},
      {Source::field_buffer, bytes("80001000")},
      {Source::format, bytes("...\n\n")},
      {Source::empty_message, bytes("\0")}}},
    {bytes("abc"), 0, {{Source::format, bytes("abc")}, {Source::empty_message, bytes("\0")}}},
    {bytes(""), 0, {{Source::format, bytes("")}, {Source::empty_message, bytes("\0")}}},
    {bytes("%5%"),
     0,
     {{Source::format, bytes("")},
      {Source::format, bytes("%")},
      {Source::format, bytes("")},
      {Source::empty_message, bytes("\0")}}},
    {bytes("%c"),
     0,
     {{Source::format, bytes("")},
      {Source::field_buffer, bytes("\0")},
      {Source::format, bytes("")},
      {Source::empty_message, bytes("\0")}}},
    {bytes("[%s]"),
     str(""),
     {{Source::format, bytes("[")},
      {Source::field_buffer, bytes("")},
      {Source::format, bytes("]")},
      {Source::empty_message, bytes("\0")}}},
    {bytes("abc%-5"),
     0,
     {{Source::format, bytes("abc")},
      {Source::format, bytes("")},
      {Source::empty_message, bytes("\0")}}},
    {bytes("ab%257d"),
     1,
     {{Source::format, bytes("ab")}, {Source::fatal_message, fatal_message}}},
};

}  // namespace console_cases
