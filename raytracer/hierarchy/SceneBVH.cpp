#include "SceneBVH.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>

#include "Group.h"
#include "Hit.h"
#include "Matrix4f.h"
#include "Mesh.h"
#include "MeshBVH.h"
#include "OccupiedCells.h"
#include "Parallel.h"
#include "Plane.h"
#include "Ray.h"
#include "ShapeBounds.h"
#include "Sphere.h"
#include "Transform.h"
#include "Triangle.h"

// Why the traversal below leaves exactly the loop's hit, ties included, is proven in
// ErrorBounds.cpp ("The loop's answer in any order").

namespace {

constexpr double kU = 1.0 / 16777216.0;
constexpr std::size_t kMostIll = 64; // edge-on faces of one mesh tested apart, at most
constexpr int kLeafSize = 4;

// Median splits of items on the widest axis of their centres (centre(item, axis)), from node 0
// over all of them: a node of at most kLeafSize items becomes a leaf (set(node, first, count)),
// any other an inner node over two new nodes (split() adds them and gives the first; then
// set(node, first, 0)), which come after it. items ends in the leaves' order.
template <class T, class Centre, class Set, class Split>
void medianSplits(std::vector<T>& items, const Centre& centre, const Set& set, const Split& split)
{
    using C = decltype(centre(items[0], 0));
    struct Task {
        int node, begin, end;
    };
    std::vector<Task> tasks = {{0, 0, static_cast<int>(items.size())}};
    while (!tasks.empty()) {
        const Task t = tasks.back();
        tasks.pop_back();
        if (t.end - t.begin <= kLeafSize) {
            set(t.node, t.begin, t.end - t.begin);
            continue;
        }
        C lo[3], hi[3];
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::numeric_limits<C>::infinity();
            hi[i] = -lo[i];
        }
        for (int k = t.begin; k < t.end; ++k)
            for (int i = 0; i < 3; ++i) {
                lo[i] = std::min(lo[i], centre(items[k], i));
                hi[i] = std::max(hi[i], centre(items[k], i));
            }
        int axis = 0;
        for (int i = 1; i < 3; ++i)
            if (hi[i] - lo[i] > hi[axis] - lo[axis]) axis = i;
        const int middle = t.begin + (t.end - t.begin) / 2;
        std::nth_element(items.begin() + t.begin, items.begin() + middle, items.begin() + t.end,
                         [&](const T& a, const T& b) { return centre(a, axis) < centre(b, axis); });
        const int left = split();
        set(t.node, left, 0);
        tasks.push_back({left + 1, middle, t.end});
        tasks.push_back({left, t.begin, middle});
    }
}
// Up to this many plain sphere or triangle tests a ray, the loop is faster than the hierarchy's
// setup of the ray (measured: about 20 spheres on one thread break even). A transformed
// shape costs the loop about five times as much (the ray is carried into its space first).
constexpr int kLoopCheaperUpTo = 16;
constexpr int kTransformedCost = 5;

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

struct Box {
    float lo[3], hi[3];
};

Box emptyBox()
{
    Box b;
    for (int i = 0; i < 3; ++i) {
        b.lo[i] = std::numeric_limits<float>::infinity();
        b.hi[i] = -std::numeric_limits<float>::infinity();
    }
    return b;
}

// The axis-aligned box around the image of [lo, hi] under the matrix m, in double.
void mapBox(const Matrix4f& m, double lo[3], double hi[3])
{
    double c[3], h[3];
    for (int j = 0; j < 3; ++j) {
        c[j] = 0.5 * (lo[j] + hi[j]);
        h[j] = 0.5 * (hi[j] - lo[j]);
    }
    for (int k = 0; k < 3; ++k) {
        double centre = m(k, 3), half = 0;
        for (int j = 0; j < 3; ++j) {
            centre += double(m(k, j)) * c[j];
            half += std::fabs(double(m(k, j))) * h[j];
        }
        lo[k] = centre - half;
        hi[k] = centre + half;
    }
}

} // namespace

struct SceneBVH::View {
    float origin[3];
    std::vector<Box> leaf_box; // per leaf (empty for leaves not in the tree)
    std::vector<Box> node_box;
    // Tested by every ray from this origin: (leaf, face); face -1 is the whole shape.
    std::vector<std::pair<int, int>> always;
    // Per entry of always, when it is a face: a unit vector m and a limit such that no ray
    // with |d^ . m| above the limit is accepted (step (6), carried through the transforms);
    // an infinite limit for the rest.
    struct Band {
        float m[3];
        float limit;
    };
    std::vector<Band> band;
    // Faces of mesh leaves seen so nearly edge-on from the origin that their boxes would widen
    // their mesh's by far, or without a box at all (left out of leaf_box), each with its band
    // as above: filed by the directions that can reach them (MeshBVH::directionCell), those of
    // a cell being wide[cell_wide[first, end)] as facesOf finds them; unfiled lists those
    // without a box, tested by every ray, as all are by rays that may accept t < 0.
    struct Wide {
        int leaf, face;
        Band band;
    };
    std::vector<Wide> wide;
    std::vector<int> cell_wide, unfiled;
    // Only the cells that list faces are kept (a scene of many copies files a few hundred
    // thousand faces, most cells of the finer levels list none), each with where its faces
    // start in cell_wide.
    OccupiedCells cells;
    // [first, end) of cell_wide for cell: false when it lists no face.
    bool facesOf(int cell, int& first, int& end) const
    {
        if (!cells.lists(cell)) return false;
        cells.runOf(cell, first, end);
        return true;
    }
};

// The meshes for rays of one direction from origins in the ball (see alongFor).
struct SceneBVH::Along {
    float dir[3];
    double o_bound; // every |o_j| of an origin in the ball
    // A box that grows with the origin's distance F from its farthest corner: every point an
    // accepting face (not apart) names lies within [lo, hi] widened by slope * F + base.
    struct Growing {
        double lo[3], hi[3];
        double slope, base;
    };
    std::vector<Growing> leaf_box; // per entry of order
    std::vector<int> order;        // mesh leaves with such a box
    struct Node {
        Growing box;
        int first, count; // count > 0: order[first, first + count); else children first, first + 1
    };
    std::vector<Node> nodes;
    std::vector<int> always; // mesh leaves asked by every ray
    // Faces a mesh tests one by one along the direction: only rays whose origin o has
    // |v . o + k| <= h can be accepted by them, so only those ask the mesh for them.
    struct Apart {
        double v[3], k, h;
        int leaf;
    };
    std::vector<Apart> apart;
};

