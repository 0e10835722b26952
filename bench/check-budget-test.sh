#!/usr/bin/env bash
# The budget check passes at exactly the budget, and fails, naming region, figure and budget, when a
# region is one byte over or has no budget. usage: check-budget-test.sh firmware.elf
set -uo pipefail
elf=${1:?usage: check-budget-test.sh firmware.elf}
here=$(dirname "$0")
budget=$(mktemp)
trap 'rm -f "$budget"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mapfile -t rows < <("$here/../tools/memory-summary.sh" "$elf" | awk 'NR > 1 {print $1, $2}')
flash_used=$(awk '$1 == "FLASH" {print $2}' <<<"$(printf '%s\n' "${rows[@]}")")

printf '%s\n' "${rows[@]}" >"$budget"
output=$("$here/check-budget.sh" "$elf" "$budget") || fail "exactly at budget: $output"

sed "s/^FLASH .*/FLASH $((flash_used - 1))/" <<<"$(printf '%s\n' "${rows[@]}")" >"$budget"
if output=$("$here/check-budget.sh" "$elf" "$budget"); then
  fail "one byte over the flash budget passed"
elif [[ $output != *"FLASH uses $flash_used bytes, over its budget of $((flash_used - 1)) bytes"* ]]; then
  fail "the message names no figure and budget: $output"
fi

printf '%s\n' "${rows[@]}" | grep -v '^CCM ' >"$budget"
if output=$("$here/check-budget.sh" "$elf" "$budget"); then
  fail "a region without a budget passed"
fi

exit $((failures > 0))
