// The mesh hierarchy's views: per ray origin, node boxes widened by step (3) of
// ErrorBounds.cpp and the faces seen edge-on filed by direction (step (7) and (8)); per
// direction of shadow rays, the same for one fixed direction.

#include "MeshBVHParts.h"

#include <atomic>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace meshbvh;

namespace {

// In the view of one of many origins, a leaf whose cone alone proves this x or more for every
// face below it (step (14) of ErrorBounds.cpp) is not gone through face by face: most of a
// copy's leaves are seen well away from edge-on, and the pads from that x are close to those
// from its faces' own.
constexpr double kConeX = 4 * kEdgeOn;

// Nodes (or four-way nodes) per item of the views' parallel loops; four-way nodes of the
// camera's view per item of its loop (about a hundred items: a busy thread held up by other
// work leaves the rest to the others).
constexpr std::size_t kNodeChunk = 4096;
constexpr std::size_t kQuadChunk = 1024;

// The chunks of a loop that fills a fresh list (about bytes a chunk), handed out a large page
// apart: the threads' first touches of the list then clear different pages side by side
// instead of waiting for one another's. items() for parallelFor; chunkOf(item) is the chunk an
// item does, or chunks for the items past the last.
struct PageSpread {
    std::size_t chunks, per_page, rounds;
    PageSpread(std::size_t chunks, std::size_t bytes)
        : chunks(chunks),
          per_page(std::max<std::size_t>(
              1, std::min(chunks, MeshBVH::kLarge / std::max<std::size_t>(1, bytes)))),
          rounds((chunks + per_page - 1) / per_page)
    {
    }
    std::size_t items() const { return rounds * per_page; }
    std::size_t chunkOf(std::size_t item) const
    {
        const std::size_t chunk = item % rounds * per_page + item / rounds;
        return chunk < chunks ? chunk : chunks;
    }
};

// The items of loops that do not depend on one another, run as one parallel loop (the first
// loop's items first): the pool's threads then wait once at its end, not once per loop, and the
// later loops' items fill in while the first one's last items are still running.
class JointLoop {
  public:
    void add(std::size_t count, std::function<void(std::size_t)> work)
    {
        if (count == 0) return;
        loops.push_back(Loop{total, std::move(work)});
        total += count;
    }
    void run()
    {
        parallelFor(total, [&](std::size_t item) {
            std::size_t k = loops.size() - 1;
            while (loops[k].first > item)
                --k;
            loops[k].work(item - loops[k].first);
        });
        loops.clear();
        total = 0;
    }

