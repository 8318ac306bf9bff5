"""How make behaves for its users: bad KERNEL=/PAYLOAD= values and a missing
cross compiler get one line that names them; a changed prefix or decoder
flag rebuilds the target side; a make with nothing to do prints nothing and
touches nothing; one line a step, the commands with V=1."""

import glob
import os
import re
import shutil
import unittest

import image_build as ib

NOBODY = 65534
REAL_PREFIX = "mipsel-linux-gnu-"
CROSS_TOOLS = ("g++", "gcc", "ld", "objcopy", "nm")
STEP_LINE = re.compile(r"  [A-Z]+ +\S+")


def objects(build_dir):
    return sorted(glob.glob(os.path.join(build_dir, "**", "*.o"), recursive=True))


def mtimes(paths):
    return {path: os.stat(path).st_mtime_ns for path in paths}


def published_files(build_dir):
    """Every file of the build dir but cmake's own bookkeeping (CMakeFiles/),
    which cmake updates even when it finds nothing to do."""
    found = []
    for root, dirs, files in os.walk(build_dir):
        dirs[:] = [d for d in dirs if d != "CMakeFiles"]
        found += [os.path.join(root, f) for f in files]
    return found


class Make(unittest.TestCase):
    def setUp(self):
        self.scratch = ib.ScratchBuild()
        self.addCleanup(self.scratch.close)

    def other_prefix(self):
        """The same cross tools under another prefix: symbolic links in a dir of the test's own."""
        links = os.path.join(self.scratch.dir, "cross")
        os.makedirs(links)
        for tool in CROSS_TOOLS:
            os.symlink(shutil.which(REAL_PREFIX + tool), os.path.join(links, REAL_PREFIX + tool))
        return os.path.join(links, REAL_PREFIX)

    def assert_one_line(self, result, *parts):
        self.assertNotEqual(result.returncode, 0)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        for part in parts:
            self.assertIn(part, lines[0])
        self.assertEqual(result.stdout, "")

    def test_bad_values_get_one_line_naming_the_file(self):
        existing = self.scratch.payload_file(ib.stream(100), "exists.lzma")
        unreadable = self.scratch.payload_file(ib.stream(100), "unreadable.lzma")
        os.chmod(unreadable, 0)
        spaced = self.scratch.payload_file(ib.stream(100), "with space.lzma")
        # The unreadable case as nobody: root reads every file.  Nobody needs
        # to reach the file to find it unreadable.
        for path in (self.scratch.dir, self.scratch.payloads):
            os.chmod(path, 0o755)
        cases = [
            ("missing kernel", "KERNEL", existing + ".missing", "no such file", None),
            ("missing payload", "PAYLOAD", existing + ".missing", "no such file", None),
            ("directory", "KERNEL", self.scratch.payloads, "is a directory", None),
            ("unreadable", "PAYLOAD", unreadable, "cannot be read", NOBODY),
            ("path with a space", "PAYLOAD", spaced, "a path with spaces is not supported", None),
        ]
        for name, variable, path, problem, user in cases:
            with self.subTest(case=name):
                result = ib.run_make(self.scratch.build_dir, f"{variable}={path}", user=user)
                self.assert_one_line(result, f"{variable}={path}: {problem}")

    def test_missing_cross_compiler_gets_one_line(self):
        prefix = os.path.join(self.scratch.dir, "none", REAL_PREFIX)
        # demo builds in a sub-make, after deps: a prefix of the user's own is checked before.
        for goal in ("target", "demo"):
            with self.subTest(goal=goal):
                result = ib.run_make(self.scratch.build_dir, f"CROSS_COMPILE={prefix}", goal=goal)
                self.assert_one_line(result, f"cross compiler '{prefix}g++' not found (CROSS_COMPILE={prefix})")

    def test_changed_compiler_or_flags_rebuild_the_target_side(self):
        self.scratch.build_ok()
        changes = [
            ("another prefix", (f"CROSS_COMPILE={self.other_prefix()}",)),
            ("decoder flags", ("DECODER_OPT=-O2",)),
        ]
        for name, variables in changes:
            with self.subTest(change=name):
                before = mtimes(objects(self.scratch.build_dir))
                self.scratch.build_ok(*variables)
                after = mtimes(objects(self.scratch.build_dir))
                self.assertEqual(after.keys(), before.keys())
                self.assertEqual([o for o in before if after[o] == before[o]], [], "objects not rebuilt")
                self.assertEqual(self.scratch.build_ok(*variables).stdout, "", "the same again rebuilt")

    def test_second_make_does_nothing_visible(self):
        # The whole build, host side too, out of tree with O=.
        first = ib.run_make(self.scratch.build_dir, "JOBS=2", goal="all", dir_variable="O")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.scratch.build_dir, "boardsim")))
        for noise in ("Entering directory", "warning:"):
            self.assertNotIn(noise, first.stdout + first.stderr)
        before = mtimes(published_files(self.scratch.build_dir))
        second = ib.run_make(self.scratch.build_dir, "JOBS=2", goal="all", dir_variable="O")
        self.assertEqual((second.returncode, second.stdout, second.stderr), (0, "", ""))
        self.assertEqual(mtimes(published_files(self.scratch.build_dir)), before)

    def test_one_line_a_step_or_the_commands_with_v1(self):
        goal = os.path.join(self.scratch.build_dir, "target", "console", "format.o")
        quiet = ib.run_make(self.scratch.build_dir, goal=goal)
        self.assertEqual(quiet.returncode, 0, quiet.stderr)
        self.assertEqual(quiet.stdout.splitlines()[-1], "  CC      console/format.o")
        self.assertTrue(all(STEP_LINE.fullmatch(line) for line in quiet.stdout.splitlines()), quiet.stdout)
        verbose = ib.run_make(self.scratch.build_dir, "V=1", "-B", goal=goal)
        self.assertEqual(verbose.returncode, 0, verbose.stderr)
        command = verbose.stdout.splitlines()[-1]
        self.assertTrue(command.startswith(REAL_PREFIX + "g++ "), verbose.stdout)
        self.assertIn(f"-c console/format.cpp -o {goal}", command)


if __name__ == "__main__":
    unittest.main()
