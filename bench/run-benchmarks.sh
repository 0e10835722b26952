#!/usr/bin/env bash
# Runs every benchmark and writes build/bench/report.md and its JSON twin report.json (the same
# sections and tables, bench/report_json.py). make bench builds what this needs first:
# the firmware and benchmark images (build/firmware) and the host tools with the virtual board's
# library (build/bench-host). usage: run-benchmarks.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fw=$build/firmware
tools=$build/bench-host
out=$build/bench
report=$out/report.md
images=$fw/bench
seconds=10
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

allocator() {
  local image pid pids=()
  # Each image twice, the four runs side by side: as it stands (modelled cycles) and with its
  # counter reads answering the instruction count.
  for image in alloc_bench_nano alloc_bench_full; do
    "$tools/alloc_run" "$images/$image.elf" >"$out/$image.txt" &
    pids+=($!)
    "$tools/alloc_run" --instructions "$images/$image.elf" >"$out/$image.instructions.txt" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  section "Allocators on the board (DWT CYCCNT, modelled cycles per operation, with instructions beside them; 32 KB region)" \
    "for i in alloc_bench_nano alloc_bench_full; do $tools/alloc_run $images/\$i.elf > $out/\$i.txt; $tools/alloc_run --instructions $images/\$i.elf > $out/\$i.instructions.txt; done; $tools/alloc_report $out/alloc_bench_nano.txt $out/alloc_bench_nano.instructions.txt $out/alloc_bench_full.txt $out/alloc_bench_full.instructions.txt"
  "$tools/alloc_report" "$out/alloc_bench_nano.txt" "$out/alloc_bench_nano.instructions.txt" \
    "$out/alloc_bench_full.txt" "$out/alloc_bench_full.instructions.txt"
}

profile() {
  section "TLSF hot paths: instructions per function (after inlining) in the allocator image" \
    "$tools/insn_profile $images/alloc_bench_nano.elf tlsf_malloc tlsf_free tlsf_memalign tlsf_realloc"
  printf 'Counted by `insn_profile` on Unicorn with a per-instruction hook (the board has none). These figures are instructions, not cycles: the modelled cycles of the same calls are in the allocator tables above.\n'
  "$tools/insn_profile" "$images/alloc_bench_nano.elf" tlsf_malloc tlsf_free tlsf_memalign tlsf_realloc
}

# One pair of board runs gives the timing tables and the measured stack.
board_runs() {
  "$tools/firmware_timing" "$fw/firmware.elf" "$images/timing_firmware.elf" "$images/timing_firmware_accel.elf" \
    "$seconds" "$out"
}
timing_command="$tools/firmware_timing $fw/firmware.elf $images/timing_firmware.elf $images/timing_firmware_accel.elf $seconds $out"

stack() {
  arm-none-eabi-objdump -d --no-show-raw-insn "$fw/firmware.elf" >"$out/firmware.dis"
  local ci
  ci=$(find "$fw/CMakeFiles/firmware.dir" -name '*.ci' | sort | tr '\n' ' ')
  section "Main stack: static worst case" \
    "arm-none-eabi-objdump -d --no-show-raw-insn $fw/firmware.elf > $out/firmware.dis && $tools/stack_depth bench/stack_assumptions.txt $fw/firmware.elf $out/firmware.dis $fw/CMakeFiles/firmware.dir/*/*.ci"
  # An unbounded result is reported in the table; the report goes on.
  # shellcheck disable=SC2086  # one argument per .ci file
  "$tools/stack_depth" bench/stack_assumptions.txt "$fw/firmware.elf" "$out/firmware.dis" $ci || true
  section "Main stack: measured on the board over ${seconds} s" "$timing_command; cat $out/stack_measured.md"
  cat "$out/stack_measured.md"
}

timing() {
  section "Timing of the running firmware (${seconds} s on the board, modelled cycles with instructions beside them)" "$timing_command; cat $out/timing.md"
  cat "$out/timing.md"
}

