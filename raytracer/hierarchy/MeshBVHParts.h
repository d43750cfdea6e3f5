#pragma once

// What the parts of the mesh hierarchy share (MeshBuild.cpp, MeshViews.cpp,
// MeshTraversal.cpp, ErrorBounds.cpp): lane types, constants, small helpers, the packet, ray
// and view layouts. Only those files include it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "Hit.h"
#include "Mesh.h"
#include "MeshBVH.h"
#include "OccupiedCells.h"
#include "Parallel.h"
#include "Ray.h"
#include "TriangleSolve.h"

namespace meshbvh {

typedef float V4 __attribute__((vector_size(16)));
typedef int V4i __attribute__((vector_size(16)));

constexpr double kU = 1.0 / 16777216.0;              // unit roundoff of float
constexpr double kCoordinateLimit = 1099511627776.0; // 2^40
constexpr double kThinnest = 1e-3;                   // least g kept in the hierarchy
constexpr double kShortestEdge = 1.0 / 1073741824.0; // 2^-30
constexpr int kLeafFaces = 8;
// The pad above which reachFrom opens a node, and lists a face apart, as a share of the
// mesh's diagonal.
constexpr double kWideShare = 0.125;
constexpr int kBins = 16;
constexpr int kMedianDepth = 48;   // beyond this depth split at the median, bounding the depth
constexpr int kSplitPiece = 32768; // faces per piece of a top level pass run on all threads
constexpr int kStackSize = 128;
// The least memory the views of many origins of one mesh keep (past it, those least recently
// found are given back), and the share of the hierarchy's own memory they keep if more: on
// 1,000 copies of a 100k-face mesh at 1024 x 1024, about 190 of their views, as many as the
// render needs at once (at 20 MB a few dozen are made again; too small a budget grows).
constexpr std::size_t kViewBytes = std::size_t(24) << 20;
constexpr std::size_t kViewShare = 3;
constexpr int kQuadStackSize = 3 * kStackSize + 4; // a four-way node adds at most three entries

inline V4 splat(float x)
{
    return V4{x, x, x, x};
}

// Bit k set when lane k of a comparison's result (0 or all ones) is set: one instruction where
// the processor has it, instead of taking the four lanes out one by one.
inline int laneMask(V4i x)
{
#if defined(__SSE__)
    return __builtin_ia32_movmskps((V4)x);
#else
    return (x[0] ? 1 : 0) | (x[1] ? 2 : 0) | (x[2] ? 4 : 0) | (x[3] ? 8 : 0);
#endif
}

// The float next to f toward +infinity (toward -infinity for down), for f neither NaN nor
// that infinity: what std::nextafter gives, by one step of the bits, without a call.
inline float nextFloat(float f, bool down)
{
    std::int32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    if (f == 0)
        bits = down ? std::int32_t(0x80000001u) : 1; // the least subnormal of that sign
    else
        bits += (f > 0) != down ? 1 : -1;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline float roundUp(double x)
{
    float f = static_cast<float>(x);
    if (static_cast<double>(f) < x) f = nextFloat(f, false);
    return f;
}

inline float roundDown(double x)
{
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = nextFloat(f, true);
    return f;
}

// The float just below best, for testing a face earlier in the file than the current winner:
// it must beat best strictly. False when nothing can.
inline bool justBelow(float best, float& limit)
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

// Per lane a < b ? a : b, and a > b ? a : b: b for equal lanes (either zero) and where
// either is NaN. That is what the processor's own minimum and maximum do, in one instruction.
inline V4 lanesMin(V4 a, V4 b)
{
#if defined(__SSE__)
    return __builtin_ia32_minps(a, b);
#else
    const V4i less = a < b;
    return (V4)((less & (V4i)a) | (~less & (V4i)b));
#endif
}

inline V4 lanesMax(V4 a, V4 b)
{
#if defined(__SSE__)
    return __builtin_ia32_maxps(a, b);
#else
    const V4i more = a > b;
    return (V4)((more & (V4i)a) | (~more & (V4i)b));
#endif
}

// The centre of a face's box, lane 3 cleared (the face's number is no coordinate).
inline V4 centreOf(const FaceBox& f)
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

inline FaceShape shapeOf(const Vector3f& e1, const Vector3f& e2)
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

inline int packetsFor(int faces)
{
    return (faces + 3) / 4;
}

} // namespace meshbvh

// Only the hierarchy's own files include this header.
using namespace meshbvh;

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
    V4 iv[3]; // inv in every lane
};

