// Scene description reading: good and bad files, transform composition, material scoping.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <string>

#include "Group.h"
#include "Hit.h"
#include "Material.h"
#include "Matrix4f.h"
#include "PerspectiveCamera.h"
#include "Ray.h"
#include "SceneFixture.h"
#include "SceneParser.h"
#include "Transform.h"

using scenetest::catchStop;
using scenetest::writeFile;

namespace {

const std::string kCamera =
    "PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 30 }\n";
const std::string kMaterials = "Materials { numMaterials 2\n"
                               "  Material { diffuseColor 1 0 0 }\n"
                               "  PhongMaterial { diffuseColor 0 1 0 }\n"
                               "}\n";
// Names no material, so text using it needs a MaterialIndex in force beforehand, or the reader
// stops with "current_material != NULL". At the origin with radius 1, it lies under a ray that
// materialSeenAt sends down at (0, 0).
const std::string kSphere = "Sphere { center 0 0 0 radius 1 }";

// Goes through a real file because the reader takes a file name. The default name ends in ".txt",
// the extension the reader insists on, and the warning tests rebuild the same path from
// scratchDir() to compare messages. Texts that should be refused are parsed inside catchStop.
std::unique_ptr<Scene> parse(const std::string& text, const std::string& name = "scene.txt")
{
    // The string from writeFile is a temporary, but it lives until the end of this full
    // expression, so the pointer from c_str() stays valid for the whole of the read.
    return std::make_unique<Scene>(SceneParser::read(writeFile(name, text).c_str()));
}

// The material a ray from (x, y, 10) straight down -z meets first, or null.
const Material* materialSeenAt(const Scene& scene, float x, float y)
{
    // A fresh Hit for each call, so a miss leaves no material from an earlier ray. Null has two
    // meanings, though: nothing was met, or the thing met has no material, as with a mesh placed
    // before any MaterialIndex. The scene must have a group, since getGroup() is dereferenced
    // unchecked.
    Hit hit;
    scene.getGroup()->intersect(Ray(Vector3f(x, y, 10), Vector3f(0, 0, -1)), hit, 0.0f);
    return hit.getMaterial();
}

// Builds depth groups, one inside the other, with a single sphere in the innermost. For depth 2
// that is two "Group { numObjects 1" lines, the sphere line, then two closing braces. Used on both
// sides of the nesting limit: kMaxNesting must be read, kMaxNesting + 1 refused.
std::string nested(int depth)
{
    // The table has to come first, since the MaterialIndex 0 next to the sphere is checked against
    // the number of materials read so far.
    std::string text = kMaterials;
    for (int k = 0; k < depth; ++k)
        text += "Group { numObjects 1\n";
    // The index is set inside the innermost group, so depth must be at least 1; with 0 it would
    // stand at the top level, outside a group.
    text += "MaterialIndex 0 " + kSphere + "\n";
    for (int k = 0; k < depth; ++k)
        text += "}\n";
    return text;
}

// Compares exactly, without a tolerance, so an expected matrix must be built from the same factors
// in the same order as the reader uses; a product that is equal only on paper may differ in the
// last bit. The checks are not fatal, so one run reports each element that differs.
void expectMatrixEq(const Matrix4f& actual, const Matrix4f& expected)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(actual(i, j), expected(i, j)) << "element (" << i << ", " << j << ")";
}

// ---------------------------------------------------------------------------------------
// Files the reader refuses. Every refusal is a failure (status 1); the format's own
// messages go to standard output, violated expectations and the reader's own limits to
// standard error.

struct BadScene {
    // Also becomes the test's name, with characters other than letters and digits turned into
    // underscores, so descriptions must remain distinct after that change within one
    // instantiation.
    const char* what;
    std::string text;
    // Selects the comparison as well as the expected stream: Out asks for an equal message, Err
    // for a message that contains the given part.
    StopStream stream;
    std::string message; // Out: the whole message; Err: a part it must contain
};

// Test names and failure reports show the case by its description, not its bytes.
void PrintTo(const BadScene& c, std::ostream* os)
{
    *os << c.what;
}

// One test body serves two lists of cases: Grammar, for text that breaks the format, and
// Unrenderable, for text that is well formed but gives an unusable scene or exceeds a limit of the
// reader.
class RefusedScene : public ::testing::TestWithParam<BadScene> {};

