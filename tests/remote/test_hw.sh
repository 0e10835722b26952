#!/usr/bin/env bash
# make test-hw: the bring-up suite on a real board through its ST-LINK. Flashes the image (with
# the flash target's own checks and its message when no probe answers), starts OpenOCD's GDB
# server, runs the same suite as make test-remote against it, and stops OpenOCD.
#   test_hw.sh SUITE FIRMWARE.elf
# DRY_RUN=1 prints the commands instead of running them. HW_GDB_PORT (default 3333) is the port
# OpenOCD serves GDB on, on 127.0.0.1 only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -eq 2 ] || { echo "usage: test_hw.sh SUITE FIRMWARE.elf" >&2; exit 2; }
suite=$1
elf=$2
port=${HW_GDB_PORT:-3333}

die() {
  echo "test_hw.sh: $*" >&2
  exit 1
}

"$root/tools/gdb/board.sh" flash "$elf"

server=(openocd -f interface/stlink.cfg -f target/stm32f4x.cfg -c "bindto 127.0.0.1" -c "gdb_port $port"
  -c "telnet_port disabled" -c "tcl_port disabled")
check=("$suite" --port "$port" "$elf")
# A command as it can be pasted into a shell.
show() {
  local arg line=""
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9_./:=+,-]+$ ]]; then line+=" $arg"; else line+=" '${arg//\'/\'\\\'\'}'"; fi
  done
  echo "${line# }"
}
if [ -n "${DRY_RUN:-}" ]; then
  echo "$(show "${server[@]}") &"
  show "${check[@]}"
  exit 0
fi
[ -x "$suite" ] || die "$suite not found; build it with: make test-hw (it builds the suite first)"

log=$(mktemp)
"${server[@]}" >"$log" 2>&1 &
openocd=$!
trap 'kill "$openocd" 2>/dev/null || true; wait "$openocd" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 100); do
  grep -q "Listening on port $port for gdb connections" "$log" && break
  if ! kill -0 "$openocd" 2>/dev/null; then
    cat "$log" >&2
    if grep -qE 'open failed|init failed|No (ST-?LINK|device) found|LIBUSB_ERROR' "$log"; then
      die "no ST-LINK probe answered: connect the board's ST-LINK by USB and power the board"
    fi
    die "openocd stopped before it served GDB on port $port (see its output above)"
  fi
  sleep 0.1
done
grep -q "Listening on port $port for gdb connections" "$log" || { cat "$log" >&2; die "openocd did not serve GDB on port $port in 10 s"; }
"${check[@]}"
