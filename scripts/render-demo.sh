#!/usr/bin/env bash
# Builds the renderer and renders the bundled demo scene. Usage: bash scripts/render-demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_BUILD_TESTS=OFF -DTOOLKIT_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target raytracer

# The scene's meshes and textures are found beside it, so this runs from the repository root.
mkdir -p out
build/raytracer/raytracer -input scenes/demo.txt -size 512 512 -output out/demo.png \
    -depth 9 18 out/demo_depth.png -normals out/demo_normals.png >/dev/null
echo "Rendered the demo scene to $(pwd)/out/demo.png (depth: out/demo_depth.png, normals: out/demo_normals.png)"
