// Shadows, samples per pixel and two-sided shading: off by default and then without effect,
// each against values worked out by hand or an independent computation, the any-hit query
// against testing every object in turn, and thread-count invariance with everything on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ByteImage.h"
#include "Camera.h"
#include "Group.h"
#include "Hit.h"
#include "Image.h"
#include "Mesh.h"
#include "Occluders.h"
#include "Ray.h"
#include "Renderer.h"
#include "RunProgram.h"
#include "Scene.h"
#include "SceneFixture.h"
#include "SceneParser.h"

namespace {

using scenetest::ProgramRun;
using scenetest::runProgram;
using scenetest::writeFile;

struct Images {
    std::unique_ptr<Image> color, depth, normals;
};

Images render(const Scene& scene, int w, int h, const RenderOptions& options, int threads = 1)
{
    Images r{std::make_unique<Image>(w, h), std::make_unique<Image>(w, h),
             std::make_unique<Image>(w, h)};
    renderScene(scene, 2.0f, 30.0f, *r.color, r.depth.get(), r.normals.get(), {}, threads, options);
    return r;
}

// Number of pixel components (of all three images) that differ at all.
int differences(const Images& a, const Images& b)
{
    int count = 0;
    const Image* x[3] = {a.color.get(), a.depth.get(), a.normals.get()};
    const Image* y[3] = {b.color.get(), b.depth.get(), b.normals.get()};
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < x[k]->Height(); ++j)
            for (int i = 0; i < x[k]->Width(); ++i)
                for (int c = 0; c < 3; ++c)
                    if (x[k]->GetPixel(i, j)[c] != y[k]->GetPixel(i, j)[c]) ++count;
    return count;
}

std::string exampleScene(const std::string& name)
{
    // Meshes and textures are found beside the scene.
    return std::string(SOURCE_DIR) + "/scenes/" + name;
}

const char* const kCamera = "PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 "
                            "angle 30 }\n";

RenderOptions with(bool shadows, int samples, bool two_sided)
{
    RenderOptions o;
    o.shadows = shadows;
    o.samples = samples;
    o.two_sided = two_sided;
    return o;
}

} // namespace

TEST(RenderOptions, DefaultsAndOneSampleGiveTodaysImages)
{
    for (const char* name : {"demo.txt", "texture.txt", "transforms.txt"}) {
        SCOPED_TRACE(name);
        const Scene scene = SceneParser::read(exampleScene(name).c_str());
        Images plain{std::make_unique<Image>(24, 18), std::make_unique<Image>(24, 18),
                     std::make_unique<Image>(24, 18)};
        renderScene(scene, 2.0f, 30.0f, *plain.color, *plain.depth, *plain.normals, {}, 1);
        EXPECT_EQ(differences(plain, render(scene, 24, 18, RenderOptions())), 0);
        EXPECT_EQ(differences(plain, render(scene, 24, 18, with(false, 1, false))), 0);
    }
}

