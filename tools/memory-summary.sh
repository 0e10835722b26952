#!/usr/bin/env bash
# Prints flash and RAM use per memory region of a firmware image, from its section headers: what the
# image's sections take (used), what the running firmware takes at a fixed address outside them
# (reserved), and what is left (free); used + reserved + free is the region's size. Regions go by
# the chip's names (the linker script's beside them); the share taken is rounded to two decimals, as
# the benchmark report rounds it. With --stack, a line below the table says where the stack starts
# and what it may grow into (the budget check reads the table alone).
set -euo pipefail
stack=false
if [[ ${1:-} == --stack ]]; then
  stack=true
  shift
fi
elf=${1:?usage: memory-summary.sh [--stack] firmware.elf}

regions=(FLASH SRAM1 SRAM2 CCM)
linker=(MFlash1024 Ram112 PeriphRam16 Ram64)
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

printf '%-7s %10s %10s %10s %10s %7s  %s\n' region used reserved free size taken linker
for i in "${!regions[@]}"; do
  taken=$((used[i] + reserved[i]))
  hundredths=$(((taken * 20000 + sizes[i]) / (2 * sizes[i])))  # per cent to two decimals, rounded
  printf '%-7s %10d %10d %10d %10d %4d.%02d%%  %s%s\n' "${regions[i]}" "${used[i]}" "${reserved[i]}" \
    $((sizes[i] - taken)) "${sizes[i]}" $((hundredths / 100)) $((hundredths % 100)) "${linker[i]}" \
    "${reserved_for[i]:+  (reserved: ${reserved_for[i]})}"
done

# The one stack starts at _vStackTop and grows down through SRAM1's free bytes towards .bss.
top=$(arm-none-eabi-nm "$elf" | awk '$3 == "_vStackTop" {print $1}')
if $stack && [[ -n $top ]]; then
  printf 'stack: from 0x%s down, into the %d free bytes of SRAM1 (its depth: the board summary'"'"'s "main stack", make bench)\n' \
    "$top" $((sizes[1] - used[1] - reserved[1]))
fi
