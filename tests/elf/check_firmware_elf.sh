#!/usr/bin/env bash
# Checks the built image against its memory map: vector table words, section tables, linker symbols,
# and that the early copy/clear loops stay word loops without library calls or FPU instructions.
# usage: check_firmware_elf.sh firmware.elf firmware.bin
set -uo pipefail
elf=$1
bin=$2
failures=0
checks=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() {  # name actual expected
  checks=$((checks + 1))
  [[ $2 == "$3" ]] || fail "$1: got $2, want $3"
}

symbols=$(arm-none-eabi-nm "$elf")
sym() {  # value of a symbol as 0x%08x, or "missing"
  local v
  v=$(awk -v n="$1" '$3 == n {print $1; exit}' <<<"$symbols")
  [[ -n $v ]] && printf '0x%08x' "$((16#$v))" || echo missing
}
thumb() { printf '0x%08x' "$(($(sym "$1") | 1))"; }
# 32-bit little-endian word of the flash image at byte offset $1 (the image starts at 0x08000000).
word() { printf '0x%08x' "$((16#$(od -An -tx4 -j "$1" -N4 "$bin" | tr -d ' ')))"; }
flash_word() { word $(($1 - 0x08000000)); }

# Linker symbols.
for pair in __top_MFlash1024=0x08100000 __top_Ram112=0x2001c000 __top_PeriphRam16=0x20020000 \
            __top_Ram64=0x10010000 _vStackTop=0x2001c000 g_pfnVectors=0x08000000 \
            __data_section_table=0x08000188 __section_table_start=0x08000188 \
            __data_section_table_end=0x080001ac __bss_section_table=0x080001ac \
            __bss_section_table_end=0x080001c4 __section_table_end=0x080001c4 \
            __fini_array_start=0x00000000 __fini_array_end=0x00000000; do
  expect "${pair%%=*}" "$(sym "${pair%%=*}")" "${pair#*=}"
done

entry=$(arm-none-eabi-readelf -h "$elf" | awk '/Entry point/ {print $4}')
expect "entry point" "$(printf '0x%08x' "$((entry))")" "$(thumb ResetISR)"

# Vector table.
expect "slot 0 (stack top)" "$(word 0)" 0x2001c000
expect "slot 1" "$(word 4)" "$(thumb ResetISR)"
slot=2
for handler in NMI_Handler HardFault_Handler MemManage_Handler BusFault_Handler UsageFault_Handler; do
  expect "slot $slot" "$(word $((slot * 4)))" "$(thumb $handler)"; slot=$((slot + 1))
done
for reserved in 7 8 9 10 13; do expect "slot $reserved (reserved)" "$(word $((reserved * 4)))" 0x00000000; done
expect "slot 11" "$(word 44)" "$(thumb SVC_Handler)"
expect "slot 12" "$(word 48)" "$(thumb DebugMon_Handler)"
expect "slot 14" "$(word 56)" "$(thumb PendSV_Handler)"
expect "slot 15 (tick)" "$(word 60)" "$(thumb _ZN5Timer23SystickInterruptHandlerEv)"

# Device slots: every name is a weak alias of IntDefaultHandler, in interrupt order.
handlers=$(sed -n 's/^ *X(\([A-Za-z0-9_]*\)).*/\1/p' "$(dirname "$0")/../../startup/device_handlers.h")
expect "device handler count" "$(wc -w <<<"$handlers" | tr -d ' ')" 82
default=$(thumb IntDefaultHandler)
slot=16
for handler in $handlers; do
  expect "slot $slot ($handler)" "$(word $((slot * 4)))" "$(thumb "$handler")"
  expect "$handler is IntDefaultHandler" "$(thumb "$handler")" "$default"
  slot=$((slot + 1))
done
expect "WWDG in slot 16" "$(head -1 <<<"$handlers")" WWDG_IRQHandler
expect "USART6 in slot 87" "$(sed -n 72p <<<"$handlers")" USART6_IRQHandler
expect "FPU in slot 97" "$(tail -1 <<<"$handlers")" FPU_IRQHandler
# The core default handlers are weak and distinct functions, so the PC names the exception.
for handler in NMI_Handler HardFault_Handler MemManage_Handler BusFault_Handler UsageFault_Handler \
               SVC_Handler DebugMon_Handler PendSV_Handler SysTick_Handler IntDefaultHandler; do
  checks=$((checks + 1))
  grep -q " W $handler\$" <<<"$symbols" || fail "$handler is not a weak definition"
done
core_handlers="NMI_Handler HardFault_Handler MemManage_Handler BusFault_Handler UsageFault_Handler SVC_Handler
               DebugMon_Handler PendSV_Handler SysTick_Handler IntDefaultHandler"
checks=$((checks + 1))
shared=$(for h in $core_handlers; do echo "$(sym "$h") $h"; done | sort | awk '$1 == last {print prev, $2} {last = $1; prev = $2}')
[[ -z $shared ]] || fail "default handlers share an address: $shared"

