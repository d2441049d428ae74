#!/usr/bin/env bash
# What everyday commands would cost on a real player: each workload run with
# `velk --meter` on simulated 2 x 128 MB and 1 x 64 MB players, and its meter line turned
# into a row: the time model's estimate at full and high speed on the queued libusb link
# with the paged transfers (VELK_FAST_LINK=0, what the player's desktop software sends) and
# with whole blocks (the command line's default), the whole-block estimate on a synchronous
# link (the Windows driver, VELK_USB_ASYNC=0), the bound (the least time the model allows
# for the command's result) at both speeds, and estimate / bound of the whole-block run at
# both speeds on both links.
# Usage: bench/link_cost.sh [VELK_BINARY]     (default: build/bin/velk)
#
# The file sets are those of bench/compare.sh: files of 1-20 KB into the root, an album of
# 4 MiB files put as a folder, one large file. A 1 x 64 MB player holds 512 root entries
# and 64 MB, so its sets are smaller (the workload names say how many).
set -euo pipefail

velk=$(realpath "${1:-build/bin/velk}")
[[ -x $velk ]] || { echo "link_cost: $velk is not built" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/velk-link-cost-XXXXXX")
mnt=$work/mnt
cleanup() {
    if grep -qs " $mnt " /proc/mounts; then fusermount3 -u "$mnt" || fusermount3 -uz "$mnt" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$mnt" "$work/stage"
export TMPDIR=$work/stage
cd "$work"

mount_available() {
    [[ -c /dev/fuse ]] && command -v fusermount3 >/dev/null &&
        ! "$velk" mount --help 2>&1 | grep -q "no FUSE support"
}

# small COUNT, album COUNT, large MIB: the file sets in their folders.
make_sets() {
    rm -rf small album large changed
    mkdir -p small album large
    local i
    for ((i = 1; i <= $1; i++)); do
        head -c $(((i * 7919 % 20 + 1) * 1024)) /dev/urandom >"small/f$(printf %04d "$i").mp3"
    done
    for ((i = 1; i <= $2; i++)); do
        head -c 4194304 /dev/urandom >"album/track-$(printf %02d "$i").mp3"
    done
    head -c $(($3 << 20)) /dev/urandom >large/big.mp3
}

# COUNT files of 100 kB in changed/, new bytes dated DAY: each one a change for sync.
make_changed() {  # count, day
    mkdir -p changed
    local i
    for ((i = 1; i <= $1; i++)); do
        head -c 100000 /dev/urandom >"changed/c$(printf %02d "$i").mp3"
        touch -d "$2 12:00" "changed/c$(printf %02d "$i").mp3"
    done
}

# The field of a meter line; "-" for null or missing.
field() {
    local value
    value=$(sed -n "s/.*\"$2\":\([-0-9.e+]*\).*/\1/p" <<<"$1")
    echo "${value:--}"
}

# Seconds for people: "850 ms", "12.3 s", "18.5 min", "1.14 h".
human() {
    awk -v s="$1" 'BEGIN {
        if (s == "-") print "-";
        else if (s < 1) printf "%.0f ms\n", s * 1000;
        else if (s < 100) printf "%.1f s\n", s;
        else if (s < 6000) printf "%.1f min\n", s / 60;
        else printf "%.2f h\n", s / 3600;
    }'
}

# One line per workload and mode in $work/rows.MODE: name, then the six times (queued
# estimates, bounds, synchronous estimates), tab apart.
add_row() {  # workload, meter line
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$(field "$2" estimate_fs_s)" \
        "$(field "$2" estimate_hs_s)" "$(field "$2" bound_fs_s)" "$(field "$2" bound_hs_s)" \
        "$(field "$2" estimate_sync_fs_s)" "$(field "$2" estimate_sync_hs_s)" \
        >>"$work/rows.$VELK_FAST_LINK"
}

# Runs one velk command with the meter and adds its row.
metered() {  # workload, velk arguments...
    local name=$1
    shift
    if ! "$velk" -q -y --meter --image p.img "$@" >/dev/null 2>meter.err; then
        echo "link_cost: '$name' failed:" >&2
        cat meter.err >&2
        exit 1
    fi
    add_row "$name" "$(tail -n 1 meter.err)"
}

# A shell command run on the mounted player, the mount's own meter line when it ends.
metered_mount() {  # workload, shell command ($mnt is the mount)
    "$velk" -q --meter --image p.img mount -f "$mnt" 2>mount.err &
    local server=$!
    local tries=0
    until grep -qs " $mnt " /proc/mounts; do
        sleep 0.1
        tries=$((tries + 1))
        ((tries < 100)) || { echo "link_cost: the mount did not come up" >&2; cat mount.err >&2; exit 1; }
    done
    eval "$2"
    "$velk" -q umount "$mnt"
    wait "$server"
    add_row "$1" "$(tail -n 1 mount.err)"
}

# The reference for a listing: the root's table read once, its bytes at the link's full
# bulk rate and its pages read from the NAND (the model's figures).
root_read_once() {
    local info blocks pages
    info=$("$velk" -q --image p.img info)
    blocks=$(sed -n 's/^directory table blocks (\([0-9]*\)).*/\1/p' <<<"$info")
    pages=$(sed -n '0,/blocks of/s/.*blocks of \([0-9]*\) pages.*/\1/p' <<<"$info")
    awk -v n="$((blocks * pages))" -v name="read the root table once (reference)" 'BEGIN {
        fs = n * 512 / 1216000 + n * 25e-6; hs = n * 512 / 53248000 + n * 25e-6;
        printf "%s\t%.6f\t%.6f\t0\t0\t%.6f\t%.6f\n", name, fs, hs, fs, hs }' >>"$work/rows.$VELK_FAST_LINK"
}