struct SceneBVH::Best {
    float t;
    bool strict;
    int leaf;
    int face;
};

SceneBVH::SceneBVH() = default;
SceneBVH::~SceneBVH() = default;

std::size_t SceneBVH::viewCount() const
{
    return views.count();
}

std::size_t SceneBVH::mostTestedAlways() const
{
    std::size_t most = always.size();
    views.each([&](const View& v) { most = std::max(most, v.always.size() + v.unfiled.size()); });
    return most;
}

std::unique_ptr<SceneBVH> SceneBVH::build(const Group& root)
{
    std::unique_ptr<SceneBVH> bvh(new SceneBVH());
    bvh->chains.push_back({});
    std::vector<bool> chain_bounded = {true};
    bool known = true;

    // Flatten the tree into the loop's sequence.
    struct Walk {
        SceneBVH& s;
        std::vector<bool>& bounded;
        bool& known;
        void object(const Object3D* o, int chain, double stretch, double shrink)
        {
            if (!o || !known) return;
            if (auto* g = dynamic_cast<const Group*>(o)) {
                for (int k = 0; k < g->getNumObjects(); ++k)
                    object(g->getObject(k), chain, stretch, shrink);
            } else if (auto* t = dynamic_cast<const Transform*>(o)) {
                if (!t->getObject()) return;
                std::vector<const Transform*> c = s.chains[chain];
                c.push_back(t);
                double more = 0, less = 0;
                const bool usable = shapebounds::transformUsable(*t, more, less) &&
                                    stretch * more <= 1024.0 && shrink * less <= 1024.0;
                s.chains.push_back(std::move(c));
                bounded.push_back(bounded[chain] && usable);
                object(t->getObject(), static_cast<int>(s.chains.size()) - 1, stretch * more,
                       shrink * less);
            } else if (auto* sphere = dynamic_cast<const Sphere*>(o)) {
                s.leaves.push_back({sphere, chain, Kind::Sphere, true});
            } else if (auto* plane = dynamic_cast<const Plane*>(o)) {
                s.leaves.push_back({plane, chain, Kind::Plane, true});
            } else if (auto* tri = dynamic_cast<const Triangle*>(o)) {
                s.leaves.push_back({tri, chain, Kind::Triangle, false});
            } else if (auto* mesh = dynamic_cast<const Mesh*>(o)) {
                if (mesh->getTriangles().empty()) return; // never hit
                s.leaves.push_back({mesh, chain, Kind::Mesh, false});
            } else {
                known = false;
            }
        }
    } walk{*bvh, chain_bounded, known};
    for (int k = 0; k < root.getNumObjects(); ++k)
        walk.object(root.getObject(k), 0, 1.0, 1.0);
    if (!known || bvh->leaves.size() < 2) return nullptr;

    // A mesh placed under more than a few transforms meets origins of its own in each place.
    std::map<const MeshBVH*, std::size_t> placements;
    for (const Leaf& leaf : bvh->leaves)
        if (leaf.kind == Kind::Mesh && leaf.chain != 0)
            if (const MeshBVH* mesh = static_cast<const Mesh*>(leaf.shape)->hierarchy())
                if (++placements[mesh] == MeshBVH::kFewPlacements + 1) mesh->placedManyTimes();

    // What a ray costs the loop, in plain shape tests; planes cost both ways alike.
    int loop_cost = 0;
    for (const Leaf& leaf : bvh->leaves) {
        if (leaf.kind == Kind::Mesh) loop_cost = kLoopCheaperUpTo + 1;
        if (leaf.kind != Kind::Plane) loop_cost += leaf.chain == 0 ? 1 : kTransformedCost;
        if (loop_cost > kLoopCheaperUpTo) break;
    }
    bvh->worth_it = loop_cost > kLoopCheaperUpTo;

    // Boxes for building: the shapes' own extents carried to world space.
    struct Item {
        float lo[3], hi[3], centre[3];
        int leaf;
    };
    std::vector<Item> items;
    std::map<const void*, std::array<double, 6>> mesh_boxes;
    for (std::size_t k = 0; k < bvh->leaves.size(); ++k) {
        const Leaf& leaf = bvh->leaves[k];
        double lo[3], hi[3];
        bool ok = chain_bounded[leaf.chain];
        if (leaf.kind == Kind::Plane) {
            ok = false;
        } else if (leaf.kind == Kind::Sphere) {
            const auto* s = static_cast<const Sphere*>(leaf.shape);
            for (int i = 0; i < 3; ++i) {
                lo[i] = double(s->getCenter()[i]) - std::fabs(double(s->getRadius()));
                hi[i] = double(s->getCenter()[i]) + std::fabs(double(s->getRadius()));
            }
        } else if (leaf.kind == Kind::Triangle) {
            const auto* t = static_cast<const Triangle*>(leaf.shape);
            for (int i = 0; i < 3; ++i) {
                lo[i] = std::min(t->vertices[0][i], std::min(t->vertices[1][i], t->vertices[2][i]));
                hi[i] = std::max(t->vertices[0][i], std::max(t->vertices[1][i], t->vertices[2][i]));
            }
        } else {
            const auto* m = static_cast<const Mesh*>(leaf.shape);
            ok = ok && m->hierarchy() != nullptr;
            for (int i = 0; i < 3; ++i) {
                lo[i] = std::numeric_limits<double>::infinity();
                hi[i] = -lo[i];
            }
            // Copies of one mesh file share their lists: their box is found once.
            auto known = mesh_boxes.find(&m->getTriangles());
            if (known == mesh_boxes.end()) {
                std::array<double, 6> box;
                for (int i = 0; i < 3; ++i) {
                    box[i] = std::numeric_limits<double>::infinity();
                    box[3 + i] = -box[i];
                }
                for (const Trig& f : m->getTriangles())
                    for (int v : f.vertex_index)
                        for (int i = 0; i < 3; ++i) {
                            box[i] = std::min(box[i], double(m->getVertices()[v][i]));
                            box[3 + i] = std::max(box[3 + i], double(m->getVertices()[v][i]));
                        }
                known = mesh_boxes.emplace(&m->getTriangles(), box).first;
            }
            for (int i = 0; i < 3; ++i) {
                lo[i] = known->second[i];
                hi[i] = known->second[3 + i];
            }
        }
        if (ok) {
            const auto& chain = bvh->chains[leaf.chain];
            for (std::size_t c = chain.size(); c-- > 0;)
                mapBox(chain[c]->getMatrix(), lo, hi);
            Item item;
            for (int i = 0; i < 3; ++i) {
                item.lo[i] = static_cast<float>(lo[i]);
                item.hi[i] = static_cast<float>(hi[i]);
                item.centre[i] = static_cast<float>(0.5 * lo[i] + 0.5 * hi[i]);
                ok = ok && std::isfinite(item.centre[i]);
            }
            item.leaf = static_cast<int>(k);
            if (ok) items.push_back(item);
        }
        if (!ok) bvh->always.push_back(static_cast<int>(k));
    }

    // Median splits on the widest axis of the centres; children come after their parent.
    if (!items.empty()) {
        bvh->nodes.push_back({0, 0});
        medianSplits(
            items, [](const Item& item, int axis) { return item.centre[axis]; },
            [&](int node, int first, int count) {
                bvh->nodes[std::size_t(node)] = {first, count};
            },
            [&] {
                bvh->nodes.push_back({0, 0});
                bvh->nodes.push_back({0, 0});
                return static_cast<int>(bvh->nodes.size()) - 2;
            });
        bvh->order.reserve(items.size());
        for (const Item& item : items)
            bvh->order.push_back(item.leaf);
    }
    double all_lo[3], all_hi[3];
    for (int i = 0; i < 3; ++i) {
        all_lo[i] = std::numeric_limits<double>::infinity();
        all_hi[i] = -all_lo[i];
    }
    for (const Item& item : items)
        for (int i = 0; i < 3; ++i) {
            all_lo[i] = std::min(all_lo[i], double(item.lo[i]));
            all_hi[i] = std::max(all_hi[i], double(item.hi[i]));
        }
    if (all_lo[0] <= all_hi[0]) {
        double half2 = 0;
        for (int i = 0; i < 3; ++i) {
            bvh->all_centre[i] = 0.5 * all_lo[i] + 0.5 * all_hi[i];
            half2 += 0.25 * (all_hi[i] - all_lo[i]) * (all_hi[i] - all_lo[i]);
        }
        const double radius = std::sqrt(half2) * 1.01;
        if (std::isfinite(radius) && radius <= shapebounds::kCoordinateLimit / 4)
            bvh->all_radius = radius;
    }
    bvh->buildBallView(all_lo, all_hi);
    return bvh;
}

