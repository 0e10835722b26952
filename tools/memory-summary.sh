#!/usr/bin/env bash
# Prints flash and RAM use per memory region of a firmware image, from its section headers: what the
# image's sections take (used), what the running firmware takes at a fixed address outside them
# (reserved), and what is left (free); used + reserved + free is the region's size.
set -euo pipefail
elf=${1:?usage: memory-summary.sh firmware.elf}

regions=(MFlash1024 Ram112 PeriphRam16 Ram64)
starts=(0x08000000 0x20000000 0x2001C000 0x10000000)
sizes=(1048576 114688 16384 65536)
used=(0 0 0 0)
# The free store is built over the first 32 KB of core-coupled RAM at run time (startup/new.cpp),
# with no section of its own.
reserved=(0 0 0 32768)
reserved_for=("" "" "" "heap")

while read -r _ type addr _ len flags; do
  [[ $flags == *A* ]] || continue
  addr=$((16#$addr)); len=$((16#$len))
  for i in "${!regions[@]}"; do
    if (( addr >= starts[i] && addr < starts[i] + sizes[i] )); then used[i]=$((used[i] + len)); fi
  done
  # Initialised RAM data also occupies flash: its load image follows the code.
  if [[ $type != NOBITS ]] && (( addr >= 0x10000000 && addr < 0x30000000 )); then used[0]=$((used[0] + len)); fi
done < <(arm-none-eabi-readelf -S -W "$elf" | sed -n 's/^ *\[ *[0-9]*\] *//p' | awk 'NF >= 7 && $1 != "NULL" {print $1, $2, $3, $4, $5, $7}')

printf '%-12s %10s %10s %10s %10s %7s\n' region used reserved free size taken
for i in "${!regions[@]}"; do
  taken=$((used[i] + reserved[i]))
  printf '%-12s %10d %10d %10d %10d %4d.%02d%%%s\n' "${regions[i]}" "${used[i]}" "${reserved[i]}" \
    $((sizes[i] - taken)) "${sizes[i]}" $((taken * 100 / sizes[i])) $((taken * 10000 / sizes[i] % 100)) \
    "${reserved_for[i]:+  (reserved: ${reserved_for[i]})}"
done
