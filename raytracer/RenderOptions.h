#pragma once

#include <atomic>
#include <functional>

// The rays a render cast, for its summary line and benchmarks.
struct RayCounts {
    std::atomic<long long> primary{0};
    std::atomic<long long> shadow{0};
};

// What the renderer does beyond the local shading model, each only when asked; the defaults
// render exactly the images the model alone gives.
struct RenderOptions {
    // A light contributes its diffuse and specular terms at a hit only when nothing lies
    // between the hit and the light (see Occluders and docs/images.md for where the shadow
    // ray starts).
    bool shadows = false;
    // Shade with the normal turned toward the viewer where it points away from it, so that
    // surfaces light alike from both sides.
    bool two_sided = false;
    // samples x samples rays per pixel on a regular grid, colour, depth and normal averaged;
    // 1 is the single ray through the pixel's point.
    int samples = 1;
    // When given, the rays cast are added here.
    RayCounts* counts = nullptr;
    // Rows are rendered from the top down instead of from the bottom up; the images are the
    // same either way.
    bool top_first = false;
    // When given, told each time the rows complete in that order grow: every one of the first
    // count rows (from the bottom, or from the top with top_first) is in the images. One call
    // at a time, the count rising, on whichever thread finished a row.
    std::function<void(int count)> rows_complete;
};
