/* The demo kernel, a raw image linked to run at the kernel address and
 * entered at its first byte.  Run through the C preprocessor. */
#include "memory_map.h"

OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(demo_entry)

SECTIONS
{
    . = KERNEL_ADDRESS;

    /* One region: what the CRC covers is exactly what the raw image holds. */
    .text : {
        __demo_image_start = .;
        KEEP(*(.text.demo_entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
        __demo_image_end = .;
    }

    /* Must stay empty (the CRC covers every byte, and bss would lie outside
     * the image); the linker drops it then, but not its size. */
    .writable : {
        *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON)
    }

    /* Scratch stack above the image, in RAM the loader no longer needs. */
    __demo_stack_top = ALIGN(__demo_image_end, 16) + 0x400;

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.comment)
        *(.note .note.*) *(.gnu.attributes) *(.eh_frame .eh_frame_hdr)
    }
}

ASSERT(demo_entry == KERNEL_ADDRESS, "demo_entry must be the image's first byte")
ASSERT(SIZEOF(.writable) == 0, "the demo kernel keeps no writable data")
