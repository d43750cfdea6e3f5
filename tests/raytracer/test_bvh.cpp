// The mesh hierarchy against the face-by-face loop: on random meshes (shared edges and
// vertices, coincident duplicate faces, degenerate and sliver faces, flat patches) and random
// rays (through vertices and edges, grazing, parallel to faces, from inside), both must leave
// exactly the same hit, bit for bit; and whole renders must match byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Group.h"
#include "Hit.h"
#include "Image.h"
#include "Material.h"
#include "Mesh.h"
#include "MeshBVH.h"
#include "Ray.h"
#include "Renderer.h"
#include "SceneFixture.h"
#include "SceneParser.h"
#include "SceneWalk.h"
#include "Transform.h"
#include "TriangleSolve.h"

namespace {

std::uint32_t bits(float x)
{
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// OBJ text built face by face; positions are kept to aim rays at.
struct ObjText {
    std::vector<Vector3f> v;
    std::vector<std::array<int, 3>> f;
    std::vector<std::array<int, 3>> ft; // texture numbers, when textured
    int tex_count = 0;

    int vertex(const Vector3f& p)
    {
        v.push_back(p);
        return static_cast<int>(v.size()) - 1;
    }
    void face(int a, int b, int c, int ta = 0, int tb = 0, int tc = 0)
    {
        f.push_back({a, b, c});
        ft.push_back({ta, tb, tc});
    }
    std::string text() const
    {
        std::ostringstream out;
        out.precision(9);
        for (const Vector3f& p : v)
            out << "v " << p.x() << ' ' << p.y() << ' ' << p.z() << '\n';
        for (int k = 0; k < tex_count; ++k)
            out << "vt " << (k % 7) / 7.0 << ' ' << (k % 5) / 5.0 << '\n';
        for (std::size_t k = 0; k < f.size(); ++k) {
            out << 'f';
            for (int c = 0; c < 3; ++c) {
                out << ' ' << f[k][c] + 1;
                if (tex_count > 0) out << '/' << ft[k][c] + 1;
            }
            out << '\n';
        }
        return out.str();
    }
};

using Rng = std::mt19937;

float uniform(Rng& rng, float lo, float hi)
{
    return std::uniform_real_distribution<float>(lo, hi)(rng);
}
int pick(Rng& rng, int n)
{
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
}

// A height field over a grid; heights from a few exact values give flat patches and exact
// shared edges, random heights give a rough surface.
ObjText terrain(Rng& rng, int n, bool exact_heights)
{
    ObjText o;
    const float levels[] = {0.0f, 0.25f, 0.5f};
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const float h = exact_heights ? levels[pick(rng, 3)] : uniform(rng, -0.3f, 0.3f);
            o.vertex(Vector3f(-1 + 2.0f * i / (n - 1), h, -1 + 2.0f * j / (n - 1)));
        }
    for (int j = 0; j + 1 < n; ++j)
        for (int i = 0; i + 1 < n; ++i) {
            const int a = j * n + i, b = a + 1, c = a + n, d = c + 1;
            o.face(a, c, b);
            o.face(b, c, d);
        }
    return o;
}

// Random triangles, some of them repeated later in the file (same corners, or the same
// positions through copied vertices), plus degenerate ones: repeated corners, collinear
// corners and slivers.
ObjText soup(Rng& rng, int faces, bool degenerate)
{
    ObjText o;
    for (int k = 0; k < faces; ++k) {
        const Vector3f centre(uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1));
        const int a = o.vertex(centre + Vector3f(uniform(rng, -.4f, .4f), uniform(rng, -.4f, .4f),
                                                 uniform(rng, -.4f, .4f)));
        const int b = o.vertex(centre + Vector3f(uniform(rng, -.4f, .4f), uniform(rng, -.4f, .4f),
                                                 uniform(rng, -.4f, .4f)));
        const int c =
            pick(rng, 3) == 0 && k > 0
                ? pick(rng, a) // share a vertex with an earlier face
                : o.vertex(centre + Vector3f(uniform(rng, -.4f, .4f), uniform(rng, -.4f, .4f),
                                             uniform(rng, -.4f, .4f)));
        o.face(a, b, c, k, k + 1, k + 2);
    }
    const int originals = static_cast<int>(o.f.size());
    for (int k = 0; k < faces / 5; ++k) {
        const auto f = o.f[pick(rng, originals)];
        if (k % 2 == 0) {
            o.face(f[0], f[1], f[2], k, k, k); // the very same face again
        } else {
            const int a = o.vertex(o.v[f[0]]), b = o.vertex(o.v[f[1]]), c = o.vertex(o.v[f[2]]);
            o.face(a, b, c, k + 3, k + 1, k); // the same positions through new vertices
        }
    }
    if (degenerate) {
        for (int k = 0; k < faces / 5; ++k) {
            const int a = pick(rng, static_cast<int>(o.v.size())),
                      b = pick(rng, static_cast<int>(o.v.size()));
            const Vector3f pa = o.v[a], pb = o.v[b];
            switch (k % 4) {
            case 0:
                o.face(a, a, b);
                break;
            case 1:
                o.face(a, b, b);
                break;
            case 2:
                o.face(a, b, o.vertex(pa + 0.5f * (pb - pa)));
                break; // collinear
            default:
                o.face(
                    a, b,
                    o.vertex(pa + 0.5f * (pb - pa) + Vector3f(0, uniform(rng, -1e-4f, 1e-4f), 0)));
            }
        }
    }
    o.tex_count = faces + 8;
    return o;
}

// A closed latitude-longitude sphere: every edge shared, poles shared by a fan.
ObjText sphere(int rings, int segments)
{
    ObjText o;
    const int top = o.vertex(Vector3f(0, 1, 0));
    for (int r = 1; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const double th = M_PI * r / rings, ph = 2 * M_PI * s / segments;
            o.vertex(Vector3f(float(std::sin(th) * std::cos(ph)), float(std::cos(th)),
                              float(std::sin(th) * std::sin(ph))));
        }
    const int bottom = o.vertex(Vector3f(0, -1, 0));
    auto at = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s) {
        o.face(top, at(1, s + 1), at(1, s));
        o.face(bottom, at(rings - 1, s), at(rings - 1, s + 1));
        for (int r = 1; r + 1 < rings; ++r) {
            o.face(at(r, s), at(r, s + 1), at(r + 1, s));
            o.face(at(r, s + 1), at(r + 1, s + 1), at(r + 1, s));
        }
    }
    return o;
}

