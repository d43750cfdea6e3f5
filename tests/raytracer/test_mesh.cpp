#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Material.h"
#include "Mesh.h"
#include "SceneFixture.h"

namespace {

// Three corners of the unit right triangle in the z = 0 plane, and nine texture coordinates.
const std::string kCorners = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
const std::string kNineTex =
    "vt 0 0\nvt 1 0\nvt 0 1\nvt 1 1\nvt 0.5 0\nvt 0 0.5\nvt 0.5 0.5\nvt 0.25 0\nvt 0 0.25\n";

// A mesh read from text; what it wrote on standard error goes to *err.
std::unique_ptr<Mesh> meshFrom(const std::string& text, std::string* err = nullptr,
                               const Material* material = nullptr)
{
    testing::internal::CaptureStderr();
    std::unique_ptr<Mesh> mesh = Mesh::fromText(text, "t.obj", material);
    std::string captured = testing::internal::GetCapturedStderr();
    if (err)
        *err = captured;
    else
        EXPECT_EQ(captured, "");
    return mesh;
}

struct FaceCase {
    const char* line;
    std::vector<std::array<int, 3>> vertex; // per triangle
    std::vector<std::array<int, 3>> tex;
};

// Five vertices and nine texture coordinates come before each line.
TEST(MeshFile, FaceForms)
{
    const FaceCase cases[] = {
        {"f 1 2 3", {{0, 1, 2}}, {{0, 0, 0}}},
        {"f 1/4 2/5 3/6", {{0, 1, 2}}, {{3, 4, 5}}},
        // Normal numbers are never texture numbers; such corners take the first coordinate.
        {"f 1//7 2//8 3//9", {{0, 1, 2}}, {{0, 0, 0}}},
        {"f 1/1/1 2/2/2 3/3/3", {{0, 1, 2}}, {{0, 1, 2}}},
        {"f 1/4/9 2//8 3", {{0, 1, 2}}, {{3, 0, 0}}},
        {"f 1/ 2/5/ 3/6/", {{0, 1, 2}}, {{0, 4, 5}}},
        {"f 3/1 1/2 2/3", {{2, 0, 1}}, {{0, 1, 2}}},
        // Negative numbers count back from what was read before the line.
        {"f -5 -4 -3", {{0, 1, 2}}, {{0, 0, 0}}},
        {"f -1/-1 -2/-9/-1 1/1", {{4, 3, 0}}, {{8, 0, 0}}},
        // Polygons are fans around their first corner, in corner order.
        {"f 1 2 3 4", {{0, 1, 2}, {0, 2, 3}}, {{0, 0, 0}, {0, 0, 0}}},
        {"f 1/1 2/2 3/3 4/4 5/5",
         {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}},
         {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
        {"f -1//1 -2//2 -3//3 -4//4", {{4, 3, 2}, {4, 2, 1}}, {{0, 0, 0}, {0, 0, 0}}},
        {"f\t2  3\t1 ", {{1, 2, 0}}, {{0, 0, 0}}},
        {"  f 1 2 3", {{0, 1, 2}}, {{0, 0, 0}}},
        {"f 1 2 3\r", {{0, 1, 2}}, {{0, 0, 0}}},
        {"f +1 2 03", {{0, 1, 2}}, {{0, 0, 0}}},
        {"f 1 2 3 # a note", {{0, 1, 2}}, {{0, 0, 0}}},
        {"f 1 2 3 4 #4 5", {{0, 1, 2}, {0, 2, 3}}, {{0, 0, 0}, {0, 0, 0}}},
        // Long and signed numbers.
        {"f 0000000001 000000002 3", {{0, 1, 2}}, {{0, 0, 0}}},
        {"f 1/04 2/+5 3/-0009", {{0, 1, 2}}, {{3, 4, 0}}},
        {"f -0000000005/-000000001 2 3", {{0, 1, 2}}, {{8, 0, 0}}},
    };
    for (const FaceCase& c : cases) {
        SCOPED_TRACE(c.line);
        auto mesh = meshFrom(kCorners + "v 1 1 0\nv 2 2 0\n" + kNineTex + c.line + "\n");
        ASSERT_EQ(mesh->getTriangles().size(), c.vertex.size());
        for (std::size_t f = 0; f < c.vertex.size(); ++f) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(mesh->getTriangles()[f].vertex_index[k], c.vertex[f][k])
                    << "triangle " << f << " corner " << k;
                EXPECT_EQ(mesh->getTriangles()[f].tex_index[k], c.tex[f][k])
                    << "triangle " << f << " corner " << k;
            }
        }
    }
}