namespace {

// A node's box grows to hold its children's (leaves' boxes must be set).
template <class Node>
void fillNodeBoxes(const std::vector<int>& order, const std::vector<Box>& leaf_box,
                   const std::vector<Node>& nodes, std::vector<Box>& node_box)
{
    node_box.assign(nodes.size(), emptyBox());
    for (std::size_t k = nodes.size(); k-- > 0;) {
        Box& b = node_box[k];
        auto grow = [&b](const Box& c) {
            for (int i = 0; i < 3; ++i) {
                b.lo[i] = std::min(b.lo[i], c.lo[i]);
                b.hi[i] = std::max(b.hi[i], c.hi[i]);
            }
        };
        if (nodes[k].count > 0) {
            for (int j = nodes[k].first; j < nodes[k].first + nodes[k].count; ++j)
                grow(leaf_box[order[j]]);
        } else {
            grow(node_box[nodes[k].first]);
            grow(node_box[nodes[k].first + 1]);
        }
    }
}

} // namespace

void SceneBVH::buildBallView(const double lo[3], const double hi[3])
{
    // The ball: around the box of every bounded shape, a little wider, so that the hit points
    // shadow rays start from lie in it.
    bool spheres = false;
    for (int leaf : order)
        spheres = spheres || (leaves[leaf].kind == Kind::Sphere && leaves[leaf].chain == 0);
    if (!spheres) return;
    if (!(lo[0] <= hi[0])) return;
    double half2 = 0;
    for (int i = 0; i < 3; ++i) {
        ball_centre[i] = 0.5 * lo[i] + 0.5 * hi[i];
        half2 += 0.25 * (hi[i] - lo[i]) * (hi[i] - lo[i]);
    }
    ball_radius = std::sqrt(half2) * 1.01;
    if (!std::isfinite(ball_radius) || ball_radius > shapebounds::kCoordinateLimit) {
        ball_radius = -1;
        return;
    }

    auto view = std::make_unique<View>();
    for (int i = 0; i < 3; ++i)
        view->origin[i] = std::numeric_limits<float>::quiet_NaN(); // no single origin
    view->leaf_box.assign(leaves.size(), emptyBox());
    std::vector<double> reach(order.size() * 6);
    std::vector<bool> bounded(order.size(), false);
    double largest = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const Leaf& l = leaves[order[k]];
        if (l.kind != Kind::Sphere || l.chain != 0) continue;
        const auto* s = static_cast<const Sphere*>(l.shape);
        // |o - c| <= |o - q| + |q - c| <= R + |q - c| for every origin o admitted (ErrorBounds.cpp,
        // "Origins in a ball"); the slack covers the double arithmetic here and in the check.
        double q2 = 0;
        for (int i = 0; i < 3; ++i) {
            const double w = ball_centre[i] - double(s->getCenter()[i]);
            q2 += w * w;
        }
        const double within = (std::sqrt(q2) + ball_radius) * (1 + 1e-6);
        double* out = &reach[6 * k];
        bounded[k] =
            shapebounds::sphereReachWithin(s->getCenter(), s->getRadius(), within, out, out + 3);
        if (bounded[k])
            for (int i = 0; i < 6; ++i)
                largest = std::max(largest, std::fabs(out[i]));
    }
    // The slab test's own rounding, with |o|_inf at most |q|_inf + R.
    double o_max = 0;
    for (int i = 0; i < 3; ++i)
        o_max = std::max(o_max, std::fabs(ball_centre[i]));
    o_max = (o_max + ball_radius) * (1 + 1e-6);
    const double slab = 5.05 * kU * (largest + o_max) + 1e-30;

    for (int leaf : always)
        if (leaves[leaf].kind != Kind::Mesh) view->always.push_back({leaf, -1});
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (!bounded[k]) {
            if (leaves[order[k]].kind != Kind::Mesh) view->always.push_back({order[k], -1});
            continue;
        }
        Box& b = view->leaf_box[order[k]];
        for (int i = 0; i < 3; ++i) {
            b.lo[i] = roundDown(reach[6 * k + i] - slab);
            b.hi[i] = roundUp(reach[6 * k + 3 + i] + slab);
        }
    }
    std::sort(view->always.begin(), view->always.end());
    view->band.assign(view->always.size(),
                      View::Band{{0, 0, 0}, std::numeric_limits<float>::infinity()});
    fillNodeBoxes(order, view->leaf_box, nodes, view->node_box);
    ball_view = std::move(view);
}