// A ray aimed at something on the mesh, or grazing it, or at random. The hierarchy keeps
// extra bounds for each ray origin it meets (a camera's rays share one), so most rays start
// from one of a few origins, among them points in the plane of a face and a mesh vertex;
// the rest start anywhere.
Ray randomRay(Rng& rng, const ObjText& o, const std::vector<Vector3f>& origins)
{
    const auto& f = o.f[pick(rng, static_cast<int>(o.f.size()))];
    const Vector3f a = o.v[f[0]], b = o.v[f[1]], c = o.v[f[2]];
    Vector3f origin = pick(rng, 4)
                          ? origins[pick(rng, static_cast<int>(origins.size()))]
                          : Vector3f(uniform(rng, -3, 3), uniform(rng, -3, 3), uniform(rng, -3, 3));
    Vector3f target;
    switch (pick(rng, 8)) {
    case 0:
        target = a;
        break; // through a vertex
    case 1:
        target = 0.5f * (a + b);
        break; // through an edge
    case 2: {  // somewhere on a face
        float s = uniform(rng, 0, 1), t = uniform(rng, 0, 1);
        if (s + t > 1) s = 1 - s, t = 1 - t;
        target = a + s * (b - a) + t * (c - a);
        break;
    }
    case 3: { // in (or nearly in) the plane of a face, often from a point of that plane
        const Vector3f e = b - a, g = c - a;
        if (pick(rng, 2)) origin = a + uniform(rng, -4, 4) * e + uniform(rng, -4, 4) * g;
        target = a + uniform(rng, -2, 3) * e + uniform(rng, -2, 3) * g;
        const float tilt[] = {0.0f, 1e-7f, 1e-5f, 1e-3f};
        target = target + tilt[pick(rng, 4)] * Vector3f::cross(e, g);
        break;
    }
    case 4: // from inside the mesh's bounds
        if (pick(rng, 2))
            origin =
                Vector3f(uniform(rng, -.5f, .5f), uniform(rng, -.5f, .5f), uniform(rng, -.5f, .5f));
        target = a;
        break;
    case 5: { // along a coordinate axis
        Vector3f d(0, 0, 0);
        d[pick(rng, 3)] = pick(rng, 2) ? 1.0f : -1.0f;
        target = origin + d;
        break;
    }
    default:
        target = Vector3f(uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1));
    }
    Vector3f d = target - origin;
    if (d == Vector3f(0, 0, 0)) d = Vector3f(0, 0, 1);
    // Unit length as a camera gives, or scaled as a transform leaves it.
    const float scales[] = {1.0f, 0.01f, 37.0f};
    const int which = pick(rng, 3);
    d = which == 0 ? d.normalized() : d * scales[which];
    return Ray(origin, d);
}

void expectSameHit(const Hit& loop, const Hit& tree)
{
    EXPECT_EQ(bits(tree.t), bits(loop.t));
    EXPECT_EQ(tree.material, loop.material);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(bits(tree.normal[k]), bits(loop.normal[k])) << "normal " << k;
    EXPECT_EQ(tree.has_tex, loop.has_tex);
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(bits(tree.tex_coord[k]), bits(loop.tex_coord[k])) << "tex " << k;
}

struct MeshCase {
    const char* name;
    ObjText (*make)(Rng&);
    bool textured;
};

const MeshCase kMeshes[] = {
    {"flat-stepped terrain", [](Rng& rng) { return terrain(rng, 14, true); }, false},
    {"rough terrain", [](Rng& rng) { return terrain(rng, 14, false); }, false},
    {"soup with duplicates", [](Rng& rng) { return soup(rng, 160, false); }, true},
    {"soup with degenerate faces", [](Rng& rng) { return soup(rng, 160, true); }, false},
    {"closed sphere", [](Rng&) { return sphere(12, 20); }, false},
};

TEST(MeshHierarchy, FindsExactlyTheHitOfTheFaceByFaceLoop)
{
    Material material(Vector3f(1, 1, 1), Vector3f(0, 0, 0), 0);
    Material other(Vector3f(0, 1, 0), Vector3f(0, 0, 0), 0);
    for (const MeshCase& mc : kMeshes) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(mc.name) + ", seed " + std::to_string(seed));
            Rng rng(seed);
            ObjText obj = mc.make(rng);
            if (!mc.textured) obj.tex_count = 0;
            testing::internal::CaptureStderr();
            std::unique_ptr<Mesh> mesh = Mesh::fromText(obj.text(), "random.obj", &material);
            testing::internal::GetCapturedStderr();
            ASSERT_NE(mesh->hierarchy(), nullptr);

            // Shared origins: outside, inside, in the planes of two faces, on a vertex.
            std::vector<Vector3f> origins = {Vector3f(0.3f, 2.5f, 2.9f),
                                             Vector3f(-2.7f, -0.4f, 1.1f),
                                             Vector3f(0.05f, 0.1f, -0.2f), obj.v[obj.f[0][1]]};
            for (int k = 0; k < 2; ++k) {
                const auto& f = obj.f[pick(rng, static_cast<int>(obj.f.size()))];
                const Vector3f a = obj.v[f[0]], b = obj.v[f[1]], c = obj.v[f[2]];
                origins.push_back(a + 3.0f * (b - a) - 2.0f * (c - a));
            }

            int hits = 0, covered = 0, mismatches = 0;
            const int rays = 3000;
            for (int k = 0; k < rays && mismatches < 5; ++k) {
                const Ray ray = randomRay(rng, obj, origins);
                covered += mesh->hierarchy()->covers(ray);
                const float tmin = pick(rng, 4) == 0 ? uniform(rng, -1, 2) : 0.0f;

                // A fresh hit, then one already holding a farther or nearer hit of another
                // object, then one whose t is exactly the nearest face's (a tie to break).
                Hit fresh_loop, fresh_tree;
                const bool loop_hit = mesh->intersectEachFace(ray, fresh_loop, tmin);
                const bool tree_hit = mesh->intersect(ray, fresh_tree, tmin);
                hits += loop_hit;
                EXPECT_EQ(tree_hit, loop_hit) << "ray " << k;
                expectSameHit(fresh_loop, fresh_tree);

                Hit earlier;
                earlier.set(loop_hit && pick(rng, 2) ? fresh_loop.t : uniform(rng, 0, 5), &other,
                            Vector3f(0, 1, 0));
                if (pick(rng, 2)) earlier.setTexCoord(Vector2f(0.5f, 0.25f));
                Hit loop = earlier, tree = earlier;
                EXPECT_EQ(mesh->intersect(ray, tree, tmin),
                          mesh->intersectEachFace(ray, loop, tmin))
                    << "ray " << k;
                expectSameHit(loop, tree);
                if (HasFailure()) ++mismatches;
            }
            EXPECT_EQ(covered, rays) << "every test ray lies in the hierarchy's range";
            EXPECT_GT(hits, rays / 10) << "the rays should meet the mesh often";
        }
    }
}

