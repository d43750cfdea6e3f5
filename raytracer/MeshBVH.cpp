#include "MeshBVH.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "Hit.h"
#include "Mesh.h"
#include "Ray.h"
#include "TriangleSolve.h"

// Why a box may be skipped
// ========================
//
// Notation. For a face with corners a, b, c and a ray (o, d), the triangle test forms, in
// float, e1 = fl(a - b), e2 = fl(a - c), q = fl(a - o), the nine cofactors of the matrix
// M = [e1 e2 d], det = fl(row 0 . cofactors), r = fl(1 / det) and (beta, gamma, t) =
// fl(fl(cofactor * r) * q) summed. Below, Delta = det[e1 e2 d] = n . d with n = e1 x e2,
// and N_b, N_g, N_t are the exact Cramer numerators of the system M x = q, all in real
// arithmetic on those float inputs. D = |d|, u = 2^-24, |x|_1 is the 1-norm, l1 the larger of
// |e1|_1 and |e2|_1, P(x, y, z) the sum of the six products of absolute components (the
// permanent). Standard rounding analysis (each operation adds a relative error of at most u;
// no fused operations, no reordering) gives, with P(x, y, d) <= D |x|_1 |y|_1:
//
//   det  = Delta + E_D,            |E_D| <= 6u P(e1, e2, d)
//   beta = r (N_b + E_b),          |E_b| <= 7u P(q, e2, d)
//   gamma = r (N_g + E_g),         |E_g| <= 7u P(e1, q, d)
//   t    = r (N_t + E_t),          |E_t| <= 7u P(e1, e2, q),     r = (1 + eps) / det.
//
// (1) Acceptance needs beta, gamma >= 0 and fl(beta + gamma) <= 1. With s the sign of det,
//     s N_b >= -E_b, s N_g >= -E_g and s (Delta - N_b - N_g) >= -(E_D + 3u|det| + E_b + E_g).
//     As the three numerators sum to Delta, each of |N_b|, |N_g| is at most |Delta| + S with
//     S = E_D (1 + 3u) + 3u |Delta| + 2 E_b + 2 E_g.
// (2) Cramer's rule gives N_t d = Delta q - N_b e1 - N_g e2, and |N_t| = H |n| where H is the
//     distance from o' = a - q to the face's plane. Hence every accepted ray has
//         |d^ . n^| = |Delta| / (D |n|) >= (H - 2u (6.01 l1 + 48.5 Q) / g) / (Q + 2.01 l1)
//     with Q >= |q| and g = |n| / l1^2. So a ray nearly parallel to a face is rejected for
//     certain unless its origin lies nearly in the face's plane: the ill-conditioned solve
//     only accepts when origin and direction both nearly lie in that plane.
// (3) If an accepted ray has |d^ . n^| >= c, write x = c g. Then Y = o + t d (the point the
//     accepted t names) lies within
//         pad = Q (u + 37.4u / x) / (1 - 6u / x) + 1.01u Q + 3.01u l1
//     of the face's bounding box in every coordinate: Y = a - beta e1 - gamma e2 + R with
//     R = (r Delta - 1) q + r (E_b e1 + E_g e2 + E_t d), the point a - beta e1 - gamma e2 lies
//     in the face (up to 3u l1) and |R| is bounded by the first term; o' differs from o by
//     at most u Q.
// (4) A node stores a cone holding its faces' unit normals (axis A, spread s >= |n^ - A|),
//     the range of A . a over its faces' first corners, the least g and the largest l1. For a
//     ray, |d^ . n^| lies within |d^ . A| -+ s, and H >= dist(A . o, range) - s Q - u Q. If
//     |d^ . A| + s is below the bound of (2), no face of the node can accept the ray. Else
//     every accepting face has |d^ . n^| >= c* = max(|d^ . A| - s, bound of (2)), and the
//     node's box widened by pad of (3) (at x = c* g_min, plus the slab test's own rounding,
//     5u (max |coordinate| + |o|_inf) holds every point Y an accepting face can name.
// (5) The traversal skips a node only when that widened box's t interval misses
//     [tmin, best] with best the current hit's t: t < tmin is rejected by the test, and a
//     t > best cannot win (a t equal to best can, for a later face, so the comparison is
//     strict). The face test itself then applies the loop's order: the loop leaves the hit
//     of the nearest accepted t, among equal t the last in the file (a later face at the
//     same t passes t <= h.t, an earlier one was already overwritten). Testing faces in any
//     order gives the same result when a face replaces the current winner only with a
//     smaller t, or with an equal t and a larger index. The test is run with h.t = best for
//     a later face and with the float just below best for an earlier one.
//
// (6) The same numerators bound |d^ . n^| from above: the ray meets the face's plane at
//     Z = a - beta* e1 - gamma* e2 (exact barycentrics, each at least -eps with eps from (1)),
//     so |Z - o'| >= |a - o'| - 2 l1 (1 + sum eps), and |d^ . n^| = H / |Z - o'| gives
//         |d^ . n^| <= (H + 2u (6.02 l1 + 48.5 Q) / g) / (|a - o'| - 2.0001 l1)
//     once the sign of det is certain (|d^ . n^| g > 6u by (2)). A ray for which it is not
//     has |Delta| <= |E_D| <= 6u D l1^2, that is |d^ . n^| <= 6u / g; so every accepting ray
//     has |d^ . n^| at most the larger of the two bounds, whatever the least bound of (2).
// (7) Rays of a render share their origin, so per origin (a "view") the bounds of (2) and
//     (6) are computed face by face and gathered per node, and the node boxes are widened
//     once by the pad of (3) at the node's least cosine: the traversal is then a plain slab
//     test on the widened boxes (four at a time: a four-way node's slots are binary nodes a
//     level or two down; boxes it does not test only skip less). Faces seen nearly edge-on from the
//     origin (least cosine below kEdgeOn) would widen every box above them; they are left out of
//     those bounds and tested apart, skipped only when |d^ . n^| falls outside their band of (2)
//     and (6).
// (8) An edge-on face whose own bound c of (2) gives a finite pad of (3) names, when it
//     accepts, a point Y = o + t d inside its box widened by that pad (and by u l1, as the
//     view only knows b and c through the rounded e1, e2). If o lies outside that box, Y != o,
//     so t != 0, and for tmin >= 0 then t > 0: d points from o into the box. Such faces are
//     filed by the directions into their box (cellsOf, bounds in double well inside a 1e-6
//     margin, against a float lookup of d off by less than 3u) and a ray with tmin >= 0
//     tests only the faces filed under its own direction. Rays with tmin < 0 (or NaN) test
//     them all; faces without a finite pad, or whose box holds o, are tested by every ray.
//     With tmin >= 0 an accepted t <= best also names a point at most best |d| from o, so a
//     filed face whose box lies farther than that is skipped; the faces seen edge-on are
//     tested after the hierarchy, when best is smallest.
//
// The bounds assume no intermediate of the test overflows, and that underflow contributes
// at most an absolute 2^-150 per operation, which the 1% margin on every bound absorbs for
// the number ranges covers() admits (coordinates up to 2^40, edges from 2^-30, direction
// lengths within 2^-20 .. 2^20 with each component 0 or at least 2^-40 of the length).
// Faces whose e1 or e2 is zero, or with e1 == e2, give det = 0 exactly and are never hit;
// they are left out. Faces thinner than g = 1e-3 would make the bounds useless and are tested
// for every ray. Each packet test below runs the triangle test's own solve (TriangleSolve.h)
// on four faces at once (IEEE operations give the same bits lane by lane), so it rejects
// exactly what the test rejects; the faces it passes go to the test itself.

namespace {

typedef float V4 __attribute__((vector_size(16)));
typedef int V4i __attribute__((vector_size(16)));

constexpr double kU = 1.0 / 16777216.0;              // unit roundoff of float
constexpr double kCoordinateLimit = 1099511627776.0; // 2^40
constexpr double kThinnest = 1e-3;                   // least g kept in the hierarchy
constexpr double kShortestEdge = 1.0 / 1073741824.0; // 2^-30
constexpr int kLeafFaces = 8;
constexpr int kBins = 16;
constexpr int kMedianDepth = 48;   // beyond this depth split at the median, bounding the depth
constexpr int kSplitPiece = 32768; // faces per piece of a split run on all threads
constexpr int kStackSize = 128;
constexpr int kQuadStackSize = 3 * kStackSize + 4; // a four-way node adds at most three entries

V4 splat(float x)
{
    return V4{x, x, x, x};
}

float roundUp(double x)
{
    float f = static_cast<float>(x);
    if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

float roundDown(double x)
{
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

// The float just below best, for testing a face earlier in the file than the current winner:
// it must beat best strictly. False when nothing can.
bool justBelow(float best, float& limit)
{
    if (std::isnan(best) || best == -std::numeric_limits<float>::infinity()) return false;
    limit = std::nextafter(best, -std::numeric_limits<float>::infinity());
    return true;
}

// What the build needs of one face kept in the hierarchy: its box (lanes 0 to 2), and which
// of the kept faces it is (the bits of lo's lane 3; hi's lane 3 is 0). The build reorders
// these in place and works on four lanes at once; lane 3 of its results means nothing.
struct FaceBox {
    V4 lo, hi;
    int kept() const
    {
        int k;
        std::memcpy(&k, reinterpret_cast<const float*>(&lo) + 3, sizeof k);
        return k;
    }
};

V4 lanesMin(V4 a, V4 b)
{
    const V4i less = a < b;
    return (V4)((less & (V4i)a) | (~less & (V4i)b));
}

V4 lanesMax(V4 a, V4 b)
{
    const V4i more = a > b;
    return (V4)((more & (V4i)a) | (~more & (V4i)b));
}

// The centre of a face's box, lane 3 cleared (the face's number is no coordinate).
V4 centreOf(const FaceBox& f)
{
    const V4i xyz = {-1, -1, -1, 0};
    return splat(0.5f) * (V4)((V4i)f.lo & xyz) + splat(0.5f) * f.hi;
}

// A box of four lanes, empty at first.
struct Box4 {
    V4 lo = splat(std::numeric_limits<float>::infinity());
    V4 hi = splat(-std::numeric_limits<float>::infinity());
    void grow(V4 l, V4 h)
    {
        lo = lanesMin(l, lo);
        hi = lanesMax(h, hi);
    }
    void grow(const Box4& b) { grow(b.lo, b.hi); }
    double area() const
    {
        if (lo[0] > hi[0]) return 0;
        const double x = hi[0] - lo[0], y = hi[1] - lo[1], z = hi[2] - lo[2];
        return x * y + y * z + z * x;
    }
};

// The unit normal of e1 x e2, the face's l1 and its |e1 x e2| / l1^2, all in double.
struct FaceShape {
    double normal[3];
    double edge;
    double sliver;
};

FaceShape shapeOf(const Vector3f& e1, const Vector3f& e2)
{
    FaceShape f;
    const double n[3] = {double(e1[1]) * e2[2] - double(e1[2]) * e2[1],
                         double(e1[2]) * e2[0] - double(e1[0]) * e2[2],
                         double(e1[0]) * e2[1] - double(e1[1]) * e2[0]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    f.edge =
        std::max(std::fabs(double(e1[0])) + std::fabs(double(e1[1])) + std::fabs(double(e1[2])),
                 std::fabs(double(e2[0])) + std::fabs(double(e2[1])) + std::fabs(double(e2[2])));
    f.sliver = length / (f.edge * f.edge);
    for (int i = 0; i < 3; ++i)
        f.normal[i] = length > 0 ? n[i] / length : 0;
    return f;
}

struct Bounds {
    float lo[3] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                   std::numeric_limits<float>::infinity()};
    float hi[3] = {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                   -std::numeric_limits<float>::infinity()};
    void grow(const float* l, const float* h)
    {
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(lo[i], l[i]);
            hi[i] = std::max(hi[i], h[i]);
        }
    }
    double area() const
    {
        if (lo[0] > hi[0]) return 0;
        const double x = hi[0] - lo[0], y = hi[1] - lo[1], z = hi[2] - lo[2];
        return x * y + y * z + z * x;
    }
};

int packetsFor(int faces)
{
    return (faces + 3) / 4;
}

// Runs work(k) once for every k in [0, count), on as many threads as the hardware has. The
// results must not depend on which thread runs which k.
template <class Work> void inParallel(std::size_t count, const Work& work)
{
    std::atomic<std::size_t> next(0);
    auto run = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < count;)
            work(k);
    };
    std::vector<std::thread> pool;
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    try {
        for (unsigned t = 1; t < std::min<std::size_t>(hardware, count); ++t)
            pool.emplace_back(run);
    } catch (...) {
        // Fewer threads do the same work.
    }
    run();
    for (std::thread& t : pool)
        t.join();
}

} // namespace

