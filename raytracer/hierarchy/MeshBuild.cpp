// The mesh hierarchy's build: faces sorted into kept, thin and dropped ones, a binned
// surface area tree built in parallel subtrees, the cones of step (4) of ErrorBounds.cpp and
// the four-way nodes.

#include "MeshBVHParts.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

using namespace meshbvh;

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
    views.giveBack(std::max(kViewBytes, kViewShare * memoryBytes()), &MeshBVH::viewBytes);
}

std::size_t MeshBVH::memoryBytes() const
{
    return nodes.capacity() * sizeof(Node) + quads.capacity() * sizeof(Quad) +
           cones.capacity() * sizeof(Cone) +
           (packets.capacity() + always.capacity()) * sizeof(Packet);
}

namespace {

// A binary tree over a range of faces, built by binned surface area heuristic. Nodes refer
// to each other by index within the tree; a leaf (count > 0) holds the faces [first, first +
// count).
struct Subtree {
    struct Item {
        float lo[3], hi[3];
        int first, count;
    };
    MeshBVH::List<Item> nodes;
    int packets = 0; // packets of the leaves other than node 0
};

// A range of faces with what is known of it before it is split: the box of its faces and
// the box of their centres (both come from the pass that made the range).
struct Span {
    int begin, end;
    Box4 box, centres;
};

// Per axis and bin of face centres, the count and box of the faces.
struct Bins {
    Box4 box[3][kBins];
    int count[3][kBins] = {};
    void add(const Bins& other)
    {
        for (int axis = 0; axis < 3; ++axis)
            for (int bin = 0; bin < kBins; ++bin) {
                count[axis][bin] += other.count[axis][bin];
                box[axis][bin].grow(other.box[axis][bin]);
            }
    }
};

// How a span's centres map to bins: bin = (centre - low) * scale on each axis, scale 0 on an
// axis where all centres coincide.
struct Binning {
    V4 low, scale;
    explicit Binning(const Box4& centres) : low(centres.lo), scale(splat(0.0f))
    {
        for (int axis = 0; axis < 3; ++axis) {
            const double extent = double(centres.hi[axis]) - double(centres.lo[axis]);
            scale[axis] = extent > 0 ? static_cast<float>(kBins / extent * (1 - 1e-6)) : 0.0f;
        }
    }
    // The bins of a face centre on the three axes (lanes 0 to 2).
    V4i of(V4 centre) const
    {
        V4i bin = __builtin_convertvector((centre - low) * scale, V4i);
        bin &= ~(bin >> 31); // below 0 (never more than rounding) to 0
        const V4i over = bin > kBins - 1;
        return (bin & ~over) | ((kBins - 1) & over);
    }
    void fill(const FaceBox* faces, int count, Bins& bins) const
    {
        if (count < 256) {
            fillFrom(faces, count, 1, bins);
            return;
        }
        // Neighbouring faces mostly share their bins: two sets of bins, each taking every
        // other face, do not wait on each other's updates.
        Bins odd;
        fillFrom(faces, (count + 1) / 2, 2, bins);
        fillFrom(faces + 1, count / 2, 2, odd);
        bins.add(odd);
    }