// Rays answered together (neighbours from one origin walk the hierarchy at once) find
// exactly what the face-by-face loop finds for each alone: runs longer than one walk takes,
// origins changing within a batch, hits already held (farther, nearer, tied), tmin above 0.
TEST(MeshHierarchy, RaysTogetherFindWhatEachFindsAlone)
{
    Material material(Vector3f(1, 1, 1), Vector3f(0, 0, 0), 0);
    Material other(Vector3f(0, 1, 0), Vector3f(0, 0, 0), 0);
    for (const MeshCase& mc : kMeshes) {
        SCOPED_TRACE(mc.name);
        Rng rng(5);
        ObjText obj = mc.make(rng);
        if (!mc.textured) obj.tex_count = 0;
        testing::internal::CaptureStderr();
        std::unique_ptr<Mesh> mesh = Mesh::fromText(obj.text(), "random.obj", &material);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(mesh->hierarchy(), nullptr);
        Group group;
        group.addObject(Mesh::fromText(obj.text(), "random.obj", &other));
        group.addObject(std::move(mesh));
        const Mesh& first = *static_cast<const Mesh*>(group.getObject(0));

        const std::vector<Vector3f> origins = {Vector3f(0.3f, 2.5f, 2.9f),
                                               Vector3f(-2.7f, -0.4f, 1.1f),
                                               Vector3f(0.05f, 0.1f, -0.2f), obj.v[obj.f[0][1]]};
        int recorded_count = 0;
        for (int batch = 0; batch < 24; ++batch) {
            // Mostly long runs from one origin, sometimes a new origin every few rays.
            const int count = 1 + pick(rng, 150);
            const int run = pick(rng, 3) ? count : 1 + pick(rng, 6);
            const float tmin = pick(rng, 3) == 0 ? uniform(rng, 0, 2) : 0.0f;
            std::vector<Ray> rays;
            std::vector<Vector3f> one_origin = {origins[pick(rng, 4)]};
            for (int k = 0; k < count; ++k) {
                if (k % run == 0) one_origin[0] = origins[pick(rng, 4)];
                rays.push_back(randomRay(rng, obj, one_origin));
                // randomRay starts a quarter of its rays anywhere: keep some of them.
            }
            std::vector<Hit> start(count);
            for (int k = 0; k < count; ++k) {
                Hit alone;
                const bool hit = first.intersectEachFace(rays[k], alone, tmin);
                if (pick(rng, 3) == 0)
                    start[k].set(hit && pick(rng, 2) ? alone.t : uniform(rng, 0, 5), &other,
                                 Vector3f(0, 1, 0));
            }
            // The mesh on its own, then the group of two copies (each answering all rays in
            // turn, as the loop asks each object in turn).
            std::vector<Hit> together = start;
            std::unique_ptr<bool[]> recorded(new bool[count]);
            first.intersectMany(rays.data(), together.data(), recorded.get(), count, tmin);
            std::vector<Hit> in_group = start;
            std::unique_ptr<bool[]> group_recorded(new bool[count]);
            group.intersectMany(rays.data(), in_group.data(), group_recorded.get(), count, tmin);
            for (int k = 0; k < count && !HasFailure(); ++k) {
                SCOPED_TRACE("batch " + std::to_string(batch) + ", ray " + std::to_string(k));
                Hit alone = start[k];
                EXPECT_EQ(recorded[k], first.intersectEachFace(rays[k], alone, tmin));
                expectSameHit(alone, together[k]);
                recorded_count += recorded[k];
                Hit loop = start[k];
                EXPECT_EQ(group_recorded[k], group.intersectEachObject(rays[k], loop, tmin));
                expectSameHit(loop, in_group[k]);
            }
        }
        EXPECT_GT(recorded_count, 100) << "the rays should meet the mesh often";
    }
}

