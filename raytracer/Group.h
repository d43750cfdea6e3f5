#pragma once

#include <memory>
#include <vector>

#include "Object3D.h"

// An ordered list of objects, the root of every scene; it owns its children.
class Group : public Object3D {
  public:
    Group() = default;

    // Appends obj (owned) after the objects already held.
    void addObject(std::unique_ptr<Object3D> obj) { objects.push_back(std::move(obj)); }

    int getNumObjects() const { return static_cast<int>(objects.size()); }
    const Object3D* getObject(int index) const { return objects[index].get(); }
    Object3D* getObject(int index) { return objects[index].get(); }

    // Every child is tested with the same hit; each shape compares against the hit's t,
    // so the nearest one wins.
    bool intersect(const Ray& r, Hit& h, float tmin) const override
    {
        bool hit = false;
        for (const auto& object : objects)
            if (object->intersect(r, h, tmin)) hit = true;
        return hit;
    }

  private:
    std::vector<std::unique_ptr<Object3D>> objects;
};
