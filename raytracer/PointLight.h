#pragma once

#include "Light.h"
#include "Vector3f.h"

// A light at a point, equally bright at every distance (no falloff).
class PointLight : public Light {
  public:
    PointLight(const Vector3f& position, const Vector3f& color) : position(position), color(color)
    {
    }

    void getIllumination(const Vector3f& p, Vector3f& dir, Vector3f& col, float&) const override
    {
        Vector3f toLight = position - p;
        float length = toLight.abs();
        // At the light's own position there is no direction: report none rather than NaN.
        dir = length > 0 ? toLight / length : Vector3f(0, 0, 0);
        col = color;
    }

    float reachFrom(const Vector3f& p) const override { return (position - p).abs(); }
    bool getPosition(Vector3f& at) const override
    {
        at = position;
        return true;
    }

    const Vector3f& getPosition() const { return position; }
    const Vector3f& getColor() const { return color; }

  private:
    Vector3f position;
    Vector3f color;
};
