#!/usr/bin/env bash
# Flash and debug the firmware on a real board through an ST-LINK probe, or debug it on the virtual
# board. The make targets flash, debug and gdb-sim call this.
#
#   board.sh flash   ELF   program the flash with OpenOCD (or st-flash when OpenOCD is missing or
#                          FLASHER=st-flash), verify it and reset the chip
#   board.sh debug   ELF   GDB on the board through OpenOCD, halted at reset
#   board.sh sim     ELF [GDB OPTIONS...]
#                          GDB on the virtual board (vboard --gdb), halted before reset; the options
#                          go to gdb-multiarch (a test passes -batch -ex ...). The board's output
#                          goes to a log named at the start; its summary is printed at the end. The
#                          board ends with the session: interrupted where it stands when GDB quits
#                          or detaches, at once after kill
#
# DRY_RUN=1 prints the commands instead of running them. GDB_PORT is the virtual board's port (by
# default a free one, which the board picks); VBOARD is its binary and VBOARD_OPTIONS more of its
# options (a fault to inject, say).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
script="$here/firmware.gdb"
openocd_config=(-f interface/stlink.cfg -f target/stm32f4x.cfg)

die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# Prints the command, quoted so that it can be pasted into a shell; runs it unless DRY_RUN is set.
run() {
  local arg line=""
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9_./:=+,-]+$ ]]; then
      line+=" $arg"
    else
      line+=" '${arg//\'/\'\\\'\'}'"
    fi
  done
  echo "${line# }"
  [ -n "${DRY_RUN:-}" ] || "$@"
}

need() {
  [ -n "${DRY_RUN:-}" ] || command -v "$1" >/dev/null ||
    die "$1 not found; install it with: sudo apt-get install $2"
}

# Runs a probe tool with its output kept, to tell a missing probe (output matching the pattern) from
# other failures.   with_probe PATTERN COMMAND [ARGS...]
with_probe() {
  local missing=$1
  shift
  if [ -n "${DRY_RUN:-}" ]; then
    run "$@"
    return
  fi
  local log status=0
  log=$(mktemp)
  run "$@" 2>&1 | tee "$log" || status=$?
  # OpenOCD may end with status 0 after its init failed.
  if [ "$status" -ne 0 ] || grep -q 'init failed' "$log"; then
    if grep -qE "$missing" "$log"; then
      rm -f "$log"
      die "no ST-LINK probe answered: connect the board's ST-LINK by USB and power the board" \
        "(on Linux the probe also needs the udev rules of the openocd package, or root)"
    fi
    rm -f "$log"
    die "$1 failed (see its output above)"
  fi
  rm -f "$log"
}

openocd_with_probe() {
  with_probe 'open failed|init failed|No (ST-?LINK|device) found|LIBUSB_ERROR' openocd "${openocd_config[@]}" "$@"
}

flash() {
  local elf=$1
  local flasher=${FLASHER:-}
  if [ -z "$flasher" ]; then
    if command -v openocd >/dev/null || [ -n "${DRY_RUN:-}" ]; then
      flasher=openocd
    elif command -v st-flash >/dev/null; then
      flasher=st-flash
    else
      die "neither openocd nor st-flash found; install one with: sudo apt-get install openocd" \
        "(or: sudo apt-get install stlink-tools)"
    fi
  fi
  case $flasher in
    openocd)
      need openocd openocd
      openocd_with_probe -c "program $elf verify reset exit"
      ;;
    st-flash)
      # st-flash writes raw images: the .bin beside the ELF, at the start of flash.
      need st-flash stlink-tools
      with_probe "Couldn't find any ST-Link|LIBUSB_ERROR" st-flash --reset write "${elf%.elf}.bin" 0x08000000
      ;;
    *) die "FLASHER must be openocd or st-flash, not '$flasher'" ;;
  esac
}

