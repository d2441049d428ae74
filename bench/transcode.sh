#!/usr/bin/env bash
# How much of `velk put --transcode` the encoder costs: an album of FLAC files (made here
# with ffmpeg: 12 tracks of 60 s of tones) converted and put onto a simulated 2 x 128 MB
# player with one conversion at a time and with one per core, beside a put of the MP3s
# already converted (the transfer alone), and the meter's full-speed estimate of the
# link time that put would take on a real player.
# Usage: bench/transcode.sh [VELK_BINARY] [TRACKS] [SECONDS]
set -euo pipefail

velk=$(realpath "${1:-build/bin/velk}")
tracks=${2:-12}
seconds=${3:-60}
[[ -x $velk ]] || { echo "transcode: $velk is not built" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "transcode: needs ffmpeg" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/velk-transcode-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"
mkdir -p Album Mp3/Album
for i in $(seq -w 1 "$tracks"); do
    ffmpeg -v error -nostdin -f lavfi -i "sine=frequency=$((200 + 10#$i * 37)):duration=$seconds" \
        -ac 2 -ar 44100 -metadata "title=Track $i" -metadata "track=$i" "Album/$i Track.flac"
done

run() {  # label, then the command's arguments
    local label=$1; shift
    "$velk" sim create p.img --chips 2x128 --format >/dev/null
    local start end line
    start=$(date +%s.%N)
    line=$(VELK_METER=1 "$@" 2>&1 >/dev/null | tail -1)
    end=$(date +%s.%N)
    local fs
    fs=$(sed -n 's/.*"estimate_fs_s":\([0-9.]*\).*/\1/p' <<<"$line")
    printf '%-34s %8.1f s wall   link at full speed %6.1f s\n' "$label" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "${fs:-0}"
    rm -f p.img p.img.*
}

run "put --transcode, 1 job" env VELK_TRANSCODE_JOBS=1 "$velk" --image p.img put --transcode Album /
run "put --transcode, one job per core" "$velk" --image p.img put --transcode Album /
"$velk" sim create p.img --chips 2x128 --format >/dev/null
"$velk" --image p.img put -q --transcode Album / >/dev/null
"$velk" --image p.img get -q /Album Mp3 >/dev/null
rm -f p.img p.img.*
run "put of the converted MP3s" "$velk" --image p.img put Mp3/Album /
