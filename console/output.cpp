#include "console.h"
#include "hw.h"

namespace {

// No time limit: a transmitter that never drains holds the loader here.
void wait_transmitter_empty() {
    while ((hw::read32(hw::uart::lsr) & hw::uart::lsr_transmitter_empty) == 0) {
    }
}

}  // namespace

extern "C" void uart_send_byte(uint32_t character) {
    // Waiting after the store as well means nothing is left queued when the
    // loader halts or jumps into the kernel.
    wait_transmitter_empty();
    hw::write32(hw::uart::thr, character);
    wait_transmitter_empty();
}

extern "C" void console_write(uint32_t /*context*/, const char* chars, int32_t count) {
    // The format engine ends every format with a one-byte NUL chunk.
    if (count == 1 && chars[0] == '\0') return;
    for (int32_t index = 0; index < count; ++index) {
        const signed char character = static_cast<signed char>(chars[index]);
        uart_send_byte(static_cast<uint32_t>(static_cast<int32_t>(character)));
        if (character == '\n') uart_send_byte('\r');
    }
}