  private:
    void fillFrom(const FaceBox* faces, int count, int stride, Bins& bins) const
    {
        for (int k = 0; k < count; ++k) {
            const FaceBox& f = faces[k * stride];
            const V4i bin = of(centreOf(f));
            for (int axis = 0; axis < 3; ++axis) {
                ++bins.count[axis][bin[axis]];
                bins.box[axis][bin[axis]].grow(f.lo, f.hi);
            }
        }
    }
};

// The bins of a piece of a range at the top of the tree, with the box of the face centres in
// each bin: a plane's halves then know their boxes and the boxes of their centres from the
// bins alone, and the pass that moves the faces to their halves can bin them for the next
// level.
struct TopBins {
    Bins bins;
    Box4 centres[3][kBins];
    void add(const Binning& binning, const FaceBox& f, V4 centre)
    {
        const V4i bin = binning.of(centre);
        for (int axis = 0; axis < 3; ++axis) {
            ++bins.count[axis][bin[axis]];
            bins.box[axis][bin[axis]].grow(f.lo, f.hi);
            centres[axis][bin[axis]].grow(centre, centre);
        }
    }
    void add(const TopBins& other)
    {
        bins.add(other.bins);
        for (int axis = 0; axis < 3; ++axis)
            for (int bin = 0; bin < kBins; ++bin)
                centres[axis][bin].grow(other.centres[axis][bin]);
    }
};

// What becomes of a span: a leaf, two halves on either side of a plane between bins (faces
// whose centre's bin on axis is at most bin go left), or two halves at the median centre.
struct Cut {
    enum Kind { kLeaf, kPlane, kMedian } kind = kLeaf;
    int axis = -1, bin = 0;
};

// Whether a span should be binned before its cut is chosen (else it is a leaf or halved at
// the median without looking further).
bool wantsBins(const Span& span, int depth)
{
    return span.end - span.begin > 4 && depth < kMedianDepth && span.box.area() > 0;
}

// The cheapest plane among kBins - 1 per axis (bins as wantsBins asked for, else null); a
// leaf when that is no cheaper than keeping the faces together.
Cut choose(const Span& span, int depth, const Binning& binning, const Bins* bins)
{
    Cut cut;
    const int count = span.end - span.begin;
    if (count <= 4) return cut;
    double best_cost = std::numeric_limits<double>::infinity();
    if (bins && depth < kMedianDepth) {
        // The cost grows with raw = left area * packets + right area * packets, so only a
        // raw no larger than the best one's can give a lower cost.
        const double parent_area = span.box.area();
        double best_raw = std::numeric_limits<double>::infinity();
        for (int axis = 0; axis < 3; ++axis) {
            if (binning.scale[axis] == 0) continue;
            // A plane after an empty bin costs what the plane before it costs, and an earlier
            // plane wins ties: only planes after the bins that hold faces count.
            int used[kBins], m = 0;
            for (int b = 0; b < kBins; ++b)
                if (bins->count[axis][b] > 0) used[m++] = b;
            double right_area[kBins];
            int right_count[kBins];
            Box4 acc;
            int n = 0;
            for (int j = m - 1; j > 0; --j) {
                acc.grow(bins->box[axis][used[j]]);
                n += bins->count[axis][used[j]];
                right_area[j] = acc.area();
                right_count[j] = n;
            }
            acc = Box4();
            n = 0;
            for (int j = 0; j < m - 1; ++j) {
                acc.grow(bins->box[axis][used[j]]);
                n += bins->count[axis][used[j]];
                const double raw =
                    acc.area() * packetsFor(n) + right_area[j + 1] * packetsFor(right_count[j + 1]);
                if (!(raw <= best_raw)) continue;
                const double cost = 1.0 + 2.0 * raw / parent_area;
                if (cost < best_cost) {
                    best_cost = cost;
                    best_raw = raw;
                    cut.axis = axis;
                    cut.bin = used[j];
                }
            }
        }
        if (count <= kLeafFaces && 2.0 * packetsFor(count) <= best_cost) return cut;
    }
    if (cut.axis >= 0) {
        cut.kind = Cut::kPlane;
        return cut;
    }
    // No usable plane: halve at the median of the widest centre extent.
    cut.kind = Cut::kMedian;
    cut.axis = 0;
    for (int i = 1; i < 3; ++i)
        if (span.centres.hi[i] - span.centres.lo[i] >
            span.centres.hi[cut.axis] - span.centres.lo[cut.axis])
            cut.axis = i;
    return cut;
}

// The boxes of faces and of their centres, grown face by face.
struct Gather {
    Box4 box, centres;
    void add(const FaceBox& f, V4 centre)
    {
        box.grow(f.lo, f.hi);
        centres.grow(centre, centre);
    }
    void add(const Gather& other)
    {
        box.grow(other.box);
        centres.grow(other.centres);
    }
};

// Halves faces[0, count) at the median centre on axis, in place; left and right gather the
// halves. Returns the count of the left half.
int halveAtMedian(FaceBox* faces, int count, int axis, Gather& left, Gather& right)
{
    const int middle = count / 2;
    std::nth_element(faces, faces + middle, faces + count,
                     [axis](const FaceBox& x, const FaceBox& y) {
                         return centreOf(x)[axis] < centreOf(y)[axis];
                     });
    for (int k = 0; k < count; ++k)
        (k < middle ? left : right).add(faces[k], centreOf(faces[k]));
    return middle;
}

// Builds the binary tree below a span, one split after another on this thread.
void buildSubtree(FaceBox* boxes, const Span& root, int depth, Subtree& tree)
{
    struct Task {
        int node, depth;
        Span span;
    };
    std::vector<Task> tasks;
    tree.nodes.reserve(static_cast<std::size_t>(root.end - root.begin) * 2 / 3 + 2);
    tree.nodes.push_back(Subtree::Item{});
    tasks.push_back(Task{0, depth, root});
    while (!tasks.empty()) {
        const Task t = tasks.back();
        tasks.pop_back();
        const Span& span = t.span;
        const Binning binning(span.centres);
        Cut cut;
        if (wantsBins(span, t.depth)) {
            Bins bins;
            binning.fill(boxes + span.begin, span.end - span.begin, bins);
            cut = choose(span, t.depth, binning, &bins);
        } else {
            cut = choose(span, t.depth, binning, nullptr);
        }
        Subtree::Item& item = tree.nodes[t.node];
        for (int i = 0; i < 3; ++i) {
            item.lo[i] = span.box.lo[i];
            item.hi[i] = span.box.hi[i];
        }
        if (cut.kind == Cut::kLeaf) {
            item.first = span.begin;
            item.count = span.end - span.begin;
            if (t.node != 0) tree.packets += packetsFor(item.count);
            continue;
        }

        // Split in place, gathering both halves' boxes on the way.
        Gather left, right;
        int middle;
        if (cut.kind == Cut::kPlane) {
            const int axis = cut.axis, last = cut.bin;
            int i = span.begin, j = span.end; // [begin, i) left, [j, end) right
            for (;;) {
                for (; i < j; ++i) {
                    const V4 c = centreOf(boxes[i]);
                    if (binning.of(c)[axis] > last) break;
                    left.add(boxes[i], c);
                }
                for (; i < j; --j) {
                    const V4 c = centreOf(boxes[j - 1]);
                    if (binning.of(c)[axis] <= last) break;
                    right.add(boxes[j - 1], c);
                }
                if (i >= j) break;
                // boxes[i] goes right, boxes[j - 1] left.
                right.add(boxes[i], centreOf(boxes[i]));
                left.add(boxes[j - 1], centreOf(boxes[j - 1]));
                std::swap(boxes[i], boxes[j - 1]);
                ++i;
                --j;
            }
            middle = i;
        } else {
            middle = span.begin + halveAtMedian(boxes + span.begin, span.end - span.begin, cut.axis,
                                                left, right);
        }
        const int first = static_cast<int>(tree.nodes.size());
        item.first = first;
        item.count = 0;
        tree.nodes.push_back(Subtree::Item{});
        tree.nodes.push_back(Subtree::Item{});
        tasks.push_back(
            Task{first + 1, t.depth + 1, Span{middle, span.end, right.box, right.centres}});
        tasks.push_back(Task{first, t.depth + 1, Span{span.begin, middle, left.box, left.centres}});
    }
}

} // namespace

