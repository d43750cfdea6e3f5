#pragma once

#include "Vector3f.h"

// A half-line origin + direction * t. The direction is kept as given: rays mapped into an
// object's space by a Transform are not unit length, so that t names the same point on both.
class Ray {
  public:
    Ray(const Vector3f& origin, const Vector3f& direction) : origin(origin), direction(direction) {}

    const Vector3f& getOrigin() const { return origin; }
    const Vector3f& getDirection() const { return direction; }
    Vector3f pointAtParameter(float t) const { return origin + direction * t; }

  private:
    Vector3f origin;
    Vector3f direction;
};
