#!/usr/bin/env bash
# velk put/get beside mtools' mcopy (into a FAT image of the same size) and cp (into
# a folder, the floor), on the same file sets in one run; prints seconds and ratios, of the
# wall time and of the CPU time (user + system) each command used.
# Usage: bench/compare.sh [path/to/velk] [repeats]     (defaults: build/bin/velk, 3)
# Each figure is the best of the repeats; the spread column is how far velk's worst run
# lay above its best, as the machine may be shared.
set -eu

velk_bin="$(cd "$(dirname "${1:-build/bin/velk}")" && pwd)/$(basename "${1:-build/bin/velk}")"
repeats="${2:-3}"
[ -x "$velk_bin" ] || { echo "compare: $velk_bin is not built" >&2; exit 1; }
command -v mcopy >/dev/null && command -v mformat >/dev/null ||
    { echo "compare: mtools is missing (Debian: mtools)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/velk-compare.XXXXXX")"
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"

# Seconds a command took, "WALL CPU" (the shell's own timer: milliseconds, children's
# user and system time).
seconds() {
    local TIMEFORMAT='%3R %3U %3S'
    { time "$@" >/dev/null 2>&4; } 4>&2 2>"$work/time.txt"
    awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time.txt"
}
wall() { echo "${1% *}"; }
cpu() { echo "${1#* }"; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b + 0 < a + 0) print b; else print a }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b + 0 > a + 0) print b; else print a }'; }

# ---- The file sets -------------------------------------------------------------
mkdir -p mp3 small large
i=1
while [ $i -le 16 ]; do head -c 4194304 /dev/urandom > "mp3/track-$(printf %02d $i).mp3"; i=$((i + 1)); done
i=1
# 1000 files of 1 to 20 KB, sizes spread evenly.
while [ $i -le 1000 ]; do
    head -c $(( (i * 7919 % 20 + 1) * 1024 )) /dev/urandom > "small/f$(printf %04d $i).mp3"
    i=$((i + 1))
done
# A chain holds at most 19 runs of 256 blocks (76 MiB on 16 KiB blocks), so one file of
# 200 MB cannot go onto the player; the large set is the largest round size that can.
head -c 75497472 /dev/urandom > large/big.mp3
head -c 209715200 /dev/zero > too-large.mp3
cat mp3/* small/* large/* > /dev/null  # into the page cache for every contender

player_bytes=268435456  # 2 x 128 MB
fresh_player() { rm -f p.img; "$velk_bin" -q sim create p.img --chips 2x128 --format >/dev/null; }
# FAT32: its root takes the 1000 files (a FAT16 root stops at 512).
fresh_fat() { rm -f f.img; mformat -C -F -T $((player_bytes / 512)) -i f.img :: ; }
fresh_folder() { rm -rf dest; mkdir dest; }
fresh_out() { rm -rf out; mkdir out; }

velk_put() { "$velk_bin" -q --image p.img put "$1"/* /; }
velk_get() { "$velk_bin" -q --image p.img get / out; }
mcopy_put() { mcopy -i f.img "$1"/* ::/; }
mcopy_get() { mcopy -i f.img '::/*' out/; }
cp_put() { cp "$1"/* dest/; }
cp_get() { cp dest/* out/; }

results=""
measure() {  # set name, folder
    vp=""; vg=""; mp=""; mg=""; cpp=""; cpg=""; vpw=""; vgw=""; vpc=""; vgc=""; mpc=""; mgc=""
    r=0
    while [ $r -lt "$repeats" ]; do
        fresh_player; t=$(seconds velk_put "$2")
        vp=$(min "$vp" "$(wall "$t")"); vpw=$(max "$vpw" "$(wall "$t")"); vpc=$(min "$vpc" "$(cpu "$t")")
        fresh_out; t=$(seconds velk_get)
        vg=$(min "$vg" "$(wall "$t")"); vgw=$(max "$vgw" "$(wall "$t")"); vgc=$(min "$vgc" "$(cpu "$t")")
        fresh_fat; t=$(seconds mcopy_put "$2"); mp=$(min "$mp" "$(wall "$t")"); mpc=$(min "$mpc" "$(cpu "$t")")
        fresh_out; t=$(seconds mcopy_get); mg=$(min "$mg" "$(wall "$t")"); mgc=$(min "$mgc" "$(cpu "$t")")
        fresh_folder; cpp=$(min "$cpp" "$(wall "$(seconds cp_put "$2")")")
        fresh_out; cpg=$(min "$cpg" "$(wall "$(seconds cp_get)")")
        r=$((r + 1))
    done
    results="$results$1 put $vp $mp $cpp $vpw $vpc $mpc
$1 get $vg $mg $cpg $vgw $vgc $mgc
"
}

measure "16x4MB-mp3" mp3
measure "1000-small" small
# The root of the 1000-file player, listed in the long form.
fresh_player; velk_put small
ls_best=""
r=0
while [ $r -lt "$repeats" ]; do
    ls_best=$(min "$ls_best" "$(wall "$(seconds "$velk_bin" --image p.img ls -l /)")")
    r=$((r + 1))
done
measure "1x72MB" large
fresh_player
refused=$("$velk_bin" -q --image p.img put too-large.mp3 / 2>&1 || true)

printf '%-12s %-4s %9s %9s %9s %11s %9s %7s %9s %9s %10s\n' set op velk mcopy cp velk/mcopy \
    velk/cp spread "velk CPU" "mcopy CPU" "CPU ratio"
printf '%s' "$results" | awk '{
    printf "%-12s %-4s %9.3f %9.3f %9.3f %11.2f %9.2f %6.0f%% %9.3f %9.3f %10.2f\n", $1, $2, $3,
           $4, $5, $3 / $4, $3 / $5, 100 * ($6 - $3) / $3, $7, $8, ($8 > 0 ? $7 / $8 : 0)
}'
printf 'velk ls -l of the 1000-entry root: %.3f s\n' "$ls_best"
printf 'one 200 MB file: %s\n' "$refused"
