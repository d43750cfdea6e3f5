#pragma once

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Camera.h"
#include "Vector3f.h"

// A pinhole camera with the same field of view on both image axes: a point with x = +-1
// lies half the angle to the right or left of the viewing direction, likewise y up or down.
class PerspectiveCamera : public Camera {
  public:
    // The direction need not be unit length, nor the up vector perpendicular to it.
    // Both cross products use the direction as given, before it is scaled to unit length.
    PerspectiveCamera(const Vector3f& c, const Vector3f& d, const Vector3f& u, float a)
        : center(c), direction(d.normalized()), horizontal(Vector3f::cross(d, u).normalized()),
          angle(a)
    {
        up = Vector3f::cross(horizontal, d).normalized();
        // Distance of the image plane at which [-1, 1] spans the field of view; worked out
        // once, not per ray (the tangent cost a third of a simple scene's render).
        const float k = static_cast<float>(1.0 / std::tan(static_cast<double>(angle) * 0.5));
        forward = direction * k;
    }

    Ray generateRay(const Vector2f& point) const override
    {
        Vector3f w = forward + horizontal * point.x() + up * point.y();
        return Ray(center, w.normalized());
    }

    // Without a virtual call per ray. Where the processor has SSE2, four directions at a
    // time, through the same float operations in the same order as generateRay (so to the
    // same values).
    void generateRays(const Vector2f* points, std::size_t count,
                      std::vector<Ray>& rays) const override
    {
        rays.clear();
        std::size_t k = 0;
#if defined(__SSE2__)
        for (; k + 4 <= count; k += 4) {
            const Vector2f* p = points + k;
            const __m128 x = _mm_setr_ps(p[0].x(), p[1].x(), p[2].x(), p[3].x());
            const __m128 y = _mm_setr_ps(p[0].y(), p[1].y(), p[2].y(), p[3].y());
            __m128 w[3];
            for (int i = 0; i < 3; ++i)
                w[i] = _mm_add_ps(
                    _mm_add_ps(_mm_set1_ps(forward[i]), _mm_mul_ps(_mm_set1_ps(horizontal[i]), x)),
                    _mm_mul_ps(_mm_set1_ps(up[i]), y));
            const __m128 norm =
                _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(w[0], w[0]), _mm_mul_ps(w[1], w[1])),
                                       _mm_mul_ps(w[2], w[2])));
            alignas(16) float d[3][4];
            for (int i = 0; i < 3; ++i)
                _mm_store_ps(d[i], _mm_div_ps(w[i], norm));
            for (int lane = 0; lane < 4; ++lane)
                rays.emplace_back(center, Vector3f(d[0][lane], d[1][lane], d[2][lane]));
        }
#endif
        for (; k < count; ++k)
            rays.push_back(PerspectiveCamera::generateRay(points[k]));
    }

    float getTMin() const override
    {
        return 0.0f;
    }

    const Vector3f& getCenter() const
    {
        return center;
    }
    const Vector3f& getDirection() const
    {
        return direction;
    }
    const Vector3f& getUp() const
    {
        return up;
    }
    const Vector3f& getHorizontal() const
    {
        return horizontal;
    }
    float getAngle() const
    {
        return angle;
    }

  private:
    Vector3f center;
    Vector3f direction;
    Vector3f up;
    Vector3f horizontal;
    float angle;
    Vector3f forward; // direction times the image plane's distance
};
