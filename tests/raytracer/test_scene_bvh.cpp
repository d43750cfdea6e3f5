// The scene hierarchy against the group's object-by-object loop: on random scenes of mixed
// shapes (spheres, planes, triangles, meshes, nested transforms with non-uniform scale,
// coincident objects at exactly equal t in every combination of tie rules) and rays from a
// few origins in all directions, both must leave exactly the same hit, bit for bit, and
// answer the any-hit query of shadow rays alike.

#include <gtest/gtest.h>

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
#include "Matrix4f.h"
#include "Mesh.h"
#include "MeshBVH.h"
#include "Occluders.h"
#include "Plane.h"
#include "Ray.h"
#include "RenderOptions.h"
#include "Renderer.h"
#include "Scene.h"
#include "SceneBVH.h"
#include "SceneFixture.h"
#include "SceneParser.h"
#include "SceneWalk.h"
#include "Sphere.h"
#include "Transform.h"
#include "Triangle.h"

namespace {

using Rng = std::mt19937;

std::uint32_t bits(float x)
{
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

float uniform(Rng& rng, float lo, float hi)
{
    return std::uniform_real_distribution<float>(lo, hi)(rng);
}

int pick(Rng& rng, int n)
{
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
}

// A random scene and the materials its objects point at (one per object, so that the
// winner of a tie shows in the hit).
struct RandomScene {
    std::vector<std::unique_ptr<Material>> materials;
    std::unique_ptr<Group> root;

    Material* material()
    {
        const float k = static_cast<float>(materials.size());
        materials.push_back(std::make_unique<Material>(Vector3f(k, 0, 0), Vector3f(0, 0, 0), 1));
        return materials.back().get();
    }

    // Textured or not, so that texture coordinates must come from the winner alone.
    std::string meshText(Rng& rng, int faces)
    {
        std::ostringstream out;
        out.precision(9);
        const bool textured = pick(rng, 2) == 0;
        if (textured) out << "vt 0.25 0.5\nvt 0.75 0.125\nvt 0.5 1\n";
        auto corner = [&](int v) {
            std::ostringstream c;
            c << v;
            if (textured) c << '/' << 1 + v % 3;
            return c.str();
        };
        for (int k = 0; k < faces; ++k) {
            const Vector3f c(uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1));
            for (int v = 0; v < 3; ++v)
                out << "v " << c.x() + uniform(rng, -.5f, .5f) << ' '
                    << c.y() + uniform(rng, -.5f, .5f) << ' ' << c.z() + uniform(rng, -.5f, .5f)
                    << '\n';
        }
        // Axis-aligned squares on the grid planes, where rays along the axes tie with planes
        // and with triangles at exactly the same t.
        for (int k = 0; k < 2; ++k)
            out << "v -1 0 -1\nv 1 0 -1\nv -1 0 1\nv 1 0 1\n";
        for (int k = 0; k < faces; ++k)
            out << "f " << corner(3 * k + 1) << ' ' << corner(3 * k + 2) << ' ' << corner(3 * k + 3)
                << '\n';
        const int base = 3 * faces;
        for (int k = 0; k < 2; ++k)
            out << "f " << corner(base + 4 * k + 1) << ' ' << corner(base + 4 * k + 2) << ' '
                << corner(base + 4 * k + 3) << "\nf " << corner(base + 4 * k + 2) << ' '
                << corner(base + 4 * k + 4) << ' ' << corner(base + 4 * k + 3) << '\n';
        return out.str();
    }

    // Objects on and around the grid: spheres touching the plane y = 0 from below at the
    // lattice points, squares of two triangles lying in it, copies of each (exact ties
    // between equal shapes), and random ones.
    std::unique_ptr<Object3D> shape(Rng& rng, int depth)
    {
        switch (pick(rng, depth < 2 ? 8 : 6)) {
        case 0: { // a sphere touching y = 0 from below, tying with the plane at 0
            const float x = static_cast<float>(pick(rng, 5) - 2),
                        z = static_cast<float>(pick(rng, 5) - 2);
            const float r = pick(rng, 2) ? 1.0f : 0.5f;
            return std::make_unique<Sphere>(Vector3f(x, -r, z), r, material());
        }
        case 1:
            return std::make_unique<Sphere>(
                Vector3f(uniform(rng, -3, 3), uniform(rng, -3, 3), uniform(rng, -3, 3)),
                uniform(rng, 0.05f, 1.2f), material());
        case 2: {
            const float y = static_cast<float>(pick(rng, 3)) - 1; // an axis-aligned plane
            return std::make_unique<Plane>(Vector3f(0, 1, 0), y, material());
        }
        case 3: { // a triangle in y = 0 (ties with planes, squares and sphere tops)
            const float x = static_cast<float>(pick(rng, 4) - 2),
                        z = static_cast<float>(pick(rng, 4) - 2);
            return std::make_unique<Triangle>(Vector3f(x, 0, z), Vector3f(x + 2, 0, z),
                                              Vector3f(x, 0, z + 2), material());
        }
        case 4: {
            const Vector3f c(uniform(rng, -3, 3), uniform(rng, -3, 3), uniform(rng, -3, 3));
            return std::make_unique<Triangle>(
                c + Vector3f(uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1)),
                c + Vector3f(uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1)),
                c + Vector3f(uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1)),
                material());
        }
        case 5:
            return Mesh::fromText(meshText(rng, 1 + pick(rng, 20)), "random.obj", material());
        case 6: { // a transform: non-uniform scale, rotation, sometimes only a translation
            Matrix4f m = Matrix4f::translation(Vector3f(static_cast<float>(pick(rng, 3) - 1), 0,
                                                        static_cast<float>(pick(rng, 3) - 1)));
            if (pick(rng, 3) != 0) {
                m = m * Matrix4f::rotateY(uniform(rng, -3, 3));
                m = m * Matrix4f::scaling(uniform(rng, 0.3f, 2), uniform(rng, 0.3f, 2),
                                          uniform(rng, 0.3f, 2));
            }
            return std::make_unique<Transform>(m, shape(rng, depth + 1));
        }
        default: { // a nested group
            const int n = 1 + pick(rng, 4);
            auto g = std::make_unique<Group>();
            for (int k = 0; k < n; ++k)
                g->addObject(shape(rng, depth + 1));
            return g;
        }
        }
    }

    RandomScene() = default;
    RandomScene(Rng& rng, int objects)
    {
        // Shapes, then some of them again (a second object built the same way is an exact
        // copy: draw it from the same generator state).
        root = std::make_unique<Group>();
        for (int k = 0; k < objects; ++k) {
            const Rng saved = rng;
            root->addObject(shape(rng, 0));
            if (k + 1 < objects && pick(rng, 4) == 0) {
                Rng again = saved;
                ++k;
                root->addObject(shape(again, 0));
            }
        }
        root->buildHierarchy();
    }
};

