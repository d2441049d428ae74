#!/bin/sh
# The main job on a simulated player; replaced by the full tour once the CLI lands.
set -eu
velk="$1"
work="demo-work"
rm -rf "$work"; mkdir -p "$work"
"$velk" --help >/dev/null 2>&1 || { echo "demo: $velk not built yet" >&2; exit 1; }
