#include "hw.h"
#include "memory_map.h"
#include "steps.h"

void maintain_kernel_caches(uint32_t address, uint32_t size) {
    if (size == 0) return;
    const uint32_t line_mask = ~(memory_map::cache_line_size - 1);
    const uint32_t last = (address + size - 1) & line_mask;
    // Per line, write back D before invalidating I: fetch must see the new bytes.
    for (uint32_t line = address & line_mask;; line += memory_map::cache_line_size) {
        hw::cache_writeback_invalidate_d(line);
        hw::cache_invalidate_i(line);
        if (line == last) return;
    }
}
