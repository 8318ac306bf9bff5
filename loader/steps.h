// The stretches of the boot sequence that decompress_and_boot runs in order.
#pragma once

#include <stdint.h>

extern "C" uint32_t payload_next_byte();

// Header step: opens the payload and reads its 13-byte LZMA header into the
// state words.  Halts on a properties byte that LZMA does not allow.
void read_payload_header();

// Decoding step: decodes the kernel into the kernel area.  Halts on a data error.
void decode_kernel();

// Makes the caches coherent over every line of the kernel area.
void maintain_kernel_caches(uint32_t address, uint32_t size);

// Ends every failure of the boot: the halt line, then Halt.
[[noreturn]] void halt_system();
