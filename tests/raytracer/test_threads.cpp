// Rendering on several threads: the written image files are byte for byte the same for
// every thread count, including scenes whose pixels take very different times.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "RunProgram.h"
#include "SceneFixture.h"

namespace {

// Binary mode keeps line-ending translation from altering image bytes. A file that cannot be
// opened yields an empty string, which the size checks in the tests turn into a failure.
std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps just the exit status, where the tests take 0 as success; whatever else runProgram returns
// is dropped.
int runQuietly(std::vector<std::string> args)
{
    return scenetest::runProgram(std::move(args)).status;
}

// A mesh (a bumpy grid folded into a tent), a textured plane, a sphere and a transformed
// copy of the mesh: rows through the mesh cost far more than rows of sky.
std::string tentScene()
{
    std::string obj;
    const int n = 30;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // Maps the 30 x 30 grid to -1..1 on both axes: i = 0 gives -1 and i = 29 gives 1.
            const float x = -1 + 2.0f * i / (n - 1), z = -1 + 2.0f * j / (n - 1);
            // The ridge runs along x = 0 and the sides fall by 0.7 towards x = -1 and 1. The last
            // term adds one of five bumps from 0 to 0.2, so vertex (0, 0) has height 0.1.
            const float y = 0.8f - std::abs(x) * 0.7f + 0.05f * ((i * 7 + j * 3) % 5);
            obj +=
                "v " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + "\n";
            // One texture coordinate is written per vertex in the same order, so the faces below
            // can use a single index for both.
            obj += "vt " + std::to_string(float(i) / (n - 1)) + " " +
                   std::to_string(float(j) / (n - 1)) + "\n";
        }
    for (int j = 0; j + 1 < n; ++j)
        for (int i = 0; i + 1 < n; ++i) {
            // OBJ indices start at 1. The first cell has a = 1, b = 2, c = 31, d = 32 and gives
            // the triangles 1, 31, 2 and 2, 31, 32. Both are wound so that their normals point up.
            // The grid yields 29 * 29 * 2 = 1682 triangles.
            const int a = j * n + i + 1, b = a + 1, c = a + n, d = c + 1;
            obj += "f " + std::to_string(a) + "/" + std::to_string(a) + " " + std::to_string(c) +
                   "/" + std::to_string(c) + " " + std::to_string(b) + "/" + std::to_string(b) +
                   "\n";
            obj += "f " + std::to_string(b) + "/" + std::to_string(b) + " " + std::to_string(c) +
                   "/" + std::to_string(c) + " " + std::to_string(d) + "/" + std::to_string(d) +
                   "\n";
        }
    scenetest::writeFile("tent.obj", obj);
    std::vector<unsigned char> rgb;
    for (int k = 0; k < 16; ++k) {
        // Adding the row number k / 4 shifts every other row by one, which makes a checkerboard:
        // row 0 is 40, 230, 40, 230 and row 1 starts with 230.
        const unsigned char v = (k + k / 4) % 2 ? 230 : 40;
        rgb.insert(rgb.end(), {v, static_cast<unsigned char>(255 - v), 128});
    }
    scenetest::writeFile("check.bmp", scenetest::bmpBytes(4, 4, rgb));
    // numObjects 4 counts the mesh, the sphere, the plane and the transform, but not the
    // MaterialIndex lines. An object added to the group has to raise it.
    return scenetest::writeFile("scene.txt", R"(
PerspectiveCamera { center 0.3 1.6 3.5 direction -0.1 -0.45 -1 up 0 1 0 angle 45 }
Lights { numLights 2
  DirectionalLight { direction -0.3 -1 -0.4 color 0.8 0.8 0.8 }
  PointLight { position 2 3 2 color 0.4 0.3 0.3 }
}
Background { color 0.1 0.2 0.3 ambientLight 0.15 0.15 0.15 }
Materials { numMaterials 3
  PhongMaterial { diffuseColor 0.8 0.6 0.4 specularColor 0.6 0.6 0.6 shininess 30 texture check.bmp }
  PhongMaterial { diffuseColor 0.4 0.6 0.8 specularColor 0.3 0.3 0.3 shininess 10 }
  PhongMaterial { diffuseColor 0.9 0.9 0.9 }
}
Group { numObjects 4
  MaterialIndex 0
  TriangleMesh { obj_file tent.obj }
  MaterialIndex 1
  Sphere { center 1.2 0.5 -0.8 radius 0.45 }
  MaterialIndex 2
  Plane { normal 0 1 0 offset -0.2 }
  MaterialIndex 1
  Transform { Translate -1.4 0.2 -1.5 YRotate 40 UniformScale 0.6 TriangleMesh { obj_file tent.obj } }
}
)");
}

