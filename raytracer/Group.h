#pragma once

#include <memory>
#include <vector>

#include "Object3D.h"

class SceneBVH;

// An ordered list of objects, the root of every scene; it owns its children.
class Group : public Object3D {
  public:
    Group();
    ~Group() override;

    // Appends obj (owned) after the objects already held; drops the hierarchy.
    void addObject(std::unique_ptr<Object3D> obj);

    int getNumObjects() const { return static_cast<int>(objects.size()); }
    const Object3D* getObject(int index) const { return objects[index].get(); }
    Object3D* getObject(int index) { return objects[index].get(); }

    // Every child is tested with the same hit; each shape compares against the hit's t,
    // so the nearest one wins. With a hierarchy built, the same answer comes from it.
    bool intersect(const Ray& r, Hit& h, float tmin) const override;
    bool intersectEachObject(const Ray& r, Hit& h, float tmin) const;
    // Where the group keeps its loop, each object answers all the rays in turn: every ray
    // still meets the objects in their order.
    void intersectMany(const Ray* rays, Hit* hits, bool* recorded, int count,
                       float tmin) const override;
    // Through the hierarchy wherever it answers, even where intersect keeps the loop because
    // it is cheaper (for comparing the two); the loop otherwise.
    bool intersectThroughHierarchy(const Ray& r, Hit& h, float tmin) const;

    // A hierarchy over every shape below this group (see SceneBVH), built after the scene is
    // read; changing any group or transform below afterwards needs buildHierarchy again.
    // Adding an object to this group drops it.
    void buildHierarchy();
    void dropHierarchy();
    const SceneBVH* hierarchy() const { return bvh.get(); }

  private:
    std::vector<std::unique_ptr<Object3D>> objects;
    std::unique_ptr<SceneBVH> bvh;
};