struct MeshBVH::Packet {
    V4 a[3];
    V4 e1[3];
    V4 e2[3];
    int face[4];
};

struct MeshBVH::RayData {
    float o[3];
    float inv[3];
    float ainv[3];
    bool neg[3];
    double dir[3];     // d / |d|
    float length_up;   // |d| rounded up, so that fl(t * length_up) >= t |d|
    double far_corner; // Q: at least the distance from o to any point of the mesh
    double slab_pad;
    float tmin;
    V4 ov[3];
    V4 dv[3];
};

void* MeshBVH::allocateLarge(std::size_t bytes)
{
    const std::size_t size = (bytes + kLarge - 1) / kLarge * kLarge;
    void* p = std::aligned_alloc(kLarge, size);
    if (!p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    ::madvise(p, size, MADV_HUGEPAGE); // only advice: without large pages all still works
#endif
    return p;
}

void MeshBVH::freeLarge(void* p)
{
    std::free(p);
}

void MeshBVH::adviseLarge(const void* p, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::uintptr_t begin =
        (reinterpret_cast<std::uintptr_t>(p) + kLarge - 1) / kLarge * kLarge;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / kLarge * kLarge;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

MeshBVH::~MeshBVH() = default;

MeshBVH::MeshBVH(const Mesh& mesh) : mesh(mesh)
{
    build(mesh.getVertices(), mesh.getTriangles());
}

std::size_t MeshBVH::memoryBytes() const
{
    return nodes.capacity() * sizeof(Node) + quads.capacity() * sizeof(Quad) +
           cones.capacity() * sizeof(Cone) +
           (packets.capacity() + always.capacity()) * sizeof(Packet);
}

namespace {

// A binary tree over a range of faces, built by binned surface area heuristic. Nodes refer
// to each other by index within the tree; a leaf (count > 0) holds order[first, first +
// count).
struct Subtree {
    struct Item {
        float lo[3], hi[3];
        int first, count;
    };
    MeshBVH::List<Item> nodes;
};

class TreeBuilder {
  public:
    explicit TreeBuilder(MeshBVH::List<FaceBox>& boxes) : boxes(boxes) {}

    // Splits [begin, end) once: returns the middle, or -1 when it should stay a leaf. With
    // parallel set (for the large ranges at the top of the tree) each pass over the faces is
    // cut into pieces run on all threads, whose results are put together in piece order.
    int split(int begin, int end, int depth, Bounds& box, bool parallel = false) const
    {
        const int count = end - begin;
        const int pieces = parallel ? std::max(1, count / kSplitPiece) : 1;
        auto inPieces = [&](const auto& work) {
            auto run = [&](std::size_t k) {
                work(static_cast<int>(k),
                     begin + static_cast<int>(static_cast<long long>(count) * k / pieces),
                     begin + static_cast<int>(static_cast<long long>(count) * (k + 1) / pieces));
            };
            if (pieces == 1)
                run(0);
            else
                inParallel(static_cast<std::size_t>(pieces), run);
        };

        Box4 whole, centres;
        {
            // The pieces' results (on the stack for one piece: most splits are small).
            Box4 one_box, one_centres;
            std::vector<Box4> many_box(pieces > 1 ? pieces : 0), many_centres(many_box.size());
            Box4* piece_box = pieces > 1 ? many_box.data() : &one_box;
            Box4* piece_centres = pieces > 1 ? many_centres.data() : &one_centres;
            inPieces([&](int piece, int b, int e) {
                Box4 boxed, centred;
                for (int k = b; k < e; ++k) {
                    const FaceBox& f = boxes[k];
                    boxed.grow(f.lo, f.hi);
                    const V4 c = centreOf(f);
                    centred.grow(c, c);
                }
                piece_box[piece] = boxed;
                piece_centres[piece] = centred;
            });
            for (int piece = 0; piece < pieces; ++piece) {
                whole.grow(piece_box[piece]);
                centres.grow(piece_centres[piece]);
            }
        }
        for (int i = 0; i < 3; ++i) {
            box.lo[i] = std::min(box.lo[i], whole.lo[i]);
            box.hi[i] = std::max(box.hi[i], whole.hi[i]);
        }
        if (count <= 4) return -1;

        // The cheapest plane among kBins - 1 per axis; a leaf when that is no cheaper.
        int best_axis = -1, best_split = 0;
        double best_cost = std::numeric_limits<double>::infinity();
        const double parent_area = box.area();
        V4 scale = splat(0.0f);
        for (int axis = 0; axis < 3; ++axis) {
            const double extent = double(centres.hi[axis]) - double(centres.lo[axis]);
            scale[axis] = extent > 0 ? static_cast<float>(kBins / extent * (1 - 1e-6)) : 0.0f;
        }
        // The bins of a face's centre on the three axes (lanes 0 to 2).
        const V4 low = centres.lo;
        auto binsOf = [scale, low](const FaceBox& f) {
            V4i bin = __builtin_convertvector((centreOf(f) - low) * scale, V4i);
            bin &= ~(bin >> 31); // below 0 (never more than rounding) to 0
            const V4i over = bin > kBins - 1;
            return (bin & ~over) | ((kBins - 1) & over);
        };
        if (depth < kMedianDepth && parent_area > 0) {
            struct Bins {
                Box4 box[3][kBins];
                int count[3][kBins] = {};
            };
            Bins one_bins;
            std::vector<Bins> many_bins(pieces > 1 ? pieces : 0);
            Bins* piece_bins = pieces > 1 ? many_bins.data() : &one_bins;
            inPieces([&](int piece, int b, int e) {
                Bins& bins = piece_bins[piece];
                for (int k = b; k < e; ++k) {
                    const FaceBox& f = boxes[k];
                    const V4i bin = binsOf(f);
                    for (int axis = 0; axis < 3; ++axis) {
                        ++bins.count[axis][bin[axis]];
                        bins.box[axis][bin[axis]].grow(f.lo, f.hi);
                    }
                }
            });
            Box4(&bin_box)[3][kBins] = piece_bins[0].box;
            int(&bin_count)[3][kBins] = piece_bins[0].count;
            for (int piece = 1; piece < pieces; ++piece)
                for (int axis = 0; axis < 3; ++axis)
                    for (int bin = 0; bin < kBins; ++bin) {
                        bin_count[axis][bin] += piece_bins[piece].count[axis][bin];
                        bin_box[axis][bin].grow(piece_bins[piece].box[axis][bin]);
                    }
            for (int axis = 0; axis < 3; ++axis) {
                if (scale[axis] == 0) continue;
                double right_area[kBins];
                int right_count[kBins];
                Box4 acc;
                int n = 0;
                for (int b = kBins - 1; b > 0; --b) {
                    acc.grow(bin_box[axis][b]);
                    n += bin_count[axis][b];
                    right_area[b] = acc.area();
                    right_count[b] = n;
                }
                acc = Box4();
                n = 0;
                for (int b = 0; b < kBins - 1; ++b) {
                    acc.grow(bin_box[axis][b]);
                    n += bin_count[axis][b];
                    if (n == 0 || right_count[b + 1] == 0) continue;
                    const double cost =
                        1.0 + 2.0 *
                                  (acc.area() * packetsFor(n) +
                                   right_area[b + 1] * packetsFor(right_count[b + 1])) /
                                  parent_area;
                    if (cost < best_cost) {
                        best_cost = cost;
                        best_axis = axis;
                        best_split = b;
                    }
                }
            }
            if (count <= kLeafFaces && 2.0 * packetsFor(count) <= best_cost) return -1;
        }

        int middle = begin + count / 2;
        const auto left = [&](const FaceBox& f) { return binsOf(f)[best_axis] <= best_split; };
        if (best_axis >= 0 && pieces > 1) {
            // Each piece's left faces, then its right ones, are moved in piece order (a stable
            // partition), through a copy.
            std::vector<int> left_at(pieces + 1, 0), right_at(pieces + 1, 0);
            inPieces([&](int piece, int b, int e) {
                left_at[piece + 1] =
                    static_cast<int>(std::count_if(boxes.data() + b, boxes.data() + e, left));
                right_at[piece + 1] = e - b - left_at[piece + 1];
            });
            for (int piece = 0; piece < pieces; ++piece) {
                left_at[piece + 1] += left_at[piece];
                right_at[piece + 1] += right_at[piece];
            }
            MeshBVH::List<FaceBox> moved(count);
            inPieces([&](int piece, int b, int e) {
                int l = left_at[piece], r = left_at[pieces] + right_at[piece];
                for (int k = b; k < e; ++k)
                    moved[left(boxes[k]) ? l++ : r++] = boxes[k];
            });
            inPieces([&](int, int b, int e) {
                std::copy(moved.data() + (b - begin), moved.data() + (e - begin), boxes.data() + b);
            });
            middle = begin + left_at[pieces];
        } else if (best_axis >= 0) {
            FaceBox* cut = std::partition(boxes.data() + begin, boxes.data() + end, left);
            middle = static_cast<int>(cut - boxes.data());
        } else {
            // No usable plane: halve at the median of the widest centre extent.
            int axis = 0;
            for (int i = 1; i < 3; ++i)
                if (centres.hi[i] - centres.lo[i] > centres.hi[axis] - centres.lo[axis]) axis = i;
            std::nth_element(boxes.data() + begin, boxes.data() + middle, boxes.data() + end,
                             [&](const FaceBox& x, const FaceBox& y) {
                                 return centreOf(x)[axis] < centreOf(y)[axis];
                             });
        }
        if (middle == begin || middle == end) middle = begin + count / 2;
        return middle;
    }

    // The whole tree over [begin, end); the root is item 0, children follow their parent.
    void build(int begin, int end, int depth, Subtree& tree) const
    {
        struct Task {
            int node, begin, end, depth;
        };
        std::vector<Task> tasks;
        tree.nodes.reserve(static_cast<std::size_t>(end - begin) * 2 / 3 + 2);
        tree.nodes.push_back(Subtree::Item{});
        tasks.push_back(Task{0, begin, end, depth});
        while (!tasks.empty()) {
            const Task t = tasks.back();
            tasks.pop_back();
            Bounds box;
            const int middle = split(t.begin, t.end, t.depth, box);
            Subtree::Item& item = tree.nodes[t.node];
            for (int i = 0; i < 3; ++i) {
                item.lo[i] = box.lo[i];
                item.hi[i] = box.hi[i];
            }
            if (middle < 0) {
                item.first = t.begin;
                item.count = t.end - t.begin;
                continue;
            }
            const int left = static_cast<int>(tree.nodes.size());
            item.first = left;
            item.count = 0;
            tree.nodes.push_back(Subtree::Item{});
            tree.nodes.push_back(Subtree::Item{});
            tasks.push_back(Task{left + 1, middle, t.end, t.depth + 1});
            tasks.push_back(Task{left, t.begin, middle, t.depth + 1});
        }
    }

  private:
    MeshBVH::List<FaceBox>& boxes;
};

} // namespace

void MeshBVH::build(const std::vector<Vector3f>& vertices, const std::vector<Trig>& triangles)
{
    // The bounds hold for coordinates up to 2^40; a mesh beyond that is left to the loop.
    for (const Vector3f& v : vertices)
        for (int i = 0; i < 3; ++i) {
            if (!(std::fabs(v[i]) <= kCoordinateLimit)) return;
            magnitude = std::max(magnitude, double(std::fabs(v[i])));
        }

    // Sort the faces: never hit, tested always, or kept in the hierarchy. Chunks of faces
    // are sorted side by side, then the kept ones laid out in file order.
    enum : unsigned char { kDropped, kThin, kKept };
    std::vector<unsigned char> kind(triangles.size());
    constexpr std::size_t kChunk = 1 << 14;
    const std::size_t chunks = (triangles.size() + kChunk - 1) / kChunk;
    std::vector<std::size_t> chunk_kept(chunks + 1, 0);
    inParallel(chunks, [&](std::size_t k) {
        std::size_t count = 0;
        for (std::size_t f = k * kChunk; f < std::min(triangles.size(), (k + 1) * kChunk); ++f) {
            const int* v = triangles[f].vertex_index;
            const Vector3f& a = vertices[v[0]];
            const Vector3f e1 = a - vertices[v[1]]; // as the triangle test forms them
            const Vector3f e2 = a - vertices[v[2]];
            const Vector3f zero(0, 0, 0);
            if (e1 == zero || e2 == zero || e1 == e2) {
                kind[f] = kDropped;
                continue;
            }
            const FaceShape shape = shapeOf(e1, e2);
            kind[f] =
                !(shape.sliver >= kThinnest) || !(shape.edge >= kShortestEdge) ? kThin : kKept;
            count += kind[f] == kKept;
        }
        chunk_kept[k + 1] = count;
    });
    for (std::size_t k = 0; k < chunks; ++k)
        chunk_kept[k + 1] += chunk_kept[k];
    List<FaceBox> boxes(chunk_kept[chunks]);
    List<int> kept(chunk_kept[chunks]); // face index of each box
    std::vector<int> thin;
    for (std::size_t f = 0; f < triangles.size(); ++f) {
        dropped_count += kind[f] == kDropped;
        if (kind[f] == kThin) thin.push_back(static_cast<int>(f));
    }
    inParallel(chunks, [&](std::size_t k) {
        std::size_t at = chunk_kept[k];
        for (std::size_t f = k * kChunk; f < std::min(triangles.size(), (k + 1) * kChunk); ++f) {
            if (kind[f] != kKept) continue;
            const int* v = triangles[f].vertex_index;
            const Vector3f& a = vertices[v[0]];
            const Vector3f& b = vertices[v[1]];
            const Vector3f& c = vertices[v[2]];
            FaceBox& fb = boxes[at];
            for (int i = 0; i < 3; ++i) {
                fb.lo[i] = std::min(a[i], std::min(b[i], c[i]));
                fb.hi[i] = std::max(a[i], std::max(b[i], c[i]));
            }
            const int number = static_cast<int>(at);
            std::memcpy(reinterpret_cast<float*>(&fb.lo) + 3, &number, sizeof number);
            fb.hi[3] = 0;
            kept[at++] = static_cast<int>(f);
        }
    });
    kind = std::vector<unsigned char>();

    // Too many thin faces and the hierarchy would not pay; the loop is just as exact.
    if (thin.size() > triangles.size() / 8 + 64) return;
    usable = true;

    auto fillPacket = [&](Packet& p, const int* faces, int count) {
        for (int lane = 0; lane < 4; ++lane) {
            if (lane < count) {
                const int* v = triangles[faces[lane]].vertex_index;
                const Vector3f& a = vertices[v[0]];
                const Vector3f e1 = a - vertices[v[1]];
                const Vector3f e2 = a - vertices[v[2]];
                for (int i = 0; i < 3; ++i) {
                    p.a[i][lane] = a[i];
                    p.e1[i][lane] = e1[i];
                    p.e2[i][lane] = e2[i];
                }
                p.face[lane] = faces[lane];
            } else {
                // An empty lane: NaN fails every comparison of the test.
                for (int i = 0; i < 3; ++i)
                    p.a[i][lane] = p.e1[i][lane] = p.e2[i][lane] =
                        std::numeric_limits<float>::quiet_NaN();
                p.face[lane] = -1;
            }
        }
    };
    always_count = thin.size();
    always.resize(packetsFor(static_cast<int>(thin.size())));
    for (std::size_t k = 0; k < always.size(); ++k)
        fillPacket(always[k], &thin[4 * k],
                   std::min<int>(4, static_cast<int>(thin.size() - 4 * k)));
    for (int i = 0; i < 3; ++i) {
        box_lo[i] = std::numeric_limits<float>::infinity();
        box_hi[i] = -std::numeric_limits<float>::infinity();
    }
    for (const int f : thin) {
        const int* v = triangles[f].vertex_index;
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 3; ++i) {
                box_lo[i] = std::min(box_lo[i], vertices[v[k]][i]);
                box_hi[i] = std::max(box_hi[i], vertices[v[k]][i]);
            }
    }
    if (boxes.empty()) return;

    // The top levels are split here; the subtrees below them are built side by side on
    // several threads and then put together in a fixed order, so the tree is always the same.
    const TreeBuilder builder(boxes);
    struct Top {
        float lo[3], hi[3];
        int begin, end, left; // left: index in tops of the first child, -1 for a subtree root
        int subtree;
    };
    std::vector<Top> tops;
    tops.push_back(Top{{0, 0, 0}, {0, 0, 0}, 0, static_cast<int>(boxes.size()), -1, -1});
    // Enough subtrees for the threads to share out evenly: 64 for a large mesh. A level's
    // nodes are split side by side once there are enough of them, each one's passes over
    // its faces on all threads before that.
    const int top_depth = boxes.size() > 200000 ? 6 : boxes.size() > 20000 ? 4 : 0;
    std::vector<int> level = {0}; // tops of the current depth, in order
    std::vector<int> roots;       // tops that become subtrees, in breadth-first order
    for (int depth = 0; depth < top_depth && !level.empty(); ++depth) {
        std::vector<int> middles(level.size());
        std::vector<Bounds> level_boxes(level.size());
        auto splitTop = [&](std::size_t k, bool parallel) {
            middles[k] = builder.split(tops[level[k]].begin, tops[level[k]].end, depth,
                                       level_boxes[k], parallel);
        };
        if (level.size() >= 8) {
            inParallel(level.size(), [&](std::size_t k) { splitTop(k, false); });
        } else {
            for (std::size_t k = 0; k < level.size(); ++k)
                splitTop(k, true);
        }
        std::vector<int> next;
        for (std::size_t k = 0; k < level.size(); ++k) {
            const int t = level[k];
            for (int i = 0; i < 3; ++i) {
                tops[t].lo[i] = level_boxes[k].lo[i];
                tops[t].hi[i] = level_boxes[k].hi[i];
            }
            if (middles[k] < 0) {
                roots.push_back(t);
                continue;
            }
            const int left = static_cast<int>(tops.size());
            const int begin = tops[t].begin, end = tops[t].end;
            tops[t].left = left;
            tops.push_back(Top{{0, 0, 0}, {0, 0, 0}, begin, middles[k], -1, -1});
            tops.push_back(Top{{0, 0, 0}, {0, 0, 0}, middles[k], end, -1, -1});
            next.push_back(left);
            next.push_back(left + 1);
        }
        level = std::move(next);
    }
    roots.insert(roots.end(), level.begin(), level.end());
    std::vector<Subtree> subtrees(roots.size());
    inParallel(roots.size(), [&](std::size_t k) {
        builder.build(tops[roots[k]].begin, tops[roots[k]].end, top_depth, subtrees[k]);
    });
    for (std::size_t k = 0; k < roots.size(); ++k)
        tops[roots[k]].subtree = static_cast<int>(k);

    // Put the tree together: the top nodes in order, each subtree's nodes after them (the
    // subtrees in the order of their tops), copied side by side.
    List<Subtree::Item> items;
    {
        // Top nodes keep their order; children of a top node are consecutive.
        std::vector<int> place(tops.size(), -1);
        std::vector<std::size_t> base(tops.size(), 0); // index of a subtree's node 0
        place[0] = 0;
        std::size_t total = 1;
        for (std::size_t t = 0; t < tops.size(); ++t) {
            if (tops[t].left < 0) continue;
            place[tops[t].left] = static_cast<int>(total);
            place[tops[t].left + 1] = static_cast<int>(total) + 1;
            total += 2;
        }
        for (std::size_t t = 0; t < tops.size(); ++t) {
            if (tops[t].left >= 0) continue;
            base[t] = total - 1; // node 0 takes the top's place, node k goes to base + k
            total += subtrees[tops[t].subtree].nodes.size() - 1;
        }
        items.resize(total);
        for (std::size_t t = 0; t < tops.size(); ++t) {
            if (tops[t].left < 0) continue;
            Subtree::Item& item = items[place[t]];
            for (int i = 0; i < 3; ++i) {
                item.lo[i] = tops[t].lo[i];
                item.hi[i] = tops[t].hi[i];
            }
            item.first = place[tops[t].left];
            item.count = 0;
        }
        inParallel(roots.size(), [&](std::size_t k) {
            const int t = roots[k];
            const Subtree& sub = subtrees[tops[t].subtree];
            const int shift = static_cast<int>(base[t]);
            for (std::size_t j = 0; j < sub.nodes.size(); ++j) {
                Subtree::Item child = sub.nodes[j];
                if (child.count == 0) child.first += shift;
                items[j == 0 ? place[t] : base[t] + j] = child;
            }
        });
    }
    subtrees.clear();
    std::vector<int> order(boxes.size());
    for (std::size_t k = 0; k < boxes.size(); ++k)
        order[k] = boxes[k].kept();
    boxes = List<FaceBox>();

    // Packets of the leaves (in node order), and the cone of every leaf from its own faces.
    nodes.resize(items.size());
    cones.resize(items.size());
    std::vector<int> subtree_faces(items.size(), 0);
    std::size_t packet_total = 0;
    for (const Subtree::Item& item : items)
        if (item.count > 0) packet_total += packetsFor(item.count);
    packets.resize(packet_total);
    std::vector<int> packet_start(items.size() + 1, 0);
    for (std::size_t k = 0; k < items.size(); ++k)
        packet_start[k + 1] =
            packet_start[k] + (items[k].count > 0 ? packetsFor(items[k].count) : 0);
    constexpr std::size_t kItemChunk = 4096;
    inParallel((items.size() + kItemChunk - 1) / kItemChunk, [&](std::size_t chunk) {
        for (std::size_t k = chunk * kItemChunk;
             k < std::min(items.size(), (chunk + 1) * kItemChunk); ++k) {
            int faces[kLeafFaces + 4];
            const Subtree::Item& item = items[k];
            Node& node = nodes[k];
            for (int i = 0; i < 3; ++i) {
                node.lo[i] = item.lo[i];
                node.hi[i] = item.hi[i];
            }
            if (item.count == 0) {
                node.first = item.first;
                node.count = 0;
                continue;
            }
            const int begin = item.first, end = item.first + item.count;
            int next_packet = packet_start[k];
            node.first = next_packet;
            node.count = packetsFor(end - begin);
            subtree_faces[k] = end - begin;
            for (int j = begin; j < end; ++j)
                faces[j - begin] = kept[order[j]];
            for (int p = 0; p < node.count; ++p)
                fillPacket(packets[next_packet++], &faces[4 * p], std::min(4, end - begin - 4 * p));

            FaceShape shapes[kLeafFaces];
            double sum[3] = {0, 0, 0};
            for (int j = begin; j < end; ++j) {
                const int* v = triangles[kept[order[j]]].vertex_index;
                const Vector3f& a = vertices[v[0]];
                shapes[j - begin] = shapeOf(a - vertices[v[1]], a - vertices[v[2]]);
                for (int i = 0; i < 3; ++i)
                    sum[i] += shapes[j - begin].normal[i];
            }
            double length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
            const double* axis = sum;
            if (!(length > 1e-6)) {
                axis = shapes[0].normal;
                length = 1;
            }
            Cone& cone = cones[k];
            for (int i = 0; i < 3; ++i)
                cone.axis[i] = static_cast<float>(axis[i] / length);
            double spread = 0, plane_lo = std::numeric_limits<double>::infinity(),
                   plane_hi = -plane_lo;
            double sliver = std::numeric_limits<double>::infinity(), edge = 0;
            for (int j = begin; j < end; ++j) {
                const FaceShape& fs = shapes[j - begin];
                const Vector3f& a = vertices[triangles[kept[order[j]]].vertex_index[0]];
                double gap = 0, plane = 0;
                for (int i = 0; i < 3; ++i) {
                    const double g = fs.normal[i] - double(cone.axis[i]);
                    gap += g * g;
                    plane += double(cone.axis[i]) * double(a[i]);
                }
                spread = std::max(spread, std::sqrt(gap));
                plane_lo = std::min(plane_lo, plane);
                plane_hi = std::max(plane_hi, plane);
                sliver = std::min(sliver, fs.sliver);
                edge = std::max(edge, fs.edge);
            }
            const double slack =
                1e-12 * (std::fabs(plane_lo) + std::fabs(plane_hi) + magnitude) + 1e-300;
            cone.spread = roundUp(spread * (1 + 1e-12) + 1e-15);
            cone.plane_lo = roundDown(plane_lo - slack);
            cone.plane_hi = roundUp(plane_hi + slack);
            cone.sliver = roundDown(sliver * (1 - 1e-12));
            cone.edge = roundUp(edge * (1 + 1e-12));
        }
    });
    items = List<Subtree::Item>();

    // Inner cones from their children's (children come after their parent in the list).
    for (int k = static_cast<int>(nodes.size()) - 1; k >= 0; --k) {
        const Node& node = nodes[k];
        if (node.count != 0) continue;
        const int children[2] = {node.first, node.first + 1};
        subtree_faces[k] = subtree_faces[children[0]] + subtree_faces[children[1]];
        double sum[3] = {0, 0, 0};
        for (int c : children)
            for (int i = 0; i < 3; ++i)
                sum[i] += double(subtree_faces[c]) * double(cones[c].axis[i]);
        double length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
        Cone& cone = cones[k];
        if (length > 1e-6) {
            for (int i = 0; i < 3; ++i)
                cone.axis[i] = static_cast<float>(sum[i] / length);
        } else {
            for (int i = 0; i < 3; ++i)
                cone.axis[i] = cones[children[0]].axis[i];
        }
        double spread = 0, plane_lo = std::numeric_limits<double>::infinity(), plane_hi = -plane_lo;
        double sliver = std::numeric_limits<double>::infinity(), edge = 0;
        for (int c : children) {
            const Cone& child = cones[c];
            const Node& box = nodes[c];
            // |n - A| <= |n - A_child| + |A_child - A|, and A . a = A_child . a + (A - A_child) . a
            // with a inside the child's box.
            double gap = 0, shift_lo = 0, shift_hi = 0, size = 0;
            for (int i = 0; i < 3; ++i) {
                const double delta = double(cone.axis[i]) - double(child.axis[i]);
                gap += delta * delta;
                const double x = delta * double(box.lo[i]), y = delta * double(box.hi[i]);
                shift_lo += std::min(x, y);
                shift_hi += std::max(x, y);
                size += std::fabs(delta) *
                        std::max(std::fabs(double(box.lo[i])), std::fabs(double(box.hi[i])));
            }
            spread = std::max(spread, std::sqrt(gap) + double(child.spread));
            const double slack = 1e-12 * (std::fabs(double(child.plane_lo)) +
                                          std::fabs(double(child.plane_hi)) + size) +
                                 1e-300;
            plane_lo = std::min(plane_lo, double(child.plane_lo) + shift_lo - slack);
            plane_hi = std::max(plane_hi, double(child.plane_hi) + shift_hi + slack);
            sliver = std::min(sliver, double(child.sliver));
            edge = std::max(edge, double(child.edge));
        }
        cone.spread = roundUp(std::min(spread * (1 + 1e-12) + 1e-15, 3.0));
        cone.plane_lo = roundDown(plane_lo);
        cone.plane_hi = roundUp(plane_hi);
        cone.sliver = static_cast<float>(sliver);
        cone.edge = static_cast<float>(edge);
    }
    for (int i = 0; i < 3; ++i) {
        box_lo[i] = std::min(box_lo[i], nodes[0].lo[i]);
        box_hi[i] = std::max(box_hi[i], nodes[0].hi[i]);
    }

    // Four-way nodes: each takes its binary node's children and opens the largest inner one
    // among them while there is room.
    if (nodes[0].count > 0) return;
    std::vector<int> pending = {0}; // binary node of each four-way node, in order
    for (std::size_t q = 0; q < pending.size(); ++q) {
        const int n = pending[q];
        int slot[4] = {nodes[n].first, nodes[n].first + 1, -1, -1};
        int used = 2;
        while (used < 4) {
            int widest = -1;
            double widest_area = -1;
            for (int k = 0; k < used; ++k) {
                const Node& c = nodes[slot[k]];
                if (c.count != 0) continue;
                const double x = double(c.hi[0]) - c.lo[0], y = double(c.hi[1]) - c.lo[1],
                             z = double(c.hi[2]) - c.lo[2];
                const double area = x * y + y * z + z * x;
                if (area > widest_area) {
                    widest_area = area;
                    widest = k;
                }
            }
            if (widest < 0) break;
            const int first = nodes[slot[widest]].first;
            for (int k = used; k > widest + 1; --k)
                slot[k] = slot[k - 1];
            slot[widest] = first;
            slot[widest + 1] = first + 1;
            ++used;
        }
        Quad quad;
        for (int k = 0; k < 4; ++k) {
            quad.node[k] = slot[k];
            quad.below[k] = -1;
            if (slot[k] >= 0 && nodes[slot[k]].count == 0) {
                quad.below[k] = static_cast<int>(pending.size());
                pending.push_back(slot[k]);
            }
        }
        quads.push_back(quad);
    }
}

bool MeshBVH::covers(const Ray& r) const
{
    if (!usable) return false;
    const Vector3f& o = r.getOrigin();
    const Vector3f& d = r.getDirection();
    double length2 = 0;
    for (int i = 0; i < 3; ++i) {
        if (!(std::fabs(o[i]) <= kCoordinateLimit) || !std::isfinite(d[i])) return false;
        length2 += double(d[i]) * double(d[i]);
    }
    const double length = std::sqrt(length2);
    if (!(length >= 1.0 / 1048576.0 && length <= 1048576.0)) return false;
    for (int i = 0; i < 3; ++i)
        if (d[i] != 0 && std::fabs(double(d[i])) < length / kCoordinateLimit) return false;
    return true;
}

// Whether node k may hold a face that accepts the ray with a t in [tmin, best], given the
// node box's per-axis entry and exit parameters (near, far) as the plain slab test computed
// them. Only a false answer needs to be certain; see the note at the top.
static bool widenedSlabHits(const float near[3], const float far[3], const float ainv[3], float pad,
                            float tmin, float best)
{
    float tn = -std::numeric_limits<float>::infinity();
    float tf = std::numeric_limits<float>::infinity();
    for (int i = 0; i < 3; ++i) {
        const float w = pad * ainv[i];
        const float a = near[i] - w; // NaN (an infinite w against an infinite bound) is no limit
        const float b = far[i] + w;
        if (a > tn) tn = a;
        if (b < tf) tf = b;
    }
    return !(tn > tf || tf < tmin || tn > best);
}

namespace {

// Bounds of steps (2) and (6) on |d^ . n^| for the rays from origin o that one face (corner
// a, edges e1, e2) can accept, with far_corner >= |a - o|. No upper bound (infinity) when
// the origin is too near the face.
struct Cosines {
    double least, most;
    double normal[3];
    double sliver, edge; // g and l1 of the face
};

Cosines faceCosines(const float a[3], const float e1[3], const float e2[3], const float o[3],
                    double far_corner)
{
    Cosines c{-std::numeric_limits<double>::infinity(),
              std::numeric_limits<double>::infinity(),
              {0, 0, 0},
              0,
              0};
    const double n[3] = {double(e1[1]) * e2[2] - double(e1[2]) * e2[1],
                         double(e1[2]) * e2[0] - double(e1[0]) * e2[2],
                         double(e1[0]) * e2[1] - double(e1[1]) * e2[0]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const double l1 =
        std::max(std::fabs(double(e1[0])) + std::fabs(double(e1[1])) + std::fabs(double(e1[2])),
                 std::fabs(double(e2[0])) + std::fabs(double(e2[1])) + std::fabs(double(e2[2])));
    if (!(length > 0)) return c;
    for (int i = 0; i < 3; ++i)
        c.normal[i] = n[i] / length;
    const double sliver = length / (l1 * l1);
    c.sliver = sliver;
    c.edge = l1;
    double plane = 0, size = 0, dist2 = 0;
    for (int i = 0; i < 3; ++i) {
        const double x = n[i] * (double(o[i]) - double(a[i]));
        plane += x;
        size += std::fabs(x);
        dist2 += (double(o[i]) - double(a[i])) * (double(o[i]) - double(a[i]));
    }
    const double rounding = 1e-12 * (size / length + far_corner);
    const double height = std::fabs(plane) / length; // of o; o' is within 1.01 u Q of o
    const double slack = 1.01 * kU * far_corner + rounding;
    c.least =
        (height - slack - kU * (13.0 * l1 + 97.0 * far_corner) / sliver) / (far_corner + 2.01 * l1);
    const double reach = std::sqrt(dist2) * (1 - 1e-12) - slack - 2.0001 * l1;
    if (reach > 0) {
        c.most = (height + slack + 2 * kU * (6.02 * l1 + 48.5 * far_corner) / sliver) / reach;
        // Rays for which the sign of det is not certain have |d^ . n^| <= 6u / g.
        if (!(c.least * sliver > 6.1 * kU)) c.most = std::max(c.most, 6.1 * kU / sliver);
    }
    return c;
}

// Faces whose least cosine is below this are tested apart. Measured at 1024 x 1024 on one
// thread (M rays per second): the bumpy sphere 0.97 / 1.15 / 1.09 / 1.06 / 1.06 and the
// scanned relief seen at a low angle 0.12 / 0.12 / 0.36 / 0.57 / 0.60 for 1e-3 / 3e-3 / 1e-2 /
// 3e-2 / 5e-2: low angles widen the boxes of a hierarchy whose faces are nearly edge-on.
constexpr double kEdgeOn = 3e-2;

// The pad of step (3) for faces of least cosine c, least g sliver and largest l1 edge, or
// infinity where the bound does not hold.
double padFor(double c, double sliver, double edge, double far_corner)
{
    const double x = c * sliver, q = far_corner, u = kU;
    if (!(x >= 64.0 * u)) return std::numeric_limits<double>::infinity();
    return 1.01 * (q * (u + 37.4 * u / x) / (1.0 - 6.0 * u / x) + 1.01 * u * q + 3.01 * u * edge) +
           1e-24;
}

// Directions of rays, as the edge-on faces are looked up by them: the axis of the largest
// |component| of d (the first of equal ones) and its sign pick one of the six faces of the
// cube of directions, and the other two components (in axis order) over that one give a
// point of [-1, 1]^2 on it. Each face of the cube is cut into grids of 1, 2, 4, ... cells
// per side, one grid per level. A view uses as many levels as its edge-on faces need (see
// levelsFor), at most kLevels.
constexpr int kLevels = 9;
constexpr double kCellMargin = 1e-6; // more than a float ratio and its cell's rounding

int levelOffset(int level)
{
    return 6 * (((1 << (2 * level)) - 1) / 3);
}

// Levels for a view filing up to faces edge-on faces: the finest grids hold a few tens of
// cells per face, so a mesh seen from many origins (or a scene of many meshes) does
// not pay the full table for a handful of faces. Coarser grids only mean more faces per cell.
int levelsFor(std::size_t faces)
{
    int levels = 0;
    while (levels < kLevels && static_cast<std::size_t>(levelOffset(levels)) < 32 * faces)
        ++levels;
    return levels;
}

int cellOf(float x, int n)
{
    return std::min(n - 1, static_cast<int>((x + 1.0f) * (0.5f * static_cast<float>(n))));
}

// The cell range at n cells per side that holds every ratio in [lo, hi] (after the margin),
// or false when no ratio of [-1, 1] lies there.
bool cellRange(double lo, double hi, int n, int& first, int& last)
{
    lo -= kCellMargin;
    hi += kCellMargin;
    if (lo > 1 || hi < -1) return false;
    const auto at = [n](double x) {
        x = std::min(std::max(x, -1.0), 1.0);
        return std::min(n - 1, static_cast<int>(std::floor((x + 1.0) * 0.5 * n)));
    };
    first = at(lo);
    last = at(hi);
    return true;
}

// The cells (as indices over all levels) holding every direction from o to a point of the
// box [lo, hi], which must not contain o. A point p with s (p_m - o_m) = W > 0 and
// s (p_k - o_k) = N is seen on face (m, s) at N / W (the same ratio as d_k / d_m); over the
// box the ratio's bounds are those of the box's extreme N over its least or largest W, and
// unbounded where W comes down to 0. Each face of the cube touched is filed at the finest
// level where it spans at most two cells per side.
void cellsOf(const double lo[3], const double hi[3], const float o[3], int levels,
             std::vector<int>& cells)
{
    for (int m = 0; m < 3; ++m)
        for (int side = 0; side < 2; ++side) {
            const double s = side == 0 ? 1.0 : -1.0;
            const double w_hi = std::max(s * (lo[m] - o[m]), s * (hi[m] - o[m]));
            const double w_lo = std::max(0.0, std::min(s * (lo[m] - o[m]), s * (hi[m] - o[m])));
            if (!(w_hi > 0)) continue;
            double r_lo[2], r_hi[2];
            int slot = 0;
            for (int k = 0; k < 3; ++k) {
                if (k == m) continue;
                const double n_lo = std::min(s * (lo[k] - o[k]), s * (hi[k] - o[k]));
                const double n_hi = std::max(s * (lo[k] - o[k]), s * (hi[k] - o[k]));
                const double inf = std::numeric_limits<double>::infinity();
                r_lo[slot] = n_lo >= 0 ? n_lo / w_hi : w_lo > 0 ? n_lo / w_lo : -inf;
                r_hi[slot] = n_hi <= 0 ? n_hi / w_hi : w_lo > 0 ? n_hi / w_lo : inf;
                // Double rounding of the ratios is far inside the cell margin.
                ++slot;
            }
            for (int level = levels - 1; level >= 0; --level) {
                const int n = 1 << level;
                int i0, i1, j0, j1;
                if (!cellRange(r_lo[0], r_hi[0], n, i0, i1) ||
                    !cellRange(r_lo[1], r_hi[1], n, j0, j1))
                    break;
                if (level > 0 && (i1 - i0 > 1 || j1 - j0 > 1)) continue;
                const int face = 2 * m + side;
                for (int j = j0; j <= j1; ++j)
                    for (int i = i0; i <= i1; ++i)
                        cells.push_back(levelOffset(level) + (face * n + j) * n + i);
                break;
            }
        }
}

// An edge-on face as the view gathers it: where its packet lane is and its cosine bounds.
struct Lane {
    const MeshBVH::Packet* packet;
    int lane;
    Cosines c;
    double near; // no accepted t names a point nearer than this to the origin
};

} // namespace

// Faces seen nearly edge-on from the origin, four to a packet, with per lane the face's unit
// normal and the range its |d^ . n^| must lie in for an accepting ray (widened for float
// rounding); groups of eight packets carry a cone around their normals and the union range.
struct MeshBVH::View {
    float origin[3];
    // The nodes again with every box widened by the pad of step (3) for that node's least
    // cosine and thinnest face, plus the slab test's own rounding: a ray whose plain slab
    // test misses such a box meets no accepting face not seen edge-on below that node.
    struct Wide {
        V4 lo[3], hi[3];
    };
    List<Wide> wide; // per four-way node, the boxes of its slots (empty for an empty slot)
    struct EdgeOn {
        Packet packet;
        V4 normal[3];
        V4 lo, hi;
        V4 near; // least distance from the origin of a point an accepted t can name
    };
    struct Group {
        float axis[3];
        float lo, hi; // |d^ . axis| outside [lo, hi]: no face of the group accepts
        int first, count;
    };
    // Faces too close to edge-on for any bound on where they can be hit.
    std::vector<EdgeOn> edge_on;
    std::vector<Group> groups;
    // The others are filed by the directions that can reach them (see cellsOf): the packets
    // of cell k are cell_packets[cell_start[k], cell_start[k + 1]). Rays that may accept at
    // t < 0 look along the whole line, so they test these faces again from loose.
    int levels = 0;
    std::vector<int> cell_start;
    std::vector<EdgeOn> cell_packets;
    std::vector<EdgeOn> loose;
    std::vector<Group> loose_groups;
};

namespace {

// Lays out faces seen nearly edge-on four to a packet, each lane with its band of |d^ . n^|.
void packEdgeOn(const Lane* lanes, std::size_t count, std::vector<MeshBVH::View::EdgeOn>& out)
{
    const std::size_t base = out.size();
    out.resize(base + packetsFor(static_cast<int>(count)));
    for (std::size_t k = 0; k < count; ++k) {
        MeshBVH::View::EdgeOn& e = out[base + k / 4];
        const int lane = static_cast<int>(k % 4);
        if (lane == 0) {
            for (int i = 0; i < 3; ++i) {
                e.packet.a[i] = e.packet.e1[i] = e.packet.e2[i] =
                    splat(std::numeric_limits<float>::quiet_NaN());
                e.normal[i] = splat(0);
            }
            for (int& f : e.packet.face)
                f = -1;
            e.lo = splat(-std::numeric_limits<float>::infinity());
            e.hi = splat(std::numeric_limits<float>::infinity());
            e.near = splat(0);
        }
        const Lane& from = lanes[k];
        for (int i = 0; i < 3; ++i) {
            e.packet.a[i][lane] = from.packet->a[i][from.lane];
            e.packet.e1[i][lane] = from.packet->e1[i][from.lane];
            e.packet.e2[i][lane] = from.packet->e2[i][from.lane];
            e.normal[i][lane] = static_cast<float>(from.c.normal[i]);
        }
        e.packet.face[lane] = from.packet->face[from.lane];
        // The float dot product of unit vectors is off by less than 1e-6.
        e.lo[lane] = roundDown(from.c.least - 1e-6);
        e.hi[lane] = roundUp(from.c.most + 1e-6);
        e.near[lane] = roundDown(from.near);
    }
}

// The faces in packets and groups of 32, in the given order (hierarchy order: neighbours).
void groupEdgeOn(const std::vector<Lane>& lanes, std::vector<MeshBVH::View::EdgeOn>& packets,
                 std::vector<MeshBVH::View::Group>& groups)
{
    packEdgeOn(lanes.data(), lanes.size(), packets);
    for (std::size_t first = 0; first < lanes.size(); first += 32) {
        const std::size_t end = std::min(lanes.size(), first + 32);
        double axis[3] = {0, 0, 0};
        for (std::size_t k = first; k < end; ++k)
            for (int i = 0; i < 3; ++i)
                axis[i] += lanes[k].c.normal[i];
        const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        MeshBVH::View::Group g;
        double spread = 0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (int i = 0; i < 3; ++i)
            g.axis[i] = length > 1e-6 ? static_cast<float>(axis[i] / length) : 0.0f;
        for (std::size_t k = first; k < end; ++k) {
            double gap = 0;
            for (int i = 0; i < 3; ++i) {
                const double x = lanes[k].c.normal[i] - double(g.axis[i]);
                gap += x * x;
            }
            spread = std::max(spread, std::sqrt(gap));
            lo = std::min(lo, lanes[k].c.least);
            hi = std::max(hi, lanes[k].c.most);
        }
        // |d^ . n| lies within |d^ . axis| -+ spread.
        g.lo = roundDown(lo - spread - 1e-6);
        g.hi = roundUp(hi + spread + 1e-6);
        g.first = static_cast<int>(first / 4);
        g.count = packetsFor(static_cast<int>(end - first));
        groups.push_back(g);
    }
}

} // namespace

const MeshBVH::View* MeshBVH::viewFor(const float origin[3], double far_corner) const
{
    auto same = [&](const View* v) {
        return v && std::memcmp(v->origin, origin, sizeof v->origin) == 0;
    };
    for (const auto& slot : recent) {
        const View* v = slot.load(std::memory_order_acquire);
        if (same(v)) return v;
    }
    std::lock_guard<std::mutex> lock(view_lock);
    const View* found = nullptr;
    for (const auto& v : views)
        if (same(v.get())) found = v.get();
    if (!found) {
        // Each view costs a pass over all faces; rays from ever new origins do without.
        if (views.size() >= 64) return nullptr;
        auto view = std::make_unique<View>();
        std::memcpy(view->origin, origin, sizeof view->origin);
        // Per node, the least cosine of (2) over its faces not seen edge-on.
        List<float> least_of(nodes.size());

        // The leaves' bounds from their faces, in chunks side by side; each chunk gathers its
        // edge-on faces from its last leaf back to its first.
        constexpr std::size_t kNodeChunk = 4096;
        const std::size_t chunks = (nodes.size() + kNodeChunk - 1) / kNodeChunk;
        std::vector<std::vector<Lane>> chunk_edge_on(chunks);
        inParallel(chunks, [&](std::size_t chunk) {
            const std::size_t first = chunk * kNodeChunk,
                              end = std::min(nodes.size(), first + kNodeChunk);
            for (std::size_t k = end; k-- > first;) {
                const Node& node = nodes[k];
                if (node.count == 0) continue;
                double least = std::numeric_limits<double>::infinity();
                for (int p = node.first; p < node.first + node.count; ++p) {
                    const Packet& packet = packets[p];
                    for (int lane = 0; lane < 4; ++lane) {
                        if (packet.face[lane] < 0) continue;
                        float a[3], e1[3], e2[3];
                        for (int i = 0; i < 3; ++i) {
                            a[i] = packet.a[i][lane];
                            e1[i] = packet.e1[i][lane];
                            e2[i] = packet.e2[i][lane];
                        }
                        const Cosines c = faceCosines(a, e1, e2, origin, far_corner);
                        if (c.least < kEdgeOn) {
                            chunk_edge_on[chunk].push_back(Lane{&packet, lane, c, 0.0});
                        } else {
                            least = std::min(least, c.least);
                        }
                    }
                }
                least_of[k] = roundDown(least);
            }
        });
        // Inner nodes from their children, which come after them.
        for (std::size_t k = nodes.size(); k-- > 0;) {
            const Node& node = nodes[k];
            if (node.count != 0) continue;
            least_of[k] = std::min(least_of[node.first], least_of[node.first + 1]);
        }
        std::vector<Lane> edge_on;
        for (std::size_t chunk = chunks; chunk-- > 0;)
            edge_on.insert(edge_on.end(), chunk_edge_on[chunk].begin(), chunk_edge_on[chunk].end());
        chunk_edge_on.clear();

        double o_max = 0;
        for (int i = 0; i < 3; ++i)
            o_max = std::max(o_max, std::fabs(double(origin[i])));
        const double slab = 5.0 * kU * (magnitude + 2.0 * far_corner + o_max);
        // Each slot's box, straight from its binary node.
        view->wide.resize(quads.size());
        inParallel((quads.size() + kNodeChunk - 1) / kNodeChunk, [&](std::size_t chunk) {
            for (std::size_t q = chunk * kNodeChunk;
                 q < std::min(quads.size(), (chunk + 1) * kNodeChunk); ++q)
                for (int slot = 0; slot < 4; ++slot) {
                    View::Wide& w = view->wide[q];
                    const int k = quads[q].node[slot];
                    if (k < 0 || least_of[k] == std::numeric_limits<float>::infinity()) {
                        // An empty slot, or only edge-on faces below: an empty box no ray meets.
                        for (int i = 0; i < 3; ++i) {
                            w.lo[i][slot] = std::numeric_limits<float>::infinity();
                            w.hi[i][slot] = -std::numeric_limits<float>::infinity();
                        }
                        continue;
                    }
                    const double x = double(least_of[k]) * double(cones[k].sliver);
                    const double q_far = far_corner, u = kU;
                    double pad = std::numeric_limits<double>::infinity();
                    if (x >= 64.0 * u)
                        pad = 1.01 * (q_far * (u + 37.4 * u / x) / (1.0 - 6.0 * u / x) +
                                      1.01 * u * q_far + 3.01 * u * double(cones[k].edge)) +
                              slab + 1e-24;
                    for (int i = 0; i < 3; ++i) {
                        w.lo[i][slot] = roundDown(double(nodes[k].lo[i]) - pad);
                        w.hi[i][slot] = roundUp(double(nodes[k].hi[i]) + pad);
                    }
                }
        });
        least_of = List<float>();

        // The edge-on faces: those with a pad of step (3) are filed by the directions from
        // the origin to their box widened by it; the rest are tested by every ray.
        std::vector<Lane> ill, filed;
        std::vector<std::pair<int, int>> entries; // (cell, index in filed)
        std::vector<int> cells;
        view->levels = levelsFor(edge_on.size());
        for (Lane& lane : edge_on) {
            const double pad = padFor(lane.c.least, lane.c.sliver, lane.c.edge, far_corner);
            double lo[3], hi[3];
            bool inside = true;
            for (int i = 0; i < 3; ++i) {
                const double a = lane.packet->a[i][lane.lane];
                const double b = a - double(lane.packet->e1[i][lane.lane]);
                const double c = a - double(lane.packet->e2[i][lane.lane]);
                // b and c lie within u l1 of those (e1 and e2 are rounded differences).
                const double widen =
                    pad + 1.01 * kU * lane.c.edge + 1e-12 * (std::fabs(a) + far_corner);
                lo[i] = std::min(a, std::min(b, c)) - widen;
                hi[i] = std::max(a, std::max(b, c)) + widen;
                inside = inside && lo[i] <= origin[i] && origin[i] <= hi[i];
            }
            // With the origin inside the box an accepted t of 0 names the origin itself, in
            // every direction.
            if (!std::isfinite(pad) || inside) {
                ill.push_back(lane);
                continue;
            }
            cells.clear();
            cellsOf(lo, hi, origin, view->levels, cells);
            double gap2 = 0;
            for (int i = 0; i < 3; ++i) {
                const double gap = std::max(std::max(lo[i] - origin[i], origin[i] - hi[i]), 0.0);
                gap2 += gap * gap;
            }
            lane.near = std::sqrt(gap2) * (1 - 1e-12);
            for (int cell : cells)
                entries.push_back({cell, static_cast<int>(filed.size())});
            filed.push_back(lane);
        }
        groupEdgeOn(ill, view->edge_on, view->groups);
        groupEdgeOn(filed, view->loose, view->loose_groups);
        std::sort(entries.begin(), entries.end());
        const int cell_count = levelOffset(view->levels);
        view->cell_start.assign(cell_count + 1, 0);
        std::vector<Lane> in_cell;
        for (std::size_t k = 0; k < entries.size();) {
            const int cell = entries[k].first;
            in_cell.clear();
            for (; k < entries.size() && entries[k].first == cell; ++k)
                in_cell.push_back(filed[entries[k].second]);
            view->cell_start[cell + 1] = packetsFor(static_cast<int>(in_cell.size()));
            packEdgeOn(in_cell.data(), in_cell.size(), view->cell_packets);
        }
        for (int k = 0; k < cell_count; ++k)
            view->cell_start[k + 1] += view->cell_start[k];
        found = view.get();
        views.push_back(std::move(view));
    }
    recent[next_recent++ % 4].store(found, std::memory_order_release);
    return found;
}

void MeshBVH::testEdgeOn(const View& view, const Ray& r, const RayData& ray, float tmin,
                         float& best, int& winner, Hit& winning) const
{
    const float d[3] = {float(ray.dir[0]), float(ray.dir[1]), float(ray.dir[2])};
    auto testBand = [&](const View::EdgeOn& e) {
        const V4 c =
            splat(d[0]) * e.normal[0] + splat(d[1]) * e.normal[1] + splat(d[2]) * e.normal[2];
        const V4 minus = -c;
        // An accepted t in [0, best] names a point at most best |d| from the origin.
        const float reach =
            tmin >= 0 ? best * ray.length_up : std::numeric_limits<float>::infinity();
        const V4i band = (((c >= e.lo) & (c <= e.hi)) | ((minus >= e.lo) & (minus <= e.hi))) &
                         (e.near <= splat(reach));
        if (band[0] | band[1] | band[2] | band[3])
            testPacket(e.packet, r, ray, tmin, best, winner, winning);
    };
    auto testGroups = [&](const std::vector<View::Group>& groups,
                          const std::vector<View::EdgeOn>& packets) {
        for (const View::Group& g : groups) {
            const float along = std::fabs(d[0] * g.axis[0] + d[1] * g.axis[1] + d[2] * g.axis[2]);
            if (along < g.lo || along > g.hi) continue;
            for (int p = g.first; p < g.first + g.count; ++p)
                testBand(packets[p]);
        }
    };
    testGroups(view.groups, view.edge_on);
    if (!(tmin >= 0)) {
        testGroups(view.loose_groups, view.loose);
        return;
    }

    // An accepted t > 0 names a point in the direction of d: look up d's cell on each level.
    const Vector3f& dir = r.getDirection();
    int m = 0;
    if (std::fabs(dir[1]) > std::fabs(dir[m])) m = 1;
    if (std::fabs(dir[2]) > std::fabs(dir[m])) m = 2;
    const int face = 2 * m + (dir[m] < 0 ? 1 : 0);
    const float x = dir[m == 0 ? 1 : 0] / dir[m];
    const float y = dir[m == 2 ? 1 : 2] / dir[m];
    for (int level = 0; level < view.levels; ++level) {
        const int n = 1 << level;
        const int cell = levelOffset(level) + (face * n + cellOf(y, n)) * n + cellOf(x, n);
        for (int p = view.cell_start[cell]; p < view.cell_start[cell + 1]; ++p)
            testBand(view.cell_packets[p]);
    }
}

bool MeshBVH::mayHold(int k, const RayData& ray, float best) const
{
    const Node& node = nodes[k];
    float near[3], far[3];
    for (int i = 0; i < 3; ++i) {
        const float lo = ray.neg[i] ? node.hi[i] : node.lo[i];
        const float hi = ray.neg[i] ? node.lo[i] : node.hi[i];
        near[i] = (lo - ray.o[i]) * ray.inv[i];
        far[i] = (hi - ray.o[i]) * ray.inv[i];
    }

    const Cone& cone = cones[k];
    const double u = kU;
    const double q = ray.far_corner;
    const double spread = cone.spread;
    const double sliver = cone.sliver;
    const double edge = cone.edge;

    // Range of |d^ . n^| over the node's faces.
    double along = 0, offset = 0, size = 0;
    for (int i = 0; i < 3; ++i) {
        along += ray.dir[i] * double(cone.axis[i]);
        offset += double(ray.o[i]) * double(cone.axis[i]);
        size += std::fabs(double(ray.o[i]) * double(cone.axis[i]));
    }
    along = std::fabs(along);
    const double cos_hi = along + spread + 1e-12;
    const double cos_lo = along - spread - 1e-12;

    // Least |d^ . n^| an accepting face can have, from the origin's height over the planes.
    const double height =
        std::max(std::max(double(cone.plane_lo) - offset, offset - double(cone.plane_hi)), 0.0) -
        (spread + 1.01 * u) * q - 1e-12 * (size + std::fabs(offset) + q);
    const double least = (height - u * (13.0 * edge + 97.0 * q) / sliver) / (q + 2.01 * edge);
    if (cos_hi < least) return false;

    const double x = std::max(cos_lo, least) * sliver;
    if (!(x >= 64.0 * u)) return true;
    const double pad =
        1.01 * (q * (u + 37.4 * u / x) / (1.0 - 6.0 * u / x) + 1.01 * u * q + 3.01 * u * edge) +
        ray.slab_pad + 1e-24;
    return widenedSlabHits(near, far, ray.ainv, roundUp(pad * (1 + 1e-6)), ray.tmin, best);
}

void MeshBVH::testPacket(const Packet& p, const Ray& r, const RayData& ray, float tmin, float& best,
                         int& winner, Hit& winning) const
{
    // The triangle test's own solve on four faces at once.
    const V4 q[3] = {p.a[0] - ray.ov[0], p.a[1] - ray.ov[1], p.a[2] - ray.ov[2]};
    const V4i pass = solutionAccepted(solveTriangle(p.e1, p.e2, ray.dv, q), tmin, best);
    if (!(pass[0] | pass[1] | pass[2] | pass[3])) return;

    for (int lane = 0; lane < 4; ++lane) {
        if (!pass[lane]) continue;
        const int f = p.face[lane];
        if (f == winner) continue;
        float limit = best;
        if (winner >= 0 && f < winner && !justBelow(best, limit)) continue;

        // The triangle test decides, exactly as the loop calls it.
        Hit trial;
        trial.t = limit;
        if (mesh.intersectFace(static_cast<std::size_t>(f), r, trial, tmin)) {
            winner = f;
            best = trial.t;
            winning = trial;
        }
    }
}

void MeshBVH::rayData(const Ray& r, float tmin, RayData& ray) const
{
    const Vector3f& o = r.getOrigin();
    const Vector3f& d = r.getDirection();
    double length = 0, far2 = 0, o_max = 0;
    for (int i = 0; i < 3; ++i)
        length += double(d[i]) * double(d[i]);
    length = std::sqrt(length);
    for (int i = 0; i < 3; ++i) {
        ray.o[i] = o[i];
        ray.inv[i] = 1.0f / d[i];
        ray.ainv[i] = std::fabs(ray.inv[i]);
        ray.neg[i] = std::signbit(d[i]);
        ray.dir[i] = double(d[i]) / length;
        const double reach =
            std::max(std::fabs(double(o[i]) - box_lo[i]), std::fabs(double(box_hi[i]) - o[i]));
        far2 += reach * reach;
        o_max = std::max(o_max, std::fabs(double(o[i])));
        ray.ov[i] = splat(o[i]);
        ray.dv[i] = splat(d[i]);
    }
    ray.far_corner = std::sqrt(far2) * (1 + 1e-12) + 1e-300;
    ray.length_up = roundUp(length * (1 + 1e-5));
    ray.slab_pad = 5.0 * kU * (magnitude + o_max);
    ray.tmin = tmin;
}

bool MeshBVH::intersect(const Ray& r, Hit& h, float tmin) const
{
    // Per-ray constants.
    RayData ray;
    rayData(r, tmin, ray);

    const View* view = nodes.empty() ? nullptr : viewFor(ray.o, ray.far_corner);
    float best = h.t;
    int winner = -1;
    Hit winning;
    // The hierarchy first: the nearer its hit, the more edge-on faces are out of reach.

    if (view) {
        // Nearest child first, four boxes at a time, through the widened boxes: a plain slab
        // test is the proof. The lanes repeat the scalar slab test operation for operation.
        struct Entry {
            int quad; // the four-way node, or -1 - n for binary leaf n
            float entry;
        };
        Entry stack[kQuadStackSize];
        int top = 0;
        stack[top++] = Entry{quads.empty() ? -1 : 0, -std::numeric_limits<float>::infinity()};
        V4 inv[3];
        for (int i = 0; i < 3; ++i)
            inv[i] = splat(ray.inv[i]);
        const V4 low = splat(tmin);
        while (top > 0) {
            const Entry e = stack[--top];
            if (e.entry > best) continue;
            if (e.quad < 0) {
                const Node& node = nodes[-1 - e.quad];
                for (int k = 0; k < node.count; ++k)
                    testPacket(packets[node.first + k], r, ray, tmin, best, winner, winning);
                continue;
            }
            const View::Wide& w = view->wide[e.quad];
            V4 tn = splat(-std::numeric_limits<float>::infinity());
            V4 tf = splat(std::numeric_limits<float>::infinity());
            for (int i = 0; i < 3; ++i) {
                const V4 a = ((ray.neg[i] ? w.hi[i] : w.lo[i]) - ray.ov[i]) * inv[i];
                const V4 b = ((ray.neg[i] ? w.lo[i] : w.hi[i]) - ray.ov[i]) * inv[i];
                tn = a > tn ? a : tn;
                tf = b < tf ? b : tf;
            }
            const V4i pass = (tn <= tf) & (tf >= low) & (tn <= splat(best));
            const Quad& quad = quads[e.quad];
            Entry next[4];
            int kept = 0;
            for (int k = 0; k < 4; ++k) {
                if (!pass[k]) continue;
                Entry x{quad.below[k] >= 0 ? quad.below[k] : -1 - quad.node[k], tn[k]};
                int at = kept++;
                for (; at > 0 && next[at - 1].entry < x.entry; --at)
                    next[at] = next[at - 1];
                next[at] = x; // farthest first, so the nearest is taken next
            }
            for (int k = 0; k < kept; ++k)
                stack[top++] = next[k];
        }
    } else if (!nodes.empty()) {
        // Nearest child first; a node is skipped only when mayHold proves it holds nothing.
        struct Entry {
            int node;
            float entry;    // plain slab entry parameter
            float verified; // best at which mayHold last kept the node (NaN: never)
        };
        Entry stack[kStackSize];
        int top = 0;
        stack[top++] = Entry{0, -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN()};
        while (top > 0) {
            const Entry e = stack[--top];
            if (!(e.entry <= best) && !(e.verified == best) && !mayHold(e.node, ray, best))
                continue;
            const Node& node = nodes[e.node];
            if (node.count > 0) {
                for (int k = 0; k < node.count; ++k)
                    testPacket(packets[node.first + k], r, ray, tmin, best, winner, winning);
                continue;
            }
            Entry next[2];
            int kept = 0;
            for (int c = node.first; c < node.first + 2; ++c) {
                const Node& child = nodes[c];
                float tn = -std::numeric_limits<float>::infinity();
                float tf = std::numeric_limits<float>::infinity();
                for (int i = 0; i < 3; ++i) {
                    const float lo = ray.neg[i] ? child.hi[i] : child.lo[i];
                    const float hi = ray.neg[i] ? child.lo[i] : child.hi[i];
                    const float a = (lo - ray.o[i]) * ray.inv[i];
                    const float b = (hi - ray.o[i]) * ray.inv[i];
                    if (a > tn) tn = a;
                    if (b < tf) tf = b;
                }
                if (tn <= tf && tf >= tmin && tn <= best) {
                    next[kept++] = Entry{c, tn, std::numeric_limits<float>::quiet_NaN()};
                } else if (mayHold(c, ray, best)) {
                    next[kept++] = Entry{c, tn, best};
                }
            }
            if (kept == 2 && next[1].entry < next[0].entry) std::swap(next[0], next[1]);
            for (int k = kept - 1; k >= 0; --k)
                stack[top++] = next[k];
        }
    }

    for (const Packet& p : always)
        testPacket(p, r, ray, tmin, best, winner, winning);
    if (view) testEdgeOn(*view, r, ray, tmin, best, winner, winning);

    if (winner < 0) return false;
    h.set(winning.t, winning.material, winning.normal);
    if (winning.has_tex) h.setTexCoord(winning.tex_coord);
    return true;
}

bool MeshBVH::faceReach(const Vector3f& a, const Vector3f& b, const Vector3f& c, const float o[3],
                        double lo[3], double hi[3])
{
    // The test's own e1 and e2, as in the triangle test.
    const Vector3f e1 = a - b;
    const Vector3f e2 = a - c;
    float fa[3], f1[3], f2[3];
    double dist2 = 0;
    for (int i = 0; i < 3; ++i) {
        if (!(std::fabs(a[i]) <= kCoordinateLimit && std::fabs(b[i]) <= kCoordinateLimit &&
              std::fabs(c[i]) <= kCoordinateLimit))
            return false;
        fa[i] = a[i];
        f1[i] = e1[i];
        f2[i] = e2[i];
        dist2 += (double(a[i]) - double(o[i])) * (double(a[i]) - double(o[i]));
    }
    // Q bounds |q| = |fl(a - o)|, which is at most (1 + u) |a - o|.
    const double q = std::sqrt(dist2) * (1 + 1e-6) + 1e-300;
    const Cosines cs = faceCosines(fa, f1, f2, o, q);
    if (!(cs.edge >= kShortestEdge)) return false;
    const double pad = padFor(cs.least, cs.sliver, cs.edge, q);
    if (!std::isfinite(pad)) return false;
    for (int i = 0; i < 3; ++i) {
        lo[i] = std::min(double(a[i]), std::min(double(b[i]), double(c[i]))) - pad;
        hi[i] = std::max(double(a[i]), std::max(double(b[i]), double(c[i]))) + pad;
    }
    return true;
}

bool MeshBVH::reachFrom(const float o[3], double lo[3], double hi[3], std::vector<int>& ill,
                        std::size_t most_ill) const
{
    for (int i = 0; i < 3; ++i) {
        lo[i] = std::numeric_limits<double>::infinity();
        hi[i] = -std::numeric_limits<double>::infinity();
    }
    if (!usable) return false;
    auto grow = [&](const double* l, const double* h) {
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(lo[i], l[i]);
            hi[i] = std::max(hi[i], h[i]);
        }
    };
    // One face on its own: its box widened by its pad, or it is tested by every ray.
    auto face = [&](int f) {
        const int* v = mesh.getTriangles()[f].vertex_index;
        const std::vector<Vector3f>& vertices = mesh.getVertices();
        double l[3], h[3];
        if (faceReach(vertices[v[0]], vertices[v[1]], vertices[v[2]], o, l, h)) {
            grow(l, h);
            return true;
        }
        if (ill.size() >= most_ill) return false;
        ill.push_back(f);
        return true;
    };
    for (const Packet& p : always)
        for (int lane = 0; lane < 4; ++lane)
            if (p.face[lane] >= 0 && !face(p.face[lane])) return false;
    if (nodes.empty()) return true;

    // Down the tree until a node's cone gives its faces a finite pad (steps (2) to (4)).
    const double u = kU;
    std::vector<int> stack = {0};
    while (!stack.empty()) {
        const int k = stack.back();
        stack.pop_back();
        const Node& node = nodes[k];
        const Cone& cone = cones[k];
        double far2 = 0, offset = 0, size = 0;
        for (int i = 0; i < 3; ++i) {
            const double reach = std::max(std::fabs(double(node.lo[i]) - o[i]),
                                          std::fabs(double(node.hi[i]) - o[i]));
            far2 += reach * reach;
            offset += double(o[i]) * double(cone.axis[i]);
            size += std::fabs(double(o[i]) * double(cone.axis[i]));
        }
        const double q = std::sqrt(far2) * (1 + 1e-6) + 1e-300;
        const double height =
            std::max(std::max(double(cone.plane_lo) - offset, offset - double(cone.plane_hi)),
                     0.0) -
            (double(cone.spread) + 1.01 * u) * q - 1e-12 * (size + std::fabs(offset) + q);
        const double edge = cone.edge, sliver = cone.sliver;
        const double least = (height - u * (13.0 * edge + 97.0 * q) / sliver) / (q + 2.01 * edge);
        const double x = least * sliver;
        if (x >= 64.0 * u) {
            const double pad = 1.01 * (q * (u + 37.4 * u / x) / (1.0 - 6.0 * u / x) + 1.01 * u * q +
                                       3.01 * u * edge) +
                               1e-24;
            double l[3], h[3];
            for (int i = 0; i < 3; ++i) {
                l[i] = double(node.lo[i]) - pad;
                h[i] = double(node.hi[i]) + pad;
            }
            grow(l, h);
            continue;
        }
        if (node.count == 0) {
            stack.push_back(node.first);
            stack.push_back(node.first + 1);
            continue;
        }
        for (int p = node.first; p < node.first + node.count; ++p)
            for (int lane = 0; lane < 4; ++lane)
                if (packets[p].face[lane] >= 0 && !face(packets[p].face[lane])) return false;
    }
    return true;
}

// Direction views
// ===============
//
// Shadow rays toward a directional light all have the same direction d but start anywhere.
// For a fixed d each face's |d^ . n^| is known, not only bounded: computed in double from
// the same e1, e2 the test uses, less a margin for that computation. Step (3) then gives each
// node a pad at the least x = cosine * g of its faces, taken at Q = q_limit: the
// pad grows with Q, so it holds for every ray whose far_corner is at most q_limit; the slab
// test's rounding 5u (magnitude + 2 Q + |o|_inf) is at most 5u (2 magnitude + 3 q_limit),
// since every |o_i| is at most magnitude + Q. Faces with a cosine below kEdgeOn, or an x
// below kLeastX, would widen every box above them; they are tested by every ray instead. Rays from
// farther away, or in other directions, do without.
constexpr double kLeastX = 3e-5;

struct MeshBVH::DirectionView {
    float dir[3];
    int level; // q_limit is the mesh's diagonal times 4^level
    double q_limit;
    List<View::Wide> wide; // per four-way node, as in View
    List<Packet> edge_on;  // tested by every ray
};

const MeshBVH::DirectionView* MeshBVH::directionViewFor(const float dir[3], int level) const
{
    auto same = [&](const DirectionView* v) {
        return v->level == level && std::memcmp(v->dir, dir, sizeof v->dir) == 0;
    };
    for (const auto& slot : direction_slots) {
        const DirectionView* v = slot.load(std::memory_order_acquire);
        if (!v) break;
        if (same(v)) return v;
    }
    std::lock_guard<std::mutex> lock(view_lock);
    for (const auto& v : direction_views)
        if (same(v.get())) return v.get();
    // A scene has few directional lights; each view costs a pass over all faces.
    if (direction_views.size() >= 16 || quads.empty()) return nullptr;
    auto view = std::make_unique<DirectionView>();
    std::memcpy(view->dir, dir, sizeof view->dir);
    view->level = level;
    double length = 0, diagonal = 0;
    for (int i = 0; i < 3; ++i) {
        length += double(dir[i]) * double(dir[i]);
        diagonal += (double(box_hi[i]) - box_lo[i]) * (double(box_hi[i]) - box_lo[i]);
    }
    length = std::sqrt(length);
    // Shadow rays start on the scene's surfaces, those on this mesh within its diagonal; the
    // pads grow with Q, so rays from farther away get views of their own, by powers of 4.
    view->q_limit = std::ldexp(std::sqrt(diagonal) * (1 + 1e-9) + 1e-30, 2 * level);
    double unit[3];
    for (int i = 0; i < 3; ++i)
        unit[i] = double(dir[i]) / length;

    // Per leaf, the least x = cosine * g of its faces not seen edge-on; those are gathered.
    List<float> least_of(nodes.size());
    constexpr std::size_t kNodeChunk = 4096;
    const std::size_t chunks = (nodes.size() + kNodeChunk - 1) / kNodeChunk;
    std::vector<std::vector<std::pair<const Packet*, int>>> chunk_edge_on(chunks);
    inParallel(chunks, [&](std::size_t chunk) {
        const std::size_t first = chunk * kNodeChunk,
                          end = std::min(nodes.size(), first + kNodeChunk);
        for (std::size_t k = first; k < end; ++k) {
            const Node& node = nodes[k];
            if (node.count == 0) continue;
            double least = std::numeric_limits<double>::infinity();
            for (int p = node.first; p < node.first + node.count; ++p) {
                const Packet& packet = packets[p];
                for (int lane = 0; lane < 4; ++lane) {
                    if (packet.face[lane] < 0) continue;
                    double e1[3], e2[3];
                    for (int i = 0; i < 3; ++i) {
                        e1[i] = packet.e1[i][lane];
                        e2[i] = packet.e2[i][lane];
                    }
                    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1],
                                         e1[2] * e2[0] - e1[0] * e2[2],
                                         e1[0] * e2[1] - e1[1] * e2[0]};
                    const double norm = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                    const double c =
                        std::fabs(n[0] * unit[0] + n[1] * unit[1] + n[2] * unit[2]) / norm;
                    const double low = c * (1 - 1e-9) - 1e-12;
                    const double l1 =
                        std::max(std::fabs(e1[0]) + std::fabs(e1[1]) + std::fabs(e1[2]),
                                 std::fabs(e2[0]) + std::fabs(e2[1]) + std::fabs(e2[2]));
                    // The x of step (3) for this face: its cosine times its g.
                    const double x = low * (norm / (l1 * l1)) * (1 - 1e-9);
                    if (!(x >= kLeastX))
                        chunk_edge_on[chunk].push_back({&packet, lane});
                    else
                        least = std::min(least, x);
                }
            }
            least_of[k] = roundDown(least);
        }
    });
    for (std::size_t k = nodes.size(); k-- > 0;) {
        const Node& node = nodes[k];
        if (node.count != 0) continue;
        least_of[k] = std::min(least_of[node.first], least_of[node.first + 1]);
    }

    // The widened boxes.
    const double q_far = view->q_limit, u = kU;
    const double slab = 5.0 * kU * (2.0 * magnitude + 3.0 * q_far);
    view->wide.resize(quads.size());
    inParallel((quads.size() + kNodeChunk - 1) / kNodeChunk, [&](std::size_t chunk) {
        for (std::size_t q = chunk * kNodeChunk;
             q < std::min(quads.size(), (chunk + 1) * kNodeChunk); ++q)
            for (int slot = 0; slot < 4; ++slot) {
                View::Wide& w = view->wide[q];
                const int k = quads[q].node[slot];
                if (k < 0 || least_of[k] == std::numeric_limits<float>::infinity()) {
                    for (int i = 0; i < 3; ++i) {
                        w.lo[i][slot] = std::numeric_limits<float>::infinity();
                        w.hi[i][slot] = -std::numeric_limits<float>::infinity();
                    }
                    continue;
                }
                const double x = double(least_of[k]);
                double pad = std::numeric_limits<double>::infinity();
                if (x >= 64.0 * u)
                    pad = 1.01 * (q_far * (u + 37.4 * u / x) / (1.0 - 6.0 * u / x) +
                                  1.01 * u * q_far + 3.01 * u * double(cones[k].edge)) +
                          slab + 1e-24;
                for (int i = 0; i < 3; ++i) {
                    w.lo[i][slot] = roundDown(double(nodes[k].lo[i]) - pad);
                    w.hi[i][slot] = roundUp(double(nodes[k].hi[i]) + pad);
                }
            }
    });

    // The edge-on faces, four to a packet.
    std::vector<std::pair<const Packet*, int>> edge_on;
    for (auto& list : chunk_edge_on)
        edge_on.insert(edge_on.end(), list.begin(), list.end());
    view->edge_on.resize(packetsFor(static_cast<int>(edge_on.size())));
    for (std::size_t k = 0; k < view->edge_on.size(); ++k) {
        Packet& p = view->edge_on[k];
        for (int lane = 0; lane < 4; ++lane) {
            const std::size_t at = 4 * k + std::size_t(lane);
            if (at < edge_on.size()) {
                const Packet& from = *edge_on[at].first;
                const int l = edge_on[at].second;
                for (int i = 0; i < 3; ++i) {
                    p.a[i][lane] = from.a[i][l];
                    p.e1[i][lane] = from.e1[i][l];
                    p.e2[i][lane] = from.e2[i][l];
                }
                p.face[lane] = from.face[l];
            } else {
                for (int i = 0; i < 3; ++i)
                    p.a[i][lane] = p.e1[i][lane] = p.e2[i][lane] =
                        std::numeric_limits<float>::quiet_NaN();
                p.face[lane] = -1;
            }
        }
    }
    direction_views.push_back(std::move(view));
    direction_slots[direction_views.size() - 1].store(direction_views.back().get(),
                                                      std::memory_order_release);
    return direction_views.back().get();
}