// Tiles of neighbouring camera rays, answered together, find exactly what the face-by-face
// loop finds for each alone. Such rays share their origin and nearly their direction, so the
// walk decides boxes and bands of edge-on faces for all of them at once where it can: tiles
// narrow and wide, aimed at the mesh and grazing it, straddling an axis (direction components
// of both signs, and exactly 0), scaled directions, tmin below 0, and hits already held
// (farther, nearer, tied, or NaN, which no face can beat).
TEST(MeshHierarchy, TilesOfRaysTogetherFindWhatEachFindsAlone)
{
    Material material(Vector3f(1, 1, 1), Vector3f(0, 0, 0), 0);
    Material other(Vector3f(0, 1, 0), Vector3f(0, 0, 0), 0);
    Rng rng(11);
    ObjText flat = terrain(rng, 40, false);
    for (Vector3f& p : flat.v)
        p[1] *= 1e-4f;
    struct Case {
        const char* name;
        ObjText obj;
        std::vector<Vector3f> origins;
    };
    const Case cases[] = {
        {"sphere", sphere(40, 60), {Vector3f(0.3f, 0.2f, 3.5f), Vector3f(-2.5f, 0.05f, 0.5f)}},
        {"rough terrain",
         terrain(rng, 30, false),
         {Vector3f(-2.5f, 0.05f, 0.5f), Vector3f(0.2f, 2.0f, 0.1f)}},
        {"flat field seen edge-on", flat, {Vector3f(-2.5f, 0.003f, 0.3f)}},
        {"soup with duplicates",
         soup(rng, 160, false),
         {Vector3f(0.3f, 2.5f, 2.9f), Vector3f(0.05f, 0.1f, -0.2f)}},
        // Slivers too thin for the skipping rule, tested for every ray.
        {"soup with degenerate faces", soup(rng, 160, true), {Vector3f(0.3f, 2.5f, 2.9f)}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const ObjText& obj = test.obj;
        testing::internal::CaptureStderr();
        std::unique_ptr<Mesh> mesh = Mesh::fromText(obj.text(), "tile.obj", &material);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(mesh->hierarchy(), nullptr);
        int hits = 0, mismatches = 0;
        for (const Vector3f& origin : test.origins) {
            for (int tile = 0; tile < 60; ++tile) {
                // Aimed at a point of a face (often one of the last fifth, where a soup keeps
                // its copies and slivers), or (one in four) straight along an axis, so that the
                // tile's directions take both signs and 0 on the other two axes.
                const int faces = static_cast<int>(obj.f.size());
                const auto& f =
                    obj.f[pick(rng, 2) ? pick(rng, faces) : faces - 1 - pick(rng, faces / 5)];
                Vector3f aim = (obj.v[f[0]] + obj.v[f[1]] + obj.v[f[2]]) / 3.0f - origin;
                Vector3f right = Vector3f::cross(aim, Vector3f(0, 1, 0)).normalized();
                Vector3f up = Vector3f::cross(right, aim).normalized();
                const bool along_axis = pick(rng, 4) == 0;
                if (along_axis) {
                    const int m = pick(rng, 3);
                    aim = Vector3f(0, 0, 0);
                    aim[m] = pick(rng, 2) ? 1.0f : -1.0f;
                    right = Vector3f(0, 0, 0);
                    up = Vector3f(0, 0, 0);
                    right[(m + 1) % 3] = 1;
                    up[(m + 2) % 3] = 1;
                }
                const float steps[] = {1e-5f, 1e-3f, 1.0f / 64, 0.1f};
                const float step = steps[pick(rng, 4)] * aim.abs();
                const float scale = pick(rng, 3) == 0 ? 37.0f : 1.0f;
                const int count = pick(rng, 5) == 0 ? 1 + pick(rng, 40) : 32;
                std::vector<Ray> rays;
                for (int k = 0; k < count; ++k) {
                    // Columns -3 .. 4 and rows -1 .. 2: the column and row 0 lie on the axis.
                    const float x = float(k % 8 - 3) * step, y = float(k / 8 % 4 - 1) * step;
                    Vector3f d = aim + x * right + y * up;
                    d = along_axis ? d : d.normalized();
                    rays.push_back(Ray(origin, d * scale));
                }
                const float tmins[] = {0.0f, 1e-3f, -0.5f};
                const float tmin = tmins[pick(rng, 3)];
                std::vector<Hit> start(count);
                for (int k = 0; k < count; ++k) {
                    Hit alone;
                    const bool hit = mesh->intersectEachFace(rays[k], alone, tmin);
                    switch (pick(rng, 8)) {
                    case 0:
                        start[k].set(uniform(rng, 0, 5), &other, Vector3f(0, 1, 0));
                        break;
                    case 1:
                        if (hit) start[k].set(alone.t, &other, Vector3f(0, 1, 0));
                        break;
                    case 2:
                        if (pick(rng, 8) == 0)
                            start[k].set(std::numeric_limits<float>::quiet_NaN(), &other,
                                         Vector3f(0, 1, 0));
                        break;
                    default:
                        break;
                    }
                }
                std::vector<Hit> together = start;
                std::unique_ptr<bool[]> recorded(new bool[count]);
                mesh->intersectMany(rays.data(), together.data(), recorded.get(), count, tmin);
                for (int k = 0; k < count; ++k) {
                    SCOPED_TRACE("tile " + std::to_string(tile) + ", ray " + std::to_string(k));
                    Hit loop = start[k];
                    EXPECT_EQ(recorded[k], mesh->intersectEachFace(rays[k], loop, tmin));
                    expectSameHit(loop, together[k]);
                    hits += recorded[k];
                }
                if (HasFailure() && ++mismatches > 3) return;
            }
        }
        EXPECT_GT(hits, 400) << "the rays should meet the mesh often";
    }
}

// Faces at exactly the same distance: the one latest in the file wins, wherever the
// hierarchy files them. Eight copies of one face with different texture coordinates, spread
// through a mesh of other faces.
TEST(MeshHierarchy, LatestOfCoincidentFacesWins)
{
    Rng rng(7);
    ObjText obj = soup(rng, 120, false);
    const int a = obj.vertex(Vector3f(-2, -2, 3)), b = obj.vertex(Vector3f(2, -2, 3)),
              c = obj.vertex(Vector3f(0, 2, 3));
    std::vector<std::array<int, 3>> faces = obj.f;
    obj.f.clear();
    obj.ft.clear();
    for (std::size_t k = 0; k < faces.size(); ++k) {
        obj.face(faces[k][0], faces[k][1], faces[k][2]);
        if (k % 16 == 0) obj.face(a, b, c, static_cast<int>(k / 16), 0, 0);
    }
    obj.tex_count = 40;
    std::unique_ptr<Mesh> mesh = Mesh::fromText(obj.text(), "ties.obj", nullptr);

    // The last copy alone, for the texture coordinate it gives.
    ObjText last = obj;
    last.f.assign(1, {a, b, c});
    last.ft.assign(1, obj.ft[obj.f.size() - 1 - (faces.size() - 1) % 16]);
    std::unique_ptr<Mesh> alone = Mesh::fromText(last.text(), "last.obj", nullptr);
    for (float x : {-0.5f, 0.0f, 0.25f}) {
        const Ray ray(Vector3f(x, 0, 10), Vector3f(0, 0, -1));
        Hit loop, tree, expected;
        ASSERT_TRUE(mesh->intersectEachFace(ray, loop, 0));
        ASSERT_TRUE(mesh->intersect(ray, tree, 0));
        ASSERT_TRUE(alone->intersect(ray, expected, 0));
        EXPECT_EQ(tree.t, 7.0f);
        EXPECT_EQ(bits(tree.tex_coord[0]), bits(expected.tex_coord[0])) << "the last copy's";
        EXPECT_EQ(bits(tree.tex_coord[1]), bits(expected.tex_coord[1])) << "the last copy's";
        expectSameHit(loop, tree);
    }
}

// A face can accept a ray and still record nothing: its normal there, interpolated from its
// corners', is perpendicular to the ray (or zero). Two faces back to back over the same
// corners give those corners zero normals; the face behind them is what the loop finds, and
// so must a ray alone and a tile of rays walked together.
TEST(MeshHierarchy, FacesThatRecordNothingDoNotHideTheFaceBehind)
{
    Rng rng(13);
    ObjText obj = soup(rng, 120, false);
    const int a = obj.vertex(Vector3f(-2, -2, 3)), b = obj.vertex(Vector3f(2, -2, 3)),
              c = obj.vertex(Vector3f(0, 2, 3));
    obj.face(a, b, c);
    obj.face(a, c, b);
    obj.face(obj.vertex(Vector3f(-3, -3, 2)), obj.vertex(Vector3f(3, -3, 2)),
             obj.vertex(Vector3f(0, 3, 2)));
    std::unique_ptr<Mesh> mesh = Mesh::fromText(obj.text(), "back_to_back.obj", nullptr);
    ASSERT_EQ(mesh->getNormals()[static_cast<std::size_t>(a)], Vector3f(0, 0, 0));

    std::vector<Ray> rays;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 8; ++i)
            rays.emplace_back(Vector3f(0, 0, 10), Vector3f(0.01f * (i - 4), 0.01f * (j - 2), -1));
    std::vector<Hit> together(rays.size());
    std::unique_ptr<bool[]> recorded(new bool[rays.size()]);
    mesh->intersectMany(rays.data(), together.data(), recorded.get(), static_cast<int>(rays.size()),
                        0.0f);
    for (std::size_t k = 0; k < rays.size(); ++k) {
        SCOPED_TRACE("ray " + std::to_string(k));
        Hit loop, alone;
        ASSERT_TRUE(mesh->intersectEachFace(rays[k], loop, 0.0f));
        EXPECT_GT(loop.t, 7.5f) << "the face behind the pair";
        EXPECT_TRUE(mesh->intersect(rays[k], alone, 0.0f));
        expectSameHit(loop, alone);
        EXPECT_TRUE(recorded[k]);
        expectSameHit(loop, together[k]);
    }
}