// Reads the case's text inside catchStop, which hands back the status, stream and message of the
// stop, then compares the three with the case. The checks are not fatal, so a refusal on the wrong
// stream still has its message compared, and the report shows both differences.
TEST_P(RefusedScene, StopsWithMessageStreamAndFailureStatus)
{
    const BadScene& c = GetParam();
    const Stop s = catchStop([&] { parse(c.text); });
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.stream, c.stream);
    if (c.stream == StopStream::Out) {
        EXPECT_EQ(s.message, c.message);
    } else {
        // An Err message may carry more around the expected part, so a search is enough; the full
        // message is printed on failure, because a failed find by itself shows just a position.
        EXPECT_NE(s.message.find(c.message), std::string::npos) << s.message;
    }
}

// Deliberately left open: a case adds its one object and then the group's closing brace, which is
// why so many texts below end in "} }". It is built from kMaterials, so it must stay below that
// definition, as constants in one source file are initialised in the order they are written.
const std::string kGroupOpen = kMaterials + "Group { numObjects 1 MaterialIndex 0 ";

// Counts decide how a brace is read. With numLights 2 and one light given, the closing brace is
// taken for the second light's keyword, hence "Unknown token in parseLight: '}'". With one object
// too many the reader demands the brace and finds something else, hence the failed comparison with
// "}". Err cases quote the text of the violated condition, so they depend on its exact spelling in
// the reader.
INSTANTIATE_TEST_SUITE_P(
    Grammar, RefusedScene,
    ::testing::Values(
        // Unknown keywords, including at end of file.
        BadScene{"object at top level", kSphere, StopStream::Out,
                 "Unknown token in parseFile: 'Sphere'"},
        BadScene{"lower-case object", kGroupOpen + "sphere { } }", StopStream::Out,
                 "Unknown token in parseObject: 'sphere'"},
        BadScene{"unknown light", "Lights { numLights 1 SpotLight { } }", StopStream::Out,
                 "Unknown token in parseLight: 'SpotLight'"},
        BadScene{"too few lights",
                 "Lights { numLights 2 PointLight { position 0 0 0 color 1 1 1 } }",
                 StopStream::Out, "Unknown token in parseLight: '}'"},
        BadScene{"unknown material", "Materials { numMaterials 1 Matte { } }", StopStream::Out,
                 "Unknown token in parseMaterial: 'Matte'"},
        BadScene{"unknown background item", "Background { colour 1 1 1 }", StopStream::Out,
                 "Unknown token in parseBackground: 'colour'"},
        BadScene{"background cut off", "Background { color 1 1 1", StopStream::Out,
                 "Unknown token in parseBackground: ''"},
        BadScene{"too few objects",
                 kMaterials + "Group { numObjects 2 MaterialIndex 0 " + kSphere + " }",
                 StopStream::Out, "Unknown token in parseObject: '}'"},
        BadScene{"file ends inside a group", "Group { numObjects 1 ", StopStream::Out,
                 "Unknown token in parseObject: ''"},
        BadScene{"MaterialIndex directly in a transform",
                 kGroupOpen + "Transform { MaterialIndex 0 " + kSphere + " } }", StopStream::Out,
                 "Unknown token in parseObject: 'MaterialIndex'"},
        // Numbers that cannot be read.
        BadScene{"word for a float", kGroupOpen + "Sphere { center 0 0 0 radius one } }",
                 StopStream::Out, "Error trying to read 1 float"},
        BadScene{"word in a vector",
                 "Lights { numLights 1 PointLight { position 0 0 x color 1 1 1 } }",
                 StopStream::Out, "Error trying to read 3 floats to make a Vector3f"},
        BadScene{"word for an int", "Materials { numMaterials x }", StopStream::Out,
                 "Error trying to read 1 int"},
        BadScene{"sign without digits", "Materials { numMaterials - 1 }", StopStream::Out,
                 "Error trying to read 1 int"},
        BadScene{"int beyond range", "Materials { numMaterials 99999999999 }", StopStream::Out,
                 "Error trying to read 1 int"},
        // Demanded tokens.
        BadScene{"group without brace", "Group numObjects 1", StopStream::Err,
                 "!strcmp(token, \"{\")"},
        BadScene{"misspelt camera item", "PerspectiveCamera { centre 0 0 10 }", StopStream::Err,
                 "!strcmp(token, \"center\")"},
        BadScene{"camera without up",
                 "PerspectiveCamera { center 0 0 10 direction 0 0 -1 angle 30 }", StopStream::Err,
                 "!strcmp(token, \"up\")"},
        BadScene{"light without color",
                 "Lights { numLights 1 DirectionalLight { direction 0 0 -1 colour 1 1 1 } }",
                 StopStream::Err, "!strcmp(token, \"color\")"},
        BadScene{"count keyword missing", "Lights { 1 }", StopStream::Err,
                 "!strcmp(token, \"numLights\")"},
        BadScene{"sphere without radius", kGroupOpen + "Sphere { center 0 0 0 r 1 } }",
                 StopStream::Err, "!strcmp(token, \"radius\")"},
        BadScene{"plane without offset", kGroupOpen + "Plane { normal 0 1 0 d 1 } }",
                 StopStream::Err, "!strcmp(token, \"offset\")"},
        BadScene{"triangle corner misnamed",
                 kGroupOpen + "Triangle { vertex0 0 0 0 vertex2 1 0 0 vertex1 0 1 0 } }",
                 StopStream::Err, "!strcmp(token, \"vertex1\")"},
        BadScene{"mesh without file item", kGroupOpen + "TriangleMesh { file a.obj } }",
                 StopStream::Err, "!strcmp(token, \"obj_file\")"},
        BadScene{"unknown material item",
                 "Materials { numMaterials 1 Material { diffuseColor 1 0 0 shine 3 } }",
                 StopStream::Err, "!strcmp(token, \"}\")"},
        BadScene{"MaterialIndex after the last object", kGroupOpen + kSphere + " MaterialIndex 1 }",
                 StopStream::Err, "!strcmp(token, \"}\")"},
        BadScene{"MaterialIndex in an empty group",
                 kMaterials + "Group { numObjects 0 MaterialIndex 0 }", StopStream::Err,
                 "!strcmp(token, \"}\")"},
        BadScene{"transform with two objects",
                 kGroupOpen + "Transform { Translate 1 0 0 " + kSphere + " " + kSphere + " } }",
                 StopStream::Err, "!strcmp(token, \"}\")"},
        BadScene{"rotate without brace",
                 kGroupOpen + "Transform { Rotate 0 1 0 90 " + kSphere + " } }", StopStream::Err,
                 "!strcmp(token, \"{\")"},
        // Meshes and materials.
        BadScene{"mesh name in capitals", kGroupOpen + "TriangleMesh { obj_file mesh.OBJ } }",
                 StopStream::Err, "!strcmp(ext,\".obj\")"},
        BadScene{"mesh name too short", kGroupOpen + "TriangleMesh { obj_file obj } }",
                 StopStream::Err, "!strcmp(ext,\".obj\")"},
        BadScene{"sphere before any material", "Group { numObjects 1 " + kSphere + " }",
                 StopStream::Err, "current_material != NULL"},
        BadScene{"plane before any material",
                 kMaterials + "Group { numObjects 1 Plane { normal 0 1 0 offset 0 } }",
                 StopStream::Err, "current_material != NULL"},
        BadScene{"index equal to the count",
                 kMaterials + "Group { numObjects 1 MaterialIndex 2 " + kSphere + " }",
                 StopStream::Err, "i >= 0 && i < num_materials"},
        BadScene{"negative index",
                 kMaterials + "Group { numObjects 1 MaterialIndex -1 " + kSphere + " }",
                 StopStream::Err, "i >= 0 && i < num_materials"},
        BadScene{"index without materials",
                 "Group { numObjects 1 MaterialIndex 0 " + kSphere + " }", StopStream::Err,
                 "i >= 0 && i < num_materials"}),
    [](const ::testing::TestParamInfo<BadScene>& info) {
        // Test names may hold letters, digits and underscores, so "word for a float" becomes
        // word_for_a_float. The cast matters because isalnum is undefined for a negative char
        // value.
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// Scenes that could be read but not rendered, and input beyond the reader's limits.
INSTANTIATE_TEST_SUITE_P(
    Unrenderable, RefusedScene,
    ::testing::Values(
        BadScene{"zero camera direction",
                 "PerspectiveCamera { center 0 0 10 direction 0 0 0 up 0 1 0 angle 30 }",
                 StopStream::Err, "Camera direction"},
        BadScene{"up along the direction",
                 "PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 0 3 angle 30 }",
                 StopStream::Err, "parallel"},
        BadScene{"angle 0", "PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 0 }",
                 StopStream::Err, "Camera angle"},
        BadScene{"angle 180",
                 "PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 180 }",
                 StopStream::Err, "Camera angle"},
        BadScene{"negative angle",
                 "PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle -5 }",
                 StopStream::Err, "Camera angle"},
        BadScene{"angle nan",
                 "PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle nan }",
                 StopStream::Err, "Camera angle"},
        BadScene{"negative numLights", "Lights { numLights -1 }", StopStream::Err,
                 "Negative numLights"},
        BadScene{"negative numMaterials", "Materials { numMaterials -2 }", StopStream::Err,
                 "Negative numMaterials"},
        BadScene{"negative numObjects", "Group { numObjects -1 }", StopStream::Err,
                 "Negative numObjects"},
        BadScene{"flattening scale", kGroupOpen + "Transform { Scale 1 0 1 " + kSphere + " } }",
                 StopStream::Err, "singular"},
        BadScene{"zero matrix",
                 kGroupOpen + "Transform { Matrix4f { 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 } " +
                     kSphere + " } }",
                 StopStream::Err, "singular"},
        BadScene{"infinite scale", kGroupOpen + "Transform { UniformScale inf " + kSphere + " } }",
                 StopStream::Err, "singular"},
        BadScene{"zero rotation axis",
                 kGroupOpen + "Transform { Rotate { 0 0 0 30 } " + kSphere + " } }",
                 StopStream::Err, "Rotate axis is zero"},
        BadScene{"infinite rotation axis",
                 kGroupOpen + "Transform { Rotate { inf 0 0 30 } " + kSphere + " } }",
                 StopStream::Err, "Rotate axis must have a finite length"},
        BadScene{"matrix of NaN",
                 kGroupOpen + "Transform { Matrix4f { nan 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 } " +
                     kSphere + " } }",
                 StopStream::Err, "Transform matrix is singular (its numbers are not all finite)"},
        BadScene{"overlong token", "Background " + std::string(300, 'x'), StopStream::Err,
                 "Token longer than 255"},
        BadScene{"overlong mesh name",
                 kGroupOpen + "TriangleMesh { obj_file " + std::string(400, 'm') + ".obj } }",
                 StopStream::Err, "Token longer than 255"},
        BadScene{"nesting too deep", nested(SceneParser::kMaxNesting + 1), StopStream::Err,
                 "deeper than 1000"}),
    [](const ::testing::TestParamInfo<BadScene>& info) {
        // The same mapping as for the Grammar cases. The instantiation's name is part of the full
        // test name, so a description has to be unique within this list, not across both.
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// The extension is judged before the file is opened: "txt" is not created here and still gives the
// extension message, while missing.txt passes that check and fails on opening. upper.TXT and
// scene.txt.bak do exist, so their refusal can come from the name alone; the comparison is
// case-sensitive and looks at the end of the name.
TEST(SceneFileName, ExtensionAndOpenFailuresStopOnStandardOutput)
{
    // The files are written while this array is initialised, so they are in place before the loop
    // starts reading.
    struct Case {
        std::string name;
        const char* message;
    } cases[] = {
        {writeFile("upper.TXT", ""), "wrong file name extension"},
        {"txt", "wrong file name extension"},
        {writeFile("scene.txt.bak", ""), "wrong file name extension"},
        {scenetest::scratchDir() + "/missing.txt", "cannot open scene file"},
    };
    for (const Case& c : cases) {
        const Stop s = catchStop([&] { SceneParser::read(c.name.c_str()); });
        EXPECT_EQ(s.message, c.message) << c.name;
        EXPECT_EQ(s.stream, StopStream::Out) << c.name;
        EXPECT_EQ(s.status, 1) << c.name;
    }
    // A null name is caught by an expectation, whose message quotes the condition; hence the
    // search for a part instead of the equality used above.
    const Stop s = catchStop([] { SceneParser::read(nullptr); });
    EXPECT_NE(s.message.find("filename != NULL"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Files the reader accepts.

TEST(SceneDefaults, EmptyFileGivesAnEmptySceneWithFullAmbientAndAWarning)
{
    // Capturing must start before the parse, because the warning is printed during the read.
    // Comparing the whole output also shows that an empty file gives no other line on standard
    // output.
    testing::internal::CaptureStdout();
    auto scene = parse("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING:    No lights specified\n");
    // Sections absent from the file leave null pointers, so a caller must check the camera and the
    // group before using them.
    EXPECT_EQ(scene->getCamera(), nullptr);
    EXPECT_EQ(scene->getGroup(), nullptr);
    EXPECT_EQ(scene->getNumLights(), 0);
    EXPECT_EQ(scene->getNumMaterials(), 0);
    EXPECT_EQ(scene->getBackgroundColor(), Vector3f(0.5f, 0.5f, 0.5f));
    EXPECT_EQ(scene->getAmbientLight(), Vector3f(1, 1, 1));
}

// The Background section comes after Lights in these texts, yet with no lights its 0.2 still ends
// up as 1. So the choice cannot be made when Lights is read; it has to wait until the ambient
// light is known too.
TEST(SceneDefaults, AmbientLightIsReplacedOnlyWhenThereAreNoLights)
{
    const std::string background = "Background { ambientLight 0.2 0.2 0.2 color 0 0 1 }\n";
    struct Case {
        std::string lights;
        Vector3f ambient;
        // Whether the no-lights warning is expected. It goes together with the replaced ambient
        // light: both happen in the cases that end with no lights.
        bool warned;
    } cases[] = {
        {"Lights { numLights 0 }", Vector3f(1, 1, 1), true},
        {"Lights { numLights 1 PointLight { position 0 5 0 color 1 1 1 } }",
         Vector3f(0.2f, 0.2f, 0.2f), false},
        // A later Lights section replaces the earlier table.
        {"Lights { numLights 1 PointLight { position 0 5 0 color 1 1 1 } } Lights { numLights 0 }",
         Vector3f(1, 1, 1), true},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        auto scene = parse(c.lights + "\n" + background);
        // Ends the capture begun in this pass. It has to happen before the next pass, since
        // GoogleTest allows one capture of a stream at a time.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(scene->getAmbientLight(), c.ambient) << c.lights;
        EXPECT_EQ(out.find("WARNING:    No lights specified") != std::string::npos, c.warned)
            << c.lights;
        EXPECT_EQ(scene->getBackgroundColor(), Vector3f(0, 0, 1));
    }
}

// Three materials, three rules. An empty one gets white diffuse, black specular and shininess 0.
// In the second, the later diffuseColor wins and the shininess between the two is kept. The third
// shows the accepted spellings of numbers: "1e-1 .5 +2" reads as 0.1, 0.5 and 2.
TEST(SceneMaterials, ItemsDefaultAndRepeatedItemsOverride)
{
    auto scene = parse("Materials { numMaterials 3\n"
                       "  Material { }\n"
                       "  PhongMaterial { diffuseColor 1 0 0 shininess 4 diffuseColor 0 0.5 1 }\n"
                       "  Material { specularColor 1e-1 .5 +2 shininess 20 }\n"
                       "}\n");
    // Fatal, unlike the checks below it, because they index the table up to 2 and would reach past
    // the end of a shorter one.
    ASSERT_EQ(scene->getNumMaterials(), 3);
    const Material* m0 = scene->getMaterial(0);
    EXPECT_EQ(m0->diffuse_color, Vector3f(1, 1, 1));
    EXPECT_EQ(m0->specular_color, Vector3f(0, 0, 0));
    EXPECT_EQ(m0->shininess, 0.0f);
    EXPECT_FALSE(m0->texture.valid());
    EXPECT_EQ(scene->getMaterial(1)->diffuse_color, Vector3f(0, 0.5f, 1));
    EXPECT_EQ(scene->getMaterial(1)->shininess, 4.0f);
    EXPECT_EQ(scene->getMaterial(2)->specular_color, Vector3f(0.1f, 0.5f, 2));
    EXPECT_EQ(scene->getMaterial(2)->shininess, 20.0f);
}

TEST(SceneMaterials, TextureNamedInAMaterialIsLoaded)
{
    // The bitmap's path is put into the scene text as a single token, so it must contain no white
    // space and stay within the reader's limit of 255 characters.
    const std::string bmp = scenetest::writeFile("tex.bmp", scenetest::bmpBytes(1, 1, {255, 0, 0}));
    auto scene = parse("Materials { numMaterials 1 Material { texture " + bmp + " } }");
    EXPECT_TRUE(scene->getMaterial(0)->texture.valid());
}

// Two cameras and two groups are given, and the second of each must win: the centre is (1, 2, 3),
// not (0, 0, 10), and the group holds one object, not none. Angles are compared exactly, 90
// degrees being 1.5707964 as a float.
TEST(SceneCamera, AngleIsConvertedToRadiansAndLaterSectionsReplace)
{
    auto scene =
        parse(kCamera + "PerspectiveCamera { center 1 2 3 direction 0 0 -5 up 0 1 1 angle 90 }\n" +
              kMaterials + "Group { numObjects 0 }\n" + "Group { numObjects 1 MaterialIndex 0 " +
              kSphere + " }\n");
    // The scene hands out a general camera, while the centre and the angle are read from the
    // perspective one. A failed cast gives null, which the next line stops on.
    auto* camera = dynamic_cast<PerspectiveCamera*>(scene->getCamera());
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->getCenter(), Vector3f(1, 2, 3));
    EXPECT_EQ(camera->getAngle(), 1.5707964f);
    EXPECT_EQ(scene->getGroup()->getNumObjects(), 1);

    auto thirty = parse(kCamera);
    EXPECT_EQ(dynamic_cast<PerspectiveCamera*>(thirty->getCamera())->getAngle(), 0.5235988f);
}

// The matrix of the single transform that is the root group's first object.
Matrix4f transformMatrix(const std::string& items)
{
    // The items go before the sphere, because the transform takes its one object last and then
    // demands the closing brace. Empty items leave a transform around the sphere with no
    // operations.
    auto scene = parse(kGroupOpen + "Transform { " + items + " " + kSphere + " } }");
    auto* t = dynamic_cast<Transform*>(scene->getGroup()->getObject(0));
    EXPECT_NE(t, nullptr);
    // ASSERT cannot be used in a function that returns a value, so a failed cast is reported above
    // and a default matrix lets the caller carry on. The result is returned by value because the
    // scene that holds the transform is destroyed on return.
    return t ? t->getMatrix() : Matrix4f();
}

// Items written first act last on a point. "Translate 1 2 3 Scale 2 2 2" is t * s: the point (1,
// 0, 0) is scaled to (2, 0, 0), then moved to (3, 2, 3). In the other order it is moved to (2, 2,
// 3) and scaled to (4, 4, 6). A Matrix4f item breaks the pattern by going on the left of what has
// been gathered so far.
TEST(SceneTransform, ItemsMultiplyOnTheRightAndALiteralMatrixOnTheLeft)
{
    const Matrix4f t = Matrix4f::translation(1, 2, 3);
    const Matrix4f s = Matrix4f::scaling(2, 2, 2);
    // Diagonal, so it reads the same by rows or by columns and the case tests nothing but the side
    // of the product. The sides do differ: b * t moves the origin to (2, 6, 12), t * b to (1, 2,
    // 3).
    const Matrix4f b(2, 0, 0, 0, //
                     0, 3, 0, 0, //
                     0, 0, 4, 0, //
                     0, 0, 0, 1);
    struct Case {
        const char* items;
        Matrix4f expected;
    } cases[] = {
        {"", Matrix4f::identity()},
        {"Translate 1 2 3 Scale 2 2 2", t * s},
        {"Scale 2 2 2 Translate 1 2 3", s * t},
        {"UniformScale 2 Translate 1 2 3", s * t},
        {"Translate 1 2 3 Matrix4f { 2 0 0 0 0 3 0 0 0 0 4 0 0 0 0 1 }", b * t},
        {"XRotate 90", Matrix4f::rotateX(1.5707964f)},
        {"YRotate -30 ZRotate 45", Matrix4f::rotateY(-0.5235988f) * Matrix4f::rotateZ(0.7853982f)},
        {"Rotate { 0 1 1 60 } Translate 1 2 3",
         Matrix4f::rotation(Vector3f(0, 1, 1), 1.0471976f) * t},
    };
    for (const Case& c : cases) {
        // A mismatch is reported from inside expectMatrixEq, where the items are unknown; the
        // trace adds them to the message.
        SCOPED_TRACE(c.items);
        expectMatrixEq(transformMatrix(c.items), c.expected);
    }
}

// The last four numbers fill the last column, so "5 6 7 1" at the end is a translation by (5, 6,
// 7). Read by rows, the same numbers would land in the bottom row.
TEST(SceneTransform, LiteralMatrixIsGivenColumnByColumn)
{
    const Matrix4f m = transformMatrix("Matrix4f { 1 0 0 0  0 1 0 0  0 0 1 0  5 6 7 1 }");
    expectMatrixEq(m, Matrix4f::translation(5, 6, 7));
    // An unsymmetric matrix, so that rows and columns cannot be confused. The 10 keeps it
    // invertible, with determinant -3; with 9 in its place the determinant would be 0 and the
    // reader would refuse the transform as singular.
    const Matrix4f k = transformMatrix("Matrix4f { 1 2 3 0  4 5 6 0  7 8 10 0  0 0 0 1 }");
    EXPECT_EQ(k(1, 0), 2.0f); // second number: row 1 of column 0
    EXPECT_EQ(k(0, 1), 4.0f); // fifth number: row 0 of column 1
    EXPECT_EQ(k(2, 2), 10.0f);
}

TEST(SceneTransform, NestedTransformsAndGroupsPlaceTheirObjects)
{
    // A sphere moved right by an outer translation and up by an inner one.
    auto scene = parse(kMaterials +
                       "Group { numObjects 1 MaterialIndex 0\n"
                       "  Transform { Translate 3 0 0\n"
                       "    Group { numObjects 1 Transform { Translate 0 3 0 " +
                       kSphere + " } } } }");
    // The sphere must end up centred at (3, 3, 0). The two misses that follow tell the failures
    // apart: a hit at (0, 0) would mean both translations were lost, one at (3, 0) that the inner
    // one was.
    EXPECT_NE(materialSeenAt(*scene, 3, 3), nullptr);
    EXPECT_EQ(materialSeenAt(*scene, 0, 0), nullptr);
    EXPECT_EQ(materialSeenAt(*scene, 3, 0), nullptr);
}

// The index is one running value for the whole read, not restored when a group closes. The group's
// count of 5 covers the spheres, the group and the transform; MaterialIndex is not counted as an
// object.
TEST(SceneMaterialIndex, StaysInForceAcrossNestedGroupsAndTransforms)
{
    // Spheres along x: the index set inside the nested group and inside the transform's
    // group reaches the spheres parsed after them in the outer group.
    auto scene = parse(kMaterials +
                       "Group { numObjects 5\n"
                       "  MaterialIndex 0 Sphere { center 0 0 0 radius 1 }\n"
                       "  Group { numObjects 1 MaterialIndex 1 Sphere { center 3 0 0 radius 1 } }\n"
                       "  Sphere { center 6 0 0 radius 1 }\n"
                       "  Transform { Translate 9 0 0 Group { numObjects 1 MaterialIndex 0 " +
                       kSphere +
                       " } }\n"
                       "  Sphere { center 12 0 0 radius 1 }\n"
                       "}\n");
    // Materials by position, x = 0, 3, 6, 9, 12. The sphere at 6 has no index of its own and gets
    // the 1 set inside the group before it; the one at 12 gets the 0 set inside the transform.
    const int expected[] = {0, 1, 1, 0, 0};
    for (int k = 0; k < 5; ++k) {
        // Compares addresses, so the object must refer to the scene's own table entry, not to an
        // equal copy. Spheres of radius 1 set 3 apart do not overlap, so a ray meets the intended
        // one.
        EXPECT_EQ(materialSeenAt(*scene, 3.0f * k, 0), scene->getMaterial(expected[k]))
            << "sphere " << k;
    }
}

TEST(SceneMaterialIndex, MeshBeforeAnyMaterialIsAcceptedWithoutMaterialAndAWarning)
{
    // The triangle lies in the plane z = 0 and covers the origin, so the rays below, starting at z
    // = 10 with a direction of length 1, meet it at t = 10.
    const std::string obj = writeFile("tri.obj", "v -1 -1 0\nv 1 -1 0\nv 0 1 0\nf 1 2 3\n");
    const std::string mesh = "TriangleMesh { obj_file " + obj + " }";
    const std::string scene = scenetest::scratchDir() + "/scene.txt";
    const std::string warning =
        ": warning: TriangleMesh has no material (no MaterialIndex before it); it shows the "
        "background colour\n";
    const struct {
        const char* what;
        std::string text;
        std::string err;
    } cases[] = {
        {"one mesh", "Group { numObjects 1\n  " + mesh + "\n}\n", scene + ":2" + warning},
        {"two meshes, one warning each",
         "Group { numObjects 2\n" + mesh + "\n\n  Group { numObjects 1 " + mesh + " } }",
         scene + ":2" + warning + scene + ":4" + warning},
        {"a mesh after a MaterialIndex is not warned about",
         kMaterials + "Group { numObjects 2\n" + mesh + "\nMaterialIndex 1 " + mesh + " }",
         scene + ":6" + warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto parsed = parse(c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        // Ends the capture and drops the text: these scenes have no lights, so that warning is
        // expected on standard output and is not what this test is about.
        testing::internal::GetCapturedStdout();
        Hit hit;
        parsed->getGroup()->intersect(Ray(Vector3f(0, 0, 10), Vector3f(0, 0, -1)), hit, 0.0f);
        // A mesh without a material is still there to be hit; what it lacks is the material, not
        // its geometry.
        EXPECT_EQ(hit.getT(), 10.0f);
    }
    // The material is checked on a scene of its own, because in the third case above a second mesh
    // with a material lies in the same place and either could supply the hit.
    testing::internal::CaptureStderr();
    auto parsed = parse("Group { numObjects 1 " + mesh + " }");
    testing::internal::GetCapturedStderr();
    Hit hit;
    parsed->getGroup()->intersect(Ray(Vector3f(0, 0, 10), Vector3f(0, 0, -1)), hit, 0.0f);
    EXPECT_EQ(hit.getMaterial(), nullptr);
}

// Everything the reading says without stopping (its own warnings and those of the meshes and
// textures it reads) goes to the reporter it is given, in order, on the stream each line
// belongs to; nothing goes to the program's own streams.
TEST(SceneReporter, ReadersTellTheReporterTheyAreGiven)
{
    const std::string obj = writeFile("bad.obj", "v 0 0 0\nv 1 0 0\nv x 1 0\nf 1 2 3\nf 1 2 9\n");
    const std::string bmp = scenetest::scratchDir() + "/absent.bmp";
    const std::string scene =
        writeFile("scene.txt", kCamera + "Materials { numMaterials 1 Material { texture " + bmp +
                                   " } }\nGroup { numObjects 2\n TriangleMesh { obj_file " + obj +
                                   " }\n MaterialIndex 0 TriangleMesh { obj_file absent.obj } }\n");
    scenetest::ReportLog log;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Calls the reader directly, because parse() has no way to pass a reporter on.
    const Scene parsed = SceneParser::read(scene.c_str(), log);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Order is checked within each stream, not between the two. On the error side the material
    // warning comes last, after the message about absent.obj, though the mesh it concerns stands
    // earlier in the file.
    EXPECT_EQ(log.outText(), "Cannot open absent.obj\nWARNING:    No lights specified\n");
    EXPECT_EQ(log.errText(), "bitmap_image::load_bitmap() ERROR: bitmap_image - file " + bmp +
                                 " not found!\n" + obj +
                                 ":3: coordinate 'x' is unreadable, read as 0\n" + obj +
                                 ":5: face skipped: vertex number 9 is out of range\n" +
                                 "absent.obj: No such file or directory, not read\n" + scene +
                                 ":4: warning: TriangleMesh has no material (no MaterialIndex "
                                 "before it); it shows the background colour\n");
    EXPECT_EQ(parsed.getAmbientLight(), Vector3f(1, 1, 1));
}

TEST(SceneMaterialIndex, ReplacedMaterialTableOutlivesTheObjectsThatUseIt)
{
    // The second group's sphere still uses material 0 of the first table.
    auto scene = parse(kMaterials + "Group { numObjects 1 MaterialIndex 0 " + kSphere + " }\n" +
                       "Materials { numMaterials 1 Material { diffuseColor 0 0 1 } }\n" +
                       "Group { numObjects 1 " + kSphere + " }\n");
    // The index in force survives both the new table and the new group, so the sphere is red
    // although the scene's current table holds one blue material. Reading m is valid only while
    // the scene keeps the first table alive, so a replaced table must not be freed before the
    // scene.
    const Material* m = materialSeenAt(*scene, 0, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->diffuse_color, Vector3f(1, 0, 0));
    EXPECT_EQ(scene->getNumMaterials(), 1);
}

// An empty group is a group with 0 objects, not a null pointer as when the section is missing.
TEST(SceneGroups, EmptyGroupAndDeepButAllowedNesting)
{
    auto empty = parse("Group { numObjects 0 }");
    ASSERT_NE(empty->getGroup(), nullptr);
    EXPECT_EQ(empty->getGroup()->getNumObjects(), 0);

    // Exactly at the limit, the partner of the "nesting too deep" case one level further. The ray
    // has to pass down through the same number of groups to find the sphere.
    auto deep = parse(nested(SceneParser::kMaxNesting));
    EXPECT_NE(materialSeenAt(*deep, 0, 0), nullptr);
}

// Tabs, line feeds and carriage returns separate tokens as spaces do, even between a keyword and
// its number. "+1" is a valid count and "1." a valid float. The values chosen are exact in binary,
// so they can be compared for equality.
TEST(SceneLexing, LayoutIsFreeAndNumbersReadAsScanfReadsThem)
{
    auto scene =
        parse("Materials\t{\n numMaterials\n+1 Material {\r\n diffuseColor 5e-1 -0.25 1.\t}  }\n"
              "Group {\n\nnumObjects 1 MaterialIndex 0 Sphere { center 0 0 0 radius 1 } }\n");
    EXPECT_EQ(scene->getMaterial(0)->diffuse_color, Vector3f(0.5f, -0.25f, 1.0f));
}

} // namespace