  private:
    struct Loop {
        std::size_t first;
        std::function<void(std::size_t)> work;
    };
    std::vector<Loop> loops;
    std::size_t total = 0;
};

// Per leaf, the least x = cosine * g of (2) and (3) over its faces, rounded down, and per
// inner node the least of its children's (they come after it), into least_of. leafX(k)
// gives an x that holds for every face of leaf k at once, or a negative one (or NaN) where
// its faces must be gone through: packetX(packet, apart) gives the least x of a packet's faces
// (infinity for none), setting apart, in lane order, the faces seen edge-on (whose x counts as
// infinity). Returns the faces set apart in pieces, in the order of the leaves (backward: the
// last leaf first).
template <class Item, class Nodes, class Packets, class LeafX, class PacketX>
std::vector<std::vector<Item>> leastPerNode(const Nodes& nodes, const Packets& packets,
                                            bool backward, MeshBVH::List<float>& least_of,
                                            const LeafX& leafX, const PacketX& packetX)
{
    // The nodes in chunks side by side, each gathering its own faces set apart: first the
    // leaves, then (from the last back) the inner nodes whose children lie in the chunk and
    // are done; the others ("open", few: the children mostly lie just after their parent)
    // wait for the chunks after theirs.
    const std::size_t chunks = (nodes.size() + kNodeChunk - 1) / kNodeChunk;
    std::vector<std::vector<Item>> chunk_apart(chunks);
    std::vector<std::vector<int>> chunk_open(chunks);
    parallelFor(chunks, [&](std::size_t chunk) {
        const std::size_t first = chunk * kNodeChunk,
                          end = std::min(nodes.size(), first + kNodeChunk);
        // Gathered apart, then moved in: neighbouring chunks' lists share cache lines.
        std::vector<Item> apart;
        std::vector<int> open;
        for (std::size_t step = 0; step < end - first; ++step) {
            const std::size_t k = backward ? end - 1 - step : first + step;
            const auto& node = nodes[k];
            if (node.count == 0) continue;
            const double whole = leafX(k);
            if (whole >= 0) {
                least_of[k] = roundDown(whole);
                continue;
            }
            double least = std::numeric_limits<double>::infinity();
            for (int p = node.first; p < node.first + node.count; ++p)
                least = std::min(least, packetX(packets[p], apart));
            least_of[k] = roundDown(least);
        }
        bool done[kNodeChunk];
        for (std::size_t k = end; k-- > first;) {
            const auto& node = nodes[k];
            done[k - first] = node.count != 0;
            if (node.count != 0) continue;
            const std::size_t c = static_cast<std::size_t>(node.first);
            if (c >= first && c + 1 < end && done[c - first] && done[c + 1 - first]) {
                least_of[k] = std::min(least_of[c], least_of[c + 1]);
                done[k - first] = true;
            } else {
                open.push_back(static_cast<int>(k));
            }
        }
        chunk_apart[chunk] = std::move(apart);
        chunk_open[chunk] = std::move(open);
    });
    // The open nodes from the last back: their children are done by then.
    for (std::size_t chunk = chunks; chunk-- > 0;)
        for (int k : chunk_open[chunk]) {
            const auto& node = nodes[static_cast<std::size_t>(k)];
            least_of[k] = std::min(least_of[node.first], least_of[node.first + 1]);
        }
    if (backward) std::reverse(chunk_apart.begin(), chunk_apart.end());
    return chunk_apart;
}

// Two doubles side by side (one SSE2 register): the lanes of a packet two at a time.
typedef double D2 __attribute__((vector_size(16)));
typedef long long L2 __attribute__((vector_size(16)));

inline D2 splat2(double x)
{
    return D2{x, x};
}

inline D2 sqrt2(D2 x)
{
#if defined(__SSE2__)
    return __builtin_ia32_sqrtpd(x);
#else
    return D2{std::sqrt(x[0]), std::sqrt(x[1])};
#endif
}

inline D2 abs2(D2 x)
{
    return (D2)((L2)x & L2{0x7fffffffffffffffll, 0x7fffffffffffffffll});
}

// Per lane, mask ? a : b (mask lanes 0 or all ones).
inline D2 select2(L2 mask, D2 a, D2 b)
{
    return (D2)((mask & (L2)a) | (~mask & (L2)b));
}

// roundDown (down) or roundUp of x as those round (to the nearest float, then one step down
// where that lies above x, or up where below), in a form without branches: the boxes of a
// view take many of these, and which way each goes is as good as random.
inline float rounded(double x, bool down)
{
    float f = static_cast<float>(x);
    std::int32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const bool off = down ? double(f) > x : double(f) < x;
    // Toward -infinity a negative float's bits grow and a positive one's shrink; from a zero
    // of either sign, the least subnormal of the direction's sign (as nextFloat).
    const std::int32_t twice_negative = 2 * (bits >> 31); // 0 or -2
    std::int32_t step = down ? bits - 1 - twice_negative : bits + 1 + twice_negative;
    if ((bits & 0x7fffffff) == 0) step = down ? std::int32_t(0x80000001u) : 1;
    bits = off ? step : bits;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// rounded(x, down) of the four lanes of a and b (a's first), each as the one-lane form rounds
// it: the same conversions, comparisons and steps of the bits, four lanes at a time.
inline V4 rounded4(D2 a, D2 b, bool down)
{
#if defined(__SSE2__)
    const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps((__m128d)a), _mm_cvtpd_ps((__m128d)b));
    const __m128d back_a = _mm_cvtps_pd(f), back_b = _mm_cvtps_pd(_mm_movehl_ps(f, f));
    // Lanes where the float lies on the wrong side of x, as four 32-bit masks.
    const __m128d off_a =
        down ? _mm_cmpgt_pd(back_a, (__m128d)a) : _mm_cmplt_pd(back_a, (__m128d)a);
    const __m128d off_b =
        down ? _mm_cmpgt_pd(back_b, (__m128d)b) : _mm_cmplt_pd(back_b, (__m128d)b);
    const __m128i off =
        (__m128i)_mm_shuffle_ps((__m128)off_a, (__m128)off_b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128i bits = _mm_castps_si128(f);
    const __m128i twice_negative =
        _mm_add_epi32(_mm_srai_epi32(bits, 31), _mm_srai_epi32(bits, 31));
    const __m128i one = _mm_set1_epi32(1);
    __m128i step = down ? _mm_sub_epi32(_mm_sub_epi32(bits, one), twice_negative)
                        : _mm_add_epi32(_mm_add_epi32(bits, one), twice_negative);
    const __m128i zero =
        _mm_cmpeq_epi32(_mm_and_si128(bits, _mm_set1_epi32(0x7fffffff)), _mm_setzero_si128());
    const __m128i from_zero = _mm_set1_epi32(down ? std::int32_t(0x80000001u) : 1);
    step = _mm_or_si128(_mm_and_si128(zero, from_zero), _mm_andnot_si128(zero, step));
    return (V4)_mm_castsi128_ps(
        _mm_or_si128(_mm_and_si128(off, step), _mm_andnot_si128(off, bits)));
#else
    return V4{rounded(a[0], down), rounded(a[1], down), rounded(b[0], down), rounded(b[1], down)};
#endif
}

// The x of step (3) of each face of a packet seen from origin, with each face's own Q of step
// (11): x[lane] = least * sliver * (1 - 1e-12) of faceCosines(a, e1, e2, origin, Q, false)
// with Q = |a - origin| (1 + 1e-6) + 1e-300, in the very operations and order faceCosines and
// the view use for one face, two lanes at a time: the same bits (IEEE operations give the same
// result lane by lane). Also each lane's Q, and least * sliver (below kEdgeOn: seen edge-on).
void packetX(const MeshBVH::Packet& p, const float origin[3], double x[4], double q[4],
             double xs[4])
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (int h = 0; h < 2; ++h) {
        D2 a[3], e1[3], e2[3], o[3];
        for (int i = 0; i < 3; ++i) {
            a[i] = D2{double(p.a[i][2 * h]), double(p.a[i][2 * h + 1])};
            e1[i] = D2{double(p.e1[i][2 * h]), double(p.e1[i][2 * h + 1])};
            e2[i] = D2{double(p.e2[i][2 * h]), double(p.e2[i][2 * h + 1])};
            o[i] = splat2(double(origin[i]));
        }
        // Q of the face alone (step (11)).
        D2 dist2 = splat2(0);
        for (int i = 0; i < 3; ++i)
            dist2 += (a[i] - o[i]) * (a[i] - o[i]);
        const D2 far_corner = sqrt2(dist2) * splat2(1 + 1e-6) + splat2(1e-300);
        // faceCosines without full.
        const D2 n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                         e1[0] * e2[1] - e1[1] * e2[0]};
        const D2 length = sqrt2(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        const D2 s1 = abs2(e1[0]) + abs2(e1[1]) + abs2(e1[2]);
        const D2 s2 = abs2(e2[0]) + abs2(e2[1]) + abs2(e2[2]);
        const D2 l1 = select2(s1 < s2, s2, s1); // std::max(s1, s2)
        const L2 valid = length > splat2(0);
        D2 sliver = length / (l1 * l1);
        D2 plane = splat2(0), size = splat2(0);
        for (int i = 0; i < 3; ++i) {
            const D2 t = n[i] * (o[i] - a[i]);
            plane += t;
            size += abs2(t);
        }
        const D2 rounding = splat2(1e-12) * (size / length + far_corner);
        const D2 height = abs2(plane) / length;
        const D2 slack = splat2(1.01 * kU) * far_corner + rounding;
        D2 least = (height - slack -
                    splat2(kU) * (splat2(13.0) * l1 + splat2(97.0) * far_corner) / sliver) /
                   (far_corner + splat2(2.01) * l1);
        least = select2(valid, least, splat2(-inf));
        sliver = select2(valid, sliver, splat2(0));
        const D2 product = least * sliver;
        const D2 own = product * splat2(1 - 1e-12);
        for (int l = 0; l < 2; ++l) {
            x[2 * h + l] = own[l];
            q[2 * h + l] = far_corner[l];
            xs[2 * h + l] = product[l];
        }
    }
}

// Lays out faces seen nearly edge-on four to a packet, each lane with its band of |d^ . n^|:
// lanes[k] goes to packet k / 4 of out.
void packEdgeOn(const Lane* lanes, std::size_t count, double slab, MeshBVH::View::EdgeOn* out)
{
    for (std::size_t k = 0; k < count; ++k) {
        MeshBVH::View::EdgeOn& e = out[k / 4];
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
            for (int i = 0; i < 3; ++i) {
                e.box_lo[i] = splat(std::numeric_limits<float>::infinity());
                e.box_hi[i] = splat(-std::numeric_limits<float>::infinity());
            }
        }
        const Lane& from = lanes[k];
        for (int i = 0; i < 3; ++i) {
            e.packet.a[i][lane] = from.packet->a[i][from.lane];
            e.packet.e1[i][lane] = from.packet->e1[i][from.lane];
            e.packet.e2[i][lane] = from.packet->e2[i][from.lane];
            e.normal[i][lane] = static_cast<float>(from.c.normal[i]);
            e.box_lo[i][lane] = roundDown(from.lo[i] - slab);
            e.box_hi[i][lane] = roundUp(from.hi[i] + slab);
        }
        e.packet.face[lane] = from.packet->face[from.lane];
        // The float dot product of unit vectors is off by less than 1e-6.
        e.lo[lane] = roundDown(from.c.least - 1e-6);
        e.hi[lane] = roundUp(from.c.most + 1e-6);
        e.near[lane] = roundDown(from.near);
    }
}

