#!/usr/bin/env bash
# What `velk put --transcode` costs beside the link: an album of FLAC files (made here with
# ffmpeg: TRACKS tracks of SECONDS s of tones) onto simulated 2 x 128 MB players.
#  1. the conversion alone, one file at a time, as velk runs it: how many times faster than
#     real time one core converts (and the ffmpeg program, for comparison);
#  2. put --transcode on the bare simulator with N jobs on N cores (taskset), for N = 1, 2,
#     4 and every core, with files converted whole (VELK_TRANSCODE_PIECES=0) and as velk
#     does by default (long files in pieces when too few wait for the cores): the wall time
#     against the CPU time the command used over the cores, plus 10%, and against the CPU
#     time of the whole-file conversions alone over the cores (so what pieces cost beside
#     them shows); for whole files also the least they allow (no schedule ends before the
#     longest file);
#  3. on the paced simulator (VELK_SIM_PACE=fs: as long as the time model says a full-speed
#     player takes), put --transcode against a put of the same album converted beforehand:
#     whether the conversion hides behind the transfer.
# SECONDS may be a list (42,61,38,...), taken in turn for the tracks, for an album whose
# tracks differ in length as real ones do.
# Usage: [REPEAT=N] bench/transcode.sh [VELK_BINARY] [TRACKS] [SECONDS]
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
IFS=, read -r -a lengths <<<"$seconds"
audio_s=0
for i in $(seq -w 1 "$tracks"); do
    length=${lengths[$(((10#$i - 1) % ${#lengths[@]}))]}
    audio_s=$((audio_s + length))
    ffmpeg -v error -nostdin -f lavfi -i "sine=frequency=$((200 + 10#$i * 37)):duration=$length" \
        -ac 2 -ar 44100 -metadata "title=Track $i" -metadata "track=$i" "Album/$i Track.flac"
done
cores=$(nproc)

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
fresh() { rm -f p.img p.img.*; "$velk" sim create p.img --chips 2x128 --format >/dev/null; }

# 1. The conversion alone, as velk runs it (192 kbit/s LAME, in-process): the album put
# whole, one file at a time, on one core; its CPU time includes one load of the converter
# and the stores. The longest file bounds any schedule of whole-file conversions. The ffmpeg
# program with the same settings, one run per file, is shown beside it.
longest_s=$(printf '%s\n' "${lengths[@]}" | sort -n | tail -1)
fresh
VELK_TRANSCODE_PIECES=0 VELK_TRANSCODE_JOBS=1 /usr/bin/time -f '%e %U %S' -o one.txt \
    taskset -c 0 "$velk" --image p.img -q put --transcode Album / >/dev/null
read -r _ user sys <one.txt
whole_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
longest=$(awk -v c="$whole_cpu" -v a="$audio_s" -v l="$longest_s" 'BEGIN { print c * l / a }')
printf 'conversion alone, one core       %8s s CPU for %d s of audio: %.0fx real time\n' \
    "$whole_cpu" "$audio_s" "$(awk -v a="$audio_s" -v c="$whole_cpu" 'BEGIN { print a / c }')"
for f in Album/*.flac; do
    /usr/bin/time -f '%e %U %S' -o one.txt \
        ffmpeg -v error -nostdin -y -threads 1 -i "$f" -map 0:a:0 -c:a libmp3lame -b:a 192k \
        -f mp3 /dev/null
    read -r _ user sys <one.txt
    echo "$user $sys" >>cpu.txt
done
program_cpu=$(awk '{ c += $1 + $2 } END { printf "%.2f", c }' cpu.txt)
printf 'the ffmpeg program, one run each %8s s CPU: %.0fx real time\n' "$program_cpu" \
    "$(awk -v a="$audio_s" -v c="$program_cpu" 'BEGIN { print a / c }')"

# 2. Bare simulator, N jobs on N cores; the CPU time is what the command itself used. Each
# row is the run of median wall time of REPEAT (default 3): on a shared machine single runs
# swing with the others' load.
repeat=${REPEAT:-3}
printf 'load average before (others on this machine): %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%6s %6s %5s %7s %13s %8s %7s %17s %17s\n' tracks pieces cores "CPU s" "CPU/cores+10%" \
    "bound s" "wall s" "wall/(CPU/cores)" "wall/(conv/cores)"
for n in $(printf '%s\n' 1 2 4 "$cores" | sort -nu); do
    ((n <= cores)) || continue
    for pieces in 0 1; do
        : >runs.txt
        for _ in $(seq "$repeat"); do
            fresh
            VELK_TRANSCODE_PIECES=$pieces VELK_TRANSCODE_JOBS=$n /usr/bin/time -f '%e %U %S' \
                -o time.txt taskset -c "0-$((n - 1))" "$velk" --image p.img -q put \
                --transcode Album / >/dev/null
            awk '{ print $1, $2 + $3 }' time.txt >>runs.txt
        done
        read -r wall cpu < <(sort -n runs.txt | sed -n "$(((repeat + 1) / 2))p")
        awk -v t="$tracks" -v p="$pieces" -v n="$n" -v w="$wall" -v c="$cpu" -v l="$longest" \
            -v v="$whole_cpu" 'BEGIN {
            # Whole files: no schedule ends before the longest; pieces: only the CPU bounds.
            b = p || v / n > l ? v / n : l
            printf "%6d %6s %5d %7.2f %13.2f %8.2f %7.2f %16.2fx %16.2fx\n", t,
                p ? "yes" : "no", n, c, c / n * 1.1, b, w, w / (c / n), w / (v / n)
        }'
    done
done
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
