#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "OriginViews.h"
#include "Vector3f.h"

class Hit;
class Mesh;
class Ray;
struct Trig;

// A bounding volume hierarchy over the faces of a mesh that finds exactly the hit the
// face-by-face loop finds: the same accepted faces, the nearest t, and among faces at the
// same t the one latest in the file. Every hit is still decided by the triangle test itself
// (intersectTriangle); the hierarchy only skips faces that test is certain to reject.
//
// Skipping needs more than a box around each face: the triangle test solves its 3 x 3 system
// with cofactors, and for a ray nearly parallel to a face that solve is so ill-conditioned
// that an accepted t can lie far from the face. The rule for skipping a box, and why it is
// safe, is written out in ErrorBounds.cpp. Rays and meshes outside the number ranges that
// argument covers (see covers()) are left to the face-by-face loop.
class MeshBVH {
  public:
    // Builds over the mesh's faces (binned surface area heuristic) and answers for that mesh
    // alone; the mesh must outlive the hierarchy (it owns it).
    explicit MeshBVH(const Mesh& mesh);
    ~MeshBVH();
    MeshBVH(const MeshBVH&) = delete;
    MeshBVH& operator=(const MeshBVH&) = delete;

    // False for a ray (or a mesh) whose numbers lie outside the ranges the skipping rule is
    // proven for; the caller then tests every face.
    bool covers(const Ray& r) const;
    // How many of the first rays in a row covers() accepts: the length of the run
    // intersectMany may take.
    int coveredRun(const Ray* rays, int count) const;

    // Same contract as Mesh::intersect for the mesh this was built from, for a ray that
    // covers() accepts.
    bool intersect(const Ray& r, Hit& h, float tmin) const;

    // intersect for each of count rays (every one of which covers() accepts) with its own hit:
    // recorded[k] tells whether hits[k] was recorded. Neighbouring rays from one origin
    // (a camera's, a tile of pixels) walk the tree together, each still deciding every node,
    // face and tie for itself exactly as intersect does.
    void intersectMany(const Ray* rays, Hit* hits, bool* recorded, int count, float tmin) const;

    // Where the triangle test can name a point from origin o: for a face with corners a, b, c
    // whose accepted t, for any ray (o, d) in the ranges covers() admits, names a point
    // o + t d inside [lo, hi]. False when no such box is proven (o nearly in the face's
    // plane, or numbers outside those ranges). The same for every face of this mesh at once:
    // faces without a box of their own are listed
    // in ill (at most most_ill of them, else false) and left out of [lo, hi].
    // For a face without such a box: the band of directions that can still be accepted, by
    // step (6): every accepting ray from o has |d^ . normal| <= most. False when no band
    // below 1 is proven.
    static bool faceBand(const Vector3f& a, const Vector3f& b, const Vector3f& c, const float o[3],
                         double normal[3], double& most);
    static bool faceReach(const Vector3f& a, const Vector3f& b, const Vector3f& c, const float o[3],
                          double lo[3], double hi[3]);
    // With wide given, faces whose box would grow by more than a share of the mesh's size
    // (seen nearly edge-on from o) are left out of [lo, hi] too: listed in wide, and the union of
    // their boxes given in [wide_lo, wide_hi].
    bool reachFrom(const float o[3], double lo[3], double hi[3], std::vector<int>& ill,
                   std::size_t most_ill, std::vector<int>* wide = nullptr,
                   double wide_lo[3] = nullptr, double wide_hi[3] = nullptr) const;

    // Directions as the faces seen nearly edge-on are filed by them (steps (8) and (9) of
    // ErrorBounds.cpp), for the scene hierarchy's own such faces: the cells, over kDirectionLevels
    // levels, under which a face is filed, given the box where it can name points (null: none,
    // and o must lie outside it) and its band [least, most] of |d^ . normal|, appended to cells;
    // and the one cell of a level a ray direction d looks up.
    static constexpr int kDirectionLevels = 9;
    static void fileDirections(const double* lo, const double* hi, const float o[3],
                               const double normal[3], double least, double most,
                               std::vector<int>& cells);
    static int directionCell(const float d[3], int level);
    static int directionCells(); // the cells of all levels

