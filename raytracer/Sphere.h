#pragma once

#include <cmath>

#include "Object3D.h"
#include "Vector3f.h"

class Sphere : public Object3D {
  public:
    Sphere(const Vector3f& center, float radius, const Material* m)
        : Object3D(m), center(center), radius(radius)
    {
    }

    bool intersect(const Ray& r, Hit& h, float tmin) const override
    {
        const Vector3f& o = r.getOrigin();
        const Vector3f& d = r.getDirection();

        // Coefficients of |o + d t - center|^2 = radius^2.
        Vector3f oc = o - center;
        float a = Vector3f::dot(d, d);
        float b = 2 * Vector3f::dot(d, oc);
        float c = Vector3f::dot(oc, oc) - radius * radius;
        float disc = b * b - 4 * a * c;
        if (disc < 0) return false;

        // Both roots; the divisions run in double and round back to float.
        float s = std::sqrt(disc);
        float tPlus = static_cast<float>(static_cast<double>(s - b) / (2.0 * a));
        float tMinus = static_cast<float>(static_cast<double>(-b - s) / (2.0 * a));

        // The nearest root not below tmin: the near one in front of the origin, else the far
        // one (the ray starts inside). A NaN root (zero direction) is never chosen.
        float t;
        if (tMinus >= tmin)
            t = tMinus;
        else if (tPlus >= tmin)
            t = tPlus;
        else
            return false;

        if (!(t < h.t)) return false;
        h.set(t, material, (r.pointAtParameter(t) - center).normalized());
        return true;
    }

    // The same test for each ray in turn, without a virtual call apiece, so that the square
    // roots and divisions of neighbouring rays overlap.
    void intersectMany(const Ray* rays, Hit* hits, bool* recorded, int count,
                       float tmin) const override
    {
        for (int k = 0; k < count; ++k)
            recorded[k] = Sphere::intersect(rays[k], hits[k], tmin);
    }

    const Vector3f& getCenter() const { return center; }
    float getRadius() const { return radius; }

  private:
    Vector3f center;
    float radius;
};
