#pragma once

#include <vector>

#include "Mesh.h"

class Mesh;
class Object3D;
class Ray;
class SceneBVH;
class Transform;

// The shapes of a scene tree in a flat list, each with the transforms above it, for
// occlusion queries: does a ray meet anything between tmin and tmax? That is the any-hit
// question, and its answer is exactly that of testing every object in turn with a hit whose
// t starts at tmax (occludedEachObject): each shape's own test with its own rule for
// t = tmin and t = tmax, a mesh through its face hierarchy (MeshBVH::occludes). The scene's
// hierarchy answers for rays from a shared origin, and for the other shapes than meshes from
// any origin near the scene (SceneBVH::occludesApartFromMeshes); for the meshes, from any
// origin near the scene along a shared direction (SceneBVH::occludesMeshesAlong).
class Occluders {
  public:
    explicit Occluders(const Object3D* root);

    // shared: what many rays have in common with this one (see Mesh::occludes).
    bool occluded(const Ray& r, float tmin, float tmax, Mesh::Shared shared) const;
    bool occluded(const Ray& r, float tmin, float tmax) const
    {
        return occluded(r, tmin, tmax, Mesh::Shared::Nothing);
    }

    // occluded(rays[k], tmin, tmax, Mesh::Shared::Origin) into blocked[k] for each of count
    // rays that share their origin bit for bit: the scene answers them together, so that
    // neighbouring rays share the walk of a mesh's hierarchy.
    void occludedFromOrigin(const Ray* rays, int count, float tmin, float tmax,
                            bool* blocked) const;

    // The reference: the root's own intersect, object after object, with a fresh hit each.
    static bool occludedEachObject(const Object3D* root, const Ray& r, float tmin, float tmax);

  private:
    // Leaf after leaf; meshes_only skips every other shape, others_only every mesh.
    bool occludedInTurn(const Ray& r, float tmin, float tmax, Mesh::Shared shared, bool meshes_only,
                        bool others_only = false) const;

    struct Leaf {
        const Object3D* shape;
        const Mesh* mesh; // the shape when it is a mesh, else null
        int first_transform;
        int transforms; // chain[first_transform ..) outermost first
    };
    const Object3D* root;
    const SceneBVH* scene = nullptr; // the root group's hierarchy, if any
    std::vector<Leaf> leaves;
    std::vector<Leaf> meshes; // the leaves that are meshes
    std::vector<Leaf> others; // and the rest
    std::vector<const Transform*> chain;
};
