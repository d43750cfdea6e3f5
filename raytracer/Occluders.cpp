#include "Occluders.h"

#include <algorithm>

#include "Group.h"
#include "Hit.h"
#include "Mesh.h"
#include "Ray.h"
#include "SceneBVH.h"
#include "Transform.h"

namespace {

void collect(const Object3D* object, std::vector<const Transform*>& above,
             std::vector<const Transform*>& chain, std::vector<const Object3D*>& shapes,
             std::vector<int>& firsts, std::vector<int>& counts)
{
    if (object == nullptr) return;
    if (const auto* group = dynamic_cast<const Group*>(object)) {
        for (int k = 0; k < group->getNumObjects(); ++k)
            collect(group->getObject(k), above, chain, shapes, firsts, counts);
        return;
    }
    if (const auto* transform = dynamic_cast<const Transform*>(object)) {
        above.push_back(transform);
        collect(transform->getObject(), above, chain, shapes, firsts, counts);
        above.pop_back();
        return;
    }
    shapes.push_back(object);
    firsts.push_back(static_cast<int>(chain.size()));
    counts.push_back(static_cast<int>(above.size()));
    chain.insert(chain.end(), above.begin(), above.end());
}

} // namespace

Occluders::Occluders(const Object3D* root) : root(root)
{
    std::vector<const Transform*> above;
    std::vector<const Object3D*> shapes;
    std::vector<int> firsts, counts;
    collect(root, above, chain, shapes, firsts, counts);
    for (std::size_t k = 0; k < shapes.size(); ++k)
        leaves.push_back(
            Leaf{shapes[k], dynamic_cast<const Mesh*>(shapes[k]), firsts[k], counts[k]});
    for (const Leaf& leaf : leaves)
        (leaf.mesh ? meshes : others).push_back(leaf);
    if (const auto* group = dynamic_cast<const Group*>(root)) scene = group->hierarchy();
}

bool Occluders::occluded(const Ray& r, float tmin, float tmax, Mesh::Shared shared) const
{
    // Rays from one origin (a light's position) go through the scene's own hierarchy, which
    // prepares each origin once: its nearest-hit search records a hit that starts at tmax
    // exactly when some object accepts the ray.
    if (shared == Mesh::Shared::Origin && root != nullptr) {
        Hit h;
        h.t = tmax;
        return root->intersect(r, h, tmin);
    }
    // Rays from anywhere (toward a directional light): the hierarchy, where it pays, for
    // every shape but the meshes, whose own hierarchies share the direction; the meshes
    // through the scene's boxes for that direction, where it has them.
    bool occluded = false;
    if (scene != nullptr && scene->pays()) {
        bool meshes_occlude = false;
        const bool meshes_answered = shared == Mesh::Shared::Direction &&
                                     scene->occludesMeshesAlong(r, tmin, tmax, meshes_occlude);
        if (meshes_answered && meshes_occlude) return true;
        if (scene->occludesApartFromMeshes(r, tmin, tmax, occluded))
            return occluded || (!meshes_answered && occludedInTurn(r, tmin, tmax, shared, true));
        if (meshes_answered) return occludedInTurn(r, tmin, tmax, shared, false, true);
    }
    return occludedInTurn(r, tmin, tmax, shared, false);
}

void Occluders::occludedFromOrigin(const Ray* rays, int count, float tmin, float tmax,
                                   bool* blocked) const
{
    if (root == nullptr) {
        for (int k = 0; k < count; ++k)
            blocked[k] = occluded(rays[k], tmin, tmax, Mesh::Shared::Origin);
        return;
    }
    // As occluded does each of them: a hit starting at tmax is recorded exactly when some
    // object accepts the ray.
    constexpr int kPiece = 64;
    Hit hits[kPiece];
    for (int first = 0; first < count; first += kPiece) {
        const int n = std::min(kPiece, count - first);
        for (int k = 0; k < n; ++k) {
            hits[k] = Hit();
            hits[k].t = tmax;
        }
        root->intersectMany(rays + first, hits, blocked + first, n, tmin);
    }
}

bool Occluders::occludedInTurn(const Ray& r, float tmin, float tmax, Mesh::Shared shared,
                               bool meshes_only, bool others_only) const
{
    for (const Leaf& leaf : meshes_only ? meshes : others_only ? others : leaves) {
        // The ray carried into the shape's space as the transforms themselves carry it.
        Ray local = r;
        for (int k = 0; k < leaf.transforms; ++k)
            local = chain[std::size_t(leaf.first_transform + k)]->toObject(local);
        if (leaf.mesh) {
            if (leaf.mesh->occludes(local, tmin, tmax, shared)) return true;
            continue;
        }
        Hit h;
        h.t = tmax;
        if (leaf.shape->intersect(local, h, tmin)) return true;
    }
    return false;
}

bool Occluders::occludedEachObject(const Object3D* root, const Ray& r, float tmin, float tmax)
{
    const auto* group = dynamic_cast<const Group*>(root);
    if (group == nullptr) {
        Hit h;
        h.t = tmax;
        return root != nullptr && root->intersect(r, h, tmin);
    }
    for (int k = 0; k < group->getNumObjects(); ++k) {
        const Object3D* object = group->getObject(k);
        if (object == nullptr) continue;
        Hit h;
        h.t = tmax;
        if (object->intersect(r, h, tmin)) return true;
    }
    return false;
}
