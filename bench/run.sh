#!/usr/bin/env bash
# Boots a reference-sized kernel (about 10 MB of real MIPS code: the cross
# toolchain's own libraries, concatenated) once and prints the figures.
# Run by `make bench`, which gives the build dir and the flags to build with.
set -euo pipefail
build=$1
decoder_opt=$2
loader_opt=$3
bench=$build/bench
mkdir -p "$bench"

# 10,235,442 bytes: the size of the reference kernel this loader was built for.
echo "bench: assembling the kernel from the cross toolchain's MIPS libraries"
find /usr/mipsel-linux-gnu/lib -maxdepth 1 -type f -print0 | sort -z | xargs -0 cat 2>/dev/null |
    head -c 10235442 > "$bench/kernel.bin.tmp" || true
cmp -s "$bench/kernel.bin.tmp" "$bench/kernel.bin" 2>/dev/null && rm "$bench/kernel.bin.tmp" || mv "$bench/kernel.bin.tmp" "$bench/kernel.bin"

echo "bench: compressing the kernel (when it changed) and building the image with DECODER_OPT=$decoder_opt"
make --no-print-directory BUILD="$bench" KERNEL="$bench/kernel.bin" DECODER_OPT="$decoder_opt" \
    LOADER_OPT="$loader_opt" "$bench/loader.elf" >/dev/null

echo "bench: booting the image in the simulator"
status=0
"$build/boardsim" "$bench/loader.elf" --map "$bench/loader.map" --json > "$bench/run.json" || status=$?
if [ "$status" -ne 0 ]; then
    echo "bench: the boot did not reach the kernel (boardsim exit status $status)" >&2
    exit "$status"
fi
/usr/bin/python3 "$(dirname "$0")/report.py" --run "$bench/run.json" --kernel "$bench/kernel.bin" \
    --payload "$bench/payload/kernel.lzma" --image "$bench/loader.elf" --map "$bench/loader.map" \
    --decoder-flags="$decoder_opt" --loader-flags="$loader_opt"