# Init array: the free store's constructor first, so that new works in every later constructor;
# behind it only the C++ runtime's own hooks (see docs/firmware.md). A new static constructor in the
# firmware shows here and must be placed deliberately.
disassembly=$(arm-none-eabi-objdump -d --no-show-raw-insn "$elf")
body() { awk -v f="<$1>:" '$2 == f {on = 1; next} on && /^$/ {exit} on' <<<"$disassembly"; }
init_bytes=$(( $(sym __init_array_end) - $(sym __init_array_start) ))
expect "pre-init array empty" "$(sym __preinit_array_end)" "$(sym __preinit_array_start)"
expect "init array entries" $((init_bytes / 4)) 3
init_entries=()
for ((i = 0; i < init_bytes; i += 4)); do
  init_entries+=("$(flash_word $(( $(sym __init_array_start) + i )))")
done
# Name of the function at a Thumb address.
function_at() { awk -v a="$(printf '%08x' $(($1 - 1)))" '$1 == a && $2 ~ /^[tTwW]$/ {print $3; exit}' <<<"$symbols"; }
first_init=$(function_at "${init_entries[0]:-1}")
checks=$((checks + 1))
init_source=$(arm-none-eabi-addr2line -e "$elf" "$(printf '0x%x' $(( ${init_entries[0]:-1} - 1 )))")
[[ $init_source == */startup/new.cpp:* ]] || fail "first init entry ${init_entries[0]:-none} is not the free store's: $init_source"
checks=$((checks + 1))
grep -Eq $'\t''bl'$'\t''[0-9a-f]+ <_ZN4HeapC1EPvj>' <<<"$(body "$first_init")" ||
  fail "first init entry $first_init does not construct the heap"
for entry in "${init_entries[@]:1}"; do
  checks=$((checks + 1))
  source=$(arm-none-eabi-addr2line -e "$elf" "$(printf '0x%x' $((entry - 1)))")
  [[ $source == */libsupc++/* ]] || fail "init entry $entry is not the C++ runtime's: $source"
done
# ResetISR: the floating-point enable, then the constructors, then SystemInit and main.
reset_calls=$(body ResetISR | grep -oE '<(CallStaticConstructors|_Z10SystemInitv|main)>' | tr -d '<>' | tr '\n' ' ')
expect "ResetISR's calls" "$reset_calls" "CallStaticConstructors _Z10SystemInitv main "

# Section tables: main SRAM, auxiliary SRAM, core-coupled RAM.
section() {  # prints "address size load-address" of a section
  arm-none-eabi-objdump -h "$elf" | awk -v n="$1" '$2 == n {print "0x" $4, "0x" $3, "0x" $5}'
}
read -r data_addr data_size data_load < <(section .data)
read -r bss_addr bss_size _ < <(section .bss)
expect ".data run address" "$(printf '0x%08x' "$data_addr")" 0x20000000
if (( data_size > 0 )); then
  expect "data[0] load" "$(flash_word 0x08000188)" "$(printf '0x%08x' "$data_load")"
else
  checks=$((checks + 1))
  (( $(flash_word 0x08000188) >= 0x08000000 && $(flash_word 0x08000188) < 0x08100000 )) || fail "data[0] load outside flash"
fi
expect "data[0] run" "$(flash_word 0x0800018c)" 0x20000000
expect "data[0] length" "$(flash_word 0x08000190)" "$(printf '0x%08x' "$data_size")"
expect "data[1] run" "$(flash_word 0x08000198)" 0x2001c000
expect "data[1] length" "$(flash_word 0x0800019c)" 0x00000000
expect "data[2] run" "$(flash_word 0x080001a4)" 0x10000000
expect "data[2] length" "$(flash_word 0x080001a8)" 0x00000000
expect "bss[0] start" "$(flash_word 0x080001ac)" "$(printf '0x%08x' "$bss_addr")"
expect ".bss follows .data" "$(printf '0x%08x' "$bss_addr")" "$(printf '0x%08x' $((data_addr + data_size)))"
expect "bss[0] length" "$(flash_word 0x080001b0)" "$(printf '0x%08x' "$bss_size")"
expect "bss[1] start" "$(flash_word 0x080001b4)" 0x2001c000
expect "bss[1] length" "$(flash_word 0x080001b8)" 0x00000000
expect "bss[2] start" "$(flash_word 0x080001bc)" 0x10000000
expect "bss[2] length" "$(flash_word 0x080001c0)" 0x00000000
for v in "$data_size" "$bss_size" "$data_load"; do
  expect "multiple of 4: $v" $((v % 4)) 0
done

# Code that runs before the FPU is enabled: no library copy/fill calls, no floating-point register.
for fn in data_init bss_init ResetISR; do
  body=$(arm-none-eabi-objdump -d --no-show-raw-insn "$elf" | awk -v f="<$fn>:" '$2 == f {on = 1; next} on && /^$/ {exit} on')
  checks=$((checks + 1))
  [[ -n $body ]] || { fail "$fn not found"; continue; }
  checks=$((checks + 1))
  if grep -Eq '\b(memcpy|memset|memmove|__aeabi_mem)' <<<"$body"; then fail "$fn calls a library routine"; fi
  checks=$((checks + 1))
  if grep -Eq $'\t''v[a-z]+|\b[sd][0-9]+\b|fpscr' <<<"$body"; then fail "$fn touches the FPU"; fi
  if [[ $fn != ResetISR ]]; then
    checks=$((checks + 1))
    grep -Eq $'\t''str(\.w)?'$'\t' <<<"$body" || fail "$fn does not store whole words"
  fi
done

echo "$checks checks, $failures failed"
[[ $failures -eq 0 ]]