bool MeshBVH::packetAccepts(const Packet& p, const Ray& r, const RayData& ray, float tmin,
                            float tmax) const
{
    // testPacket with a fixed limit: the lanes reject exactly what the triangle test
    // rejects, and the test decides the rest.
    const V4 q[3] = {p.a[0] - ray.ov[0], p.a[1] - ray.ov[1], p.a[2] - ray.ov[2]};
    const V4i pass = solutionAccepted(solveTriangle(p.e1, p.e2, ray.dv, q), tmin, tmax);
    if (!(pass[0] | pass[1] | pass[2] | pass[3])) return false;
    for (int lane = 0; lane < 4; ++lane) {
        if (!pass[lane]) continue;
        Hit trial;
        trial.t = tmax;
        if (mesh.intersectFace(static_cast<std::size_t>(p.face[lane]), r, trial, tmin)) return true;
    }
    return false;
}

bool MeshBVH::occludes(const Ray& r, float tmin, float tmax, bool direction) const
{
    RayData ray;
    rayData(r, tmin, ray);

    const DirectionView* view = nullptr;
    if (direction && !quads.empty()) {
        const float dir[3] = {r.getDirection()[0], r.getDirection()[1], r.getDirection()[2]};
        double diagonal = 0;
        for (int i = 0; i < 3; ++i)
            diagonal += (double(box_hi[i]) - box_lo[i]) * (double(box_hi[i]) - box_lo[i]);
        diagonal = std::sqrt(diagonal);
        int level = 0;
        while (level < 6 && !(ray.far_corner <= std::ldexp(diagonal, 2 * level)))
            ++level;
        view = directionViewFor(dir, level);
        if (view && !(ray.far_corner <= view->q_limit)) view = nullptr;
    }
    if (view) {
        // Four boxes at a time through the widened boxes, as in intersect, stopping at the
        // first accepting face.
        int stack[kQuadStackSize];
        int top = 0;
        stack[top++] = 0;
        V4 inv[3];
        for (int i = 0; i < 3; ++i)
            inv[i] = splat(ray.inv[i]);
        const V4 low = splat(tmin), high = splat(tmax);
        while (top > 0) {
            const int e = stack[--top];
            if (e < 0) {
                const Node& node = nodes[-1 - e];
                for (int k = 0; k < node.count; ++k)
                    if (packetAccepts(packets[node.first + k], r, ray, tmin, tmax)) return true;
                continue;
            }
            const View::Wide& w = view->wide[e];
            V4 tn = splat(-std::numeric_limits<float>::infinity());
            V4 tf = splat(std::numeric_limits<float>::infinity());
            for (int i = 0; i < 3; ++i) {
                const V4 a = ((ray.neg[i] ? w.hi[i] : w.lo[i]) - ray.ov[i]) * inv[i];
                const V4 b = ((ray.neg[i] ? w.lo[i] : w.hi[i]) - ray.ov[i]) * inv[i];
                tn = a > tn ? a : tn;
                tf = b < tf ? b : tf;
            }
            const V4i pass = (tn <= tf) & (tf >= low) & (tn <= high);
            const Quad& quad = quads[e];
            for (int k = 0; k < 4; ++k)
                if (pass[k]) stack[top++] = quad.below[k] >= 0 ? quad.below[k] : -1 - quad.node[k];
        }
        for (const Packet& p : view->edge_on)
            if (packetAccepts(p, r, ray, tmin, tmax)) return true;
    } else if (!nodes.empty()) {
        // Any order finds a face if there is one; a node is entered when the plain slab test
        // meets it or mayHold cannot rule it out.
        int stack[kStackSize];
        int top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const Node& node = nodes[stack[--top]];
            if (node.count > 0) {
                for (int k = 0; k < node.count; ++k)
                    if (packetAccepts(packets[node.first + k], r, ray, tmin, tmax)) return true;
                continue;
            }
            for (int c = node.first + 1; c >= node.first; --c) {
                const Node& child = nodes[c];
                float tn = -std::numeric_limits<float>::infinity();
                float tf = std::numeric_limits<float>::infinity();
                for (int i = 0; i < 3; ++i) {
                    const float lo = ray.neg[i] ? child.hi[i] : child.lo[i];
                    const float hi = ray.neg[i] ? child.lo[i] : child.hi[i];
                    const float a = (lo - ray.o[i]) * ray.inv[i];
                    const float b = (hi - ray.o[i]) * ray.inv[i];
                    if (a > tn) tn = a;
                    if (b < tf) tf = b;
                }
                if ((tn <= tf && tf >= tmin && tn <= tmax) || mayHold(c, ray, tmax))
                    stack[top++] = c;
            }
        }
    }
    for (const Packet& p : always)
        if (packetAccepts(p, r, ray, tmin, tmax)) return true;
    return false;
}