// Hits of both ways for one ray; false with a message on the first difference.
::testing::AssertionResult sameHit(Group& root, const Ray& ray, float tmin)
{
    Hit a, b;
    const bool ha = root.intersectThroughHierarchy(ray, a, tmin);
    const bool hb = root.intersectEachObject(ray, b, tmin);
    if (ha == hb && bits(a.t) == bits(b.t) && a.material == b.material &&
        bits(a.normal.x()) == bits(b.normal.x()) && bits(a.normal.y()) == bits(b.normal.y()) &&
        bits(a.normal.z()) == bits(b.normal.z()) && a.has_tex == b.has_tex &&
        bits(a.tex_coord.x()) == bits(b.tex_coord.x()) &&
        bits(a.tex_coord.y()) == bits(b.tex_coord.y()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "hierarchy t " << a.t << " material " << a.material << ", loop t " << b.t
           << " material " << b.material << " (ray " << ray.getOrigin().x() << ' '
           << ray.getOrigin().y() << ' ' << ray.getOrigin().z() << " / " << ray.getDirection().x()
           << ' ' << ray.getDirection().y() << ' ' << ray.getDirection().z() << ")";
}

TEST(SceneHierarchy, FindsExactlyTheHitOfTheObjectLoop)
{
    int compared = 0, hits = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        Rng rng(seed);
        RandomScene scene(rng, 4 + pick(rng, 40));
        if (!scene.root->hierarchy()) continue;
        // A few origins (each gets its own view), some on the lattice above the grid plane.
        for (int o = 0; o < 6; ++o) {
            const Vector3f origin =
                o < 2 ? Vector3f(static_cast<float>(pick(rng, 5) - 2),
                                 static_cast<float>(2 + pick(rng, 3)),
                                 static_cast<float>(pick(rng, 5) - 2))
                      : Vector3f(uniform(rng, -6, 6), uniform(rng, -6, 6), uniform(rng, -6, 6));
            const float tmin = o == 5 ? -1.0f : o == 4 ? 0.0f : 0.001f;
            for (int k = 0; k < 300; ++k) {
                Vector3f d;
                switch (k % 4) {
                case 0: // straight down, through lattice points and grid lines: exact ties
                    d = Vector3f(0, -1, 0);
                    break;
                case 1: // towards a lattice point of y = 0
                    d = Vector3f(static_cast<float>(pick(rng, 5) - 2), 0,
                                 static_cast<float>(pick(rng, 5) - 2)) -
                        origin;
                    break;
                default:
                    d = Vector3f(uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1));
                }
                if (k % 4 == 0) {
                    // Vertical rays from several lattice points at this height.
                    const Vector3f from(static_cast<float>(pick(rng, 9) - 4) * 0.5f, origin.y(),
                                        static_cast<float>(pick(rng, 9) - 4) * 0.5f);
                    if (k < 40) {
                        const Ray ray(from, d);
                        ASSERT_TRUE(sameHit(*scene.root, ray, tmin)) << "seed " << seed;
                        continue;
                    }
                }
                const Ray ray(origin, d);
                Hit probe;
                hits += scene.root->intersectEachObject(ray, probe, tmin) ? 1 : 0;
                ASSERT_TRUE(sameHit(*scene.root, ray, tmin)) << "seed " << seed;
                ++compared;
                // The any-hit query, with tmax at the nearest hit (ties by each shape's rule)
                // and elsewhere.
                for (float tmax : {probe.t, std::nextafter(probe.t, 0.0f), 2.5f}) {
                    bool occluded = false;
                    if (k % 3 != 0 || !scene.root->hierarchy()->occludes(ray, tmin, tmax, occluded))
                        continue;
                    ASSERT_EQ(occluded,
                              Occluders::occludedEachObject(scene.root.get(), ray, tmin, tmax))
                        << "seed " << seed << " tmax " << tmax;
                }
            }
        }
    }
    EXPECT_GT(compared, 20000);
    EXPECT_GT(hits, compared / 4);
}

