#!/usr/bin/env bash
# Builds the readers' fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) and runs
# each on its corpus for a bounded time, all at once. Fails on any finding: a crash, a
# sanitizer report, a leak, an input slower than 10 s or a process over 2 GB.
#
#   bash scripts/fuzz.sh [seconds per target, default 60] [target ...]
#
# Targets: scene obj bmp tga ppm png jpeg hierarchy (default: all; hierarchy reads scene
# files too and starts from both seed sets). The seeds in fuzz/corpus/<target> are never
# changed; what the fuzzer adds goes to fuzz/corpus-work/<target>, crash inputs and logs to
# fuzz/corpus-work/findings/ (FUZZ_BUILD_DIR and FUZZ_WORK_DIR choose other places for the
# build and for that output). Reproduce a finding with
#   build-fuzz/fuzz/fuzz_<target> fuzz/corpus-work/findings/<target>-crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(scene obj bmp tga ppm png jpeg hierarchy)

# clang with its fuzzer and sanitizer runtimes (only recommended by Debian's clang package).
fuzzer_works() {
    command -v clang++ >/dev/null 2>&1 &&
        echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
        clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1
}
if ! fuzzer_works; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "fuzz: clang++ with libFuzzer is missing (packages clang, libclang-rt-dev)" >&2
        exit 1
    fi
    echo "Installing clang and its runtimes ..." >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends clang libclang-rt-dev >/dev/null
fi

build=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOOLKIT_FUZZ=ON -DTOOLKIT_BUILD_TESTS=OFF -DTOOLKIT_BUILD_BENCHMARKS=OFF \
    -DTOOLKIT_BUILD_PARTICLES=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

work=${FUZZ_WORK_DIR:-$root/fuzz/corpus-work}
mkdir -p "$work/findings"
# The targets' private directories, removed even when a crash ends a target.
FUZZ_TMPDIR=$(mktemp -d /dev/shm/toolkit-fuzz-run-XXXXXX)
export FUZZ_TMPDIR
trap 'rm -rf "$FUZZ_TMPDIR"' EXIT
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$work/$t"
    dict=()
    seeds=("$root/fuzz/corpus/$t")
    [ -f "fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
    if [ "$t" = hierarchy ]; then
        dict=(-dict="$root/fuzz/scene.dict")
        seeds+=("$root/fuzz/corpus/scene")
    fi
    # Output of the readers is closed (-close_fd_mask=3); libFuzzer and the sanitizers keep
    # a copy of standard error for their reports.
    "$build/fuzz/fuzz_$t" "$work/$t" "${seeds[@]}" "${dict[@]}" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
        -print_final_stats=1 -artifact_prefix="$work/findings/$t-" \
        >"$work/findings/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then result=ok; else result=FINDING; failed=1; fi
    log=$work/findings/$t.log
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
    printf 'fuzz_%-6s %-8s %12s runs  %s\n' "$t" "$result" "${runs:-?}" "${cov:-}"
    if [ "$result" != ok ]; then
        grep -E -A25 'ERROR|runtime error|Test unit written|deadly signal' "$log" | head -60 >&2
    fi
done
exit $failed
