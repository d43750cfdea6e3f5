#pragma once

#include <type_traits>

#include "Group.h"
#include "Object3D.h"
#include "Transform.h"

// Calls visit(object) for every object of a scene tree that is not a group or a transform
// (the shapes and meshes), in tree order. Groups and transforms only hold other objects.
// Object is Object3D or const Object3D; the shapes are handed on as that.
template <class Object, class Visit> void forEachShape(Object* object, Visit&& visit)
{
    constexpr bool kConst = std::is_const<Object>::value;
    using GroupType = std::conditional_t<kConst, const Group, Group>;
    using TransformType = std::conditional_t<kConst, const Transform, Transform>;
    if (object == nullptr) return;
    if (auto* group = dynamic_cast<GroupType*>(object)) {
        for (int k = 0; k < group->getNumObjects(); ++k)
            forEachShape(group->getObject(k), visit);
    } else if (auto* transform = dynamic_cast<TransformType*>(object)) {
        forEachShape(transform->getObject(), visit);
    } else {
        visit(object);
    }
}
