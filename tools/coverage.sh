#!/usr/bin/env bash
# Source coverage of the firmware under its board tests: runs the board tests (without the soak)
# with VBOARD_COVERAGE_DIR set, so that every board that runs firmware.elf leaves an lcov tracefile,
# merges those with lcov, writes the HTML report with genhtml and prints line and function totals
# per folder. usage: coverage.sh [BUILD] [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${2:-4}
out=$build/coverage
root=$(pwd)
rm -rf "$out"
mkdir -p "$out/runs"

VBOARD_COVERAGE_DIR=$(realpath "$out/runs") ctest --test-dir "$build/sim" -LE soak -j "$jobs" >"$out/tests.log" 2>&1 ||
  { tail -n 20 "$out/tests.log"; echo "coverage: the board tests failed (log: $out/tests.log)" >&2; exit 1; }

runs=("$out"/runs/firmware-*.info)
[ -e "${runs[0]}" ] || { echo "coverage: no board test ran firmware.elf" >&2; exit 1; }
merge=()
for run in "${runs[@]}"; do merge+=(-a "$run"); done
lcov -q "${merge[@]}" -o "$out/all.info" --rc lcov_branch_coverage=1
lcov -q --extract "$out/all.info" "$root/src/*" "$root/drivers/*" "$root/startup/*" "$root/inc/*" \
  -o "$out/firmware.info" --rc lcov_branch_coverage=1
genhtml -q --branch-coverage --demangle-cpp --title "firmware.elf under the board tests" \
  -o "$out/html" "$out/firmware.info"

# One row per folder: lines and functions run of those with code in firmware.elf.
totals() {  # tracefile -> "hit found" for lines, then for functions
  awk -F: '/^LH:/ {lh += $2} /^LF:/ {lf += $2} /^FNH:/ {fh += $2} /^FNF:/ {ff += $2}
           END {printf "%d %d %d %d\n", lh, lf, fh, ff}' "$1"
}
percent() { awk -v a="$1" -v b="$2" 'BEGIN {printf(b ? "%.1f %%" : "-", 100 * a / (b ? b : 1))}'; }
echo "coverage of firmware.elf under ${#runs[@]} board runs (report: $out/html/index.html)"
printf '%-10s %22s %22s\n' folder lines functions
for folder in src drivers startup inc; do
  lcov -q --extract "$out/firmware.info" "$root/$folder/*" -o "$out/$folder.info" --rc lcov_branch_coverage=1 \
    2>/dev/null || : >"$out/$folder.info"
  read -r lh lf fh ff < <(totals "$out/$folder.info")
  printf '%-10s %9s of %4s %7s %9s of %4s %7s\n' "$folder/" "$lh" "$lf" "$(percent "$lh" "$lf")" \
    "$fh" "$ff" "$(percent "$fh" "$ff")"
done