    // Mesh::occludes for a ray that covers() accepts: whether any face accepts the ray with
    // a hit whose t starts at tmax. Shadow rays start everywhere, so this never makes a view
    // for the origin. Rays toward a directional light share their direction instead: per
    // direction each node's pad per unit of distance is found once (a "direction view", see
    // MeshBVHParts.h), and each ray widens the boxes at its own distance; other rays walk the
    // tree with the per-node rule of mayHold. It stops at the first accepting face.
    // direction: many rays will share this ray's direction (toward a directional light).
    bool occludes(const Ray& r, float tmin, float tmax, bool direction = false) const;

    // For shadow rays of direction dir (the very bits the rays will carry): every face not
    // listed in apart that accepts such a ray from an origin o names a point within the mesh's
    // box [lo, hi] widened by slope * Q + base in every coordinate, Q the distance from o to the
    // box's farthest corner (the direction view's pads, MeshBVHParts.h); apart lists the faces
    // such rays test one by one (seen edge-on along dir, or too thin). False when there is no
    // such bound, or more than most faces apart.
    bool directionReach(const float dir[3], double lo[3], double hi[3], double& slope, double& base,
                        std::vector<int>& apart, std::size_t most) const;

    // Figures for benchmarks and tests.
    std::size_t nodeCount() const { return nodes.size(); }
    std::size_t viewsMade() const { return views.made(); }
    // Keeps the views of many origins within about bytes from now on (OriginViews::giveBack):
    // tests give views back long before the default budget would.
    void keepViewsWithin(std::size_t bytes) const { views.giveBack(bytes, &MeshBVH::viewBytes); }
    std::size_t viewsMadeAgain() const { return views.madeAgain(); }
    // Placed in a scene under more than a few transforms of its own: each placement meets ray
    // origins of its own, so every view is made as one of many origins (smaller, and given
    // back past the budget) from the first, not only past the first few.
    void placedManyTimes() const { views.allOfMany(); }
    static constexpr std::size_t kFewPlacements = originviews::kFew;
    std::size_t alwaysTestedCount() const { return always_count; }
    std::size_t droppedCount() const { return dropped_count; }
    std::size_t memoryBytes() const;

    // Four faces laid out for testing side by side, and what is kept per ray origin (see
    // below); public only so that the implementation's helpers can name them.
    struct Packet;
    struct View;
    struct PlainBoxes;
    struct DirectionView;

    // Memory for a large list, asked of the system in large pages where it offers them
    // (far fewer page faults while the lists are first filled).
    static void* allocateLarge(std::size_t bytes);
    static void freeLarge(void* p);
    // The same advice for a list allocated elsewhere (the whole large pages inside it).
    static void adviseLarge(const void* p, std::size_t bytes);
    static constexpr std::size_t kLarge = std::size_t(1) << 21;

