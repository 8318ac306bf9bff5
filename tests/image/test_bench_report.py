"""The table of `make bench`, formatted from the simulator's JSON report: the
figures of a report with and without the wall time, and of a real boot of
the main build's image."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import image_build as ib

REPORT = os.path.join(ib.SOURCE_DIR, "bench", "report.py")
BOARDSIM = os.environ["QUARNEL_BOARDSIM"]
KERNEL_BYTES = 4000
BOOT_ORDER = ["startup", "console", "header", "decoding", "kernel_caches", "main", "kernel", "other"]


def run_report(run_path, files):
    command = [sys.executable, REPORT, "--run", run_path, *(f"--{name}={path}" for name, path in files.items()),
               "--decoder-flags=-Os -mtune=1004kc", "--loader-flags=-O2"]
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout.splitlines()


def rows(lines):
    """label -> the words after it, for the lines of the table."""
    return [(line[:16].strip(), line[16:].split()) for line in lines]


def write_files(directory, run):
    files = {"kernel": KERNEL_BYTES, "payload": 1234, "image": 5678}
    paths = {name: os.path.join(directory, name) for name in (*files, "map")}
    for name, size in files.items():
        with open(paths[name], "wb") as f:
            f.write(bytes(size))
    with open(paths["map"], "w", encoding="ascii") as f:
        f.write("__code_end 0x82000a40\n__image_start 0x82000000\n")
    run_path = os.path.join(directory, "run.json")
    with open(run_path, "w", encoding="utf-8") as f:
        json.dump(run, f)
    return run_path, paths


def report(timing):
    run = {"end": "kernel entered",
           "instructions": {"total": 110_000, "phases": {"startup": 9_000, "decoding": 101_000}},
           "cache_ops": {"total": 30, "writeback_invalidate_d": 15, "invalidate_i": 15}}
    run.update(timing)
    return run


class BenchReport(unittest.TestCase):
    def test_table(self):
        cases = [
            ("with the wall time", {"timing": {"seconds": 2.5, "instructions_per_second": 44_000}}, "2.50 s"),
            ("no wall time (--stable)", {}, "-"),
        ]
        for name, timing, wall_figure in cases:
            with self.subTest(case=name), tempfile.TemporaryDirectory() as directory:
                table = dict(rows(run_report(*write_files(directory, report(timing)))))
                self.assertEqual(table["kernel"][0], "4,000")
                self.assertEqual(table["code region"][0], "2,624")
                self.assertEqual(table["instructions"][0], "110,000")
                self.assertIn("not cycles", " ".join(table["instructions"]))
                self.assertEqual(table["decoding"][:2], ["101,000", "25.25"])
                self.assertEqual(table["cache ops"][0], "30")
                self.assertEqual(" ".join(table["wall time"]), f"{wall_figure} the simulator's, on this machine")
                self.assertEqual(" ".join(table["flags"]), "decoder -Os -mtune=1004kc; the rest of the loader -O2")

    def test_table_of_a_real_boot(self):
        build = ib.MAIN_BUILD_DIR
        files = {"kernel": os.path.join(build, "payload", "demo_kernel.bin"),
                 "payload": os.path.join(build, "payload", "demo_kernel.lzma"),
                 "image": os.path.join(build, "loader.elf"), "map": os.path.join(build, "loader.map")}
        with tempfile.TemporaryDirectory() as directory:
            run_path = os.path.join(directory, "run.json")
            with open(run_path, "w", encoding="utf-8") as out:
                subprocess.run([BOARDSIM, files["image"], "--map", files["map"], "--json"], stdout=out, check=True)
            with open(run_path, encoding="utf-8") as f:
                run = json.load(f)
            lines = run_report(run_path, files)
        table = dict(rows(lines))
        # The phases are the indented lines under the instructions.
        phase_rows = rows(line for line in lines if line.startswith("  "))
        symbols = ib.read_map(build)
        self.assertEqual(table["code region"][0], f"{symbols['__code_end'] - symbols['__image_start']:,}")
        self.assertEqual(table["instructions"][0], f"{run['instructions']['total']:,}")
        # Every phase of the report, in the order of the boot.
        phases = run["instructions"]["phases"]
        self.assertEqual([label for label, _ in phase_rows], BOOT_ORDER)
        self.assertEqual([words[0] for _, words in phase_rows], [f"{phases[phase]:,}" for phase in BOOT_ORDER])
        per_byte = phases["decoding"] / os.path.getsize(files["kernel"])
        self.assertEqual(dict(phase_rows)["decoding"][1:], [f"{per_byte:.2f}", "instructions", "per", "output", "byte"])
        ops = run["cache_ops"]
        self.assertEqual(table["cache ops"], [f"{ops['total']:,}", "0x15", f"{ops['writeback_invalidate_d']:,},",
                                              "0x10", f"{ops['invalidate_i']:,}"])
        self.assertRegex(" ".join(table["wall time"]), r"^\d+\.\d\d s ")


if __name__ == "__main__":
    unittest.main()
