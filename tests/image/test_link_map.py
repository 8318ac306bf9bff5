"""The raw image's regions and the link map above it, from the map file, the
raw image and the link-address ELF (read with pyelftools)."""

import os
import unittest

from elftools.elf.elffile import ELFFile

import image_build as ib

STATE_WORDS = [("payload_remaining", 0), ("payload_cursor", 4), ("decoder_state", 8),
               ("kernel_size", 24), ("kernel_address", 28)]
ABOVE_THE_IMAGE = ["__state_words_start", "__state_words_end", "__loader_stack_top",
                   "__workspace_start"] + [name for name, _ in STATE_WORDS]
FIXED = {"__image_start": ib.LINK_ADDRESS, "startup": ib.LINK_ADDRESS,
         "__load_address": ib.LOAD_ADDRESS, "__kernel_area": ib.KERNEL_ADDRESS}


def message_entries(region, region_start):
    """Splits the message region into (address, text, padding) entries."""
    entries, offset = [], 0
    while offset < len(region):
        end = region.index(b"\0", offset)
        next_entry = ib.align_up(end + 1, 4)
        entries.append((region_start + offset, region[offset:end], region[end:next_entry]))
        offset = next_entry
    return entries


class MessageRegion(unittest.TestCase):
    """The main build's code and message regions."""

    @classmethod
    def setUpClass(cls):
        cls.symbols = ib.read_map(ib.MAIN_BUILD_DIR)
        cls.raw = ib.read_file(os.path.join(ib.MAIN_BUILD_DIR, "loader.bin"))
        with open(os.path.join(ib.MAIN_BUILD_DIR, "loader.link.elf"), "rb") as f:
            elf = ELFFile(f)
            cls.allocated = [s.name for s in elf.iter_sections() if s["sh_flags"] & 2]
            messages = elf.get_section_by_name(".messages")
            index = [s.name for s in elf.iter_sections()].index(".messages")
            cls.message_symbols = sorted(
                (symbol["st_value"], symbol["st_size"], symbol.name)
                for symbol in elf.get_section_by_name(".symtab").iter_symbols()
                if symbol["st_shndx"] == index and symbol["st_info"]["type"] == "STT_OBJECT")
            cls.messages_address = messages["sh_addr"]

    def region(self, start, end):
        return self.raw[self.symbols[start] - ib.LINK_ADDRESS:self.symbols[end] - ib.LINK_ADDRESS]

    def test_raw_image_holds_code_messages_payload_only(self):
        self.assertEqual(self.allocated, [".text", ".messages", ".payload"])
        self.assertEqual(self.symbols["__messages_start"], self.messages_address)
        self.assertEqual(self.symbols["__messages_end"], self.symbols["__payload_start"])
        self.assertEqual(self.symbols["__payload_end"], ib.LINK_ADDRESS + len(self.raw))

    def test_code_region_is_zero_filled_up_to_the_messages(self):
        self.assertLessEqual(self.symbols["__code_end"], self.symbols["__messages_start"])
        self.assertEqual(self.region("__code_end", "__messages_start"),
                         bytes(self.symbols["__messages_start"] - self.symbols["__code_end"]))

    def test_each_message_once_terminated_aligned_padded(self):
        start = self.symbols["__messages_start"]
        entries = message_entries(self.region("__messages_start", "__messages_end"), start)
        self.assertEqual(entries[0], (start, b"", bytes(4)), "the empty message comes first")
        texts = [text for _, text, _ in entries]
        self.assertEqual(len(texts), len(set(texts)), "a message text stands twice")
        for address, text, padding in entries:
            with self.subTest(message=text):
                self.assertEqual(address % 4, 0)
                self.assertEqual(padding, bytes(len(padding)))
                self.assertTrue(1 <= len(padding) <= 4)
                self.assertTrue(all(0x20 <= c < 0x7F or c == 0x0A for c in text),
                                "not console text: a table or other data in the message region")
        # Every entry is one message object of the code, and nothing else is.
        self.assertEqual([(address, len(text) + 1) for address, text, _ in entries],
                         [(address, size) for address, size, _ in self.message_symbols])


