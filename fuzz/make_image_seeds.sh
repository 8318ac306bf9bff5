#!/bin/sh
# Writes the loading fuzzer's seeds: each simulator fixture's boot image with
# its own link map, and one with the loader's map, joined at the separator
# line that image_load_fuzzer.cpp splits at.
#   make_image_seeds.sh FIXTURE_DIR LOADER_MAP SEED_DIRECTORY
set -eu
fixtures=$1 loader_map=$2 out=$3
mkdir -p "$out"
join() { { cat "$1"; printf '\n--map--\n'; cat "$2"; } > "$out/$3"; }
for elf in "$fixtures"/*.elf; do
    case $elf in *.link.elf) continue ;; esac
    name=$(basename "$elf" .elf)
    join "$elf" "$fixtures/$name.map" "$name"
done
join "$fixtures/boot_ok.elf" "$loader_map" boot_ok-loader_map
