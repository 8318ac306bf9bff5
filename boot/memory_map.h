// The loader's memory map: the fixed addresses and sizes, shared by the linker
// script (which places everything) and the code (which only names it).
// Every derived boundary comes from the link; nothing here is copied by hand.
#pragma once

#define LOAD_ADDRESS 0x80001000
#define LINK_ADDRESS 0x82000000
#define KERNEL_ADDRESS 0x80001000
#define RESERVED_GAP 0x80000
#define STATE_WORDS_SIZE 32
#define LOADER_STACK_SIZE 0x2000
#define CACHE_LINE_SIZE 32
// The kernel must end at or below the link address, where the loader runs.
#define MAX_KERNEL_SIZE (LINK_ADDRESS - LOAD_ADDRESS)
// The copy's source (load address + copy extent) must end below its destination.
#define MAX_COPY_EXTENT (LINK_ADDRESS - LOAD_ADDRESS)

#if !defined(__ASSEMBLER__) && !defined(__LINKER_SCRIPT__)

#include <stdint.h>

namespace memory_map {

inline constexpr uint32_t kernel_address = KERNEL_ADDRESS;
inline constexpr uint32_t max_kernel_size = MAX_KERNEL_SIZE;
inline constexpr uint32_t cache_line_size = CACHE_LINE_SIZE;

}  // namespace memory_map

// The decoder's state record as it lies in the state words: the three LZMA
// properties, then the address of the probability workspace.
struct DecoderState {
    uint32_t lc;
    uint32_t lp;
    uint32_t pb;
    uint32_t* probs;
};

// The eight state words, in their order, placed by the linker script.
extern "C" {
extern uint32_t payload_remaining;
extern const uint8_t* payload_cursor;
extern DecoderState decoder_state;
extern uint32_t kernel_size;
extern uint32_t kernel_address;
}

#if defined(__mips__)

static_assert(sizeof(DecoderState) == 16, "decoder_state is four state words");

extern "C" {
extern const uint8_t __payload_start[];
extern const uint8_t __payload_end[];
extern uint32_t __workspace_start[];
}

namespace memory_map {
inline const uint8_t* payload_start() { return __payload_start; }
inline const uint8_t* payload_end() { return __payload_end; }
inline uint32_t* workspace_start() { return __workspace_start; }
inline uint8_t* kernel_area() { return reinterpret_cast<uint8_t*>(kernel_address); }
}  // namespace memory_map

#else  // host build: a test lays out the regions and the state words

namespace memory_map {
struct HostRegions {
    const uint8_t* payload_start;
    const uint8_t* payload_end;
    uint32_t* workspace_start;
    uint8_t* kernel_area;
};
extern HostRegions host_regions;
inline const uint8_t* payload_start() { return host_regions.payload_start; }
inline const uint8_t* payload_end() { return host_regions.payload_end; }
inline uint32_t* workspace_start() { return host_regions.workspace_start; }
inline uint8_t* kernel_area() { return host_regions.kernel_area; }
}  // namespace memory_map

#endif

#endif