// Shadow rays toward a directional light start everywhere: the hierarchy answers them from
// any origin near the scene through one view for all origins. On random mixed scenes, and on
// crowds of spheres (where the hierarchy pays and answers on its own), rays from random
// points and from hit points, along one sun direction and random ones, with tmax at the
// nearest hit, just below it and without end, must be answered as testing every object in
// turn answers them.
TEST(SceneHierarchy, AnyHitFromAnyOriginMatchesTheObjectLoop)
{
    int compared = 0, answered = 0, occluded_count = 0;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        Rng rng(seed);
        RandomScene scene;
        if (seed % 2 == 0) {
            scene = RandomScene(rng, 4 + pick(rng, 40));
        } else {
            // Touching and overlapping spheres, with a plane and a triangle among them.
            scene.root = std::make_unique<Group>();
            const int n = 20 + pick(rng, 200);
            for (int k = 0; k < n; ++k) {
                if (k % 50 == 7) {
                    scene.root->addObject(
                        std::make_unique<Plane>(Vector3f(0, 1, 0), -3.0f, scene.material()));
                } else if (k % 50 == 9) {
                    scene.root->addObject(
                        std::make_unique<Triangle>(Vector3f(-2, 0, -2), Vector3f(2, 0, -2),
                                                   Vector3f(0, 0, 2), scene.material()));
                } else {
                    scene.root->addObject(std::make_unique<Sphere>(
                        Vector3f(uniform(rng, -4, 4), uniform(rng, -4, 4), uniform(rng, -4, 4)),
                        k % 3 == 0 ? 0.5f : uniform(rng, 0.01f, 0.6f), scene.material()));
                }
            }
            scene.root->buildHierarchy();
        }
        const SceneBVH* bvh = scene.root->hierarchy();
        if (!bvh) continue;
        const Occluders occluders(scene.root.get());
        const Vector3f sun(uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1));
        for (int k = 0; k < 600; ++k) {
            Vector3f origin(uniform(rng, -5, 5), uniform(rng, -5, 5), uniform(rng, -5, 5));
            if (k % 2 == 0) {
                // A hit point, as shadow rays start (without the offset: the hardest case).
                const Ray probe(origin, Vector3f(uniform(rng, -1, 1), uniform(rng, -1, 1),
                                                 uniform(rng, -1, 1)));
                Hit h;
                if (scene.root->intersectEachObject(probe, h, 0.001f))
                    origin = probe.pointAtParameter(h.t);
            }
            const Vector3f d =
                k % 3 == 0 ? Vector3f(uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1))
                           : sun;
            const Ray ray(origin, d);
            const float tmin = k % 5 == 0 ? 0.0f : 0.0001f;
            Hit nearest;
            scene.root->intersectEachObject(ray, nearest, tmin);
            for (float tmax : {nearest.t, std::nextafter(nearest.t, 0.0f),
                               std::numeric_limits<float>::infinity()}) {
                const bool expected =
                    Occluders::occludedEachObject(scene.root.get(), ray, tmin, tmax);
                const Mesh::Shared shared =
                    d == sun ? Mesh::Shared::Direction : Mesh::Shared::Nothing;
                ASSERT_EQ(occluders.occluded(ray, tmin, tmax, shared), expected)
                    << "seed " << seed << " ray " << k << " tmax " << tmax;
                bool occluded = false;
                if (bvh->occludesApartFromMeshes(ray, tmin, tmax, occluded)) {
                    ++answered;
                    // Meshes are left out, so an answer of yes must be the loop's.
                    if (occluded) {
                        ASSERT_TRUE(expected) << "seed " << seed << " ray " << k;
                    }
                    if (seed % 2 == 1) {
                        ASSERT_EQ(occluded, expected) << "seed " << seed;
                    }
                }
                occluded_count += expected ? 1 : 0;
                ++compared;
            }
        }
    }
    EXPECT_GT(answered, compared / 2);
    EXPECT_GT(occluded_count, compared / 10);
    EXPECT_LT(occluded_count, compared * 9 / 10);
}

