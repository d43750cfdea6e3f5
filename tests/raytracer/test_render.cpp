// The pixel loop and shading: pixel coordinates, depth, hand-computed pixels of tiny scenes,
// and texture sampling that leaves materials untouched.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <string>

#include "Camera.h"
#include "Group.h"
#include "Hit.h"
#include "Image.h"
#include "Material.h"
#include "Ray.h"
#include "Renderer.h"
#include "SceneFixture.h"
#include "SceneParser.h"

using scenetest::catchStop;
using scenetest::writeFile;

namespace {

// Each call writes the same file name, so the scene must be fully read before the next call. Tests
// that hold two scenes at once, such as the unit and doubled plane normals below, depend on this.
std::unique_ptr<Scene> parse(const std::string& text)
{
    return std::make_unique<Scene>(SceneParser::read(writeFile("scene.txt", text).c_str()));
}

struct Rendered {
    std::unique_ptr<Image> color, depth, normals;
};

// near and far set only the scale of the depth image here: a distance of near gives 1 and one of
// far gives 0. Tests choose them so that the hit they look at lands on an easy fraction.
Rendered render(const Scene& scene, int w, int h, float near, float far)
{
    // The braces fill the members in the order they are declared, and renderScene below takes its
    // images in that same order: colour, depth, normals. All three must have the same size.
    Rendered r{std::make_unique<Image>(w, h), std::make_unique<Image>(w, h),
               std::make_unique<Image>(w, h)};
    renderScene(scene, near, far, *r.color, *r.depth, *r.normals);
    return r;
}

// The tolerance is absolute and applies to each component. It is for values that went through
// rounding, such as square roots and sums of shading terms; results that must come out identical
// are compared with EXPECT_EQ instead.
void expectNear(const Vector3f& actual, const Vector3f& expected, float tol = 1e-5f)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tol) << "component " << k;
}

// The expected values follow (far - t) / (far - near), cut to the range 0 to 1. With near 2 and
// far 5, t = 4.25 gives 0.75 / 3 = 0.25, while t = 1 would give 4/3 and is cut to 1. The fractions
// used are exact in binary, which is why plain equality works.
TEST(ClampedDepth, IsOneAtNearZeroAtFarAndClampedOutside)
{
    struct Case {
        float t, expected;
    } cases[] = {{2, 1}, {3.5f, 0.5f}, {5, 0}, {1, 1}, {7, 0}, {FLT_MAX, 0}, {4.25f, 0.25f}};
    for (const Case& c : cases)
        EXPECT_EQ(clampedDepth(c.t, 2, 5), c.expected) << "t = " << c.t;
}

TEST(PixelToCamera, EdgesMapToPlusMinusOneAndSinglePixelAxesToTheCentre)
{
    // A 4 x 3 image: columns -1, -1/3, 1/3, 1; rows -1, 0, 1.
    const float xs[] = {-1, -1.0f / 3, 1.0f / 3, 1};
    // Both axes follow 2 * index / (size - 1) - 1, so column 1 of 4 gives 2/3 - 1 = -1/3. Row 0 is
    // at -1, the bottom of the picture.
    const float ys[] = {-1, 0, 1};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) {
            const Vector2f p = pixelToCamera(i, j, 4, 3);
            EXPECT_FLOAT_EQ(p.x(), xs[i]) << i << ", " << j;
            EXPECT_FLOAT_EQ(p.y(), ys[j]) << i << ", " << j;
        }
    }
    // With a size of 1 the formula would divide by zero, so such an axis must give 0. The 5 x 1
    // image shows that each axis is treated separately: x still reaches 1 at the last column while
    // y stays at 0.
    EXPECT_EQ(pixelToCamera(0, 0, 1, 1).x(), 0.0f);
    EXPECT_EQ(pixelToCamera(0, 0, 1, 1).y(), 0.0f);
    EXPECT_EQ(pixelToCamera(4, 0, 5, 1).x(), 1.0f);
    EXPECT_EQ(pixelToCamera(4, 0, 5, 1).y(), 0.0f);
}

// ---------------------------------------------------------------------------------------
// Shading one hit.

