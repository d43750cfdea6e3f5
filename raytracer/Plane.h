#pragma once

#include "Object3D.h"
#include "Vector3f.h"

// The points p with normal . p = offset. The normal is kept exactly as given (not scaled to
// unit length) and recorded as is, whichever side the ray comes from.
class Plane : public Object3D {
  public:
    Plane(const Vector3f& normal, float offset, const Material* m)
        : Object3D(m), normal(normal), offset(offset)
    {
    }

    bool intersect(const Ray& r, Hit& h, float tmin) const override
    {
        float nd = Vector3f::dot(normal, r.getDirection());
        if (nd == 0) return false; // parallel to the plane

        float t = (offset - Vector3f::dot(normal, r.getOrigin())) / nd;
        if (!(t > tmin && t < h.t)) return false;
        h.set(t, material, normal);
        return true;
    }

    const Vector3f& getNormal() const { return normal; }
    float getOffset() const { return offset; }

  private:
    Vector3f normal;
    float offset;
};