// Every pair of tie rules at one exactly equal t, in both orders: the later triangle or mesh
// face wins, a later sphere or plane does not, and a transform passes its child's rule on.
TEST(SceneHierarchy, TiesFollowTheLoopInEveryCombination)
{
    enum Kind { kSphere, kPlane, kTriangle, kMesh, kTransformedSphere, kTransformedTriangle };
    const char* names[] = {"sphere", "plane", "triangle", "mesh", "moved sphere", "moved triangle"};
    for (int first = 0; first < 6; ++first)
        for (int second = 0; second < 6; ++second) {
            RandomScene scene;
            // Every shape has its top at y = 0 over the origin, where the vertical ray meets it
            // at t = 1 exactly.
            auto make = [&](int kind) -> Object3D* {
                switch (kind) {
                case kSphere:
                    return new Sphere(Vector3f(0, -1, 0), 1, scene.material());
                case kPlane:
                    return new Plane(Vector3f(0, 1, 0), 0, scene.material());
                case kTriangle:
                    return new Triangle(Vector3f(-1, 0, -1), Vector3f(2, 0, -1), Vector3f(-1, 0, 2),
                                        scene.material());
                case kMesh:
                    return Mesh::fromText("v -1 0 -1\nv 2 0 -1\nv -1 0 2\nf 1 2 3\n", "tie.obj",
                                          scene.material())
                        .release();
                case kTransformedSphere:
                    return new Transform(
                        Matrix4f::translation(Vector3f(0, -2, 0)),
                        std::make_unique<Sphere>(Vector3f(0, 1, 0), 1, scene.material()));
                default:
                    return new Transform(
                        Matrix4f::translation(Vector3f(0, 1, 0)),
                        std::make_unique<Triangle>(Vector3f(-1, -1, -1), Vector3f(2, -1, -1),
                                                   Vector3f(-1, -1, 2), scene.material()));
                }
            };
            scene.root = std::make_unique<Group>();
            // A far object first, so that the hierarchy has something to skip.
            scene.root->addObject(
                std::make_unique<Sphere>(Vector3f(5, 5, 5), 0.5f, scene.material()));
            scene.root->addObject(std::unique_ptr<Object3D>(make(first)));
            scene.root->addObject(std::unique_ptr<Object3D>(make(second)));
            scene.root->addObject(
                std::make_unique<Sphere>(Vector3f(-5, 5, 5), 0.5f, scene.material()));
            scene.root->buildHierarchy();
            ASSERT_NE(scene.root->hierarchy(), nullptr);
            for (float tmin : {0.0f, 0.5f, 1.0f}) {
                const Ray ray(Vector3f(0, 1, 0), Vector3f(0, -1, 0));
                Hit loop;
                scene.root->intersectEachObject(ray, loop, tmin);
                if (tmin < 1) {
                    EXPECT_EQ(loop.t, 1.0f) << names[first] << ", " << names[second];
                }
                EXPECT_TRUE(sameHit(*scene.root, ray, tmin))
                    << names[first] << " then " << names[second] << ", tmin " << tmin;
                // Handed a hit that already lies at t = 1: only a non-strict shape records.
                Hit a, b;
                a.t = b.t = 1.0f;
                EXPECT_EQ(scene.root->intersectThroughHierarchy(ray, a, tmin),
                          scene.root->intersectEachObject(ray, b, tmin));
                EXPECT_EQ(a.material, b.material) << names[first] << " then " << names[second];
            }
        }
}

TEST(SceneHierarchy, LeftToTheLoopWhereItCannotPromiseTheSameHit)
{
    Material m(Vector3f(1, 1, 1), Vector3f(0, 0, 0), 1);
    struct Case {
        const char* name;
        std::vector<Object3D*> objects;
        bool built;
    };
    const std::string textured =
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\n";
    std::vector<Case> cases;
    cases.push_back({"one object", {new Sphere(Vector3f(0, 0, 0), 1, &m)}, false});
    cases.push_back({"two spheres",
                     {new Sphere(Vector3f(0, 0, 0), 1, &m), new Sphere(Vector3f(3, 0, 0), 1, &m)},
                     true});
    cases.push_back(
        {"a textured mesh beside a sphere",
         {Mesh::fromText(textured, "t.obj", &m).release(), new Sphere(Vector3f(3, 0, 0), 1, &m)},
         true});
    for (Case& c : cases) {
        Group g;
        for (Object3D* object : c.objects)
            g.addObject(std::unique_ptr<Object3D>(object));
        g.buildHierarchy();
        EXPECT_EQ(g.hierarchy() != nullptr, c.built) << c.name;
    }

    // Rays outside the proven ranges, and a tiny sphere, still give the loop's hits.
    Group g;
    g.addObject(std::make_unique<Sphere>(Vector3f(0, 0, -5), 1, &m));
    g.addObject(std::make_unique<Sphere>(Vector3f(0, 0, -3), 1e-12f, &m));
    g.addObject(std::make_unique<Plane>(Vector3f(0, 0, 1), -9, &m));
    g.buildHierarchy();
    ASSERT_NE(g.hierarchy(), nullptr);
    for (const Ray& ray : {Ray(Vector3f(0, 0, 0), Vector3f(0, 0, -1e-6f)),
                           Ray(Vector3f(0, 0, 0), Vector3f(1e-30f, 0, -1)),
                           Ray(Vector3f(0, 0, 1e30f), Vector3f(0, 0, -1)),
                           Ray(Vector3f(0, 0, 0), Vector3f(0, 0, -1))})
        EXPECT_TRUE(sameHit(g, ray, 0.0f));
}