TEST(RenderOptions, SamplePositionsSitOnARegularGridInsideThePixel)
{
    struct Case {
        const char* what;
        int i, j, a, b, n, width, height;
        float x, y;
    };
    const Case cases[] = {
        {"one sample is the pixel's point", 2, 1, 0, 0, 1, 5, 3, 0.0f, 0.0f},
        {"2 x 2, lower left of the middle pixel", 2, 1, 0, 0, 2, 5, 3, -0.125f, -0.25f},
        {"2 x 2, upper right of the middle pixel", 2, 1, 1, 1, 2, 5, 3, 0.125f, 0.25f},
        {"3 x 3 centre is the pixel's point", 2, 1, 1, 1, 3, 5, 3, 0.0f, 0.0f},
        {"2 x 2, past the left edge", 0, 0, 0, 0, 2, 5, 3, -1.125f, -1.25f},
        {"4 x 4 over a single pixel", 0, 0, 3, 0, 4, 1, 1, 0.75f, -0.75f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Vector2f p = sampleToCamera(c.i, c.j, c.a, c.b, c.n, c.width, c.height);
        EXPECT_FLOAT_EQ(p.x(), c.x);
        EXPECT_FLOAT_EQ(p.y(), c.y);
    }
    // n = 1 is pixelToCamera to the bit, everywhere.
    for (int i = 0; i < 7; ++i) {
        const Vector2f p = sampleToCamera(i, 6 - i, 0, 0, 1, 7, 7);
        const Vector2f q = pixelToCamera(i, 6 - i, 7, 7);
        EXPECT_EQ(p.x(), q.x());
        EXPECT_EQ(p.y(), q.y());
    }
}

TEST(RenderOptions, SamplesAverageColourDepthAndNormals)
{
    // No lights: a hit shows ambient x diffuse = (0.8, 0.4, 0.2), a miss the background
    // (0, 0, 1). Each pixel must be the mean over its samples, found here by casting the
    // sample rays one by one.
    const std::string path = writeFile(
        "ball.txt", std::string(kCamera) +
                        "Lights { numLights 0 }\n"
                        "Background { color 0 0 1 ambientLight 1 1 1 }\n"
                        "Materials { numMaterials 1 Material { diffuseColor 0.8 0.4 0.2 } }\n"
                        "Group { numObjects 1 MaterialIndex 0 Sphere { center 0.3 0.2 0 "
                        "radius 1.3 } }\n");
    const Scene scene = SceneParser::read(path.c_str());
    const int w = 9, h = 7, n = 3;
    const Images images = render(scene, w, h, with(false, n, false));
    int mixed = 0;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            double colour[3] = {0, 0, 0}, normal[3] = {0, 0, 0}, depth = 0;
            int hits = 0;
            for (int b = 0; b < n; ++b) {
                for (int a = 0; a < n; ++a) {
                    const Ray ray =
                        scene.getCamera()->generateRay(sampleToCamera(i, j, a, b, n, w, h));
                    Hit hit;
                    scene.getGroup()->intersect(ray, hit, scene.getCamera()->getTMin());
                    const bool on = hit.getMaterial() != nullptr;
                    hits += on;
                    const double c[3] = {on ? 0.8 : 0.0, on ? 0.4 : 0.0, on ? 0.2 : 1.0};
                    for (int k = 0; k < 3; ++k) {
                        colour[k] += c[k] / (n * n);
                        normal[k] += on ? std::fabs(hit.getNormal()[k]) / (n * n) : 0.0;
                    }
                    depth += clampedDepth(hit.getT(), 2.0f, 30.0f) / (n * n);
                }
            }
            mixed += hits > 0 && hits < n * n;
            SCOPED_TRACE("pixel " + std::to_string(i) + "," + std::to_string(j));
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(images.color->GetPixel(i, j)[k], colour[k], 1e-6);
                EXPECT_NEAR(images.normals->GetPixel(i, j)[k], normal[k], 1e-6);
                EXPECT_NEAR(images.depth->GetPixel(i, j)[k], depth, 1e-6);
            }
        }
    }
    EXPECT_GT(mixed, 4); // the sphere's outline runs through pixels it only partly covers
}

