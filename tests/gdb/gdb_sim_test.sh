#!/usr/bin/env bash
# make gdb-sim as a user ends it: a batch gdb-multiarch session through tools/gdb/board.sh that stops
# at main and then quits or detaches. The session must end with status 0, after the board's report,
# with the board ended by the session's end, and leave no vboard running.
#   gdb_sim_test.sh VBOARD FIRMWARE.elf
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
vboard=$1
elf=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A stand-in for vboard that notes its process id, then becomes the real board.
printf '#!/usr/bin/env bash\necho $$ > "%s/board.pid"\nexec "%s" "$@"\n' "$work" "$vboard" >"$work/vboard"
chmod +x "$work/vboard"

passed=0
failed=0
check() {  # name, condition status, detail
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n%s\n' "$1" "$3"
  fi
}

for ending in quit detach; do
  rm -f "$work/board.pid"
  # A port of its own, so that sessions of parallel test runs do not meet.
  port=$((20000 + ($$ * 2 + ${#ending}) % 40000))
  out=$(GDB_PORT=$port VBOARD="$work/vboard" timeout 120 "$root/tools/gdb/board.sh" sim "$elf" \
    -batch -ex "break main" -ex continue -ex "$ending" 2>&1)
  status=$?
  check "$ending: session status 0" "$status" "status $status; output:
$out"
  [[ $out == *"Breakpoint 1, main ()"* ]]
  check "$ending: stopped at main" $? "$out"
  # The board ended with GDB, interrupted long before its 3 s, and printed its summary before the
  # session returned.
  [[ $out == *"ended:         interrupted (SIGINT) after "* ]]
  check "$ending: board report before the end" $? "$(tail -5 <<<"$out")"
  pid=$(cat "$work/board.pid" 2>/dev/null)
  [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null
  check "$ending: no vboard left" $? "vboard pid '${pid:-none}' still running"
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
done

# A port another program holds is refused before GDB starts, rather than GDB attaching to that
# program: here a listener that would accept GDB and say nothing.
port=$((20000 + ($$ * 2 + 9) % 40000))
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("listening", flush=True); time.sleep(60)' \
  "$port" >"$work/holder.log" &
holder=$!
for _ in $(seq 50); do grep -q listening "$work/holder.log" && break; sleep 0.1; done
out=$(GDB_PORT=$port VBOARD="$vboard" timeout 60 "$root/tools/gdb/board.sh" sim "$elf" -batch -ex "info registers pc" 2>&1)
status=$?
kill "$holder" 2>/dev/null
[ "$status" -ne 0 ] && [[ $out == *"port $port is taken"* ]] && [[ $out != *"pc "* ]]
check "a port in use is refused before GDB starts" $? "status $status; output:
$out"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
