#pragma once

#include <vector>

#include "RenderOptions.h"
#include "Vector3f.h"

class Hit;
class Light;
class Occluders;
class Ray;
class Scene;

// Shades the nearest hits of a batch of rays together, each to exactly the colour shadeHit
// gives it: what depends on a light alone is worked out once per batch, and the arithmetic of
// the hits runs four at a time through the same float operations in the same order (so to
// the same bits). Shadow rays toward a light with a position are handed to the scene together.
class BatchShader {
  public:
    // The most rays one call takes.
    static constexpr int kMost = 32;

    // The scene, options and occluders (needed with shadows) must outlive the shader.
    BatchShader(const Scene& scene, const RenderOptions& options, const Occluders* occluders);

    // For each of count rays (at most kMost) and its hit: colors[k] is shadeHit's colour where
    // the hit has a material, else the scene's background; when normals is given, normals[k]
    // is the absolute value of the shading normal, or 0 without a material. Returns how many
    // hits had a material.
    int shade(const Ray* rays, const Hit* hits, int count, Vector3f* colors,
              Vector3f* normals) const;

  private:
    enum class Kind { Directional, Point, Other };
    struct LightData {
        const Light* light;
        Kind kind;
        Vector3f dir;      // toward a directional light
        Vector3f position; // of a point light, and where shadow rays toward it start
        Vector3f color;
        bool positioned; // shadow rays start at the light's position
    };

    const Scene& scene;
    const RenderOptions& options;
    const Occluders* occluders;
    std::vector<LightData> lights;
};