TEST(RenderOptions, TwoSidedTurnsNormalsThatFaceAway)
{
    // One triangle in z = 0, wound either way; light from the camera's side, travelling -z.
    // Facing away (normal 0 0 -1), one-sided shading leaves the ambient term alone; two-sided
    // shading lights it as if it faced the camera: 0.2 * 0.5 + 1 * 0.5 * 1.
    struct Case {
        const char* what;
        const char* corners;
        bool two_sided;
        float expected;
    };
    const Case cases[] = {
        {"facing the camera, one-sided", "vertex0 -3 -3 0 vertex1 3 -3 0 vertex2 0 3 0", false,
         0.6f},
        {"facing the camera, two-sided", "vertex0 -3 -3 0 vertex1 3 -3 0 vertex2 0 3 0", true,
         0.6f},
        {"facing away, one-sided", "vertex0 -3 -3 0 vertex1 0 3 0 vertex2 3 -3 0", false, 0.1f},
        {"facing away, two-sided", "vertex0 -3 -3 0 vertex1 0 3 0 vertex2 3 -3 0", true, 0.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path =
            writeFile("triangle.txt",
                      std::string(kCamera) +
                          "Lights { numLights 1 DirectionalLight { direction 0 0 -1 color 1 1 1 "
                          "} }\nBackground { color 0 0 0 ambientLight 0.2 0.2 0.2 }\n"
                          "Materials { numMaterials 1 Material { diffuseColor 0.5 0.5 0.5 } }\n"
                          "Group { numObjects 1 MaterialIndex 0 Triangle { " +
                          c.corners + " } }\n");
        const Scene scene = SceneParser::read(path.c_str());
        const Images images = render(scene, 5, 5, with(false, 1, c.two_sided));
        EXPECT_FLOAT_EQ(images.color->GetPixel(2, 2)[0], c.expected);
        // The normals image shows |n|, the same for the turned normal.
        EXPECT_EQ(images.normals->GetPixel(2, 2)[2], 1.0f);
    }
}

TEST(RenderOptions, TwoSidedLightsAMeshWoundEitherWayAlike)
{
    // The torus and a copy with every face wound the other way (so its smooth normals point
    // inward): two-sided, both render alike up to the rounding of the reversed faces.
    std::ifstream in(exampleScene("torus.obj"));
    std::stringstream original, reversed;
    original << in.rdbuf();
    std::istringstream lines(original.str());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("f ", 0) == 0) {
            std::istringstream f(line.substr(2));
            std::string a, b, c;
            f >> a >> b >> c;
            reversed << "f " << a << " " << c << " " << b << "\n";
        } else {
            reversed << line << "\n";
        }
    }
    writeFile("torus.obj", original.str());
    writeFile("inside_out.obj", reversed.str());
    auto sceneWith = [&](const char* mesh) {
        return writeFile(std::string("scene_") + mesh + ".txt",
                         std::string(kCamera) +
                             "Lights { numLights 1 DirectionalLight { direction -0.3 -0.5 -1 "
                             "color 0.8 0.8 0.8 } }\n"
                             "Background { color 0 0 0 ambientLight 0.2 0.2 0.2 }\n"
                             "Materials { numMaterials 1 PhongMaterial { diffuseColor 0.7 0.5 0.3 "
                             "specularColor 0.4 0.4 0.4 shininess 20 } }\n"
                             "Group { numObjects 1 MaterialIndex 0 Transform { XRotate 60 "
                             "TriangleMesh { obj_file " +
                             mesh + " } } }\n");
    };
    const Scene outward = SceneParser::read(sceneWith("torus.obj").c_str());
    const Scene inward = SceneParser::read(sceneWith("inside_out.obj").c_str());
    const int w = 40, h = 30;
    for (bool two_sided : {false, true}) {
        SCOPED_TRACE(two_sided ? "two-sided" : "one-sided");
        const Images a = render(outward, w, h, with(false, 1, two_sided));
        const Images b = render(inward, w, h, with(false, 1, two_sided));
        double largest = 0;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                for (int k = 0; k < 3; ++k)
                    largest = std::max<double>(largest, std::fabs(a.color->GetPixel(i, j)[k] -
                                                                  b.color->GetPixel(i, j)[k]));
        if (two_sided)
            EXPECT_LT(largest, 1e-4);
        else
            EXPECT_GT(largest, 0.3); // inward normals leave the lit side dark
    }
}

namespace {

// A floor (y = 0, diffuse 0.5) under a ball of radius 0.5 at (0, 2, 0); ambient 0.2, one
// white light given by the caller; nothing specular.
std::string floorScene(const std::string& light)
{
    return writeFile("floor.txt",
                     "PerspectiveCamera { center 0 10 0.001 direction 0 -1 0 up 0 0 -1 angle 30 }\n"
                     "Lights { numLights 1 " +
                         light +
                         " }\nBackground { color 0 0 0 ambientLight 0.2 0.2 0.2 }\n"
                         "Materials { numMaterials 1 Material { diffuseColor 0.5 0.5 0.5 } }\n"
                         "Group { numObjects 2 MaterialIndex 0 Plane { normal 0 1 0 offset 0 }\n"
                         "  Sphere { center 0 2 0 radius 0.5 } }\n");
}

// The colour of the floor point (x, 0, z), seen from straight above.
float floorColour(const Scene& scene, float x, float z, bool shadows)
{
    const Ray ray(Vector3f(x, 1.0f, z), Vector3f(0, -1, 0));
    Hit hit;
    scene.getGroup()->intersect(ray, hit, 0.0f);
    EXPECT_FLOAT_EQ(hit.getT(), 1.0f);
    Occluders occluders(scene.getGroup());
    return shadeHit(scene, ray, hit, with(shadows, 1, false), &occluders)[0];
}

} // namespace

