// Where a fault in a scene file lies (the location line after the message), and how mesh
// and texture names written in a scene are found when the program runs elsewhere.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Group.h"
#include "Material.h"
#include "Mesh.h"
#include "SceneFixture.h"
#include "SceneParser.h"
#include "Stop.h"
#include "texture.h"

namespace fs = std::filesystem;
using scenetest::catchStop;
using scenetest::writeFile;

namespace {

const std::string kCamera = "PerspectiveCamera {\n"
                            "    center 0 0 10\n"
                            "    direction 0 0 -1\n"
                            "    up 0 1 0\n"
                            "    angle 30\n"
                            "}\n";
const std::string kMaterials = "Materials {\n    numMaterials 1\n    Material { }\n}\n";

// The stop a scene text causes, with the console output swallowed.
Stop stopFor(const std::string& text)
{
    const std::string name = writeFile("scene.txt", text);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Stop s = catchStop([&] { SceneParser::read(name.c_str()); });
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return s;
}

struct Fault {
    const char* what;
    std::string text;
    std::string message; // the stop's message, unchanged by the location
    std::string where;   // the location line after the scene's name
};

TEST(SceneLocation, NamesTheLineAndTheWordWhereTheFaultWasFound)
{
    const std::string long_token(300, 'x');
    const Fault faults[] = {
        {"unknown section", "Background { color 0 0 0 }\n\nCamera {\n}\n",
         "Unknown token in parseFile: 'Camera'", ":3: near 'Camera'"},
        {"word for a float on its own line",
         kCamera + kMaterials +
             "Group {\n numObjects 1\n MaterialIndex 0\n Sphere {\n  center 0 0 0\n  radius\n  "
             "big\n }\n}\n",
         "Error trying to read 1 float", ":17: near 'big'"},
        {"second component of a vector", "Background {\n color 0\n x 0\n}\n",
         "Error trying to read 3 floats to make a Vector3f", ":3: near 'x'"},
        {"missing brace", "Lights\n   numLights 0\n}\n",
         "Expectation failed: !strcmp(token, \"{\")", ":2: near 'numLights'"},
        {"bad integer", "Lights {\n numLights\n two\n}\n", "Error trying to read 1 int",
         ":3: near 'two'"},
        {"negative count", "Materials {\n numMaterials\n -2\n}\n",
         "Negative numMaterials -2 in scene file; counts must be 0 or more", ":3: near '-2'"},
        {"unknown background item", "Background {\n\tcolour 1 1 1\n}\n",
         "Unknown token in parseBackground: 'colour'", ":2: near 'colour'"},
        // A primitive without material is found at its closing brace, but its keyword says more.
        {"sphere before any material",
         kCamera + "Group {\n numObjects 1\n Sphere {\n  center 0 0 0\n"
                   "  radius 1\n }\n}\n",
         "Expectation failed: current_material != NULL", ":9: near 'Sphere'"},
        {"plane before any material",
         "Group { numObjects 1\n\nPlane { normal 0 1 0 offset 0 }\n}\n",
         "Expectation failed: current_material != NULL", ":3: near 'Plane'"},
        {"material index out of range",
         kMaterials + "Group {\n numObjects 1\n MaterialIndex\n 1\n}\n",
         "Expectation failed: i >= 0 && i < num_materials", ":8: near '1'"},
        {"mesh name without .obj",
         "Group { numObjects 1\n TriangleMesh {\n obj_file\n cube.OBJ\n }\n}\n",
         "Expectation failed: !strcmp(ext,\".obj\")", ":4: near 'cube.OBJ'"},
        {"camera angle",
         "PerspectiveCamera {\n center 0 0 10\n direction 0 0 -1\n up 0 1 0\n angle 0\n}\n",
         "Camera angle must lie strictly between 0 and 180 degrees", ":5: near 'angle'"},
        {"camera up along direction",
         "PerspectiveCamera {\n center 0 0 10\n direction 0 0 -1\n up 0 0 2\n angle 30\n}\n",
         "Camera up vector must not be parallel to its direction", ":4: near 'up'"},
        {"singular transform",
         kMaterials + "Group { numObjects 1 MaterialIndex 0\n  Transform {\n"
                      "  Scale 1 0 1\n  Sphere { center 0 0 0 radius 1 }\n }\n}\n",
         "Transform matrix is singular (determinant 0.000000); it cannot be inverted",
         ":6: near 'Transform'"},
        {"overlong token", "\n" + long_token + "\n",
         "Token longer than 255 characters in scene file, starting '" + long_token.substr(0, 32) +
             "...'",
         ":2: near '" + long_token.substr(0, 40) + "...'"},
        // At the end of the file the last line is named, with or without a final line feed.
        {"file ends inside a group", "Group {\n numObjects 2\n}\n",
         "Unknown token in parseObject: '}'", ":3: near '}'"},
        {"end of file after a newline", "Group {\n numObjects 1\n",
         "Unknown token in parseObject: ''", ":2: at the end of the file"},
        {"end of file without a newline", "Group {\n numObjects 1",
         "Unknown token in parseObject: ''", ":2: at the end of the file"},
        {"end of file in a number", "Background { color 1 1",
         "Error trying to read 3 floats to make a Vector3f", ":1: at the end of the file"},
        {"lines ended by carriage returns too", "Lights {\r\n numLights 1\r\n Spot {\r\n",
         "Unknown token in parseLight: 'Spot'", ":3: near 'Spot'"},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        const Stop s = stopFor(f.text);
        EXPECT_EQ(s.message, f.message);
        EXPECT_EQ(s.location, scenetest::scratchDir() + "/scene.txt" + f.where);
    }
}

TEST(SceneLocation, FaultsBeforeReadingHaveNoLine)
{
    testing::internal::CaptureStdout();
    const Stop extension = catchStop([] { SceneParser::read(writeFile("scene.TXT", "").c_str()); });
    const Stop missing =
        catchStop([] { SceneParser::read((scenetest::scratchDir() + "/absent.txt").c_str()); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(extension.message, "wrong file name extension");
    EXPECT_EQ(extension.location, "");
    EXPECT_EQ(missing.message, "cannot open scene file");
    EXPECT_EQ(missing.location, "");
}

TEST(SceneLocation, ReportPrintsTheLocationAsASecondLineOnStandardError)
{
    struct Case {
        StopStream stream;
        const char* out;
        const char* err;
    } cases[] = {
        {StopStream::Out, "message\n", "scene.txt:4: near 'x'\n"},
        {StopStream::Err, "", "message\nscene.txt:4: near 'x'\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = reportStop(Stop{"message", c.stream, 3, "scene.txt:4: near 'x'"});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(status, 3);
    }
}

// ---------------------------------------------------------------------------------------
// Mesh and texture names: first as written, from the working directory, then beside the
// scene file.

const char* const kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/1 2/1 3/1\n";
const char* const kTwoTriangles = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 3 2\n";

struct Loaded {
    std::size_t faces = 0;
    bool textured = false;
    std::string out, err;
};

// Reads a scene with one textured material and one mesh and tells what was found.
Loaded loadScene(const std::string& scene, const std::string& mesh, const std::string& texture)
{
    {
        std::ofstream(scene)
            << "Materials { numMaterials 1 Material { texture " << texture
            << " } }\nGroup { numObjects 1 MaterialIndex 0 TriangleMesh { obj_file " << mesh
            << " } }\n";
    }
    Loaded result;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        Scene parser = SceneParser::read(scene.c_str());
        result.faces = dynamic_cast<Mesh&>(*parser.getGroup()->getObject(0)).getTriangles().size();
        result.textured = parser.getMaterial(0)->texture.valid();
    }
    result.err = testing::internal::GetCapturedStderr();
    result.out = testing::internal::GetCapturedStdout();
    return result;
}

std::string bmp()
{
    return scenetest::bmpBytes(1, 1, {255, 0, 0});
}

TEST(ScenePaths, NamesNotFoundHereAreLookedUpBesideTheScene)
{
    const std::string dir = scenetest::scratchDir() + "/scenes";
    fs::create_directories(dir + "/meshes");
    std::ofstream(dir + "/meshes/tri.obj") << kTriangle;
    std::ofstream(dir + "/tex.bmp", std::ios::binary) << bmp();
    const std::string scene = dir + "/scene.txt";

    // The working directory is not the scene's folder, by an absolute and a relative path.
    ASSERT_NE(fs::current_path(), fs::path(dir));
    const std::string relative = fs::relative(scene).string();
    for (const std::string& name : {scene, relative}) {
        SCOPED_TRACE(name);
        const Loaded l = loadScene(name, "meshes/tri.obj", "tex.bmp");
        EXPECT_EQ(l.faces, 1u);
        EXPECT_TRUE(l.textured);
        EXPECT_EQ(l.err, "");
        EXPECT_EQ(l.out, "WARNING:    No lights specified\n");
    }
}

TEST(ScenePaths, TheWorkingDirectoryComesFirst)
{
    // Beside the scene: one face; in the working directory, under the same name: two faces.
    const std::string dir = scenetest::scratchDir() + "/scenes";
    fs::create_directories(dir);
    const std::string name = "scene_paths_" + std::to_string(getpid()) + ".obj";
    std::ofstream(dir + "/" + name) << kTriangle;
    std::ofstream(name) << kTwoTriangles;
    std::ofstream(dir + "/tex.bmp", std::ios::binary) << bmp();
    const Loaded l = loadScene(dir + "/scene.txt", name, "tex.bmp");
    fs::remove(name);
    EXPECT_EQ(l.faces, 2u);
}

TEST(ScenePaths, NamesFoundNowhereKeepTheirMessages)
{
    const std::string dir = scenetest::scratchDir() + "/scenes";
    fs::create_directories(dir);
    const std::string absent = dir + "/absent.obj"; // absolute: never looked up elsewhere
    std::ofstream(dir + "/tri.obj") << kTriangle;
    struct Case {
        std::string mesh, texture, out, err;
    } cases[] = {
        {"nowhere.obj", "nowhere.bmp", "Cannot open nowhere.obj\n",
         "bitmap_image::load_bitmap() ERROR: bitmap_image - file nowhere.bmp not found!\n"},
        {"sub/nowhere.obj", "tri.obj", "Cannot open sub/nowhere.obj\n",
         "bitmap_image::load_bitmap() ERROR: bitmap_image - Invalid type value 8310 expected "
         "19778.\n"},
        {absent, "tri.obj", "Cannot open " + absent + "\n",
         "bitmap_image::load_bitmap() ERROR: bitmap_image - Invalid type value 8310 expected "
         "19778.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mesh);
        const Loaded l = loadScene(dir + "/scene.txt", c.mesh, c.texture);
        EXPECT_EQ(l.faces, 0u);
        EXPECT_FALSE(l.textured);
        EXPECT_EQ(l.out, c.out + "WARNING:    No lights specified\n");
        EXPECT_EQ(l.err, c.err);
    }
}

TEST(ScenePaths, MeshFaultsNameTheFileFoundBesideTheScene)
{
    const std::string dir = scenetest::scratchDir() + "/scenes";
    fs::create_directories(dir);
    std::ofstream(dir + "/bad.obj") << "v 0 0 0\nv 1 0 0\nv 0 1 0\n# a face too many\nf 1 2 9\n";
    std::ofstream(dir + "/tex.bmp", std::ios::binary) << bmp();
    const Loaded l = loadScene(dir + "/scene.txt", "bad.obj", "tex.bmp");
    EXPECT_EQ(l.faces, 0u);
    EXPECT_EQ(l.err, dir + "/bad.obj:5: face skipped: vertex number 9 is out of range\n");
}

} // namespace
