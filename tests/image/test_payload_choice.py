"""How the build takes its payload: KERNEL= compressed with the reference
settings, PAYLOAD= byte for byte, the demo kernel by default; switching
between them relinks even when the new file is older than the last image."""

import os
import subprocess
import unittest

import image_build as ib

LONG_AGO = (946_684_800, 946_684_800)  # 2000-01-01: older than any build output


def image_payload(build_dir):
    raw = ib.read_file(os.path.join(build_dir, "loader.bin"))
    elf = ib.read_file(os.path.join(build_dir, "loader.elf"))
    assert elf[0x1000:0x1000 + len(raw)] == raw
    return raw[ib.read_map(build_dir)["__payload_start"] - ib.LINK_ADDRESS:]


def kernel_image(length, seed):
    # Compressible but not trivial: a few distinct byte runs.
    return bytes(((i // 64) * seed + (i % 7)) & 0xFF for i in range(length))


class PayloadChoice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = ib.ScratchBuild()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.close()

    def old_file(self, data, name):
        path = self.scratch.payload_file(data, name)
        os.utime(path, LONG_AGO)
        return path

    def lzma_alone(self, kernel_path):
        out = kernel_path + ".expected.lzma"
        subprocess.run(["lzma_alone", "e", kernel_path, out, "-lc1", "-lp2", "-pb2", "-d21"],
                       check=True, capture_output=True)
        return ib.read_file(out)

    def test_switching_payloads(self):
        demo_stream = os.path.join(self.scratch.build_dir, "payload", "demo_kernel.lzma")
        kernel_a = self.old_file(kernel_image(40_000, 3), "a.bin")
        kernel_b = self.old_file(kernel_image(30_000, 5), "b.bin")
        stream_a = self.old_file(ib.stream(777), "a.lzma")
        stream_b = self.old_file(ib.stream(555), "b.lzma")
        steps = [
            ("default", (), lambda: ib.read_file(demo_stream)),
            ("PAYLOAD=a", (f"PAYLOAD={stream_a}",), lambda: ib.read_file(stream_a)),
            ("PAYLOAD=b", (f"PAYLOAD={stream_b}",), lambda: ib.read_file(stream_b)),
            ("KERNEL=a", (f"KERNEL={kernel_a}",), lambda: self.lzma_alone(kernel_a)),
            ("KERNEL=b", (f"KERNEL={kernel_b}",), lambda: self.lzma_alone(kernel_b)),
            ("PAYLOAD=b again", (f"PAYLOAD={stream_b}",), lambda: ib.read_file(stream_b)),
            ("default again", (), lambda: ib.read_file(demo_stream)),
        ]
        for name, variables, expected in steps:
            with self.subTest(step=name):
                self.scratch.build_ok(*variables)
                self.assertEqual(image_payload(self.scratch.build_dir), expected())

    def test_kernel_is_compressed_with_the_reference_settings(self):
        kernel = kernel_image(123_457, 11)
        self.scratch.build_ok(f"KERNEL={self.scratch.payload_file(kernel, 'kernel.bin')}")
        payload = image_payload(self.scratch.build_dir)
        # Header 6D 00 00 20 00 and the size stated; the stream decodes back.
        self.assertEqual(payload[:5], ib.REFERENCE_PROPERTIES)
        self.assertEqual(int.from_bytes(payload[5:13], "little"), len(kernel))
        stream = self.scratch.payload_file(payload, "kernel.lzma")
        decoded = stream + ".decoded"
        subprocess.run(["lzma_alone", "d", stream, decoded], check=True, capture_output=True)
        self.assertEqual(ib.read_file(decoded), kernel)

    def test_same_choice_again_does_not_rebuild(self):
        stream = self.scratch.payload_file(ib.stream(321), "same.lzma")
        self.scratch.build_ok(f"PAYLOAD={stream}")
        image = os.path.join(self.scratch.build_dir, "loader.elf")
        before = os.stat(image).st_mtime_ns
        self.scratch.build_ok(f"PAYLOAD={stream}")
        self.assertEqual(os.stat(image).st_mtime_ns, before)

    def test_kernel_and_payload_together_are_refused(self):
        result = self.scratch.build("KERNEL=x.bin", "PAYLOAD=x.lzma")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("KERNEL= (a raw kernel image) or PAYLOAD= (an LZMA stream), not both", result.stderr)


if __name__ == "__main__":
    unittest.main()