TEST(Shadows, FloorUnderABallByHand)
{
    // Lit: 0.2 * 0.5 + 0.5 * cos; in shadow: the ambient 0.1 alone.
    const float diagonal = 0.5f * std::sqrt(0.5f); // light at 45 degrees
    struct Case {
        const char* what;
        std::string light;
        float x, z;
        bool shadows;
        float expected;
    };
    const Case cases[] = {
        {"sun at 45 degrees, the ball's shadow",
         "DirectionalLight { direction 1 -1 0 color 1 1 1 }", 2.0f, 0.0f, true, 0.1f},
        {"sun at 45 degrees, without -shadows", "DirectionalLight { direction 1 -1 0 color 1 1 1 }",
         2.0f, 0.0f, false, 0.1f + diagonal},
        {"sun at 45 degrees, beside the shadow",
         "DirectionalLight { direction 1 -1 0 color 1 1 1 }", 2.0f, 1.0f, true, 0.1f + diagonal},
        {"sun at 45 degrees, the other side", "DirectionalLight { direction 1 -1 0 color 1 1 1 }",
         -2.0f, 0.0f, true, 0.1f + diagonal},
        {"lamp above the ball", "PointLight { position 0 4 0 color 1 1 1 }", 0.0f, 0.0f, true,
         0.1f},
        {"lamp above the ball, away from the shadow", "PointLight { position 0 4 0 color 1 1 1 }",
         0.0f, 3.0f, true, 0.1f + 0.5f * 4.0f / 5.0f},
        {"lamp between floor and ball: the ball is beyond it",
         "PointLight { position 0 1 0 color 1 1 1 }", 0.0f, 0.0f, true, 0.6f},
        {"lamp inside the ball", "PointLight { position 0 2 0 color 1 1 1 }", 0.0f, 0.0f, true,
         0.1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = SceneParser::read(floorScene(c.light).c_str());
        EXPECT_NEAR(floorColour(scene, c.x, c.z, c.shadows), c.expected, 1e-6);
    }
}

TEST(Shadows, NoSurfaceShadowsItself)
{
    // Each shape alone, lit from many directions with nothing specular: a shadow could only
    // come from the surface the shadow ray starts on, so every image must match the one
    // without shadows, bit for bit, at shallow angles too.
    writeFile("grid.obj", [] {
        std::string text;
        for (int j = 0; j <= 8; ++j)
            for (int i = 0; i <= 8; ++i)
                text += "v " + std::to_string(i - 4) + " " + std::to_string(j - 4) + " 0\n";
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 8; ++i) {
                const int a = j * 9 + i + 1;
                text += "f " + std::to_string(a) + " " + std::to_string(a + 1) + " " +
                        std::to_string(a + 10) + "\nf " + std::to_string(a) + " " +
                        std::to_string(a + 10) + " " + std::to_string(a + 9) + "\n";
            }
        return text;
    }());
    const char* shapes[] = {
        "Sphere { center 0.1 -0.2 0 radius 1.7 }",
        "Sphere { center 300 200 -4000 radius 1000 }",
        "Plane { normal 0.1 1 0.3 offset -1.5 }",
        "Transform { Translate 0 0 -2 XRotate -70 TriangleMesh { obj_file grid.obj } }",
        "Transform { Scale 2 0.5 1 ZRotate 30 Sphere { center 0 0 0 radius 1 } }",
        "Triangle { vertex0 -5 -5 -1 vertex1 5 -5 -3 vertex2 0 5 -2 }",
    };
    const char* lights[] = {"0 0 -1",     "1 0 -0.05", "-1 -1 -1",
                            "0.2 -1 0.1", "0 1 0.02",  "-0.3 0.1 1"};
    for (const char* shape : shapes) {
        SCOPED_TRACE(shape);
        std::string light_list;
        for (const char* l : lights)
            light_list +=
                "DirectionalLight { direction " + std::string(l) + " color 0.15 0.15 0.15 }\n";
        light_list += "PointLight { position 0.5 0.3 2.5 color 0.2 0.2 0.2 }\n";
        const std::string path = writeFile(
            "alone.txt", std::string(kCamera) + "Lights { numLights 7 " + light_list + "}\n" +
                             "Background { color 0 0 0 ambientLight 0.1 0.1 0.1 }\n"
                             "Materials { numMaterials 1 Material { diffuseColor 1 1 1 } }\n"
                             "Group { numObjects 1 MaterialIndex 0 " +
                             shape + " }\n");
        const Scene scene = SceneParser::read(path.c_str());
        EXPECT_EQ(differences(render(scene, 48, 48, with(false, 1, false)),
                              render(scene, 48, 48, with(true, 1, false))),
                  0);
    }
}

