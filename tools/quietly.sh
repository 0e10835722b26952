#!/usr/bin/env bash
# Runs a command with its output held back: the whole output when it fails, only its warnings when it
# succeeds. make run and make memory build this way, so that they print their own results alone.
# While it runs, the build's progress lines (CMake's "[ 42%] ..." and Ninja's "[3/40] ...") show on
# one line of the terminal, so that a first build of a minute is not a minute of silence; without a
# terminal a line says that a build is running. A build with nothing to do shows nothing.
#   quietly.sh COMMAND [ARGS...]
set -euo pipefail
shopt -s extglob
log=$(mktemp)
trap 'rm -f "$log"' EXIT

progress() {
  local line shown="" width
  width=$(( ${COLUMNS:-$(tput cols 2>/dev/null || echo 80)} - 1 ))
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    # Make's "Built target" lines come on a build with nothing to do too.
    [[ $line =~ ^\[\ *[0-9]+(%|/[0-9]+)\]\  && $line != *"Built target "* ]] || continue
    if [ -t 2 ]; then
      # One line, without the build's colours (a cut could leave one on), cut to the terminal's
      # width and cleared before the next.
      line=${line//$'\033'\[*([0-9;])m/}
      printf '\r\033[K%s' "${line:0:$width}" >&2
      shown=1
    elif [ -z "$shown" ]; then
      echo "building (the output is shown if it fails) ..." >&2
      shown=1
    fi
  done
  if [ -t 2 ] && [ -n "$shown" ]; then printf '\r\033[K' >&2; fi
}

status=0
"$@" 2>&1 | progress || status=${PIPESTATUS[0]}
if [ "$status" -eq 0 ]; then
  grep -i 'warning' "$log" >&2 || true
else
  cat "$log" >&2
fi
exit "$status"
