// The one hardware layer: every device register, cache operation and the halt
// loop of the loader go through here.  On the target these are single
// instructions; on the host the same names are declared and a test links a
// fake that records (and checks) every access.
#pragma once

#include <stdint.h>

namespace hw {

// A memory-mapped 32-bit device register, by its KSEG1 address.
struct Reg32 {
    uint32_t address;
};

// The console UART (16550 model, registers 4 bytes apart, 32-bit accesses).
namespace uart {
inline constexpr uint32_t base = 0xBE000C00u;
inline constexpr Reg32 thr{base + 0x00};  // transmit holding register
inline constexpr Reg32 lsr{base + 0x14};  // line status register
inline constexpr uint32_t lsr_transmitter_empty = 0x40;
}  // namespace uart

#if defined(__mips__)

inline uint32_t read32(Reg32 reg) {
    return *reinterpret_cast<volatile uint32_t*>(reg.address);
}

inline void write32(Reg32 reg, uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(reg.address) = value;
}

// Hit_Writeback_Inv_D: the data-cache line holding address goes to memory.
inline void cache_writeback_invalidate_d(uint32_t address) {
    asm volatile("cache 0x15, 0(%0)" : : "r"(address) : "memory");
}

// Hit_Invalidate_I: the next fetch of the line reads memory.
inline void cache_invalidate_i(uint32_t address) {
    asm volatile("cache 0x10, 0(%0)" : : "r"(address) : "memory");
}

// Interrupts stay disabled (start-up cleared IE), so this spins for good.
[[noreturn]] inline void halt() {
    for (;;) asm volatile("");
}

// Ordinary register jump (not a call) to entry with a0-a3 loaded.
[[noreturn]] inline void jump_to_kernel(uint32_t entry, uint32_t a0, uint32_t a1,
                                        uint32_t a2, uint32_t a3) {
    register uint32_t r4 asm("$4") = a0;
    register uint32_t r5 asm("$5") = a1;
    register uint32_t r6 asm("$6") = a2;
    register uint32_t r7 asm("$7") = a3;
    asm volatile("jr %0" : : "r"(entry), "r"(r4), "r"(r5), "r"(r6), "r"(r7) : "memory");
    __builtin_unreachable();
}

#else  // host build: implemented by the test's fake platform

uint32_t read32(Reg32 reg);
void write32(Reg32 reg, uint32_t value);
void cache_writeback_invalidate_d(uint32_t address);
void cache_invalidate_i(uint32_t address);
[[noreturn]] void halt();
[[noreturn]] void jump_to_kernel(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2,
                                 uint32_t a3);

#endif

}  // namespace hw