// A few plain shapes cost the loop less than the hierarchy's setup of a ray: the group keeps
// its loop there, and uses the hierarchy once a mesh or enough (transformed) shapes come in.
TEST(SceneHierarchy, SmallScenesKeepTheCheaperLoop)
{
    Material m(Vector3f(1, 1, 1), Vector3f(0, 0, 0), 1);
    struct Case {
        const char* name;
        int spheres, transformed_spheres, meshes;
        bool pays;
    };
    const Case cases[] = {
        {"four spheres", 4, 0, 0, false},          {"sixteen spheres", 16, 0, 0, false},
        {"forty spheres", 40, 0, 0, true},         {"four transformed spheres", 0, 4, 0, true},
        {"a mesh beside a sphere", 1, 0, 1, true},
    };
    for (const Case& c : cases) {
        Group g;
        for (int k = 0; k < c.spheres; ++k)
            g.addObject(std::make_unique<Sphere>(Vector3f(float(3 * k), 0, 0), 1, &m));
        for (int k = 0; k < c.transformed_spheres; ++k)
            g.addObject(
                std::make_unique<Transform>(Matrix4f::translation(Vector3f(0, float(3 * k), 0)),
                                            std::make_unique<Sphere>(Vector3f(0, 0, 0), 1, &m)));
        for (int k = 0; k < c.meshes; ++k)
            g.addObject(Mesh::fromText("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", "t.obj", &m));
        g.buildHierarchy();
        ASSERT_NE(g.hierarchy(), nullptr) << c.name;
        EXPECT_EQ(g.hierarchy()->pays(), c.pays) << c.name;
    }
}

} // namespace

namespace {

// A mesh file named by several blocks is read once: the blocks share its lists and
// hierarchy, each with its own material, and render as separate copies would.
TEST(SharedMeshes, BlocksNamingOneFileShareItsListsButNotTheirMaterial)
{
    scenetest::writeFile("tri.obj", "v -1 -1 0\nv 1 -1 0\nv 0 1 0\nf 1 2 3\n");
    const std::string scene = scenetest::writeFile("shared.txt", R"(
PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 30 }
Materials { numMaterials 2
  Material { diffuseColor 1 0 0 }
  Material { diffuseColor 0 1 0 } }
Group { numObjects 3
  MaterialIndex 0
  TriangleMesh { obj_file tri.obj }
  MaterialIndex 1
  Transform { Translate 3 0 0 TriangleMesh { obj_file tri.obj } }
  TriangleMesh { obj_file missing.obj }
}
)");
    testing::internal::CaptureStdout();
    Scene parsed = SceneParser::read(scene.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<const Mesh*> meshes;
    forEachShape(parsed.getGroup(), [&](const Object3D* o) {
        if (auto* m = dynamic_cast<const Mesh*>(o)) meshes.push_back(m);
    });
    ASSERT_EQ(meshes.size(), 3u);
    EXPECT_EQ(&meshes[0]->getVertices(), &meshes[1]->getVertices());
    EXPECT_EQ(meshes[0]->hierarchy(), meshes[1]->hierarchy());
    EXPECT_NE(meshes[0]->material, meshes[1]->material);
    EXPECT_NE(&meshes[0]->getVertices(), &meshes[2]->getVertices());
    EXPECT_TRUE(meshes[2]->getTriangles().empty());
    EXPECT_NE(out.find("Cannot open"), std::string::npos);

    // Each copy is hit with its own material.
    for (int copy = 0; copy < 2; ++copy) {
        Hit h;
        const Ray ray(Vector3f(3.0f * copy, 0, 5), Vector3f(0, 0, -1));
        ASSERT_TRUE(parsed.getGroup()->intersect(ray, h, 0.0f));
        EXPECT_EQ(h.material, meshes[copy]->material);
    }
}

} // namespace

