#pragma once

#include <cmath>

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

    // Without a virtual call per ray, the rays' square roots and divisions overlap.
    void generateRays(const Vector2f* points, std::size_t count,
                      std::vector<Ray>& rays) const override
    {
        rays.clear();
        for (std::size_t k = 0; k < count; ++k)
            rays.push_back(PerspectiveCamera::generateRay(points[k]));
    }

    float getTMin() const override { return 0.0f; }

    const Vector3f& getCenter() const { return center; }
    const Vector3f& getDirection() const { return direction; }
    const Vector3f& getUp() const { return up; }
    const Vector3f& getHorizontal() const { return horizontal; }
    float getAngle() const { return angle; }

  private:
    Vector3f center;
    Vector3f direction;
    Vector3f up;
    Vector3f horizontal;
    float angle;
    Vector3f forward; // direction times the image plane's distance
};
