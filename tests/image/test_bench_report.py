"""The table of `make bench`, formatted from the simulator's JSON report: the
same figures whether the report gives numbers or numeric strings and wherever
it keeps the wall time."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import image_build as ib

REPORT = os.path.join(ib.SOURCE_DIR, "bench", "report.py")
KERNEL_BYTES = 4000


def run_report(directory, run):
    files = {"kernel": KERNEL_BYTES, "payload": 1234, "image": 5678}
    for name, size in files.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(bytes(size))
    with open(os.path.join(directory, "map"), "w", encoding="ascii") as f:
        f.write("__code_end 0x82000a40\n__image_start 0x82000000\n")
    with open(os.path.join(directory, "run.json"), "w", encoding="utf-8") as f:
        json.dump(run, f)
    command = [sys.executable, REPORT, "--run", os.path.join(directory, "run.json"),
               *(f"--{name}={os.path.join(directory, name)}" for name in (*files, "map")),
               "--decoder-flags=-Os -mtune=1004kc", "--loader-flags=-O2"]
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def report(count, wall_time):
    run = {"end": "kernel entered",
           "instructions": {"total": count(110_000), "phases": {"startup": count(9_000), "decoding": count(101_000)}},
           "cache_ops": {"total": count(30), "writeback_invalidate_d": count(15), "invalidate_i": count(15)}}
    run.update(wall_time)
    return run


class BenchReport(unittest.TestCase):
    def test_table(self):
        cases = [
            ("numbers, seconds at the top", int, {"seconds": 2.5}, "2.50 s"),
            ("numeric strings, wall time under its own key", hex, {"wall_time": {"seconds": 2.5}}, "2.50 s"),
            ("no wall time", str, {}, "-"),
        ]
        for name, count, wall_time, wall_figure in cases:
            with self.subTest(case=name), tempfile.TemporaryDirectory() as directory:
                rows = {line[:16].strip(): line[16:].split() for line in
                        run_report(directory, report(count, wall_time)).splitlines()}
                self.assertEqual(rows["kernel"][0], "4,000")
                self.assertEqual(rows["code region"][0], "2,624")
                self.assertEqual(rows["instructions"][0], "110,000")
                self.assertIn("not cycles", " ".join(rows["instructions"]))
                self.assertEqual(rows["decoding"][:2], ["101,000", "25.25"])
                self.assertEqual(rows["cache ops"][0], "30")
                self.assertEqual(" ".join(rows["wall time"]), f"{wall_figure} the simulator's, on this machine")
                self.assertEqual(" ".join(rows["flags"]), "decoder -Os -mtune=1004kc; the rest of the loader -O2")


if __name__ == "__main__":
    unittest.main()