TEST(RenderThreads, ImagesAreTheSameForEveryThreadCount)
{
    const std::string scene = tentScene();
    const std::string dir = scenetest::scratchDir();
    std::vector<std::string> reference;
    for (const char* threads : {"1", "2", "8"}) {
        SCOPED_TRACE(std::string("-threads ") + threads);
        // The thread count is part of the file names, so no run overwrites or rereads the images
        // of another.
        const std::string prefix = dir + "/t" + threads + "_";
        // The 97 rows do not divide evenly by 2 or by 8, so an equal split of the rows always
        // leaves a remainder.
        ASSERT_EQ(runQuietly({"-input", scene, "-size", "131", "97", "-output",
                              prefix + "color.bmp", "-depth", "2", "6", prefix + "depth.tga",
                              "-normals", prefix + "normals.bmp", "-threads", threads}),
                  0);
        std::vector<std::string> files = {readBytes(prefix + "color.bmp"),
                                          readBytes(prefix + "depth.tga"),
                                          readBytes(prefix + "normals.bmp")};
        // The bound is 12707, one byte per pixel. It stops an empty or badly truncated image from
        // becoming the reference or from matching one.
        for (const std::string& f : files)
            ASSERT_GT(f.size(), 131u * 97u);
        // The single-threaded run comes first in the list and serves as the reference for the
        // others. EXPECT_TRUE on == keeps whole binary images out of the failure message, which
        // EXPECT_EQ would print.
        if (reference.empty()) {
            reference = files;
        } else {
            for (std::size_t k = 0; k < files.size(); ++k)
                EXPECT_TRUE(files[k] == reference[k]) << "image " << k;
        }
    }
}

TEST(RenderThreads, ImagesNotAskedForChangeNoOtherImage)
{
    // Depth and normals are only rendered when asked for; what is rendered stays the same.
    const std::string scene = tentScene();
    const std::string dir = scenetest::scratchDir();
    const std::string all = dir + "/all_", some = dir + "/some_", one = dir + "/one_";
    ASSERT_EQ(runQuietly({"-input", scene, "-size", "64", "48", "-output", all + "color.png",
                          "-depth", "2", "6", all + "depth.bmp", "-normals", all + "normals.ppm"}),
              0);
    ASSERT_EQ(runQuietly({"-input", scene, "-size", "64", "48", "-output", some + "color.png",
                          "-normals", some + "normals.ppm"}),
              0);
    ASSERT_EQ(runQuietly({"-input", scene, "-size", "64", "48", "-output", one + "color.png"}), 0);
    const std::string color = readBytes(all + "color.png");
    // PNG is compressed, so its size says little about the number of pixels; the bound just rules
    // out a missing or empty file.
    ASSERT_GT(color.size(), 100u);
    EXPECT_TRUE(readBytes(some + "color.png") == color);
    EXPECT_TRUE(readBytes(one + "color.png") == color);
    EXPECT_TRUE(readBytes(some + "normals.ppm") == readBytes(all + "normals.ppm"));
}

TEST(RenderThreads, RefusesACountBelowOne)
{
    const std::string scene = tentScene();
    // Covers zero, a negative number and text that is no number. Any nonzero status passes.
    for (const char* threads : {"0", "-3", "many"}) {
        SCOPED_TRACE(threads);
        EXPECT_NE(runQuietly({"-input", scene, "-size", "8", "8", "-output",
                              scenetest::scratchDir() + "/x.bmp", "-threads", threads}),
                  0);
    }
}

} // namespace