    // An allocator that leaves new elements of its lists uninitialised: the build writes
    // every element, from several threads, so that they also touch the memory first. Large
    // lists come from allocateLarge.
    template <class T> struct Uninitialised : std::allocator<T> {
        T* allocate(std::size_t n)
        {
            if (n * sizeof(T) < kLarge) return std::allocator<T>::allocate(n);
            return static_cast<T*>(allocateLarge(n * sizeof(T)));
        }
        void deallocate(T* p, std::size_t n)
        {
            if (n * sizeof(T) < kLarge)
                std::allocator<T>::deallocate(p, n);
            else
                freeLarge(p);
        }
        template <class U> struct rebind {
            using other = Uninitialised<U>;
        };
        Uninitialised() = default;
        template <class U> Uninitialised(const Uninitialised<U>&) noexcept {}
        template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
        template <class U, class... Args> void construct(U* p, Args&&... args)
        {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };
    template <class T> using List = std::vector<T, Uninitialised<T>>;

  private:
    // Box and children (or faces) of a node: count 0 marks an inner node whose children are
    // nodes first and first + 1; otherwise packets [first, first + count) hold its faces.
    struct Node {
        float lo[3];
        float hi[3];
        int first;
        int count;
    };

    // What the skipping rule needs to know of the faces below a node: every face's unit
    // normal lies within distance spread of axis; axis . a lies in [plane_lo, plane_hi] for
    // every face's first corner a; sliver is the least |e1 x e2| / l1^2 and edge the largest
    // l1 (l1 = the larger 1-norm of the two edge vectors the triangle test forms).
    struct Cone {
        float axis[3];
        float spread;
        float plane_lo;
        float plane_hi;
        float sliver;
        float edge;
    };

    struct RayData;

    // What depends on the ray origin (primary rays share one): the node boxes widened by
    // what the least |d^ . n^| (unit direction, unit face normal) of a face below that can
    // accept a ray from that origin allows, and the faces seen nearly edge-on from it, which
    // are tested apart. Made on first use of an origin and kept while the hierarchy lives.
    using ViewTable = OriginViews<View, 4096, 8192>;
    ViewTable::Held viewFor(const float origin[3], double far_corner) const;
    static std::size_t viewBytes(const View& view);

    // The least x = cosine * g of steps (2) to (4) that node k's cone proves for every face
    // below it and every ray from o, found for Q = q (the distance from o to the node box's
    // farthest corner, raised); negative or NaN where it proves none.
    double coneX(int k, const float o[3], double& q) const;

    void build(const std::vector<Vector3f>& vertices, const std::vector<Trig>& triangles);
    bool mayHold(int node, const RayData& ray, float best) const;
    void testPacket(const Packet& p, const Ray& r, const RayData& ray, float tmin, float& best,
                    int& winner, Hit& winning) const;
    const DirectionView* directionViewFor(const float dir[3]) const;
    const PlainBoxes& plainBoxes() const; // made on first use
    bool packetAccepts(const Packet& p, const Ray& r, const RayData& ray, float tmin,
                       float tmax) const;
    // The per-ray constants: the part that depends on the origin alone, then the rest.
    void rayData(const Ray& r, float tmin, RayData& ray) const;
    void originData(const Vector3f& o, float tmin, RayData& ray) const;
    static void directionData(const Ray& r, RayData& ray);
    static void directionData(const Ray* rays, RayData* out, int count);
    void testEdgeOn(const View& view, const Ray& r, const RayData& ray, float tmin, float& best,
                    int& winner, Hit& winning) const;
    // origin: originData of the rays' common origin.
    void intersectTogether(const Ray* rays, Hit* hits, bool* recorded, int count, float tmin,
                           const View& view, const RayData& origin) const;

  public:
    struct Together; // rays of one origin walking the tree together (MeshTraversal.cpp)

  private:
    void testEdgeOnTogether(const View& view, Together& t, float tmin) const;

    const Mesh& mesh; // the mesh built from, whose faces every hit is decided on
    List<Node> nodes;
    // The same tree with four children to a node, for the traversal through a view's widened
    // boxes: slot k stands for binary node node[k] (-1: an empty slot) and, when that is an
    // inner node, for the four-way node below[k] under it (else -1: a leaf).
    struct Quad {
        int node[4];
        int below[4];
    };
    List<Quad> quads;
    List<Cone> cones;
    List<Packet> packets;
    List<Packet> always; // faces too thin for the rule, tested for every ray
    std::size_t always_count = 0;
    std::size_t dropped_count = 0;
    bool usable = false;
    float box_lo[3] = {0, 0, 0};
    float box_hi[3] = {0, 0, 0};
    double magnitude = 0; // largest |coordinate| of the mesh

    // Views of the origins met so far (OriginViews.h): a mesh shared by many copies under
    // transforms meets one origin per copy, on all threads.
    // Those of many origins are given back past a budget (kViewBytes, or a few times the
    // hierarchy's own memory): only the copies a render is passing keep theirs.
    mutable ViewTable views;
    // The four-way nodes' slot boxes, unwidened, for the views of many origins, which keep
    // one pad per slot instead of its widened box; made with the first such view.
    mutable std::once_flag plain_once;
    mutable std::unique_ptr<PlainBoxes> plain;
    // Views of the directions met so far: one per directional light, for a mesh shared by
    // many copies under transforms one per copy and light.
    mutable OriginViews<DirectionView, 4096, 8192> direction_views;
};