// Material 0: diffuse (1, 0.5, 0.25), specular (0.5, 0.5, 0.5); ambient 0.1. The hit is on
// a surface facing the viewer at (0, 0, 1), seen along (0, 0, -1) from (0, 0, 10).
std::string shadingScene(const std::string& lights, float shininess)
{
    // The lights text is pasted in whole, so an empty string yields a scene with no Lights block
    // at all. The numbers written here are repeated by hand in the expected values of the tests
    // that use this scene.
    return lights + "\nBackground { ambientLight 0.1 0.1 0.1 }\n" +
           "Materials { numMaterials 1 Material { diffuseColor 1 0.5 0.25 "
           "specularColor 0.5 0.5 0.5 shininess " +
           std::to_string(shininess) + " } }\n";
}

// The hits are built by hand, so no shape or intersection code is involved and a failure points at
// shadeHit or the parsed values. Each row gives only the two factors that depend on the lights;
// the loop below rebuilds the full colour from them.
TEST(ShadeHit, AmbientDiffuseAndSpecularTermsPerLight)
{
    // The cosine of 45 degrees, about 0.7071. For the light at that angle it is the diffuse
    // factor, and also the cosine between the mirrored light direction and the viewer. Raised to
    // shininess 2 it gives the specular factor 0.5.
    const double r = std::sqrt(0.5);
    struct Case {
        const char* what;
        std::string lights;
        float shininess;
        Vector3f normal;
        double diffuse_factor;  // summed max0(dir . N) over the lights
        // With the light behind the surface the base of the power is 0. A shininess of 10 gives 0,
        // but 0 to the power 0 counts as 1, so the row with shininess 0 expects the full specular
        // term.
        double specular_factor; // summed s over the lights
    } cases[] = {
        {"head-on", "Lights { numLights 1 DirectionalLight { direction 0 0 -1 color 1 1 1 } }", 10,
         Vector3f(0, 0, 1), 1, 1},
        {"normal of length 2 is scaled to unit length",
         "Lights { numLights 1 DirectionalLight { direction 0 0 -1 color 1 1 1 } }", 10,
         Vector3f(0, 0, 2), 1, 1},
        {"point light, no falloff",
         "Lights { numLights 1 PointLight { position 0 0 500 color 1 1 1 } }", 10,
         Vector3f(0, 0, 1), 1, 1},
        {"light at 45 degrees",
         "Lights { numLights 1 DirectionalLight { direction -1 0 -1 color 1 1 1 } }", 2,
         Vector3f(0, 0, 1), r, 0.5},
        {"light behind the surface",
         "Lights { numLights 1 DirectionalLight { direction 0 0 1 color 1 1 1 } }", 10,
         Vector3f(0, 0, 1), 0, 0},
        {"shininess 0 adds the specular term even from behind",
         "Lights { numLights 1 DirectionalLight { direction 0 0 1 color 1 1 1 } }", 0,
         Vector3f(0, 0, 1), 0, 1},
        {"two lights add up",
         "Lights { numLights 2 DirectionalLight { direction 0 0 -1 color 1 1 1 }"
         " DirectionalLight { direction -1 0 -1 color 1 1 1 } }",
         2, Vector3f(0, 0, 1), 1 + r, 1.5},
    };
    const double diffuse[] = {1, 0.5, 0.25};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto scene = parse(shadingScene(c.lights, c.shininess));
        Hit hit;
        // The distance 9 puts the hit at (0, 0, 1), since the ray starts at z = 10 and runs down
        // -z. Only the point light row depends on it: the light at (0, 0, 500) is then straight
        // ahead of the surface.
        hit.set(9, scene->getMaterial(0), c.normal);
        const Vector3f color = shadeHit(*scene, Ray(Vector3f(0, 0, 10), Vector3f(0, 0, -1)), hit);
        for (int k = 0; k < 3; ++k) {
            // For the head-on light the first component is 0.1 * 1 + 1 * 1 + 0.5 * 1 = 1.6. Values
            // above 1 are expected as they are, so shadeHit must not clamp its result.
            const double expected =
                0.1 * diffuse[k] + diffuse[k] * c.diffuse_factor + 0.5 * c.specular_factor;
            EXPECT_NEAR(color[k], expected, 1e-5) << "component " << k;
        }
    }
}

