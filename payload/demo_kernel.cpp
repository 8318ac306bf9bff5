// The demo kernel: the default payload, a stand-in for a real kernel.  Entered
// at its first byte at the kernel address, it prints the four registers it was
// handed and the CRC-32 of its own image, so that a boot shows that the
// handoff kept a0-a3 and that every byte arrived, then spins.
#include <stdint.h>

#include "hw.h"

extern "C" {
extern const uint8_t __demo_image_start[];
extern const uint8_t __demo_image_end[];
[[noreturn]] void demo_main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
}

// The loader's stack pointer is not ours to trust: take our own stack, leave
// a0-a3 as they came and go on in C++.
asm(R"(
    .section .text.demo_entry, "ax"
    .set push
    .set noreorder
    .globl demo_entry
demo_entry:
    la      $sp, __demo_stack_top - 16
    j       demo_main
    nop
    .set pop
)");

namespace {

void uart_write(uint32_t value) {
    while ((hw::read32(hw::uart::lsr) & hw::uart::lsr_transmitter_empty) == 0) {
    }
    hw::write32(hw::uart::thr, value);
    while ((hw::read32(hw::uart::lsr) & hw::uart::lsr_transmitter_empty) == 0) {
    }
}

void put_char(char c) {
    uart_write(static_cast<uint8_t>(c));
    if (c == '\n') uart_write('\r');
}

void put_string(const char* text) {
    while (*text != '\0') put_char(*text++);
}

void put_hex32(uint32_t value) {
    for (int shift = 28; shift >= 0; shift -= 4) {
        const uint32_t digit = (value >> shift) & 0xF;
        put_char(static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10));
    }
}

// Bitwise CRC-32 (IEEE, reflected, as zlib computes it): no table to carry.
uint32_t crc32(const uint8_t* bytes, const uint8_t* end) {
    uint32_t crc = 0xFFFFFFFFu;
    for (; bytes != end; ++bytes) {
        crc ^= *bytes;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

}  // namespace

extern "C" void demo_main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    const uint32_t image_crc = crc32(__demo_image_start, __demo_image_end);
    put_string("demo kernel: a0=");
    put_hex32(a0);
    put_string(" a1=");
    put_hex32(a1);
    put_string(" a2=");
    put_hex32(a2);
    put_string(" a3=");
    put_hex32(a3);
    put_string(" crc32=");
    put_hex32(image_crc);
    put_char('\n');
    asm volatile(".set push\n .set noreorder\n 1: b 1b\n nop\n .set pop");
    __builtin_unreachable();
}
