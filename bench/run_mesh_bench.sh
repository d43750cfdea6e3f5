#!/usr/bin/env bash
# Mesh benchmark: generates bumpy spheres of about 10 thousand, 100 thousand and 1 million
# faces (bench/make_mesh), renders each at 1024 x 1024 with colour, depth and normals images,
# and reports per mesh: the whole run (wall time and peak memory of the raytracer program),
# OBJ read time, hierarchy build time, trace time and rays per second on all threads and on
# one, and, on the smallest mesh, the face-by-face loop for comparison (its images must be
# byte for byte the same). Then 10000 x 10000 renders of a small scene (colour only as BMP, and
# all three images as PNG) and the Google Benchmark figures of bench_mesh.
#
# Usage: bench/run_mesh_bench.sh [build directory]   (default: build-bench beside bench/)
# Generated meshes and images go to <build directory>/mesh-bench, never into the sources.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
scratch=$build/mesh-bench
size=1024
images=$((3 * size * size * 12))  # three float RGB images

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target raytracer make_mesh time_render bench_mesh >/dev/null
mkdir -p "$scratch"
cd "$scratch"

echo "machine: $(nproc) hardware threads, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
for mesh in 10k:10000 100k:100000 1m:1000000; do
    name=${mesh%%:*}
    faces=${mesh##*:}
    echo
    echo "== mesh_$name =="
    [ -f "mesh_$name.obj" ] || "$build/bench/make_mesh" "$faces" "mesh_$name.obj"
    cp "$root/bench/scenes/mesh_$name.txt" .
    echo "OBJ file: $(stat -c %s "mesh_$name.obj") bytes"

    # The whole program: read, build, trace, write.
    /usr/bin/time -v "$build/raytracer/raytracer" -input "mesh_$name.txt" -size $size $size \
        -output "$name-color.bmp" -depth 2 4.5 "$name-depth.bmp" -normals "$name-normals.bmp" \
        >/dev/null 2>time.txt
    wall=$(grep 'Elapsed (wall clock)' time.txt | awk '{print $NF}')
    peak=$(grep 'Maximum resident set size' time.txt | awk '{print $NF}')
    actual=$(grep -c '^f ' "mesh_$name.obj")
    echo "raytracer end to end, all threads: $wall (m:ss), peak memory $((peak / 1024)) MB," \
         "$(( (peak * 1024 - images) / actual )) bytes per face above the three images"

    # Stage by stage.
    "$build/bench/time_render" "mesh_$name.txt" $size 0 "$name-stages-"
    "$build/bench/time_render" "mesh_$name.txt" $size 1 | tail -n 1
    for image in color depth normals; do
        cmp -s "$name-$image.bmp" "$name-stages-$image.bmp" || echo "!! $image image differs from the program's"
    done

    if [ "$name" = 10k ]; then
        "$build/bench/time_render" "mesh_$name.txt" $size 0 loop "$name-loop-" | tail -n 1
        for image in color depth normals; do
            if cmp -s "$name-$image.bmp" "$name-loop-$image.bmp"; then
                echo "face-by-face $image image: byte for byte the same"
            else
                echo "!! face-by-face $image image differs"
            fi
        done
    fi
done

# Large images: 10000 x 10000 pixels of the example spheres, the colour image alone as BMP,
# then all three images as PNG (wall time and peak memory of the whole program).
cp "$root/scenes/spheres.txt" .
echo
echo "== 10000 x 10000 images =="
for run in "bmp:-output big-color.bmp" \
           "png:-output big-color.png -depth 8 12 big-depth.png -normals big-normals.png"; do
    /usr/bin/time -v "$build/raytracer/raytracer" -input spheres.txt -size 10000 10000 \
        ${run#*:} >/dev/null 2>time.txt
    wall=$(grep 'Elapsed (wall clock)' time.txt | awk '{print $NF}')
    peak=$(grep 'Maximum resident set size' time.txt | awk '{print $NF}')
    cpu=$(awk '/User time|System time/ {s += $NF} END {print s}' time.txt)
    echo "${run%%:*}: ${run#*:}: $wall (m:ss), $cpu s of processor time, peak memory $((peak / 1024)) MB"
done
rm -f big-*.bmp big-*.png

echo
"$build/bench/bench_mesh"
