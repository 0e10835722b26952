#!/usr/bin/env bash
# Static analysis of the firmware sources: cppcheck and clang-tidy, zero findings allowed.
# clang-tidy reads the host unit build's compile database: the firmware code as the host compiles it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/unit}

mapfile -t sources < <(git ls-files 'startup/*.cpp' 'src/*.cpp' 'drivers/*.cpp')
# The firmware builds with its checks on (-UNDEBUG). The allocator's checks read `ptr && "what went wrong"`: the text is meant to be always true.
cppcheck --quiet --error-exitcode=1 --suppress=incorrectStringBooleanError:startup/tlsf.cpp --std=c++17 --language=c++ --enable=warning,performance,portability \
  --inline-suppr --suppress=missingIncludeSystem -UNDEBUG -Iinc -Isrc -Idrivers -Istartup "${sources[@]}"

mapfile -t host_sources < <(sed -n 's/.*"file": "\([^"]*\/\(startup\|src\|drivers\)\/[^"]*\.cpp\)".*/\1/p' "$build/compile_commands.json" | sort -u)
[ ${#host_sources[@]} -eq 0 ] || clang-tidy --quiet --extra-arg=-UNDEBUG -p "$build" "${host_sources[@]}"

# The host code: the virtual board and its GDB server (sim/), with the compile database of a sim
# tree that is configured for it and never built.
mapfile -t sim_sources < <(git ls-files 'sim/*.cpp')
cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ --enable=warning,performance,portability \
  --inline-suppr --suppress=missingIncludeSystem -Isim -Isim/gdb "${sim_sources[@]}"
sim_build="$(dirname "$build")/lint-sim"
cmake -S sim -B "$sim_build" >/dev/null
printf '%s\n' "${sim_sources[@]}" | xargs -P 4 -n 4 clang-tidy --quiet -p "$sim_build" --header-filter='/sim/'
echo "lint: clean"
