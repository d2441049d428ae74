# What the mount tests share; sourced, after `set -euo pipefail`.

# Exits 77 (skipped) unless this machine can mount with FUSE and has each TOOL.
need_mount_tools() {
    if [[ ! -c /dev/fuse ]] || ! command -v fusermount3 >/dev/null; then
        echo "SKIP: the mount tests need /dev/fuse and fusermount3 (Debian: fuse3)"
        exit 77
    fi
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "SKIP: the mount tests need $tool"; exit 77; }
    done
}

# A work folder named for the test (work, with mnt and img in it), removed on exit
# together with any mount still standing there, whatever failed. The mount stages its
# files under TMPDIR: inside work, so that nothing is left behind elsewhere.
make_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/velk-$1-XXXXXX")
    mnt=$work/mnt
    img=$work/player.img
    trap cleanup EXIT
    mkdir -p "$mnt" "$work/stage"
    export TMPDIR=$work/stage
}
cleanup() {
    if grep -qs " $mnt " /proc/mounts; then fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" || true; fi
    rm -rf "$work"
}

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

# Mounts the player image at mnt with velk (the test's $velk) and checks it is there.
mount_player() {  # mount options...
    "$velk" -q --image "$img" mount "$@" "$mnt"
    grep -qs " $mnt " /proc/mounts || fail "not mounted"
}