// Meshes large enough that their top levels are split a level at a time with every pass in
// pieces on all threads (more than 20,000 faces: four levels; more than 200,000: six), down
// to the subtrees built side by side. A face lost or doubled on the way would change hits.
struct LargeMeshCase {
    const char* name;
    int grid; // terrain of (grid - 1)^2 * 2 faces
    int rays;
};

const LargeMeshCase kLargeMeshes[] = {
    {"rough terrain of 24200 faces", 111, 400},
    {"rough terrain of 204800 faces", 321, 60},
};

TEST(MeshHierarchy, LargeMeshesFindTheHitOfTheFaceByFaceLoop)
{
    for (const LargeMeshCase& lc : kLargeMeshes) {
        SCOPED_TRACE(lc.name);
        Rng rng(5);
        const ObjText obj = terrain(rng, lc.grid, false);
        std::unique_ptr<Mesh> mesh = Mesh::fromText(obj.text(), "large.obj", nullptr);
        ASSERT_NE(mesh->hierarchy(), nullptr);
        const std::vector<Vector3f> origins = {Vector3f(0.2f, 1.5f, 2.5f),
                                               Vector3f(-0.3f, 0.05f, -0.1f)};
        int hits = 0;
        for (int k = 0; k < lc.rays && !HasFailure(); ++k) {
            const Ray ray = randomRay(rng, obj, origins);
            Hit loop, tree;
            const bool loop_hit = mesh->intersectEachFace(ray, loop, 0);
            EXPECT_EQ(mesh->intersect(ray, tree, 0), loop_hit) << "ray " << k;
            expectSameHit(loop, tree);
            hits += loop_hit;
        }
        EXPECT_GT(hits, lc.rays / 4) << "the rays should meet the mesh often";
    }
}

// 30,000 copies of one face, each smaller than the one before and all with the same centre:
// no plane separates their centres, so every level, the top ones included, halves the faces
// at the median. A ray down the axis meets the copies from the first to the latest one
// still wide enough there, at the same t: that latest one must win.
TEST(MeshHierarchy, LargeMeshOfNestedFacesHalvedAtTheMedian)
{
    const int copies = 30000;
    std::ostringstream text;
    text.precision(9);
    for (int k = 0; k < copies; ++k) {
        const double size = 2.0 - double(k) / copies;
        text << "v " << -size << ' ' << -size << " 3\nv " << size << ' ' << -size << " 3\nv 0 "
             << size << " 3\nvt " << double(k) / copies << " 0.5\n";
    }
    for (int k = 0; k < copies; ++k)
        text << "f " << 3 * k + 1 << '/' << k + 1 << ' ' << 3 * k + 2 << '/' << k + 1 << ' '
             << 3 * k + 3 << '/' << k + 1 << '\n';
    std::unique_ptr<Mesh> mesh = Mesh::fromText(text.str(), "nested.obj", nullptr);
    ASSERT_NE(mesh->hierarchy(), nullptr);
    for (int k = 0; k < 60; ++k) {
        const float y = -1.99f + 0.033f * k;
        const Ray ray(Vector3f(0.01f, y, 10), Vector3f(0, 0, -1));
        Hit loop, tree;
        ASSERT_TRUE(mesh->intersectEachFace(ray, loop, 0));
        ASSERT_TRUE(mesh->intersect(ray, tree, 0)) << "y " << y;
        expectSameHit(loop, tree);
    }
}

