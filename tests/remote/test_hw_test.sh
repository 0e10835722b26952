#!/usr/bin/env bash
# make test-hw without a board: the dry run prints the probe's commands in order, and a run whose
# probe does not answer (an openocd stand-in that fails as OpenOCD does without an ST-LINK) stops
# with the no-probe message, before any suite runs.
#   test_hw_test.sh TEST_HW.sh
set -uo pipefail
script=$1
failures=0
check() {
  if [ "$2" = 0 ]; then echo "ok: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi
}

out=$(DRY_RUN=1 "$script" build/remote/bringup_suite fw.elf 2>&1)
status=$?
echo "$out"
check "dry run succeeds" $status
echo "$out" | sed -n 1p | grep -q "^openocd -f interface/stlink.cfg -f target/stm32f4x.cfg -c 'program fw.elf verify reset exit'$"
check "it flashes first" $?
echo "$out" | sed -n 2p | grep -q "^openocd .*-c 'gdb_port 3333'.* &$"
check "then starts OpenOCD's GDB server on 3333" $?
echo "$out" | sed -n 2p | grep -q "bindto 127.0.0.1"
check "on the loopback address only" $?
echo "$out" | sed -n 3p | grep -q "^build/remote/bringup_suite --port 3333 fw.elf$"
check "then runs the suite against it" $?

stand_in=$(mktemp -d)
trap 'rm -rf "$stand_in"' EXIT
printf '#!/bin/sh\necho "Error: open failed"\necho "in procedure program"\nexit 1\n' >"$stand_in/openocd"
chmod +x "$stand_in/openocd"
touch "$stand_in/fw.elf"
out=$(PATH="$stand_in:$PATH" "$script" "$stand_in/no-suite" "$stand_in/fw.elf" 2>&1)
status=$?
echo "$out"
[ $status -ne 0 ]
check "no probe: a failure" $?
echo "$out" | grep -q "no ST-LINK probe answered: connect the board's ST-LINK by USB and power the board"
check "no probe: the flash target's message" $?

echo "$((7 - failures)) passed, $failures failed"
[ $failures -eq 0 ]
