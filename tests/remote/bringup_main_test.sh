#!/usr/bin/env bash
# bringup_suite's command line: --help and --version, a refused argument, and a target that is not
# there: the report still lists every check (skipped, with why), in text and in JUnit XML, exit 2.
#   bringup_main_test.sh SUITE FIRMWARE.elf
set -uo pipefail
suite=$1
elf=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
checks=0
check() {
  checks=$((checks + 1))
  if [ "$2" = 0 ]; then echo "ok: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi
}

out=$("$suite" --help 2>&1)
[ $? -eq 0 ] && echo "$out" | grep -q "^usage: bringup_suite --port PORT" && echo "$out" | grep -q -- "--junit FILE"
check "--help prints the usage and the options, status 0" $?
out=$("$suite" --version 2>&1)
[ $? -eq 0 ] && echo "$out" | grep -qx "bringup_suite [0-9.]*"
check "--version prints the version, status 0" $?
out=$("$suite" --port 1 --frobnicate "$elf" 2>&1)
[ $? -eq 2 ] && echo "$out" | grep -q "unknown argument '--frobnicate'"
check "an unknown argument: status 2 and the argument named" $?

# A port nobody listens on: bind one, then let it go.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
out=$("$suite" --port "$port" --junit "$work/junit.xml" "$elf" 2>"$work/err")
status=$?
echo "$out"
[ $status -eq 2 ]
check "no server: status 2 (status $status)" $?
grep -q "no GDB server at 127.0.0.1:$port" "$work/err"
check "no server: said on stderr" $?
[ "$(echo "$out" | grep -c "^SKIP .*not run: the target failed (refused)")" -eq 16 ] && echo "$out" | grep -q "^0 passed, 0 failed, 16 skipped$"
check "no server: the report lists all 16 checks, skipped with why" $?
grep -q '<testsuite name="bring-up .*" tests="16" failures="0" errors="0" skipped="16">' "$work/junit.xml" &&
  [ "$(grep -c '<skipped message="not run: the target failed (refused)' "$work/junit.xml")" -eq 16 ]
check "no server: the JUnit report says the same" $?

echo "$((checks - failures)) passed, $failures failed"
[ $failures -eq 0 ]