// A face's record as packEdgeOn lays out its lane, naming the face by its place among the
// mesh's packets (from the first of them).
MeshBVH::View::Record recordOf(const Lane& from, double slab, const MeshBVH::Packet* packets)
{
    MeshBVH::View::Record r;
    for (int i = 0; i < 3; ++i) {
        r.normal[i] = static_cast<float>(from.c.normal[i]);
        r.box_lo[i] = roundDown(from.lo[i] - slab);
        r.box_hi[i] = roundUp(from.hi[i] + slab);
    }
    r.lo = roundDown(from.c.least - 1e-6);
    r.hi = roundUp(from.c.most + 1e-6);
    r.near = roundDown(from.near);
    r.face = static_cast<int>(from.packet - packets) * 4 + from.lane;
    return r;
}

// The faces in packets (or, with records given, one record each) and groups of 32, in the
// given order (hierarchy order: neighbours), made by the items it adds to loop; packets,
// records and groups start empty, and they and lanes must outlive the loop's run.
void groupEdgeOn(const MeshBVH::List<Lane>& lanes, double slab,
                 std::vector<MeshBVH::View::EdgeOn>& packets,
                 std::vector<MeshBVH::View::Group>& groups, JointLoop& loop,
                 std::vector<MeshBVH::View::Record>* records = nullptr,
                 const MeshBVH::Packet* mesh_packets = nullptr)
{
    // In groups of 32 faces (8 packets), many groups side by side.
    if (records)
        records->resize(lanes.size());
    else
        packets.resize(packetsFor(static_cast<int>(lanes.size())));
    groups.resize((lanes.size() + 31) / 32);
    constexpr std::size_t kGroupChunk = 256;
    loop.add((groups.size() + kGroupChunk - 1) / kGroupChunk,
             [&lanes, slab, &packets, &groups, records, mesh_packets](std::size_t chunk) {
                 for (std::size_t group = chunk * kGroupChunk;
                      group < std::min(groups.size(), (chunk + 1) * kGroupChunk); ++group) {
                     const std::size_t first = 32 * group, end = std::min(lanes.size(), first + 32);
                     if (records)
                         for (std::size_t k = first; k < end; ++k)
                             (*records)[k] = recordOf(lanes[k], slab, mesh_packets);
                     else
                         packEdgeOn(lanes.data() + first, end - first, slab,
                                    packets.data() + first / 4);
                     double axis[3] = {0, 0, 0};
                     for (std::size_t k = first; k < end; ++k)
                         for (int i = 0; i < 3; ++i)
                             axis[i] += lanes[k].c.normal[i];
                     const double length =
                         std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
                     MeshBVH::View::Group& g = groups[group];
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
                 }
             });
}

// The band of up to four faces of a view's loose, by their places there (face k is lane k % 4
// of packet k / 4); lanes from count on are empty, no ray's band or box test keeps them.
void bandFromLoose(const std::vector<MeshBVH::View::EdgeOn>& loose, const int* places, int count,
                   MeshBVH::View::Band& b)
{
    clearBand(b);
    for (int lane = 0; lane < 4; ++lane) {
        const int face = lane < count ? places[lane] : -1;
        b.face[lane] = face;
        if (face < 0) continue;
        const MeshBVH::View::EdgeOn& from = loose[face / 4];
        b.near[lane] = from.near[face % 4];
        b.lo[lane] = from.lo[face % 4];
        b.hi[lane] = from.hi[face % 4];
        for (int i = 0; i < 3; ++i) {
            b.normal[i][lane] = from.normal[i][face % 4];
            b.box_lo[i][lane] = from.box_lo[i][face % 4];
            b.box_hi[i][lane] = from.box_hi[i][face % 4];
        }
    }
}

// Faces tested by every ray for want of a box whose band of |d^ . n^| lies below kThinBand are
// filed by that band, on level kBandLevel or finer (or the finest a view has, if coarser).
constexpr double kThinBand = 0.25;
constexpr int kBandLevel = 5;
// An edge-on face is filed, on each face of the cube of directions, on the finest level where
// it falls in at most this many cells: finer cells hold fewer faces per ray, more entries.
constexpr std::size_t kFaceCells = 16;
// Faces without a box of their own are few: each may take up to kBandCells over its count
// cells (at least kFaceCells), as its band crosses many cells on every level.
constexpr std::size_t kBandCells = std::size_t(1) << 13;

// Whether some direction a ray looking up cell (an index over all levels, as
// fileByDirection files them) may have can give |d^ . normal| within [least, most]: step (9) of
// ErrorBounds.cpp.
bool cellMeetsBand(int level, int face, int i, int j, const double normal[3], double least,
                   double most)
{
    const int n = 1 << level;
    const int m = face / 2;
    const int a = m == 0 ? 1 : 0, b = m == 2 ? 1 : 2;
    // The ratios d_a / d_m and d_b / d_m of those rays, with room for the lookup's rounding.
    constexpr double kRoom = 2 * kCellMargin;
    const double width = 2.0 / n;
    const double x0 = -1 + i * width - kRoom, x1 = -1 + (i + 1) * width + kRoom;
    const double y0 = -1 + j * width - kRoom, y1 = -1 + (j + 1) * width + kRoom;
    // d^ = +-(e_m + x e_a + y e_b) / sqrt(1 + x^2 + y^2): the numerator is linear in x and y,
    // so its range over the rectangle is that of its corners.
    const double lo = normal[m] + std::min(x0 * normal[a], x1 * normal[a]) +
                      std::min(y0 * normal[b], y1 * normal[b]);
    const double hi = normal[m] + std::max(x0 * normal[a], x1 * normal[a]) +
                      std::max(y0 * normal[b], y1 * normal[b]);
    const double abs_lo = lo > 0 ? lo : hi < 0 ? -hi : 0.0;
    const double abs_hi = std::max(std::fabs(lo), std::fabs(hi));
    auto square_range = [](double p, double q, double& s_lo, double& s_hi) {
        s_lo = p <= 0 && q >= 0 ? 0.0 : std::min(p * p, q * q);
        s_hi = std::max(p * p, q * q);
    };
    double x2_lo, x2_hi, y2_lo, y2_hi;
    square_range(x0, x1, x2_lo, x2_hi);
    square_range(y0, y1, y2_lo, y2_hi);
    const double cos_lo = abs_lo / std::sqrt(1 + x2_hi + y2_hi);
    const double cos_hi = abs_hi / std::sqrt(1 + x2_lo + y2_lo);
    // Double rounding of these few operations on numbers below 4 is far below the margin.
    return !(cos_hi < least - 1e-9 || cos_lo > most + 1e-9);
}

// Lists fileByDirection works in, kept from one face to the next.
struct Filing {
    std::vector<int> cells, below;
};

