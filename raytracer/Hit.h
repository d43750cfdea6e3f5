#pragma once

#include <limits>

#include "Vector2f.h"
#include "Vector3f.h"

class Material;

// The nearest intersection found so far along one ray. A new hit lies farther than any
// finite intersection, so the first object met always records itself.
class Hit {
  public:
    Hit() = default;

    // Records a new nearest hit; the three fields always change together.
    void set(float t_, const Material* material_, const Vector3f& normal_)
    {
        t = t_;
        material = material_;
        normal = normal_;
    }

    // Only objects with texture coordinates call this; nothing clears has_tex afterwards.
    void setTexCoord(const Vector2f& coord)
    {
        tex_coord = coord;
        has_tex = true;
    }

    float getT() const { return t; }
    const Material* getMaterial() const { return material; }
    const Vector3f& getNormal() const { return normal; }

    bool has_tex = false;
    Vector2f tex_coord = Vector2f(0, 0);
    float t = std::numeric_limits<float>::max();
    const Material* material = nullptr;
    Vector3f normal = Vector3f(0, 0, 0);
};
