"""Two builds of the same inputs, in build dirs of different paths, give the
same bytes, also when the path holds the tree's own dir names (which the
link map's file patterns must not mistake for its objects)."""

import os
import unittest

import image_build as ib

OUTPUTS = ("loader.elf", "loader.bin", "loader.map", "loader.link.elf", "payload/demo_kernel.bin")


class Reproducible(unittest.TestCase):
    def test_two_builds_are_identical(self):
        first = ib.ScratchBuild()
        second = ib.ScratchBuild(os.path.join("lzma", "console", "platform", "boot", "loader", "build"))
        try:
            for scratch in (first, second):
                scratch.build_ok()
            self.assertNotEqual(first.build_dir, second.build_dir)
            for output in OUTPUTS:
                with self.subTest(output=output):
                    self.assertEqual(ib.read_file(os.path.join(first.build_dir, output)),
                                     ib.read_file(os.path.join(second.build_dir, output)))
        finally:
            first.close()
            second.close()


if __name__ == "__main__":
    unittest.main()
