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

// Each of the six lines ends in a line feed, and the cases below put this block in front of their
// own text, so it adds exactly 6 to the line numbers they expect. Adding or removing a line here
// shifts those numbers.
const std::string kCamera = "PerspectiveCamera {\n"
                            "    center 0 0 10\n"
                            "    direction 0 0 -1\n"
                            "    up 0 1 0\n"
                            "    angle 30\n"
                            "}\n";
// Adds four lines in front of a case and defines a single material, so 0 is the only index in
// range. The out-of-range case relies on this: MaterialIndex 1 must be refused, and the diagnosis
// must say "0 to 0".
const std::string kMaterials = "Materials {\n    numMaterials 1\n    Material { }\n}\n";

// The stop a scene text causes, with the console output swallowed.
Stop stopFor(const std::string& text)
{
    // The name is the same for each call because the expected locations spell out scene.txt in the
    // scratch folder.
    const std::string name = writeFile("scene.txt", text);
    // gtest allows one active capture per stream, so both captures started here have to be ended
    // before the function returns, or the next case could not start its own.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Stop s = catchStop([&] { SceneParser::read(name.c_str()); });
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return s;
}

// One row of the table: a scene text and the two strings its stop must carry. The message and the
// location are kept apart so that a change to the diagnosis can't silently alter the message.
struct Fault {
    const char* what;
    std::string text;
    std::string message; // the stop's message, unchanged by the location
    std::string where;   // the diagnosis line after the scene's name
};