// A scene with no lights is a special case: the ambient factor of 0.1 must not be applied, or the
// first component would be 0.1 instead of 1.
TEST(ShadeHit, WithoutLightsTheDiffuseColourShowsInFull)
{
    // Keeps anything the parser prints out of the test log. GoogleTest allows one stdout capture
    // at a time, so each capture has to be ended before the next one starts.
    testing::internal::CaptureStdout();
    auto scene = parse(shadingScene("", 10));
    testing::internal::GetCapturedStdout();
    Hit hit;
    hit.set(9, scene->getMaterial(0), Vector3f(0, 0, 1));
    EXPECT_EQ(shadeHit(*scene, Ray(Vector3f(0, 0, 10), Vector3f(0, 0, -1)), hit),
              Vector3f(1, 0.5f, 0.25f));
}

// A 2 x 2 texture: red and green on top, blue and white below.
std::string checkerTexture()
{
    return writeFile("tex.bmp", scenetest::bmpBytes(2, 2,
                                                    {255, 0, 0, 0, 255, 0, //
                                                     0, 0, 255, 255, 255, 255}));
}

// One material is shaded through two hits, one with texture coordinates and one without. The texel
// replaces the diffuse colour rather than multiplying it: under the light, red gives 1.5 in the
// first component, where a product with 0.2 would give 0.3.
TEST(ShadeHit, TextureFeedsAmbientAndDiffuseWithoutChangingTheMaterial)
{
    const std::string tex = checkerTexture();
    const std::string materials =
        "Materials { numMaterials 1 Material { diffuseColor 0.2 0.4 0.6 texture " + tex + " } }\n";
    const Ray ray(Vector3f(0, 0, 10), Vector3f(0, 0, -1));
    struct Case {
        const char* what;
        std::string lights;
        float factor; // ambient plus diffuse weight of the colour
    } cases[] = {
        {"no lights", "", 1.0f},
        {"one head-on light",
         "Lights { numLights 1 DirectionalLight { direction 0 0 -1 color 1 1 1 } }"
         " Background { ambientLight 0.5 0.5 0.5 }",
         1.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        auto scene = parse(c.lights + "\n" + materials);
        testing::internal::GetCapturedStdout();
        Material* m = scene->getMaterial(0);
        // If the texture had not loaded, the textured hit would fall back to the material's colour
        // and the failures below would mislead, so the test stops here.
        ASSERT_TRUE(m->texture.valid());

        Hit textured;
        textured.set(9, m, Vector3f(0, 0, 1));
        textured.setTexCoord(Vector2f(0, 1)); // the top-left texel, red
        Hit plain;
        // No texture coordinate is set on this hit, and that alone is what makes shadeHit use the
        // material's own colour although the material has a texture.
        plain.set(9, m, Vector3f(0, 0, 1));

        // Either order gives the same colours, and the material keeps its own colour.
        const Vector3f plain_first = shadeHit(*scene, ray, plain);
        const Vector3f tex_color = shadeHit(*scene, ray, textured);
        // Shading the plain hit again after the textured one shows whether the texel's colour was
        // left behind in the shared material. The comparison with the first result is exact
        // because the inputs are the same.
        const Vector3f plain_after = shadeHit(*scene, ray, plain);
        expectNear(tex_color, Vector3f(c.factor, 0, 0));
        expectNear(plain_first, Vector3f(0.2f, 0.4f, 0.6f) * c.factor);
        EXPECT_EQ(plain_after, plain_first);
        EXPECT_EQ(m->diffuse_color, Vector3f(0.2f, 0.4f, 0.6f));
    }
}

TEST(ShadeHit, TextureThatFailedToLoadLeavesTheMaterialColour)
{
    // Only the path is made up; no file is written there, so loading the texture has to fail while
    // the rest of the scene is still read.
    const std::string missing = scenetest::scratchDir() + "/missing.bmp";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto scene = parse("Materials { numMaterials 1 Material { diffuseColor 0.2 0.4 0.6 texture " +
                       missing + " } }\n");
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    Hit hit;
    hit.set(9, scene->getMaterial(0), Vector3f(0, 0, 1));
    // The coordinate is needed: without it the hit would count as untextured, and the fallback for
    // a failed texture would not be exercised.
    hit.setTexCoord(Vector2f(0.5f, 0.5f));
    EXPECT_EQ(shadeHit(*scene, Ray(Vector3f(0, 0, 10), Vector3f(0, 0, -1)), hit),
              Vector3f(0.2f, 0.4f, 0.6f));
}

// ---------------------------------------------------------------------------------------
// Whole renders of tiny scenes.

// Camera at (0, 0, 10) looking down -z with a 90-degree view: the pixel at camera point
// (x, y) looks along (x, y, -1). A red sphere in the middle, a green one straight up at 45
// degrees, a blue one straight right at 45 degrees.
const std::string kThreeSpheres =
    "PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 90 }\n"
    "Lights { numLights 1 DirectionalLight { direction 0 0 -1 color 1 1 1 } }\n"
    "Background { color 0.2 0.3 0.4 ambientLight 0.1 0.1 0.1 }\n"
    "Materials { numMaterials 3\n"
    "  Material { diffuseColor 1 0 0 specularColor 0.5 0.5 0.5 shininess 10 }\n"
    "  Material { diffuseColor 0 1 0 }\n"
    "  Material { diffuseColor 0 0 1 }\n"
    "}\n"
    "Group { numObjects 3\n"
    "  MaterialIndex 0 Sphere { center 0 0 0 radius 1 }\n"
    "  MaterialIndex 1 Sphere { center 0 5 5 radius 1 }\n"
    "  MaterialIndex 2 Sphere { center 5 0 5 radius 1 }\n"
    "}\n";

// At 3 x 3 the camera points are -1, 0 and 1 on each axis, so the rays through the middle, the top
// middle and the right middle aim exactly at the three sphere centres.
TEST(RenderScene, HandComputedPixelsOfThreeSpheres)
{
    auto scene = parse(kThreeSpheres);
    const Rendered r = render(*scene, 3, 3, 8, 10);

    // Centre: the red sphere head-on at t = 9, full diffuse and specular.
    expectNear(r.color->GetPixel(1, 1), Vector3f(1.6f, 0.5f, 0.5f));
    // The sphere's front is at distance 9, so the depth is (10 - 9) / (10 - 8) = 0.5.
    EXPECT_EQ(r.depth->GetPixel(1, 1), Vector3f(0.5f, 0.5f, 0.5f));
    expectNear(r.normals->GetPixel(1, 1), Vector3f(0, 0, 1));

    // Top middle (row 2 is the top): the green sphere, lit at 45 degrees, nearer than near.
    const float g = 0.1f + std::sqrt(0.5f);
    expectNear(r.color->GetPixel(1, 2), Vector3f(0, g, 0));
    EXPECT_EQ(r.depth->GetPixel(1, 2), Vector3f(1, 1, 1));
    // The sphere is met from below, so the y component of its surface normal is negative. The
    // normals image holds absolute values, hence two positive components here.
    expectNear(r.normals->GetPixel(1, 2), Vector3f(0, std::sqrt(0.5f), std::sqrt(0.5f)));

    // Right middle: the blue sphere.
    expectNear(r.color->GetPixel(2, 1), Vector3f(0, 0, g));

    // Everything else misses: background, depth 0, normal 0.
    const int misses[][2] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {0, 2}, {2, 2}};
    // These six pixels and the three spheres' pixels make up the whole 3 x 3 image. The background
    // colour must come through exactly, without the ambient light applied to it.
    for (const auto& p : misses) {
        EXPECT_EQ(r.color->GetPixel(p[0], p[1]), Vector3f(0.2f, 0.3f, 0.4f)) << p[0] << "," << p[1];
        EXPECT_EQ(r.depth->GetPixel(p[0], p[1]), Vector3f(0, 0, 0)) << p[0] << "," << p[1];
        EXPECT_EQ(r.normals->GetPixel(p[0], p[1]), Vector3f(0, 0, 0)) << p[0] << "," << p[1];
    }
}