// The skipping rule is proven for coordinates up to 2^40: a mesh with one vertex beyond
// that, far down its vertex list, leaves every ray to the face-by-face loop.
TEST(MeshHierarchy, MeshBeyondTheCoordinateRangeIsLeftToTheLoop)
{
    Rng rng(3);
    ObjText obj = terrain(rng, 130, false); // 16,900 vertices
    const int a = obj.vertex(Vector3f(0, 0, 3e12f)), b = obj.vertex(Vector3f(1, 0, 3e12f)),
              c = obj.vertex(Vector3f(0, 1, 3e12f));
    obj.face(a, b, c);
    std::unique_ptr<Mesh> mesh = Mesh::fromText(obj.text(), "far.obj", nullptr);
    ASSERT_NE(mesh->hierarchy(), nullptr);
    const Ray ray(Vector3f(0.1f, 2, 0.2f), Vector3f(0, -1, 0));
    EXPECT_FALSE(mesh->hierarchy()->covers(ray));
    Hit loop, hit;
    ASSERT_TRUE(mesh->intersectEachFace(ray, loop, 0));
    ASSERT_TRUE(mesh->intersect(ray, hit, 0));
    expectSameHit(loop, hit);
}

// The run of rays the hierarchy takes at once is exactly the run covers() accepts, also for
// rays at the edges of its ranges, where the quick check leaves the ray to covers(): lengths
// of d a float step either side of 2^-20 and 2^20, components a step either side of 2^-40 of
// the length, origins at 2^40, and components that are not finite.
TEST(MeshHierarchy, CoveredRunIsTheRunCoversAccepts)
{
    std::unique_ptr<Mesh> mesh = Mesh::fromText(sphere(8, 12).text(), "sphere.obj", nullptr);
    ASSERT_NE(mesh->hierarchy(), nullptr);
    const MeshBVH& bvh = *mesh->hierarchy();
    const float inf = std::numeric_limits<float>::infinity();
    const auto up = [](float x) { return std::nextafter(x, 2 * x); };
    const auto down = [](float x) { return std::nextafter(x, 0.0f); };
    const float tiny = std::ldexp(1.0f, -20), huge = std::ldexp(1.0f, 20);
    const float limit = std::ldexp(1.0f, 40), small = std::ldexp(1.0f, -40);
    const Vector3f inside(0.5f, 3, -2);
    const std::vector<Ray> edges = {
        Ray(inside, Vector3f(tiny, 0, 0)),
        Ray(inside, Vector3f(down(tiny), 0, 0)),
        Ray(inside, Vector3f(up(tiny), 0, 0)),
        Ray(inside, Vector3f(0, -huge, 0)),
        Ray(inside, Vector3f(0, -up(huge), 0)),
        Ray(inside, Vector3f(0, -down(huge), 0)),
        Ray(inside, Vector3f(tiny * 0.6f, tiny * 0.8f, 0)),
        Ray(inside, Vector3f(1, small, 0)),
        Ray(inside, Vector3f(1, down(small), 0)),
        Ray(inside, Vector3f(1, -up(small), 0)),
        Ray(inside, Vector3f(3, 4, down(5 * small))),
        Ray(inside, Vector3f(3, 4, 5 * small)),
        Ray(inside, Vector3f(3, 4, up(5 * small))),
        Ray(Vector3f(limit, 0, 0), Vector3f(0, 0, 1)),
        Ray(Vector3f(0, -up(limit), 0), Vector3f(0, 0, 1)),
        Ray(inside, Vector3f(0, inf, 1)),
        Ray(inside, Vector3f(std::nanf(""), 0, 1)),
        Ray(inside, Vector3f(0, 0, 0)),
        Ray(inside, Vector3f(-0.0f, 2, 0)),
    };
    int covered = 0;
    for (const Ray& edge : edges) {
        // A run of plain rays, the edge case, then more plain rays.
        std::vector<Ray> rays(3, Ray(inside, Vector3f(-1, 2, 0.5f)));
        rays.push_back(edge);
        rays.resize(6, Ray(inside, Vector3f(1, -2, 0.25f)));
        const bool accepted = bvh.covers(edge);
        covered += accepted;
        EXPECT_EQ(bvh.coveredRun(rays.data(), 6), accepted ? 6 : 3)
            << "direction " << edge.getDirection()[0] << " " << edge.getDirection()[1] << " "
            << edge.getDirection()[2];
        EXPECT_EQ(bvh.coveredRun(rays.data() + 3, 3), accepted ? 3 : 0);
    }
    // Both sides of every edge came up.
    EXPECT_GT(covered, 5);
    EXPECT_LT(covered, int(edges.size()) - 5);
}