TEST(SceneLocation, NamesTheLineWhatWasExpectedAndWhatWasFound)
{
    // 300 characters exceed the limit of 255, and the expected texts quote only the first 32, so
    // the whole word must not show up in the report.
    const std::string long_token(300, 'x');
    const Fault faults[] = {
        {"unknown section", "Background { color 0 0 0 }\n\nCamera {\n}\n",
         "Unknown token in parseFile: 'Camera'",
         ":3: a section (PerspectiveCamera, Background, Lights, Materials or Group) was expected, "
         "found 'Camera'"},
        {"word for a float on its own line",
         kCamera + kMaterials +
             "Group {\n numObjects 1\n MaterialIndex 0\n Sphere {\n  center 0 0 0\n  radius\n  "
             "big\n }\n}\n",
         "Error trying to read 1 float", ":17: a number was expected for 'radius', found 'big'"},
        {"second component of a vector", "Background {\n color 0\n x 0\n}\n",
         "Error trying to read 3 floats to make a Vector3f",
         ":3: three numbers were expected for 'color', found 'x'"},
        {"missing brace", "Lights\n   numLights 0\n}\n",
         "Expectation failed: !strcmp(token, \"{\")", ":2: '{' was expected, found 'numLights'"},
        {"bad integer", "Lights {\n numLights\n two\n}\n", "Error trying to read 1 int",
         ":3: a whole number was expected for 'numLights', found 'two'"},
        {"negative count", "Materials {\n numMaterials\n -2\n}\n",
         "Negative numMaterials -2 in scene file; counts must be 0 or more",
         ":3: numMaterials -2 is negative; counts must be 0 or more"},
        {"unknown background item", "Background {\n\tcolour 1 1 1\n}\n",
         "Unknown token in parseBackground: 'colour'",
         ":2: an item of Background (color, ambientLight or }) was expected, found 'colour'; did "
         "you mean 'color'?"},
        // A primitive without material is found at its closing brace, but its keyword says more.
        {"sphere before any material",
         kCamera + "Group {\n numObjects 1\n Sphere {\n  center 0 0 0\n"
                   "  radius 1\n }\n}\n",
         "Expectation failed: current_material != NULL",
         ":9: Sphere has no material: no MaterialIndex comes before it"},
        {"plane before any material",
         "Group { numObjects 1\n\nPlane { normal 0 1 0 offset 0 }\n}\n",
         "Expectation failed: current_material != NULL",
         ":3: Plane has no material: no MaterialIndex comes before it"},
        {"material index out of range",
         kMaterials + "Group {\n numObjects 1\n MaterialIndex\n 1\n}\n",
         "Expectation failed: i >= 0 && i < num_materials",
         ":8: MaterialIndex 1 is out of range: the materials are numbered 0 to 0"},
        {"mesh name without .obj",
         "Group { numObjects 1\n TriangleMesh {\n obj_file\n cube.OBJ\n }\n}\n",
         "Expectation failed: !strcmp(ext,\".obj\")",
         ":4: the mesh file name 'cube.OBJ' does not end in .obj"},
        {"camera angle",
         "PerspectiveCamera {\n center 0 0 10\n direction 0 0 -1\n up 0 1 0\n angle 0\n}\n",
         "Camera angle must lie strictly between 0 and 180 degrees",
         ":5: camera angle must lie strictly between 0 and 180 degrees"},
        {"camera up along direction",
         "PerspectiveCamera {\n center 0 0 10\n direction 0 0 -1\n up 0 0 2\n angle 30\n}\n",
         "Camera up vector must not be parallel to its direction",
         ":4: camera up vector must not be parallel to its direction"},
        {"singular transform",
         kMaterials + "Group { numObjects 1 MaterialIndex 0\n  Transform {\n"
                      "  Scale 1 0 1\n  Sphere { center 0 0 0 radius 1 }\n }\n}\n",
         "Transform matrix is singular (determinant 0.000000); it cannot be inverted",
         ":6: transform matrix is singular (determinant 0.000000); it cannot be inverted"},
        {"overlong token", "\n" + long_token + "\n",
         "Token longer than 255 characters in scene file, starting '" + long_token.substr(0, 32) +
             "...'",
         ":2: a word is longer than 255 characters, starting '" + long_token.substr(0, 32) +
             "...'"},
        // At the end of the file the last line is named, with or without a final line feed.
        {"file ends inside a group", "Group {\n numObjects 2\n}\n",
         "Unknown token in parseObject: '}'",
         ":3: an object (Group, Sphere, Plane, Triangle, TriangleMesh or Transform) was expected, "
         "found '}' after 0 of the group's 2 objects (numObjects 2)"},
        {"end of file after a newline", "Group {\n numObjects 1\n",
         "Unknown token in parseObject: ''",
         ":2: an object (Group, Sphere, Plane, Triangle, TriangleMesh or Transform) was expected, "
         "found the end of the file"},
        {"end of file without a newline", "Group {\n numObjects 1",
         "Unknown token in parseObject: ''",
         ":2: an object (Group, Sphere, Plane, Triangle, TriangleMesh or Transform) was expected, "
         "found the end of the file"},
        {"end of file in a number", "Background { color 1 1",
         "Error trying to read 3 floats to make a Vector3f",
         ":1: three numbers were expected for 'color', found the end of the file"},
        {"lines ended by carriage returns too", "Lights {\r\n numLights 1\r\n Spot {\r\n",
         "Unknown token in parseLight: 'Spot'",
         ":3: a light (DirectionalLight or PointLight) was expected, found 'Spot'"},
    };
    // The checks don't abort the test, so one wrong row doesn't hide the rows after it; the trace
    // adds the row's label to a failure.
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        const Stop s = stopFor(f.text);
        EXPECT_EQ(s.message, f.message);
        // The row's text starts with a colon and is joined directly to the path, which gives the
        // form path:line: diagnosis.
        EXPECT_EQ(s.location, scenetest::scratchDir() + "/scene.txt" + f.where);
    }
}

