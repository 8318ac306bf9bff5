#!/usr/bin/env bash
# Boots a reference-sized kernel (about 10 MB of real MIPS code: the cross
# toolchain's own libraries, concatenated) and prints the simulator's figures.
set -euo pipefail
build=${1:-build}
bench=$build/bench
mkdir -p "$bench"

# 10,235,442 bytes: the size of the reference kernel this loader was built for.
find /usr/mipsel-linux-gnu/lib -maxdepth 1 -type f -print0 | sort -z | xargs -0 cat 2>/dev/null |
    head -c 10235442 > "$bench/kernel.bin.tmp" || true
cmp -s "$bench/kernel.bin.tmp" "$bench/kernel.bin" 2>/dev/null && rm "$bench/kernel.bin.tmp" || mv "$bench/kernel.bin.tmp" "$bench/kernel.bin"

make --no-print-directory BUILD="$bench" KERNEL="$bench/kernel.bin" "$bench/loader.elf" >/dev/null

code_start=$(awk '$1 == "__image_start" { print $2 }' "$bench/loader.map")
code_end=$(awk '$1 == "__code_end" { print $2 }' "$bench/loader.map")
echo "kernel:      $(stat -c %s "$bench/kernel.bin") bytes, payload $(stat -c %s "$bench/payload/kernel.lzma") bytes"
echo "boot image:  $(stat -c %s "$bench/loader.elf") bytes"
echo "code region: $(( code_end - code_start )) bytes"
"$build/boardsim" "$bench/loader.elf" --map "$bench/loader.map" --stats
"$build/boardsim" "$bench/loader.elf" --map "$bench/loader.map" --json 2>/dev/null |
    /usr/bin/python3 -c '
import json, sys
run = json.load(sys.stdin)
size = int(sys.argv[1])
decoding = run["instructions"]["phases"]["decoding"]
print("decoding    %.2f instructions per output byte" % (decoding / size))
' "$(stat -c %s "$bench/kernel.bin")"