// Appends the cells (indices over all levels) under which an edge-on face is filed: on each
// face of the cube of directions, every cell of one level that meets both the ratios of the
// directions into the face's widened box (box null: no box, any direction) and its band of
// |d^ . n^|, steps (8) and (9) of ErrorBounds.cpp. The level is the finest of the view's with
// at most budget such cells, and no coarser than least_level. The cells are found from the
// coarsest level down: the rectangle and the band a cell meets hold those of its four below.
void fileByDirection(const double* lo, const double* hi, const float o[3], const double normal[3],
                     double least, double most, int levels, int least_level, std::size_t budget,
                     std::vector<std::pair<int, int>>& entries, int index, Filing& filing)
{
    std::vector<int>& cells = filing.cells;
    std::vector<int>& below = filing.below;
    for (int face = 0; face < 6; ++face) {
        double r_lo[2] = {-2, -2}, r_hi[2] = {2, 2};
        if (lo && !ratioRect(lo, hi, o, face / 2, face % 2, r_lo, r_hi)) continue;
        // Per level the cells the rectangle spans (none when it misses [-1, 1]^2), found
        // from the finest level up to the one the search below starts on: no coarser level
        // is looked at.
        int range[kLevels][4];
        const auto spanned = [&](int l) {
            if (!cellRange(r_lo[0], r_hi[0], 1 << l, range[l][0], range[l][1]) ||
                !cellRange(r_lo[1], r_hi[1], 1 << l, range[l][2], range[l][3])) {
                range[l][0] = range[l][2] = 1;
                range[l][1] = range[l][3] = 0;
            }
        };
        // Whether cell (i, j) of level meets the rectangle and the band.
        auto meets = [&](int level, int i, int j) {
            const int* r = range[level];
            return r[0] <= i && i <= r[1] && r[2] <= j && j <= r[3] &&
                   cellMeetsBand(level, face, i, j, normal, least, most);
        };
        // Start on the finest level where the rectangle spans at most two cells per side
        // (the coarser ones have no more cells).
        int level = 0;
        cells.clear();
        for (int l = levels - 1; l >= 0; --l) {
            spanned(l);
            const int* r = range[l];
            if (r[1] - r[0] > 1 || r[3] - r[2] > 1) continue;
            level = l;
            for (int j = r[2]; j <= r[3]; ++j)
                for (int i = r[0]; i <= r[1]; ++i)
                    if (meets(l, i, j)) cells.push_back(j * (1 << l) + i);
            break;
        }
        while (level + 1 < levels && !cells.empty()) {
            const int n = 1 << level;
            below.clear();
            for (int c : cells)
                for (int dj = 0; dj < 2; ++dj)
                    for (int di = 0; di < 2; ++di) {
                        const int i = 2 * (c % n) + di, j = 2 * (c / n) + dj;
                        if (meets(level + 1, i, j)) below.push_back(j * 2 * n + i);
                    }
            if (level + 1 > least_level && below.size() > budget) break;
            cells.swap(below);
            ++level;
        }
        const int n = 1 << level;
        for (int c : cells)
            entries.push_back({levelOffset(level) + face * n * n + c, index});
    }
}

// Fills wide with each four-way node's slot boxes: binary node k's box widened by the pad of
// step (3) for the least x = least_of[k] of its faces and Q of step (11) from origin, plus slab
// (the pad padsOf finds; here two slots at a time, each in the operations of one). An empty
// slot, or one with only edge-on faces below, gets an empty box no ray meets. Done by the items
// it adds to loop: the lists and origin must outlive the loop's run.
template <class Quads, class Nodes, class Cones, class Wide>
void widenBoxes(const Quads& quads, const Nodes& nodes, const Cones& cones,
                const MeshBVH::List<float>& least_of, const float origin[3], double slab,
                Wide& wide, JointLoop& loop)
{
    wide.resize(quads.size());
    constexpr std::size_t kAhead = 8;
    const PageSpread spread((quads.size() + kQuadChunk - 1) / kQuadChunk,
                            kQuadChunk * sizeof(wide[0]));
    loop.add(spread.items(), [&quads, &nodes, &cones, &least_of, origin, slab, &wide,
                              spread](std::size_t item) {
        const std::size_t chunk = spread.chunkOf(item);
        if (chunk == spread.chunks) return;
        for (std::size_t q = chunk * kQuadChunk;
             q < std::min(quads.size(), (chunk + 1) * kQuadChunk); ++q) {
            auto& w = wide[q];
            // The slots' nodes lie far apart: asked for a few four-way nodes ahead.
            if (q + kAhead < quads.size())
                for (int k : quads[q + kAhead].node)
                    if (k >= 0) {
                        __builtin_prefetch(&nodes[k]);
                        __builtin_prefetch(&cones[k]);
                        __builtin_prefetch(&least_of[k]);
                    }
            // Two slots at a time: the operations of one slot, lane by lane.
            bool empty[4];
            D2 pad[2], lo[2][3], hi[2][3];
            for (int h = 0; h < 2; ++h) {
                int at[2];
                for (int l = 0; l < 2; ++l) {
                    const int k = quads[q].node[2 * h + l];
                    empty[2 * h + l] =
                        k < 0 || least_of[k] == std::numeric_limits<float>::infinity();
                    at[l] = empty[2 * h + l] ? 0 : k;
                }
                const auto& n0 = nodes[at[0]];
                const auto& n1 = nodes[at[1]];
                const D2 x = {double(least_of[at[0]]), double(least_of[at[1]])};
                const D2 edge = {double(cones[at[0]].edge), double(cones[at[1]].edge)};
                for (int i = 0; i < 3; ++i) {
                    lo[h][i] = D2{double(n0.lo[i]), double(n1.lo[i])};
                    hi[h][i] = D2{double(n0.hi[i]), double(n1.hi[i])};
                }
                // Q of the node (step (11)): the distance to its box's farthest corner bounds
                // |fl(a - o)| for each of its faces.
                D2 far2 = splat2(0);
                for (int i = 0; i < 3; ++i) {
                    const D2 o = splat2(double(origin[i]));
                    const D2 near = abs2(lo[h][i] - o), far = abs2(hi[h][i] - o);
                    const D2 reach = select2(near < far, far, near); // std::max(near, far)
                    far2 += reach * reach;
                }
                const D2 q_far = sqrt2(far2) * splat2(1 + 1e-6) + splat2(1e-300);
                const double u = kU;
                const D2 grown =
                    splat2(1.01) * (q_far * (splat2(u) + splat2(37.4 * u) / x) /
                                        (splat2(1.0) - splat2(6.0 * u) / x) +
                                    splat2(1.01 * u) * q_far + splat2(3.01 * u) * edge) +
                    splat2(slab) + splat2(1e-24);
                pad[h] = select2(x >= splat2(64.0 * u), grown,
                                 splat2(std::numeric_limits<double>::infinity()));
            }
            constexpr float inf = std::numeric_limits<float>::infinity();
            const V4i none = {-int(empty[0]), -int(empty[1]), -int(empty[2]), -int(empty[3])};
            for (int i = 0; i < 3; ++i) {
                const V4 down = rounded4(lo[0][i] - pad[0], lo[1][i] - pad[1], true);
                const V4 up = rounded4(hi[0][i] + pad[0], hi[1][i] + pad[1], false);
                w.lo[i] = (V4)((none & (V4i)splat(inf)) | (~none & (V4i)down));
                w.hi[i] = (V4)((none & (V4i)splat(-inf)) | (~none & (V4i)up));
            }
        }
    });
}

