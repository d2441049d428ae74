#!/usr/bin/env bash
# What `velk put --transcode` costs beside the link: an album of FLAC files (made here with
# ffmpeg: TRACKS tracks of SECONDS s of tones) onto simulated 2 x 128 MB players.
#  1. the conversion alone, one file at a time, as velk runs it: how many times faster than
#     real time one core converts;
#  2. put --transcode on the bare simulator with one job and one per core: the wall time
#     against the conversion's CPU time divided by the cores;
#  3. on the paced simulator (VELK_SIM_PACE=fs: as long as the time model says a full-speed
#     player takes), put --transcode against a put of the same album converted beforehand:
#     whether the conversion hides behind the transfer.
# Usage: bench/transcode.sh [VELK_BINARY] [TRACKS] [SECONDS]
set -euo pipefail

velk=$(realpath "${1:-build/bin/velk}")
tracks=${2:-10}
seconds=${3:-60}
[[ -x $velk ]] || { echo "transcode: $velk is not built" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "transcode: needs ffmpeg" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/velk-transcode-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"
mkdir -p Album Mp3
for i in $(seq -w 1 "$tracks"); do
    ffmpeg -v error -nostdin -f lavfi -i "sine=frequency=$((200 + 10#$i * 37)):duration=$seconds" \
        -ac 2 -ar 44100 -metadata "title=Track $i" -metadata "track=$i" "Album/$i Track.flac"
done
cores=$(nproc)

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
fresh() { rm -f p.img p.img.*; "$velk" sim create p.img --chips 2x128 --format >/dev/null; }

# 1. The conversion alone, with velk's own settings (192 kbit/s LAME).
start=$(now)
for f in Album/*.flac; do
    ffmpeg -v error -nostdin -y -i "$f" -map 0:a:0 -c:a libmp3lame -b:a 192k -f mp3 /dev/null
done
convert_s=$(since "$start")
audio_s=$((tracks * seconds))
printf 'conversion alone, one core       %8s s for %d s of audio: %.0fx real time\n' \
    "$convert_s" "$audio_s" "$(awk -v a="$audio_s" -v c="$convert_s" 'BEGIN { print a / c }')"

# 2. Bare simulator.
fresh; start=$(now)
VELK_TRANSCODE_JOBS=1 "$velk" --image p.img -q put --transcode Album / >/dev/null
printf 'put --transcode, 1 job           %8s s wall\n' "$(since "$start")"
fresh; start=$(now)
"$velk" --image p.img -q put --transcode Album / >/dev/null
wall=$(since "$start")
printf 'put --transcode, %2d jobs         %8s s wall (conversion CPU / cores + 10%%: %.2f s)\n' \
    "$cores" "$wall" "$(awk -v c="$convert_s" -v n="$cores" -v t="$tracks" \
    'BEGIN { k = n < t ? n : t; print c / k * 1.1 }')"
"$velk" --image p.img -q get /Album Mp3 >/dev/null

# 3. Paced at full speed.
fresh; start=$(now)
VELK_SIM_PACE=fs "$velk" --image p.img -q put Mp3/Album / >/dev/null
plain=$(since "$start")
fresh; start=$(now)
VELK_SIM_PACE=fs "$velk" --image p.img -q put --transcode Album / >/dev/null
paced=$(since "$start")
printf 'paced (fs): put of the MP3s      %8s s\n' "$plain"
printf 'paced (fs): put --transcode      %8s s  (%.2fx the MP3s)\n' "$paced" \
    "$(awk -v a="$paced" -v b="$plain" 'BEGIN { print a / b }')"