// An axis of one pixel looks through 0, as does the middle pixel of three. The rays are therefore
// the same and the colours can be compared exactly.
TEST(RenderScene, SinglePixelAxesLookThroughTheCentre)
{
    auto scene = parse(kThreeSpheres);
    const Rendered big = render(*scene, 3, 3, 8, 10);
    const Rendered one = render(*scene, 1, 1, 8, 10);
    EXPECT_EQ(one.color->GetPixel(0, 0), big.color->GetPixel(1, 1));
    const Rendered column = render(*scene, 1, 3, 8, 10);
    const Rendered row = render(*scene, 3, 1, 8, 10);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(column.color->GetPixel(0, k), big.color->GetPixel(1, k));
        EXPECT_EQ(row.color->GetPixel(k, 0), big.color->GetPixel(k, 1));
    }
}

// The offset is 0 so that doubling the normal leaves the plane where it is. If shading used the
// normal unscaled, the diffuse term would double from about 0.354 to 0.707 and the two colours
// would differ.
TEST(RenderScene, PlaneNormalImageKeepsTheGivenLengthWhileShadingUsesUnitLength)
{
    const std::string head =
        "PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 90 }\n"
        "Lights { numLights 1 DirectionalLight { direction 0 -1 -1 color 1 1 1 } }\n"
        "Materials { numMaterials 1 Material { diffuseColor 0.5 0.5 0.5 "
        "specularColor 0.25 0.25 0.25 shininess 3 } }\n";
    auto unit =
        parse(head + "Group { numObjects 1 MaterialIndex 0 Plane { normal 0 0 1 offset 0 } }");
    auto twice =
        parse(head + "Group { numObjects 1 MaterialIndex 0 Plane { normal 0 0 2 offset 0 } }");
    const Rendered a = render(*unit, 1, 1, 0, 20);
    const Rendered b = render(*twice, 1, 1, 0, 20);
    EXPECT_EQ(b.color->GetPixel(0, 0), a.color->GetPixel(0, 0));
    EXPECT_EQ(b.normals->GetPixel(0, 0), Vector3f(0, 0, 2));
    EXPECT_EQ(b.depth->GetPixel(0, 0), a.depth->GetPixel(0, 0));
}

