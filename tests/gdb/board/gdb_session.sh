#!/usr/bin/env bash
# One batch-mode GDB session on the virtual board:
#   gdb_session.sh VBOARD FIRMWARE.elf SESSION.py [VBOARD OPTIONS...]
# The session's checks print "N passed, N failed"; the exit status is 0 only if all passed.
# CONNECT_AFTER=SECONDS lets the board run that long before GDB connects (with --gdb-no-wait).
# PROBE_FIRST=1 connects to the port and closes without a byte (as nc -z does) before GDB connects.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
vboard=$1
elf=$2
session=$3
shift 3
exec "$here/on_board.sh" "$vboard" "$elf" "$@" -- \
  bash -c 'sleep "$0"; if [ "$1" = 1 ]; then exec 3<>"/dev/tcp/127.0.0.1/$2"; exec 3>&-; fi; shift 2; exec "$@"' \
  "${CONNECT_AFTER:-0}" "${PROBE_FIRST:-0}" "{port}" gdb-multiarch -nx -batch -x "$root/tools/gdb/firmware.gdb" -x "$here/common.py" \
  -ex "target remote 127.0.0.1:{port}" -x "$session" "$elf"
