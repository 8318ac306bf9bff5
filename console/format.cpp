#include "console.h"
#include "hw.h"
#include "message.h"

LOADER_FIRST_MESSAGE(msg_empty);
LOADER_MESSAGE(msg_print_fatal, "fatal error in lp_Print!");

namespace {

// The longest literal run or field; also the size of the field buffer.
constexpr int32_t field_capacity = 256;

[[noreturn]] void limit_failure() {
    console_write(0, msg_print_fatal, sizeof(msg_print_fatal) - 1);
    hw::halt();
}

bool is_digit(char character) { return character >= '0' && character <= '9'; }

// The radix of a numeric conversion, 0 for every other conversion.
uint32_t numeric_base(char conversion) {
    if (conversion == 'b') return 2;
    if (conversion == 'o' || conversion == 'O') return 8;
    if (conversion == 'u' || conversion == 'U' || conversion == 'd' || conversion == 'D') return 10;
    if (conversion == 'x' || conversion == 'X') return 16;
    return 0;
}

int32_t string_length(const char* text) {
    const char* end = text;
    while (*end != '\0') ++end;
    return static_cast<int32_t>(end - text);
}

// The "c" and "s" fields: the text padded with spaces to width, never cut.
// The limit is checked before the buffer is touched.
void send_text_field(char* field, const char* text, int32_t text_length, int32_t width,
                     int32_t left_adjust) {
    const int32_t field_length = text_length < width ? width : text_length;
    if (field_length > field_capacity) limit_failure();
    int32_t at = 0;
    if (!left_adjust) {
        while (at < field_length - text_length) field[at++] = ' ';
    }
    for (int32_t i = 0; i < text_length; ++i) field[at++] = text[i];
    while (at < field_length) field[at++] = ' ';
    console_write(0, field, field_length);
}

}  // namespace

extern "C" void lp_Print(const char* format, const uint32_t* args) {
    char field[field_capacity];
    const char* position = format;
    for (;;) {
        // Literal text goes out straight from the format, never copied.
        const char* run = position;
        while (*position != '%' && *position != '\0') ++position;
        if (position - run > field_capacity) limit_failure();
        console_write(0, run, static_cast<int32_t>(position - run));
        if (*position == '\0') {
            console_write(0, msg_empty, 1);
            return;
        }
        ++position;

        // One pass in a fixed order: a flag out of place is the conversion.
        if (*position == 'l') ++position;
        int32_t left_adjust = 0;
        if (*position == '-') {
            left_adjust = 1;
            ++position;
        }
        char pad_char = ' ';
        if (*position == '0') {
            pad_char = '0';
            ++position;
        }
        // Built in 32 bits without an overflow check; a huge width wraps and
        // is then judged as a signed number like any other.
        uint32_t width_bits = 0;
        while (is_digit(*position)) {
            width_bits = width_bits * 10 + static_cast<uint32_t>(*position - '0');
            ++position;
        }
        const int32_t width = static_cast<int32_t>(width_bits);
        if (*position == '.') {
            ++position;
            while (is_digit(*position)) ++position;
        }

        const char conversion = *position;
        // Ran into the end of the format: the loop sends an empty run and ends.
        if (conversion == '\0') continue;

        const uint32_t base = numeric_base(conversion);
        if (base != 0) {
            const uint32_t word = *args++;
            const bool is_signed = conversion == 'd' || conversion == 'D';
            const int32_t negative = is_signed && (word & 0x80000000u) != 0 ? 1 : 0;
            const uint32_t value = negative ? 0u - word : word;
            if (width > field_capacity) limit_failure();
            const int32_t length = lp_FormatNumber(field, value, base, negative, width,
                                                   left_adjust, pad_char, conversion == 'X');
            console_write(0, field, length);
        } else if (conversion == 'c') {
            const char character = static_cast<char>(*args++);
            send_text_field(field, &character, 1, width, left_adjust);
        } else if (conversion == 's') {
            const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(*args++));
            send_text_field(field, text, string_length(text), width, left_adjust);
        } else {
            // Anything else, "%" included, stands for itself, unpadded.
            console_write(0, position, 1);
        }
        ++position;
    }
}

#if defined(__mips__)
#include <stdarg.h>

extern "C" void console_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // o32: va_start has stored a1-a3 in the caller's argument save area,
    // right below the stack-passed words, and the va_list points at the first.
    lp_Print(format, reinterpret_cast<const uint32_t*>(args));
    va_end(args);
}
#endif
