#include "console.h"

namespace {

// Computed rather than looked up: the image may hold no read-only data.
char digit_character(uint32_t digit, int32_t upper_case) {
    if (digit < 10) return static_cast<char>('0' + digit);
    return static_cast<char>((upper_case ? 'A' : 'a') + (digit - 10));
}

}  // namespace

extern "C" int32_t lp_FormatNumber(char* buf, uint32_t value, uint32_t base, int32_t negative,
                                   int32_t width, int32_t left_adjust, char pad_char,
                                   int32_t upper_case) {
    // Digits come out least significant first and are reversed at the end,
    // so no scratch space and no digit count in advance are needed.
    int32_t length = 0;
    do {
        buf[length++] = digit_character(value % base, upper_case);
        value /= base;
    } while (value != 0);
    if (negative) buf[length++] = '-';

    const int32_t text_length = length;
    const int32_t field_length = text_length < width ? width : text_length;
    int32_t reverse_end;
    if (left_adjust) {
        // Spaces lie outside the reversed span, so they stay behind the text.
        for (int32_t i = text_length; i < field_length; ++i) buf[i] = ' ';
        reverse_end = text_length - 1;
    } else if (negative && pad_char == '0') {
        // The zeros overwrite the sign, which moves to the far end so that
        // the reversal puts it first: "-0042".
        for (int32_t i = text_length - 1; i < field_length - 1; ++i) buf[i] = '0';
        buf[field_length - 1] = '-';
        reverse_end = field_length - 1;
    } else {
        for (int32_t i = text_length; i < field_length; ++i) buf[i] = pad_char;
        reverse_end = field_length - 1;
    }

    for (int32_t k = 0; k < reverse_end - k; ++k) {
        const char front = buf[k];
        buf[k] = buf[reverse_end - k];
        buf[reverse_end - k] = front;
    }
    return field_length;
}
