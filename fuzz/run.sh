#!/bin/sh
# Builds the fuzzers in build-fuzz, replays the seeds and every kept regression input,
# then fuzzes each harness for SECONDS. A failing input is kept under
# fuzz/regressions/<harness>/ so that every later run replays it.
#   fuzz/run.sh SECONDS [HARNESS...]     harnesses: media repair tokens
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
seconds=${1:-60}
[ $# -gt 0 ] && shift
harnesses=${*:-media repair tokens}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S "$root/fuzz" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

seeds=$build/seeds
rm -rf "$seeds"
"$build/make_seeds" "$seeds"

failed=0
for h in $harnesses; do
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
    export VELK_FUZZ_OUTPUT="$build"
    # New inputs go to the first folder (the working corpus, kept between runs);
    # the seeds and the regressions are read and replayed, never changed.
    if "$build/fuzz_$h" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
        -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$corpus" "$seed_dir" $replay >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz $h: ${runs:-?} executions in ${seconds} s, no finding"
    else
        failed=1
        echo "fuzz $h: FINDING (log: $log)"
        for a in "$artifacts"/*; do
            [ -e "$a" ] || continue
            cp "$a" "$regressions/"
            echo "  kept as a regression input: fuzz/regressions/$h/$(basename "$a")"
        done
        grep -m 5 -E 'ERROR|runtime error|fuzz:|after the repair|player:' "$log" | sed 's/^/  /' || true
    fi
done
exit $failed
