#!/usr/bin/env bash
# One batch-mode GDB session on the virtual board:
#   gdb_session.sh VBOARD FIRMWARE.elf SESSION.py [VBOARD OPTIONS...]
# The session's checks print "N passed, N failed"; the exit status is 0 only if all passed.
# CONNECT_AFTER=SECONDS lets the board run that long before GDB connects (with --gdb-no-wait).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
vboard=$1
elf=$2
session=$3
shift 3
exec "$here/on_board.sh" "$vboard" "$elf" "$@" -- \
  bash -c 'sleep "$0"; exec "$@"' "${CONNECT_AFTER:-0}" gdb-multiarch -nx -batch -x "$root/tools/gdb/firmware.gdb" -x "$here/common.py" \
  -ex "target remote 127.0.0.1:{port}" -x "$session" "$elf"