debug() {
  local elf=$1
  need openocd openocd
  need gdb-multiarch gdb-multiarch
  # Fail early and clearly when no probe is there, rather than inside GDB.
  openocd_with_probe -c "init" -c "exit"
  # GDB starts OpenOCD itself and talks to it over a pipe: no port is opened.
  run gdb-multiarch -q -x "$script" \
    -ex "target extended-remote | openocd ${openocd_config[*]} -d1 -c \"gdb_port pipe\"" \
    -ex "monitor reset halt" "$elf"
}

sim() {
  local elf=$1
  shift
  local vboard=${VBOARD:-build/sim/vboard}
  # Port 0 lets the board take a free port, which it names: boards of other sessions on this
  # machine may hold any fixed one.
  local requested=${GDB_PORT:-0}
  local board_options
  read -ra board_options <<<"${VBOARD_OPTIONS:-}"
  need gdb-multiarch gdb-multiarch
  if [ -n "${DRY_RUN:-}" ]; then
    run "$vboard" --gdb "$requested" "${board_options[@]}" "$elf"
    run gdb-multiarch -q -x "$script" -ex "target remote 127.0.0.1:${GDB_PORT:-PORT}" "$@" "$elf"
    return
  fi
  [ -x "$vboard" ] || die "$vboard not found; build it with: make sim"
  # The board's timeline would print into GDB's prompt: it goes to a log of its own, kept after the
  # session, and only the board's summary is printed at the end.
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/gdb-sim.XXXXXX.log")
  echo "$vboard --gdb $requested ${board_options[*]} $elf >$log 2>&1 &"
  echo "the board's output: $log"
  "$vboard" --gdb "$requested" "${board_options[@]}" "$elf" >"$log" 2>&1 &
  board=$!
  # A global: the trap runs after sim() has returned, when this script ends early (an error or a signal).
  trap 'kill "$board" 2>/dev/null || true' EXIT
  # GDB starts only once the board listens, on the port the board says it took; a board that could
  # not listen (a port already taken) is reported instead of GDB attaching to whatever holds it.
  local port="" _
  for _ in $(seq 100); do
    port=$(sed -n 's/^vboard: waiting for GDB on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$log")
    [ -z "$port" ] || break
    if ! kill -0 "$board" 2>/dev/null; then
      if grep -q 'Address already in use' "$log"; then
        die "port $requested is taken (another board or debugger); choose another with GDB_PORT, or leave" \
          "GDB_PORT unset and the board takes a free one"
      fi
      die "the board ended before it listened: $(grep '^vboard:' "$log" | tail -1) (all of it in $log)"
    fi
    sleep 0.1
  done
  [ -n "$port" ] || die "the board did not listen within 10 s (its output: $log)"
  local status=0
  run gdb-multiarch -q -x "$script" -ex "target remote 127.0.0.1:$port" "$@" "$elf" || status=$?
  # The session is over when GDB is: the board is interrupted where it stands (after kill it has
  # already gone), which writes its report as Ctrl-C would. One that does not end within 10 s is
  # killed. Either way it has ended when this returns.
  kill -INT "$board" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$board" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$board" 2>/dev/null || true
  wait "$board" 2>/dev/null || true
  trap - EXIT
  sed -n '/^summary of /,$p' "$log"
  echo "the board's whole output: $log"
  return "$status"
}

[ $# -ge 2 ] || die "usage: board.sh flash|debug|sim firmware.elf"
command=$1
elf=$2
[ $# -eq 2 ] || [ "$command" = sim ] || die "usage: board.sh flash|debug firmware.elf"
[ -n "${DRY_RUN:-}" ] || [ -f "$elf" ] || die "$elf not found; build it with: make firmware"
case $command in
  flash) flash "$elf" ;;
  debug) debug "$elf" ;;
  sim) sim "$elf" "${@:3}" ;;
  *) die "unknown command '$command'; use flash, debug or sim" ;;
esac
