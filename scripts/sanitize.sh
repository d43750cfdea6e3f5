#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer
# (TOOLKIT_SANITIZE, build directory build-asan) and runs every test in it. Any sanitizer
# report fails the run: UBSan does not recover, and LeakSanitizer checks every test
# process at exit. Then renders the demo scene under valgrind's memcheck, when valgrind is
# there, which must find no leak and no invalid access.
#
#   bash scripts/sanitize.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
if ! command -v valgrind >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
    echo "Installing valgrind ..." >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends valgrind >/dev/null
fi

jobs=$(nproc)
build=build-asan
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLKIT_SANITIZE=ON \
    -DTOOLKIT_BUILD_TESTS=ON -DTOOLKIT_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$jobs"

# Leaks inside the GL, GLX, GLUT and X libraries are theirs, kept for the process's life;
# only those are suppressed. The simulator's window tests also switch leak detection off
# for the program itself, which by design ends in exit() from the GLUT loop.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$root/scripts/gl-leaks.supp:print_suppressions=0"
# The simulator's window tests wait for pictures on a virtual display; slowed down by the
# sanitizers they run one at a time after the rest.
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE window
ctest --test-dir "$build" --output-on-failure -L window

# The demo under memcheck, from a plain build: no leak, no invalid read or write.
if command -v valgrind >/dev/null 2>&1; then
    plain=build-valgrind
    cmake -S . -B "$plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLKIT_BUILD_TESTS=OFF \
        -DTOOLKIT_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "$plain" -j"$jobs" --target raytracer
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
    (cd scenes && valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all \
        --errors-for-leak-kinds=all --error-exitcode=3 --track-fds=no \
        "$root/$plain/raytracer/raytracer" -input demo.txt -size 48 36 -output "$out/demo.bmp" \
        -depth 8 18 "$out/depth.bmp" -normals "$out/normals.bmp" >"$out/stdout" 2>"$out/valgrind")
    grep -E 'ERROR SUMMARY|in use at exit|All heap blocks' "$out/valgrind"
else
    echo "valgrind is missing; memcheck of the demo skipped" >&2
fi
