#!/usr/bin/env bash
# The bring-up suite against a GDB server no one here wrote: QEMU's stub (Debian's
# qemu-system-arm, machine netduinoplus2, an STM32F405) running the same firmware.elf. QEMU models
# neither the RCC nor the core-coupled RAM, so the firmware faults while it builds its heap, before
# main: the suite must say exactly that. The reset checks pass, "reaches main" and the trap check
# fail naming the HardFault handler with the decoded bus fault, every clock check fails, the checks
# of the running firmware are skipped, and nothing else passes.
#   qemu_suite_test.sh QEMU_SYSTEM_ARM SUITE FIRMWARE.elf
set -uo pipefail
[ $# -eq 3 ] || { echo "usage: qemu_suite_test.sh QEMU_SYSTEM_ARM SUITE FIRMWARE.elf" >&2; exit 2; }
qemu=$1
suite=$2
elf=$3
command -v "$qemu" >/dev/null || { echo "FAIL: $qemu not found (tools/install-deps.sh installs qemu-system-arm)"; exit 1; }

work=$(mktemp -d)
qemu_pid=""
trap '[ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null; rm -rf "$work"' EXIT

# QEMU cannot be asked for a free port: try a few, until one is listening.
listening() { awk -v port="$(printf ':%04X' "$1")" '$2 ~ port"$" && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp; }
port=""
for _ in $(seq 10); do
  candidate=$((20000 + RANDOM % 40000))
  "$qemu" -M netduinoplus2 -kernel "$elf" -S -gdb "tcp:127.0.0.1:$candidate" -nographic -monitor none -serial none \
    >"$work/qemu.log" 2>&1 &
  qemu_pid=$!
  for _ in $(seq 50); do
    listening "$candidate" && { port=$candidate; break 2; }
    kill -0 "$qemu_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$qemu_pid" 2>/dev/null
  wait "$qemu_pid" 2>/dev/null
  qemu_pid=""
done
[ -n "$port" ] || { echo "FAIL: QEMU did not serve GDB:"; cat "$work/qemu.log"; exit 1; }

report=$("$suite" --port "$port" --junit "$work/junit.xml" "$elf" 2>&1)
status=$?
echo "$report"

failures=0
checks=0
check() {
  checks=$((checks + 1))
  if [ "$2" = 0 ]; then echo "ok: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi
}
line() { echo "$report" | grep "^[A-Z]*  $1 "; }
verdict() { line "$1" | grep -q "^$2  "; }

[ $status -eq 1 ]
check "exit status 1: checks failed, the target was usable (status $status)" $?
for name in "vector table" "reset state" "first instructions"; do
  verdict "$name" PASS
  check "$name passes" $?
done
line "reset state" | grep -q "after monitor system_reset"
check "reset state: QEMU's own reset command, shown by sp and pc" $?
verdict "reaches main" FAIL && line "reaches main" | grep -q "trapped before main: HardFault in HardFault_Handler"
check "reaches main fails, naming the fault handler" $?
verdict "trap" FAIL && line "trap" | grep -q "HardFault in HardFault_Handler: HFSR 0x40000000 FORCED"
check "the trap check fails with the HardFault" $?
line "trap" | grep -q "CFSR 0x00008200 PRECISERR .*BFARVALID .*BFAR 0x1000" && line "trap" | grep -q "stacked pc 0x.* tlsf_create"
check "the fault decoded: a precise bus error on core-coupled RAM, in the heap's construction" $?
for name in RCC.CR RCC.PLLCFGR RCC.CFGR FLASH.ACR SYST_RVR SYST_CSR "SysTick priority"; do
  verdict "$name" FAIL
  check "$name fails" $?
done
for name in tick "PF6 900/100" "PF7 50/50" "heap at rest"; do
  verdict "$name" SKIP && line "$name" | grep -q "the firmware trapped before main"
  check "$name is skipped: the firmware trapped before main" $?
done
echo "$report" | grep -q "^3 passed, 9 failed, 4 skipped$"
check "nothing else passes: 3 passed, 9 failed, 4 skipped" $?
python3 - "$work/junit.xml" <<'PY'
import sys, xml.etree.ElementTree as tree
suite = tree.parse(sys.argv[1]).getroot().find("testsuite")
cases = suite.findall("testcase")
assert (suite.get("tests"), suite.get("failures"), suite.get("skipped")) == ("16", "9", "4"), suite.attrib
assert len(cases) == 16 and sum(c.find("failure") is not None for c in cases) == 9
trap = [c for c in cases if c.get("name") == "trap"][0]
assert "HardFault" in trap.find("failure").get("message")
PY
check "the JUnit report says the same" $?

echo "$((checks - failures)) passed, $failures failed"
[ $failures -eq 0 ]