TEST(Shadows, AnyHitAgreesWithTestingEveryObject)
{
    // Rays from everywhere, in every direction, over every kind of shape (meshes with their
    // hierarchies, under transforms too), with limits before, at and beyond the shapes.
    const Scene scene = SceneParser::read(exampleScene("demo.txt").c_str());
    const Group* root = scene.getGroup();
    const Occluders occluders(root);
    std::mt19937 random(20261218);
    std::uniform_real_distribution<float> coordinate(-6.0f, 6.0f), unit(-1.0f, 1.0f),
        reach(0.0f, 12.0f);
    int blocked = 0, open = 0;
    std::vector<Ray> from_lamp_rays;
    std::vector<bool> from_lamp_blocked;
    for (int k = 0; k < 20000; ++k) {
        const Vector3f o(coordinate(random), coordinate(random) * 0.5f + 1.0f, coordinate(random));
        Vector3f d(unit(random), unit(random), unit(random));
        if (k % 3 == 0) d = Vector3f(d.x(), 0.0f, d.z()); // level with the floor
        const float tmax = k % 5 == 0 ? std::numeric_limits<float>::infinity() : reach(random);
        const float tmin = k % 7 == 0 ? 0.5f : 0.0f;
        const Ray ray(o, d);
        const bool expected = Occluders::occludedEachObject(root, ray, tmin, tmax);
        ASSERT_EQ(occluders.occluded(ray, tmin, tmax), expected)
            << "ray " << k << " from " << o.x() << " " << o.y() << " " << o.z();
        (expected ? blocked : open) += 1;

        // Toward a sun: every ray of the direction shares it (the meshes' direction views, for
        // origins near and far).
        const Ray sunward(o, k % 2 ? Vector3f(0.6f, 1.0f, 0.7f) : Vector3f(-0.2f, 0.05f, 1.0f));
        ASSERT_EQ(occluders.occluded(sunward, tmin, tmax, Mesh::Shared::Direction),
                  Occluders::occludedEachObject(root, sunward, tmin, tmax))
            << "ray " << k << " toward the sun";
        // From a lamp: every ray shares the origin (the scene hierarchy's view of it).
        const Vector3f lamp(5.0f, 5.0f, 6.0f);
        const Ray from_lamp(lamp, o - lamp);
        const bool lamp_blocked = Occluders::occludedEachObject(root, from_lamp, 0.0f, 1.0f);
        ASSERT_EQ(occluders.occluded(from_lamp, 0.0f, 1.0f, Mesh::Shared::Origin), lamp_blocked)
            << "ray " << k << " from the lamp";
        from_lamp_rays.push_back(from_lamp);
        from_lamp_blocked.push_back(lamp_blocked);
    }
    EXPECT_GT(blocked, 2000);
    EXPECT_GT(open, 2000);
    // The rays from the lamp asked together, in runs of several lengths.
    for (int run : {1, 7, 32, 100}) {
        std::unique_ptr<bool[]> together(new bool[from_lamp_rays.size()]);
        for (std::size_t first = 0; first < from_lamp_rays.size(); first += std::size_t(run)) {
            const int n = static_cast<int>(
                std::min<std::size_t>(std::size_t(run), from_lamp_rays.size() - first));
            occluders.occludedFromOrigin(from_lamp_rays.data() + first, n, 0.0f, 1.0f,
                                         together.get() + first);
        }
        int wrong = 0;
        for (std::size_t k = 0; k < from_lamp_rays.size(); ++k)
            wrong += together[k] != from_lamp_blocked[k];
        EXPECT_EQ(wrong, 0) << "runs of " << run;
    }
}

