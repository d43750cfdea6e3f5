#pragma once

#include <vector>

#include "Mesh.h"

class Mesh;
class Object3D;
class Ray;
class Transform;

// The shapes of a scene tree in a flat list, each with the transforms above it, for
// occlusion queries: does a ray meet anything between tmin and tmax? That is the any-hit
// question, and its answer is exactly that of testing every object in turn with a hit whose
// t starts at tmax (occludedEachObject): each shape's own test with its own rule for
// t = tmin and t = tmax, a mesh through its face hierarchy (MeshBVH::occludes).
class Occluders {
  public:
    explicit Occluders(const Object3D* root);

    // shared: what many rays have in common with this one (see Mesh::occludes).
    bool occluded(const Ray& r, float tmin, float tmax, Mesh::Shared shared) const;
    bool occluded(const Ray& r, float tmin, float tmax) const
    {
        return occluded(r, tmin, tmax, Mesh::Shared::Nothing);
    }

    // The reference: the root's own intersect, object after object, with a fresh hit each.
    static bool occludedEachObject(const Object3D* root, const Ray& r, float tmin, float tmax);

  private:
    struct Leaf {
        const Object3D* shape;
        const Mesh* mesh; // the shape when it is a mesh, else null
        int first_transform;
        int transforms; // chain[first_transform ..) outermost first
    };
    const Object3D* root;
    std::vector<Leaf> leaves;
    std::vector<const Transform*> chain;
};