namespace meshbvh {

// Bounds of steps (2) and (6) on |d^ . n^| for the rays from origin o that one face (corner
// a, edges e1, e2) can accept, with far_corner >= |a - o|. No upper bound (infinity) when
// the origin is too near the face. Without full, only least, sliver and edge (the rest is
// what faces seen edge-on need, a few in a hundred: the same numbers when asked again).
struct Cosines {
    double least, most;
    double normal[3];
    double sliver, edge; // g and l1 of the face
};

Cosines faceCosines(const float a[3], const float e1[3], const float e2[3], const float o[3],
                    double far_corner, bool full = true);

// Faces whose least x = cosine * g (step (3)) is below this are tested apart: the pad such a
// face would give every box above it goes as 1 / x. Counted per ray at 1024 x 1024 (node
// tests / band checks of edge-on packets), the bumpy sphere 10.8 / 3.5 and the scanned relief
// seen at a low angle 7.2 / 7.7 with a least cosine of 3e-2 (the rule before); with x below
// 3e-3 / 6e-3 / 1e-2, 11.0 / 3.3, 10.8 / 3.4, 10.8 / 3.5 and 6.4 / 7.6, 6.2 / 7.8, 6.1 / 8.0.
constexpr double kEdgeOn = 5e-3;
// The same in the view of one of many origins (copies of a mesh under transforms, each seen
// from afar by a few thousand rays): a fifth as many faces set apart, the faces along each
// copy's outline, and so half the memory of those views, for pads a little wider there. On
// 1,000 copies of a 100k-face mesh at 1024 x 1024, 346 -> 173 MB and 19 -> 17 processor s
// (at 2e-3, 206 MB; at 5e-4, 142 MB but rays a fifth slower).
constexpr double kManyEdgeOn = 1e-3;
// The pad of step (3) for faces of least cosine c, least g sliver and largest l1 edge, or
// infinity where the bound does not hold.
double padFor(double c, double sliver, double edge, double far_corner);
// The pad of step (12): around the face's box, where o + t* d lies for the exact parameter t*
// of the ray's meeting with the face's plane, or infinity where padFor is.
double directionPadFor(double c, double sliver, double edge, double far_corner);

// Directions of rays, as the edge-on faces are looked up by them: the axis of the largest
// |component| of d (the first of equal ones) and its sign pick one of the six faces of the
// cube of directions, and the other two components (in axis order) over that one give a
// point of [-1, 1]^2 on it. Each face of the cube is cut into grids of 1, 2, 4, ... cells
// per side, one grid per level. A view uses as many levels as its edge-on faces need (see
// levelsFor), at most kLevels.
constexpr int kLevels = 9;
constexpr double kCellMargin = 1e-6; // more than a float ratio and its cell's rounding

inline int levelOffset(int level)
{
    return 6 * (((1 << (2 * level)) - 1) / 3);
}

// Levels for a view filing up to faces edge-on faces: the finest grids hold a few tens of
// cells per face, so a mesh seen from many origins (or a scene of many meshes) does
// not pay the full table for a handful of faces. Coarser grids only mean more faces per cell.
inline int levelsFor(std::size_t faces)
{
    int levels = 0;
    while (levels < kLevels && static_cast<std::size_t>(levelOffset(levels)) < 32 * faces)
        ++levels;
    return levels;
}

inline int cellOf(float x, int n)
{
    return std::min(n - 1, static_cast<int>((x + 1.0f) * (0.5f * static_cast<float>(n))));
}

// The cell range at n cells per side that holds every ratio in [lo, hi] (after the margin),
// or false when no ratio of [-1, 1] lies there.
inline bool cellRange(double lo, double hi, int n, int& first, int& last)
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

// The ratios of every direction from o to a point of the box [lo, hi] (which must not contain
// o) as seen on face (m, side) of the cube: [r_lo[0], r_hi[0]] x [r_lo[1], r_hi[1]], or false
// when no such direction lies on that face. A point p with s (p_m - o_m) = W > 0 and
// s (p_k - o_k) = N is seen at N / W (the same ratio as d_k / d_m); over the box the ratio's
// bounds are those of the box's extreme N over its least or largest W, and unbounded where W
// comes down to 0.
inline bool ratioRect(const double lo[3], const double hi[3], const float o[3], int m, int side,
                      double r_lo[2], double r_hi[2])
{
    const double s = side == 0 ? 1.0 : -1.0;
    const double w_hi = std::max(s * (lo[m] - o[m]), s * (hi[m] - o[m]));
    const double w_lo = std::max(0.0, std::min(s * (lo[m] - o[m]), s * (hi[m] - o[m])));
    if (!(w_hi > 0)) return false;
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
    return true;
}

// An edge-on face as the view gathers it: where its packet lane is and its cosine bounds.
struct Lane {
    const MeshBVH::Packet* packet;
    int lane;
    Cosines c;
    double near; // no accepted t names a point nearer than this to the origin
    double q;    // Q of steps (2) and (3) for this face
    // Where an accepted t names a point (the face's box widened by its pad of step (3)), or
    // the whole space; set with the face's kind. No member starts with a value of its own, so
    // that long lists of lanes are made without writing them first.
    double lo[3];
    double hi[3];
};

} // namespace meshbvh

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
    // Instead of wide, in the view of one of many origins: per four-way node, the pad of each
    // slot, by which its plain box (PlainBoxes) is widened as a ray meets it (see slotBoxes),
    // as a code: the pad is pad_of[code], from a table of the view's own. pad_of[0] is
    // -infinity (an empty slot), pad_of[255] infinity (no pad proven), and in between the pads
    // rise by steps of 2^(1/16) from the view's least; a slot takes the least at or above its
    // own pad (padsOf), a fourth of the memory of a float per slot.
    struct PadCodes {
        std::uint8_t slot[4];
    };
    List<PadCodes> pads;
    float pad_of[256];
    struct EdgeOn {
        V4 near; // least distance from the origin of a point an accepted t can name
        V4 normal[3];
        V4 lo, hi;
        // Per lane the box an accepted t names a point in, widened by the slab test's own
        // rounding (step (8)): the lanes whose plain slab test misses it over [tmin, best]
        // cannot give a winning t.
        V4 box_lo[3], box_hi[3];
        Packet packet;
    };
    struct Band {
        V4 near;
        V4 normal[3];
        V4 lo, hi;
        V4 box_lo[3], box_hi[3];
        int face[4];
    };
    struct Group {
        float axis[3];
        float lo, hi; // |d^ . axis| outside [lo, hi]: no face of the group accepts
        int first, count;
    };
    // Faces too close to edge-on for any bound on where they can be hit.
    std::vector<EdgeOn> edge_on;
    std::vector<Group> groups;
    // The others are kept once, four to a packet of loose in the order they were filed, and
    // filed by the directions that can reach them (see ratioRect): each cell lists its faces,
    // nearest first, four to a Band (one run of cell_bands, cells.runOf), with their lanes' normal,
    // band, near distance and box as in loose and where in loose the face is (face k is lane
    // k % 4 of packet k / 4, -1 an empty lane): a ray gathers the faces only for the packets its
    // band and box tests keep. Rays that may accept at t < 0 look along the whole line, so they
    // test all of loose.
    int levels = 0;
    int used_levels = 0; // bit l set when a cell of level l lists a face
    // The cells listing faces, each with the start of its run of cell_bands (or of
    // cell_faces): cells.runOf(cell) gives the run and the cell's place among those listing
    // faces. (A view per origin of a mesh placed many times: no list over all cells.)
    OccupiedCells cells;
    List<Band> cell_bands;
    std::vector<EdgeOn> loose;
    std::vector<Group> loose_groups; // over loose, or (first and count times 4) over records
    // Instead of loose, in the view of one of many origins: the filed faces one record each,
    // in the order of filing, naming the face by its place in the mesh's packets (packet * 4 +
    // lane). A cell of fewer than kBandedCell faces lists them as places in records, nearest
    // first, in cell_faces (cells.runOf gives the range); a larger one (a copy seen from afar
    // sends most of its faces into a few cells, which rays scan whole) keeps its bands in
    // cell_bands as the other views do, but naming the faces by their places in the mesh's
    // packets, from cell_bands[band_start[index]] to cell_bands[band_start[index + 1]] with
    // index as cells.runOf finds it. Most cells list one to three faces, and a Band keeps four
    // lanes of thirteen numbers.
    static constexpr int kBandedCell = 4;
    bool many = false; // made as one of many origins: records, cell_faces and band_start
    struct Record {
        float near, lo, hi;
        float normal[3];
        float box_lo[3], box_hi[3];
        int face;
    };
    std::vector<Record> records;
    List<int> cell_faces;
    std::vector<int> band_start;
};