namespace {

// A scene file of every kind of object, rendered through the scene hierarchy and then object
// by object (the hierarchy dropped): the images must be the same to the bit.
TEST(SceneHierarchy, RenderEqualsObjectByObjectRender)
{
    scenetest::writeFile("quad.obj",
                         "v -1 0 -1\nv 1 0 -1\nv -1 0 1\nv 1 0 1\n"
                         "vt 0 0\nvt 1 0\nvt 0 1\nvt 1 1\nf 1/1 3/3 2/2\nf 2/2 3/3 4/4\n");
    std::string text = R"(
PerspectiveCamera { center 0.3 4 9 direction 0 -0.4 -1 up 0 1 0 angle 40 }
Lights { numLights 1 DirectionalLight { direction -0.3 -1 -0.5 color 1 1 1 } }
Materials { numMaterials 3
  PhongMaterial { diffuseColor 0.8 0.2 0.2 specularColor 0.5 0.5 0.5 shininess 20 }
  Material { diffuseColor 0.2 0.8 0.2 }
  Material { diffuseColor 0.2 0.2 0.8 } }
Group { numObjects 64
  MaterialIndex 0
  Plane { normal 0 1 0 offset -1 }
  TriangleMesh { obj_file quad.obj }
  MaterialIndex 1
  Transform { Translate 0 1 0 Scale 2 1 0.5 TriangleMesh { obj_file quad.obj } }
  Transform { Translate 1 0 1 YRotate 30 Group { numObjects 2
    Sphere { center 0 0 0 radius 0.7 }
    Triangle { vertex0 -1 0 -1 vertex1 1 0 -1 vertex2 -1 0 1 } } }
)";
    Rng rng(7);
    for (int k = 0; k < 60; ++k) {
        std::ostringstream o;
        o.precision(6);
        o << "  MaterialIndex " << k % 3 << "\n";
        const float x = uniform(rng, -4, 4), y = uniform(rng, -1, 2), z = uniform(rng, -4, 2);
        if (k % 2 == 0)
            o << "  Sphere { center " << x << ' ' << y << ' ' << z << " radius "
              << uniform(rng, 0.1f, 0.6f) << " }\n";
        else
            o << "  Triangle { vertex0 " << x << ' ' << y << ' ' << z << " vertex1 " << x + 0.5f
              << ' ' << y << ' ' << z << " vertex2 " << x << ' ' << y + 0.7f << ' ' << z + 0.3f
              << " }\n";
        text += o.str();
    }
    text += "}\n";
    Scene parsed = SceneParser::read(scenetest::writeFile("mixed.txt", text).c_str());
    ASSERT_NE(parsed.getGroup()->hierarchy(), nullptr);

    const int width = 80, height = 60;
    Image color(width, height), depth(width, height), normals(width, height);
    renderScene(parsed, 3, 14, color, depth, normals);
    parsed.getGroup()->dropHierarchy();
    Image color_loop(width, height), depth_loop(width, height), normals_loop(width, height);
    renderScene(parsed, 3, 14, color_loop, depth_loop, normals_loop);
    int differing = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < 3; ++k) {
                differing += bits(color.GetPixel(x, y)[k]) != bits(color_loop.GetPixel(x, y)[k]);
                differing += bits(depth.GetPixel(x, y)[k]) != bits(depth_loop.GetPixel(x, y)[k]);
                differing +=
                    bits(normals.GetPixel(x, y)[k]) != bits(normals_loop.GetPixel(x, y)[k]);
            }
    EXPECT_EQ(differing, 0);
}

