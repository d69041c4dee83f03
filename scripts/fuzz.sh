#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each one for a while.
#   scripts/fuzz.sh [seconds per target, default 60] [target names...]
#   scripts/fuzz.sh --reach     only the check below, over the logs the last round left
# Each target keeps its corpus in build/fuzz/corpus/<target>; findings land in
# build/fuzz/artifacts/<target>/. Targets run one after another unless ZQ_FUZZ_JOBS is set
# (at most that many at a time). At the end it prints, per target, the runs and the coverage
# reached, and the union of the library's functions reached over all targets; the functions
# listed in fuzz/reach.txt that no target reached are named and fail the round (exit 1), as a
# finding does. A round of named targets only names them: the others reach the rest. Not part
# of the tests or CI.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ZQ_FUZZ_BUILD_DIR:-build/fuzz}
REACH_ONLY=""
if [ "${1:-}" = --reach ]; then
    REACH_ONLY=yes
    shift
fi
SECONDS_PER_TARGET=${1:-60}
shift || true
targets=("$@")
every_target=""
if [ ${#targets[@]} -eq 0 ]; then
    every_target=yes
    for f in fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
status=0
fuzz_round() {
    if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
        sudo=""
        [ "$(id -u)" -ne 0 ] && sudo=sudo
        $sudo apt-get update
        $sudo apt-get install -y clang
    fi
    CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_FUZZ=ON
    cmake --build "$BUILD" -j "${ZQ_FUZZ_BUILD_JOBS:-$(nproc)}"

    # Well-formed starting inputs; the corpus folders keep what the runs find.
    if command -v python3 >/dev/null; then python3 fuzz/seeds.py "$BUILD/corpus"; fi

    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    jobs=${ZQ_FUZZ_JOBS:-1}
    run() {
        local t=$1 corpus="$BUILD/corpus/$1" out="$BUILD/artifacts/$1"
        mkdir -p "$corpus" "$out"
        # From the build folder, so that the library's own log files land there.
        # Targets that drive whole streams drop what the library really wrote into ZQ_FUZZ_SEEDS.
        if (cd "$BUILD" && ZQ_FUZZ_SEEDS="corpus/$t" "./fuzz/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 -print_coverage=1 -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="artifacts/$t/" "corpus/$t" >"fuzz_$t.log" 2>&1); then
            echo "== $t: clean"
        else
            echo "== $t: FAILED (log $BUILD/fuzz_$t.log, findings in $out)"
            return 1
        fi
    }
    pids=()
    for t in "${targets[@]}"; do
        run "$t" &
        pids+=($!)
        if [ ${#pids[@]} -ge "$jobs" ]; then
            wait "${pids[0]}" || status=1
            pids=("${pids[@]:1}")
        fi
    done
    for p in "${pids[@]}"; do wait "$p" || status=1; done
}
[ -n "$REACH_ONLY" ] || fuzz_round

# libFuzzer ends a run with "Done N runs", "cov: C ft: F" on its last status line and one
# COVERED_FUNC line per function reached.
echo "== runs and coverage per target"
union="$BUILD/covered-functions.txt"
: >"$union"
for t in "${targets[@]}"; do
    log="$BUILD/fuzz_$t.log"
    [ -f "$log" ] || continue
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    funcs=$(grep -c '^COVERED_FUNC:' "$log" || true)
    printf '%-28s runs %10s  cov %6s  functions %5s\n' "$t" "${runs:-?}" "${cov:-?}" "$funcs"
    sed -n 's/^COVERED_FUNC: hits: [0-9]* edges: [0-9]*\/[0-9]* //p' "$log" >>"$union"
done
sort -u -o "$union" "$union"
echo "== $(wc -l <"$union") functions reached over all targets (list: $union)"
if [ -f fuzz/reach.txt ]; then
    missing=()
    while read -r f; do
        case "$f" in ''|'#'*) continue ;; esac
        grep -q -e "$f" "$union" || missing+=("$f")
    done <fuzz/reach.txt
    if [ ${#missing[@]} -eq 0 ]; then
        echo "== every function of fuzz/reach.txt reached"
    else
        echo "== not reached (fuzz/reach.txt): ${missing[*]}"
        [ -z "$every_target" ] || status=1
    fi
fi
exit $status
