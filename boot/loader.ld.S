/* Link map of the raw image and the memory above it.  Run through the C
 * preprocessor so that the fixed values come from memory_map.h alone. */
#include "memory_map.h"

OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(startup)

SECTIONS
{
    . = LINK_ADDRESS;

    /* Code region: startup first, then the routines grouped by boot phase
     * (the simulator attributes instruction counts by these ranges).  The
     * link names its inputs relative to the target dir, so a pattern sees
     * only the tree's own dir names, never where the build dir lies.  The
     * patterns read dir/?*.o because the preprocessor takes a slash followed
     * by a star for the start of a comment. */
    .text : {
        __image_start = .;
        __phase_startup_start = .;
        KEEP(*(.text.startup_entry))
        boot/startup.o(.text .text.*)
        __phase_startup_end = .;
        __phase_console_start = .;
        console/?*.o(.text .text.*)
        __phase_console_end = .;
        __phase_header_start = .;
        loader/header.o(.text .text.*)
        __phase_header_end = .;
        __phase_decoding_start = .;
        loader/decode.o(.text .text.*)
        lzma/?*.o(.text .text.*)
        platform/?*.o(.text .text.*)
        __phase_decoding_end = .;
        __phase_kernel_caches_start = .;
        loader/kernel_caches.o(.text .text.*)
        __phase_kernel_caches_end = .;
        __phase_main_start = .;
        *(.text .text.*)
        __phase_main_end = .;
        __code_end = .;
        . = ALIGN(16);
    }

    .messages : {
        __messages_start = .;
        KEEP(*(.messages.0))
        __messages_after_empty = .;
        KEEP(*(.messages.1))
        . = ALIGN(4);
        __messages_end = .;
    }

    .payload : {
        __payload_start = .;
        KEEP(*(.payload))
        __payload_end = .;
    }
    __image_end = .;

    /* Must stay empty: the image has no writable or zero-initialised data, no
     * read-only data but the messages, no GOT, no constructors and no unwind
     * tables.  An empty section is dropped, but SIZEOF still sees it. */
    .forbidden : {
        *(.rodata .rodata.* .data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON)
        *(.got .got.* .got.plt .init_array .init_array.* .ctors .ctors.* .fini_array .fini_array.* .dtors)
        *(.eh_frame .eh_frame_hdr .gcc_except_table .lit4 .lit8)
    }

    /* Above the raw image: the reserved gap, the state words, the loader
     * stack and the probability workspace.  None of it is in the file. */
    __state_words_start = ALIGN(__image_end, CACHE_LINE_SIZE) + RESERVED_GAP;
    payload_remaining = __state_words_start + 0;
    payload_cursor = __state_words_start + 4;
    decoder_state = __state_words_start + 8;
    kernel_size = __state_words_start + 24;
    kernel_address = __state_words_start + 28;
    __state_words_end = __state_words_start + STATE_WORDS_SIZE;
    __loader_stack_top = __state_words_end + LOADER_STACK_SIZE;
    __workspace_start = __loader_stack_top;
    __load_address = LOAD_ADDRESS;
    __kernel_area = KERNEL_ADDRESS;

    /* For the boot image writer, which tests the build-time limits. */
    __reserved_gap = RESERVED_GAP;
    __max_kernel_size = MAX_KERNEL_SIZE;
    __max_copy_extent = MAX_COPY_EXTENT;

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.comment)
        *(.note .note.*) *(.gnu.attributes) *(.mdebug.*) *(.gnu_debuglink)
    }
}

ASSERT(startup == LINK_ADDRESS, "startup must be the image's first byte")
ASSERT(SIZEOF(.forbidden) == 0, "read-only, writable or zero-initialised data, GOT, constructors or unwind tables in the image")
ASSERT(__messages_after_empty - __messages_start == 4, "the message region must begin with exactly one empty message")
ASSERT(__state_words_start % CACHE_LINE_SIZE == 0, "state words must be 32-byte aligned")
/* The payload's limits and the copy extent are tested by mkbootimage.py,
 * which names the value that breaks one. */