TEST(MeshFile, NegativeNumbersCountFromTheLine)
{
    // The same face line names different vertices as the file grows, and a later positive
    // number may still name a vertex read after the face.
    auto mesh = meshFrom("v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf -3/-1 -2/-1 -1/-1\n"
                         "v 0 0 1\nv 1 0 1\nv 0 1 1\nvt 1 1\nf -3/-1 -2/-1 -1/-1\nf 7 8 9\n"
                         "v 5 5 5\nv 6 5 5\nv 5 6 5\n");
    ASSERT_EQ(mesh->getTriangles().size(), 3u);
    const int expected[3][3] = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}};
    for (int f = 0; f < 3; ++f)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(mesh->getTriangles()[f].vertex_index[k], expected[f][k]) << f << " " << k;
    EXPECT_EQ(mesh->getTriangles()[0].tex_index[0], 0);
    EXPECT_EQ(mesh->getTriangles()[1].tex_index[0], 1);
}

TEST(MeshFile, QuadsRenderWhole)
{
    // A unit square written as one quad, and as one pentagon with a corner on an edge:
    // every point of the square is hit, with the texture coordinate of its place.
    Material material({1, 1, 1}, {0, 0, 0}, 0);
    const std::string square = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0.5 0 0\n"
                               "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvt 0.5 0\n";
    for (const char* face :
         {"f 1/1 2/2 3/3 4/4", "f 1/1 5/5 2/2 3/3 4/4", "f -5/-5 -4/-4 -3/-3 -2/-2"}) {
        SCOPED_TRACE(face);
        auto mesh = meshFrom(square + face, nullptr, &material);
        for (float x : {0.1f, 0.4f, 0.6f, 0.9f})
            for (float y : {0.1f, 0.4f, 0.6f, 0.9f}) {
                Hit h;
                ASSERT_TRUE(mesh->intersect(Ray({x, y, 1}, {0, 0, -1}), h, 0)) << x << " " << y;
                EXPECT_TRUE(h.has_tex);
                EXPECT_NEAR(h.tex_coord.x(), x, 1e-6f);
                EXPECT_NEAR(h.tex_coord.y(), y, 1e-6f);
            }
    }
}

