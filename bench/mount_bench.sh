#!/usr/bin/env bash
# The mount beside the command line: reading a large file through the mount against
# `velk get` of the same file, and listing a root of 1000 entries.
# Usage: bench/mount_bench.sh [VELK_BINARY] [MEGABYTES]
set -euo pipefail

velk=$(realpath "${1:-build/bin/velk}")
mb=${2:-40}
work=$(mktemp -d "${TMPDIR:-/tmp}/velk-mount-bench-XXXXXX")
mnt=$work/mnt
cleanup() {
    if grep -qs " $mnt " /proc/mounts; then fusermount3 -u "$mnt" || fusermount3 -uz "$mnt" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$mnt" "$work/many" "$work/out"
img=$work/player.img
# 128 MB: a root of 1024 entries.
"$velk" -q sim create "$img" --chips 1x128 --format >/dev/null
head -c $((mb << 20)) /dev/urandom >"$work/big.mp3"
for i in $(seq 1 999); do echo "$i" >"$work/many/f$i.txt"; done
"$velk" -q -y --image "$img" put "$work/big.mp3" /
"$velk" -q -y --image "$img" put "$work"/many/* /

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }

get=$(cd "$work/out" && seconds "$velk" -q --image "$img" get /big.mp3 .)
"$velk" -q --image "$img" mount "$mnt"
read_mount=$(seconds cat "$mnt/big.mp3")
cmp "$mnt/big.mp3" "$work/big.mp3"
list=$(seconds ls -l "$mnt")
entries=$(ls "$mnt" | wc -l)
"$velk" -q umount "$mnt"

printf 'read %d MiB: velk get %.3f s, through the mount %.3f s (ratio %.2f, goal <= 2)\n' \
    "$mb" "$get" "$read_mount" "$(echo "$read_mount / $get" | bc -l)"
printf 'ls -l of a root of %d entries: %.3f s (goal < 0.2 s)\n' "$entries" "$list"
