#!/usr/bin/python3
"""Wraps the raw image into the boot image, the ELF file the boot firmware loads.

    mkbootimage.py LOADER_BIN LOADER_MAP OUT

The boot image holds the raw image as its one segment, at the load address,
and carries the symbols startup and _binary_loader_bin_{start,end,size}, all
with load addresses.  The layout is fixed to the byte, so the file is written
here rather than by a linker, which would add sections and flags of its own.

The loader tests none of the build-time limits at run time, so they are tested
here, before anything is written: a refused image gets one line on stderr and
exit status 1, and OUT is left as it was.  On success the RAM that a boot
needs is printed.
"""

import os
import struct
import sys

# The map's fixed values (one source: boot/memory_map.h through the link map).
MAP_SYMBOLS = (
    "startup", "__image_start", "__payload_start", "__payload_end", "__state_words_start",
    "__workspace_start", "__load_address", "__reserved_gap", "__max_kernel_size",
    "__max_copy_extent",
)

KSEG0_BASE = 0x80000000
LZMA_HEADER_SIZE = 13
LZMA_UNKNOWN_SIZE = 0xFFFFFFFFFFFFFFFF
LZMA_MAX_PROPERTIES = 9 * 5 * 5
# The LZMA SDK's probability count: LZMA_BASE_SIZE + (LZMA_LIT_SIZE << (lc + lp)).
LZMA_BASE_PROBS = 1846
LZMA_LITERAL_PROBS = 768
PROB_SIZE = 4  # built with _LZMA_PROB32

SEGMENT_OFFSET = 0x1000
SHSTRTAB = b"\0.symtab\0.strtab\0.shstrtab\0.text\0"
STRTAB = b"\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0"

ELF_HEADER = struct.Struct("<16sHHIIIIIHHHHHH")
PROGRAM_HEADER = struct.Struct("<IIIIIIII")
SECTION_HEADER = struct.Struct("<IIIIIIIIII")
SYMBOL = struct.Struct("<IIIBBH")

ET_EXEC, EM_MIPS, EV_CURRENT = 2, 8, 1
PT_LOAD, PF_R, PF_X = 1, 4, 1
SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB = 1, 2, 3
SHF_ALLOC, SHF_EXECINSTR = 2, 4
STB_LOCAL, STB_GLOBAL, STT_NOTYPE, STT_SECTION = 0, 1, 0, 3
SHN_ABS = 0xFFF1
TEXT_INDEX, STRTAB_INDEX, SHSTRTAB_INDEX = 1, 3, 4


class Refused(Exception):
    """A build-time limit that the image breaks; the message names it and the value."""


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def read_map(path):
    symbols = {}
    with open(path, encoding="ascii") as lines:
        for line in lines:
            name, address = line.split()
            symbols[name] = int(address, 16)
    missing = [name for name in MAP_SYMBOLS if name not in symbols]
    if missing:
        raise Refused(f"link map {path}: no {', '.join(missing)}")
    return symbols


def check_payload(payload, max_kernel_size):
    """The payload's limits; returns the properties byte."""
    if len(payload) < LZMA_HEADER_SIZE:
        raise Refused(f"payload: {len(payload)} bytes, shorter than the {LZMA_HEADER_SIZE}-byte LZMA header")
    stated_size = int.from_bytes(payload[5:13], "little")
    if stated_size == LZMA_UNKNOWN_SIZE:
        raise Refused("kernel size: the LZMA header states none (all ones); the loader needs the size")
    kernel_size = stated_size & 0xFFFFFFFF
    if not 1 <= kernel_size <= max_kernel_size:
        raise Refused(f"kernel size: {kernel_size:,} bytes stated, must be from 1 to {max_kernel_size:,}")
    return payload[0]


def check_copy_extent(image_length, symbols):
    # The copy runs up to the first state word and must end below the link address.
    max_image_length = symbols["__max_copy_extent"] - symbols["__reserved_gap"]
    if symbols["__state_words_start"] - symbols["__image_start"] > symbols["__max_copy_extent"]:
        raise Refused(f"copy extent: raw image of {image_length:,} bytes, at most {max_image_length:,} allowed")


def ram_needed(properties, symbols):
    """Physical end of what a boot uses, from the load address to the workspace's end."""
    if properties >= LZMA_MAX_PROPERTIES:
        # The loader halts on this byte before it places the workspace.
        return symbols["__workspace_start"] - KSEG0_BASE, None
    lc, lp = properties % 9, properties // 9 % 5
    workspace = PROB_SIZE * (LZMA_BASE_PROBS + (LZMA_LITERAL_PROBS << (lc + lp)))
    return symbols["__workspace_start"] + workspace - KSEG0_BASE, workspace