TEST(RenderScene, NearestHitWithoutMaterialShowsBackgroundButKeepsItsDepth)
{
    // The mesh comes before any MaterialIndex in the scene, so its hit has no material. The
    // triangle covers the view axis at z = 5, in front of the red sphere.
    const std::string obj = writeFile("tri.obj", "v -1 -1 5\nv 1 -1 5\nv 0 1 5\nf 1 2 3\n");
    auto scene = parse("PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 90 }\n"
                       "Background { color 0.2 0.3 0.4 }\n"
                       "Materials { numMaterials 1 Material { diffuseColor 1 0 0 } }\n"
                       "Group { numObjects 2 TriangleMesh { obj_file " +
                       obj +
                       " }\n"
                       "  MaterialIndex 0 Sphere { center 0 0 0 radius 1 } }\n");
    const Rendered r = render(*scene, 1, 1, 4, 6);
    EXPECT_EQ(r.color->GetPixel(0, 0), Vector3f(0.2f, 0.3f, 0.4f));
    EXPECT_EQ(r.normals->GetPixel(0, 0), Vector3f(0, 0, 0));
    // The triangle is at distance 5, so the depth is (6 - 5) / (6 - 4) = 0.5. Had the mesh been
    // skipped, the sphere at distance 9 would give depth 0 and a red pixel.
    EXPECT_EQ(r.depth->GetPixel(0, 0), Vector3f(0.5f, 0.5f, 0.5f));
}

