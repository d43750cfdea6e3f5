#pragma once

#include <cstddef>
#include <vector>

#include "Ray.h"
#include "Vector2f.h"

// Turns a point of the image plane, each coordinate in [-1, 1] (x right, y up), into a ray.
class Camera {
  public:
    virtual ~Camera() = default;

    virtual Ray generateRay(const Vector2f& point) const = 0;
    // The rays of count points at once, in their order, replacing what rays held; each the
    // same as generateRay gives.
    virtual void generateRays(const Vector2f* points, std::size_t count,
                              std::vector<Ray>& rays) const
    {
        rays.clear();
        for (std::size_t k = 0; k < count; ++k)
            rays.push_back(generateRay(points[k]));
    }
    // Lower bound of the ray parameters the objects accept.
    virtual float getTMin() const = 0;
};
