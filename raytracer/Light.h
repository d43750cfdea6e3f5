#pragma once

#include "Vector3f.h"

// Where the light lies seen from a surface point, and what colour arrives there.
class Light {
  public:
    virtual ~Light() = default;

    // dir: unit vector from p towards the light; col: the arriving colour. distance is the
    // caller's and is left as it was.
    virtual void getIllumination(const Vector3f& p, Vector3f& dir, Vector3f& col,
                                 float& distance) const = 0;

    // How far along that direction the light lies from p: where a shadow ray toward it
    // ends. Infinite for a light without a position.
    virtual float reachFrom(const Vector3f& p) const = 0;

    // The light's own position, when it has one: shadow rays toward it are cast from there,
    // so that they all share their origin.
    virtual bool getPosition(Vector3f&) const { return false; }
};
