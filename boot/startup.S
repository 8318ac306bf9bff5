/*
 * startup: the boot image's first byte and entry point.
 *
 * Entry contract:
 *  - The boot firmware enters here wherever it placed the image (the load
 *    address 0x80001000 on this board); entering at the link address works too.
 *  - Live registers: a0-a3 only, the firmware's arguments.  They are left
 *    untouched for decompress_and_boot, which hands them on to the kernel.
 *  - Nothing is assumed of the other registers, the stack or coprocessor 0.
 *  - Until the final jump this code runs at any address: PC-relative branches
 *    only, and link addresses serve as data, never as jump targets.
 */
#include "memory_map.h"

    .set noreorder
    .set noat
    .set mips32r2

    .section .text.startup_entry, "ax"
    .globl startup
    .ent startup
startup:
    mtc0    $zero, $18, 0           /* WatchLo */
    mtc0    $zero, $19, 0           /* WatchHi */
    mtc0    $zero, $13, 0           /* Cause */

    /* Kernel mode, normal level, interrupts off; every other bit stays. */
    mfc0    $t0, $12, 0
    li      $t1, 0x1000001F
    or      $t0, $t0, $t1
    xori    $t0, $t0, 0x1F
    mtc0    $t0, $12, 0
    ehb

    mtc0    $zero, $9, 0            /* Count */
    mtc0    $zero, $11, 0           /* Compare: also drops a pending timer interrupt */
    ehb

    /* Where do we run?  bal yields the run-time address of its own target. */
    la      $t2, here
    bal     here
    nop
here:
    subu    $t3, $ra, $t2           /* run-time offset */
    beqz    $t3, zero_state_words   /* already at the link address */
    nop

    /* Copy the image, and the gap behind it, word by word upward. */
    la      $t4, __image_start
    la      $t5, __state_words_start
    addu    $t6, $t4, $t3
copy_word:
    lw      $t7, 0($t6)
    addiu   $t6, $t6, 4
    addiu   $t4, $t4, 4
    sltu    $t8, $t4, $t5
    bnez    $t8, copy_word
    sw      $t7, -4($t4)

    /* Write back D before invalidating I: fetch must see the copied bytes. */
    la      $t4, __image_start
    ins     $t4, $zero, 0, 5
    la      $t5, __state_words_start
    ins     $t5, $zero, 0, 5
cache_line:
    beq     $t4, $t5, copied
    nop
    cache   0x15, 0($t4)
    cache   0x10, 0($t4)
    b       cache_line
    addiu   $t4, $t4, CACHE_LINE_SIZE
copied:
    sync

zero_state_words:
    la      $t4, __state_words_start
    la      $t5, __state_words_end
zero_word:
    beq     $t4, $t5, enter_main
    nop
    sw      $zero, 0($t4)
    b       zero_word
    addiu   $t4, $t4, 4

enter_main:
    la      $sp, __loader_stack_top - 16   /* o32 argument save area above sp */
    la      $t9, decompress_and_boot
    jr      $t9
    nop
    .end startup
