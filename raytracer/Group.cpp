#include "Group.h"

#include "SceneBVH.h"

Group::Group() = default;

Group::~Group() = default;

void Group::addObject(std::unique_ptr<Object3D> obj)
{
    dropHierarchy();
    objects.push_back(std::move(obj));
}

bool Group::intersect(const Ray& r, Hit& h, float tmin) const
{
    bool hit = false;
    if (bvh && bvh->pays() && bvh->intersect(r, h, tmin, hit)) return hit;
    return intersectEachObject(r, h, tmin);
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