bool SceneBVH::occludesApartFromMeshes(const Ray& r, float tmin, float tmax, bool& occluded) const
{
    if (!ball_view) return false;
    double away2 = 0;
    for (int i = 0; i < 3; ++i) {
        const double w = double(r.getOrigin()[i]) - ball_centre[i];
        away2 += w * w;
    }
    if (!(away2 <= ball_radius * ball_radius)) return false;
    Best best{tmax, true, -1, -1};
    Hit winning;
    if (!search(r, tmin, best, winning, true, ball_view.get())) return false;
    occluded = best.leaf >= 0;
    return true;
}

void SceneBVH::bandOf(int index, int face, const float origin[3], float m[3], float& limit) const
{
    limit = std::numeric_limits<float>::infinity();
    for (int i = 0; i < 3; ++i)
        m[i] = 0;
    const Leaf& leaf = leaves[index];
    const auto& chain = chains[leaf.chain];
    Vector3f at(origin[0], origin[1], origin[2]);
    for (const Transform* t : chain)
        at = t->pointToObject(at);
    const float o[3] = {at[0], at[1], at[2]};
    double n[3], most;
    bool ok = false;
    if (leaf.kind == Kind::Mesh && face >= 0) {
        const auto* m = static_cast<const Mesh*>(leaf.shape);
        const int* v = m->getTriangles()[face].vertex_index;
        const auto& p = m->getVertices();
        ok = MeshBVH::faceBand(p[v[0]], p[v[1]], p[v[2]], o, n, most);
    } else if (leaf.kind == Kind::Triangle) {
        const auto* t = static_cast<const Triangle*>(leaf.shape);
        ok = MeshBVH::faceBand(t->vertices[0], t->vertices[1], t->vertices[2], o, n, most);
    }
    if (!ok) return;
    // d_obj = B d + E with B the product of the inverses' linear parts (outermost first) and
    // |E| <= 4.02 u sqrt(3) L prod ||A_k||_F |d| over the chain's L sums of four products;
    // then |d . B^T n| <= |d_obj . n| + |E| <= most |d_obj| + |E|.
    double stretch = 1;
    for (std::size_t c = chain.size(); c-- > 0;) {
        const Matrix4f& a = chain[c]->getInverse();
        double next[3] = {0, 0, 0}, f2 = 0;
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) {
                next[j] += double(a(i, j)) * n[i];
                f2 += double(a(i, j)) * double(a(i, j));
            }
        for (int j = 0; j < 3; ++j)
            n[j] = next[j];
        stretch *= std::sqrt(f2) * (1 + 1e-9);
    }
    const double error =
        chain.empty() ? 0.0 : 4.02 * kU * std::sqrt(3.0) * double(chain.size()) * stretch;
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length > 0) || !std::isfinite(length)) return;
    // The float dot product of the float unit vectors is off by far less than 4e-6.
    const double bound = (most * (stretch + error) + error) / length * (1 + 1e-9) + 4e-6;
    if (!(bound < 1)) return;
    for (int i = 0; i < 3; ++i)
        m[i] = static_cast<float>(n[i] / length);
    limit = roundUp(bound);
}

bool SceneBVH::wideReach(int index, int face, const float origin[3], double lo[3],
                         double hi[3]) const
{
    const Leaf& leaf = leaves[index];
    const auto& chain = chains[leaf.chain];
    std::vector<Vector3f> at(chain.size() + 1);
    at[0] = Vector3f(origin[0], origin[1], origin[2]);
    for (std::size_t c = 0; c < chain.size(); ++c)
        at[c + 1] = chain[c]->pointToObject(at[c]);
    const float o[3] = {at.back()[0], at.back()[1], at.back()[2]};
    const auto* m = static_cast<const Mesh*>(leaf.shape);
    const int* v = m->getTriangles()[face].vertex_index;
    const auto& p = m->getVertices();
    if (!MeshBVH::faceReach(p[v[0]], p[v[1]], p[v[2]], o, lo, hi)) return false;
    for (std::size_t c = chain.size(); c-- > 0;) {
        const float oc[3] = {at[c][0], at[c][1], at[c][2]};
        const float inner[3] = {at[c + 1][0], at[c + 1][1], at[c + 1][2]};
        if (!shapebounds::reachToWorld(*chain[c], oc, inner, lo, hi)) return false;
    }
    return true;
}

