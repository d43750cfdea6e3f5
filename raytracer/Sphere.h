#pragma once

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

    // The same test for each ray in turn, without a virtual call apiece. Where the processor
    // has SSE2, four rays at a time first go as far as the discriminant, through the same
    // float operations in the same order as intersect (so to the same values): the rays it
    // shows to miss are done, the others go through intersect itself.
    void intersectMany(const Ray* rays, Hit* hits, bool* recorded, int count,
                       float tmin) const override
    {
        int k = 0;
#if defined(__SSE2__)
        const __m128 zero = _mm_setzero_ps(), two = _mm_set1_ps(2.0f), four = _mm_set1_ps(4.0f);
        const __m128 rr = _mm_set1_ps(radius * radius);
        const __m128 cx = _mm_set1_ps(center[0]), cy = _mm_set1_ps(center[1]),
                     cz = _mm_set1_ps(center[2]);
        for (; k + 4 <= count; k += 4) {
            const Ray* r = rays + k;
            auto lanes = [r](bool origin, int i) {
                auto at = [&](int lane) {
                    return origin ? r[lane].getOrigin()[i] : r[lane].getDirection()[i];
                };
                return _mm_setr_ps(at(0), at(1), at(2), at(3));
            };
            const __m128 dx = lanes(false, 0), dy = lanes(false, 1), dz = lanes(false, 2);
            const __m128 ox = _mm_sub_ps(lanes(true, 0), cx), oy = _mm_sub_ps(lanes(true, 1), cy),
                         oz = _mm_sub_ps(lanes(true, 2), cz);
            const __m128 a =
                _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
            const __m128 b =
                _mm_mul_ps(two, _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, ox), _mm_mul_ps(dy, oy)),
                                           _mm_mul_ps(dz, oz)));
            const __m128 c = _mm_sub_ps(
                _mm_add_ps(_mm_add_ps(_mm_mul_ps(ox, ox), _mm_mul_ps(oy, oy)), _mm_mul_ps(oz, oz)),
                rr);
            const __m128 disc = _mm_sub_ps(_mm_mul_ps(b, b), _mm_mul_ps(_mm_mul_ps(four, a), c));
            const int misses = _mm_movemask_ps(_mm_cmplt_ps(disc, zero));
            for (int lane = 0; lane < 4; ++lane)
                recorded[k + lane] = (misses >> lane & 1) == 0 &&
                                     Sphere::intersect(rays[k + lane], hits[k + lane], tmin);
        }
#endif
        for (; k < count; ++k)
            recorded[k] = Sphere::intersect(rays[k], hits[k], tmin);
    }

    const Vector3f& getCenter() const
    {
        return center;
    }
    float getRadius() const
    {
        return radius;
    }

  private:
    Vector3f center;
    float radius;
};
