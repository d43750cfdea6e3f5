#pragma once

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include "Object3D.h"

class SceneBVH;

// An ordered list of objects, the root of every scene; it owns its children. Storage grows
// as objects arrive, so a declared count far beyond the objects actually given costs
// nothing; a position never filled behaves as an empty one.
class Group : public Object3D {
  public:
    explicit Group(int num_objects);
    ~Group() override;

    // Takes ownership of obj. An index outside [0, num_objects) is reported and obj is
    // deleted, so a bad file leaks nothing.
    void addObject(int index, Object3D* obj)
    {
        std::unique_ptr<Object3D> owned(obj);
        dropHierarchy();
        if (index < 0 || index >= num_objects) {
            std::cerr << " Group.h: index exceeds the scope of num_objects" << std::endl;
            return;
        }
        // Positions are kept sorted; the parser appends in order, so this is the last slot.
        auto pos = std::lower_bound(objects.begin(), objects.end(), index,
                                    [](const Slot& s, int i) { return s.index < i; });
        bool occupied = pos != objects.end() && pos->index == index;
        if (!obj) {
            // Storing null empties the position.
            if (occupied) objects.erase(pos);
        } else if (!occupied) {
            objects.insert(pos, Slot{index, std::move(owned)});
        } else if (pos->object.get() != obj) {
            pos->object = std::move(owned);
        } else {
            owned.release(); // the same object again: it is already ours
        }
    }

    int getNumObjects() const { return num_objects; }

    // The object at position index, or null when that position is empty or out of range.
    Object3D* getObject(int index) const
    {
        auto pos = std::lower_bound(objects.begin(), objects.end(), index,
                                    [](const Slot& s, int i) { return s.index < i; });
        return pos != objects.end() && pos->index == index ? pos->object.get() : nullptr;
    }

    // Every child is tested with the same hit; each shape compares against the hit's t,
    // so the nearest one wins. With a hierarchy built, the same answer comes from it.
    bool intersect(const Ray& r, Hit& h, float tmin) override;
    bool intersectEachObject(const Ray& r, Hit& h, float tmin);

    // A hierarchy over every shape below this group (see SceneBVH), built after the scene is
    // read; changing any group or transform below afterwards needs buildHierarchy again.
    // Adding an object to this group drops it.
    void buildHierarchy();
    void dropHierarchy();
    const SceneBVH* hierarchy() const { return bvh.get(); }

  private:
    struct Slot {
        int index;
        std::unique_ptr<Object3D> object;
    };

    int num_objects;
    std::vector<Slot> objects; // filled positions only, in ascending index order
    std::unique_ptr<SceneBVH> bvh;
};