// Faces seen nearly edge-on from a shared origin are looked up by the direction of the ray
// (a grid over the six faces of the cube of directions, several levels fine). Rays from that
// origin aimed at the silhouette: at corners, edge midpoints and centres of the faces seen
// most nearly edge-on, nudged by a few float steps, snapped onto cell borders (ratios of
// direction components that are exact multiples of 1/256), along the borders between faces
// of the cube (two components of equal size), and with a negative tmin. Each origin once as
// one of the first few a mesh meets and once as one of many (the view kept smaller: faces
// listed by their places, pads as codes).
TEST(MeshHierarchy, EdgeOnFacesFoundByDirection)
{
    Rng rng(5);
    // A nearly flat field seen from just above it is edge-on everywhere, so its faces are
    // found only through the directions.
    ObjText flat = terrain(rng, 40, false);
    for (Vector3f& p : flat.v)
        p[1] *= 1e-4f;
    struct Case {
        ObjText obj;
        std::vector<Vector3f> origins;
    };
    // Each face's bounds take its own distance from the origin: a long strip seen from near
    // one end has faces at a hundredth of the distance of its far end; thin faces (50 to 1)
    // and coordinates near 2^20 (float steps of 1/8) shift every bound.
    const auto placed = [](ObjText o, Vector3f scale, Vector3f offset) {
        for (Vector3f& p : o.v)
            p = Vector3f(p.x() * scale.x(), p.y() * scale.y(), p.z() * scale.z()) + offset;
        return o;
    };
    const ObjText strip = placed(terrain(rng, 30, false), Vector3f(60, 0.05f, 1), Vector3f());
    const ObjText thin = placed(terrain(rng, 30, false), Vector3f(1, 0.2f, 0.02f), Vector3f());
    const Vector3f far(1048576.0f, -524288.0f, 786432.0f);
    const ObjText distant = placed(terrain(rng, 30, false), Vector3f(300, 8, 300), far);
    const Case cases[] = {
        {sphere(70, 110), {Vector3f(0.3f, 0.2f, 3.5f), Vector3f(-2.5f, 0.05f, 0.5f)}},
        {terrain(rng, 60, false), {Vector3f(-2.5f, 0.05f, 0.5f)}},
        // Also from just beside the field and just above its middle: faces a few of their own
        // sizes away, seen at a grazing angle, with boxes that come near the origin.
        {flat,
         {Vector3f(-2.5f, 0.003f, 0.3f), Vector3f(0.4f, -0.002f, 2.7f),
          Vector3f(-1.02f, 0.0005f, 0.1f), Vector3f(0.01f, 0.0003f, 0.02f)}},
        {strip, {Vector3f(-61.0f, 0.02f, 0.1f), Vector3f(-58.5f, 0.004f, -0.3f)}},
        {thin, {Vector3f(-1.5f, 0.01f, 0.005f), Vector3f(0.2f, 0.3f, 0.03f)}},
        {distant, {far + Vector3f(-330, 3, 20), far + Vector3f(10, 0.5f, 340)}},
    };
    for (const Case& test : cases)
        for (bool many : {false, true}) {
            const ObjText& obj = test.obj;
            std::unique_ptr<Mesh> mesh = Mesh::fromText(obj.text(), "edge.obj", nullptr);
            ASSERT_NE(mesh->hierarchy(), nullptr);
            // Past a few origins, a mesh's views are those of one of many (kept smaller).
            if (many)
                for (int k = 1; k <= 4; ++k) {
                    Hit h;
                    mesh->intersect(
                        Ray(test.origins[0] + Vector3f(0, 9.0f * k, 0), Vector3f(0, -1, 0)), h, 0);
                }
            for (const Vector3f& origin : test.origins) {
                SCOPED_TRACE("origin " + std::to_string(origin.x()) +
                             (many ? ", one of many" : ""));
                // The faces whose normal is most nearly perpendicular to the sight line.
                std::vector<std::pair<double, int>> grazing;
                for (std::size_t k = 0; k < obj.f.size(); ++k) {
                    const Vector3f a = obj.v[obj.f[k][0]], b = obj.v[obj.f[k][1]],
                                   c = obj.v[obj.f[k][2]];
                    const Vector3f n = Vector3f::cross(b - a, c - a).normalized();
                    const Vector3f sight = ((a + b + c) / 3.0f - origin).normalized();
                    grazing.push_back({std::fabs(Vector3f::dot(n, sight)), static_cast<int>(k)});
                }
                std::sort(grazing.begin(), grazing.end());
                grazing.resize(many ? 40 : 120); // a third of the rays for the second view

                int hits = 0, mismatches = 0;
                for (const auto& g : grazing) {
                    const auto& f = obj.f[g.second];
                    const Vector3f a = obj.v[f[0]], b = obj.v[f[1]], c = obj.v[f[2]];
                    const Vector3f targets[] = {
                        a, b, c, 0.5f * (a + b), 0.5f * (b + c), (a + b + c) / 3.0f};
                    for (const Vector3f& target : targets) {
                        Vector3f d = target - origin;
                        std::vector<Vector3f> directions = {d, d.normalized()};
                        for (int k = 0; k < 4; ++k) {
                            Vector3f e = d;
                            e[pick(rng, 3)] *= 1 + uniform(rng, -4, 4) * 1.2e-7f;
                            directions.push_back(e);
                        }
                        // On cell borders: the major component 1, the others rounded to 1/256.
                        int m = 0;
                        for (int i = 1; i < 3; ++i)
                            if (std::fabs(d[i]) > std::fabs(d[m])) m = i;
                        Vector3f snapped = d / std::fabs(d[m]);
                        for (int i = 0; i < 3; ++i)
                            if (i != m) snapped[i] = std::round(snapped[i] * 256) / 256;
                        directions.push_back(snapped);
                        // On a border between faces of the cube.
                        Vector3f tied = snapped;
                        tied[(m + 1) % 3] =
                            std::copysign(1.0f, d[(m + 1) % 3] == 0 ? 1.0f : d[(m + 1) % 3]);
                        directions.push_back(tied);
                        std::vector<Ray> rays;
                        for (const Vector3f& dir : directions) {
                            const Ray ray(origin, dir);
                            rays.push_back(ray);
                            for (float tmin : {0.0f, -0.5f}) {
                                Hit loop, tree;
                                const bool loop_hit = mesh->intersectEachFace(ray, loop, tmin);
                                EXPECT_EQ(mesh->intersect(ray, tree, tmin), loop_hit);
                                expectSameHit(loop, tree);
                                hits += loop_hit;
                            }
                            if (HasFailure() && ++mismatches > 5) return;
                        }
                        // The same rays together, as neighbouring pixels go (nearly one direction).
                        std::vector<Hit> together(rays.size());
                        std::unique_ptr<bool[]> recorded(new bool[rays.size()]);
                        mesh->intersectMany(rays.data(), together.data(), recorded.get(),
                                            static_cast<int>(rays.size()), 0.0f);
                        for (std::size_t k = 0; k < rays.size(); ++k) {
                            Hit loop;
                            EXPECT_EQ(recorded[k], mesh->intersectEachFace(rays[k], loop, 0.0f));
                            expectSameHit(loop, together[k]);
                        }
                    }
                }
                EXPECT_GT(hits, 1000) << "the rays should meet the mesh often";
            }
        }
}

