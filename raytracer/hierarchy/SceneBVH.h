#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "OriginViews.h"

class Group;
class Hit;
class Object3D;
class Ray;
class Transform;

// One hierarchy over a whole scene: every sphere, triangle and mesh below the root group
// (nested groups flattened, transforms carried along to each shape below them) is a leaf;
// planes are unbounded and tested by every ray. Each leaf is still decided by its own test
// (a mesh by its own face hierarchy), the hierarchy only skips leaves that test is certain
// to reject, and the result is bit for bit what the group's loop gives, ties included: see
// ErrorBounds.cpp. Boxes are made per ray origin (a "view"), from
// each shape's proven reach (ShapeBounds.h); rays it cannot answer are left to the loop.
class SceneBVH {
  public:
    // Null when the hierarchy would not pay or cannot promise the loop's answer: fewer than
    // two objects, or an object of a kind it does not know.
    static std::unique_ptr<SceneBVH> build(const Group& root);
    ~SceneBVH();
    SceneBVH(const SceneBVH&) = delete;
    SceneBVH& operator=(const SceneBVH&) = delete;

    // The group's intersect for this ray: true when answered (hit tells whether h changed),
    // false when the caller must run the loop (ray outside the proven ranges, or too many
    // origins seen already).
    bool intersect(const Ray& r, Hit& h, float tmin, bool& hit) const;

    // The any-hit query of shadow rays: whether some shape records a hit whose t starts at
    // tmax (each by its own rule at tmin and tmax), as testing every object in turn would
    // tell. True when answered (in occluded); false, as above, when the caller must ask
    // otherwise. Rays from a shared origin (a point light) are answered through its view.
    bool occludes(const Ray& r, float tmin, float tmax, bool& occluded) const;

    // The same any-hit query for rays from any origin (shadow rays toward a directional
    // light start at every hit point), over every shape but the meshes, which the caller
    // asks itself (their own hierarchy shares more between such rays). Answered for origins
    // inside the ball around the bounded shapes, through one view whose boxes hold for every
    // origin in it; false (ask otherwise) outside it or the proven ranges.
    bool occludesApartFromMeshes(const Ray& r, float tmin, float tmax, bool& occluded) const;

    // The any-hit query over the meshes alone, for rays that share their direction (toward a
    // directional light) but start anywhere in the ball around the bounded shapes: per direction,
    // each mesh's box grows with the origin's distance from it (its direction view's pads,
    // carried through its transform), and its faces tested one by one along that direction
    // are checked against the origin's distance from their planes; the meshes not skipped are
    // asked themselves. False (ask otherwise) outside the ball or the proven ranges, or for
    // more directions than a scene has lights.
    bool occludesMeshesAlong(const Ray& r, float tmin, float tmax, bool& occluded) const;

    // Whether a ray costs less through the hierarchy than through the group's loop. False for
    // a few plain spheres and triangles, where the loop's handful of tests is cheaper than
    // the hierarchy's setup of each ray (the group then keeps its loop, whose answer is the
    // same by definition); a mesh or many transformed shapes make the hierarchy pay.
    bool pays() const { return worth_it; }

    // Figures for benchmarks and tests.
    std::size_t leafCount() const { return leaves.size(); }
    std::size_t boundedCount() const { return order.size(); }
    std::size_t viewCount() const;
    // The most objects (or edge-on mesh faces) a view tests for every ray.
    std::size_t mostTestedAlways() const;

    struct View;
    struct Along;

  private:
    SceneBVH();
    enum class Kind : unsigned char { Sphere, Plane, Triangle, Mesh };
    struct Leaf {
        const Object3D* shape;
        int chain; // index into chains (0: no transform)
        Kind kind;
        bool strict; // the shape's rule: a hit at exactly the current t does not count
    };
    struct Node {
        int first, count; // count > 0: leaves order[first, first + count); else children
    };
    struct Best;

    const View* viewFor(const float origin[3]) const;
    // The band of directions that face (of a mesh leaf, or a triangle leaf with face -1) can
    // accept from origin: no ray with |d^ . m| > limit; an infinite limit when none is known.
    void bandOf(int leaf, int face, const float origin[3], float m[3], float& limit) const;
    bool testLeaf(int leaf, int face, const Ray& r, float tmin, Best& best, Hit& winning) const;
    // Where face of mesh leaf can name a point, for rays from origin, carried out to the world;
    // false when no such box is proven.
    bool wideReach(int leaf, int face, const float origin[3], double lo[3], double hi[3]) const;
    // The traversal of both queries; with any it stops at the first shape that records.
    // given: the view to use, else the ray origin's own.
    bool search(const Ray& r, float tmin, Best& best, Hit& winning, bool any,
                const View* given = nullptr) const;
    // lo, hi: a box around every bounded shape.
    void buildBallView(const double lo[3], const double hi[3]);

    std::vector<Leaf> leaves;                          // in the loop's order
    std::vector<std::vector<const Transform*>> chains; // outermost first
    std::vector<int> always;                           // leaves tested by every ray
    std::vector<int> order;                            // leaves in the tree
    std::vector<Node> nodes;                           // children after their parent
    bool worth_it = true;

    // Boxes for every origin within ball_radius of ball_centre (none: no bounded shape).
    std::unique_ptr<View> ball_view;
    double ball_centre[3] = {0, 0, 0};
    double ball_radius = -1;

    // The ball around the bounded shapes (radius -1: none), and per direction met, the meshes'
    // boxes for rays along it (up to kMostAlong directions).
    double all_centre[3] = {0, 0, 0};
    double all_radius = -1;
    const Along* alongFor(const float dir[3]) const;
    mutable std::mutex along_lock;
    mutable std::vector<std::unique_ptr<Along>> alongs;

    // Views of the origins met so far (OriginViews.h), up to 16: each costs a pass over every
    // leaf, and rays from ever new origins do without.
    mutable OriginViews<View, 16, 32, 16> views;
};
