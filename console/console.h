// The console: counted chunks to the UART, a number formatter and a small
// printf over 32-bit argument words.  Everything the loader prints goes
// console_printf -> lp_Print -> console_write -> uart_send_byte.
#pragma once

#include <stdint.h>

extern "C" {

// The messages the format engine sends itself.
extern const char msg_empty[];
extern const char msg_print_fatal[];

// Sends one character word to the transmit holding register and returns once
// the transmitter is empty again.
void uart_send_byte(uint32_t character);

// Sends count characters (a count of 0 or less sends nothing), each line feed
// followed by a carriage return.  A lone NUL is dropped.  context is unused.
void console_write(uint32_t context, const char* chars, int32_t count);

// Writes value as text at the start of buf, padded to width, and returns the
// number of characters written (no terminator).  buf must hold
// max(width, digits + sign) characters.
int32_t lp_FormatNumber(char* buf, uint32_t value, uint32_t base, int32_t negative,
                        int32_t width, int32_t left_adjust, char pad_char, int32_t upper_case);

// Prints format, taking one 32-bit word from args per converting
// conversion.  Halts on a literal run or field longer than 256 characters.
void lp_Print(const char* format, const uint32_t* args);

#if defined(__mips__)
// o32 puts variadic words side by side in memory, so they go to lp_Print as is.
void console_printf(const char* format, ...);
#endif

}  // extern "C"

#if !defined(__mips__)
// The host has no such layout: the words are laid out here instead.  Each
// argument becomes one 32-bit word; pointers do not convert, so a string goes
// as the word of its address, which must lie below 4 GiB.
template <typename... Words>
inline void console_printf(const char* format, Words... words) {
    // One spare slot keeps the array non-empty for a format without arguments.
    const uint32_t args[sizeof...(Words) + 1] = {static_cast<uint32_t>(words)...};
    lp_Print(format, args);
}
#endif
