#!/usr/bin/env bash
# Builds the renderer and renders the bundled demo scene. Usage: bash scripts/render-demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_BUILD_TESTS=OFF -DTOOLKIT_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target raytracer

# Mesh and texture names inside the scene are relative to scenes/, so render from there.
mkdir -p out
(cd scenes && ../build/raytracer/raytracer -input demo.txt -size 512 512 \
    -output ../out/demo.bmp -depth 9 18 ../out/demo_depth.bmp -normals ../out/demo_normals.bmp >/dev/null)
echo "Rendered the demo scene to $(pwd)/out/demo.bmp (depth: out/demo_depth.bmp, normals: out/demo_normals.bmp)"