const SceneBVH::View* SceneBVH::viewFor(const float origin[3]) const
{
    return views.find(origin, [&](View* view, bool) {
        // Each leaf's reach from the origin, in double, side by side.
        struct Reach {
            double lo[3], hi[3];
            bool bounded;
            std::vector<int> ill;
            // A mesh's faces seen so nearly edge-on that their boxes would widen the mesh's
            // by far: listed here and left out of [lo, hi].
            std::vector<int> wide;
        };
        std::vector<Reach> reach(order.size());
        constexpr std::size_t kChunk = 16;
        parallelFor((order.size() + kChunk - 1) / kChunk, [&](std::size_t chunk) {
            for (std::size_t k = chunk * kChunk; k < std::min(order.size(), (chunk + 1) * kChunk);
                 ++k) {
                const Leaf& leaf = leaves[order[k]];
                Reach& out = reach[k];
                const auto& chain = chains[leaf.chain];
                // The origin as each transform carries it, exactly as the ray is carried.
                std::vector<Vector3f> at(chain.size() + 1);
                at[0] = Vector3f(origin[0], origin[1], origin[2]);
                bool ok = true;
                for (std::size_t c = 0; c < chain.size(); ++c) {
                    at[c + 1] = chain[c]->pointToObject(at[c]);
                    for (int i = 0; i < 3; ++i)
                        ok = ok && std::fabs(at[c + 1][i]) <= shapebounds::kCoordinateLimit;
                }
                const float o[3] = {at.back()[0], at.back()[1], at.back()[2]};
                if (ok) {
                    if (leaf.kind == Kind::Sphere) {
                        const auto* s = static_cast<const Sphere*>(leaf.shape);
                        ok = shapebounds::sphereReach(s->getCenter(), s->getRadius(), o, out.lo,
                                                      out.hi);
                    } else if (leaf.kind == Kind::Triangle) {
                        const auto* t = static_cast<const Triangle*>(leaf.shape);
                        ok = MeshBVH::faceReach(t->vertices[0], t->vertices[1], t->vertices[2], o,
                                                out.lo, out.hi);
                    } else {
                        const auto* m = static_cast<const Mesh*>(leaf.shape);
                        double wide_lo[3], wide_hi[3];
                        ok = m->hierarchy()->reachFrom(o, out.lo, out.hi, out.ill, kMostIll,
                                                       &out.wide, wide_lo, wide_hi);
                    }
                }
                // An empty box (every face tested apart) stays empty.
                const bool empty = ok && !(out.lo[0] <= out.hi[0]);
                for (std::size_t c = chain.size(); ok && !empty && c-- > 0;) {
                    const float oc[3] = {at[c][0], at[c][1], at[c][2]};
                    const float inner[3] = {at[c + 1][0], at[c + 1][1], at[c + 1][2]};
                    ok = shapebounds::reachToWorld(*chain[c], oc, inner, out.lo, out.hi);
                }
                out.bounded = ok;
                if (!ok) {
                    out.ill.clear();
                    out.wide.clear();
                }
                if (!ok || empty)
                    for (int i = 0; i < 3; ++i) {
                        out.lo[i] = std::numeric_limits<double>::infinity();
                        out.hi[i] = -std::numeric_limits<double>::infinity();
                    }
            }
        });

        // The slab test's own rounding, from the largest coordinate of any box.
        double largest = 0;
        for (const Reach& r : reach)
            if (r.lo[0] <= r.hi[0])
                for (int i = 0; i < 3; ++i)
                    largest = std::max(largest, std::max(std::fabs(r.lo[i]), std::fabs(r.hi[i])));
        double o_max = 0;
        for (int i = 0; i < 3; ++i)
            o_max = std::max(o_max, std::fabs(double(origin[i])));
        const double slab = 5.05 * kU * (largest + o_max) + 1e-30;

        view->leaf_box.assign(leaves.size(), emptyBox());
        for (int leaf : always)
            view->always.push_back({leaf, -1});
        for (std::size_t k = 0; k < order.size(); ++k) {
            const Reach& r = reach[k];
            if (!r.bounded) view->always.push_back({order[k], -1});
            if (!(r.lo[0] <= r.hi[0])) continue;
            Box& b = view->leaf_box[order[k]];
            for (int i = 0; i < 3; ++i) {
                b.lo[i] = roundDown(r.lo[i] - slab);
                b.hi[i] = roundUp(r.hi[i] + slab);
            }
        }
        // The faces of meshes seen nearly edge-on: each filed by the directions from the origin
        // into its own box, carried out to the world, and by its band (ErrorBounds.cpp, "Faces
        // seen edge-on from the scene's origins").
        std::size_t wide_count = 0;
        for (const Reach& r : reach)
            wide_count += r.ill.size() + r.wide.size();
        view->wide.reserve(wide_count);
        for (std::size_t k = 0; k < order.size(); ++k) {
            for (int f : reach[k].ill)
                view->wide.push_back(View::Wide{order[k], f, {}});
            for (int f : reach[k].wide)
                view->wide.push_back(View::Wide{order[k], f, {}});
        }
        std::vector<std::vector<int>> cells_of(view->wide.size());
        std::vector<char> filed(view->wide.size(), 0);
        parallelFor((view->wide.size() + 63) / 64, [&](std::size_t chunk) {
            for (std::size_t w = chunk * 64; w < std::min(view->wide.size(), chunk * 64 + 64);
                 ++w) {
                View::Wide& entry = view->wide[w];
                bandOf(entry.leaf, entry.face, origin, entry.band.m, entry.band.limit);
                if (!(entry.band.limit < 1)) continue; // tested by every ray
                double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
                // Without a box, or with the origin in it, by the band alone.
                const bool boxed = wideReach(entry.leaf, entry.face, origin, lo, hi);
                bool inside = true;
                for (int i = 0; i < 3; ++i)
                    inside = inside && lo[i] <= origin[i] && origin[i] <= hi[i];
                const bool apart = boxed && !inside;
                const double m[3] = {entry.band.m[0], entry.band.m[1], entry.band.m[2]};
                MeshBVH::fileDirections(apart ? lo : nullptr, apart ? hi : nullptr, origin, m, 0.0,
                                        double(entry.band.limit), cells_of[w]);
                filed[w] = 1;
            }
        });
        if (!view->wide.empty()) {
            // Counted out over all cells, then only the cells listing faces kept.
            const int count = MeshBVH::directionCells();
            std::vector<int> start(static_cast<std::size_t>(count) + 1, 0);
            for (std::size_t w = 0; w < view->wide.size(); ++w) {
                if (!filed[w]) view->unfiled.push_back(static_cast<int>(w));
                for (int c : cells_of[w])
                    ++start[static_cast<std::size_t>(c) + 1];
            }
            OccupiedCells& cells = view->cells;
            cells.occupied.assign((static_cast<std::size_t>(count) + 63) / 64, 0);
            cells.rank.assign(cells.occupied.size(), 0);
            int listing = 0;
            for (int c = 0; c < count; ++c) {
                if (c % 64 == 0) cells.rank[static_cast<std::size_t>(c / 64)] = listing;
                if (start[static_cast<std::size_t>(c) + 1] == 0) continue;
                cells.occupied[static_cast<std::size_t>(c / 64)] |= std::uint64_t(1) << (c % 64);
                ++listing;
            }
            for (int c = 0; c < count; ++c)
                start[c + 1] += start[c];
            view->cell_wide.resize(static_cast<std::size_t>(start[count]));
            cells.start.reserve(static_cast<std::size_t>(listing) + 1);
            for (int c = 0; c < count; ++c)
                if (cells.lists(c)) cells.start.push_back(start[static_cast<std::size_t>(c)]);
            cells.start.push_back(start[static_cast<std::size_t>(count)]);
            for (std::size_t w = 0; w < view->wide.size(); ++w)
                for (int c : cells_of[w])
                    view->cell_wide[static_cast<std::size_t>(start[c]++)] = static_cast<int>(w);
        }
        std::sort(view->always.begin(), view->always.end());
        view->band.resize(view->always.size());
        parallelFor((view->always.size() + 63) / 64, [&](std::size_t chunk) {
            for (std::size_t k = chunk * 64; k < std::min(view->always.size(), chunk * 64 + 64);
                 ++k)
                bandOf(view->always[k].first, view->always[k].second, origin, view->band[k].m,
                       view->band[k].limit);
        });

        fillNodeBoxes(order, view->leaf_box, nodes, view->node_box);
    });
}