// These stops come before a line of the scene has been read, so the explanation goes into the
// detail and the location stays empty.
TEST(SceneLocation, FaultsBeforeReadingNameTheFileAndTheSystemsReason)
{
    const std::string dir = scenetest::scratchDir();
    // The folder's name ends in .txt so that it passes the extension check and reaches the check
    // for folders.
    std::filesystem::create_directories(dir + "/folder.txt");
    // The test creates neither scene.TXT nor absent.txt. The first must still be refused for its
    // extension, which shows that the name is checked before the file is opened and that the check
    // is case-sensitive.
    const struct {
        std::string name;
        std::string detail;
    } cases[] = {
        {dir + "/scene.TXT", "scene file '" + dir + "/scene.TXT' does not end in .txt"},
        {dir + "/absent.txt",
         "cannot open scene file '" + dir + "/absent.txt': No such file or directory"},
        {dir + "/folder.txt", "'" + dir + "/folder.txt' is a folder, not a scene file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        const Stop s = catchStop([&] { SceneParser::read(c.name.c_str()); });
        // Reading must print nothing itself: the text travels in the stop, and printing it is left
        // to reportStop. Ending the capture inside the check also frees the stream for the next
        // case.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // The format's message on standard output stays; no line of the file is at fault.
        EXPECT_EQ(s.message,
                  c.name == cases[0].name ? "wrong file name extension" : "cannot open scene file");
        EXPECT_EQ(s.stream, StopStream::Out);
        EXPECT_EQ(s.location, "");
        EXPECT_EQ(s.detail, c.detail);
    }
}

TEST(SceneLocation, AByteOrderMarkIsSkippedAndCountsForNoLine)
{
    // The three bytes of the UTF-8 byte order mark.
    const std::string bom = "\xEF\xBB\xBF";
    testing::internal::CaptureStdout();
    const std::string good = writeFile("good.txt", bom + kCamera + kMaterials);
    Scene scene = SceneParser::read(good.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_NE(scene.getCamera(), nullptr);

    // Only a mark at the very start is skipped; elsewhere it is part of a word.
    EXPECT_EQ(stopFor(bom + "Lights {\n numLights x\n}\n").location,
              scenetest::scratchDir() +
                  "/scene.txt:2: a whole number was expected for 'numLights', found 'x'");
    // Here the mark follows the camera block and sticks to the next word, so the parser sees one
    // unknown word made of the mark and Lights.
    EXPECT_EQ(stopFor(kCamera + bom + "Lights { }\n").message,
              "Unknown token in parseFile: '" + bom + "Lights'");
}

// The message goes to the stream the stop names, while the diagnosis goes to standard error in
// either case. With both location and detail empty there is no second line, as the last row shows.
TEST(SceneLocation, ReportPrintsTheDiagnosisAsASecondLineOnStandardError)
{
    struct Case {
        // The initialisers below give message, stream, exit status, location and detail in that
        // order; rows with four values leave the detail at its default. In the escaping row, \xff
        // can't occur in UTF-8 and \xc3 is a lead byte with nothing after it, so both are escaped,
        // whereas \xc3\xa9 is a complete letter and stays. A tab counts as a control byte and
        // becomes \x09.
        Stop stop;
        const char* out;
        const char* err;
    } cases[] = {
        {Stop{"message", StopStream::Out, 3, "scene.txt:4: near 'x'"}, "message\n",
         "scene.txt:4: near 'x'\n"},
        {Stop{"message", StopStream::Err, 3, "scene.txt:4: near 'x'"}, "",
         "message\nscene.txt:4: near 'x'\n"},
        // A detail nobody placed is the program's own.
        {Stop{"message", StopStream::Out, 3, "", "what failed"}, "message\n",
         "raytracer: what failed\n"},
        // Control bytes and broken UTF-8 are shown escaped; letters beyond ASCII stay.
        {Stop{"Unknown token: '\x1b[2J\x07'", StopStream::Out, 3, "scene.txt:1: found '\xff\xc3'",
              ""},
         "Unknown token: '\\x1B[2J\\x07'\n", "scene.txt:1: found '\\xFF\\xC3'\n"},
        {Stop{"caf\xc3\xa9\tdone", StopStream::Err, 3, "", ""}, "", "caf\xc3\xa9\\x09done\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop.message);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The return value is the status held in the stop, 3 in each row, for the caller to exit
        // with.
        const int status = reportStop(c.stop);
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
// The same three corners in both windings, giving two faces against the one in kTriangle. The face
// count thus tells which of two files with the same name was loaded.
const char* const kTwoTriangles = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 3 2\n";

// The defaults stand for nothing loaded, so a test has to see them change before it can count a
// mesh or texture as found.
struct Loaded {
    std::size_t faces = 0;
    bool textured = false;
    std::string out, err;
};

// Reads a scene with one textured material and one mesh and tells what was found.
Loaded loadScene(const std::string& scene, const std::string& mesh, const std::string& texture)
{
    {
        // The stream is a temporary, destroyed at the end of the statement, so the file is flushed
        // and closed before the parser opens it. Names are written without quotes and must not
        // contain spaces.
        std::ofstream(scene)
            << "Materials { numMaterials 1 Material { texture " << texture
            << " } }\nGroup { numObjects 1 MaterialIndex 0 TriangleMesh { obj_file " << mesh
            << " } }\n";
    }
    Loaded result;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The inner block destroys the scene before the captures end, so anything printed during
        // its destruction is part of the result too.
        Scene parser = SceneParser::read(scene.c_str());
        // The cast to a reference throws std::bad_cast if the first object is not a mesh, instead
        // of yielding a null pointer. A mesh file that can't be read still leaves a mesh object
        // here, with no triangles.
        result.faces = dynamic_cast<Mesh&>(*parser.getGroup()->getObject(0)).getTriangles().size();
        result.textured = parser.getMaterial(0)->texture.valid();
    }
    result.err = testing::internal::GetCapturedStderr();
    result.out = testing::internal::GetCapturedStdout();
    return result;
}

// A one-pixel bitmap is enough, since the tests ask only whether a texture was loaded. The bytes
// aren't text, which is why callers write them through a binary stream.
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
    // The same scene file named from the working directory, so the second pass checks that its
    // folder is also worked out from a relative name.
    const std::string relative = fs::relative(scene).string();
    for (const std::string& name : {scene, relative}) {
        SCOPED_TRACE(name);
        const Loaded l = loadScene(name, "meshes/tri.obj", "tex.bmp");
        EXPECT_EQ(l.faces, 1u);
        EXPECT_TRUE(l.textured);
        // The failed first try in the working directory must leave no trace in the output when the
        // second try succeeds.
        EXPECT_EQ(l.err, "");
        EXPECT_EQ(l.out, "WARNING:    No lights specified\n");
    }
}

TEST(ScenePaths, TheWorkingDirectoryComesFirst)
{
    // Beside the scene: one face; in the working directory, under the same name: two faces.
    const std::string dir = scenetest::scratchDir() + "/scenes";
    fs::create_directories(dir);
    // The file goes into the working directory, which other test processes may share; the process
    // id keeps their names apart.
    const std::string name = "scene_paths_" + std::to_string(getpid()) + ".obj";
    std::ofstream(dir + "/" + name) << kTriangle;
    std::ofstream(name) << kTwoTriangles;
    std::ofstream(dir + "/tex.bmp", std::ios::binary) << bmp();
    const Loaded l = loadScene(dir + "/scene.txt", name, "tex.bmp");
    // Removed as soon as the scene is loaded, because this file lies outside the scratch folder.
    fs::remove(name);
    EXPECT_EQ(l.faces, 2u);
}

// A missing mesh or unusable texture doesn't stop the reading: the scene loads with an empty mesh
// and no texture. The messages quote the name as the scene wrote it, without the scene's folder.
TEST(ScenePaths, NamesFoundNowhereKeepTheirMessages)
{
    const std::string dir = scenetest::scratchDir() + "/scenes";
    fs::create_directories(dir);
    const std::string absent = dir + "/absent.obj"; // absolute: never looked up elsewhere
    // Serves as a texture that is found beside the scene but is no bitmap. Its first two
    // characters, 'v' and a space, are 0x76 and 0x20, which read as a little-endian number give
    // 0x2076, the 8310 in the expected error.
    std::ofstream(dir + "/tri.obj") << kTriangle;
    // The bitmap error comes first in the expected text because the scene lists Materials before
    // Group. The mesh failure shows on both streams: a short line on standard output and the
    // system's reason on standard error.
    struct Case {
        std::string mesh, texture, out, err;
    } cases[] = {
        {"nowhere.obj", "nowhere.bmp", "Cannot open nowhere.obj\n",
         "bitmap_image::load_bitmap() ERROR: bitmap_image - file nowhere.bmp not found!\n"
         "nowhere.obj: No such file or directory, not read\n"},
        {"sub/nowhere.obj", "tri.obj", "Cannot open sub/nowhere.obj\n",
         "bitmap_image::load_bitmap() ERROR: bitmap_image - Invalid type value 8310 expected "
         "19778.\nsub/nowhere.obj: No such file or directory, not read\n"},
        {absent, "tri.obj", "Cannot open " + absent + "\n",
         "bitmap_image::load_bitmap() ERROR: bitmap_image - Invalid type value 8310 expected "
         "19778.\n" +
             absent + ": No such file or directory, not read\n"},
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

// Unlike a name found nowhere, a file that was found is reported with the folder it was found in,
// so the reader can open the right one.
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