run_player() {  # chips, small count, album count, large MiB
    local chips=$1 small=$2 album=$3 large=$4
    make_sets "$small" "$album" "$large"
    rm -f p.img
    "$velk" -q sim create p.img --chips "$chips" --format >/dev/null
    printf -- '-- %s player\t-\t-\t-\t-\t-\t-\n' "$chips" >>"$work/rows.$VELK_FAST_LINK"
    rm -rf out && mkdir out
    metered "put $small files of 1-20 KB into the root" put small/* /
    metered "get those $small files" get / out
    metered "ls -l of the $small-entry root" ls -l /
    metered "tree of the $small-entry root" tree
    root_read_once
    if mount_available; then
        metered_mount "cat of the $small files through the mount" 'cat "$mnt"/* >/dev/null'
    fi
    local names=()
    for f in small/*; do names+=("/${f#small/}"); done
    metered "rm of the $small files" rm "${names[@]}"
    if mount_available; then
        metered_mount "cp -r of the $small files into the mount" 'cp -r small/. "$mnt/"'
        "$velk" -q -y --image p.img rm "${names[@]}" >/dev/null
    fi
    metered "put the album: $album files of 4 MiB" put album /
    rm -rf out && mkdir out
    metered "get the album" get /album out
    metered "rm -r of the album" rm -r /album
    metered "put one file of $large MiB" put large/big.mp3 /
    rm -rf out && mkdir out
    metered "get it" get /big.mp3 out
    metered "fsck (the $large MiB file on it)" fsck
    metered "format (the $large MiB file on it)" format
    make_changed 20 2024-01-01
    "$velk" -q --image p.img sync changed /changed >/dev/null
    make_changed 20 2024-02-01
    metered "sync of 20 changed files of 100 kB" sync changed /changed
    make_changed 20 2024-03-01
    metered "put -y of 20 replaced files of 100 kB" put changed/* /changed
}

for mode in 0 1; do
    export VELK_FAST_LINK=$mode
    run_player 2x128 1000 16 72
    run_player 1x64 500 12 56
done

ratio() {  # estimate, bound
    awk -v e="$1" -v b="$2" 'BEGIN { if (b == "-" || b + 0 == 0) print "-"; else printf "%.2f\n", e / b }'
}

row() {
    printf '%-40s %9s %9s %9s %9s %9s %9s %9s %9s %6s %6s %6s %6s\n' "$@"
}
row workload "paged FS" "paged HS" "blocks FS" "blocks HS" "sync FS" "sync HS" "bound FS" \
    "bound HS" FS HS "s FS" "s HS"
paste "$work/rows.0" "$work/rows.1" |
    while IFS=$'\t' read -r name pfs phs _ _ _ _ _ ffs fhs bfs bhs sfs shs; do
        if [[ $name == --* ]]; then
            echo "$name"
            continue
        fi
        row "$name" "$(human "$pfs")" "$(human "$phs")" "$(human "$ffs")" "$(human "$fhs")" \
            "$(human "$sfs")" "$(human "$shs")" "$(human "$bfs")" "$(human "$bhs")" \
            "$(ratio "$ffs" "$bfs")" "$(ratio "$fhs" "$bhs")" "$(ratio "$sfs" "$bfs")" \
            "$(ratio "$shs" "$bhs")"
    done
echo "paged: VELK_FAST_LINK=0; blocks: whole-block transfers (the default); both on the queued"
echo "libusb link (its default); sync: whole blocks on a synchronous link (the Windows driver,"
echo "VELK_USB_ASYNC=0)"
echo "FS, HS: the whole-block estimate / the bound on the queued link; s FS, s HS: the same on the"
echo "synchronous link (- where the result changes no table and moves no file)"
