"""The build-time limits: each one refused with a one-line message that names
the limit and the value, leaving the previous image in place and nothing
half-written; the values at the limits accepted; the RAM figure printed."""

import glob
import os
import re
import unittest

import image_build as ib

PUBLISHED = ("loader.elf", "loader.bin", "loader.map", "loader.link.elf")
KSEG0_BASE = 0x80000000
RAM_LINE = re.compile(r"RAM needed up to physical (0x[0-9a-f]{8}) \(([0-9,]+) bytes; with a ([0-9,]+)-byte workspace\)")


def unknown_size_stream():
    return ib.lzma_header(0xFFFF_FFFF_FFFF_FFFF) + bytes(100)


class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = ib.ScratchBuild()
        cls.scratch.build_ok(f"PAYLOAD={cls.scratch.payload_file(ib.stream(500))}")
        symbols = ib.read_map(cls.scratch.build_dir)
        cls.payload_offset = symbols["__payload_start"] - ib.LINK_ADDRESS

    @classmethod
    def tearDownClass(cls):
        cls.scratch.close()

    def published(self):
        return {name: ib.read_file(os.path.join(self.scratch.build_dir, name)) for name in PUBLISHED}

    def build(self, payload):
        return self.scratch.build(f"PAYLOAD={self.scratch.payload_file(payload)}")

    def rebuild(self):
        return self.scratch.build(f"PAYLOAD={self.scratch.last_payload}")

    def test_refused(self):
        longest_payload = ib.MAX_RAW_IMAGE - self.payload_offset
        cases = [
            ("empty payload", b"", "payload: 0 bytes, shorter than the 13-byte LZMA header"),
            ("header cut short", ib.lzma_header(0x1000)[:12],
             "payload: 12 bytes, shorter than the 13-byte LZMA header"),
            ("size unknown", unknown_size_stream(), "kernel size: the LZMA header states none (all ones)"),
            ("size zero", ib.stream(100, stated_size=0),
             "kernel size: 0 bytes stated, must be from 1 to 33,550,336"),
            ("kernel one byte too long", ib.stream(100, stated_size=ib.MAX_KERNEL_SIZE + 1),
             "kernel size: 33,550,337 bytes stated, must be from 1 to 33,550,336"),
            ("low half all ones", ib.stream(100, stated_size=0xFFFF_FFFF),
             "kernel size: 4,294,967,295 bytes stated"),
            ("raw image one byte too long", ib.stream(longest_payload + 1),
             "copy extent: raw image of 33,026,049 bytes, at most 33,026,048 allowed"),
        ]
        for name, payload, message in cases:
            with self.subTest(case=name):
                before = self.published()
                result = self.build(payload)
                self.assertNotEqual(result.returncode, 0)
                refusals = [line for line in result.stderr.splitlines() if line.startswith("mkbootimage:")]
                self.assertEqual(len(refusals), 1, result.stderr)
                self.assertTrue(refusals[0].startswith(f"mkbootimage: refused: {message}"), refusals[0])
                self.assertEqual(self.published(), before, "a refused build replaced the image")
                self.assertEqual(glob.glob(os.path.join(self.scratch.build_dir, "**", "*.tmp"), recursive=True), [])
                # Not taken for up to date the next time either.
                self.assertNotEqual(self.rebuild().returncode, 0)

    def test_accepted_at_the_limits(self):
        longest_payload = ib.MAX_RAW_IMAGE - self.payload_offset
        cases = [
            ("kernel of one byte", ib.stream(100, stated_size=1)),
            ("largest kernel", ib.stream(100, stated_size=ib.MAX_KERNEL_SIZE)),
            # The loader reads the low half only.
            ("high half set", ib.stream(100, stated_size=(1 << 32) | 0x1000)),
            # The properties byte is tested by the loader at run time, not here.
            ("properties byte refused by the loader", ib.stream(100, properties=b"\xe1\0\0\x20\0")),
            ("longest raw image", ib.stream(longest_payload)),
        ]
        for name, payload in cases:
            with self.subTest(case=name):
                result = self.build(payload)
                self.assertEqual(result.returncode, 0, result.stderr)
                raw = ib.read_file(os.path.join(self.scratch.build_dir, "loader.bin"))
                self.assertEqual(raw[self.payload_offset:], payload)
                elf = ib.read_file(os.path.join(self.scratch.build_dir, "loader.elf"))
                self.assertEqual(elf[0x1000:0x1000 + len(raw)], raw)
        symbols = ib.read_map(self.scratch.build_dir)
        self.assertEqual(len(raw), ib.MAX_RAW_IMAGE)
        self.assertEqual(symbols["__state_words_start"] - ib.LINK_ADDRESS, ib.LINK_ADDRESS - ib.LOAD_ADDRESS)

    def test_ram_needed_covers_the_workspace(self):
        cases = [
            ("lc+lp = 0", bytes([0x00, 0, 0, 0x20, 0]), 10_456),
            ("reference lc 1 lp 2", ib.REFERENCE_PROPERTIES, 31_960),
            ("lc+lp = 12", bytes([0xE0, 0, 0, 0x20, 0]), 12_590_296),
        ]
        for name, properties, workspace in cases:
            with self.subTest(case=name):
                result = self.build(ib.stream(300, properties=properties))
                self.assertEqual(result.returncode, 0, result.stderr)
                found = RAM_LINE.search(result.stdout)
                self.assertIsNotNone(found, result.stdout)
                end = ib.read_map(self.scratch.build_dir)["__workspace_start"] + workspace - KSEG0_BASE
                self.assertEqual((int(found[1], 16), int(found[2].replace(",", "")),
                                  int(found[3].replace(",", ""))), (end, end, workspace))

    def test_ram_needed_by_the_reference_image(self):
        reference = {"__workspace_start": 0x825D8760}
        self.assertEqual(ib.mkbootimage.ram_needed(0x6D, reference), (0x025E0438, 31_960))
        self.assertEqual(ib.mkbootimage.ram_needed(0xE0, reference), (0x031DA438, 12_590_296))


if __name__ == "__main__":
    unittest.main()
