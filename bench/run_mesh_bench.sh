#!/usr/bin/env bash
# Mesh benchmark: generates bumpy spheres of about 10 thousand, 100 thousand and 1 million
# faces and a scanned relief of 1 million seen at a low angle (bench/make_mesh), renders each
# at 1024 x 1024 with colour, depth and normals images, and reports per mesh: the whole run
# (wall time and peak memory of the raytracer program), OBJ read time and speed, hierarchy
# build time, trace time and rays per second on all threads and on one (also per processor
# second, which the load of a shared machine blurs less; the trace includes making the view of
# the camera's origin, and a "rays alone" line times the same render again with the view
# made), and, on the smallest mesh, the
# face-by-face loop for comparison (its images must be byte for byte the same). Then 10000 x 10000 renders of a small scene (colour only as BMP, and
# all three images as PNG) and the Google Benchmark figures of bench_mesh.
#
# Then scenes of many objects (bench/make_scene): 200,000 spheres, a bumpy surface of about
# 100,000 single triangles, 1,000 transformed copies of one 100,000-face mesh, and a scaling
# series of 1,000 / 10,000 / 100,000 spheres, each at 1024 x 1024 with the same figures,
# and the object-by-object loop at 128 x 128 on the smaller ones (images compared byte for
# byte; the loop at full size takes minutes); the 1,000 copies also with -shadows at 256 x 256.
#
# Usage: bench/run_mesh_bench.sh [build directory] [meshes|scenes|all]
#        (default: build-bench beside bench/, all)
# Generated meshes, scenes and images go to <build directory>/mesh-bench, never into the
# sources.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
part=${2:-all}
scratch=$build/mesh-bench
size=1024
images=$((3 * size * size * 3))  # three images of 3 bytes a pixel (ByteImage)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target raytracer make_mesh make_scene time_render \
    bench_mesh >/dev/null
mkdir -p "$scratch"
cd "$scratch"

echo "machine: $(nproc) hardware threads, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
run() { # name size: the whole program, then stage by stage
    local name=$1 size=$2
    /usr/bin/time -v "$build/raytracer/raytracer" -input "$name.txt" -size "$size" "$size" \
        -output "$name-color.bmp" >/dev/null 2>time.txt
    echo "raytracer end to end, all threads: $(grep 'Elapsed (wall clock)' time.txt | awk '{print $NF}')" \
         "(m:ss), peak memory $(( $(grep 'Maximum resident set size' time.txt | awk '{print $NF}') / 1024 )) MB"
    "$build/bench/time_render" "$name.txt" "$size" 0 "$name-stages-"
    cmp -s "$name-color.bmp" "$name-stages-color.bmp" || echo "!! image differs from the program's"
}

[ "$part" = scenes ] || for mesh in mesh:10k:10000:sphere mesh:100k:100000:sphere \
                                    mesh:1m:1000000:sphere relief:1m:1000000:relief; do
    IFS=: read -r base name faces shape <<<"$mesh"
    [ "$base" = mesh ] || name=${base}_$name
    file=${base}_${mesh#*:}; file=${file%%:*}  # mesh_10k, ..., relief_1m
    echo
    echo "== $file =="
    [ -f "$file.obj" ] || "$build/bench/make_mesh" "$faces" "$file.obj" "$shape"
    cp "$root/bench/scenes/$file.txt" .
    bytes=$(stat -c %s "$file.obj")
    echo "OBJ file: $bytes bytes"

    # The whole program: read, build, trace, write.
    /usr/bin/time -v "$build/raytracer/raytracer" -input "$file.txt" -size $size $size \
        -output "$name-color.bmp" -depth 2 4.5 "$name-depth.bmp" -normals "$name-normals.bmp" \
        >/dev/null 2>time.txt
    wall=$(grep 'Elapsed (wall clock)' time.txt | awk '{print $NF}')
    peak=$(grep 'Maximum resident set size' time.txt | awk '{print $NF}')
    actual=$(grep -c '^f ' "$file.obj")
    echo "raytracer end to end, all threads: $wall (m:ss), peak memory $((peak / 1024)) MB," \
         "$(( (peak * 1024 - images) / actual )) bytes per face above the three images"

    # Stage by stage.
    "$build/bench/time_render" "$file.txt" $size 0 "$name-stages-" | tee stages.txt
    awk -v bytes="$bytes" '/^faces/ { for (k = 1; k < NF; ++k) if ($k == "read")
        printf "OBJ read: %.0f MB/s\n", bytes / $(k + 1) / 1e6 }' stages.txt
    "$build/bench/time_render" "$file.txt" $size 1 | tail -n 2
    for image in color depth normals; do
        cmp -s "$name-$image.bmp" "$name-stages-$image.bmp" || echo "!! $image image differs from the program's"
    done

    if [ "$name" = 10k ]; then
        "$build/bench/time_render" "$file.txt" $size 0 loop "$name-loop-" | tail -n 1
        for image in color depth normals; do
            if cmp -s "$name-$image.bmp" "$name-loop-$image.bmp"; then
                echo "face-by-face $image image: byte for byte the same"
            else
                echo "!! face-by-face $image image differs"
            fi
        done
    fi
done

if [ "$part" != scenes ]; then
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

fi

[ "$part" = scenes ] || { echo; "$build/bench/bench_mesh"; }
[ "$part" = meshes ] && exit 0

for scene in spheres_200k:spheres:200000 triangles_100k:triangles:100000 \
             spheres_1k:spheres:1000 spheres_10k:spheres:10000 spheres_100k:spheres:100000 \
             instances_1000:instances:1000; do
    IFS=: read -r name kind count <<<"$scene"
    echo
    echo "== $name =="
    if [ ! -f "$name.txt" ]; then
        if [ "$kind" = instances ]; then
            "$build/bench/make_scene" instances "$count" 100000 "$name.txt"
        else
            "$build/bench/make_scene" "$kind" "$count" "$name.txt"
        fi
    fi
    run "$name" $size
    case $name in spheres_1k|spheres_10k|triangles_100k)
        "$build/bench/time_render" "$name.txt" 128 0 "$name-128-" | tail -n 2
        "$build/bench/time_render" "$name.txt" 128 0 loop "$name-loop-" | tail -n 1
        for image in color depth normals; do
            cmp -s "$name-128-$image.bmp" "$name-loop-$image.bmp" ||
                echo "!! object-by-object $image image differs"
        done
        echo "object-by-object images at 128 x 128 compared byte for byte" ;;
    instances_1000)
        # Shadows toward the sun and a point light from every hit point of the 1,000 copies.
        /usr/bin/time -v "$build/bench/time_render" "$name.txt" 256 0 shadows 2>time.txt |
            tail -n 1
        echo "with -shadows at 256 x 256: peak memory" \
             "$(( $(grep 'Maximum resident set size' time.txt | awk '{print $NF}') / 1024 )) MB" ;;
    esac
done