// One mesh placed many times under transforms (rotations, non-uniform scales, translations),
// more copies than there once were views per mesh, some of them twice in the same place (the
// later copy wins each exact tie at equal t): every copy sees the camera and the lights from
// an origin of its own. Rendered through the hierarchies, with and without shadows, and object
// by object, the images must be the same to the bit.
TEST(SceneHierarchy, ManyCopiesOfOneMeshRenderAsTheObjectLoop)
{
    // A lumpy ball of 160 faces: rings of a sphere with a bump, poles closing the ends.
    std::ostringstream obj;
    obj.precision(9);
    constexpr int kRings = 9, kAround = 10;
    obj << "v 0 1.1 0\n";
    for (int r = 1; r < kRings; ++r)
        for (int a = 0; a < kAround; ++a) {
            const double th = M_PI * r / kRings, ph = 2 * M_PI * a / kAround;
            const double rad = 1 + 0.15 * std::sin(3 * ph) * std::sin(2 * th);
            obj << "v " << rad * std::sin(th) * std::cos(ph) << ' ' << rad * std::cos(th) << ' '
                << rad * std::sin(th) * std::sin(ph) << '\n';
        }
    obj << "v 0 -0.9 0\n";
    auto at = [](int r, int a) { return 2 + (r - 1) * kAround + a % kAround; };
    for (int a = 0; a < kAround; ++a)
        obj << "f 1 " << at(1, a + 1) << ' ' << at(1, a) << '\n';
    for (int r = 1; r + 1 < kRings; ++r)
        for (int a = 0; a < kAround; ++a)
            obj << "f " << at(r, a) << ' ' << at(r, a + 1) << ' ' << at(r + 1, a) << "\nf "
                << at(r, a + 1) << ' ' << at(r + 1, a + 1) << ' ' << at(r + 1, a) << '\n';
    const int south = 2 + (kRings - 1) * kAround;
    for (int a = 0; a < kAround; ++a)
        obj << "f " << at(kRings - 1, a) << ' ' << at(kRings - 1, a + 1) << ' ' << south << '\n';
    scenetest::writeFile("ball.obj", obj.str());

    constexpr int kCopies = 1100, kColumns = 34;
    std::ostringstream text;
    text.precision(6);
    text << R"(
PerspectiveCamera { center 0 30 52 direction 0 -0.5 -1 up 0 1 0 angle 45 }
Lights { numLights 2
  DirectionalLight { direction -0.4 -0.6 -1 color 0.8 0.8 0.7 }
  PointLight { position 3 12 14 color 0.3 0.3 0.35 } }
Materials { numMaterials 3
  PhongMaterial { diffuseColor 0.8 0.2 0.2 specularColor 0.5 0.5 0.5 shininess 20 }
  Material { diffuseColor 0.2 0.8 0.2 }
  Material { diffuseColor 0.2 0.2 0.8 } }
)";
    text << "Group { numObjects " << kCopies << "\n";
    Rng rng(12);
    std::string last;
    for (int k = 0; k < kCopies; ++k) {
        std::ostringstream copy;
        copy.precision(6);
        const float x = 2.2f * static_cast<float>(k % kColumns - kColumns / 2);
        const float z = 2.2f * static_cast<float>(k / kColumns - 16);
        copy << "  Transform { Translate " << x << " 0 " << z << " YRotate " << uniform(rng, 0, 360)
             << " XRotate " << uniform(rng, -30, 30) << " Scale " << uniform(rng, 0.6f, 1.3f) << ' '
             << uniform(rng, 0.5f, 1.4f) << ' ' << uniform(rng, 0.7f, 1.2f)
             << " TriangleMesh { obj_file ball.obj } }\n";
        // Every seventh copy repeats the one before it, under the next material.
        const std::string placed = k % 7 == 6 ? last : copy.str();
        text << "  MaterialIndex " << k % 3 << "\n" << placed;
        last = copy.str();
    }
    text << "}\n";
    Scene parsed = SceneParser::read(scenetest::writeFile("copies.txt", text.str()).c_str());
    ASSERT_NE(parsed.getGroup()->hierarchy(), nullptr);

    const int width = 48, height = 32;
    // Few views of the copies kept, so that they are given back and made again while other
    // threads walk theirs.
    const auto* copy = dynamic_cast<const Transform*>(parsed.getGroup()->getObject(0));
    ASSERT_NE(copy, nullptr);
    const auto* ball = dynamic_cast<const Mesh*>(copy->getObject());
    ASSERT_TRUE(ball && ball->hierarchy());
    ball->hierarchy()->keepViewsWithin(16 * 1024);
    for (bool shadows : {false, true}) {
        RenderOptions options;
        options.shadows = shadows;
        parsed.getGroup()->buildHierarchy();
        Image color(width, height), depth(width, height), normals(width, height);
        renderScene(parsed, 40, 90, color, &depth, &normals, {}, 0, options);
        parsed.getGroup()->dropHierarchy();
        Image color_loop(width, height), depth_loop(width, height), normals_loop(width, height);
        renderScene(parsed, 40, 90, color_loop, &depth_loop, &normals_loop, {}, 0, options);
        int differing = 0, background = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                background += color.GetPixel(x, y)[0] == 0 && color.GetPixel(x, y)[1] == 0;
                for (int k = 0; k < 3; ++k) {
                    differing +=
                        bits(color.GetPixel(x, y)[k]) != bits(color_loop.GetPixel(x, y)[k]);
                    differing +=
                        bits(depth.GetPixel(x, y)[k]) != bits(depth_loop.GetPixel(x, y)[k]);
                    differing +=
                        bits(normals.GetPixel(x, y)[k]) != bits(normals_loop.GetPixel(x, y)[k]);
                }
            }
        EXPECT_EQ(differing, 0) << (shadows ? "with shadows" : "without shadows");
        EXPECT_LT(background, width * height / 4); // the copies fill most of the picture
    }
    EXPECT_GT(ball->hierarchy()->viewsMadeAgain(), std::size_t(0));
}

