"""The boot image, field by field, read back with pyelftools: for the main
build's payload and for a payload of another length, whose image must move
exactly the fields that follow from the raw image's length."""

import io
import os
import unittest

from elftools.elf.elffile import ELFFile

import image_build as ib

SHSTRTAB = b"\0.symtab\0.strtab\0.shstrtab\0.text\0"
STRTAB = b"\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0"
# ELF header and program header bytes that hold e_shoff, p_filesz and p_memsz.
LENGTH_DEPENDENT_HEADER_BYTES = set(range(0x20, 0x24)) | set(range(0x44, 0x4C))


def expected_layout(length):
    symtab = ib.align_up(0x1000 + length, 4)
    strtab = symtab + 0x60
    shstrtab = strtab + 0x51
    section_headers = ib.align_up(shstrtab + 0x21, 4)
    return symtab, strtab, shstrtab, section_headers


class BootImageFields(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = ib.ScratchBuild()
        main_payload = ib.read_file(os.path.join(ib.MAIN_BUILD_DIR, "loader.bin"))
        main_map = ib.read_map(ib.MAIN_BUILD_DIR)
        main_payload = main_payload[main_map["__payload_start"] - ib.LINK_ADDRESS:]
        # 1001 more bytes: the raw image's length changes its remainder mod 4,
        # so the padding before .symtab and the section headers moves too.
        other = ib.stream(len(main_payload) + 1001)
        cls.scratch.build_ok(f"PAYLOAD={cls.scratch.payload_file(other)}")
        cls.builds = {"main build": ib.MAIN_BUILD_DIR, "another length": cls.scratch.build_dir}

    @classmethod
    def tearDownClass(cls):
        cls.scratch.close()

    def check_image(self, build_dir):
        data = ib.read_file(os.path.join(build_dir, "loader.elf"))
        raw = ib.read_file(os.path.join(build_dir, "loader.bin"))
        length = len(raw)
        symtab_offset, strtab_offset, shstrtab_offset, section_headers_offset = expected_layout(length)
        elf = ELFFile(io.BytesIO(data))

        header = elf.header
        ident = header.e_ident
        self.assertEqual(data[:4], b"\x7fELF")
        self.assertEqual((ident.EI_CLASS, ident.EI_DATA, ident.EI_VERSION, ident.EI_OSABI, ident.EI_ABIVERSION),
                         ("ELFCLASS32", "ELFDATA2LSB", "EV_CURRENT", "ELFOSABI_SYSV", 0))
        self.assertEqual(data[9:16], bytes(7))
        self.assertEqual(
            (header.e_type, header.e_machine, header.e_version, header.e_entry, header.e_phoff,
             header.e_shoff, header.e_flags, header.e_ehsize, header.e_phentsize, header.e_phnum,
             header.e_shentsize, header.e_shnum, header.e_shstrndx),
            ("ET_EXEC", "EM_MIPS", "EV_CURRENT", ib.LOAD_ADDRESS, 0x34, section_headers_offset, 0,
             52, 32, 1, 40, 5, 4))

        segment = elf.get_segment(0)
        self.assertEqual(
            (segment["p_type"], segment["p_offset"], segment["p_vaddr"], segment["p_paddr"],
             segment["p_filesz"], segment["p_memsz"], segment["p_flags"], segment["p_align"]),
            ("PT_LOAD", 0x1000, ib.LOAD_ADDRESS, ib.LOAD_ADDRESS, length, length, 5, 0x1000))
        self.assertEqual(segment.data(), raw)

        sections = [
            # name, name offset, type, flags, address, offset, size, link, info, align, entsize
            ("", 0, "SHT_NULL", 0, 0, 0, 0, 0, 0, 0, 0),
            (".text", 0x1B, "SHT_PROGBITS", 6, ib.LOAD_ADDRESS, 0x1000, length, 0, 0, 1, 0),
            (".symtab", 0x01, "SHT_SYMTAB", 0, 0, symtab_offset, 0x60, 3, 2, 4, 0x10),
            (".strtab", 0x09, "SHT_STRTAB", 0, 0, strtab_offset, 0x51, 0, 0, 1, 0),
            (".shstrtab", 0x11, "SHT_STRTAB", 0, 0, shstrtab_offset, 0x21, 0, 0, 1, 0),
        ]
        for index, expected in enumerate(sections):
            section = elf.get_section(index)
            with self.subTest(section=expected[0]):
                self.assertEqual(
                    (section.name, section["sh_name"], section["sh_type"], section["sh_flags"],
                     section["sh_addr"], section["sh_offset"], section["sh_size"], section["sh_link"],
                     section["sh_info"], section["sh_addralign"], section["sh_entsize"]),
                    expected)
        self.assertEqual(elf.get_section(1).data(), raw)
        self.assertEqual(elf.get_section(3).data(), STRTAB)
        self.assertEqual(elf.get_section(4).data(), SHSTRTAB)

        symbols = [
            # name offset, name, value, bind, type, section index
            (0, "", 0, "STB_LOCAL", "STT_NOTYPE", "SHN_UNDEF"),
            (0, "", ib.LOAD_ADDRESS, "STB_LOCAL", "STT_SECTION", 1),
            (1, "startup", ib.LOAD_ADDRESS, "STB_GLOBAL", "STT_NOTYPE", 1),
            (9, "_binary_loader_bin_size", length, "STB_GLOBAL", "STT_NOTYPE", "SHN_ABS"),
            (0x21, "_binary_loader_bin_start", ib.LOAD_ADDRESS, "STB_GLOBAL", "STT_NOTYPE", 1),
            (0x3A, "_binary_loader_bin_end", ib.LOAD_ADDRESS + length, "STB_GLOBAL", "STT_NOTYPE", 1),
        ]
        table = list(elf.get_section(2).iter_symbols())
        self.assertEqual(len(table), len(symbols))
        for symbol, expected in zip(table, symbols):
            with self.subTest(symbol=expected[1]):
                self.assertEqual(
                    (symbol["st_name"], symbol.name, symbol["st_value"], symbol["st_info"]["bind"],
                     symbol["st_info"]["type"], symbol["st_shndx"]),
                    expected)
                self.assertEqual((symbol["st_size"], symbol["st_other"]["visibility"]), (0, "STV_DEFAULT"))
        # The raw info bytes, beside pyelftools' reading of them.
        self.assertEqual([data[symtab_offset + 16 * i + 12] for i in range(6)],
                         [0, 0x03, 0x10, 0x10, 0x10, 0x10])

        # Zero fill between the parts, and nothing behind the section headers.
        self.assertEqual(data[0x54:0x1000], bytes(0x1000 - 0x54))
        self.assertEqual(data[0x1000 + length:symtab_offset], bytes(symtab_offset - 0x1000 - length))
        shstrtab_end = shstrtab_offset + 0x21
        self.assertEqual(data[shstrtab_end:section_headers_offset], bytes(section_headers_offset - shstrtab_end))
        self.assertEqual(len(data), section_headers_offset + 5 * 40)
        return data, length

    def test_every_field(self):
        images = {}
        for name, build_dir in self.builds.items():
            with self.subTest(build=name):
                images[name] = self.check_image(build_dir)
        (main, main_length), (other, other_length) = images.values()
        self.assertNotEqual(main_length % 4, other_length % 4)
        differing = {i for i in range(0x1000) if main[i] != other[i]}
        self.assertTrue(differing, "the length-dependent fields did not move")
        self.assertLessEqual(differing, LENGTH_DEPENDENT_HEADER_BYTES)


class ReferenceImage(unittest.TestCase):
    """The offsets of a boot image whose raw image is 5,596,974 bytes (a 5.3 MiB payload)."""

    def test_reference_layout(self):
        data = ib.mkbootimage.boot_image(bytes(0x55672E), ib.LOAD_ADDRESS, ib.LOAD_ADDRESS)
        elf = ELFFile(io.BytesIO(data))
        self.assertEqual(len(data), 5_601_484)
        self.assertEqual(elf.header.e_shoff, 0x557804)
        self.assertEqual([(s.name, s["sh_offset"]) for s in elf.iter_sections()][1:],
                         [(".text", 0x1000), (".symtab", 0x557730), (".strtab", 0x557790), (".shstrtab", 0x5577E1)])
        self.assertEqual({s.name: s["st_value"] for s in elf.get_section(2).iter_symbols() if s.name},
                         {"startup": 0x80001000, "_binary_loader_bin_size": 0x55672E,
                          "_binary_loader_bin_start": 0x80001000, "_binary_loader_bin_end": 0x8055772E})


if __name__ == "__main__":
    unittest.main()
