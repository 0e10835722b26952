#!/usr/bin/env bash
# Runs a command with its output held back: the whole output when it fails, only its warnings when it
# succeeds. make run and make memory build this way, so that they print their own results alone.
#   quietly.sh COMMAND [ARGS...]
set -uo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if "$@" >"$log" 2>&1; then
  grep -i 'warning' "$log" >&2 || true
  exit 0
else
  status=$?
  cat "$log" >&2
  exit "$status"
fi
