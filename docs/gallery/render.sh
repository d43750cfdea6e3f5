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
# The showcase scene with everything beyond the local model: shadows, 3 x 3 samples and
# two-sided shading, with a PNG and a JPEG texture.
"$raytracer" -input scenes/showcase.txt -size 256 256 -output docs/gallery/showcase.png \
    -shadows -samples 3 -twosided >/dev/null
# Picture pairs of docs/images.md: each option off, then on.
mkdir -p docs/gallery/options
"$raytracer" -input scenes/demo.txt -size 256 192 -output docs/gallery/options/shadows-off.png >/dev/null
"$raytracer" -input scenes/demo.txt -size 256 192 -output docs/gallery/options/shadows-on.png \
    -shadows >/dev/null
"$raytracer" -input scenes/spheres.txt -size 96 96 -output docs/gallery/options/samples-off.png >/dev/null
"$raytracer" -input scenes/spheres.txt -size 96 96 -output docs/gallery/options/samples-on.png \
    -samples 4 >/dev/null
"$raytracer" -input scenes/showcase.txt -size 256 192 -output docs/gallery/options/twosided-off.png >/dev/null
"$raytracer" -input scenes/showcase.txt -size 256 192 -output docs/gallery/options/twosided-on.png \
    -twosided >/dev/null
