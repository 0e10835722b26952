#!/usr/bin/env bash
# Runs every benchmark and writes build/bench/report.md. make bench builds what this needs first:
# the firmware and benchmark images (build/firmware), the host tools (build/bench-host) and the
# virtual board (build/sim). usage: run-benchmarks.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fw=$build/firmware
tools=$build/bench-host
out=$build/bench
report=$out/report.md
mkdir -p "$out"

# Writes a table's heading and the command that reproduces it.
section() {  # title command
  printf '\n## %s\n\nReproduce: `%s`\n\n' "$1" "$2"
}

footprint() {
  section "Footprint of firmware.elf" "$tools/footprint $fw/firmware.map"
  "$tools/footprint" "$fw/firmware.map"
  printf '\nBudget (bench/budget.txt; the firmware build fails past it):\n\n```\n'
  bench/check-budget.sh "$fw/firmware.elf" bench/budget.txt
  printf '```\n'
}

static_stack() {
  arm-none-eabi-objdump -d --no-show-raw-insn "$fw/firmware.elf" >"$out/firmware.dis"
  local ci
  ci=$(find "$fw/CMakeFiles/firmware.dir" -name '*.ci' | sort | tr '\n' ' ')
  section "Main stack, static worst case" \
    "arm-none-eabi-objdump -d --no-show-raw-insn $fw/firmware.elf > $out/firmware.dis && $tools/stack_depth bench/stack_assumptions.txt $fw/firmware.elf $out/firmware.dis $fw/CMakeFiles/firmware.dir/*/*.ci"
  # shellcheck disable=SC2086  # one argument per .ci file
  "$tools/stack_depth" bench/stack_assumptions.txt "$fw/firmware.elf" "$out/firmware.dis" $ci || true
}

{
  printf '# Benchmark report\n\nWritten by `make bench` on %s, commit %s.\n' \
    "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  footprint
  static_stack
} >"$report.new"
mv "$report.new" "$report"
echo "bench: wrote $report"