TEST(RenderScene, TexturedImageDoesNotDependOnPixelOrder)
{
    // A textured square (two faces) in front of an untextured sphere of the same material.
    const std::string tex = checkerTexture();
    const std::string obj = writeFile("quad.obj", "v -1 -1 2\nv 1 -1 2\nv 1 1 2\nv -1 1 2\n"
                                                  "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                                                  "f 1/1 2/2 3/3\nf 1/1 3/3 4/4\n");
    auto scene =
        parse("PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 30 }\n"
              "Lights { numLights 1 DirectionalLight { direction 0 0 -1 color 0.8 0.8 0.8 } }\n"
              "Background { ambientLight 0.2 0.2 0.2 }\n"
              "Materials { numMaterials 1 Material { diffuseColor 0.3 0.3 0.3 texture " +
              tex +
              " } }\n"
              "Group { numObjects 2 MaterialIndex 0\n"
              "  Transform { Translate -1.2 0 0 TriangleMesh { obj_file " +
              obj +
              " } }\n"
              "  Sphere { center 1.5 0 0 radius 1 } }\n");
    const int w = 9, h = 7;
    const Rendered first = render(*scene, w, h, 0, 20);
    // The second render starts from whatever state the first one left in the scene, so a colour
    // kept in the shared material would show up as a difference between the two.
    const Rendered second = render(*scene, w, h, 0, 20);
    EXPECT_EQ(scene->getMaterial(0)->diffuse_color, Vector3f(0.3f, 0.3f, 0.3f));

    // Each pixel again on its own, last pixel first.
    Camera* camera = scene->getCamera();
    bool sawTexture = false, sawSphere = false;
    // Running backwards means that neighbouring pixels are shaded in the opposite order to a
    // forward loop, so a result that leaned on the pixel before it would change.
    for (int j = h - 1; j >= 0; --j) {
        for (int i = w - 1; i >= 0; --i) {
            const Ray ray = camera->generateRay(pixelToCamera(i, j, w, h));
            // A new Hit is needed for every ray, since it carries the nearest distance and the
            // texture flag found so far.
            Hit hit;
            scene->getGroup()->intersect(ray, hit, camera->getTMin());
            if (hit.getMaterial() == nullptr) continue;
            (hit.has_tex ? sawTexture : sawSphere) = true;
            EXPECT_EQ(first.color->GetPixel(i, j), shadeHit(*scene, ray, hit)) << i << "," << j;
            EXPECT_EQ(second.color->GetPixel(i, j), first.color->GetPixel(i, j)) << i << "," << j;
        }
    }
    // Guards against a test that passes without checking anything: the rays must have met both the
    // textured square and the plain sphere.
    EXPECT_TRUE(sawTexture);
    EXPECT_TRUE(sawSphere);
}

TEST(RenderScene, ShapeInFrontOfATexturedMeshShowsItsOwnColour)
{
    // A sphere, a plane strip and an untextured mesh in front of a textured square, all of one
    // textured material: none of them may show the square's texels. Without lights each
    // pixel is its surface's diffuse colour.
    const std::string tex = checkerTexture();
    const std::string quad = writeFile("quad.obj", "v -2 -2 0\nv 2 -2 0\nv 2 2 0\nv -2 2 0\n"
                                                   "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                                                   "f 1/1 2/2 3/3 4/4\n");
    const std::string plain = writeFile("plain.obj", "v -3 -3 1\nv 3 -3 1\nv 0 3 1\nf 1 2 3\n");
    const struct {
        const char* what;
        std::string shape;
    } cases[] = {
        {"sphere", "Sphere { center 0 0 1 radius 0.5 }"},
        {"plane", "Plane { normal 0 0 1 offset 1 }"},
        {"untextured mesh", "TriangleMesh { obj_file " + plain + " }"},
        {"sphere under a transform",
         "Transform { Translate 0 0 1 Sphere { center 0 0 0 radius 0.5 } }"},
    };
    // The square is listed before the shape, so a hit with texture coordinates may already be
    // recorded when the nearer shape is met. The shape's hit must then clear them, or the pixel
    // would show a texel.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        auto scene =
            parse("PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 30 }\n"
                  "Materials { numMaterials 1 Material { diffuseColor 0.3 0.6 0.9 texture " +
                  tex +
                  " } }\n"
                  "Group { numObjects 2 MaterialIndex 0\n"
                  "  TriangleMesh { obj_file " +
                  quad + " }\n  " + c.shape + " }\n");
        testing::internal::GetCapturedStdout();
        const Rendered r = render(*scene, 1, 1, 0, 20);
        EXPECT_EQ(r.color->GetPixel(0, 0), Vector3f(0.3f, 0.6f, 0.9f));
    }
}

// Each scene lacks just one of the two parts, so the message shows which check fired. Parsing
// happens outside catchStop because an incomplete scene is accepted by the parser and refused only
// when it is rendered.
TEST(RenderScene, SceneWithoutCameraOrGroupIsRefused)
{
    testing::internal::CaptureStdout();
    auto no_camera = parse("Group { numObjects 0 }");
    auto no_group = parse("PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 30 }");
    testing::internal::GetCapturedStdout();
    Image a(1, 1), b(1, 1), c(1, 1);
    const Stop s1 = catchStop([&] { renderScene(*no_camera, 0, 1, a, b, c); });
    EXPECT_NE(s1.message.find("no PerspectiveCamera"), std::string::npos) << s1.message;
    EXPECT_EQ(s1.status, 1);
    const Stop s2 = catchStop([&] { renderScene(*no_group, 0, 1, a, b, c); });
    EXPECT_NE(s2.message.find("no top-level Group"), std::string::npos) << s2.message;
    EXPECT_EQ(s2.status, 1);
}

} // namespace