class MapRules(unittest.TestCase):
    """The map's rules over payloads of several lengths, one scratch build dir."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = ib.ScratchBuild()
        cls.scratch.build_ok()
        default = cls.scratch.snapshot("default")
        payload_offset = ib.read_map(default)["__payload_start"] - ib.LINK_ADDRESS
        default_payload_length = os.path.getsize(default + "/loader.bin") - payload_offset
        cls.builds = {"default": default}
        lengths = {
            # end of the raw image already a multiple of 32
            "aligned end": ib.align_up(payload_offset + 1000, 32) - payload_offset,
            "shorter": 13,
            "longer": default_payload_length + 100_003,
        }
        cls.payloads = {"default": ib.read_file(os.path.join(cls.scratch.build_dir, "payload/demo_kernel.lzma"))}
        for name, length in lengths.items():
            cls.payloads[name] = ib.stream(length)
            cls.scratch.build_ok(f"PAYLOAD={cls.scratch.payload_file(cls.payloads[name])}")
            cls.builds[name] = cls.scratch.snapshot(name.replace(" ", "_"))
        cls.maps = {name: ib.read_map(build) for name, build in cls.builds.items()}
        cls.raws = {name: ib.read_file(os.path.join(build, "loader.bin")) for name, build in cls.builds.items()}

    @classmethod
    def tearDownClass(cls):
        cls.scratch.close()

    def test_rules_hold_for_every_payload(self):
        for name, symbols in self.maps.items():
            with self.subTest(build=name):
                raw = self.raws[name]
                end = symbols["__payload_end"]
                self.assertEqual({key: symbols[key] for key in FIXED}, FIXED)
                self.assertEqual(end, ib.LINK_ADDRESS + len(raw))
                self.assertEqual(raw[symbols["__payload_start"] - ib.LINK_ADDRESS:], self.payloads[name])
                first_word = symbols["__state_words_start"]
                self.assertEqual(first_word, ib.align_up(end, 32) + ib.RESERVED_GAP)
                self.assertIn(first_word - end, range(ib.RESERVED_GAP, ib.RESERVED_GAP + 32))
                self.assertEqual([(word, symbols[word] - first_word) for word, _ in STATE_WORDS], STATE_WORDS)
                self.assertEqual(symbols["__state_words_end"], first_word + 32)
                self.assertEqual(symbols["__loader_stack_top"], first_word + 32 + ib.LOADER_STACK_SIZE)
                self.assertEqual(symbols["__workspace_start"], symbols["__loader_stack_top"])

    def test_end_on_a_multiple_of_32_leaves_exactly_the_gap(self):
        symbols = self.maps["aligned end"]
        self.assertEqual(symbols["__payload_end"] % 32, 0)
        self.assertEqual(symbols["__state_words_start"] - symbols["__payload_end"], ib.RESERVED_GAP)
        others = [name for name, s in self.maps.items() if s["__payload_end"] % 32]
        self.assertTrue(others, "no build whose end needs aligning")
        for name in others:
            with self.subTest(build=name):
                gap = self.maps[name]["__state_words_start"] - self.maps[name]["__payload_end"]
                self.assertEqual(gap, ib.RESERVED_GAP + 32 - self.maps[name]["__payload_end"] % 32)

    def test_payload_moves_everything_above_it_together(self):
        base = self.maps["default"]
        messages = slice(base["__messages_start"] - ib.LINK_ADDRESS, base["__payload_start"] - ib.LINK_ADDRESS)
        for name in ("shorter", "longer"):
            with self.subTest(build=name):
                symbols = self.maps[name]
                # Code and messages stay (the code's address constants change,
                # not its length); everything from the payload's end up moves.
                self.assertEqual(self.raws[name][messages], self.raws["default"][messages])
                for key in base:
                    if base[key] < base["__payload_end"]:
                        self.assertEqual(symbols[key], base[key], key)
                payload_shift = len(self.payloads[name]) - len(self.payloads["default"])
                self.assertEqual(symbols["__payload_end"] - base["__payload_end"], payload_shift)
                shift = symbols["__state_words_start"] - base["__state_words_start"]
                self.assertEqual(shift, ib.align_up(symbols["__payload_end"], 32)
                                 - ib.align_up(base["__payload_end"], 32))
                self.assertEqual({key: symbols[key] - base[key] for key in ABOVE_THE_IMAGE},
                                 dict.fromkeys(ABOVE_THE_IMAGE, shift))
                self.assertEqual(shift < 0, name == "shorter")


if __name__ == "__main__":
    unittest.main()
