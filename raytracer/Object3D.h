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

    // intersect for each of count rays with its own hit; recorded[k] is what intersect
    // returned for ray k. Each ray's answer is its own, so shapes that can share work between
    // neighbouring rays (a mesh's hierarchy) answer them together.
    virtual void intersectMany(const Ray* rays, Hit* hits, bool* recorded, int count,
                               float tmin) const
    {
        for (int k = 0; k < count; ++k)
            recorded[k] = intersect(rays[k], hits[k], tmin);
    }

    const Material* material = nullptr; // not owned; null for groups and transforms
};