def boot_image(raw, load_address, startup):
    """The boot image's bytes: the layout is the same for every raw image but its length."""
    length = len(raw)
    symtab_offset = align_up(SEGMENT_OFFSET + length, 4)
    symbols = [
        (0, 0, STB_LOCAL, STT_NOTYPE, 0),
        (0, load_address, STB_LOCAL, STT_SECTION, TEXT_INDEX),
        (STRTAB.index(b"startup\0"), startup, STB_GLOBAL, STT_NOTYPE, TEXT_INDEX),
        (STRTAB.index(b"_binary_loader_bin_size\0"), length, STB_GLOBAL, STT_NOTYPE, SHN_ABS),
        (STRTAB.index(b"_binary_loader_bin_start\0"), load_address, STB_GLOBAL, STT_NOTYPE, TEXT_INDEX),
        (STRTAB.index(b"_binary_loader_bin_end\0"), load_address + length, STB_GLOBAL, STT_NOTYPE, TEXT_INDEX),
    ]
    symtab = b"".join(SYMBOL.pack(name, value, 0, (bind << 4) | kind, 0, index)
                      for name, value, bind, kind, index in symbols)
    first_global = next(i for i, symbol in enumerate(symbols) if symbol[2] == STB_GLOBAL)
    strtab_offset = symtab_offset + len(symtab)
    shstrtab_offset = strtab_offset + len(STRTAB)
    section_headers_offset = align_up(shstrtab_offset + len(SHSTRTAB), 4)

    def name(section):
        return SHSTRTAB.index(section.encode() + b"\0")

    section_headers = [
        (0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
        (name(".text"), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, load_address, SEGMENT_OFFSET,
         length, 0, 0, 1, 0),
        (name(".symtab"), SHT_SYMTAB, 0, 0, symtab_offset, len(symtab), STRTAB_INDEX, first_global,
         4, SYMBOL.size),
        (name(".strtab"), SHT_STRTAB, 0, 0, strtab_offset, len(STRTAB), 0, 0, 1, 0),
        (name(".shstrtab"), SHT_STRTAB, 0, 0, shstrtab_offset, len(SHSTRTAB), 0, 0, 1, 0),
    ]
    identification = b"\x7fELF" + bytes([1, 1, 1, 0, 0]) + bytes(7)
    elf_header = ELF_HEADER.pack(
        identification, ET_EXEC, EM_MIPS, EV_CURRENT, startup, ELF_HEADER.size,
        section_headers_offset, 0, ELF_HEADER.size, PROGRAM_HEADER.size, 1,
        SECTION_HEADER.size, len(section_headers), SHSTRTAB_INDEX)
    program_header = PROGRAM_HEADER.pack(
        PT_LOAD, SEGMENT_OFFSET, load_address, load_address, length, length, PF_R | PF_X,
        SEGMENT_OFFSET)

    image = bytearray(elf_header + program_header)
    image += bytes(SEGMENT_OFFSET - len(image))
    image += raw
    image += bytes(symtab_offset - len(image))
    image += symtab + STRTAB + SHSTRTAB
    image += bytes(section_headers_offset - len(image))
    for header in section_headers:
        image += SECTION_HEADER.pack(*header)
    return bytes(image)


def write_atomically(path, data):
    temporary = path + ".tmp"
    try:
        with open(temporary, "wb") as out:
            out.write(data)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def main(argv):
    if len(argv) != 4:
        sys.exit(f"usage: {argv[0]} LOADER_BIN LOADER_MAP OUT")
    raw_path, map_path, out_path = argv[1:]
    try:
        symbols = read_map(map_path)
        with open(raw_path, "rb") as raw_file:
            raw = raw_file.read()
        image_start = symbols["__image_start"]
        if symbols["__payload_end"] - image_start != len(raw):
            raise Refused(f"{raw_path} is {len(raw):,} bytes, but the link map ends the image at "
                          f"{symbols['__payload_end']:#010x}")
        payload = raw[symbols["__payload_start"] - image_start:]
        properties = check_payload(payload, symbols["__max_kernel_size"])
        check_copy_extent(len(raw), symbols)
    except Refused as refusal:
        print(f"mkbootimage: refused: {refusal}", file=sys.stderr)
        return 1

    load_address = symbols["__load_address"]
    startup = symbols["startup"] - image_start + load_address
    write_atomically(out_path, boot_image(raw, load_address, startup))

    physical_end, workspace = ram_needed(properties, symbols)
    detail = (f"with a {workspace:,}-byte workspace" if workspace is not None
              else f"no workspace: the loader refuses properties byte {properties:#04x}")
    print(f"mkbootimage: {out_path}: RAM needed up to physical {physical_end:#010x} "
          f"({physical_end:,} bytes; {detail})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
