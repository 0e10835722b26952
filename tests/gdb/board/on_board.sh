#!/usr/bin/env bash
# Runs one debugger session against the virtual board:
#   on_board.sh VBOARD FIRMWARE.elf [VBOARD OPTIONS...] -- COMMAND [ARGS...]
# starts VBOARD --gdb 0 with the options, reads the port it listens on, and runs COMMAND with every
# argument "{port}" replaced by that port. The exit status is COMMAND's; the board is ended after it.
set -euo pipefail
vboard=$1
elf=$2
shift 2
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  options+=("$1")
  shift
done
[ $# -gt 1 ] || { echo "usage: on_board.sh VBOARD ELF [OPTIONS...] -- COMMAND..." >&2; exit 2; }
shift

log=$(mktemp)
"$vboard" --gdb 0 "${options[@]}" "$elf" >"$log" 2>&1 &
board=$!
trap 'kill "$board" 2>/dev/null || true; rm -f "$log"' EXIT

port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*waiting for GDB on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] && break
  kill -0 "$board" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the board did not open its GDB port:" >&2
  cat "$log" >&2
  exit 1
fi

command=()
for arg in "$@"; do command+=("${arg//\{port\}/$port}"); done
status=0
timeout 120 "${command[@]}" || status=$?
# A session that ends with kill ends the board; give it a moment, then make sure.
for _ in $(seq 20); do kill -0 "$board" 2>/dev/null || break; sleep 0.1; done
echo "--- board output" && cat "$log"
exit $status
