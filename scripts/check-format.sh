#!/bin/sh
# Fails when a tracked C++ file is not as clang-format 14 lays it out. The version is
# pinned so that the verdict does not depend on the machine; scripts/format.sh mends.
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h')
if ! clang-format-14 --dry-run -Werror $files; then
  echo "check-format: run scripts/format.sh to lay these files out" >&2
  exit 1
fi