bool SceneBVH::testLeaf(int index, int face, const Ray& r, float tmin, Best& best,
                        Hit& winning) const
{
    const Leaf& leaf = leaves[index];
    // Whether this candidate's key is less than the best's at an equal t (see the note).
    bool wins;
    if (leaf.strict) {
        wins = best.strict && index < best.leaf;
    } else if (best.strict) {
        wins = true;
    } else if (index != best.leaf) {
        wins = index > best.leaf;
    } else {
        wins = face < 0 || (best.face >= 0 && face > best.face);
    }
    float limit = best.t;
    if (leaf.strict && wins) {
        limit = std::nextafter(best.t, std::numeric_limits<float>::infinity());
    } else if (!leaf.strict && !wins) {
        if (std::isnan(best.t) || best.t == -std::numeric_limits<float>::infinity()) return false;
        limit = std::nextafter(best.t, -std::numeric_limits<float>::infinity());
    }

    Hit trial;
    trial.t = limit;
    const auto& chain = chains[leaf.chain];
    Ray local = r;
    for (const Transform* t : chain)
        local = t->toObject(local);
    Object3D* shape = const_cast<Object3D*>(leaf.shape);
    const bool hit = face < 0
                         ? shape->intersect(local, trial, tmin)
                         : static_cast<const Mesh*>(leaf.shape)
                               ->intersectFace(static_cast<std::size_t>(face), local, trial, tmin);
    if (!hit) return false;
    for (std::size_t c = chain.size(); c-- > 0;)
        trial.setNormal(chain[c]->normalToWorld(trial.normal));
    best = Best{trial.t, leaf.strict, index, face};
    winning = trial;
    return true;
}

bool SceneBVH::intersect(const Ray& r, Hit& h, float tmin, bool& hit) const
{
    Best best{h.t, true, -1, -1};
    Hit winning;
    if (!search(r, tmin, best, winning, false)) return false;
    hit = best.leaf >= 0;
    if (hit) {
        h.set(winning.t, winning.material, winning.normal);
        if (winning.has_tex) h.setTexCoord(winning.tex_coord);
    }
    return true;
}

bool SceneBVH::occludes(const Ray& r, float tmin, float tmax, bool& occluded) const
{
    // The first shape that records a hit starting at tmax answers: its key beats the start.
    Best best{tmax, true, -1, -1};
    Hit winning;
    if (!search(r, tmin, best, winning, true)) return false;
    occluded = best.leaf >= 0;
    return true;
}

bool SceneBVH::search(const Ray& r, float tmin, Best& best, Hit& winning, bool any,
                      const View* given) const
{
    const Vector3f& o = r.getOrigin();
    const Vector3f& d = r.getDirection();
    double length2 = 0;
    for (int i = 0; i < 3; ++i) {
        if (!(std::fabs(o[i]) <= shapebounds::kCoordinateLimit) || !std::isfinite(d[i]))
            return false;
        length2 += double(d[i]) * double(d[i]);
    }
    const double length = std::sqrt(length2);
    if (!(length >= 1.0 / 1024.0 && length <= 1024.0)) return false;
    for (int i = 0; i < 3; ++i)
        if (d[i] != 0 && std::fabs(double(d[i])) < length / shapebounds::kCoordinateLimit)
            return false;
    const float origin[3] = {o[0], o[1], o[2]};
    const View* view = given ? given : viewFor(origin);
    if (!view) return false;

    float inv[3];
    bool neg[3];
    for (int i = 0; i < 3; ++i) {
        inv[i] = 1.0f / d[i];
        neg[i] = std::signbit(d[i]);
    }
    // Faces tested apart are skipped outside their band of directions.
    const float length_f = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const float unit[3] = {d[0] / length_f, d[1] / length_f, d[2] / length_f};
    auto passesBand = [&](const View::Band& b) {
        return !(b.limit < std::numeric_limits<float>::infinity() &&
                 std::fabs(unit[0] * b.m[0] + unit[1] * b.m[1] + unit[2] * b.m[2]) > b.limit);
    };
    // The plain slab test on a widened box: entry parameter, and whether the box meets
    // [tmin, best].
    auto slab = [&](const Box& b, float& entry) {
        float tn = -std::numeric_limits<float>::infinity();
        float tf = std::numeric_limits<float>::infinity();
        for (int i = 0; i < 3; ++i) {
            const float lo = neg[i] ? b.hi[i] : b.lo[i];
            const float hi = neg[i] ? b.lo[i] : b.hi[i];
            const float a = (lo - origin[i]) * inv[i];
            const float c = (hi - origin[i]) * inv[i];
            if (a > tn) tn = a;
            if (c < tf) tf = c;
        }
        entry = tn;
        return tn <= tf && tf >= tmin && tn <= best.t;
    };

    if (!nodes.empty()) {
        struct Entry {
            int node;
            float entry;
        };
        Entry stack[128];
        int top = 0;
        float entry;
        if (slab(view->node_box[0], entry)) stack[top++] = {0, entry};
        while (top > 0) {
            const Entry e = stack[--top];
            if (!(e.entry <= best.t)) continue;
            const Node& node = nodes[e.node];
            if (node.count > 0) {
                for (int j = node.first; j < node.first + node.count; ++j)
                    if (slab(view->leaf_box[order[j]], entry) &&
                        testLeaf(order[j], -1, r, tmin, best, winning) && any)
                        return true;
                continue;
            }
            Entry next[2];
            int kept = 0;
            for (int c = node.first; c < node.first + 2; ++c)
                if (slab(view->node_box[c], entry)) next[kept++] = {c, entry};
            if (kept == 2 && next[1].entry < next[0].entry) std::swap(next[0], next[1]);
            for (int k = kept - 1; k >= 0; --k)
                stack[top++] = next[k];
        }
    }
    for (std::size_t k = 0; k < view->always.size(); ++k) {
        if (!passesBand(view->band[k])) continue;
        const auto& entry = view->always[k];
        if (testLeaf(entry.first, entry.second, r, tmin, best, winning) && any) return true;
    }
    if (!view->wide.empty()) {
        auto testWide = [&](int w) {
            const View::Wide& face = view->wide[w];
            return passesBand(face.band) && testLeaf(face.leaf, face.face, r, tmin, best, winning);
        };
        for (int w : view->unfiled)
            if (testWide(w) && any) return true;
        if (!(tmin >= 0)) {
            // An accepted t may lie behind the origin, against the directions filed.
            for (std::size_t w = 0; w < view->wide.size(); ++w)
                if (testWide(static_cast<int>(w)) && any) return true;
        } else {
            const float dir[3] = {d[0], d[1], d[2]};
            for (int level = 0; level < MeshBVH::kDirectionLevels; ++level) {
                int first, end;
                if (!view->facesOf(MeshBVH::directionCell(dir, level), first, end)) continue;
                for (int k = first; k < end; ++k)
                    if (testWide(view->cell_wide[k]) && any) return true;
            }
        }
    }
    return true;
}