TEST(Shadows, MeshAnyHitAgreesWithItsFaceLoop)
{
    // Shadow rays start on the surface: from points on the torus's faces, toward every side,
    // some of them grazing it, against the face loop with a hit that starts at tmax.
    auto mesh = std::make_unique<Mesh>(exampleScene("torus.obj").c_str(), nullptr);
    ASSERT_NE(mesh->hierarchy(), nullptr);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), share(0.0f, 1.0f);
    int blocked = 0;
    for (int k = 0; k < 20000; ++k) {
        const Trig& f = mesh->getTriangles()[random() % mesh->getTriangles().size()];
        const Vector3f& a = mesh->getVertices()[f.vertex_index[0]];
        const Vector3f& b = mesh->getVertices()[f.vertex_index[1]];
        const Vector3f& c = mesh->getVertices()[f.vertex_index[2]];
        const float s = share(random), t = share(random) * (1 - s);
        const Vector3f p = a + s * (b - a) + t * (c - a);
        Vector3f d(unit(random), unit(random), unit(random));
        if (k % 4 == 0) d = (b - a) + 1e-3f * d; // along the face
        const float tmax = k % 3 == 0 ? std::numeric_limits<float>::infinity() : share(random);
        Hit h;
        h.t = tmax;
        const bool expected = mesh->intersectEachFace(Ray(p, d), h, 0.0f);
        ASSERT_EQ(mesh->occludes(Ray(p, d), 0.0f, tmax), expected) << "ray " << k;
        blocked += expected;

        // As toward a directional light (one direction for all, the hierarchy's direction
        // view), and as from a point light (one origin for all, through its origin's view).
        const Vector3f sun = k % 2 ? Vector3f(-0.4f, -0.6f, -1.0f) : Vector3f(0.3f, 1e-3f, 0.2f);
        Hit hs;
        hs.t = std::numeric_limits<float>::infinity();
        ASSERT_EQ(mesh->occludes(Ray(p, sun), 0.0f, hs.t, Mesh::Shared::Direction),
                  mesh->intersectEachFace(Ray(p, sun), hs, 0.0f))
            << "ray " << k << " toward the sun";
        const Vector3f lamp(3.0f, 2.0f, k % 2 ? 4.0f : 0.01f);
        Hit hl;
        hl.t = 1.0f;
        ASSERT_EQ(mesh->occludes(Ray(lamp, p - lamp), 0.0f, 1.0f, Mesh::Shared::Origin),
                  mesh->intersectEachFace(Ray(lamp, p - lamp), hl, 0.0f))
            << "ray " << k << " from the lamp";
    }
    EXPECT_GT(blocked, 1000);
}