// The pads of the slots as widenBoxes would widen them, for boxes widened in float as a ray
// meets them (slotBoxes): raised by u (M + pad) with M = magnitude, the largest |coordinate| of
// any box, so that the float widening's rounding still leaves the box holding the exact one;
// -infinity for an empty slot (an empty box, whatever its plain box), infinity where no pad
// is proven (the whole space). Kept as codes into the view's table pad_of, each the least pad
// of the table at or above the slot's: a larger pad only skips less.
template <class Quads, class Cones, class XOf, class QOf>
void padsOf(const Quads& quads, const Cones& cones, const MeshBVH::List<float>& least_of,
            const XOf& x_of, const QOf& q_of, double slab, double magnitude, MeshBVH::View& view)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::vector<float> pads(4 * quads.size());
    float least = inf;
    for (std::size_t q = 0; q < quads.size(); ++q)
        for (int slot = 0; slot < 4; ++slot) {
            const int k = quads[q].node[slot];
            float stored = -inf;
            if (k >= 0 && least_of[k] != inf) {
                const double x = x_of(k), u = kU, q_far = q_of(k);
                stored = inf;
                if (x >= 64.0 * u) {
                    const double pad =
                        1.01 * (q_far * (u + 37.4 * u / x) / (1.0 - 6.0 * u / x) +
                                1.01 * u * q_far + 3.01 * u * double(cones[k].edge)) +
                        slab + 1e-24;
                    stored = roundUp((pad + u * magnitude + 1e-38) * (1 + 4 * u));
                    least = std::min(least, stored);
                }
            }
            pads[4 * q + slot] = stored;
        }
    // The table: rounded up, so that pad_of[1] is the least pad itself and it never falls.
    float* table = view.pad_of;
    table[0] = -inf;
    table[255] = inf;
    for (int c = 1; c < 255; ++c)
        table[c] = least == inf ? inf : roundUp(double(least) * std::exp2((c - 1) / 16.0));
    // Each code from a guess by the float's bits read as a number (its base-2 logarithm to
    // within 0.09, times 2^23, plus a constant), then moved to the least entry at or above.
    const auto bits = [](float x) {
        std::int32_t b;
        std::memcpy(&b, &x, sizeof b);
        return static_cast<float>(b) * (16.0f / 8388608.0f);
    };
    const float base = bits(least);
    view.pads.resize(quads.size());
    for (std::size_t q = 0; q < quads.size(); ++q)
        for (int slot = 0; slot < 4; ++slot) {
            const float pad = pads[4 * q + slot];
            if (pad == -inf) {
                view.pads[q].slot[slot] = 0;
                continue;
            }
            const float guess = bits(pad) - base;
            int c = !(guess > 0) ? 1 : guess >= 254 ? 255 : 1 + static_cast<int>(guess);
            while (c < 255 && table[c] < pad)
                ++c;
            while (c > 1 && table[c - 1] >= pad)
                --c;
            view.pads[q].slot[slot] = static_cast<std::uint8_t>(c);
        }
}

} // namespace

const MeshBVH::PlainBoxes& MeshBVH::plainBoxes() const
{
    std::call_once(plain_once, [&] {
        auto boxes = std::make_unique<PlainBoxes>();
        boxes->boxes.resize(quads.size());
        for (std::size_t q = 0; q < quads.size(); ++q)
            for (int slot = 0; slot < 4; ++slot) {
                const int k = quads[q].node[slot];
                for (int i = 0; i < 3; ++i) {
                    boxes->boxes[q].lo[i][slot] =
                        k < 0 ? std::numeric_limits<float>::infinity() : nodes[k].lo[i];
                    boxes->boxes[q].hi[i][slot] =
                        k < 0 ? -std::numeric_limits<float>::infinity() : nodes[k].hi[i];
                }
            }
        plain = std::move(boxes);
    });
    return *plain;
}

std::size_t MeshBVH::viewBytes(const View& v)
{
    const auto bytes = [](const auto& list) { return list.capacity() * sizeof(list[0]); };
    return sizeof(View) + bytes(v.wide) + bytes(v.pads) + bytes(v.edge_on) + bytes(v.groups) +
           v.cells.bytes() + bytes(v.cell_bands) + bytes(v.loose) + bytes(v.loose_groups) +
           bytes(v.records) + bytes(v.cell_faces) + bytes(v.band_start);
}