// Direction views
// ===============
//
// Shadow rays toward a directional light all have the same direction d but start anywhere.
// For a fixed d each face's |d^ . n^| is known, not only bounded: computed in double from
// the same e1, e2 the test uses, less a margin for that computation. Step (3) then gives each
// node a pad at the least x = cosine * g of its faces, linear in Q: 1.01 Q ((u + 37.4u / x) /
// (1 - 6u / x) + 1.01u) + 1.01 * 3.01u l1 + 1e-24, and the slab test's rounding 5u (magnitude +
// 2 Q + |o|_inf) is at most 5u (2 magnitude + 3 Q), since every |o_i| is at most magnitude + Q.
// So the view keeps per slot only the slope of the pad in Q (with the 15u of the rounding) and
// one base for the rest (the largest l1 and the magnitude), and each ray widens the plain
// boxes by slope * Q + base at its own Q (far_corner). In float that sum, and the widening
// itself, must still hold the exact pad: the base carries the u M + 1e-38 of step (7) (M at
// most the magnitude), and both are stored raised by 1e-6 relative, far above the three
// roundings of fl(fl(slope Q) + base) (Q itself rounded up). Faces with an x below kLeastX
// (seen nearly edge-on along d, or thin) would widen every box above them; they are tested
// by every ray instead. A mesh placed many times under transforms meets one direction per
// copy: the views are looked up as origin views are (OriginViews.h), each slope in one byte
// (rounded up to a step of 2^(1/8)).
namespace meshbvh {
constexpr double kLeastX = 3e-5;
} // namespace meshbvh

