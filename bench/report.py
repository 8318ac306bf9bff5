"""Prints the figures of one `make bench` boot as one table, from the
simulator's JSON report and the files of the build."""

import argparse
import json
import os

# The boot's order; phases the report adds later follow.
PHASE_ORDER = ("startup", "console", "header", "decoding", "kernel_caches", "main")
NOT_CYCLES = "guest instructions, counted exactly; not cycles (no pipeline or memory timing is modelled)"


def code_region_bytes(map_path):
    with open(map_path, encoding="ascii") as lines:
        symbols = dict(line.split() for line in lines)
    return int(symbols["__code_end"], 16) - int(symbols["__image_start"], 16)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    for option in ("run", "kernel", "payload", "image", "map", "decoder-flags", "loader-flags"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    with open(args.run, encoding="utf-8") as f:
        run = json.load(f)

    kernel_bytes = os.path.getsize(args.kernel)
    rows = [
        ("kernel", f"{kernel_bytes:,}", "bytes"),
        ("payload", f"{os.path.getsize(args.payload):,}", "bytes of LZMA stream"),
        ("boot image", f"{os.path.getsize(args.image):,}", "bytes"),
        ("code region", f"{code_region_bytes(args.map):,}", "bytes"),
        ("instructions", f"{run['instructions']['total']:,}", NOT_CYCLES),
    ]
    phases = run["instructions"]["phases"]
    for phase in sorted(phases, key=lambda name: PHASE_ORDER.index(name) if name in PHASE_ORDER else len(PHASE_ORDER)):
        count = phases[phase]
        note = f"{count / kernel_bytes:.2f} instructions per output byte" if phase == "decoding" else ""
        rows.append(("  " + phase, f"{count:,}", note))
    ops = run["cache_ops"]
    rows.append(("cache ops", f"{ops['total']:,}",
                 f"0x15 {ops['writeback_invalidate_d']:,}, 0x10 {ops['invalidate_i']:,}"))
    # --stable leaves the timing out.
    seconds = run.get("timing", {}).get("seconds")
    rows.append(("wall time", "-" if seconds is None else f"{seconds:.2f} s", "the simulator's, on this machine"))

    width = max(len(value) for _, value, _ in rows)
    for label, value, note in rows:
        print(f"{label:<16}{value:>{width}}  {note}".rstrip())
    print(f"{'flags':<16}decoder {args.decoder_flags}; the rest of the loader {args.loader_flags}")


if __name__ == "__main__":
    main()