MeshBVH::ViewTable::Held MeshBVH::viewFor(const float origin[3], double far_corner) const
{
    // Each view costs a pass over all faces; rays from ever new origins do without.
    return views.hold(origin, [&](View* view, bool many) {
        view->many = many;
        // Per node, the least x = cosine * g of (2) and (3) over its faces not seen edge-on.
        List<float> least_of(nodes.size());

        // The box of a face's corners widened by pad (and by u l1, as b and c are known here
        // only through the rounded e1 and e2, and the double arithmetic's own rounding).
        const auto boxOf = [&](const Lane& lane, double pad, double lo[3], double hi[3]) {
            for (int i = 0; i < 3; ++i) {
                const double a = lane.packet->a[i][lane.lane];
                const double b = a - double(lane.packet->e1[i][lane.lane]);
                const double c = a - double(lane.packet->e2[i][lane.lane]);
                const double widen =
                    pad + 1.01 * kU * lane.c.edge + 1e-12 * (std::fabs(a) + far_corner);
                lo[i] = std::min(a, std::min(b, c)) - widen;
                hi[i] = std::max(a, std::max(b, c)) + widen;
            }
        };
        // Each edge-on face gets its widened box and its kind as it is set apart. Filed by the
        // directions into their box (kBoxed); without a box of their own but with a thin band
        // of cosines, filed under the cells of one level whose directions meet that band
        // (kThin, step (9), found from the coarsest level down, as a cell's directions hold
        // those of its four below); the rest tested by every ray (kApart).
        enum Kind : char { kBoxed, kThin, kApart };
        struct Apart {
            Lane lane;
            Kind kind;
        };
        const auto classify = [&](Lane& lane) {
            const double pad = padFor(lane.c.least, lane.c.sliver, lane.c.edge, lane.q);
            double lo[3], hi[3];
            boxOf(lane, pad, lo, hi);
            // The box of step (12), and whether the origin lies in either.
            double dir_lo[3], dir_hi[3];
            boxOf(lane, directionPadFor(lane.c.least, lane.c.sliver, lane.c.edge, lane.q), dir_lo,
                  dir_hi);
            bool inside = true;
            for (int i = 0; i < 3; ++i)
                inside = inside && std::min(lo[i], dir_lo[i]) <= origin[i] &&
                         origin[i] <= std::max(hi[i], dir_hi[i]);
            for (int i = 0; i < 3; ++i) {
                lane.lo[i] = std::isfinite(pad) ? lo[i] : -std::numeric_limits<double>::infinity();
                lane.hi[i] = std::isfinite(pad) ? hi[i] : std::numeric_limits<double>::infinity();
            }
            // With the origin inside the box an accepted t of 0 names the origin itself, in
            // every direction. (A view with such a face has a level or more of cells, so one
            // to file it by its band on.)
            if (!std::isfinite(pad) || inside) {
                lane.near = 0;
                return !(lane.c.most < kThinBand) ? kApart : kThin;
            }
            double gap2 = 0;
            for (int i = 0; i < 3; ++i) {
                const double gap = std::max(std::max(lo[i] - origin[i], origin[i] - hi[i]), 0.0);
                gap2 += gap * gap;
            }
            lane.near = std::sqrt(gap2) * (1 - 1e-12);
            return kBoxed;
        };

        // The edge-on faces from the last leaf back to the first.
        std::vector<std::vector<Apart>> edge_on = leastPerNode<Apart>(
            nodes, packets, true, least_of,
            [&](std::size_t k) {
                if (!many) return -1.0;
                double q;
                const double x = coneX(static_cast<int>(k), origin, q) * (1 - 1e-12);
                if (!(x >= kConeX)) return -1.0;
                return x;
            },
            [&](const Packet& packet, std::vector<Apart>& apart) {
                // Each face's own x (step (11)): the pad of (3) for its least cosine times its
                // own g, with its own Q: |fl(a - o)| <= (1 + u) |a - o|.
                double x[4], q_face[4], xs[4];
                packetX(packet, origin, x, q_face, xs);
                double least = std::numeric_limits<double>::infinity();
                for (int lane = 0; lane < 4; ++lane) {
                    if (packet.face[lane] < 0) continue;
                    if (xs[lane] < (many ? kManyEdgeOn : kEdgeOn)) {
                        float a[3], e1[3], e2[3];
                        for (int i = 0; i < 3; ++i) {
                            a[i] = packet.a[i][lane];
                            e1[i] = packet.e1[i][lane];
                            e2[i] = packet.e2[i][lane];
                        }
                        Apart face{Lane{&packet,
                                        lane,
                                        faceCosines(a, e1, e2, origin, q_face[lane]),
                                        0.0,
                                        q_face[lane],
                                        {},
                                        {}},
                                   kBoxed};
                        face.kind = classify(face.lane);
                        apart.push_back(face);
                        continue;
                    }
                    least = std::min(least, x[lane]);
                }
                return least;
            });

        double o_max = 0;
        for (int i = 0; i < 3; ++i)
            o_max = std::max(o_max, std::fabs(double(origin[i])));
        const double slab = 5.0 * kU * (magnitude + 2.0 * far_corner + o_max);
        // Each slot's box, straight from its binary node; for one of many origins only its pad
        // (a sixth of the memory; the plain boxes are the mesh's, made once).
        const auto x_of = [&](int k) { return double(least_of[k]); };
        // Q of a node (step (11)): the distance to its box's farthest corner bounds
        // |fl(a - o)| for each of its faces.
        const auto q_of = [&](int k) {
            double far2 = 0;
            for (int i = 0; i < 3; ++i) {
                const double reach = std::max(std::fabs(double(nodes[k].lo[i]) - origin[i]),
                                              std::fabs(double(nodes[k].hi[i]) - origin[i]));
                far2 += reach * reach;
            }
            return std::sqrt(far2) * (1 + 1e-6) + 1e-300;
        };
        // The widened boxes are made beside the filing of the edge-on faces, below.
        if (many) {
            plainBoxes();
            padsOf(quads, cones, least_of, x_of, q_of, slab, magnitude, *view);
            least_of = List<float>();
        }

        // The edge-on faces: those with a pad of step (3) are filed by the directions from
        // the origin to their box widened by it; the rest are tested by every ray.
        std::size_t edge_on_count = 0;
        for (const std::vector<Apart>& piece : edge_on)
            edge_on_count += piece.size();
        std::vector<std::pair<int, int>> entries; // (cell, index in filed)
        view->levels = levelsFor(edge_on_count);
        const int band_level = std::min(view->levels - 1, kBandLevel);
        std::vector<std::size_t> counts(3 * edge_on.size() + 3, 0);
        for (std::size_t piece = 0; piece < edge_on.size(); ++piece)
            for (const Apart& face : edge_on[piece])
                ++counts[3 * (piece + 1) + std::size_t(face.kind)];
        // Where each piece's faces of each kind start: the boxed ones, then the thin ones
        // in filed, the rest in apart.
        for (std::size_t k = 3; k < counts.size(); ++k)
            counts[k] += counts[k - 3];
        const std::size_t boxed = counts[3 * edge_on.size() + kBoxed];
        // Made without writing them (each lane is copied in below, on all threads).
        MeshBVH::List<Lane> filed(boxed + counts[3 * edge_on.size() + kThin]),
            apart(counts[3 * edge_on.size() + kApart]);
        parallelFor(edge_on.size(), [&](std::size_t piece) {
            std::size_t at[3] = {counts[3 * piece + kBoxed], boxed + counts[3 * piece + kThin],
                                 counts[3 * piece + kApart]};
            for (const Apart& face : edge_on[piece])
                (face.kind == kApart ? apart : filed)[at[int(face.kind)]++] = face.lane;
        });
        edge_on = std::vector<std::vector<Apart>>();
        const std::size_t band_budget =
            std::max(kFaceCells, kBandCells / std::max<std::size_t>(1, filed.size() - boxed));
        // The cells of each filed face, in small chunks side by side, handed out from the last
        // (the faces filed by their band alone, each many times the work of one with a box).
        constexpr std::size_t kFileChunk = 16;
        std::vector<std::vector<std::pair<int, int>>> chunk_entries(
            (filed.size() + kFileChunk - 1) / kFileChunk);
        // The filing first (the costly faces first), then the widened boxes and the faces
        // tested by every ray: those fill in while the filing's last chunks run.
        JointLoop loop;
        // Per cell of the view's levels its number of filed faces, then where its run of them
        // starts, and a bit per cell that lists any: made without a first write, cleared in
        // this loop (in the view of one of many origins, later and only where needed).
        const int cell_count = levelOffset(view->levels);
        std::unique_ptr<std::atomic<int>[]> at(new std::atomic<int>[std::size_t(cell_count)]);
        std::vector<std::atomic<std::uint64_t>> listed((cell_count + 63) / 64);
        const auto clearCells = [&at](std::size_t first, std::size_t end) {
            for (std::size_t k = first; k < end; ++k)
                at[k].store(0, std::memory_order_relaxed);
        };
        constexpr std::size_t kClearChunk = 65536;
        if (!many)
            loop.add((std::size_t(cell_count) + kClearChunk - 1) / kClearChunk,
                     [&](std::size_t chunk) {
                         clearCells(chunk * kClearChunk,
                                    std::min(std::size_t(cell_count), (chunk + 1) * kClearChunk));
                     });
        loop.add(chunk_entries.size(), [&](std::size_t item) {
            const std::size_t chunk = chunk_entries.size() - 1 - item;
            // Gathered apart, then moved in: neighbouring chunks' lists share cache lines.
            std::vector<std::pair<int, int>> list;
            Filing filing;
            for (std::size_t k = chunk * kFileChunk;
                 k < std::min(filed.size(), (chunk + 1) * kFileChunk); ++k) {
                const Lane& lane = filed[k];
                const bool box = k < boxed;
                // By the directions into the box of step (12), thinner than the face's own.
                double lo[3], hi[3];
                if (box)
                    boxOf(lane, directionPadFor(lane.c.least, lane.c.sliver, lane.c.edge, lane.q),
                          lo, hi);
                fileByDirection(box ? lo : nullptr, box ? hi : nullptr, origin, lane.c.normal,
                                lane.c.least, lane.c.most, view->levels, box ? 0 : band_level,
                                box ? kFaceCells : band_budget, list, static_cast<int>(k), filing);
            }
            chunk_entries[chunk] = std::move(list);
        });
        if (!many) widenBoxes(quads, nodes, cones, least_of, origin, slab, view->wide, loop);
        groupEdgeOn(apart, slab, view->edge_on, view->groups, loop);
        loop.run();
        least_of = List<float>();
        std::size_t entry_count = 0;
        for (const auto& list : chunk_entries)
            entry_count += list.size();
        // The faces of each cell (a run of order), nearest first, equally near ones in the
        // order of filed: a ray stops at the first packet whose nearest face lies beyond its
        // best hit (the order of testing never changes the answer). In the view of one of many
        // origins (made beside many others), few faces for many cells are sorted whole, with no
        // list over all cells (it would be most of the memory the view asks for and gives
        // back); else they are counted out by cell, then each cell sorted, on all threads.
        struct Run {
            int cell, first, end;
        };
        std::vector<Run> runs;
        std::vector<int> order(entry_count);
        const auto nearer = [&](int a, int b) { return filed[a].near < filed[b].near; };
        const bool sorted = many && entry_count * 16 < static_cast<std::size_t>(cell_count);
        // Counted and placed from the chunks' lists side by side: a cell's faces then come in
        // any order, and are sorted below by distance and then by their order in filed, which
        // is the order they were filed in. The counting runs beside the grouping of filed.
        constexpr std::size_t kListsPerItem = 64;
        const std::size_t items = (chunk_entries.size() + kListsPerItem - 1) / kListsPerItem;
        const auto eachEntry = [&](std::size_t item, const auto& f) {
            for (std::size_t c = item * kListsPerItem;
                 c < std::min(chunk_entries.size(), (item + 1) * kListsPerItem); ++c)
                for (const auto& e : chunk_entries[c])
                    f(e);
        };
        if (many && !sorted) clearCells(0, std::size_t(cell_count));
        if (!sorted)
            loop.add(items, [&](std::size_t item) {
                eachEntry(item, [&](const std::pair<int, int>& e) {
                    if (at[e.first].fetch_add(1, std::memory_order_relaxed) == 0)
                        listed[e.first / 64].fetch_or(std::uint64_t(1) << (e.first % 64),
                                                      std::memory_order_relaxed);
                });
            });
        if (many)
            groupEdgeOn(filed, slab, view->loose, view->loose_groups, loop, &view->records,
                        packets.data());
        else
            groupEdgeOn(filed, slab, view->loose, view->loose_groups, loop);
        loop.run();
        if (sorted) {
            for (const auto& list : chunk_entries)
                entries.insert(entries.end(), list.begin(), list.end());
            std::sort(entries.begin(), entries.end(),
                      [&](const std::pair<int, int>& a, const std::pair<int, int>& b) {
                          if (a.first != b.first) return a.first < b.first;
                          if (nearer(a.second, b.second) || nearer(b.second, a.second))
                              return nearer(a.second, b.second);
                          return a.second < b.second;
                      });
            for (std::size_t k = 0; k < entries.size(); ++k) {
                order[k] = entries[k].second;
                if (k == 0 || entries[k].first != entries[k - 1].first)
                    runs.push_back(Run{entries[k].first, static_cast<int>(k), 0});
                runs.back().end = static_cast<int>(k) + 1;
            }
        } else {
            // Only the cells that list faces, in cell order.
            int start = 0;
            for (std::size_t w = 0; w < listed.size(); ++w)
                for (std::uint64_t bits = listed[w].load(std::memory_order_relaxed); bits;
                     bits &= bits - 1) {
                    const int k = static_cast<int>(64 * w) + __builtin_ctzll(bits);
                    const int count = at[k].load(std::memory_order_relaxed);
                    runs.push_back(Run{k, start, start + count});
                    at[k].store(start, std::memory_order_relaxed);
                    start += count;
                }
            parallelFor(items, [&](std::size_t item) {
                eachEntry(item, [&](const std::pair<int, int>& e) {
                    order[at[e.first].fetch_add(1, std::memory_order_relaxed)] = e.second;
                });
            });
        }
        chunk_entries = std::vector<std::vector<std::pair<int, int>>>();
        entries = std::vector<std::pair<int, int>>();
        // Per cell where its bands start; in the view of one of many origins, where its places
        // start (small cells) and where its bands start (the others).
        const auto banded = [&](const Run& run) {
            return !many || run.end - run.first >= MeshBVH::View::kBandedCell;
        };
        std::vector<int> cell_start(runs.size() + 1, 0), band_start(runs.size() + 1, 0);
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const int faces = runs[r].end - runs[r].first;
            band_start[r + 1] = band_start[r] + (banded(runs[r]) ? packetsFor(faces) : 0);
            cell_start[r + 1] = cell_start[r] + (banded(runs[r]) ? 0 : faces);
        }
        view->cell_bands.resize(band_start.back());
        if (many) view->cell_faces.resize(cell_start.back());
        view->cells.occupied.assign((cell_count + 63) / 64, 0);
        view->cells.rank.assign(view->cells.occupied.size(), 0);
        view->cells.start = many ? cell_start : band_start;
        if (many) view->band_start = band_start;
        for (std::size_t w = 0, r = 0; w < view->cells.rank.size(); ++w) {
            while (r < runs.size() && runs[r].cell < static_cast<int>(64 * w))
                ++r;
            view->cells.rank[w] = static_cast<int>(r);
        }
        for (const Run& run : runs) {
            view->cells.occupied[run.cell / 64] |= std::uint64_t(1) << (run.cell % 64);
            int level = 0;
            while (levelOffset(level + 1) <= run.cell)
                ++level;
            view->used_levels |= 1 << level;
        }
        // Runs in small chunks (a cell may hold many faces), a large page of bands apart.
        constexpr std::size_t kRunChunk = 128;
        const std::size_t run_chunks = (runs.size() + kRunChunk - 1) / kRunChunk;
        const PageSpread spread(run_chunks, view->cell_bands.size() * sizeof(MeshBVH::View::Band) /
                                                std::max<std::size_t>(1, run_chunks));
        parallelFor(spread.items(), [&](std::size_t item) {
            const std::size_t chunk = spread.chunkOf(item);
            if (chunk == spread.chunks) return;
            for (std::size_t r = chunk * kRunChunk;
                 r < std::min(runs.size(), (chunk + 1) * kRunChunk); ++r) {
                const Run& run = runs[r];
                if (!sorted)
                    std::sort(
                        order.begin() + run.first, order.begin() + run.end,
                        [&](int a, int b) { return nearer(a, b) || (!nearer(b, a) && a < b); });
                if (!banded(run)) {
                    std::copy(order.begin() + run.first, order.begin() + run.end,
                              view->cell_faces.begin() + cell_start[r]);
                    continue;
                }
                // Each face's lanes copied from loose (or its record).
                for (int f = run.first; f < run.end; f += 4) {
                    MeshBVH::View::Band& b = view->cell_bands[band_start[r] + (f - run.first) / 4];
                    const int count = std::min(4, run.end - f);
                    if (many)
                        bandFromRecords(view->records, &order[f], count, b);
                    else
                        bandFromLoose(view->loose, &order[f], count, b);
                }
            }
        });
    });
}