// The cofactor solve gives the bits the matrix library's inverse-times-vector gives (the
// order every image was rendered with), and a four-lane solve gives each lane the bits of
// the one-face solve, so the hierarchy's pre-test rejects exactly what the test rejects.
// Faces range from ordinary to nearly parallel to the ray, where the solve is worst
// conditioned.
TEST(TriangleSolve, ScalarMatchesMatrixInverseAndLanesMatchScalar)
{
    typedef float Lanes __attribute__((vector_size(16)));
    auto bits = [](float x) {
        std::uint32_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    Rng rng(5);
    for (int round = 0; round < 2000; ++round) {
        Vector3f e1[4], e2[4], q[4];
        const Vector3f d(uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1));
        for (int lane = 0; lane < 4; ++lane) {
            for (int i = 0; i < 3; ++i) {
                e1[lane][i] = uniform(rng, -2, 2);
                e2[lane][i] = uniform(rng, -2, 2);
                q[lane][i] = uniform(rng, -5, 5);
            }
            // Every fourth face nearly contains the ray direction.
            if (lane == 3) e2[lane] = e1[lane] * uniform(rng, -1, 1) + d * 1e-3f;
        }
        Lanes e1v[3], e2v[3], dv[3], qv[3];
        for (int i = 0; i < 3; ++i) {
            e1v[i] = Lanes{e1[0][i], e1[1][i], e1[2][i], e1[3][i]};
            e2v[i] = Lanes{e2[0][i], e2[1][i], e2[2][i], e2[3][i]};
            dv[i] = Lanes{d[i], d[i], d[i], d[i]};
            qv[i] = Lanes{q[0][i], q[1][i], q[2][i], q[3][i]};
        }
        const TriangleSolution<Lanes> four = solveTriangle(e1v, e2v, dv, qv);
        for (int lane = 0; lane < 4; ++lane) {
            const TriangleSolution<float> one =
                solveTriangle(&e1[lane][0], &e2[lane][0], &d[0], &q[lane][0]);
            const Vector3f viaMatrix = Matrix3f(e1[lane], e2[lane], d, true).inverse() * q[lane];
            EXPECT_EQ(bits(one.beta), bits(viaMatrix[0])) << round << " " << lane;
            EXPECT_EQ(bits(one.gamma), bits(viaMatrix[1])) << round << " " << lane;
            EXPECT_EQ(bits(one.t), bits(viaMatrix[2])) << round << " " << lane;
            EXPECT_EQ(bits(four.beta[lane]), bits(one.beta)) << round << " " << lane;
            EXPECT_EQ(bits(four.gamma[lane]), bits(one.gamma)) << round << " " << lane;
            EXPECT_EQ(bits(four.t[lane]), bits(one.t)) << round << " " << lane;
        }
    }
}

// The meshes of a scene, wherever they sit in its tree.
void collectMeshes(Object3D* object, std::vector<Mesh*>& meshes)
{
    forEachShape(object, [&meshes](Object3D* shape) {
        if (auto* mesh = dynamic_cast<Mesh*>(shape)) meshes.push_back(mesh);
    });
}

// A whole render through the hierarchy equals the render that tests every face: a sphere
// seen from outside, a rough terrain seen at a glancing angle (many grazing rays), under
// transforms that scale the ray direction.
TEST(MeshHierarchy, RenderEqualsFaceByFaceRender)
{
    Rng rng(11);
    scenetest::writeFile("ball.obj", sphere(24, 40).text());
    scenetest::writeFile("land.obj", terrain(rng, 40, false).text());
    const std::string scene = scenetest::writeFile("scene.txt", R"(
PerspectiveCamera { center 0 0.35 4 direction 0 -0.05 -1 up 0 1 0 angle 40 }
Lights { numLights 1 DirectionalLight { direction -0.3 -1 -0.5 color 1 1 1 } }
Background { color 0.1 0.2 0.3 ambientLight 0.2 0.2 0.2 }
Materials { numMaterials 2
  PhongMaterial { diffuseColor 0.8 0.3 0.3 specularColor 0.5 0.5 0.5 shininess 20 }
  PhongMaterial { diffuseColor 0.3 0.8 0.3 }
}
Group { numObjects 2
  MaterialIndex 0
  Transform { Translate 0.4 0.3 0 UniformScale 0.6 TriangleMesh { obj_file ball.obj } }
  MaterialIndex 1
  Transform { Scale 3 0.5 3 TriangleMesh { obj_file land.obj } }
}
)");
    Scene parsed = SceneParser::read(scene.c_str());
    std::vector<Mesh*> meshes;
    collectMeshes(parsed.getGroup(), meshes);
    ASSERT_EQ(meshes.size(), 2u);

    const int size = 96;
    Image color(size, size), depth(size, size), normals(size, size);
    renderScene(parsed, 3, 6, color, depth, normals);
    for (Mesh* m : meshes) {
        ASSERT_NE(m->hierarchy(), nullptr);
        m->dropHierarchy();
    }
    Image color_loop(size, size), depth_loop(size, size), normals_loop(size, size);
    renderScene(parsed, 3, 6, color_loop, depth_loop, normals_loop);

    int differing = 0, background = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            for (int k = 0; k < 3; ++k) {
                differing += bits(color.GetPixel(x, y)[k]) != bits(color_loop.GetPixel(x, y)[k]);
                differing += bits(depth.GetPixel(x, y)[k]) != bits(depth_loop.GetPixel(x, y)[k]);
                differing +=
                    bits(normals.GetPixel(x, y)[k]) != bits(normals_loop.GetPixel(x, y)[k]);
            }
            background += normals_loop.GetPixel(x, y) == Vector3f(0, 0, 0);
        }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(background, 0);
    EXPECT_LT(background, size * size / 2) << "the meshes should fill much of the picture";
}

} // namespace
