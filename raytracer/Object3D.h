#pragma once

#include "Hit.h"
#include "Ray.h"

class Material;

// Anything a ray can hit. intersect records a hit in h only when it lies at a parameter the
// shape accepts above tmin and nearer than h already holds; it returns true exactly then,
// and leaves h untouched otherwise. Testing a ray changes nothing in the shape, so the
// threads of a render share one tree.
class Object3D {
  public:
    Object3D() = default;
    explicit Object3D(const Material* m) : material(m) {}
    virtual ~Object3D() = default;

    Object3D(const Object3D&) = delete;
    Object3D& operator=(const Object3D&) = delete;

    virtual bool intersect(const Ray& r, Hit& h, float tmin) const = 0;

    const Material* material = nullptr; // not owned; null for groups and transforms
};
