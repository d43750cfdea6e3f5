#pragma once

#include "Group.h"
#include "Object3D.h"
#include "Transform.h"

// Calls visit(object) for every object of a scene tree that is not a group or a transform
// (the shapes and meshes), in tree order. Groups and transforms only hold other objects.
template <class Visit> void forEachShape(Object3D* object, Visit&& visit)
{
    if (object == nullptr) return;
    if (auto* group = dynamic_cast<Group*>(object)) {
        for (int k = 0; k < group->getNumObjects(); ++k)
            forEachShape(group->getObject(k), visit);
    } else if (auto* transform = dynamic_cast<Transform*>(object)) {
        forEachShape(transform->getObject(), visit);
    } else {
        visit(object);
    }
}