cycle_profile() {
  section "Where the cycles go: reset to main, and the average main-loop pass over ${seconds} s (the board's profiler on firmware.elf)" \
    "$tools/cycle_profile $fw/firmware.elf $seconds"
  "$tools/cycle_profile" "$fw/firmware.elf" "$seconds"
}

speed() {
  section "Speed of the virtual board (median of 5 runs of ${seconds} s simulated)" \
    "$tools/sim_speed $seconds 5 $fw/firmware.elf $images/tight_loop.elf"
  "$tools/sim_speed" "$seconds" 5 "$fw/firmware.elf" "$images/tight_loop.elf"
  printf '\n`tight_loop.elf` is the firmware with its main loop replaced by a register count (`bench/tight_loop.cpp`).\n'
}

cpu_benchmark() {
  local arguments=(5 "$images/cpu_bench_mps2.elf" "$images/cpu_bench_0ws.elf" "$images/cpu_bench_5ws.elf"
    "$images/cpu_bench_5ws_accel.elf")
  section "CPU benchmark: flash settings on the board, and the board and Unicorn alone against QEMU (median of 5 rounds side by side)" \
    "$tools/cpu_bench ${arguments[*]}"
  "$tools/cpu_bench" "${arguments[@]}"
  printf '\nThe workload (`bench/cpu`) runs at the reset clock (HSI, 16 MHz); the board images differ only in the `FLASH_ACR` store before the timed part. QEMU (`qemu-system-arm -M mps2-an386 -icount shift=0`) runs the same code built for that machine. Unicorn alone runs the 0-wait-state image on plain memory (`bench/host/bare_unicorn.h`), once without a hook and once with a block hook that only counts: the least a board on Unicorn'"'"'s block hook can cost.\n'
}

board_memory() {
  local vboard=$build/sim/vboard
  section "Resident memory of the board under images that flood it (a short run and one 10 times longer, with --vcd and --json)" \
    "bench/board_memory.py $vboard $fw/tests/board/images"
  python3 bench/board_memory.py "$vboard" "$fw/tests/board/images"
  printf '\nThe images are `tests/board/images/flood.cpp`; the toggle loop runs 0.3 s and 3 s (its short run already passes the edge bound), the flash stores and the console 0.1 s and 1 s. The board keeps bounded histories (the first 1,000,000 edges, 100,000 distinct events, repeats counted) and streams the timeline, the VCD and the trace, so a flat figure across the two durations is the point; the JSON, written at the end from the bounded history, is most of the toggle loop'"'"'s figure.\n'
}

history() {
  section "History: what checkpoints cost, how fast the board goes back" "$tools/time_travel $fw/firmware.elf 10"
  "$tools/time_travel" "$fw/firmware.elf" 10
  printf '\nThe firmware with the history the board keeps for GDB (`bench/host/time_travel.cpp`): the default interval (10 ms) and budget (256 MB); reverse-stepi and reverse-continue as the GDB server runs them.\n'
}

# Runs one step of the report, with a line on stderr as it starts and as it ends (stdout is the report).
step() {  # function description
  local start=$SECONDS
  echo "bench: $2 ..." >&2
  "$1"
  echo "bench: $2 done in $((SECONDS - start)) s" >&2
}

{
  printf '# Benchmark report\n\nWritten by `make bench` on %s, commit %s.\n' \
    "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  step footprint "footprint of firmware.elf"
  step allocator "allocators on the board"
  step profile "instruction profile of the TLSF hot paths"
  step board_runs "firmware and timing image, ${seconds} s each on the board"
  step stack "static and measured main stack"
  step timing "timing tables"
  step cycle_profile "cycle profile of reset to main and of the main loop"
  step speed "board speed, 5 runs of ${seconds} s of two images"
  step cpu_benchmark "CPU benchmark: flash settings and QEMU, 5 rounds"
  step board_memory "resident memory of the board under flooding images"
  step history "history: checkpoints and going back"
} >"$report.new"
mv "$report.new" "$report"
python3 bench/report_json.py "$report" >"$out/report.json.new"
mv "$out/report.json.new" "$out/report.json"
echo "bench: wrote $report and $out/report.json"
