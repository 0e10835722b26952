#!/usr/bin/env bash
# How a run under --gdb ends: a trap stops the debugger with its text and ends the run with the status
# it has without a debugger, a semihosting exit is the program's exit, --gdb-no-wait without a
# debugger ends at --time, and the host-speed line counts only the time the board ran.
#   run_endings_test.sh VBOARD IMAGES_DIR
set -uo pipefail
vboard=$1
images=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/../check.sh"

# session IMAGE "VBOARD OPTIONS" GDB ARGS...: runs the board and one batch GDB on it; sets $gdb_out,
# $board_out and $board_status.
session() {
  local image=$1 options=$2
  shift 2
  # shellcheck disable=SC2086
  timeout 60 "$vboard" "$images/$image.elf" --gdb 0 $options >"$work/board" 2>&1 &
  local board=$! port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/.*waiting for GDB on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/board")
    [ -n "$port" ] && break
    sleep 0.1
  done
  sleep "${CONNECT_AFTER:-0}"
  gdb_out=$(timeout 60 gdb-multiarch -nx -q -batch -ex "target remote 127.0.0.1:$port" "$@" "$images/$image.elf" 2>&1)
  wait "$board"
  board_status=$?
  board_out=$(cat "$work/board")
}

session assert_exit "--time 50ms" -ex continue -ex continue -ex "info symbol \$pc"
check "the failed assert stops the debugger" "vboard: __assert_func: \"g_answer == 42\" failed" "$gdb_out"
check "as a trap" "Program received signal SIGTRAP" "$gdb_out"
check "the next continue stops in _exit" "vboard: _exit(1)" "$gdb_out"
check "at _exit" "_exit in section .text" "$gdb_out"
check "the board ends as without a debugger" "ended:         trap: _exit(1)" "$board_out"
check "with status 1" "status 1" "status $board_status"

session semihosting_io "--time 50ms" -ex continue
check "a semihosting exit is the program's exit" "exited with code 03" "$gdb_out"
check "with the image's status" "status 3" "status $board_status"

start=$SECONDS
out=$(timeout 30 "$vboard" "$images/idle.elf" --gdb 0 --gdb-no-wait --time 20ms 2>&1)
check "--gdb-no-wait without a debugger ends at --time" "ended:         time limit after 20.000000 ms" "$out"
check "promptly" "took under 10 s" "took $( ((SECONDS - start < 10)) && echo under 10 s || echo $((SECONDS - start)) s)"

# The board runs half a second before the debugger connects (far from the end of its 20 s simulated,
# whatever the host), sits halted for two, then runs to 20 s
# simulated: the host time on the speed line is the session's wall time less the halt.
started=$(date +%s.%N)
CONNECT_AFTER=0.5 session busy_loop "--gdb-no-wait --time 20s" -ex "shell sleep 2" -ex detach
wall=$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
host=$(sed -n 's/.* instructions in \([0-9.]*\) s:.*/\1/p' <<<"$board_out")
check "the speed line counts the board's running time only" "the wall time less the halt" \
  "$(awk -v h="$host" -v w="$wall" 'BEGIN { d = h - (w - 2); print (h != "" && d > -1 && d < 0.5) ? "the wall time less the halt" : h " s in a session of " w " s" }')"

checks_done
