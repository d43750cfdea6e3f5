#pragma once

#include <limits>

#include "Light.h"
#include "Vector3f.h"

// A light infinitely far away: the same direction and colour at every point.
class DirectionalLight : public Light {
  public:
    // direction is the way the light travels; it is kept at unit length.
    DirectionalLight(const Vector3f& direction, const Vector3f& color)
        : direction(direction.normalized()), color(color)
    {
    }

    void getIllumination(const Vector3f&, Vector3f& dir, Vector3f& col, float&) const override
    {
        dir = -direction;
        col = color;
    }

    float reachFrom(const Vector3f&) const override
    {
        return std::numeric_limits<float>::infinity();
    }

    const Vector3f& getDirection() const { return direction; }
    const Vector3f& getColor() const { return color; }

  private:
    Vector3f direction;
    Vector3f color;
};