// A slope kept in one byte: code 0 an empty slot (-infinity), 255 no pad proven (infinity),
// code k between a float at least 2^((k - 1) / 8 - 24); a slope is stored as the least code
// whose value is at least it (the pads only grow), or 255 beyond the last.
struct SlopeCodes {
    float value[256];
    SlopeCodes()
    {
        value[0] = -std::numeric_limits<float>::infinity();
        for (int k = 1; k < 255; ++k)
            value[k] = roundUp(std::exp2((k - 1) / 8.0 - 24.0) * (1 + 1e-12));
        value[255] = std::numeric_limits<float>::infinity();
    }
    std::uint8_t code(float slope) const
    {
        if (slope == -std::numeric_limits<float>::infinity()) return 0;
        // The values rise with the code; the last is infinity.
        return static_cast<std::uint8_t>(std::lower_bound(value + 1, value + 255, slope) - value);
    }
};
inline const SlopeCodes& slopeCodes()
{
    static const SlopeCodes codes;
    return codes;
}

struct MeshBVH::DirectionView {
    float origin[3]; // the direction (OriginViews looks views up by this name)
    float base;      // the part of every pad that does not grow with Q
    // Per four-way node, per slot: the code (SlopeCodes) of the pad per unit of Q.
    List<std::uint8_t> slopes;
    List<Packet> edge_on; // tested by every ray
};

namespace meshbvh {

// A band whose lanes no ray's band or box test keeps, to be filled lane by lane.
inline void clearBand(MeshBVH::View::Band& b)
{
    b.near = splat(0);
    b.lo = splat(-std::numeric_limits<float>::infinity());
    b.hi = splat(std::numeric_limits<float>::infinity());
    for (int i = 0; i < 3; ++i) {
        b.normal[i] = splat(0);
        b.box_lo[i] = splat(std::numeric_limits<float>::infinity());
        b.box_hi[i] = splat(-std::numeric_limits<float>::infinity());
    }
}

// The band of up to four of a view's records, by their places there, naming each face by its
// place in the mesh's packets (packet * 4 + lane); lanes from count on are empty, no ray's band
// or box test keeps them.
inline void bandFromRecords(const std::vector<MeshBVH::View::Record>& records, const int* places,
                            int count, MeshBVH::View::Band& b)
{
    clearBand(b);
    for (int lane = 0; lane < 4; ++lane) {
        b.face[lane] = -1;
        if (lane >= count) continue;
        const MeshBVH::View::Record& from = records[places[lane]];
        b.face[lane] = from.face;
        b.near[lane] = from.near;
        b.lo[lane] = from.lo;
        b.hi[lane] = from.hi;
        for (int i = 0; i < 3; ++i) {
            b.normal[i][lane] = from.normal[i];
            b.box_lo[i][lane] = from.box_lo[i];
            b.box_hi[i][lane] = from.box_hi[i];
        }
    }
}

} // namespace meshbvh

struct MeshBVH::PlainBoxes {
    List<View::Wide> boxes; // per four-way node, its slots' boxes (empty for an empty slot)
};

namespace meshbvh {

// The boxes of four-way node quad's slots in view: its own, or the plain ones widened by its
// pads, in scratch. In float, each bound is off the exact widening by less than u (M + pad),
// M the mesh's largest |coordinate|: the pads are kept raised by that (padsOf), so these
// boxes hold the ones widened exactly (step (7) of ErrorBounds.cpp). plain is read only for a
// view without boxes of its own: making such a view made the plain boxes first, while another
// thread may be making them as a view with its own boxes is walked.
inline const MeshBVH::View::Wide& slotBoxes(const MeshBVH::View& view,
                                            const std::unique_ptr<MeshBVH::PlainBoxes>& plain,
                                            int quad, MeshBVH::View::Wide& scratch)
{
    if (!view.wide.empty()) return view.wide[quad];
    const MeshBVH::View::Wide& box = plain->boxes[quad];
    const std::uint8_t* code = view.pads[quad].slot;
    const V4 pad = {view.pad_of[code[0]], view.pad_of[code[1]], view.pad_of[code[2]],
                    view.pad_of[code[3]]};
    for (int i = 0; i < 3; ++i) {
        scratch.lo[i] = box.lo[i] - pad;
        scratch.hi[i] = box.hi[i] + pad;
    }
    return scratch;
}

} // namespace meshbvh
