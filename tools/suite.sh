#!/usr/bin/env bash
# Runs one suite of make test, with a line when it starts and one when it ends, with its time. The
# suites run side by side, so a suite's output is held back and printed whole when it ends; --live
# prints it as it comes (the soak, whose output is one line per simulated minute).
#   suite.sh [--live] NAME COMMAND [ARGS...]
set -uo pipefail
live=""
if [ "${1:-}" = --live ]; then
  live=1
  shift
fi
name=$1
shift

start=$(date +%s%N)
echo "== $name: started"
if [ -n "$live" ]; then
  "$@"
  status=$?
else
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  "$@" >"$log" 2>&1
  status=$?
  cat "$log"
fi
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
time=$(printf '%d.%d s' $((elapsed_ms / 1000)) $((elapsed_ms % 1000 / 100)))
if [ "$status" -eq 0 ]; then
  echo "== $name: passed in $time"
else
  echo "== $name: FAILED (status $status) after $time"
fi
exit "$status"
