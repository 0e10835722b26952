#!/usr/bin/env bash
# Static analysis: cppcheck and clang-tidy, zero findings allowed. Prints the findings, or one line
# when there are none.
#   lint.sh [BUILD]   (default build; make lint builds what the compile databases need first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# The analysed folders, each with the host build tree whose compile database clang-tidy reads for
# it (the firmware code as the host unit build compiles it). Add a folder here to analyse it.
analysed=(
  "startup unit"
  "src unit"
  "drivers unit"
  "tests/remote remote"
)

folders=()
declare -A tree_sources
for entry in "${analysed[@]}"; do
  read -r folder tree <<<"$entry"
  folders+=("$folder")
  tree_sources[$tree]+=" $folder"
done

mapfile -t sources < <(git ls-files "${folders[@]/%//*.cpp}")
# The firmware builds with its checks on (-UNDEBUG). The allocator's checks read `ptr && "what went wrong"`: the text is meant to be always true.
cppcheck --quiet --error-exitcode=1 --library=googletest --suppress=incorrectStringBooleanError:startup/tlsf.cpp --std=c++17 --language=c++ --enable=warning,performance,portability \
  --inline-suppr --suppress=missingIncludeSystem -UNDEBUG -Iinc "${folders[@]/#/-I}" "${sources[@]}"

# clang-tidy reports each file's count of warnings from outside the header filter ("48 warnings
# generated.") on stderr: dropped; findings and errors stay.
quiet_counts() { grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2; }
for tree in "${!tree_sources[@]}"; do
  database="$build/$tree/compile_commands.json"
  pattern=$(tr ' ' '\n' <<<"${tree_sources[$tree]# }" | paste -sd '|')
  mapfile -t tree_files < <(sed -n 's/.*"file": "\([^"]*\)".*/\1/p' "$database" | grep -E "^$PWD/($pattern)/.*\.cpp$" | sort -u)
  [ ${#tree_files[@]} -eq 0 ] && continue
  clang-tidy --quiet --extra-arg=-UNDEBUG -p "$build/$tree" "${tree_files[@]}" 2> >(quiet_counts)
done

# The host code: the virtual board and its GDB server (sim/), with the compile database of a sim
# tree that is configured for it and never built.
mapfile -t sim_sources < <(git ls-files 'sim/*.cpp')
cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ --enable=warning,performance,portability \
  --inline-suppr --suppress=missingIncludeSystem -Isim -Isim/gdb "${sim_sources[@]}"
sim_build="$build/lint-sim"
cmake -S sim -B "$sim_build" >/dev/null
printf '%s\n' "${sim_sources[@]}" | xargs -P 4 -n 4 clang-tidy --quiet -p "$sim_build" --header-filter='/sim/' \
  2> >(quiet_counts)
echo "lint: clean"
