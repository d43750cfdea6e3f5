#!/usr/bin/env bash
# Renders the pictures of the README's gallery with the renderer itself, from the repository
# root. Usage: bash docs/gallery/render.sh [path/to/raytracer]
set -euo pipefail
cd "$(dirname "$0")/../.."
raytracer=${1:-build/raytracer/raytracer}

for scene in scenes/*.txt; do
    name=$(basename "$scene" .txt)
    "$raytracer" -input "$scene" -size 256 256 -output "docs/gallery/$name.png" >/dev/null
done
# The demo's depth and normals images as well.
"$raytracer" -input scenes/demo.txt -size 256 256 -output docs/gallery/demo.png \
    -depth 9 18 docs/gallery/demo_depth.png -normals docs/gallery/demo_normals.png >/dev/null
