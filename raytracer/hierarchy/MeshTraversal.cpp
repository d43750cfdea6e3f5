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

void MeshBVH::testEdgeOn(const View& view, const Ray& r, const RayData& ray, float tmin,
                         float& best, int& winner, Hit& winning) const
{
    const float d[3] = {float(ray.dir[0]), float(ray.dir[1]), float(ray.dir[2])};
    // The band and box tests on band's lanes; fillPacket completes packet, gathered from
    // loose for a cell's faces, only when it is tested.
    auto testBand = [&](const auto& band, const Packet& packet, auto&& fillPacket) {
        const V4 c = splat(d[0]) * band.normal[0] + splat(d[1]) * band.normal[1] +
                     splat(d[2]) * band.normal[2];
        const V4 minus = -c;
        // An accepted t in [0, best] names a point at most best |d| from the origin.
        const float reach =
            tmin >= 0 ? best * ray.length_up : std::numeric_limits<float>::infinity();
        const V4i in =
            (((c >= band.lo) & (c <= band.hi)) | ((minus >= band.lo) & (minus <= band.hi))) &
            (band.near <= splat(reach));
        if (!laneMask(in)) return;
        // The plain slab test on each face's widened box, as on the hierarchy's boxes.
        V4 tn, tf;
        slabTest(band.box_lo, band.box_hi, ray, tn, tf);
        if (laneMask(in & (tn <= tf) & (tf >= splat(tmin)) & (tn <= splat(best)))) {
            fillPacket();
            testPacket(packet, r, ray, tmin, best, winner, winning);
        }
    };
    const auto stored = [] {};
    auto testGroups = [&](const std::vector<View::Group>& groups,
                          const std::vector<View::EdgeOn>& packets) {
        for (const View::Group& g : groups) {
            const float along = std::fabs(d[0] * g.axis[0] + d[1] * g.axis[1] + d[2] * g.axis[2]);
            if (along < g.lo || along > g.hi) continue;
            for (int p = g.first; p < g.first + g.count; ++p)
                testBand(packets[p], packets[p].packet, stored);
        }
    };
    testGroups(view.groups, view.edge_on);
    if (!(tmin >= 0)) {
        testGroups(view.loose_groups, view.loose);
        return;
    }

    // An accepted t > 0 names a point in the direction of d: look up d's cell on each level.
    if (!view.used_levels) return;
    const Vector3f& dir = r.getDirection();
    int m = 0;
    if (std::fabs(dir[1]) > std::fabs(dir[m])) m = 1;
    if (std::fabs(dir[2]) > std::fabs(dir[m])) m = 2;
    const int face = 2 * m + (dir[m] < 0 ? 1 : 0);
    const float x = dir[m == 0 ? 1 : 0] / dir[m];
    const float y = dir[m == 2 ? 1 : 2] / dir[m];
    // The cell on the finest level; on a coarser one its index halved per level down, as
    // scaling x + 1 by a power of two is exact: the same cells cellOf gives on each level.
    const int finest = view.levels - 1;
    const int i_finest = cellOf(x, 1 << finest), j_finest = cellOf(y, 1 << finest);
    for (int used = view.used_levels; used; used &= used - 1) {
        const int level = __builtin_ctz(static_cast<unsigned>(used));
        const int n = 1 << level;
        const int cell = levelOffset(level) + (face * n + (j_finest >> (finest - level))) * n +
                         (i_finest >> (finest - level));
        if (!(view.occupied[cell / 64] >> (cell % 64) & 1)) continue;
        int first, end;
        view.bandsOf(cell, first, end);
        for (int p = first; p < end; ++p) {
            // A cell's faces come nearest first, lane 0 the nearest of its band: from here
            // on every face lies beyond the reach of an accepted t <= best.
            const View::Band& band = view.cell_bands[p];
            if (band.near[0] > best * ray.length_up) break;
            // The four faces from loose, empty lanes as loose fills them.
            Packet packet;
            const auto fillPacket = [&] {
                const float none = std::numeric_limits<float>::quiet_NaN();
                for (int lane = 0; lane < 4; ++lane) {
                    const int face = band.face[lane];
                    const Packet& from = view.loose[face < 0 ? 0 : face / 4].packet;
                    for (int i = 0; i < 3; ++i) {
                        packet.a[i][lane] = face < 0 ? none : from.a[i][face % 4];
                        packet.e1[i][lane] = face < 0 ? none : from.e1[i][face % 4];
                        packet.e2[i][lane] = face < 0 ? none : from.e2[i][face % 4];
                    }
                    packet.face[lane] = face < 0 ? -1 : from.face[face % 4];
                }
            };
            testBand(band, packet, fillPacket);
        }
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
    int pass = laneMask(solutionAccepted(solveTriangle(p.e1, p.e2, ray.dv, q), tmin, best));
    for (; pass; pass &= pass - 1) {
        const int lane = __builtin_ctz(static_cast<unsigned>(pass));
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
        ray.iv[i] = splat(ray.inv[i]);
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
            const View::Wide& w = slotBoxes(*view, plain.get(), at_quad, scratch);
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
constexpr int kTogether = 64;
typedef std::uint64_t RayMask;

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
        const View* view = nullptr;
        if (end - first > 1 && !nodes.empty()) {
            RayData ray;
            rayData(rays[first], tmin, ray);
            view = viewFor(ray.o, ray.far_corner);
        }
        if (view) {
            intersectTogether(rays + first, hits + first, recorded + first, end - first, tmin,
                              *view);
        } else {
            for (int k = first; k < end; ++k)
                recorded[k] = intersect(rays[k], hits[k], tmin);
        }
        first = end;
    }
}

void MeshBVH::intersectTogether(const Ray* rays, Hit* hits, bool* recorded, int count, float tmin,
                                const View& view) const
{
    // Each ray keeps its own constants, best t and winner, exactly as intersect does.
    RayData ray[kTogether];
    float best[kTogether];
    int winner[kTogether];
    Hit winning[kTogether];
    for (int k = 0; k < count; ++k) {
        rayData(rays[k], tmin, ray[k]);
        best[k] = hits[k].t;
        winner[k] = -1;
    }

    // The rays walk the four-way tree together, nearest child first (by the least entry
    // parameter of the rays that enter it); a ray enters a child only when its own plain
    // slab test on the child's widened box meets [tmin, best] with its own best, as in
    // intersect: which rays are together changes the order faces are tested in, never which
    // ones a ray may skip.
    struct Entry {
        int quad;     // the four-way node, or -1 - n for binary leaf n
        int parent;   // the four-way node whose slot holds it (-1: the root)
        int slot;     // and which slot
        float entry;  // least entry parameter of its rays
        RayMask rays; // the rays that enter it
    };
    Entry stack[kQuadStackSize];
    int top = 0;
    const RayMask all = count == kTogether ? ~RayMask(0) : (RayMask(1) << count) - 1;
    stack[top++] =
        Entry{quads.empty() ? -1 : 0, -1, 0, -std::numeric_limits<float>::infinity(), all};
    const V4 low = splat(tmin);
    while (top > 0) {
        const Entry e = stack[--top];
        if (e.quad < 0) {
            const Node& node = nodes[-1 - e.quad];
            for (RayMask m = e.rays; m; m &= m - 1) {
                const int k = __builtin_ctzll(m);
                const RayData& r = ray[k];
                if (e.parent >= 0) {
                    // The ray's own entry parameter of the leaf's box, as its push found it:
                    // past its best now, the leaf is skipped, as intersect would.
                    View::Wide scratch;
                    const View::Wide& w = slotBoxes(view, plain.get(), e.parent, scratch);
                    float tn = -std::numeric_limits<float>::infinity();
                    for (int i = 0; i < 3; ++i) {
                        const float a =
                            ((r.neg[i] ? w.hi[i][e.slot] : w.lo[i][e.slot]) - r.o[i]) * r.inv[i];
                        tn = a > tn ? a : tn;
                    }
                    if (tn > best[k]) continue;
                }
                for (int p = 0; p < node.count; ++p)
                    testPacket(packets[node.first + p], rays[k], r, tmin, best[k], winner[k],
                               winning[k]);
            }
            continue;
        }
        View::Wide scratch;
        const View::Wide& w = slotBoxes(view, plain.get(), e.quad, scratch);
        RayMask below[4] = {0, 0, 0, 0};
        V4 nearest = splat(std::numeric_limits<float>::infinity());
        for (RayMask m = e.rays; m; m &= m - 1) {
            const int k = __builtin_ctzll(m);
            const RayData& r = ray[k];
            V4 tn, tf;
            slabTest(w.lo, w.hi, r, tn, tf);
            // Without branches: which slots the ray enters, and the least entry per slot.
            const V4i enters = (tn <= tf) & (tf >= low) & (tn <= splat(best[k]));
            nearest = (V4)((enters & (V4i)lanesMin(tn, nearest)) | (~enters & (V4i)nearest));
            const unsigned pass = static_cast<unsigned>(laneMask(enters));
            for (int slot = 0; slot < 4; ++slot)
                below[slot] |= RayMask((pass >> slot) & 1) << k;
        }
        const Quad& quad = quads[e.quad];
        const int base = top;
        for (int slot = 0; slot < 4; ++slot) {
            if (!below[slot]) continue;
            const int child = quad.below[slot] >= 0 ? quad.below[slot] : -1 - quad.node[slot];
            const Entry c{child, e.quad, slot, nearest[slot], below[slot]};
            int at = top++;
            for (; at > base && stack[at - 1].entry < c.entry; --at)
                stack[at] = stack[at - 1];
            stack[at] = c; // farthest first, so the nearest is taken next
        }
    }

    for (int k = 0; k < count; ++k) {
        for (const Packet& p : always)
            testPacket(p, rays[k], ray[k], tmin, best[k], winner[k], winning[k]);
        testEdgeOn(view, rays[k], ray[k], tmin, best[k], winner[k], winning[k]);
        recorded[k] = winner[k] >= 0;
        if (!recorded[k]) continue;
        hits[k].set(winning[k].t, winning[k].material, winning[k].normal);
        if (winning[k].has_tex) hits[k].setTexCoord(winning[k].tex_coord);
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
            const V4 pad = view->slopes[e] * q + base;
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