void MeshBVH::fileDirections(const double* lo, const double* hi, const float o[3],
                             const double normal[3], double least, double most,
                             std::vector<int>& cells)
{
    static_assert(kDirectionLevels == kLevels, "the levels the lookups know");
    std::vector<std::pair<int, int>> entries;
    Filing filing;
    fileByDirection(lo, hi, o, normal, least, most, kLevels, lo ? 0 : kBandLevel,
                    lo ? kFaceCells : 4 * kFaceCells, entries, 0, filing);
    for (const auto& e : entries)
        cells.push_back(e.first);
}

int MeshBVH::directionCell(const float d[3], int level)
{
    int m = 0;
    if (std::fabs(d[1]) > std::fabs(d[m])) m = 1;
    if (std::fabs(d[2]) > std::fabs(d[m])) m = 2;
    const int face = 2 * m + (d[m] < 0 ? 1 : 0);
    const float x = d[m == 0 ? 1 : 0] / d[m];
    const float y = d[m == 2 ? 1 : 2] / d[m];
    const int n = 1 << level;
    return levelOffset(level) + (face * n + cellOf(y, n)) * n + cellOf(x, n);
}

int MeshBVH::directionCells()
{
    return levelOffset(kLevels);
}

const MeshBVH::DirectionView* MeshBVH::directionViewFor(const float dir[3]) const
{
    if (quads.empty()) return nullptr;
    return direction_views.find(dir, [&](DirectionView* view, bool) {
        double length = 0;
        for (int i = 0; i < 3; ++i)
            length += double(dir[i]) * double(dir[i]);
        length = std::sqrt(length);
        double unit[3];
        for (int i = 0; i < 3; ++i)
            unit[i] = double(dir[i]) / length;

        // Per leaf, the least x = cosine * g of its faces not seen edge-on; those are gathered.
        List<float> least_of(nodes.size());
        using Apart = std::pair<const Packet*, int>;
        // A face's x, or infinity for one set apart.
        const auto faceX = [&](const Packet& packet, int lane, std::vector<Apart>& apart) {
            double e1[3], e2[3];
            for (int i = 0; i < 3; ++i) {
                e1[i] = packet.e1[i][lane];
                e2[i] = packet.e2[i][lane];
            }
            const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                 e1[0] * e2[1] - e1[1] * e2[0]};
            const double norm = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            const double c = std::fabs(n[0] * unit[0] + n[1] * unit[1] + n[2] * unit[2]) / norm;
            const double low = c * (1 - 1e-9) - 1e-12;
            const double l1 = std::max(std::fabs(e1[0]) + std::fabs(e1[1]) + std::fabs(e1[2]),
                                       std::fabs(e2[0]) + std::fabs(e2[1]) + std::fabs(e2[2]));
            // The x of step (3) for this face: its cosine times its g.
            const double x = low * (norm / (l1 * l1)) * (1 - 1e-9);
            if (!(x >= kLeastX)) {
                apart.push_back({&packet, lane});
                return std::numeric_limits<double>::infinity();
            }
            return x;
        };
        std::vector<Apart> edge_on;
        for (const std::vector<Apart>&piece : leastPerNode<Apart>(
                 nodes, packets, false, least_of, [](std::size_t) { return -1.0; },
                 [&](const Packet&packet, std::vector<Apart>&apart) {
                     double least = std::numeric_limits<double>::infinity();
                     for (int lane = 0; lane < 4; ++lane)
                         if (packet.face[lane] >= 0)
                             least = std::min(least, faceX(packet, lane, apart));
                     return least;
                 }))
            edge_on.insert(edge_on.end(), piece.begin(), piece.end());

        // Per slot the pad's growth with Q and, for the whole view, its part that does not
        // grow (see DirectionView), both raised for the float arithmetic of the walk.
        plainBoxes();
        const double u = kU;
        view->base = roundUp((1.01 * 3.01 * u * double(cones[0].edge) + 10.0 * u * magnitude +
                              u * magnitude + 1e-37) *
                             (1 + 1e-6));
        view->slopes.resize(4 * quads.size());
        const SlopeCodes& codes = slopeCodes();
        parallelFor((quads.size() + kNodeChunk - 1) / kNodeChunk, [&](std::size_t chunk) {
            for (std::size_t q = chunk * kNodeChunk;
                 q < std::min(quads.size(), (chunk + 1) * kNodeChunk); ++q)
                for (int slot = 0; slot < 4; ++slot) {
                    const int k = quads[q].node[slot];
                    float stored = -std::numeric_limits<float>::infinity(); // an empty box
                    if (k >= 0 && least_of[k] != std::numeric_limits<float>::infinity()) {
                        const double x = double(least_of[k]);
                        stored = std::numeric_limits<float>::infinity(); // the whole space
                        if (x >= 64.0 * u)
                            stored = roundUp(
                                (1.01 * ((u + 37.4 * u / x) / (1.0 - 6.0 * u / x) + 1.01 * u) +
                                 15.0 * u) *
                                (1 + 1e-6));
                    }
                    view->slopes[4 * q + std::size_t(slot)] = codes.code(stored);
                }
        });

        // The edge-on faces, four to a packet.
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
    });
}

bool MeshBVH::directionReach(const float dir[3], double lo[3], double hi[3], double& slope,
                             double& base, std::vector<int>& apart, std::size_t most) const
{
    if (!usable) return false;
    const DirectionView* view = directionViewFor(dir);
    if (!view) return false;
    // The root's slots hold every face the view keeps in the tree.
    slope = 0;
    for (int slot = 0; slot < 4; ++slot)
        slope = std::max(slope, double(slopeCodes().value[view->slopes[std::size_t(slot)]]));
    if (!(slope < std::numeric_limits<double>::infinity())) return false;
    base = view->base;
    for (int i = 0; i < 3; ++i) {
        lo[i] = box_lo[i];
        hi[i] = box_hi[i];
    }
    apart.clear();
    for (const List<Packet>* list : {&view->edge_on, &always})
        for (const Packet& p : *list)
            for (int f : p.face)
                if (f >= 0) apart.push_back(f);
    return apart.size() <= most;
}