namespace {

constexpr std::size_t kMostAlong = 8;   // directions kept (a scene has few directional lights)
constexpr std::size_t kMostApart = 256; // faces of one mesh checked apart, at most

// The distance from o to the farthest corner of [lo, hi], rounded up.
double farCorner(const double o[3], const double lo[3], const double hi[3])
{
    double far2 = 0;
    for (int i = 0; i < 3; ++i) {
        const double x = std::max(std::fabs(o[i] - lo[i]), std::fabs(hi[i] - o[i]));
        far2 += x * x;
    }
    return std::sqrt(far2) * (1 + 1e-12) + 1e-300;
}

} // namespace

const SceneBVH::Along* SceneBVH::alongFor(const float dir[3]) const
{
    std::lock_guard<std::mutex> hold(along_lock);
    for (const auto& a : alongs)
        if (std::memcmp(a->dir, dir, sizeof a->dir) == 0) return a.get();
    if (alongs.size() >= kMostAlong) return nullptr;
    auto along = std::make_unique<Along>();
    std::memcpy(along->dir, dir, sizeof along->dir);
    double o_bound = 0;
    for (int i = 0; i < 3; ++i)
        o_bound = std::max(o_bound, std::fabs(all_centre[i]));
    o_bound = (o_bound + all_radius) * (1 + 1e-6);
    along->o_bound = o_bound;
    const Vector3f d(dir[0], dir[1], dir[2]);

    // Per mesh leaf (in parallel: each makes its mesh's view of the direction), its growing
    // box in the world and its faces apart (ErrorBounds.cpp, "Origins in a ball along one
    // direction").
    std::vector<int> meshes;
    for (std::size_t k = 0; k < leaves.size(); ++k)
        if (leaves[k].kind == Kind::Mesh) meshes.push_back(static_cast<int>(k));
    struct Result {
        bool bounded = false;
        Along::Growing box;
        std::vector<Along::Apart> apart;
    };
    std::vector<Result> results(meshes.size());
    parallelFor(meshes.size(), [&](std::size_t at) {
        const Leaf& leaf = leaves[meshes[at]];
        Result& out = results[at];
        const auto& chain = chains[leaf.chain];
        if (chain.size() > 1) return;
        const auto* mesh = static_cast<const Mesh*>(leaf.shape);
        const MeshBVH* bvh = mesh->hierarchy();
        if (!bvh) return;
        // The direction as the transform carries it: the same operations whatever the origin.
        const Vector3f carried =
            chain.empty() ? d : chain[0]->toObject(Ray(Vector3f(0, 0, 0), d)).getDirection();
        if (!bvh->covers(Ray(Vector3f(0, 0, 0), carried))) return;
        const float d_obj[3] = {carried[0], carried[1], carried[2]};
        std::vector<int> faces;
        Along::Growing& g = out.box;
        if (!bvh->directionReach(d_obj, g.lo, g.hi, g.slope, g.base, faces, kMostApart)) return;
        double stretch = 1, lift = 0;
        if (!chain.empty() && !shapebounds::growingToWorld(*chain[0], o_bound, g.lo, g.hi, g.slope,
                                                           g.base, stretch, lift))
            return;
        // Q of step (2) for any origin of the ball: (1 + u) F_obj, F_obj <= stretch F + lift.
        const double f_most = farCorner(all_centre, g.lo, g.hi) + all_radius * (1 + 1e-9);
        const double q = (stretch * f_most + lift) * (1 + 2 * kU) * (1 + 1e-9);
        double a_lin[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, m[3] = {0, 0, 0};
        if (!chain.empty()) {
            const Matrix4f& mi = chain[0]->getInverse();
            for (int i = 0; i < 3; ++i) {
                m[i] = mi(i, 3);
                for (int j = 0; j < 3; ++j)
                    a_lin[i][j] = mi(i, j);
            }
        }
        double d_len = 0;
        for (int i = 0; i < 3; ++i)
            d_len += double(d_obj[i]) * double(d_obj[i]);
        d_len = std::sqrt(d_len);
        const auto& vertices = mesh->getVertices();
        for (int f : faces) {
            const int* v = mesh->getTriangles()[f].vertex_index;
            const Vector3f& a = vertices[v[0]];
            const Vector3f e1 = a - vertices[v[1]];
            const Vector3f e2 = a - vertices[v[2]];
            const double n[3] = {double(e1[1]) * e2[2] - double(e1[2]) * e2[1],
                                 double(e1[2]) * e2[0] - double(e1[0]) * e2[2],
                                 double(e1[0]) * e2[1] - double(e1[1]) * e2[0]};
            const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            const double l1 = std::max(
                std::fabs(double(e1[0])) + std::fabs(double(e1[1])) + std::fabs(double(e1[2])),
                std::fabs(double(e2[0])) + std::fabs(double(e2[1])) + std::fabs(double(e2[2])));
            if (!(length > 0) || !(l1 > 0)) return; // the mesh is asked by every ray
            const double sliver = length / (l1 * l1);
            double unit[3], dot = 0;
            for (int i = 0; i < 3; ++i) {
                unit[i] = n[i] / length;
                dot += unit[i] * double(d_obj[i]);
            }
            const double c = std::fabs(dot) / d_len * (1 + 1e-9) + 1e-12;
            // Step (2): an accepting ray's o' lies within this of the face's plane; o_obj
            // within u Q of o'; the world origin's image o_obj within lift of A o + m.
            const double h =
                (c * (q + 2.01 * l1) + 2 * kU * (6.01 * l1 + 48.5 * q) / sliver + 2 * kU * q) *
                    (1 + 1e-6) +
                lift;
            Along::Apart entry;
            entry.leaf = meshes[at];
            entry.k = 0;
            double size = 0;
            for (int j = 0; j < 3; ++j) {
                entry.v[j] = 0;
                for (int i = 0; i < 3; ++i)
                    entry.v[j] += a_lin[i][j] * unit[i];
                size += std::fabs(entry.v[j]) * o_bound;
            }
            for (int i = 0; i < 3; ++i)
                entry.k += unit[i] * (m[i] - double(a[i]));
            entry.h = h + 1e-9 * (size + std::fabs(entry.k) + h) + 1e-300;
            if (!std::isfinite(entry.h) || !std::isfinite(entry.k)) return;
            out.apart.push_back(entry);
        }
        out.bounded = std::isfinite(g.slope) && std::isfinite(g.base);
    });
    std::vector<int> order;
    for (std::size_t at = 0; at < meshes.size(); ++at) {
        if (!results[at].bounded) {
            along->always.push_back(meshes[at]);
            continue;
        }
        order.push_back(static_cast<int>(at));
        along->apart.insert(along->apart.end(), results[at].apart.begin(), results[at].apart.end());
    }

    // Median splits on the widest axis of the boxes' centres.
    auto centre = [&](int at, int axis) {
        return 0.5 * results[at].box.lo[axis] + 0.5 * results[at].box.hi[axis];
    };
    auto grow = [](Along::Growing& into, const Along::Growing& b) {
        for (int i = 0; i < 3; ++i) {
            into.lo[i] = std::min(into.lo[i], b.lo[i]);
            into.hi[i] = std::max(into.hi[i], b.hi[i]);
        }
        into.slope = std::max(into.slope, b.slope);
        into.base = std::max(into.base, b.base);
    };
    Along::Growing empty;
    for (int i = 0; i < 3; ++i) {
        empty.lo[i] = std::numeric_limits<double>::infinity();
        empty.hi[i] = -empty.lo[i];
    }
    empty.slope = empty.base = 0;
    if (!order.empty()) {
        along->nodes.push_back({empty, 0, 0});
        medianSplits(
            order, centre,
            [&](int node, int first, int count) {
                along->nodes[std::size_t(node)].first = first;
                along->nodes[std::size_t(node)].count = count;
            },
            [&] {
                along->nodes.push_back({empty, 0, 0});
                along->nodes.push_back({empty, 0, 0});
                return static_cast<int>(along->nodes.size()) - 2;
            });
        for (int at : order) {
            along->order.push_back(meshes[at]);
            along->leaf_box.push_back(results[at].box);
        }
        // Children come after their parent: boxes from the last node back.
        for (std::size_t k = along->nodes.size(); k-- > 0;) {
            Along::Node& node = along->nodes[k];
            if (node.count > 0) {
                for (int j = node.first; j < node.first + node.count; ++j)
                    grow(node.box, along->leaf_box[j]);
            } else {
                grow(node.box, along->nodes[node.first].box);
                grow(node.box, along->nodes[node.first + 1].box);
            }
        }
    }
    alongs.push_back(std::move(along));
    return alongs.back().get();
}

bool SceneBVH::occludesMeshesAlong(const Ray& r, float tmin, float tmax, bool& occluded) const
{
    if (!(all_radius >= 0) || std::isnan(tmin) || std::isnan(tmax)) return false;
    const Vector3f& ro = r.getOrigin();
    const Vector3f& rd = r.getDirection();
    double away2 = 0, length2 = 0;
    for (int i = 0; i < 3; ++i) {
        const double w = double(ro[i]) - all_centre[i];
        away2 += w * w;
        if (!std::isfinite(rd[i]) || !(std::fabs(ro[i]) <= shapebounds::kCoordinateLimit / 2))
            return false;
        length2 += double(rd[i]) * double(rd[i]);
    }
    if (!(away2 <= all_radius * all_radius) || !(length2 > 0)) return false;
    const float dir[3] = {rd[0], rd[1], rd[2]};
    const Along* along = alongFor(dir);
    if (!along) return false;
    occluded = false;

    const double o[3] = {ro[0], ro[1], ro[2]};
    const double d[3] = {rd[0], rd[1], rd[2]};
    // The mesh's own answer, the ray carried as the loop carries it.
    auto asked = [&](int index) {
        const Leaf& leaf = leaves[index];
        Ray local = r;
        for (const Transform* t : chains[leaf.chain])
            local = t->toObject(local);
        return static_cast<const Mesh*>(leaf.shape)
            ->occludes(local, tmin, tmax, Mesh::Shared::Direction);
    };
    for (int leaf : along->always)
        if (asked(leaf)) return occluded = true;
    for (const Along::Apart& a : along->apart)
        if (std::fabs(a.v[0] * o[0] + a.v[1] * o[1] + a.v[2] * o[2] + a.k) <= a.h && asked(a.leaf))
            return occluded = true;
    // The slab test in double on the box widened at the origin's distance, and by far more than
    // that test's own rounding.
    const double o_max = std::max(std::fabs(o[0]), std::max(std::fabs(o[1]), std::fabs(o[2])));
    auto meets = [&](const Along::Growing& b) {
        const double pad = b.slope * farCorner(o, b.lo, b.hi) + b.base;
        double tn = -std::numeric_limits<double>::infinity();
        double tf = std::numeric_limits<double>::infinity();
        for (int i = 0; i < 3; ++i) {
            const double slack =
                1e-9 * (std::fabs(b.lo[i]) + std::fabs(b.hi[i]) + o_max + pad) + 1e-300;
            const double lo = b.lo[i] - pad - slack, hi = b.hi[i] + pad + slack;
            if (d[i] == 0) {
                if (!(lo <= o[i] && o[i] <= hi)) return false;
                continue;
            }
            const double a = (lo - o[i]) / d[i], c = (hi - o[i]) / d[i];
            tn = std::max(tn, std::min(a, c));
            tf = std::min(tf, std::max(a, c));
        }
        return tn <= tf && tf >= double(tmin) && tn <= double(tmax);
    };
    if (along->nodes.empty()) return true;
    int stack[128];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Along::Node& node = along->nodes[stack[--top]];
        if (!meets(node.box)) continue;
        if (node.count > 0) {
            for (int j = node.first; j < node.first + node.count; ++j)
                if (meets(along->leaf_box[j]) && asked(along->order[j])) return occluded = true;
            continue;
        }
        stack[top++] = node.first + 1;
        stack[top++] = node.first;
    }
    return true;
}
