// Resource limits and hostile inputs: the program, run as a child under a memory cap and a
// time limit, answers each with a message and its exit status, never an abort, a hang or an
// out-of-memory kill. Also the inputs the fuzz targets found, each with its smallest form.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Hit.h"
#include "Image.h"
#include "Material.h"
#include "Mesh.h"
#include "Ray.h"
#include "RenderDriver.h"
#include "Renderer.h"
#include "SceneFixture.h"
#include "SceneParser.h"
#include "texture.h"

namespace fs = std::filesystem;
using scenetest::writeFile;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

struct Outcome {
    int status; // exit status, or -1 when the child did not exit by itself
    std::string out;
    std::string err;
};

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the program in dir with at most 1 GB of address space (or, under AddressSanitizer,
// whose shadow memory needs far more, with single allocations over 1 GB failing as they
// would there) and 60 seconds. Standard input is /dev/zero: endless, like a hostile pipe.
Outcome runCapped(const std::string& dir, const std::string& args)
{
    const std::string out = dir + "/run.out", err = dir + "/run.err";
    const std::string cap =
        kAddressSanitizer
            ? "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_may_return_null=1:"
              "max_allocation_size_mb=1024\" "
            : "ulimit -v 1048576 && ";
    const std::string cmd = "cd '" + dir + "' && " + cap + "exec timeout -s KILL 60 '" +
                            RAYTRACER_BIN + "' " + args + " </dev/zero >'" + out + "' 2>'" + err +
                            "'";
    const int raw = std::system(cmd.c_str());
    Outcome o{-1, readAll(out), readAll(err)};
    // timeout reports a killed child as 128 + 9; a signal of our own shows as no exit.
    if (WIFEXITED(raw) && WEXITSTATUS(raw) != 137) o.status = WEXITSTATUS(raw);
    return o;
}

const std::string kScene =
    "PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 30 }\n"
    "Lights { numLights 1 DirectionalLight { direction 0 0 -1 color 1 1 1 } }\n";

// A complete scene whose one material uses texture and whose group holds the object.
std::string sceneWith(const std::string& texture, const std::string& object)
{
    return kScene + "Materials { numMaterials 1 Material { " +
           (texture.empty() ? "" : "texture " + texture + " ") + "} }\n" +
           "Group { numObjects 1 MaterialIndex 0 " + object + " }\n";
}

std::string nestedGroups(int depth)
{
    std::string text = sceneWith("", "Sphere { center 0 0 0 radius 1 }");
    text.erase(text.rfind("Group"));
    for (int k = 0; k < depth; ++k)
        text += "Group { numObjects 1\n";
    text += "MaterialIndex 0 Sphere { center 0 0 0 radius 1 }\n";
    for (int k = 0; k < depth; ++k)
        text += "}\n";
    return text;
}

std::string nestedTransforms(int depth)
{
    std::string text = kScene + "Materials { numMaterials 1 Material { } }\n"
                                "Group { numObjects 1 MaterialIndex 0\n";
    for (int k = 0; k < depth; ++k)
        text += "Transform { Translate 0 0 0\n";
    text += "Sphere { center 0 0 0 radius 1 }\n";
    for (int k = 0; k < depth; ++k)
        text += "}\n";
    return text + "}\n";
}

// A BMP header that announces width x height and brings no pixels.
std::string bmpHeader(std::int32_t width, std::int32_t height)
{
    std::string b = scenetest::bmpBytes(1, 1, {0, 0, 0}).substr(0, 54);
    for (int k = 0; k < 4; ++k) {
        b[18 + k] = static_cast<char>((static_cast<std::uint32_t>(width) >> (8 * k)) & 0xFF);
        b[22 + k] = static_cast<char>((static_cast<std::uint32_t>(height) >> (8 * k)) & 0xFF);
    }
    return b;
}

struct LimitCase {
    const char* what;
    std::function<void()> setup; // writes scene.txt and whatever it names
    std::string args;            // between "-input scene.txt" and "-output out.bmp"
    int status;
    std::string out_text; // must appear on standard output
    std::string err_text; // must appear on standard error
    bool image_written;
};

void expectOutcome(const LimitCase& c)
{
    SCOPED_TRACE(c.what);
    std::string dir = scenetest::scratchDir() + "/";
    for (const char* p = c.what; *p; ++p)
        dir += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    fs::create_directories(dir);
    const fs::path back = fs::current_path();
    fs::current_path(dir);
    c.setup();
    fs::current_path(back);

    const Outcome o = runCapped(dir, "-input scene.txt " + c.args + " -output out.bmp");
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_NE(o.out.find(c.out_text), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.err_text), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("AddressSanitizer"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("runtime error"), std::string::npos) << o.err;
    EXPECT_EQ(fs::exists(dir + "/out.bmp"), c.image_written);
}

void writeHere(const std::string& name, const std::string& content)
{
    std::ofstream(name, std::ios::binary) << content;
}

TEST(Limits, ImageSizesBeyondThePixelLimitAreRefusedBeforeTheScene)
{
    // The scene does not exist: a refusal that came after reading it would say so.
    const std::string limit = std::to_string(kMaxImagePixels);
    const LimitCase cases[] = {
        {"100000 x 100000", [] {}, "-size 100000 100000", 1, "",
         "image size 100000 x 100000 is more than " + limit + " pixels", false},
        {"one pixel too many", [] {}, "-size 10000 10001", 1, "",
         "image size 10000 x 10001 is more than " + limit + " pixels", false},
        {"saturated sides", [] {}, "-size 99999999999 3", 1, "",
         "image size 2147483647 x 3 is more than " + limit + " pixels", false},
    };
    for (const LimitCase& c : cases) {
        expectOutcome(c);
    }
}

TEST(Limits, LongSidesThatATgaFileCannotHoldAreRefusedBeforeTheScene)
{
    const std::string dir = scenetest::scratchDir();
    const Outcome o = runCapped(dir, "-input absent.txt -size 70000 2 -output wide.tga");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("'wide.tga': its format holds at most 65535 pixels a side"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.out.find("cannot open scene file"), std::string::npos);
}

TEST(Limits, HostileScenesStopWithAMessage)
{
    const std::string levels = std::to_string(SceneParser::kMaxNesting);
    const std::string sphere = "Sphere { center 0 0 0 radius 1 }";
    const LimitCase cases[] = {
        // At the limit the tree is read, rendered on every thread and released.
        {"groups at the limit",
         [] { writeHere("scene.txt", nestedGroups(SceneParser::kMaxNesting)); }, "-size 4 4", 0, "",
         "", true},
        {"transforms at the limit",
         [] { writeHere("scene.txt", nestedTransforms(SceneParser::kMaxNesting - 1)); },
         "-size 4 4", 0, "", "", true},
        {"groups 50000 deep", [] { writeHere("scene.txt", nestedGroups(50000)); }, "-size 4 4", 1,
         "", "deeper than " + levels + " levels", false},
        {"transforms 50000 deep", [] { writeHere("scene.txt", nestedTransforms(50000)); },
         "-size 4 4", 1, "", "deeper than " + levels + " levels", false},
        {"two billion objects",
         [&] {
             writeHere("scene.txt", kScene +
                                        "Materials { numMaterials 1 Material { } }\n"
                                        "Group { numObjects 2000000000 MaterialIndex 0 " +
                                        sphere + " }\n");
         },
         "-size 4 4", 1, "Unknown token in parseObject: '}'", "", false},
        {"two billion lights",
         [] {
             writeHere("scene.txt",
                       "Lights { numLights 2000000000 PointLight { position 0 0 0 color 1 1 1 } }");
         },
         "-size 4 4", 1, "Unknown token in parseLight: '}'", "", false},
        {"two billion materials",
         [] { writeHere("scene.txt", "Materials { numMaterials 2000000000 Material { } }"); },
         "-size 4 4", 1, "Unknown token in parseMaterial: '}'", "", false},
        {"count beyond int", [] { writeHere("scene.txt", "Group { numObjects 99999999999 }"); },
         "-size 4 4", 1, "Error trying to read 1 int", "", false},
    };
    for (const LimitCase& c : cases) {
        expectOutcome(c);
    }
}

TEST(Limits, BadMeshAndTextureFilesAreReportedAndTheRenderGoesOn)
{
    const std::string mesh = "TriangleMesh { obj_file m.obj }";
    const LimitCase cases[] = {
        {"gigapixel BMP header",
         [&] {
             writeHere("scene.txt", sceneWith("big.bmp", mesh));
             writeHere("big.bmp", bmpHeader(100000, 100000));
             writeHere("m.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
         },
         "-size 4 4", 0, "", "Invalid image size 100000 x 100000 in file big.bmp", true},
        {"BMP whose pixel count overflows 32 bits",
         [&] {
             writeHere("scene.txt", sceneWith("wrap.bmp", mesh));
             writeHere("wrap.bmp", bmpHeader(65536, 65536));
             writeHere("m.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
         },
         "-size 4 4", 0, "", "Invalid image size 65536 x 65536", true},
        {"OBJ numbers that overflow",
         [&] {
             writeHere("scene.txt", sceneWith("", mesh));
             writeHere("m.obj", "v 1e39 0 0\nv 0 -1e400 0\nv 0 1 0\nvt 1 1\n"
                                "f 1 2 99999999999\nf 1/4294967297 2/1 3/1\nf 1 2 3\n");
         },
         "-size 4 4", 0, "",
         "m.obj:1: coordinate '1e39' is unreadable, read as 0\n"
         "m.obj:2: coordinate '-1e400' is unreadable, read as 0\n"
         "m.obj:5: face skipped: vertex number '99999999999' is unreadable\n"
         "m.obj:6: face skipped: texture number '4294967297' is unreadable\n",
         true},
    };
    for (const LimitCase& c : cases) {
        expectOutcome(c);
    }
}

TEST(Limits, MeshesAndTexturesMustBeRegularFiles)
{
    // A FIFO without a writer, an endless device, standard input (here /dev/zero) and a
    // directory: each would block, never end or have no bytes. All are refused unread.
    const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    const LimitCase cases[] = {
        {"FIFO texture",
         [&] {
             ASSERT_EQ(::mkfifo("pipe.bmp", 0600), 0);
             writeHere("scene.txt", sceneWith("pipe.bmp", "TriangleMesh { obj_file m.obj }"));
             writeHere("m.obj", triangle);
         },
         "-size 4 4", 0, "", "file pipe.bmp is not a regular file", true},
        {"device texture",
         [&] {
             writeHere("scene.txt", sceneWith("/dev/zero", "TriangleMesh { obj_file m.obj }"));
             writeHere("m.obj", triangle);
         },
         "-size 4 4", 0, "", "file /dev/zero is not a regular file", true},
        {"standard input texture",
         [&] {
             writeHere("scene.txt", sceneWith("/dev/stdin", "TriangleMesh { obj_file m.obj }"));
             writeHere("m.obj", triangle);
         },
         "-size 4 4", 0, "", "file /dev/stdin is not a regular file", true},
        {"FIFO mesh",
         [] {
             ASSERT_EQ(::mkfifo("pipe.obj", 0600), 0);
             writeHere("scene.txt", sceneWith("", "TriangleMesh { obj_file pipe.obj }"));
         },
         "-size 4 4", 0, "Cannot open pipe.obj\n", "pipe.obj: not a regular file", true},
        {"directory mesh",
         [] {
             fs::create_directory("dir.obj");
             writeHere("scene.txt", sceneWith("", "TriangleMesh { obj_file dir.obj }"));
         },
         "-size 4 4", 0, "Cannot open dir.obj\n", "dir.obj: not a regular file", true},
    };
    for (const LimitCase& c : cases) {
        expectOutcome(c);
    }
}

// ---------------------------------------------------------------------------------------
// Inputs the fuzz targets found. Each file under fuzz_regressions/ goes through the reader
// its extension names, as in the fuzz target; with the sanitizers on, a fault of the old
// kind fails the sanitizer suite. The table checks what each must read as.

void readLikeTheFuzzTarget(const fs::path& path)
{
    const std::string ext = path.extension().string();
    const std::string name = path.string();
    Material material(Vector3f(1, 1, 1), Vector3f(0, 0, 0), 0);
    try {
        if (ext == ".txt") {
            Scene scene = SceneParser::read(name.c_str());
            if (scene.getCamera() && scene.getGroup()) {
                Image color(4, 3), depth(4, 3), normals(4, 3);
                renderScene(scene, 1.0f, 20.0f, color, depth, normals, {}, 1);
            }
        } else if (ext == ".obj") {
            Mesh mesh(name.c_str(), &material);
            Hit hit;
            mesh.intersect(Ray(Vector3f(0.3f, 0.2f, 10), Vector3f(0, 0, -1)), hit, 0);
        } else if (ext == ".bmp") {
            Texture texture;
            texture.load(name.c_str());
            texture(0.5f, 0.5f);
        } else if (ext == ".tga") {
            std::unique_ptr<Image>(Image::LoadTGA(name.c_str()));
        } else if (ext == ".ppm") {
            std::unique_ptr<Image>(Image::LoadPPM(name.c_str()));
        } else {
            ADD_FAILURE() << "no reader for " << name;
        }
    } catch (const Stop&) {
    }
}

const std::string kRegressions = std::string(SOURCE_DIR) + "/tests/raytracer/fuzz_regressions/";

TEST(FuzzRegressions, EveryFoundInputReadsWithoutAFault)
{
    int files = 0;
    for (const auto& entry : fs::directory_iterator(kRegressions)) {
        SCOPED_TRACE(entry.path().filename().string());
        ++files;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        readLikeTheFuzzTarget(entry.path());
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
    }
    EXPECT_GT(files, 0);
}

// The hierarchy's hit and the face-by-face hit must agree to the bit.
void expectSameHit(bool viaTree, const Hit& a, bool eachFace, const Hit& b)
{
    EXPECT_EQ(viaTree, eachFace);
    EXPECT_EQ(std::memcmp(&a.t, &b.t, sizeof a.t), 0) << a.t << " vs " << b.t;
    EXPECT_EQ(a.material, b.material);
    EXPECT_EQ(std::memcmp(&a.normal, &b.normal, sizeof a.normal), 0);
    EXPECT_EQ(a.has_tex, b.has_tex);
}

TEST(FuzzRegressions, WhatEachFoundInputReadsAs)
{
    struct Case {
        const char* file;
        std::function<void(const std::string& path)> check;
    } cases[] = {
        // An untextured mesh does not check texture numbers; the lowest int once overflowed
        // when made 0-based. The face stays, with its vertices.
        {"untextured-min-int-texture-number.obj",
         [](const std::string& path) {
             testing::internal::CaptureStderr();
             Mesh mesh(path.c_str(), nullptr);
             EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
             ASSERT_EQ(mesh.getTriangles().size(), 1u);
             EXPECT_EQ(mesh.getTriangles()[0].vertex_index[0], 0);
             EXPECT_EQ(mesh.getTriangles()[0].vertex_index[2], 2);
             EXPECT_EQ(mesh.getTriangles()[0].tex_index[1], 0);
         }},
        // Repeated, degenerate and edge-on faces: a version of the mesh hierarchy between two
        // commits found another hit than the face-by-face loop. Rays as in the OBJ fuzz
        // target: at the corners, edge midpoints and centres of the first faces.
        {"hierarchy-repeated-and-degenerate-faces.obj",
         [](const std::string& path) {
             Material material(Vector3f(1, 1, 1), Vector3f(0, 0, 0), 0);
             Mesh mesh(path.c_str(), &material);
             ASSERT_EQ(mesh.getTriangles().size(), 5u);
             std::vector<Vector3f> targets = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0},
                                              {0, 0, 1}, {1, 1, 1}, {0.25f, 0.25f, 0.25f}};
             for (std::size_t f = 0; f < 4; ++f) {
                 const int* v = mesh.getTriangles()[f].vertex_index;
                 const Vector3f &p = mesh.getVertices()[v[0]], &q = mesh.getVertices()[v[1]],
                                &r = mesh.getVertices()[v[2]];
                 targets.insert(targets.end(), {p, q, r, (p + q) * 0.5f, (q + r) * 0.5f,
                                                (r + p) * 0.5f, (p + q + r) * (1.0f / 3.0f)});
             }
             const Vector3f origin(0.3f, 0.2f, 10.0f);
             for (const Vector3f& t : targets) {
                 const Ray ray(origin, t - origin);
                 Hit a, b;
                 const bool hitA = mesh.intersect(ray, a, 0);
                 const bool hitB = mesh.intersectEachFace(ray, b, 0);
                 expectSameHit(hitA, a, hitB, b);
                 // Again from a hit already at that distance: ties must go the same way.
                 Hit c = a, d = a;
                 expectSameHit(mesh.intersect(ray, c, 0), c, mesh.intersectEachFace(ray, d, 0), d);
             }
         }},
        // No columns passed the pixel count, and the rows were walked one by one, over a
        // billion of them after the height was cut to an int.
        {"no-columns-billions-of-rows.ppm",
         [](const std::string& path) {
             const Stop s = scenetest::catchStop([&] { Image::LoadPPM(path.c_str()); });
             EXPECT_NE(s.message.find("Image size 0 x 5666666666 in "), std::string::npos)
                 << s.message;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(fs::exists(kRegressions + c.file));
        c.check(kRegressions + c.file);
    }
}

} // namespace
