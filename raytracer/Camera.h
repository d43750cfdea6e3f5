#pragma once

#include "Ray.h"
#include "Vector2f.h"

// Turns a point of the image plane, each coordinate in [-1, 1] (x right, y up), into a ray.
class Camera {
  public:
    virtual ~Camera() = default;

    virtual Ray generateRay(const Vector2f& point) const = 0;
    // Lower bound of the ray parameters the objects accept.
    virtual float getTMin() const = 0;
};