TEST(RenderOptions, ImagesDoNotDependOnTheThreadCount)
{
    const Scene scene = SceneParser::read(exampleScene("demo.txt").c_str());
    const RenderOptions all = with(true, 2, true);
    const Images one = render(scene, 37, 23, all, 1);
    for (int threads : {2, 5, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(differences(one, render(scene, 37, 23, all, threads)), 0);
    }
}

TEST(RenderOptions, BytesRenderedAreTheFloatImagesBytes)
{
    // Rendering straight into file bytes stores, pixel for pixel, what a float picture's
    // writers would make of it, with or without depth and normals, under every option.
    struct Case {
        const char* name;
        const char* scene;
        RenderOptions options;
        int threads;
        bool depth, normals;
    };
    const Case cases[] = {
        {"plain", "demo.txt", with(false, 1, false), 1, true, true},
        {"everything, 5 threads", "demo.txt", with(true, 2, true), 5, true, true},
        {"textures, colour only", "showcase.txt", with(false, 1, true), 3, false, false},
        {"depth only", "spheres.txt", with(false, 3, false), 2, true, false},
        {"normals only", "triangles.txt", with(true, 1, false), 8, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Scene scene = SceneParser::read(exampleScene(c.scene).c_str());
        const int w = 41, h = 29;
        const Images floats = render(scene, w, h, c.options, 1);
        ByteImage color(w, h), depth(w, h), normals(w, h);
        renderScene(scene, 2.0f, 30.0f, color, c.depth ? &depth : nullptr,
                    c.normals ? &normals : nullptr, {}, c.threads, c.options);
        const std::pair<const Image*, const ByteImage*> pairs[] = {
            {floats.color.get(), &color},
            {c.depth ? floats.depth.get() : nullptr, &depth},
            {c.normals ? floats.normals.get() : nullptr, &normals}};
        int wrong = 0, lit = 0;
        for (const auto& pair : pairs)
            for (int j = 0; j < h; ++j)
                for (int i = 0; i < w; ++i)
                    for (int k = 0; k < 3; ++k) {
                        // An image not asked for is left black.
                        const int expected =
                            pair.first ? ClampColorComponent(pair.first->GetPixel(i, j)[k]) : 0;
                        wrong += pair.second->GetPixel(i, j)[k] != expected;
                        lit += expected > 0;
                    }
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(lit, w * h);
    }
}

TEST(RenderOptions, RowsAreToldCompleteInTheirOrderAndTheOrderChangesNothing)
{
    // Whoever waits for rows (the writers) is told a rising count, and every row it covers
    // is in the image by then: no pixel of the demo is black, so a row not yet written shows.
    // Tiles a row high, and tiles of several rows with part of a tile left over each way.
    const Scene scene = SceneParser::read(exampleScene("demo.txt").c_str());
    const std::pair<int, int> sizes[] = {{37, 53}, {150, 203}};
    for (const auto& size : sizes)
        for (const bool top_first : {false, true})
            for (const int threads : {1, 3, 8}) {
                const int w = size.first, h = size.second;
                SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + ", " +
                             std::string(top_first ? "top first, " : "bottom first, ") +
                             std::to_string(threads) + " threads");
                ByteImage reference(w, h);
                renderScene(scene, 2.0f, 30.0f, reference, nullptr, nullptr, {}, 1);
                ByteImage image(w, h);
                RenderOptions options;
                options.top_first = top_first;
                int told = 0, unwritten = 0;
                options.rows_complete = [&](int count) {
                    EXPECT_GT(count, told);
                    told = count;
                    for (int k = 0; k < count; ++k)
                        for (int i = 0; i < w; ++i) {
                            const unsigned char* p = image.GetPixel(i, top_first ? h - 1 - k : k);
                            unwritten += p[0] == 0 && p[1] == 0 && p[2] == 0;
                        }
                };
                renderScene(scene, 2.0f, 30.0f, image, nullptr, nullptr, {}, threads, options);
                EXPECT_EQ(told, h);
                EXPECT_EQ(unwritten, 0);
                int differing = 0;
                for (int j = 0; j < h; ++j)
                    for (int i = 0; i < w; ++i)
                        for (int c = 0; c < 3; ++c)
                            differing += image.GetPixel(i, j)[c] != reference.GetPixel(i, j)[c];
                EXPECT_EQ(differing, 0);
            }
}

namespace {

// Pixel components of the images that differ at all from each sample's ray shaded alone
// (shadeHit, depth and normal as a pixel of one sample makes them, several samples summed
// in their order), and how many samples met a texel or nothing.
struct Alone {
    int differing = 0, textured = 0, missed = 0;
};

Alone compareWithEachRayAlone(const Scene& scene, const Images& images,
                              const RenderOptions& options, int w, int h)
{
    const Group* root = scene.getGroup();
    const Camera* camera = scene.getCamera();
    const Occluders occluders(root);
    auto same = [](const Vector3f& a, const Vector3f& b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    };
    const int n = options.samples;
    Alone alone;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            Vector3f color(0.0f), normal(0.0f);
            float depth = 0.0f;
            for (int b = 0; b < n; ++b)
                for (int a = 0; a < n; ++a) {
                    const Ray ray = camera->generateRay(sampleToCamera(i, j, a, b, n, w, h));
                    Hit hit;
                    root->intersect(ray, hit, camera->getTMin());
                    Vector3f sample_color = scene.getBackgroundColor(), sample_normal(0.0f);
                    if (hit.getMaterial() != nullptr) {
                        sample_color = shadeHit(scene, ray, hit, options, &occluders);
                        const Vector3f s = shadingNormal(hit, ray, options);
                        sample_normal = Vector3f(std::fabs(s[0]), std::fabs(s[1]), std::fabs(s[2]));
                        alone.textured += hit.has_tex;
                    } else {
                        ++alone.missed;
                    }
                    const float sample_depth = clampedDepth(hit.getT(), 2.0f, 30.0f);
                    if (n == 1) {
                        color = sample_color;
                        normal = sample_normal;
                        depth = sample_depth;
                    } else {
                        color = color + sample_color;
                        normal = normal + sample_normal;
                        depth += sample_depth;
                    }
                }
            if (n > 1) {
                const float count = float(n * n);
                color = color / count;
                normal = normal / count;
                depth = depth / count;
            }
            alone.differing += !same(images.color->GetPixel(i, j), color) +
                               !same(images.normals->GetPixel(i, j), normal) +
                               !same(images.depth->GetPixel(i, j), Vector3f(depth));
        }
    return alone;
}

} // namespace

