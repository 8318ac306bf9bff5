/*
 * Runs the boot in a fixed order: header, decoding, cache maintenance, jump. The steps take the
 * payload and its sizes from the shared state words, so none of them can be moved ahead of the one
 * before it.
 */
#include "console.h"
#include "hw.h"
#include "memory_map.h"
#include "message.h"
#include "steps.h"

LOADER_MESSAGE(msg_banner, "\n\nQuarnel kernel loader for MIPS based SoC\n");
LOADER_MESSAGE(msg_banner_board, "MT7621 boot image: LZMA kernel, decoded to its load address\n");
LOADER_MESSAGE(msg_decompressing, "Decompressing kernel... ");
LOADER_MESSAGE(msg_done, "done!\n");
LOADER_MESSAGE(msg_starting, "Starting kernel at %08x...\n\n");

extern "C" [[noreturn]] void decompress_and_boot(uint32_t a0, uint32_t a1, uint32_t a2,
                                                 uint32_t a3) {
    // Kept on the stack before any call: every call may change a0-a3.
    volatile uint32_t entry_words[4] = {a0, a1, a2, a3};

    console_printf(msg_banner);
    console_printf(msg_banner_board);
    kernel_address = memory_map::kernel_address;
    read_payload_header();
    console_printf(msg_decompressing);
    decode_kernel();
    console_printf(msg_done);

    const uint32_t entry = kernel_address;
    // Must come between decoding and the jump: freshly decoded bytes may still sit in the D-cache,
    // where an instruction fetch does not look.
    maintain_kernel_caches(entry, kernel_size);
    console_printf(msg_starting, entry);
    hw::jump_to_kernel(entry, entry_words[0], entry_words[1], entry_words[2], entry_words[3]);
}
