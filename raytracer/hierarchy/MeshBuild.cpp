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
                parallelFor(static_cast<std::size_t>(pieces), run);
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
    parallelFor(chunks, [&](std::size_t k) {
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
            parallelFor(level.size(), [&](std::size_t k) { splitTop(k, false); });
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
    parallelFor(roots.size(), [&](std::size_t k) {
        builder.build(tops[roots[k]].begin, tops[roots[k]].end, top_depth, subtrees[k]);
    });
    for (std::size_t k = 0; k < roots.size(); ++k)
        tops[roots[k]].subtree = static_cast<int>(k);

    // Put the tree together: the top nodes in order, each subtree's nodes after them (the
    // subtrees in the order of their tops), copied side by side.
    List<Subtree::Item> items;
    std::size_t top_nodes = 0; // nodes [0, top_nodes) are the top nodes and subtree roots
    std::vector<std::pair<std::size_t, std::size_t>> below_roots; // each subtree's other nodes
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
        top_nodes = total;
        for (std::size_t t = 0; t < tops.size(); ++t) {
            if (tops[t].left >= 0) continue;
            base[t] = total - 1; // node 0 takes the top's place, node k goes to base + k
            below_roots.push_back({total, total + subtrees[tops[t].subtree].nodes.size() - 1});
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
        parallelFor(roots.size(), [&](std::size_t k) {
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
    parallelFor((items.size() + kItemChunk - 1) / kItemChunk, [&](std::size_t chunk) {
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

    // Inner cones from their children's (children come after their parent in the list):
    // each subtree's own nodes side by side, then the top nodes.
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
    parallelFor(below_roots.size(), [&](std::size_t r) {
        for (std::size_t k = below_roots[r].second; k-- > below_roots[r].first;)
            innerCone(k);
    });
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
