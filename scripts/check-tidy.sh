#!/bin/sh
# Runs clang-tidy 14 with the repository's .clang-tidy over every production source of the
# clang build (the library, the simulator and the command line; not the tests, fuzzers and
# benchmarks). Any finding fails.
set -eu
cd "$(dirname "$0")/.."
cmake --preset clang >/dev/null
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
files=$(git ls-files 'src/*.cpp' 'sim/*.cpp' 'tools/*.cpp' | grep -v '/win32/\|_win32\.cpp$')
run-clang-tidy-14 -p build-clang -j "$jobs" -quiet $files >build-clang/tidy.log 2>&1 || true
if grep -q -E '(warning|error): ' build-clang/tidy.log; then
  sed 's/\x1b\[[0-9;]*m//g' build-clang/tidy.log | grep -E -A3 '(warning|error): ' >&2
  echo "check-tidy: clang-tidy found the above (full log: build-clang/tidy.log)" >&2
  exit 1
fi
echo "check-tidy: clean"