void MeshBVH::build(const std::vector<Vector3f>& vertices, const std::vector<Trig>& triangles)
{
    // The largest coordinate (the bounds hold up to 2^40; a mesh beyond that is left to the
    // loop), and the faces sorted: never hit, tested always, or kept in the hierarchy. Chunks
    // of vertices and of faces go side by side; then the kept faces are laid out in file
    // order.
    constexpr std::size_t kChunk = 1 << 14;
    const std::size_t vertex_chunks = (vertices.size() + kChunk - 1) / kChunk;
    std::vector<double> chunk_most(vertex_chunks, 0.0);
    std::vector<char> chunk_beyond(vertex_chunks, 0);
    enum : unsigned char { kDropped, kThin, kKept };
    std::vector<unsigned char> kind(triangles.size());
    const std::size_t chunks = (triangles.size() + kChunk - 1) / kChunk;
    std::vector<std::size_t> chunk_kept(chunks + 1, 0), chunk_dropped(chunks, 0);
    std::vector<std::vector<int>> chunk_thin(chunks);
    parallelFor(vertex_chunks + chunks, [&](std::size_t task) {
        if (task < vertex_chunks) {
            const std::size_t k = task;
            double most = 0;
            bool beyond = false;
            for (std::size_t j = k * kChunk; j < std::min(vertices.size(), (k + 1) * kChunk); ++j)
                for (int i = 0; i < 3; ++i) {
                    const double x = std::fabs(double(vertices[j][i]));
                    beyond = beyond || !(x <= kCoordinateLimit);
                    most = std::max(most, x);
                }
            chunk_most[k] = most;
            chunk_beyond[k] = beyond;
            return;
        }
        const std::size_t k = task - vertex_chunks;
        std::size_t count = 0;
        for (std::size_t f = k * kChunk; f < std::min(triangles.size(), (k + 1) * kChunk); ++f) {
            const int* v = triangles[f].vertex_index;
            const Vector3f& a = vertices[v[0]];
            const Vector3f e1 = a - vertices[v[1]]; // as the triangle test forms them
            const Vector3f e2 = a - vertices[v[2]];
            const Vector3f zero(0, 0, 0);
            if (e1 == zero || e2 == zero || e1 == e2) {
                kind[f] = kDropped;
                ++chunk_dropped[k];
                continue;
            }
            const FaceShape shape = shapeOf(e1, e2);
            kind[f] =
                !(shape.sliver >= kThinnest) || !(shape.edge >= kShortestEdge) ? kThin : kKept;
            count += kind[f] == kKept;
            if (kind[f] == kThin) chunk_thin[k].push_back(static_cast<int>(f));
        }
        chunk_kept[k + 1] = count;
    });
    for (std::size_t k = 0; k < vertex_chunks; ++k)
        if (chunk_beyond[k]) return;
    for (std::size_t k = 0; k < vertex_chunks; ++k)
        magnitude = std::max(magnitude, chunk_most[k]);
    for (std::size_t k = 0; k < chunks; ++k)
        chunk_kept[k + 1] += chunk_kept[k];
    List<FaceBox> boxes(chunk_kept[chunks]);
    List<int> kept(chunk_kept[chunks]); // face index of each box
    std::vector<int> thin;
    for (std::size_t k = 0; k < chunks; ++k) {
        dropped_count += chunk_dropped[k];
        thin.insert(thin.end(), chunk_thin[k].begin(), chunk_thin[k].end());
    }
    chunk_thin.clear();
    std::vector<Gather> chunk_gather(chunks); // each chunk's faces, for the root's span
    parallelFor(chunks, [&](std::size_t k) {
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
            chunk_gather[k].add(fb, centreOf(fb));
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

    // The top levels are split a level at a time, each pass over the faces in pieces on all
    // threads (the pieces of every range of the level at once), the faces moving between
    // boxes and a second list; the subtrees below them are then built side by side and put
    // together in a fixed order, so the tree is always the same.
    struct Top {
        Span span;
        int left; // index in tops of the first child, -1 for a subtree root
        int subtree;
    };
    std::vector<Top> tops;
    {
        Gather root;
        for (const Gather& g : chunk_gather)
            root.add(g);
        tops.push_back(
            Top{Span{0, static_cast<int>(boxes.size()), root.box, root.centres}, -1, -1});
    }
    chunk_gather.clear();
    // Enough subtrees for the threads to share out evenly: 64 for a large mesh.
    const int top_depth = boxes.size() > 200000 ? 6 : boxes.size() > 20000 ? 4 : 0;
    std::vector<int> level = {0}; // tops of the current depth, in order
    std::vector<int> roots;       // tops that become subtrees, in breadth-first order
    if (top_depth > 0) {
        List<FaceBox> other(boxes.size()); // first touched by the first level's moves
        FaceBox* from = boxes.data();
        FaceBox* to = other.data();
        struct Piece {
            int range; // index in level
            int begin, end;
            TopBins bins;          // on the range's grid
            int left_at, right_at; // where its left and right faces go
            TopBins left, right;   // of the faces moved to each side, on the halves' grids
        };
        std::vector<Piece> pieces;
        std::vector<int> first_piece = {0};
        std::vector<char> has_bins; // whether a range's pieces hold its bins
        // A range cut into even pieces, not binned yet.
        auto evenPieces = [&](std::vector<Piece>& into, int range, const Span& span) {
            const int count = span.end - span.begin;
            const int n = std::max(1, count / kSplitPiece);
            for (int p = 0; p < n; ++p) {
                into.emplace_back();
                Piece& piece = into.back();
                piece.range = range;
                piece.begin = span.begin + static_cast<int>(static_cast<long long>(count) * p / n);
                piece.end =
                    span.begin + static_cast<int>(static_cast<long long>(count) * (p + 1) / n);
            }
        };
        evenPieces(pieces, 0, tops[0].span);
        first_piece.push_back(static_cast<int>(pieces.size()));
        has_bins.push_back(0);
        for (int depth = 0; depth < top_depth && !level.empty(); ++depth) {
            std::vector<Binning> binnings;
            std::vector<char> binned(level.size());
            for (std::size_t k = 0; k < level.size(); ++k) {
                binnings.emplace_back(tops[level[k]].span.centres);
                binned[k] = wantsBins(tops[level[k]].span, depth);
            }
            // Bin the pieces of ranges whose bins the last level's moves did not fill.
            std::vector<int> unbinned;
            for (std::size_t k = 0; k < level.size(); ++k)
                if (binned[k] && !has_bins[k])
                    for (int p = first_piece[k]; p < first_piece[k + 1]; ++p)
                        unbinned.push_back(p);
            if (!unbinned.empty())
                parallelFor(unbinned.size(), [&](std::size_t u) {
                    Piece& piece = pieces[unbinned[u]];
                    const Binning& binning = binnings[piece.range];
                    for (int f = piece.begin; f < piece.end; ++f)
                        piece.bins.add(binning, from[f], centreOf(from[f]));
                });

            // Each range's cut from its pieces' bins; a plane's halves have their boxes, the
            // boxes of their centres and so their grids from the bins alone.
            std::vector<Cut> cuts(level.size());
            std::vector<Span> halves(2 * level.size());
            std::vector<Binning> half_binnings;
            std::vector<char> bin_halves(level.size(), 0);
            for (std::size_t k = 0; k < level.size(); ++k) {
                const Span& span = tops[level[k]].span;
                TopBins all;
                if (binned[k])
                    for (int p = first_piece[k]; p < first_piece[k + 1]; ++p)
                        all.add(pieces[p].bins);
                const Cut cut = choose(span, depth, binnings[k], binned[k] ? &all.bins : nullptr);
                cuts[k] = cut;
                Span& left = halves[2 * k];
                Span& right = halves[2 * k + 1];
                left = Span{span.begin, span.begin, Box4(), Box4()};
                right = Span{span.end, span.end, Box4(), Box4()};
                if (cut.kind == Cut::kPlane) {
                    int left_count = 0;
                    for (int b = 0; b < kBins; ++b) {
                        Span& half = b <= cut.bin ? left : right;
                        half.box.grow(all.bins.box[cut.axis][b]);
                        half.centres.grow(all.centres[cut.axis][b]);
                        if (b <= cut.bin) left_count += all.bins.count[cut.axis][b];
                    }
                    left.end = right.begin = span.begin + left_count;
                    // Each piece's left faces, then its right ones, go in piece order (a
                    // stable partition); the bins tell how many go left.
                    int left_at = span.begin, right_at = left.end;
                    for (int p = first_piece[k]; p < first_piece[k + 1]; ++p) {
                        int n = 0;
                        for (int b = 0; b <= cut.bin; ++b)
                            n += pieces[p].bins.bins.count[cut.axis][b];
                        pieces[p].left_at = left_at;
                        pieces[p].right_at = right_at;
                        left_at += n;
                        right_at += pieces[p].end - pieces[p].begin - n;
                    }
                    bin_halves[k] = depth + 1 < top_depth;
                }
                half_binnings.emplace_back(left.centres);
                half_binnings.emplace_back(right.centres);
            }

            // Move every piece's faces to the other list, binning them on their half's grid
            // for the next level.
            parallelFor(pieces.size(), [&](std::size_t p) {
                Piece& piece = pieces[p];
                const Cut& cut = cuts[piece.range];
                if (cut.kind != Cut::kPlane) {
                    std::copy(from + piece.begin, from + piece.end, to + piece.begin);
                    return;
                }
                const Binning& binning = binnings[piece.range];
                const Binning& left_grid = half_binnings[2 * piece.range];
                const Binning& right_grid = half_binnings[2 * piece.range + 1];
                const bool bin = bin_halves[piece.range];
                int l = piece.left_at, r = piece.right_at;
                for (int f = piece.begin; f < piece.end; ++f) {
                    const FaceBox& face = from[f];
                    const V4 c = centreOf(face);
                    if (binning.of(c)[cut.axis] <= cut.bin) {
                        if (bin) piece.left.add(left_grid, face, c);
                        to[l++] = face;
                    } else {
                        if (bin) piece.right.add(right_grid, face, c);
                        to[r++] = face;
                    }
                }
            });

            // The next level: each half's pieces are the runs of its faces from the pieces
            // above, joined up to a piece's size.
            std::vector<int> next;
            std::vector<Piece> next_pieces;
            std::vector<int> next_first = {0};
            std::vector<char> next_has_bins;
            for (std::size_t k = 0; k < level.size(); ++k) {
                const int t = level[k];
                const Cut& cut = cuts[k];
                if (cut.kind == Cut::kLeaf) {
                    roots.push_back(t);
                    continue;
                }
                const Span span = tops[t].span;
                Span left = halves[2 * k], right = halves[2 * k + 1];
                if (cut.kind == Cut::kMedian) {
                    Gather l, r;
                    const int middle =
                        span.begin +
                        halveAtMedian(to + span.begin, span.end - span.begin, cut.axis, l, r);
                    left = Span{span.begin, middle, l.box, l.centres};
                    right = Span{middle, span.end, r.box, r.centres};
                }
                const int first = static_cast<int>(tops.size());
                tops[t].left = first;
                for (int side = 0; side < 2; ++side) {
                    const Span& half = side == 0 ? left : right;
                    tops.push_back(Top{half, -1, -1});
                    next.push_back(first + side);
                    const int range = static_cast<int>(next.size()) - 1;
                    if (!bin_halves[k]) {
                        evenPieces(next_pieces, range, half);
                    } else {
                        bool open = false;
                        for (int p = first_piece[k]; p < first_piece[k + 1]; ++p) {
                            Piece& above = pieces[p];
                            const int begin = side == 0 ? above.left_at : above.right_at;
                            const int end =
                                side == 0 ? (p + 1 < first_piece[k + 1] ? pieces[p + 1].left_at
                                                                        : half.end)
                                          : (p + 1 < first_piece[k + 1] ? pieces[p + 1].right_at
                                                                        : half.end);
                            if (begin == end) continue;
                            if (!open ||
                                next_pieces.back().end - next_pieces.back().begin >= kSplitPiece) {
                                next_pieces.emplace_back();
                                next_pieces.back().range = range;
                                next_pieces.back().begin = begin;
                                open = true;
                            }
                            next_pieces.back().end = end;
                            next_pieces.back().bins.add(side == 0 ? above.left : above.right);
                        }
                    }
                    next_first.push_back(static_cast<int>(next_pieces.size()));
                    next_has_bins.push_back(bin_halves[k]);
                }
            }
            level = std::move(next);
            pieces = std::move(next_pieces);
            first_piece = std::move(next_first);
            has_bins = std::move(next_has_bins);
            std::swap(from, to);
        }
        if (from != boxes.data()) boxes.swap(other);
    }
    roots.insert(roots.end(), level.begin(), level.end());
    std::vector<Subtree> subtrees(roots.size());
    // The largest first, so that no thread starts a large one when the others are done.
    std::vector<int> by_size(roots.size());
    for (std::size_t k = 0; k < roots.size(); ++k)
        by_size[k] = static_cast<int>(k);
    const auto faces = [&](int k) { return tops[roots[k]].span.end - tops[roots[k]].span.begin; };
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](int x, int y) { return faces(x) > faces(y); });
    parallelFor(roots.size(), [&](std::size_t k) {
        const int r = by_size[k];
        buildSubtree(boxes.data(), tops[roots[r]].span, top_depth, subtrees[r]);
    });
    for (std::size_t k = 0; k < roots.size(); ++k)
        tops[roots[k]].subtree = static_cast<int>(k);

    // Put the tree together: the top nodes in order, each subtree's nodes after them (the
    // subtrees in the order of their tops), the leaves' packets in node order.
    std::size_t top_nodes = 0; // nodes [0, top_nodes) are the top nodes and subtree roots
    std::vector<int> place(tops.size(), -1);       // a top's node
    std::vector<std::size_t> base(tops.size(), 0); // index of a subtree's node 0
    std::vector<int> packets_at(tops.size(), 0);   // first packet of a subtree's leaves
    std::vector<int> root_packets(tops.size(), 0); // first packet of a root that is a leaf
    {
        // Top nodes keep their order; children of a top node are consecutive.
        place[0] = 0;
        std::size_t total = 1;
        for (std::size_t t = 0; t < tops.size(); ++t) {
            if (tops[t].left < 0) continue;
            place[tops[t].left] = static_cast<int>(total);
            place[tops[t].left + 1] = static_cast<int>(total) + 1;
            total += 2;
        }
        top_nodes = total;
        std::vector<int> top_at(top_nodes, -1);
        for (std::size_t t = 0; t < tops.size(); ++t)
            top_at[place[t]] = static_cast<int>(t);
        int packet_total = 0;
        for (std::size_t k = 0; k < top_nodes; ++k) {
            const Top& top = tops[top_at[k]];
            if (top.left >= 0) continue;
            const Subtree::Item& root = subtrees[top.subtree].nodes[0];
            if (root.count == 0) continue;
            root_packets[top_at[k]] = packet_total;
            packet_total += packetsFor(root.count);
        }
        for (std::size_t t = 0; t < tops.size(); ++t) {
            if (tops[t].left >= 0) continue;
            base[t] = total - 1; // node 0 takes the top's place, node k goes to base + k
            total += subtrees[tops[t].subtree].nodes.size() - 1;
            packets_at[t] = packet_total;
            packet_total += subtrees[tops[t].subtree].packets;
        }
        nodes.resize(total);
        cones.resize(total);
        packets.resize(static_cast<std::size_t>(packet_total));
        for (std::size_t t = 0; t < tops.size(); ++t) {
            if (tops[t].left < 0) continue;
            Node& node = nodes[place[t]];
            for (int i = 0; i < 3; ++i) {
                node.lo[i] = tops[t].span.box.lo[i];
                node.hi[i] = tops[t].span.box.hi[i];
            }
            node.first = place[tops[t].left];
            node.count = 0;
        }
    }
    std::vector<int> subtree_faces(nodes.size(), 0);

    // A leaf's packets, and its cone from its own faces.
    auto fillLeaf = [&](std::size_t k, int begin, int count, int first_packet) {
        Node& node = nodes[k];
        node.first = first_packet;
        node.count = packetsFor(count);
        subtree_faces[k] = count;
        // The faces go to the packets lane by lane, their shapes and first corners kept
        // for the cone. The faces of the leaves a little further on are fetched meanwhile.
        FaceShape shapes[kLeafFaces];
        float corner[kLeafFaces][3];
        double sum[3] = {0, 0, 0};
        Packet* packet = &packets[node.first];
        for (int j = 0; j < count; ++j) {
            const std::size_t ahead = static_cast<std::size_t>(begin + j) + 16;
            if (ahead + 16 < boxes.size()) {
                __builtin_prefetch(&triangles[kept[boxes[ahead + 16].kept()]]);
                const int* w = triangles[kept[boxes[ahead].kept()]].vertex_index;
                for (int i = 0; i < 3; ++i)
                    __builtin_prefetch(&vertices[w[i]]);
            }
            const int face = kept[boxes[begin + j].kept()];
            const int* v = triangles[face].vertex_index;
            const Vector3f& a = vertices[v[0]];
            const Vector3f e1 = a - vertices[v[1]];
            const Vector3f e2 = a - vertices[v[2]];
            Packet& p = packet[j / 4];
            const int lane = j % 4;
            for (int i = 0; i < 3; ++i) {
                p.a[i][lane] = a[i];
                p.e1[i][lane] = e1[i];
                p.e2[i][lane] = e2[i];
                corner[j][i] = a[i];
            }
            p.face[lane] = face;
            shapes[j] = shapeOf(e1, e2);
            for (int i = 0; i < 3; ++i)
                sum[i] += shapes[j].normal[i];
        }
        for (int j = count; j < 4 * node.count; ++j) {
            // An empty lane: NaN fails every comparison of the test.
            Packet& p = packet[j / 4];
            for (int i = 0; i < 3; ++i)
                p.a[i][j % 4] = p.e1[i][j % 4] = p.e2[i][j % 4] =
                    std::numeric_limits<float>::quiet_NaN();
            p.face[j % 4] = -1;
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
        double spread = 0, plane_lo = std::numeric_limits<double>::infinity(), plane_hi = -plane_lo;
        double sliver = std::numeric_limits<double>::infinity(), edge = 0;
        for (int j = 0; j < count; ++j) {
            const FaceShape& fs = shapes[j];
            const float* a = corner[j];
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
    };
    // An inner node's cone from its children's.
    auto innerCone = [&](std::size_t k) {
        const Node& node = nodes[k];
        if (node.count != 0) return;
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
    };
    // Each subtree's nodes, leaves and cones side by side (the largest first), then the
    // top nodes' cones.
    parallelFor(roots.size(), [&](std::size_t s) {
        const int t = roots[by_size[s]];
        const Subtree& sub = subtrees[tops[t].subtree];
        const int shift = static_cast<int>(base[t]);
        auto at = [&](std::size_t j) { return j == 0 ? std::size_t(place[t]) : base[t] + j; };
        int next_packet = packets_at[t];
        for (std::size_t j = 0; j < sub.nodes.size(); ++j) {
            const Subtree::Item& item = sub.nodes[j];
            Node& node = nodes[at(j)];
            for (int i = 0; i < 3; ++i) {
                node.lo[i] = item.lo[i];
                node.hi[i] = item.hi[i];
            }
            if (item.count == 0) {
                node.first = item.first + shift;
                node.count = 0;
                continue;
            }
            const int first_packet = j == 0 ? root_packets[t] : next_packet;
            if (j != 0) next_packet += packetsFor(item.count);
            fillLeaf(at(j), item.first, item.count, first_packet);
        }
        for (std::size_t j = sub.nodes.size(); j-- > 0;)
            innerCone(at(j));
    });
    subtrees.clear();
    boxes = List<FaceBox>();
    kept = List<int>();
    for (std::size_t k = top_nodes; k-- > 0;)
        innerCone(k);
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
