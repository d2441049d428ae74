#!/bin/sh
# Lays out every tracked C++ file with the repository's .clang-format (clang-format 14).
set -eu
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.h' | xargs clang-format-14 -i