TEST(MeshFile, LineRules)
{
    const std::string text = "# a comment line: f 1 2 3\n"
                             "\n"
                             "v\n"
                             "f1\n"
                             "vn 1 0 0\n"     // file normals are ignored
                             "vertex 5 5 5\n" // kinds are whole words
                             "fx 1 2 3\n"
                             "vtx 1 1\n"
                             "o name\n"
                             "g group\n"
                             "s 1\n"
                             "usemtl shiny\n"
                             "v 0 0 0\n"
                             "v 1 0 0 7\n" // a fourth coordinate is ignored
                             "v 0 1\n"     // a missing coordinate is 0
                             "vt 0.5\n"
                             "f 1 2 3\n"
                             "f 2 3 1"; // no line feed: read all the same
    const std::string path = scenetest::writeFile("rules.obj", text);
    testing::internal::CaptureStderr();
    Mesh mesh(path.c_str(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_EQ(mesh.getVertices().size(), 3u);
    EXPECT_EQ(mesh.getVertices()[1], Vector3f(1, 0, 0));
    EXPECT_EQ(mesh.getVertices()[2], Vector3f(0, 1, 0));
    ASSERT_EQ(mesh.getTexCoords().size(), 1u);
    EXPECT_EQ(mesh.getTexCoords()[0], Vector2f(0.5f, 0));
    ASSERT_EQ(mesh.getTriangles().size(), 2u);
    EXPECT_EQ(mesh.getTriangles()[0].vertex_index[1], 1);
    EXPECT_EQ(mesh.getTriangles()[1].vertex_index[0], 1);
    ASSERT_EQ(mesh.getNormals().size(), 3u);
    for (const Vector3f& n : mesh.getNormals())
        EXPECT_EQ(n, Vector3f(0, 0, 1));
}

TEST(MeshFile, LineEndsDoNotMatter)
{
    // The same mesh with LF or CRLF ends, with or without a line end after the last face (a
    // bad face on line 6 shows the lines are counted alike).
    const std::string lines[] = {"v 0 0 0",       "v 1 0 0", "v 0 1 0", "vt 0.5 0.25",
                                 "f 1/1 2/1 3/1", "f 1 2 7", "v 1 1 0", "f 2 4 3"};
    struct {
        const char* what;
        const char* end;
        bool finalEnd;
    } cases[] = {{"LF", "\n", true},
                 {"LF, no final line feed", "\n", false},
                 {"CRLF", "\r\n", true},
                 {"CRLF, no final line end", "\r\n", false},
                 {"CRLF, final CR only", "\r\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        for (const std::string& line : lines)
            text += line + c.end;
        if (!c.finalEnd) text.resize(text.size() - std::strlen(c.end));
        if (std::string(c.what) == "CRLF, final CR only") text += "\r";
        std::string err;
        auto mesh = meshFrom(text, &err);
        EXPECT_EQ(err, "t.obj:6: face skipped: vertex number 7 is out of range\n");
        ASSERT_EQ(mesh->getVertices().size(), 4u);
        ASSERT_EQ(mesh->getTexCoords().size(), 1u);
        EXPECT_EQ(mesh->getTexCoords()[0], Vector2f(0.5f, 0.25f));
        ASSERT_EQ(mesh->getTriangles().size(), 2u);
        EXPECT_EQ(mesh->getTriangles()[1].vertex_index[0], 1);
        EXPECT_EQ(mesh->getTriangles()[1].vertex_index[1], 3);
        EXPECT_EQ(mesh->getTriangles()[1].vertex_index[2], 2);
    }
}

TEST(MeshFile, CoordinatesRoundLikeTheCLibrary)
{
    const struct {
        const char* text;
        float value;
    } cases[] = {
        {"0.1", 0.1f},
        {"-2.5E+2", -250.0f},
        {"1e-3", 0.001f},
        {".5", 0.5f},
        {"7.", 7.0f},
        {"16777217", 16777216.0f},             // halfway: to even
        {"1.000000059604644775390625", 1.0f},  // exactly halfway: to even
        {"1.0000000596046448", 0x1.000002p0f}, // just above halfway
        {"3.4028235e38", 3.4028235e38f},
        {"1e-50", 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto mesh = meshFrom(std::string("v ") + c.text + " 0 0\n");
        ASSERT_EQ(mesh->getVertices().size(), 1u);
        EXPECT_EQ(mesh->getVertices()[0].x(), c.value);
    }
}

TEST(MeshFile, UnreadableCoordinatesAreZero)
{
    for (const char* bad :
         {"abc", "1e39", "nan", "inf", "0x10", "1.5x", "-", "1e", "1e+", ".", "+", "--1", "1..2",
          "1,5", "1e5.5", "1e5e", "1/2", "12345678901234567890x", "1e99999"}) {
        SCOPED_TRACE(bad);
        std::string err;
        auto mesh = meshFrom(std::string("# c\nv 1 ") + bad + " 3\n", &err);
        ASSERT_EQ(mesh->getVertices().size(), 1u);
        EXPECT_EQ(mesh->getVertices()[0], Vector3f(1, 0, 3));
        EXPECT_EQ(err, std::string("t.obj:2: coordinate '") + bad + "' is unreadable, read as 0\n");
    }
}

struct BadFaceCase {
    const char* line;
    bool textured;
    const char* message; // empty: the face is kept
};

TEST(MeshFile, BadFaceNumbersSkipTheFace)
{
    const BadFaceCase cases[] = {
        {"f 1 2 9", false, "vertex number 9 is out of range"},
        {"f 1 2 4", false, "vertex number 4 is out of range"},
        {"f 0 1 2", false, "vertex number 0 is out of range"},
        {"f -4 2 3", false, "vertex number -4 is out of range"},
        {"f 1 2", false, "2 corners, a face needs 3 or more"},
        {"f 1", false, "1 corner, a face needs 3 or more"},
        {"f 1 2 x", false, "vertex number 'x' is unreadable"},
        {"f 1 2 3.0", false, "vertex number '3.0' is unreadable"},
        {"f 1 2 99999999999", false, "vertex number '99999999999' is unreadable"},
        {"f 1 2 2147483648", false, "vertex number '2147483648' is unreadable"},
        {"f 1 2 -2147483648", false, "vertex number -2147483648 is out of range"},
        {"f /1 2 3", false, "vertex number is missing"},
        {"f 1 2 3/1/1/1", false, "corner '3/1/1/1' is unreadable"},
        {"f 1 2 3//x/", false, "corner '3//x/' is unreadable"},
        {"f 1 2 1234567890", false, "vertex number 1234567890 is out of range"},
        {"f 1 2 -", false, "vertex number '-' is unreadable"},
        {"f 1 2 3x", false, "vertex number '3x' is unreadable"},
        {"f 1 2 3/1x", true, "texture number '1x' is unreadable"},
        {"f 1 2 3/-", true, "texture number '-' is unreadable"},
        // One bad corner skips the whole polygon, and the first fault in corner order is named.
        {"f 1 2 3 9", false, "vertex number 9 is out of range"},
        {"f 1 5 3 -7", false, "vertex number 5 is out of range"},
        {"f 1/1 2/9 3/1", true, "texture number 9 is out of range"},
        {"f 1/1 2/0 3/1", true, "texture number 0 is out of range"},
        {"f 1/1 2/-3 3/1", true, "texture number -3 is out of range"},
        {"f 1/1 2/y 3/1", true, "texture number 'y' is unreadable"},
        {"f 9/1 2/9 3/1", true, "vertex number 9 is out of range"},
        // A corner without a texture number takes the first one; normal numbers are unread.
        {"f 1/1 2/2 3", true, ""},
        {"f 1//1 2//2 3//3", true, ""},
        {"f 1//x 2//-9 3//0", true, ""},
        {"f 1/-2 2/-1 3", true, ""},
        // Without texture coordinates the texture numbers are not looked at.
        {"f 1/1 2/9 3/1", false, ""},
        {"f 1/1 2/y 3", false, ""},
        {"f 1/-5 2/0 3", false, ""},
        {"f 1//7 2//8 3//9", false, ""},
    };
    for (const BadFaceCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = kCorners + (c.textured ? "vt 0 0\nvt 1 0\n" : "");
        int line = c.textured ? 6 : 4;
        text += std::string("f 1 2 3\n") + c.line + "\nf 2 3 1\n";
        std::string err;
        auto mesh = meshFrom(text, &err);
        if (*c.message) {
            EXPECT_EQ(err,
                      "t.obj:" + std::to_string(line + 1) + ": face skipped: " + c.message + "\n");
            ASSERT_EQ(mesh->getTriangles().size(), 2u);
            EXPECT_EQ(mesh->getTriangles()[1].vertex_index[0],
                      1); // the faces around it stay, in order
        } else {
            EXPECT_EQ(err, "");
            EXPECT_EQ(mesh->getTriangles().size(), 3u);
        }
        // Whatever was skipped, every hit stays finite.
        Hit h;
        EXPECT_TRUE(mesh->intersect(Ray({0.2f, 0.2f, 1}, {0, 0, -1}), h, 0));
        EXPECT_TRUE(std::isfinite(h.getNormal().abs()));
    }
}

TEST(MeshFile, LargeFilesReadAsInOneGo)
{
    // A file of several megabytes is read in pieces on all threads: relative numbers, line
    // numbers in messages, forward references and the order of lists and messages must come
    // out as for one pass over the whole text, wherever the pieces are cut.
    std::string text;
    std::string expected_err, skipped; // notes come while reading, skipped faces after it
    std::vector<Vector3f> vertices;
    std::vector<std::array<int, 3>> faces, tex;
    int line = 0;
    const int blocks = 40000;
    for (int k = 0; k < blocks; ++k) {
        const int base = static_cast<int>(vertices.size());
        const float x = static_cast<float>(k);
        const bool crlf = k % 3 == 1;
        auto add = [&](const std::string& l) {
            text += l + (crlf ? "\r\n" : "\n");
            ++line;
        };
        add("v " + std::to_string(k) + " 0 0");
        add("v " + std::to_string(k) + " 1 0");
        if (k % 997 == 5) {
            add("v " + std::to_string(k) + " 0 zz");
            expected_err +=
                "t.obj:" + std::to_string(line) + ": coordinate 'zz' is unreadable, read as 0\n";
            vertices.insert(vertices.end(),
                            {Vector3f(x, 0, 0), Vector3f(x, 1, 0), Vector3f(x, 0, 0)});
        } else {
            add("v " + std::to_string(k) + " 0 1");
            vertices.insert(vertices.end(),
                            {Vector3f(x, 0, 0), Vector3f(x, 1, 0), Vector3f(x, 0, 1)});
        }
        add("vt 0." + std::to_string(k % 10) + " 0");
        add("# block " + std::to_string(k));
        // Relative numbers, a polygon, and now and then a face naming a vertex of the last
        // block (read later) or none at all.
        add("f -3/-1 -2/-1 -1");
        faces.push_back({base, base + 1, base + 2});
        tex.push_back({k, k, 0});
        if (k % 5 == 0) {
            add("f " + std::to_string(base + 1) + " -3 -2 -1");
            faces.push_back({base, base, base + 1});
            faces.push_back({base, base + 1, base + 2});
            tex.push_back({0, 0, 0});
            tex.push_back({0, 0, 0});
        }
        if (k % 1013 == 7) {
            add("f -1 -2 " + std::to_string(3 * blocks));
            faces.push_back({base + 2, base + 1, 3 * blocks - 1});
            tex.push_back({0, 0, 0});
        }
        if (k % 1019 == 11) {
            add("f -1 -2 " + std::to_string(3 * blocks + 1));
            skipped += "t.obj:" + std::to_string(line) + ": face skipped: vertex number " +
                       std::to_string(3 * blocks + 1) + " is out of range\n";
        }
    }
    text += "f 1 2 3"; // the last line without a line feed
    faces.push_back({0, 1, 2});
    tex.push_back({0, 0, 0});
    ASSERT_GT(text.size(), 3000000u); // a dozen pieces

    std::string err;
    auto mesh = meshFrom(text, &err);
    EXPECT_EQ(err, expected_err + skipped);
    EXPECT_TRUE(mesh->getVertices() == vertices);
    ASSERT_EQ(mesh->getTriangles().size(), faces.size());
    ASSERT_EQ(mesh->getTexCoords().size(), static_cast<std::size_t>(blocks));
    EXPECT_EQ(mesh->getTexCoords()[blocks - 1], Vector2f(0.9f, 0));
    int wrong = 0;
    for (std::size_t f = 0; f < faces.size(); ++f)
        for (int c = 0; c < 3; ++c) {
            wrong += mesh->getTriangles()[f].vertex_index[c] != faces[f][c];
            wrong += mesh->getTriangles()[f].tex_index[c] != tex[f][c];
        }
    EXPECT_EQ(wrong, 0);
}

TEST(MeshFile, NumbersAreCheckedAgainstTheWholeFile)
{
    // Faces may come before the vertices and texture coordinates they name.
    auto mesh = meshFrom("f 1/2 2/2 3/2\n" + kCorners + "vt 0 0\nvt 0.5 0.5\n");
    ASSERT_EQ(mesh->getTriangles().size(), 1u);
    EXPECT_EQ(mesh->getTriangles()[0].tex_index[2], 1);
}

TEST(MeshFile, MissingFileLeavesAnEmptyMesh)
{
    const std::string path = scenetest::scratchDir() + "/no_such_mesh.obj";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Mesh mesh(path.c_str(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              path + ": No such file or directory, not read\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot open " + path + "\n");
    EXPECT_TRUE(mesh.getVertices().empty());
    EXPECT_TRUE(mesh.getTriangles().empty());

    Hit h;
    EXPECT_FALSE(mesh.intersect(Ray({0, 0, 5}, {0, 0, -1}), h, 0));
    EXPECT_EQ(h.getT(), std::numeric_limits<float>::max());

    // A directory opens but cannot be read: the same message.
    testing::internal::CaptureStdout();
    Mesh dir(scenetest::scratchDir().c_str(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Cannot open " + scenetest::scratchDir() + "\n");
    EXPECT_TRUE(dir.getVertices().empty());
}

TEST(MeshFile, LargeFilesFromDiskReadAsFromMemory)
{
    // A file of several megabytes is read from disk in slices side by side: the lists and the
    // messages are those of the same text read from memory.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    std::string text;
    for (int k = 0; k < 60000; ++k) {
        text += "v " + std::to_string(u(rng)) + " " + std::to_string(u(rng)) + " " +
                (k % 9000 == 7 ? "2x" : std::to_string(u(rng))) + "\n";
        if (k % 3 == 2) text += "vt 0." + std::to_string(k % 1000) + " 0.5\r\n";
        if (k >= 2) text += "f -1/-1 -2 -3/1\n";
        if (k % 7001 == 5) text += "f 1 2 " + std::to_string(70000 + k) + "\n";
    }
    ASSERT_GT(text.size(), std::size_t(2) << 20);
    const std::string path = scenetest::writeFile("large.obj", text);
    std::string fromMemoryErr, fromDiskErr;
    auto fromMemory = meshFrom(text, &fromMemoryErr);
    testing::internal::CaptureStderr();
    Mesh fromDisk(path.c_str(), nullptr);
    fromDiskErr = testing::internal::GetCapturedStderr();
    // The messages name the file: t.obj from memory, its path from disk.
    for (std::size_t at; (at = fromMemoryErr.find("t.obj:")) != std::string::npos;)
        fromMemoryErr.replace(at, 5, path);
    EXPECT_EQ(fromDiskErr, fromMemoryErr);
    EXPECT_NE(fromDiskErr.find("face skipped"), std::string::npos);
    EXPECT_NE(fromDiskErr.find("is unreadable"), std::string::npos);
    EXPECT_TRUE(fromDisk.getVertices() == fromMemory->getVertices());
    EXPECT_TRUE(fromDisk.getTexCoords() == fromMemory->getTexCoords());
    ASSERT_EQ(fromDisk.getTriangles().size(), fromMemory->getTriangles().size());
    EXPECT_EQ(std::memcmp(fromDisk.getTriangles().data(), fromMemory->getTriangles().data(),
                          fromDisk.getTriangles().size() * sizeof(Trig)),
              0);
    EXPECT_EQ(fromDisk.fileName(), path);
    EXPECT_EQ(fromMemory->fileName(), "");

    // The lists alone, for tools: the same lists and normals, no hierarchy.
    testing::internal::CaptureStderr();
    auto lists = Mesh::readLists(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), fromDiskErr);
    EXPECT_TRUE(lists->getVertices() == fromDisk.getVertices());
    EXPECT_TRUE(lists->getNormals() == fromDisk.getNormals());
    EXPECT_EQ(lists->getTriangles().size(), fromDisk.getTriangles().size());
    EXPECT_EQ(lists->hierarchy(), nullptr);
    EXPECT_NE(fromDisk.hierarchy(), nullptr);
}

TEST(MeshNormals, AreaWeightedSums)
{
    // Face A lies in z = 0 (cross product (0, 0, 1)), face B in y = 0 with three times A's
    // area (cross product (0, 3, 0)); they share the edge from vertex 1 to vertex 2.
    auto mesh = meshFrom("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 3\n"
                         "f 1 2 3\nf 1 4 2\nv 5 5 5\n");
    ASSERT_EQ(mesh->getNormals().size(), 5u);
    const float a = 3 / std::sqrt(10.0f), b = 1 / std::sqrt(10.0f);
    const Vector3f expected[] = {{0, a, b}, {0, a, b}, {0, 0, 1}, {0, 1, 0}, {0, 0, 0}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(mesh->getNormals()[i].x(), expected[i].x());
        EXPECT_FLOAT_EQ(mesh->getNormals()[i].y(), expected[i].y());
        EXPECT_FLOAT_EQ(mesh->getNormals()[i].z(), expected[i].z());
    }

    // Recomputing gives the same normals, not a sum with the old ones.
    std::vector<Vector3f> before = mesh->getNormals();
    mesh->compute_norm();
    EXPECT_EQ(mesh->getNormals(), before);
}

TEST(MeshNormals, DegenerateFacesGiveZeroNormalsAndNoHits)
{
    // Collinear corners, and a face using one vertex three times.
    auto mesh = meshFrom("v 0 0 0\nv 1 0 0\nv 2 0 0\nf 1 2 3\nf 2 2 2\n");
    for (const Vector3f& n : mesh->getNormals())
        EXPECT_EQ(n, Vector3f(0, 0, 0));
    for (const Vector3f& d : {Vector3f(0, 0, -1), Vector3f(0, -1, 0), Vector3f(-1, 0, 0)}) {
        Hit h;
        EXPECT_FALSE(mesh->intersect(Ray(Vector3f(0.5f, 0, 0) - d, d), h, 0));
        EXPECT_EQ(h.getT(), std::numeric_limits<float>::max());
    }

    // Two faces whose normals cancel at every vertex: zero, finite, never hit.
    auto sheet = meshFrom(kCorners + "f 1 2 3\nf 1 3 2\n");
    for (const Vector3f& n : sheet->getNormals())
        EXPECT_EQ(n, Vector3f(0, 0, 0));
    Hit h;
    EXPECT_FALSE(sheet->intersect(Ray({0.2f, 0.2f, 1}, {0, 0, -1}), h, 0));
}

TEST(MeshNormals, SumInFileOrderWhateverTheFaceOrder)
{
    // Float sums depend on their order: each vertex's normal must be the sum of its faces'
    // cross products in file order, as one loop over the faces gives, whether the faces of a
    // large mesh come in strips, in strips with a few faces reaching far back, or shuffled.
    const int side = 400; // 400 x 400 vertices, 318,402 faces
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    std::string vertices;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            vertices += "v " + std::to_string(x + u(rng)) + " " + std::to_string(y + u(rng)) + " " +
                        std::to_string(u(rng)) + "\n";
    std::vector<std::string> strips;
    for (int y = 0; y + 1 < side; ++y)
        for (int x = 0; x + 1 < side; ++x) {
            const int a = y * side + x + 1, b = a + 1, c = a + side, d = c + 1;
            strips.push_back("f " + std::to_string(a) + " " + std::to_string(b) + " " +
                             std::to_string(d) + "\n");
            strips.push_back("f " + std::to_string(a) + " " + std::to_string(d) + " " +
                             std::to_string(c) + "\n");
        }
    std::vector<std::string> reaching = strips;
    for (std::size_t f = 0; f < reaching.size(); f += 997)
        reaching[f] = "f 1 " + std::to_string(f % side + 2) + " " + std::to_string(side + 1) + "\n";
    std::vector<std::string> shuffled = strips;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    const struct {
        const char* what;
        const std::vector<std::string>& faces;
    } cases[] = {{"strips", strips}, {"strips reaching back", reaching}, {"shuffled", shuffled}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = vertices;
        for (const std::string& f : c.faces)
            text += f;
        auto mesh = meshFrom(text);
        const std::vector<Vector3f>& v = mesh->getVertices();
        std::vector<Vector3f> sums(v.size(), Vector3f(0, 0, 0));
        for (const Trig& f : mesh->getTriangles()) {
            const int* i = f.vertex_index;
            const Vector3f n = Vector3f::cross(v[i[1]] - v[i[0]], v[i[2]] - v[i[0]]);
            for (int k = 0; k < 3; ++k)
                sums[i[k]] += n;
        }
        ASSERT_EQ(mesh->getNormals().size(), sums.size());
        int wrong = 0;
        for (std::size_t k = 0; k < sums.size(); ++k) {
            const float length = sums[k].abs();
            const Vector3f expected = length > 0 ? sums[k] / length : Vector3f(0, 0, 0);
            wrong += std::memcmp(&expected, &mesh->getNormals()[k], sizeof expected) != 0;
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(MeshIntersect, TextureCoordinatesFollowTheFile)
{
    Material material({1, 1, 1}, {0, 0, 0}, 0);
    const Ray ray({0.25f, 0.5f, 2}, {0, 0, -1});
    const struct {
        const char* what;
        std::string text;
        bool hasTex;
        Vector2f tex;
    } cases[] = {
        {"interpolated", kCorners + "vt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\n", true, {0.25f, 0.5f}},
        {"no slashes: the first coordinate",
         kCorners + "vt 0.3 0.7\nvt 1 1\nf 1 2 3\n",
         true,
         {0.3f, 0.7f}},
        {"no vt lines: untextured", kCorners + "f 1/5 2/6 3/7\n", false, {0, 0}},
        // Two faces at the same distance: the later one in the file wins.
        {"later face wins a tie",
         kCorners + "vt 0.1 0.1\nvt 0.9 0.9\nf 1/1 2/1 3/1\nf 1/2 2/2 3/2\n",
         true,
         {0.9f, 0.9f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto mesh = meshFrom(c.text, nullptr, &material);
        Hit h;
        ASSERT_TRUE(mesh->intersect(ray, h, 0));
        EXPECT_FLOAT_EQ(h.getT(), 2);
        EXPECT_EQ(h.getMaterial(), &material);
        EXPECT_EQ(h.getNormal(), Vector3f(0, 0, 1));
        EXPECT_EQ(h.has_tex, c.hasTex);
        EXPECT_FLOAT_EQ(h.tex_coord.x(), c.tex.x());
        EXPECT_FLOAT_EQ(h.tex_coord.y(), c.tex.y());
    }
}

TEST(MeshIntersect, NearestFaceWinsInEitherOrder)
{
    const std::string near = "f 1 2 3\n", far = "f 4 5 6\n";
    const std::string vertices = kCorners + "v 0 0 -1\nv 1 0 -1\nv 0 1 -1\n";
    for (const std::string& faces : {near + far, far + near}) {
        auto mesh = meshFrom(vertices + faces);
        Hit h;
        ASSERT_TRUE(mesh->intersect(Ray({0.2f, 0.2f, 1}, {0, 0, -1}), h, 0));
        EXPECT_FLOAT_EQ(h.getT(), 1);
        // Past the near face only the far one remains.
        Hit beyond;
        ASSERT_TRUE(mesh->intersect(Ray({0.2f, 0.2f, 1}, {0, 0, -1}), beyond, 1.5f));
        EXPECT_FLOAT_EQ(beyond.getT(), 2);
    }

    auto empty = meshFrom(kCorners);
    Hit h;
    EXPECT_FALSE(empty->intersect(Ray({0.2f, 0.2f, 1}, {0, 0, -1}), h, 0));
    EXPECT_EQ(h.getMaterial(), nullptr);
}

// The meshes under scenes/ are written by scenes/tools/make_meshes.py.
TEST(SceneMeshes, LoadCleanlyWithOutwardNormals)
{
    const std::string dir = std::string(SOURCE_DIR) + "/scenes/";
    struct {
        const char* name;
        std::size_t vertices, faces;
        bool textured;
        float minCosine; // how far a smoothed normal may lean from straight outwards
    } meshes[] = {{"icosphere.obj", 642, 1280, false, 0.99f},
                  {"torus.obj", 1152, 2304, true, 0.99f},
                  // A cube corner sums one or two triangles per side.
                  {"cube.obj", 8, 12, false, 0.9f}};
    for (const auto& m : meshes) {
        SCOPED_TRACE(m.name);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Mesh mesh((dir + m.name).c_str(), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(mesh.getVertices().size(), m.vertices);
        EXPECT_EQ(mesh.getTriangles().size(), m.faces);
        EXPECT_EQ(mesh.getTexCoords().empty(), !m.textured);

        for (std::size_t i = 0; i < mesh.getVertices().size(); ++i) {
            const Vector3f& p = mesh.getVertices()[i];
            // Away from the centre, or for the torus away from the ring through the tube.
            Vector3f inside(0, 0, 0);
            if (m.textured) inside = Vector3f(p.x(), 0, p.z()).normalized();
            Vector3f out = (p - inside).normalized();
            EXPECT_NEAR(mesh.getNormals()[i].abs(), 1, 1e-5) << i;
            EXPECT_GT(Vector3f::dot(mesh.getNormals()[i], out), m.minCosine) << i;
        }

        // Straight down the z axis onto the front of the shape.
        Hit h;
        ASSERT_TRUE(mesh.intersect(Ray({0, 0, 5}, {0, 0, -1}), h, 0));
        EXPECT_GT(Vector3f::dot(h.getNormal(), Vector3f(0, 0, 1)), 0.9f);
    }
}

} // namespace

namespace {

// scenes/flag.obj is written the way many modelling tools export: quads with v/vt/vn corners
// and relative numbers, CRLF line ends and no line end after the last face. Read straight
// down onto it, every point of the flag is hit, with the texture coordinate of its place.
TEST(SceneMeshes, FlagOfQuadsRendersWholeAndTextured)
{
    const std::string path = std::string(SOURCE_DIR) + "/scenes/flag.obj";
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is what it claims to be.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("\r\nf -"), std::string::npos);
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
    EXPECT_EQ(text.find_first_of('\n'), text.find("\r\n") + 1);
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find(" -1/-1/-1"), std::string::npos);

    Material material({1, 1, 1}, {0, 0, 0}, 0);
    testing::internal::CaptureStderr();
    Mesh mesh(path.c_str(), &material);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(mesh.getVertices().size(), 25u * 16u);
    EXPECT_EQ(mesh.getTexCoords().size(), 25u * 16u);
    EXPECT_EQ(mesh.getTriangles().size(), 2u * 24u * 15u); // two triangles per quad

    // The flag covers x in [-2, 2] and y in [-1.25, 1.25]; u runs along x, v along y.
    int hits = 0;
    for (int i = 0; i < 61; ++i) {
        for (int j = 0; j < 41; ++j) {
            const float x = -1.999f + 3.998f * i / 60, y = -1.249f + 2.498f * j / 40;
            Hit h;
            ASSERT_TRUE(mesh.intersect(Ray({x, y, 5}, {0, 0, -1}), h, 0)) << x << " " << y;
            ASSERT_TRUE(h.has_tex);
            EXPECT_NEAR(h.tex_coord.x(), (x + 2) / 4, 1e-5f) << x << " " << y;
            EXPECT_NEAR(h.tex_coord.y(), (y + 1.25f) / 2.5f, 1e-5f) << x << " " << y;
            EXPECT_GT(h.getNormal().z(), 0.5f);
            ++hits;
        }
    }
    EXPECT_EQ(hits, 61 * 41);
}

} // namespace
