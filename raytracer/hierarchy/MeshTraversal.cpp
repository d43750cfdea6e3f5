// The mesh hierarchy's traversal: nearest hit through a view's widened boxes (or, without
// one, node by node with the cone test of step (4) of ErrorBounds.cpp), faces tested four at
// a time with the triangle test's own solve, and the any-hit query of shadow rays.

#include "MeshBVHParts.h"

using namespace meshbvh;

// The plain slab test of one ray on four boxes at once, lane by lane the scalar test's own
// operations: each box's entry and exit parameters. A NaN (an infinite inverse against a
// bound through the origin) is no limit.
template <class RayConstants>
static inline void slabTest(const V4 lo[3], const V4 hi[3], const RayConstants& ray, V4& tn, V4& tf)
{
    tn = splat(-std::numeric_limits<float>::infinity());
    tf = splat(std::numeric_limits<float>::infinity());
    for (int i = 0; i < 3; ++i) {
        const V4 a = ((ray.neg[i] ? hi[i] : lo[i]) - ray.ov[i]) * ray.iv[i];
        const V4 b = ((ray.neg[i] ? lo[i] : hi[i]) - ray.ov[i]) * ray.iv[i];
        tn = a > tn ? a : tn;
        tf = b < tf ? b : tf;
    }
}

// The same test of one ray on one binary node's box (the walk without a view and the
// shadow walk): its entry and exit parameters.
template <class Box, class RayConstants>
static inline void slabTest(const Box& box, const RayConstants& ray, float& tn, float& tf)
{
    tn = -std::numeric_limits<float>::infinity();
    tf = std::numeric_limits<float>::infinity();
    for (int i = 0; i < 3; ++i) {
        const float a = ((ray.neg[i] ? box.hi[i] : box.lo[i]) - ray.o[i]) * ray.inv[i];
        const float b = ((ray.neg[i] ? box.lo[i] : box.hi[i]) - ray.o[i]) * ray.inv[i];
        if (a > tn) tn = a;
        if (b < tf) tf = b;
    }
}

// Whether node k may hold a face that accepts the ray with a t in [tmin, best], given the
// node box's per-axis entry and exit parameters (near, far) as the plain slab test computed
// them. Only a false answer needs to be certain; see ErrorBounds.cpp.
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

// The band and box tests of one ray (unit direction d in float) on band's lanes: the lanes
// whose faces may accept it with a t in [tmin, best].
template <class Band, class RayConstants>
inline int bandLanes(const Band& band, const float d[3], const RayConstants& ray, float tmin,
                     float best)
{
    const V4 c =
        splat(d[0]) * band.normal[0] + splat(d[1]) * band.normal[1] + splat(d[2]) * band.normal[2];
    const V4 minus = -c;
    // An accepted t in [0, best] names a point at most best |d| from the origin.
    const float reach = tmin >= 0 ? best * ray.length_up : std::numeric_limits<float>::infinity();
    const V4i in = (((c >= band.lo) & (c <= band.hi)) | ((minus >= band.lo) & (minus <= band.hi))) &
                   (band.near <= splat(reach));
    if (!laneMask(in)) return 0;
    // The plain slab test on each face's widened box, as on the hierarchy's boxes.
    V4 tn, tf;
    slabTest(band.box_lo, band.box_hi, ray, tn, tf);
    return laneMask(in & (tn <= tf) & (tf >= splat(tmin)) & (tn <= splat(best)));
}

// Whether a ray (unit direction d in float) may meet a group of edge-on faces.
inline bool groupMayHold(const MeshBVH::View::Group& g, const float d[3])
{
    const float along = std::fabs(d[0] * g.axis[0] + d[1] * g.axis[1] + d[2] * g.axis[2]);
    return !(along < g.lo || along > g.hi);
}

// The direction cell of d on the finest of levels: the face of the cube and the cell's
// column and row. On a coarser level its index is halved per level down, as scaling x + 1
// by a power of two is exact: the same cells cellOf gives on each level.
struct DirectionCell {
    int face, i, j;
};

inline DirectionCell finestCell(const Vector3f& dir, int levels)
{
    int m = 0;
    if (std::fabs(dir[1]) > std::fabs(dir[m])) m = 1;
    if (std::fabs(dir[2]) > std::fabs(dir[m])) m = 2;
    const float x = dir[m == 0 ? 1 : 0] / dir[m];
    const float y = dir[m == 2 ? 1 : 2] / dir[m];
    const int finest = levels - 1;
    return DirectionCell{2 * m + (dir[m] < 0 ? 1 : 0), cellOf(x, 1 << finest),
                         cellOf(y, 1 << finest)};
}

inline int cellOn(const DirectionCell& c, int level, int levels)
{
    const int n = 1 << level;
    const int shift = levels - 1 - level;
    return levelOffset(level) + (c.face * n + (c.j >> shift)) * n + (c.i >> shift);
}

// The four faces of a cell's band from loose, empty lanes as loose fills them.
inline void gatherBand(const MeshBVH::View& view, const MeshBVH::View::Band& band,
                       MeshBVH::Packet& packet)
{
    const float none = std::numeric_limits<float>::quiet_NaN();
    for (int lane = 0; lane < 4; ++lane) {
        const int face = band.face[lane];
        const MeshBVH::Packet& from = view.loose[face < 0 ? 0 : face / 4].packet;
        for (int i = 0; i < 3; ++i) {
            packet.a[i][lane] = face < 0 ? none : from.a[i][face % 4];
            packet.e1[i][lane] = face < 0 ? none : from.e1[i][face % 4];
            packet.e2[i][lane] = face < 0 ? none : from.e2[i][face % 4];
        }
        packet.face[lane] = face < 0 ? -1 : from.face[face % 4];
    }
}

// The four faces of a band that names them by their places in the mesh's packets (the view
// of one of many origins), empty lanes (-1) as loose fills them.
inline void gatherPlaces(const MeshBVH::List<MeshBVH::Packet>& packets, const int face[4],
                         MeshBVH::Packet& packet)
{
    const float none = std::numeric_limits<float>::quiet_NaN();
    for (int lane = 0; lane < 4; ++lane) {
        const int place = face[lane];
        const MeshBVH::Packet& from = packets[place < 0 ? 0 : place / 4];
        for (int i = 0; i < 3; ++i) {
            packet.a[i][lane] = place < 0 ? none : from.a[i][place % 4];
            packet.e1[i][lane] = place < 0 ? none : from.e1[i][place % 4];
            packet.e2[i][lane] = place < 0 ? none : from.e2[i][place % 4];
        }
        packet.face[lane] = place < 0 ? -1 : from.face[place % 4];
    }
}

// Band p of the records of the view of one of many origins, in their own order (the faces
// of packet p of loose in the other views).
inline MeshBVH::View::Band recordBand(const MeshBVH::View& view, int p)
{
    const int places[4] = {4 * p, 4 * p + 1, 4 * p + 2, 4 * p + 3};
    MeshBVH::View::Band band;
    bandFromRecords(view.records, places,
                    std::min(4, static_cast<int>(view.records.size()) - 4 * p), band);
    return band;
}

