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

    // Records a new nearest hit; the three fields always change together. The hit carries no
    // texture coordinate until the object that made it adds its own (setTexCoord), so one
    // left by a farther surface never shows on a nearer one.
    void set(float t_, const Material* material_, const Vector3f& normal_)
    {
        t = t_;
        material = material_;
        normal = normal_;
        has_tex = false;
        tex_coord = Vector2f(0, 0);
    }

    // Only objects with texture coordinates call this, right after set.
    void setTexCoord(const Vector2f& coord)
    {
        tex_coord = coord;
        has_tex = true;
    }

    // The same hit seen from another space (a Transform's parent): only the normal changes.
    void setNormal(const Vector3f& normal_) { normal = normal_; }

    float getT() const { return t; }
    const Material* getMaterial() const { return material; }
    const Vector3f& getNormal() const { return normal; }

    bool has_tex = false;
    Vector2f tex_coord = Vector2f(0, 0);
    float t = std::numeric_limits<float>::max();
    const Material* material = nullptr;
    Vector3f normal = Vector3f(0, 0, 0);
};