TEST(RenderOptions, EveryPixelIsItsOwnRayShadedAlone)
{
    // The renderer shades the hits of neighbouring pixels together; each pixel must still be
    // exactly (bit for bit) its own ray's hit shaded alone. Partial tiles, every kind of
    // light, two-sided faces, a textured face, a plane with a normal of length 2, specular
    // powers of 0 and below, and pixels that miss, under every option.
    const std::string quad = writeFile("quad.obj", "v -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\n"
                                                   "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                                                   "f 1/1 2/2 3/3\nf 1/1 3/3 4/4\n");
    const std::string text =
        std::string(kCamera) +
        "Lights { numLights 3\n"
        "  DirectionalLight { direction -0.3 -1 -0.5 color 0.6 0.6 0.5 }\n"
        "  PointLight { position 2 3 3 color 0.4 0.3 0.3 }\n"
        "  PointLight { position -2 -0.5 1 color 0.2 0.3 0.4 } }\n"
        "Background { color 0.1 0.2 0.3 ambientLight 0.2 0.2 0.2 }\n"
        "Materials { numMaterials 4\n"
        "  PhongMaterial { diffuseColor 0.7 0.6 0.5 specularColor 0.3 0.3 0.3 shininess 25 }\n"
        "  PhongMaterial { diffuseColor 0.2 0.8 0.3 specularColor 0.5 0.4 0.3 shininess 0 }\n"
        "  PhongMaterial { texture " +
        exampleScene("checker.bmp") +
        " specularColor 0.2 0.2 0.2 shininess 8 }\n"
        "  PhongMaterial { diffuseColor 0.4 0.4 0.9 specularColor 0.6 0.6 0.6 shininess -2 } }\n"
        "Group { numObjects 6\n"
        "  MaterialIndex 0 Plane { normal 0 2 0 offset -3 }\n"
        "  MaterialIndex 1 Sphere { center -1 0 0 radius 0.8 }\n"
        "  MaterialIndex 3 Sphere { center 1.2 0.6 -1 radius 0.7 }\n"
        "  MaterialIndex 2 Transform { Translate 0.5 -0.9 0.5 XRotate -60 TriangleMesh { "
        "obj_file " +
        quad +
        " } }\n"
        "  MaterialIndex 0 Triangle { vertex0 -2 1 0 vertex1 -2.5 2 0 vertex2 -1 2 0 }\n"
        "  MaterialIndex 1 Transform { Translate 0 1.3 0.5 Scale 1 0.4 1 Sphere { center 0 0 0 "
        "radius 0.5 } } }\n";
    const Scene scene = SceneParser::read(writeFile("batch.txt", text).c_str());
    struct Case {
        const char* name;
        RenderOptions options;
        int w, h;
    };
    const Case cases[] = {
        {"plain", with(false, 1, false), 37, 23},
        {"two-sided", with(false, 1, true), 37, 23},
        {"shadows", with(true, 1, false), 37, 23},
        {"two-sided shadows, 2 x 2 samples", with(true, 2, true), 13, 9},
        {"3 x 3 samples", with(false, 3, false), 11, 7},
        {"6 x 6 samples, more than a batch", with(true, 6, false), 7, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Alone alone = compareWithEachRayAlone(scene, render(scene, c.w, c.h, c.options, 3),
                                                    c.options, c.w, c.h);
        EXPECT_EQ(alone.differing, 0);
        EXPECT_GT(alone.textured, 4);
        EXPECT_GT(alone.missed, 4);
    }
    // The shadows are there to be missed.
    EXPECT_GT(differences(render(scene, 37, 23, with(false, 1, false)),
                          render(scene, 37, 23, with(true, 1, false))),
              100);
}

TEST(RenderOptions, ExampleScenesInShadowAreEachRayShadedAlone)
{
    // Where a shadow ray starts decides, near other surfaces, whether it is blocked: the
    // example scenes' shadows, pixel by pixel, against each ray shaded alone.
    for (const char* name : {"demo.txt", "texture.txt", "showcase.txt", "lights.txt"})
        for (bool two_sided : {false, true}) {
            SCOPED_TRACE(std::string(name) + (two_sided ? ", two-sided" : ""));
            const Scene scene = SceneParser::read(exampleScene(name).c_str());
            const RenderOptions options = with(true, 1, two_sided);
            EXPECT_EQ(compareWithEachRayAlone(scene, render(scene, 160, 120, options, 8), options,
                                              160, 120)
                          .differing,
                      0);
        }
}

TEST(RenderOptions, CommandLineTakesTheOptionsAndRefusesBadSampleCounts)
{
    const std::string scene = exampleScene("spheres.txt");
    const std::string out = scenetest::scratchDir() + "/out.ppm";
    const ProgramRun ok = runProgram({"-input", scene, "-size", "8", "6", "-output", out,
                                      "-shadows", "-samples", "2", "-twosided"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    struct Case {
        const char* count;
        const char* message;
    };
    const Case cases[] = {
        {"0", "sample count 0 is not between 1 and 16 (-samples)"},
        {"17", "sample count 17 is not between 1 and 16 (-samples)"},
        {"-3", "sample count -3 is not between 1 and 16 (-samples)"},
        {"two", "'two' (-samples N) is not a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const ProgramRun r =
            runProgram({"-input", scene, "-size", "8", "6", "-output", out, "-samples", c.count});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}
