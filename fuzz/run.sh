#!/bin/sh
# Builds the fuzzers in build-fuzz, replays the seeds and every kept regression input,
# then fuzzes each harness for SECONDS. A failing input is kept under
# fuzz/regressions/<harness>/ so that every later run replays it.
#   fuzz/run.sh SECONDS [HARNESS...]     harnesses: media repair tokens
#
# FUZZ_JOBS=N makes it a campaign: every harness at once, each with N worker processes
# sharing its corpus (a worker that finds something stops; the others go on);
# FUZZ_JOBS="media=6 repair=6 tokens=2" gives each its own count. Each run adds a line
# per harness to build-fuzz/executions.log, which keeps the running total.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
seconds=${1:-60}
[ $# -gt 0 ] && shift
harnesses=${*:-media repair tokens}
jobs=${FUZZ_JOBS:-}
cores=$(nproc 2>/dev/null || echo 2)

cmake -S "$root/fuzz" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$cores" >/dev/null

seeds=$build/seeds
rm -rf "$seeds"
"$build/make_seeds" "$seeds"
export VELK_FUZZ_OUTPUT="$build"

# The worker count of harness $1 in FUZZ_JOBS (1 where it names others only).
jobs_for() {
    case $jobs in
        *[!0-9]*) for pair in $jobs; do
                      [ "${pair%%=*}" = "$1" ] && { echo "${pair#*=}"; return; }
                  done
                  echo 1 ;;
        *) echo "$jobs" ;;
    esac
}

# Runs harness $1 and prints its line; returns 1 on a finding.
fuzz_one() {
    h=$1
    regressions=$root/fuzz/regressions/$h
    # The media and repair harnesses read the same players: each replays the other's
    # kept inputs too.
    case $h in
        tokens) seed_dir=$seeds/tokens; max_len=32768; replay="$regressions" ;;
        *) seed_dir=$seeds/media; max_len=65536
           replay="$root/fuzz/regressions/media $root/fuzz/regressions/repair" ;;
    esac
    corpus=$build/corpus/$h
    artifacts=$build/artifacts/$h
    mkdir -p "$corpus" "$artifacts" $replay
    rm -f "$artifacts"/*
    log=$build/$h.log
    # Campaign workers write their logs (fuzz-N.log) where they are started.
    mode=""
    workers=$build/workers/$h
    rm -rf "$workers"
    mkdir -p "$workers"
    [ -n "$jobs" ] && mode="-jobs=$(jobs_for "$h") -workers=$(jobs_for "$h")"
    # New inputs go to the first folder (the working corpus, kept between runs);
    # the seeds and the regressions are read and replayed, never changed. Faster
    # inputs get more of the mutations: an execution's cost is the media's size.
    status=0
    # shellcheck disable=SC2086
    (cd "$workers" && "$build/fuzz_$h" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
        -max_len="$max_len" -entropic_scale_per_exec_time=1 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" $mode \
        "$corpus" "$seed_dir" $replay) >"$log" 2>&1 || status=1
    [ -n "$jobs" ] && cat "$workers"/fuzz-*.log >>"$log"
    runs=$(awk '/^stat::number_of_executed_units:/ { t += $2 } END { print t + 0 }' "$log")
    found=$(find "$artifacts" -type f | wc -l)
    [ "$found" -gt 0 ] && status=1
    printf '%s\t%s\t%s s\t%s executions\t%s findings\n' "$(date -u +%FT%TZ)" "$h" "$seconds" \
        "${runs:-0}" "$found" >>"$build/executions.log"
    total=$(awk -F'\t' -v h="$h" '$2 == h { split($4, n, " "); t += n[1] } END { print t + 0 }' \
        "$build/executions.log")
    if [ "$status" -eq 0 ]; then
        echo "fuzz $h: ${runs:-?} executions in ${seconds} s, no finding ($total in all runs so far)"
        return 0
    fi
    echo "fuzz $h: FINDING (log: $log)"
    for a in "$artifacts"/*; do
        [ -e "$a" ] || continue
        cp "$a" "$regressions/"
        echo "  kept as a regression input: fuzz/regressions/$h/$(basename "$a")"
    done
    grep -m 5 -E 'ERROR|runtime error|fuzz:|after the repair|player:' "$log" | sed 's/^/  /' || true
    return 1
}

failed=0
if [ -n "$jobs" ]; then
    pids=""
    for h in $harnesses; do
        fuzz_one "$h" &
        pids="$pids $!"
    done
    for p in $pids; do wait "$p" || failed=1; done
else
    for h in $harnesses; do fuzz_one "$h" || failed=1; done
fi
exit $failed