// Band p of a cell of the view of one of many origins that lists places in records, [first,
// end) of cell_faces: four places at a time, nearest first.
inline MeshBVH::View::Band placesBand(const MeshBVH::View& view, int first, int end, int p)
{
    MeshBVH::View::Band band;
    bandFromRecords(view.records, &view.cell_faces[first + 4 * p], std::min(4, end - first - 4 * p),
                    band);
    return band;
}

} // namespace

void MeshBVH::testEdgeOn(const View& view, const Ray& r, const RayData& ray, float tmin,
                         float& best, int& winner, Hit& winning) const
{
    const float d[3] = {float(ray.dir[0]), float(ray.dir[1]), float(ray.dir[2])};
    // A band's faces, gathered by gather, tested when a lane passes its band and box tests;
    // false when nearest_first and its nearest face lies beyond the reach of an accepted
    // t <= best (then so do the rest of a cell's).
    const auto testBand = [&](const View::Band& band, const auto& gather, bool nearest_first) {
        if (nearest_first && band.near[0] > best * ray.length_up) return false;
        if (bandLanes(band, d, ray, tmin, best)) {
            Packet packet;
            gather(band, packet);
            testPacket(packet, r, ray, tmin, best, winner, winning);
        }
        return true;
    };
    const auto fromLoose = [&](const View::Band& band, Packet& p) { gatherBand(view, band, p); };
    const auto fromPlaces = [&](const View::Band& band, Packet& p) {
        gatherPlaces(packets, band.face, p);
    };
    auto testGroups = [&](const std::vector<View::Group>& groups,
                          const std::vector<View::EdgeOn>& packets) {
        for (const View::Group& g : groups) {
            if (!groupMayHold(g, d)) continue;
            for (int p = g.first; p < g.first + g.count; ++p)
                if (bandLanes(packets[p], d, ray, tmin, best))
                    testPacket(packets[p].packet, r, ray, tmin, best, winner, winning);
        }
    };
    testGroups(view.groups, view.edge_on);
    if (!(tmin >= 0)) {
        if (!view.many) {
            testGroups(view.loose_groups, view.loose);
            return;
        }
        for (const View::Group& g : view.loose_groups)
            if (groupMayHold(g, d))
                for (int p = g.first; p < g.first + g.count; ++p)
                    testBand(recordBand(view, p), fromPlaces, false);
        return;
    }

    // An accepted t > 0 names a point in the direction of d: look up d's cell on each level.
    if (!view.used_levels) return;
    const DirectionCell at = finestCell(r.getDirection(), view.levels);
    for (int used = view.used_levels; used; used &= used - 1) {
        const int cell = cellOn(at, __builtin_ctz(static_cast<unsigned>(used)), view.levels);
        if (!view.cells.lists(cell)) continue;
        int first, end;
        const int index = view.cells.runOf(cell, first, end);
        // A cell's faces come nearest first, lane 0 the nearest of its band.
        if (!view.many) {
            for (int p = first; p < end; ++p)
                if (!testBand(view.cell_bands[p], fromLoose, true)) break;
            continue;
        }
        for (int p = view.band_start[index]; p < view.band_start[index + 1]; ++p)
            if (!testBand(view.cell_bands[p], fromPlaces, true)) break;
        for (int p = 0; p < packetsFor(end - first); ++p)
            if (!testBand(placesBand(view, first, end, p), fromPlaces, true)) break;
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
    // The triangle test's own solve on four faces at once: lane by lane the bits the test
    // computes (the packet holds the same a, a - b, a - c), so the test goes on from there.
    const V4 q[3] = {p.a[0] - ray.ov[0], p.a[1] - ray.ov[1], p.a[2] - ray.ov[2]};
    const TriangleSolution<V4> x = solveTriangle(p.e1, p.e2, ray.dv, q);
    int pass = laneMask(solutionAccepted(x, tmin, best));
    for (; pass; pass &= pass - 1) {
        const int lane = __builtin_ctz(static_cast<unsigned>(pass));
        const int f = p.face[lane];
        if (f == winner) continue;
        float limit = best;
        if (winner >= 0 && f < winner && !justBelow(best, limit)) continue;

        // The test's acceptance with its hit's t at limit, then what it records.
        const TriangleSolution<float> one{x.beta[lane], x.gamma[lane], x.t[lane]};
        if (!(one.t <= limit)) continue;
        Hit trial;
        if (mesh.recordFace(static_cast<std::size_t>(f), r, one, trial)) {
            winner = f;
            best = trial.t;
            winning = trial;
        }
    }
}

void MeshBVH::rayData(const Ray& r, float tmin, RayData& ray) const
{
    originData(r.getOrigin(), tmin, ray);
    directionData(r, ray);
}

void MeshBVH::originData(const Vector3f& o, float tmin, RayData& ray) const
{
    double far2 = 0, o_max = 0;
    for (int i = 0; i < 3; ++i) {
        ray.o[i] = o[i];
        const double reach =
            std::max(std::fabs(double(o[i]) - box_lo[i]), std::fabs(double(box_hi[i]) - o[i]));
        far2 += reach * reach;
        o_max = std::max(o_max, std::fabs(double(o[i])));
        ray.ov[i] = splat(o[i]);
    }
    ray.far_corner = std::sqrt(far2) * (1 + 1e-12) + 1e-300;
    ray.slab_pad = 5.0 * kU * (magnitude + o_max);
    ray.tmin = tmin;
}

void MeshBVH::directionData(const Ray& r, RayData& ray)
{
    directionData(&r, &ray, 1);
}

void MeshBVH::directionData(const Ray* rays, RayData* out, int count)
{
    // Eight rays at a time, in stages: every |d|, then every d / |d|, in double with the
    // scalar code's operations on two lanes (each lane's square root and quotient are the
    // scalar ones, correctly rounded), then the float inverses four rays at a time, axis by
    // axis. The square roots and divisions of a stage do not wait on one another, so they
    // overlap; ray by ray, each waited on the last.
    typedef double D2 __attribute__((vector_size(16)));
    constexpr int kRays = 8;
    for (int first = 0; first < count; first += kRays) {
        const int n = std::min(kRays, count - first);
        // Axis by axis; the rays past the last repeat it (their results are not kept).
        alignas(16) float c[3][kRays];
        for (int k = 0; k < kRays; ++k) {
            const Vector3f& d = rays[first + std::min(k, n - 1)].getDirection();
            for (int i = 0; i < 3; ++i)
                c[i][k] = d[i];
        }
        D2 x[3][kRays / 2], length[kRays / 2];
        for (int p = 0; p < kRays / 2; ++p) {
            length[p] = D2{0, 0};
            for (int i = 0; i < 3; ++i) {
                x[i][p] = D2{double(c[i][2 * p]), double(c[i][2 * p + 1])};
                length[p] += x[i][p] * x[i][p];
            }
        }
        for (int p = 0; p < kRays / 2; ++p)
#if defined(__SSE2__)
            length[p] = __builtin_ia32_sqrtpd(length[p]);
#else
            length[p] = D2{std::sqrt(length[p][0]), std::sqrt(length[p][1])};
#endif
        D2 unit[3][kRays / 2];
        for (int p = 0; p < kRays / 2; ++p)
            for (int i = 0; i < 3; ++i)
                unit[i][p] = x[i][p] / length[p];
        V4 inv[3][kRays / 4];
        for (int i = 0; i < 3; ++i)
            for (int g = 0; g < kRays / 4; ++g) {
                V4 v;
                std::memcpy(&v, &c[i][4 * g], sizeof v);
                inv[i][g] = splat(1.0f) / v;
            }
        for (int k = 0; k < n; ++k) {
            RayData& ray = out[first + k];
            for (int i = 0; i < 3; ++i) {
                const float v = inv[i][k / 4][k % 4];
                ray.dir[i] = unit[i][k / 2][k % 2];
                ray.inv[i] = v;
                ray.ainv[i] = std::fabs(v);
                ray.neg[i] = std::signbit(c[i][k]);
                ray.dv[i] = splat(c[i][k]);
                ray.iv[i] = splat(v);
            }
            // roundUp without a branch (which of the two it takes is a toss of a coin): for
            // x >= 0 the float above f is one step up its bits, 0 too.
            const double x_up = length[k / 2][k % 2] * (1 + 1e-5);
            float f = static_cast<float>(x_up);
            std::int32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            bits += static_cast<std::int32_t>(static_cast<double>(f) < x_up);
            std::memcpy(&ray.length_up, &bits, sizeof bits);
        }
    }
}

bool MeshBVH::intersect(const Ray& r, Hit& h, float tmin) const
{
    // Per-ray constants.
    RayData ray;
    rayData(r, tmin, ray);

    const ViewTable::Held held = nodes.empty() ? ViewTable::Held() : viewFor(ray.o, ray.far_corner);
    const View* view = held.get();
    float best = h.t;
    int winner = -1;
    Hit winning;
    // The hierarchy first: the nearer its hit, the more edge-on faces are out of reach.

    if (view) {
        // Nearest child first, four boxes at a time, through the widened boxes: a plain slab
        // test is the proof. The lanes repeat the scalar slab test operation for operation.
        // The stack keeps nodes and entry parameters apart: every store and load is of one
        // four-byte value, so a pop right after its push reads straight from the store.
        int stack_quad[kQuadStackSize]; // the four-way node, or -1 - n for binary leaf n
        float stack_entry[kQuadStackSize];
        int top = 0;
        stack_quad[top] = quads.empty() ? -1 : 0;
        stack_entry[top++] = -std::numeric_limits<float>::infinity();
        const V4 low = splat(tmin);
        while (top > 0) {
            --top;
            if (stack_entry[top] > best) continue;
            const int at_quad = stack_quad[top];
            if (at_quad < 0) {
                const Node& node = nodes[-1 - at_quad];
                for (int k = 0; k < node.count; ++k)
                    testPacket(packets[node.first + k], r, ray, tmin, best, winner, winning);
                continue;
            }
            View::Wide scratch;
            const View::Wide& w = slotBoxes(*view, plain, at_quad, scratch);
            V4 tn, tf;
            slabTest(w.lo, w.hi, ray, tn, tf);
            const int pass = laneMask((tn <= tf) & (tf >= low) & (tn <= splat(best)));
            if (!pass) continue;
            const Quad& quad = quads[at_quad];
            float entries[4];
            std::memcpy(entries, &tn, sizeof entries);
            const int base = top;
            for (int left = pass; left; left &= left - 1) {
                const int k = __builtin_ctz(static_cast<unsigned>(left));
                const int child = quad.below[k] >= 0 ? quad.below[k] : -1 - quad.node[k];
                const float entry = entries[k];
                int at = top++;
                for (; at > base && stack_entry[at - 1] < entry; --at) {
                    stack_quad[at] = stack_quad[at - 1];
                    stack_entry[at] = stack_entry[at - 1];
                }
                stack_quad[at] = child; // farthest first, so the nearest is taken next
                stack_entry[at] = entry;
                if (child >= 0) {
                    const View::Wide* next =
                        view->wide.empty() ? &plain->boxes[child] : &view->wide[child];
                    __builtin_prefetch(next);
                    __builtin_prefetch(reinterpret_cast<const char*>(next) + 64);
                    __builtin_prefetch(&quads[child]);
                }
            }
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
                float tn, tf;
                slabTest(child, ray, tn, tf);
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

namespace {

// Rays walking the tree together: at most one bit each of a mask.
constexpr int kTogether = 32;
typedef std::uint32_t RayMask;

// Lane k set for each bit k of a four-bit mask.
const V4i kLanesOf[16] = {
    {0, 0, 0, 0},   {-1, 0, 0, 0},   {0, -1, 0, 0},   {-1, -1, 0, 0},
    {0, 0, -1, 0},  {-1, 0, -1, 0},  {0, -1, -1, 0},  {-1, -1, -1, 0},
    {0, 0, 0, -1},  {-1, 0, 0, -1},  {0, -1, 0, -1},  {-1, -1, 0, -1},
    {0, 0, -1, -1}, {-1, 0, -1, -1}, {0, -1, -1, -1}, {-1, -1, -1, -1},
};

// The bits set in a four-bit mask.
constexpr int kBitsOf[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

inline V4 select(V4i in, V4 a, V4 b)
{
    return (V4)((in & (V4i)a) | (~in & (V4i)b));
}

// Bit 4g set when rays holds one of rays 4g to 4g + 3 (the groups of four to visit).
inline RayMask groupsOf(RayMask rays)
{
    return (rays | rays >> 1 | rays >> 2 | rays >> 3) & 0x11111111u;
}

// finestCell of four directions at once (d: their components axis by axis), lane by lane
// the same operations, so the same cells; the divisions go four at a time.
inline void finestCells(const V4 d[3], int levels, DirectionCell cells[4])
{
    const V4i magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    const V4 a0 = (V4)((V4i)d[0] & magnitude), a1 = (V4)((V4i)d[1] & magnitude),
             a2 = (V4)((V4i)d[2] & magnitude);
    const V4i one = a1 > a0;                  // m is 1 so far
    const V4i two = a2 > select(one, a1, a0); // m is 2
    const V4 along = select(two, d[2], select(one, d[1], d[0]));
    const V4 x = select(one | two, d[0], d[1]) / along;
    const V4 y = select(two, d[1], d[2]) / along;
    const int n = 1 << (levels - 1);
    const V4 scale = splat(0.5f * static_cast<float>(n));
    const V4 fx = (x + splat(1.0f)) * scale, fy = (y + splat(1.0f)) * scale;
    const V4i negative = along < splat(0.0f);
    for (int lane = 0; lane < 4; ++lane) {
        const int m = two[lane] ? 2 : one[lane] ? 1 : 0;
        cells[lane] = DirectionCell{2 * m + (negative[lane] ? 1 : 0),
                                    std::min(n - 1, static_cast<int>(fx[lane])),
                                    std::min(n - 1, static_cast<int>(fy[lane]))};
    }
}

} // namespace

// The rays of one origin walking the tree together (intersectMany's runs): each ray's own
// constants, best t, winner and hit, as intersect keeps them, and shared bounds on the
// rays of a group, with which a box or a band of edge-on faces is decided for all of them at
// once when it can be (step (10) of ErrorBounds.cpp).
struct MeshBVH::Together {
    int count;
    RayData ray[kTogether];
    alignas(16) float best[kTogether];
    alignas(16) float reach[kTogether]; // best * length_up: the reach of an accepted t
    // Each ray's candidate: the face with the least key (step (5) of ErrorBounds.cpp) among
    // those whose test accepted the ray so far, and its solution. Its hit is made once, at
    // the end (step (15)).
    int winner[kTogether];
    TriangleSolution<float> found[kTogether];
    float d[kTogether][4]; // each ray's unit direction in float, as the band tests take it
    // Each ray's inverse direction again, axis by axis, so that four rays' slab parameters of
    // one box take one operation; neg[i] has bit k set when ray k's component i is negative.
    alignas(16) float inv[3][kTogether];
    RayMask neg[3];
    int mixed;   // bit i set when the rays' components i differ in sign
    bool shared; // false: no shared bounds (a NaN best)
    // Each ray's direction cell on the finest level of a view's grids, and the rectangle
    // holding them when they lie on one face of the cube (testEdgeOnTogether), found before
    // the walk so that the bits of the cells they look up are fetched while the rays walk.
    DirectionCell cell[kTogether];
    bool one_face;
    int i_lo, i_hi, j_lo, j_hi;
    void findCells(const Ray* rays, int levels)
    {
        for (int first = 0; first < count; first += 4) {
            alignas(16) float components[3][4];
            for (int lane = 0; lane < 4; ++lane) {
                // Past the last ray, its direction again.
                const Vector3f& dir = rays[std::min(first + lane, count - 1)].getDirection();
                for (int i = 0; i < 3; ++i)
                    components[i][lane] = dir[i];
            }
            V4 d[3];
            std::memcpy(d, components, sizeof d);
            DirectionCell four[4];
            finestCells(d, levels, four);
            for (int lane = 0; lane < 4 && first + lane < count; ++lane)
                cell[first + lane] = four[lane];
        }
        one_face = true;
        i_lo = i_hi = cell[0].i;
        j_lo = j_hi = cell[0].j;
        for (int k = 1; k < count; ++k) {
            one_face = one_face && cell[k].face == cell[0].face;
            i_lo = std::min(i_lo, cell[k].i);
            i_hi = std::max(i_hi, cell[k].i);
            j_lo = std::min(j_lo, cell[k].j);
            j_hi = std::max(j_hi, cell[k].j);
        }
    }

    // Bounds on a group of the rays: per axis the least and largest inverse and unit
    // direction component, the inverses NaN on an axis where the group's directions differ
    // in sign or one is infinite (that axis then bounds no slab parameter).
    struct Bounds {
        V4 inv_lo[3], inv_hi[3];
        bool neg[3];
        bool every_axis; // no axis NaN
        float d_lo[3], d_hi[3];
    };
    Bounds bounds; // of all the rays
    void boundsOf(RayMask rays, Bounds& b) const
    {
        const V4 inf = splat(std::numeric_limits<float>::infinity());
        V4 inv_lo = inf, inv_hi = -inf, d_lo = inf, d_hi = -inf;
        for (RayMask m = rays; m; m &= m - 1) {
            const int k = __builtin_ctz(m);
            V4 inv, dk; // lane 3 means nothing
            std::memcpy(&inv, ray[k].inv, sizeof inv);
            std::memcpy(&dk, d[k], sizeof dk);
            inv_lo = lanesMin(inv, inv_lo);
            inv_hi = lanesMax(inv, inv_hi);
            d_lo = lanesMin(dk, d_lo);
            d_hi = lanesMax(dk, d_hi);
        }
        b.every_axis = true;
        for (int i = 0; i < 3; ++i) {
            // An inverse is never 0 or NaN, and has the sign of its component of d.
            const bool known = std::signbit(inv_lo[i]) == std::signbit(inv_hi[i]) &&
                               std::isfinite(inv_lo[i]) && std::isfinite(inv_hi[i]);
            const float none = std::numeric_limits<float>::quiet_NaN();
            b.every_axis = b.every_axis && known;
            b.neg[i] = std::signbit(inv_lo[i]);
            b.inv_lo[i] = splat(known ? inv_lo[i] : none);
            b.inv_hi[i] = splat(known ? inv_hi[i] : none);
            b.d_lo[i] = d_lo[i];
            b.d_hi[i] = d_hi[i];
        }
    }

    // The least and largest of values over the rays in m.
    static void rangeOf(const float* values, RayMask m, float& least, float& most)
    {
        const V4 inf = splat(std::numeric_limits<float>::infinity());
        V4 lo = inf, hi = -inf;
        for (const float* at = values; m; m >>= 4, at += 4) {
            const unsigned bits = m & 15; // 0 for none: no branch, the lanes give nothing
            V4 b;
            std::memcpy(&b, at, sizeof b);
            const V4i in = kLanesOf[bits];
            lo = lanesMin(select(in, b, inf), lo);
            hi = lanesMax(select(in, b, -inf), hi);
        }
        least = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
        most = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
    }
};

namespace {

// Bounds on the plain slab test of every ray of a group (all from origin ov) on four boxes:
// each ray's entry parameter lies in [tn_lo, tn_hi], its exit parameter in [tf_lo, tf_hi]
// (with every_axis; else only tn_lo and tf_hi bound). The same operations as slabTest on the
// group's least and largest inverses, lane by lane.
inline void slabBounds(const V4 lo[3], const V4 hi[3], const V4 ov[3],
                       const MeshBVH::Together::Bounds& b, V4& tn_lo, V4& tn_hi, V4& tf_lo,
                       V4& tf_hi)
{
    tn_lo = tn_hi = splat(-std::numeric_limits<float>::infinity());
    tf_lo = tf_hi = splat(std::numeric_limits<float>::infinity());
    for (int i = 0; i < 3; ++i) {
        const V4 xn = (b.neg[i] ? hi[i] : lo[i]) - ov[i];
        const V4 xf = (b.neg[i] ? lo[i] : hi[i]) - ov[i];
        const V4 n1 = xn * b.inv_lo[i], n2 = xn * b.inv_hi[i];
        const V4 f1 = xf * b.inv_lo[i], f2 = xf * b.inv_hi[i];
        // Either both of a pair are NaN (a NaN bound or inverse) or neither.
        const V4 n_lo = lanesMin(n1, n2), n_hi = lanesMax(n1, n2);
        const V4 f_lo = lanesMin(f1, f2), f_hi = lanesMax(f1, f2);
        tn_lo = n_lo > tn_lo ? n_lo : tn_lo;
        tn_hi = n_hi > tn_hi ? n_hi : tn_hi;
        tf_lo = f_lo < tf_lo ? f_lo : tf_lo;
        tf_hi = f_hi < tf_hi ? f_hi : tf_hi;
    }
}

// The lanes of band no ray of a group can pass bandLanes on: best_most and reach_most the
// group's largest best and reach (or larger). Only a set bit needs to be certain.
template <class Band>
inline int bandMissedBy(const Band& band, const MeshBVH::Together::Bounds& b, const V4 ov[3],
                        float tmin, float best_most, float reach_most)
{
    V4 c_lo, c_hi;
    for (int i = 0; i < 3; ++i) {
        const V4 p = splat(b.d_lo[i]) * band.normal[i], q = splat(b.d_hi[i]) * band.normal[i];
        const V4 lo = lanesMin(p, q), hi = lanesMax(p, q);
        c_lo = i == 0 ? lo : c_lo + lo;
        c_hi = i == 0 ? hi : c_hi + hi;
    }
    // Written as rejections, so that a NaN rejects nothing.
    const V4i off = ((c_hi < band.lo) | (c_lo > band.hi)) & ((-c_lo < band.lo) | (-c_hi > band.hi));
    V4 tn_lo, tn_hi, tf_lo, tf_hi;
    slabBounds(band.box_lo, band.box_hi, ov, b, tn_lo, tn_hi, tf_lo, tf_hi);
    return laneMask(off | (band.near > splat(reach_most)) | (tn_lo > tf_hi) |
                    (tf_hi < splat(tmin)) | (tn_lo > splat(best_most)));
}

} // namespace

namespace {

// The lanes pass of a packet's solution x for one ray (those the triangle test accepts with
// t in [tmin, best]), in lane order: the ray's candidate by the rule for equal t.
inline void takeCandidates(const MeshBVH::Packet& p, const TriangleSolution<V4>& x, int pass,
                           float& best, int& winner, TriangleSolution<float>& found)
{
    for (; pass; pass &= pass - 1) {
        const int lane = __builtin_ctz(static_cast<unsigned>(pass));
        const int f = p.face[lane];
        if (f == winner) continue;
        // Against the best as it stands now (an earlier lane may have lowered it); a face
        // earlier than the candidate must beat it strictly (t at most the float just below
        // best, that is t < best). With no candidate, winner is -1.
        if (f < winner ? !(x.t[lane] < best) : !(x.t[lane] <= best)) continue;
        winner = f;
        best = x.t[lane];
        found = TriangleSolution<float>{x.beta[lane], x.gamma[lane], x.t[lane]};
    }
}

// testPacket for rays walking together: the same acceptance, the same rule for equal t, but
// a passing face only becomes the ray's candidate, its hit not yet made.
// q: the packet's first corners less the rays' common origin; face: its cofactors that do
// not involve the direction d (both the same for every ray of a tile).
inline void testCandidates(const MeshBVH::Packet& p, const V4 q[3], const FaceCofactors<V4>& face,
                           const V4 d[3], float tmin, float& best, int& winner,
                           TriangleSolution<float>& found)
{
    const TriangleSolution<V4> x = solveTriangle(p.e1, p.e2, face, d, q);
    takeCandidates(p, x, laneMask(solutionAccepted(x, tmin, best)), best, winner, found);
}

template <class RayConstants>
inline void testCandidates(const MeshBVH::Packet& p, const RayConstants& ray, float tmin,
                           float& best, int& winner, TriangleSolution<float>& found)
{
    const V4 q[3] = {p.a[0] - ray.ov[0], p.a[1] - ray.ov[1], p.a[2] - ray.ov[2]};
    testCandidates(p, q, faceCofactors(p.e1, p.e2), ray.dv, tmin, best, winner, found);
}

// One box as four rays at a time test it: its bounds less the common origin, as every ray's
// slab test forms them, in every lane; on an axis where the tile's rays share the sign of
// their direction, near and far are the bounds each of them takes as near and far.
struct BoxAcross {
    V4 near[3], far[3];
};

inline void boxAcross(const MeshBVH::Together& t, const MeshBVH::View::Wide& w, int slot,
                      const V4 ov[3], BoxAcross& x)
{
    for (int i = 0; i < 3; ++i) {
        const float lo = w.lo[i][slot] - ov[i][0], hi = w.hi[i][slot] - ov[i][0];
        const bool neg = !(t.mixed >> i & 1) && t.neg[i];
        x.near[i] = splat(neg ? hi : lo);
        x.far[i] = splat(neg ? lo : hi);
    }
}

// The plain slab test of four rays of a group (lanes: rays 4g to 4g + 3) on one box: lane by
// lane the operations slabTest does for that ray and box (the same products and comparisons
// in the same order).
inline void slabAcross(const MeshBVH::Together& t, int g, const BoxAcross& x, V4& tn, V4& tf)
{
    tn = splat(-std::numeric_limits<float>::infinity());
    tf = splat(std::numeric_limits<float>::infinity());
    for (int i = 0; i < 3; ++i) {
        V4 inv;
        std::memcpy(&inv, &t.inv[i][4 * g], sizeof inv);
        V4 a = x.near[i] * inv, b = x.far[i] * inv;
        if (t.mixed >> i & 1) {
            // near holds the lower bound, far the upper: swapped for the lanes of rays going down.
            const V4i neg = kLanesOf[(t.neg[i] >> (4 * g)) & 15];
            const V4 swap = a;
            a = select(neg, b, a);
            b = select(neg, swap, b);
        }
        tn = a > tn ? a : tn;
        tf = b < tf ? b : tf;
    }
}

} // namespace

void MeshBVH::intersectMany(const Ray* rays, Hit* hits, bool* recorded, int count, float tmin) const
{
    for (int first = 0; first < count;) {
        // A run of rays from one origin (the same bits: the view is looked up by them).
        const Vector3f& o = rays[first].getOrigin();
        const float origin[3] = {o[0], o[1], o[2]};
        int end = first + 1;
        for (; end < count && end - first < kTogether; ++end) {
            const Vector3f& p = rays[end].getOrigin();
            const float next[3] = {p[0], p[1], p[2]};
            if (std::memcmp(next, origin, sizeof origin) != 0) break;
        }
        ViewTable::Held held; // the view, kept while its rays walk it
        RayData shared;
        if (end - first > 1 && !nodes.empty()) {
            originData(o, tmin, shared);
            held = viewFor(shared.o, shared.far_corner);
        }
        const View* view = held.get();
        if (view) {
            intersectTogether(rays + first, hits + first, recorded + first, end - first, tmin,
                              *view, shared);
        } else {
            for (int k = first; k < end; ++k)
                recorded[k] = intersect(rays[k], hits[k], tmin);
        }
        first = end;
    }
}

void MeshBVH::intersectTogether(const Ray* rays, Hit* hits, bool* recorded, int count, float tmin,
                                const View& view, const RayData& origin) const
{
    Together t;
    t.count = count;
    t.shared = count > 1;
    directionData(rays, t.ray, count);
    for (int k = 0; k < count; ++k) {
        // What depends on the origin alone is worked out once: the rays share it, bit for bit.
        RayData& r = t.ray[k];
        std::memcpy(r.o, origin.o, sizeof r.o);
        std::memcpy(r.ov, origin.ov, sizeof r.ov);
        r.far_corner = origin.far_corner;
        r.slab_pad = origin.slab_pad;
        r.tmin = origin.tmin;
        t.best[k] = hits[k].t;
        t.winner[k] = -1;
        if (std::isnan(t.best[k])) t.shared = false;
        for (int i = 0; i < 3; ++i) {
            t.d[k][i] = float(t.ray[k].dir[i]);
            t.inv[i][k] = r.inv[i];
        }
        t.d[k][3] = 0;
    }
    for (int i = 0; i < 3; ++i) {
        t.neg[i] = 0;
        for (int k = 0; k < count; ++k)
            t.neg[i] |= RayMask(t.ray[k].neg[i]) << k;
        for (int k = count; k < kTogether; ++k)
            t.inv[i][k] = 1.0f;
    }
    const RayMask all = count == kTogether ? ~RayMask(0) : (RayMask(1) << count) - 1;
    t.mixed = 0;
    for (int i = 0; i < 3; ++i)
        if (t.neg[i] != 0 && t.neg[i] != all) t.mixed |= 1 << i;
    t.boundsOf(all, t.bounds);
    const Together::Bounds& bounds = t.bounds;
    if (tmin >= 0 && view.used_levels) {
        // The direction cells the rays look up after the walk, and on each level the bits of
        // the rectangle's corner cells, asked of memory now.
        t.findCells(rays, view.levels);
        for (int used = view.used_levels; t.one_face && used; used &= used - 1) {
            const int level = __builtin_ctz(static_cast<unsigned>(used));
            const int shift = view.levels - 1 - level, n = 1 << level;
            const int base = levelOffset(level) + t.cell[0].face * n * n;
            const int first = base + (t.j_lo >> shift) * n + (t.i_lo >> shift);
            const int last = base + (t.j_hi >> shift) * n + (t.i_hi >> shift);
            __builtin_prefetch(&view.cells.occupied[first / 64]);
            __builtin_prefetch(&view.cells.occupied[last / 64]);
        }
    }
    const V4* ov = t.ray[0].ov; // the rays' common origin

    // The rays walk the four-way tree together, nearest child first (by the least entry
    // parameter of the rays that enter it); a ray enters a child only when its own plain
    // slab test on the child's widened box meets [tmin, best] with its own best, as in
    // intersect: which rays are together changes the order faces are tested in, never which
    // ones a ray may skip. The shared bounds decide a box for all the rays at once when they
    // can: every ray misses it, or every ray enters it.
    struct Entry {
        int quad;     // the four-way node, or -1 - n for binary leaf n
        int parent;   // the four-way node whose slot holds it (-1: the root)
        int slot;     // and which slot
        float entry;  // least entry parameter of its rays (or a bound below it)
        float most;   // a bound above every ray's entry parameter (NaN: none)
        RayMask rays; // the rays that enter it
        int lowered;  // lowered (below) when it was pushed
    };
    // How many leaves lowered some ray's best so far: a leaf pushed at the count still
    // standing meets each of its rays with the best that let the ray in.
    int lowered = 0;
    Entry stack[kQuadStackSize];
    int top = 0;
    stack[top++] = Entry{quads.empty() ? -1 : 0,
                         -1,
                         0,
                         -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN(),
                         all,
                         lowered};
    const V4 low = splat(tmin);
    while (top > 0) {
        const Entry e = stack[--top];
        if (e.quad < 0) {
            const Node& node = nodes[-1 - e.quad];
            RayMask in = e.rays;
            // Every ray's entry is at most e.most: no ray whose best is at least that skips.
            float least_best = -std::numeric_limits<float>::infinity(), most_best;
            if (e.parent >= 0 && e.lowered != lowered && e.most == e.most)
                Together::rangeOf(t.best, e.rays, least_best, most_best);
            if (e.parent >= 0 && e.lowered != lowered && !(e.most <= least_best)) {
                // Each ray's own entry parameter of the leaf's box, as its push found it: past
                // its best now, the leaf is skipped, as intersect would.
                View::Wide scratch;
                const View::Wide& w = slotBoxes(view, plain, e.parent, scratch);
                BoxAcross x;
                boxAcross(t, w, e.slot, ov, x);
                for (RayMask gm = groupsOf(e.rays); gm; gm &= gm - 1) {
                    const int g = __builtin_ctz(gm) / 4;
                    V4 tn, tf, best;
                    slabAcross(t, g, x, tn, tf);
                    std::memcpy(&best, &t.best[4 * g], sizeof best);
                    in &= ~(RayMask(laneMask(tn > best)) << (4 * g));
                }
            }
            // The next leaf's faces, asked of memory while these are tested (its node was
            // asked for when it was pushed).
            if (top > 0 && stack[top - 1].quad < 0)
                __builtin_prefetch(&packets[nodes[-1 - stack[top - 1].quad].first]);
            // Packet by packet, what does not depend on the direction once for all the rays;
            // each ray still meets the packets in their order.
            bool lowers = false;
            for (int p = 0; p < node.count && in; ++p) {
                const Packet& packet = packets[node.first + p];
                const V4 q[3] = {packet.a[0] - ov[0], packet.a[1] - ov[1], packet.a[2] - ov[2]};
                const FaceCofactors<V4> face = faceCofactors(packet.e1, packet.e2);
                // Every ray's solve first, then the lanes they accept: the solves do not
                // wait on one another, nor on a guess of which rays accept a lane.
                TriangleSolution<V4> x[kTogether];
                int pass[kTogether];
                RayMask accepting = 0;
                for (RayMask m = in; m; m &= m - 1) {
                    const int k = __builtin_ctz(m);
                    x[k] = solveTriangle(packet.e1, packet.e2, face, t.ray[k].dv, q);
                    pass[k] = laneMask(solutionAccepted(x[k], tmin, t.best[k]));
                    accepting |= RayMask(pass[k] != 0) << k;
                }
                for (RayMask m = accepting; m; m &= m - 1) {
                    const int k = __builtin_ctz(m);
                    const int before = t.winner[k]; // a best lowered is a new candidate
                    takeCandidates(packet, x[k], pass[k], t.best[k], t.winner[k], t.found[k]);
                    lowers |= t.winner[k] != before;
                }
            }
            lowered += lowers;
            continue;
        }
        View::Wide scratch;
        const View::Wide& w = slotBoxes(view, plain, e.quad, scratch);
        V4i below = {0, 0, 0, 0}; // per slot, the rays that enter it
        V4 nearest = splat(std::numeric_limits<float>::infinity());
        V4 most = splat(std::numeric_limits<float>::quiet_NaN());
        int undecided = 15;
        if (t.shared && (e.rays & (e.rays - 1))) {
            V4 tn_lo, tn_hi, tf_lo, tf_hi;
            slabBounds(w.lo, w.hi, ov, bounds, tn_lo, tn_hi, tf_lo, tf_hi);
            const int near_miss = laneMask((tn_lo > tf_hi) | (tf_hi < low));
            if (near_miss == 15) continue;
            float least_best, most_best;
            Together::rangeOf(t.best, e.rays, least_best, most_best);
            const int none = near_miss | laneMask(tn_lo > splat(most_best));
            const int every =
                bounds.every_axis
                    ? laneMask((tn_hi <= tf_lo) & (tf_lo >= low) & (tn_hi <= splat(least_best))) &
                          ~none
                    : 0;
            undecided = 15 & ~none & ~every;
            const V4i decided = kLanesOf[every];
            below = decided & static_cast<int>(e.rays);
            nearest = select(decided, tn_lo, nearest);
            most = select(decided, tn_hi, most);
        }
        // The groups of four rays holding one of them, and the rays.
        const RayMask group_bits = groupsOf(e.rays);
        const int groups = __builtin_popcount(group_bits), entering = __builtin_popcount(e.rays);
        if (undecided && kBitsOf[undecided] * groups <= entering) {
            // Slot by slot, four rays at a time: each ray's own test, as below.
            for (int left = undecided; left; left &= left - 1) {
                const int slot = __builtin_ctz(static_cast<unsigned>(left));
                BoxAcross x;
                boxAcross(t, w, slot, ov, x);
                RayMask in = 0;
                V4 least = splat(std::numeric_limits<float>::infinity());
                for (RayMask gm = group_bits; gm; gm &= gm - 1) {
                    const int g = __builtin_ctz(gm) / 4;
                    const unsigned bits = (e.rays >> (4 * g)) & 15;
                    V4 tn, tf, best;
                    slabAcross(t, g, x, tn, tf);
                    std::memcpy(&best, &t.best[4 * g], sizeof best);
                    const V4i enters = kLanesOf[bits] & (tn <= tf) & (tf >= low) & (tn <= best);
                    in |= RayMask(laneMask(enters)) << (4 * g);
                    least = lanesMin(select(enters, tn, least), least);
                }
                below[slot] = static_cast<int>(in);
                nearest[slot] =
                    std::min(std::min(least[0], least[1]), std::min(least[2], least[3]));
            }
        } else if (undecided) {
            const V4i open = kLanesOf[undecided];
            for (RayMask m = e.rays; m; m &= m - 1) {
                const int k = __builtin_ctz(m);
                V4 tn, tf;
                slabTest(w.lo, w.hi, t.ray[k], tn, tf);
                // Without branches: which slots the ray enters, and the least entry per slot.
                const V4i enters = open & (tn <= tf) & (tf >= low) & (tn <= splat(t.best[k]));
                nearest = select(enters, lanesMin(tn, nearest), nearest);
                below |= enters & static_cast<int>(RayMask(1) << k);
            }
        }
        const Quad& quad = quads[e.quad];
        const int base = top;
        for (int slot = 0; slot < 4; ++slot) {
            if (!below[slot]) continue;
            const int child = quad.below[slot] >= 0 ? quad.below[slot] : -1 - quad.node[slot];
            const Entry c{child,         e.quad,     slot,
                          nearest[slot], most[slot], static_cast<RayMask>(below[slot]),
                          lowered};
            int at = top++;
            for (; at > base && stack[at - 1].entry < c.entry; --at)
                stack[at] = stack[at - 1];
            stack[at] = c; // farthest first, so the nearest is taken next
            // What the child's visit reads first, asked of memory now.
            if (child >= 0) {
                const View::Wide* next =
                    view.wide.empty() ? &plain->boxes[child] : &view.wide[child];
                __builtin_prefetch(next);
                __builtin_prefetch(reinterpret_cast<const char*>(next) + 64);
                __builtin_prefetch(&quads[child]);
            } else {
                // A leaf: its node, and through it the first of its faces.
                __builtin_prefetch(&packets[nodes[-1 - child].first]);
            }
        }
    }

    for (int k = 0; k < count; ++k)
        for (const Packet& p : always)
            testCandidates(p, t.ray[k], tmin, t.best[k], t.winner[k], t.found[k]);
    testEdgeOnTogether(view, t, tmin);
    // The winning faces' corners, then their normals, asked of memory for all rays at once.
    const std::vector<Trig>& faces = mesh.getTriangles();
    const std::vector<Vector3f>& normals = mesh.getNormals();
    for (int k = 0; k < count; ++k)
        if (t.winner[k] >= 0) __builtin_prefetch(&faces[static_cast<std::size_t>(t.winner[k])]);
    for (int k = 0; k < count; ++k)
        if (t.winner[k] >= 0)
            for (int corner : faces[static_cast<std::size_t>(t.winner[k])].vertex_index)
                __builtin_prefetch(&normals[static_cast<std::size_t>(corner)]);
    for (int k = 0; k < count; ++k) {
        recorded[k] = t.winner[k] >= 0;
        if (!recorded[k]) continue;
        // Step (15) of ErrorBounds.cpp: a candidate that records is the loop's answer; for one
        // that does not (its normal at the point perpendicular to the ray), the ray is walked
        // again alone, recording as it goes.
        if (!mesh.recordFace(static_cast<std::size_t>(t.winner[k]), rays[k], t.found[k], hits[k]))
            recorded[k] = intersect(rays[k], hits[k], tmin);
    }
}

void MeshBVH::testEdgeOnTogether(const View& view, Together& t, float tmin) const
{
    const Together::Bounds& bounds = t.bounds;
    // testEdgeOn for each ray, a packet at a time for all of them: a packet whose band or box
    // the group's bounds show every ray to miss is skipped for all.
    const RayMask all = t.count == kTogether ? ~RayMask(0) : (RayMask(1) << t.count) - 1;
    const V4* ov = t.ray[0].ov;
    auto testPackets = [&](RayMask rays_in, const Together::Bounds& b, int first, int end,
                           const auto& bandAt, const auto& packetAt, bool nearest_first) {
        float best_most = std::numeric_limits<float>::infinity();
        float reach_most = std::numeric_limits<float>::infinity();
        if (t.shared) {
            float least;
            Together::rangeOf(t.best, rays_in, least, best_most);
            if (tmin >= 0) Together::rangeOf(t.reach, rays_in, least, reach_most);
        }
        const bool together = t.shared && (rays_in & (rays_in - 1));
        for (int p = first; p < end; ++p) {
            const auto& band = bandAt(p);
            // Nearest first (a cell's bands): beyond every ray's reach, so are the rest.
            if (nearest_first && band.near[0] > reach_most) break;
            if (together && bandMissedBy(band, b, ov, tmin, best_most, reach_most) == 15) continue;
            Packet gathered;
            const Packet* packet = nullptr;
            for (RayMask m = rays_in; m; m &= m - 1) {
                const int k = __builtin_ctz(m);
                if (!bandLanes(band, t.d[k], t.ray[k], tmin, t.best[k])) continue;
                if (!packet) packet = packetAt(band, gathered);
                testCandidates(*packet, t.ray[k], tmin, t.best[k], t.winner[k], t.found[k]);
                t.reach[k] = t.best[k] * t.ray[k].length_up;
            }
        }
    };
    for (int k = 0; k < t.count; ++k)
        t.reach[k] =
            tmin >= 0 ? t.best[k] * t.ray[k].length_up : std::numeric_limits<float>::infinity();

    auto testGroups = [&](const std::vector<View::Group>& groups,
                          const std::vector<View::EdgeOn>& packets) {
        const auto bandAt = [&](int p) -> const View::EdgeOn& { return packets[p]; };
        const auto packetAt = [](const View::EdgeOn& band, Packet&) { return &band.packet; };
        for (const View::Group& g : groups) {
            RayMask in = 0;
            for (int k = 0; k < t.count; ++k)
                if (groupMayHold(g, t.d[k])) in |= RayMask(1) << k;
            if (in) testPackets(in, bounds, g.first, g.first + g.count, bandAt, packetAt, false);
        }
    };
    const auto fromPlaces = [&](const View::Band& band, Packet& gathered) {
        gatherPlaces(packets, band.face, gathered);
        return &gathered;
    };
    testGroups(view.groups, view.edge_on);
    if (!(tmin >= 0)) {
        if (!view.many) {
            testGroups(view.loose_groups, view.loose);
            return;
        }
        const auto bandAt = [&](int p) { return recordBand(view, p); };
        for (const View::Group& g : view.loose_groups) {
            RayMask in = 0;
            for (int k = 0; k < t.count; ++k)
                if (groupMayHold(g, t.d[k])) in |= RayMask(1) << k;
            if (in) testPackets(in, bounds, g.first, g.first + g.count, bandAt, fromPlaces, false);
        }
        return;
    }
    if (!view.used_levels) return;

    // Each ray looks up its own cell on each level; the rays of one cell go together. Where
    // the rays' cells lie on one face of the cube, a level's cells are found from the
    // rectangle holding the rays' cells on the finest level, halved (most of the time one
    // cell, which all of them look up).
    // (The cells and their rectangle were found before the walk.)
    const DirectionCell* at = t.cell;
    const bool one_face = t.one_face;
    const int i_lo = t.i_lo, i_hi = t.i_hi, j_lo = t.j_lo, j_hi = t.j_hi;
    const auto bandAt = [&](int p) -> const View::Band& { return view.cell_bands[p]; };
    const auto packetAt = [&](const View::Band& band, Packet& gathered) {
        gatherBand(view, band, gathered);
        return &gathered;
    };
    // The faces of one cell for the rays in, which look it up.
    const auto testCell = [&](int cell, RayMask in) {
        int first, end;
        const int index = view.cells.runOf(cell, first, end);
        Together::Bounds own;
        if (in != all) t.boundsOf(in, own);
        const Together::Bounds& b = in == all ? bounds : own;
        if (!view.many) {
            testPackets(in, b, first, end, bandAt, packetAt, true);
            return;
        }
        // Bands naming faces by their places in packets, or places in records.
        testPackets(in, b, view.band_start[index], view.band_start[index + 1], bandAt, fromPlaces,
                    true);
        const auto placesAt = [&](int p) { return placesBand(view, first, end, p); };
        testPackets(in, b, 0, packetsFor(end - first), placesAt, fromPlaces, true);
    };
    for (int used = view.used_levels; used; used &= used - 1) {
        const int level = __builtin_ctz(static_cast<unsigned>(used));
        const int shift = view.levels - 1 - level;
        const int ci_lo = i_lo >> shift, ci_hi = i_hi >> shift;
        const int cj_lo = j_lo >> shift, cj_hi = j_hi >> shift;
        if (one_face && (ci_hi - ci_lo + 1) * (cj_hi - cj_lo + 1) <= 16) {
            // The rays look up the few cells of a small rectangle on one face of the cube:
            // cell by cell, those listing faces, each for the rays whose cell it is.
            const int n = 1 << level;
            const int base = levelOffset(level) + at[0].face * n * n;
            const bool one_cell = ci_lo == ci_hi && cj_lo == cj_hi;
            for (int cj = cj_lo; cj <= cj_hi; ++cj)
                for (int ci = ci_lo; ci <= ci_hi; ++ci) {
                    const int cell = base + cj * n + ci;
                    if (!view.cells.lists(cell)) continue;
                    RayMask in = one_cell ? all : 0;
                    for (int k = 0; k < (one_cell ? 0 : t.count); ++k)
                        if (at[k].i >> shift == ci && at[k].j >> shift == cj) in |= RayMask(1) << k;
                    if (in) testCell(cell, in);
                }
            continue;
        }
        // Else ray by ray: the rays whose cell lists faces, grouped by cell.
        int cell_of[kTogether];
        RayMask left = 0;
        for (int k = 0; k < t.count; ++k) {
            const int cell = cellOn(at[k], level, view.levels);
            cell_of[k] = cell;
            left |= RayMask(view.cells.lists(cell)) << k;
        }
        while (left) {
            const int cell = cell_of[__builtin_ctz(left)];
            RayMask in = 0;
            for (RayMask m = left; m; m &= m - 1)
                if (cell_of[__builtin_ctz(m)] == cell) in |= m & -m;
            left &= ~in;
            testCell(cell, in);
        }
    }
}

bool MeshBVH::packetAccepts(const Packet& p, const Ray& r, const RayData& ray, float tmin,
                            float tmax) const
{
    // testPacket with a fixed limit: the lanes reject exactly what the triangle test
    // rejects, and the test decides the rest.
    const V4 q[3] = {p.a[0] - ray.ov[0], p.a[1] - ray.ov[1], p.a[2] - ray.ov[2]};
    int pass = laneMask(solutionAccepted(solveTriangle(p.e1, p.e2, ray.dv, q), tmin, tmax));
    for (; pass; pass &= pass - 1) {
        const int lane = __builtin_ctz(static_cast<unsigned>(pass));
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
    if (direction) {
        const float dir[3] = {r.getDirection()[0], r.getDirection()[1], r.getDirection()[2]};
        view = directionViewFor(dir);
    }
    if (view) {
        // Four boxes at a time through the plain boxes widened by the pads at this ray's Q, as
        // in intersect, stopping at the first accepting face.
        const PlainBoxes& plain = *this->plain;
        const V4 q = splat(roundUp(ray.far_corner)), base = splat(view->base);
        const SlopeCodes& codes = slopeCodes();
        int stack[kQuadStackSize];
        int top = 0;
        stack[top++] = 0;
        const V4 low = splat(tmin), high = splat(tmax);
        while (top > 0) {
            const int e = stack[--top];
            if (e < 0) {
                const Node& node = nodes[-1 - e];
                for (int k = 0; k < node.count; ++k)
                    if (packetAccepts(packets[node.first + k], r, ray, tmin, tmax)) return true;
                continue;
            }
            const View::Wide& box = plain.boxes[e];
            const std::uint8_t* code = &view->slopes[4 * std::size_t(e)];
            const V4 slope = {codes.value[code[0]], codes.value[code[1]], codes.value[code[2]],
                              codes.value[code[3]]};
            const V4 pad = slope * q + base;
            View::Wide w;
            for (int i = 0; i < 3; ++i) {
                w.lo[i] = box.lo[i] - pad;
                w.hi[i] = box.hi[i] + pad;
            }
            V4 tn, tf;
            slabTest(w.lo, w.hi, ray, tn, tf);
            const Quad& quad = quads[e];
            for (int pass = laneMask((tn <= tf) & (tf >= low) & (tn <= high)); pass;
                 pass &= pass - 1) {
                const int k = __builtin_ctz(static_cast<unsigned>(pass));
                stack[top++] = quad.below[k] >= 0 ? quad.below[k] : -1 - quad.node[k];
            }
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
                float tn, tf;
                slabTest(child, ray, tn, tf);
                if ((tn <= tf && tf >= tmin && tn <= tmax) || mayHold(c, ray, tmax))
                    stack[top++] = c;
            }
        }
    }
    for (const Packet& p : always)
        if (packetAccepts(p, r, ray, tmin, tmax)) return true;
    return false;
}