// Shadow rays along one direction from anywhere near the scene skip whole copies of a mesh
// by boxes that grow with the origin's distance, and check the faces a copy tests apart (seen
// edge-on along the direction) by the origin's distance from their planes. Copies of a prism
// whose side faces lie exactly along the sun (under Y rotations, non-uniform scales, one
// without a transform, some placed twice), rays from hit points (no offset), from points on
// the side faces' planes (grazing) and from random points, along the sun: answered by that
// path for most rays, and always as testing every object in turn answers.
TEST(SceneHierarchy, AnyHitAlongOneDirectionSkipsCopiesAsTheObjectLoopAllows)
{
    // A hexagonal prism of height 2, its sides along y, closed at both ends.
    std::ostringstream obj;
    obj.precision(9);
    for (int y : {-1, 1})
        for (int a = 0; a < 6; ++a)
            obj << "v " << std::cos(M_PI * a / 3) << ' ' << y << ' ' << std::sin(M_PI * a / 3)
                << '\n';
    obj << "v 0 -1 0\nv 0 1 0\n";
    for (int a = 0; a < 6; ++a) {
        const int b = (a + 1) % 6;
        obj << "f " << 1 + a << ' ' << 1 + b << ' ' << 7 + a << "\nf " << 1 + b << ' ' << 7 + b
            << ' ' << 7 + a << "\nf 13 " << 1 + b << ' ' << 1 + a << "\nf 14 " << 7 + a << ' '
            << 7 + b << '\n';
    }
    scenetest::writeFile("prism.obj", obj.str());
    std::ostringstream text;
    text << R"(
PerspectiveCamera { center 0 30 52 direction 0 -0.5 -1 up 0 1 0 angle 45 }
Lights { numLights 0 }
Materials { numMaterials 1 Material { diffuseColor 0.8 0.2 0.2 } }
Group { numObjects 61
  MaterialIndex 0
  TriangleMesh { obj_file prism.obj }
)";
    Rng rng(5);
    std::string last;
    for (int k = 0; k < 60; ++k) {
        std::ostringstream copy;
        copy.precision(6);
        copy << "  Transform { Translate " << 2.5f * static_cast<float>(k % 8 - 3) << ' '
             << uniform(rng, -0.5f, 0.5f) << ' ' << 2.5f * static_cast<float>(k / 8 - 3)
             << " YRotate " << uniform(rng, 0, 360) << " Scale " << uniform(rng, 0.5f, 1.3f) << ' '
             << uniform(rng, 0.5f, 1.6f) << ' ' << uniform(rng, 0.6f, 1.2f)
             << " TriangleMesh { obj_file prism.obj } }\n";
        text << (k % 9 == 8 ? last : copy.str());
        last = copy.str();
    }
    text << "}\n";
    Scene parsed = SceneParser::read(scenetest::writeFile("prisms.txt", text.str()).c_str());
    const Group* root = parsed.getGroup();
    const SceneBVH* bvh = root->hierarchy();
    ASSERT_NE(bvh, nullptr);
    const Occluders occluders(root);
    // Face by face (each copy's own hierarchy would make a view for every new origin): test(mesh,
    // face, ray carried into the copy's space) for every face of every copy, until it gives true.
    auto anyFace = [&](const Ray& ray, const auto& test) {
        for (int k = 0; k < root->getNumObjects(); ++k) {
            const Object3D* object = root->getObject(k);
            Ray local = ray;
            if (const auto* t = dynamic_cast<const Transform*>(object)) {
                local = t->toObject(ray);
                object = t->getObject();
            }
            const auto* mesh = dynamic_cast<const Mesh*>(object);
            for (std::size_t f = 0; f < mesh->getTriangles().size(); ++f)
                if (test(*mesh, f, local)) return true;
        }
        return false;
    };
    // The loop's answer: some face of some copy accepts the ray carried into its space.
    auto loop = [&](const Ray& ray, float tmin, float tmax) {
        return anyFace(ray, [&](const Mesh& mesh, std::size_t f, const Ray& local) {
            Hit h;
            h.t = tmax;
            return mesh.intersectFace(f, local, h, tmin);
        });
    };

    int compared = 0, answered = 0, occluded_count = 0;
    for (const Vector3f& sun : {Vector3f(0, 1, 0), Vector3f(0.3f, 1, -0.2f)}) {
        for (int k = 0; k < 3000; ++k) {
            Vector3f origin(uniform(rng, -9, 9), uniform(rng, -2, 2), uniform(rng, -9, 9));
            if (k % 3 == 0) {
                const Ray probe(origin, Vector3f(uniform(rng, -1, 1), uniform(rng, -1, 1),
                                                 uniform(rng, -1, 1)));
                float nearest = std::numeric_limits<float>::infinity();
                anyFace(probe, [&](const Mesh& mesh, std::size_t f, const Ray& local) {
                    Hit h;
                    h.t = nearest;
                    if (mesh.intersectFace(f, local, h, 0.001f)) nearest = h.t;
                    return false;
                });
                if (nearest < std::numeric_limits<float>::infinity())
                    origin = probe.pointAtParameter(nearest);
            } else if (k % 3 == 1) {
                // On the plane of a side face of the untransformed prism, anywhere along it.
                const int a = pick(rng, 6);
                const float w = uniform(rng, -2, 3);
                origin = Vector3f(std::cos(float(M_PI) * a / 3), 0, std::sin(float(M_PI) * a / 3)) *
                             (1 - w) +
                         Vector3f(std::cos(float(M_PI) * (a + 1) / 3), 0,
                                  std::sin(float(M_PI) * (a + 1) / 3)) *
                             w +
                         Vector3f(0, uniform(rng, -1, 1), 0);
            }
            const Ray ray(origin, sun);
            for (float tmin : {0.0f, 0.0001f}) {
                const bool expected = loop(ray, tmin, 1e30f);
                ASSERT_EQ(occluders.occluded(ray, tmin, 1e30f, Mesh::Shared::Direction), expected)
                    << "ray " << k;
                bool occluded = false;
                if (bvh->occludesMeshesAlong(ray, tmin, 1e30f, occluded)) {
                    ++answered;
                    ASSERT_EQ(occluded, expected) << "ray " << k; // meshes only in this scene
                }
                occluded_count += expected ? 1 : 0;
                ++compared;
            }
        }
    }
    EXPECT_GT(answered, compared / 2);
    EXPECT_GT(occluded_count, compared / 20);
    EXPECT_LT(occluded_count, compared * 19 / 20);
}

} // namespace
