#include "Group.h"

#include "SceneBVH.h"

Group::Group(int num_objects) : num_objects(num_objects < 0 ? 0 : num_objects) {}

Group::~Group() = default;

bool Group::intersect(const Ray& r, Hit& h, float tmin)
{
    bool hit = false;
    if (bvh && bvh->intersect(r, h, tmin, hit)) return hit;
    return intersectEachObject(r, h, tmin);
}

bool Group::intersectEachObject(const Ray& r, Hit& h, float tmin)
{
    bool hit = false;
    for (const Slot& s : objects)
        if (s.object->intersect(r, h, tmin)) hit = true;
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
