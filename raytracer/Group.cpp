/*
 * Finds what a ray hits among the held objects, through the hierarchy when one is built and can
 * answer, otherwise by looping over them. Queries work at any time; buildHierarchy only changes
 * the route, and goes after the last addObject.
 */
#include "Group.h"

#include <algorithm>

#include "SceneBVH.h"

Group::Group() = default;

// Defined here, where SceneBVH is complete, as unique_ptr needs to delete it.
Group::~Group() = default;

void Group::addObject(std::unique_ptr<Object3D> obj)
{
    dropHierarchy();
    objects.push_back(std::move(obj));
}

bool Group::intersect(const Ray& r, Hit& h, float tmin) const
{
    bool hit = false;
    // The call's own result says whether the hierarchy could answer; whether the ray hit comes
    // back in hit.
    if (bvh && bvh->pays() && bvh->intersect(r, h, tmin, hit)) return hit;
    return intersectEachObject(r, h, tmin);
}

void Group::intersectMany(const Ray* rays, Hit* hits, bool* recorded, int count, float tmin) const
{
    if (bvh && bvh->pays()) {
        Object3D::intersectMany(rays, hits, recorded, count, tmin);
        return;
    }
    // Bounds the stack array: 150 rays go as 64, 64 and 22.
    constexpr int kPiece = 64;
    bool any[kPiece];
    for (int first = 0; first < count; first += kPiece) {
        const int n = std::min(kPiece, count - first);
        for (int k = 0; k < n; ++k)
            recorded[first + k] = false;
        for (const auto& object : objects) {
            object->intersectMany(rays + first, hits + first, any, n, tmin);
            // Or-ed, so a later object's miss keeps an earlier hit.
            for (int k = 0; k < n; ++k)
                recorded[first + k] = recorded[first + k] || any[k];
        }
    }
}

bool Group::intersectThroughHierarchy(const Ray& r, Hit& h, float tmin) const
{
    bool hit = false;
    if (bvh && bvh->intersect(r, h, tmin, hit)) return hit;
    return intersectEachObject(r, h, tmin);
}

bool Group::intersectEachObject(const Ray& r, Hit& h, float tmin) const
{
    bool hit = false;
    for (const auto& object : objects)
        if (object->intersect(r, h, tmin)) hit = true;
    return hit;
}

void Group::buildHierarchy()
{
    bvh = SceneBVH::build(*this);
}

void Group::dropHierarchy()
{
    bvh.reset();
}
