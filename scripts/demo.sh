#!/bin/sh
# The tour of velk on a simulated player: make a 64 MB player, format it, copy a
# sample folder onto it, list it, copy it back, check every byte, show the space.
# Usage: scripts/demo.sh path/to/velk        (make demo runs it with build/bin/velk)
set -eu

[ $# -eq 1 ] || { echo "usage: $0 path/to/velk" >&2; exit 64; }
velk_bin="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
[ -x "$velk_bin" ] || { echo "demo: $1 is not built" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/velk-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"

if [ -t 1 ]; then bold="$(printf '\033[1m')"; plain="$(printf '\033[0m')"; else bold=""; plain=""; fi
velk() { "$velk_bin" "$@"; }
# Shows a command as it would be typed, then runs it.
run() {
    printf '\n%s$ %s%s\n' "$bold" "$*" "$plain"
    "$@"
}

# A sample folder: MP3-named files, a PCM recording, a text file and a subfolder.
mkdir -p Sample/Live
head -c 262144 /dev/urandom > Sample/01-intro.mp3
head -c 3145728 /dev/urandom > Sample/02-song.mp3
head -c 5000000 /dev/urandom > Sample/03-long-song.mp3
head -c 100000 /dev/urandom > Sample/memo.pcm
printf 'Played on the way home.\n' > Sample/notes.txt
head -c 1572864 /dev/urandom > Sample/Live/01-live.mp3
head -c 2000000 /dev/urandom > Sample/Live/02-encore.mp3

run velk sim create player.img --chips 1x64
run velk info
run velk format -y
run velk put Sample /
run velk ls -l /Sample
run velk tree
run velk du -h /Sample
mkdir back
run velk get /Sample back

printf '\n%s$ # check every copy byte for byte%s\n' "$bold" "$plain"
failed=0
for original in $(cd Sample && find . -type f | sort); do
    copy="back/Sample/$original"
    case "$original" in
        *.pcm|*.PCM)
            # A recording comes back padded with zeros to whole 504-byte pieces.
            size=$(wc -c < "Sample/$original")
            pad=$(( (504 - size % 504) % 504 ))
            if { cat "Sample/$original"; head -c "$pad" /dev/zero; } | cmp -s - "$copy"; then
                echo "same   $original (recording, $pad zero bytes of padding)"
            else
                echo "DIFFER $original"; failed=1
            fi ;;
        *)
            if cmp -s "Sample/$original" "$copy"; then
                echo "same   $original"
            else
                echo "DIFFER $original"; failed=1
            fi ;;
    esac
done

run velk df -h

if [ "$failed" -ne 0 ]; then
    echo "demo: a copy differs from its original" >&2
    exit 1
fi
printf '\n%sdemo: every file came back as it went on.%s\n' "$bold" "$plain"
