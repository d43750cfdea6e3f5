// Every failure says on standard error alone what went wrong, where, and what was found, so a
// script that discards standard output still learns it; and no message prints raw control
// bytes or a NaN.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "SceneFixture.h"

namespace fs = std::filesystem;
using scenetest::scratchDir;
using scenetest::writeFile;

namespace {

const std::string kCamera =
    "PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 30 }\n";
const std::string kLight =
    "Lights { numLights 1 DirectionalLight { direction 0 0 -1 color 1 1 1 } }\n";
const std::string kMaterials = "Materials { numMaterials 1 Material { diffuseColor 1 0 0 } }\n";
const std::string kGood =
    kCamera + kLight + kMaterials +
    "Group { numObjects 1 MaterialIndex 0 Sphere { center 0 0 0 radius 1 } }\n";

// Binary mode hands over the bytes as they are, which the control-byte checks depend on. A file
// that cannot be opened reads as an empty string, so a caller that expects text fails on the
// comparison and not here.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the program in the scratch folder with standard output discarded; returns the exit
// status and standard error.
int runQuietly(const std::string& args, std::string& err)
{
    const std::string dir = scratchDir();
    // The change of folder comes first so that cases can use bare names such as scene.txt, and the
    // messages then quote those same bare names. Standard error goes to a path with the folder in
    // front, read back below.
    const std::string cmd = "cd '" + dir + "' && '" + RAYTRACER_BIN + "' " + args +
                            " >/dev/null 2>'" + dir + "/stderr.log'";
    // std::system gives a wait status, not an exit status, so it has to be unpacked. When the
    // shell did not exit normally the result is -1, which matches neither the 0 nor the 1 that
    // tests expect.
    const int raw = std::system(cmd.c_str());
    err = readAll(dir + "/stderr.log");
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// One failing run and the words it must produce. The description in what also becomes the test's
// name, so it has to stay unique within its suite after punctuation and spaces have turned into
// underscores.
struct Failure {
    const char* what;
    std::string scene;  // written to scene.txt, or empty for none
    std::string args;   // after the program's name
    std::string stderr; // all of it; for command-line errors the first line
};

// GoogleTest finds this overload by the argument's type and uses it when it prints a parameter.
// Without it a report would fall back on a dump of the struct's bytes.
void PrintTo(const Failure& c, std::ostream* os)
{
    *os << c.what;
}

class DiagnosisOnStandardError : public ::testing::TestWithParam<Failure> {};

// Writes the scene if the case has one, runs the program and compares standard error with the
// case's text. Standard output is thrown away by runQuietly, so a reason printed only there makes
// the case fail.
TEST_P(DiagnosisOnStandardError, IsCompleteWithStandardOutputDiscarded)
{
    const Failure& c = GetParam();
    if (!c.scene.empty()) writeFile("scene.txt", c.scene);
    // Needed by the case that names a folder as its scene. It is made for all cases, and
    // create_directories does not mind a folder that is already there.
    fs::create_directories(scratchDir() + "/folder.txt");
    std::string err;
    EXPECT_EQ(runQuietly(c.args, err), 1);
    // Command-line errors are followed by the usage text, which is long and checked elsewhere, so
    // only the first line with its line feed is compared. Errors without usage are compared whole:
    // an extra line before or after the message fails the test.
    const bool usage = err.find("\nUsage: ") != std::string::npos;
    EXPECT_EQ(usage ? err.substr(0, err.find('\n') + 1) : err, c.stderr);
    EXPECT_FALSE(fs::exists(scratchDir() + "/out.png"));
}

// Ends in "-input " so that a case appends the scene's name directly, and further options after
// it.
const std::string kRun = "-size 8 8 -output out.png -input ";
const std::string kObjects = "an object (Group, Sphere, Plane, Triangle, TriangleMesh or "
                             "Transform) was expected, found ";

INSTANTIATE_TEST_SUITE_P(
    SceneFiles, DiagnosisOnStandardError,
    ::testing::Values(
        Failure{"missing scene file", "", kRun + "nosuch.txt",
                "raytracer: cannot open scene file 'nosuch.txt': No such file or directory\n"},
        Failure{"folder as scene", "", kRun + "folder.txt",
                "raytracer: 'folder.txt' is a folder, not a scene file\n"},
        Failure{"wrong ending", "", kRun + "scene.text",
                "raytracer: scene file 'scene.text' does not end in .txt\n"},
        Failure{"word for a number",
                kCamera + "Group { numObjects 1\n Sphere {\n center 0 0 0\n radius big } }",
                kRun + "scene.txt",
                "scene.txt:5: a number was expected for 'radius', found 'big'\n"},
        Failure{"word in a vector", kCamera + "Background {\n color 1 x 1 }", kRun + "scene.txt",
                "scene.txt:3: three numbers were expected for 'color', found 'x'\n"},
        Failure{"count out of int range", "Lights {\n numLights 99999999999 }", kRun + "scene.txt",
                "scene.txt:2: a whole number of int's range was expected for 'numLights', found "
                "'99999999999'\n"},
        Failure{"misspelt section", "PerspectivCamera { }", kRun + "scene.txt",
                "scene.txt:1: a section (PerspectiveCamera, Background, Lights, Materials or "
                "Group) was expected, found 'PerspectivCamera'; did you mean "
                "'PerspectiveCamera'?\n"},
        Failure{
            "too few objects",
            kCamera + kMaterials +
                "Group {\n numObjects 2\n MaterialIndex 0\n Sphere { center 0 0 0 radius 1 }\n}\n",
            kRun + "scene.txt",
            "scene.txt:7: " + kObjects + "'}' after 1 of the group's 2 objects (numObjects 2)\n"},
        Failure{"too many objects",
                kCamera + kMaterials +
                    "Group { numObjects 1 MaterialIndex 0\n Sphere { center 0 0 0 radius 1 }\n "
                    "Sphere { center 0 0 0 radius 1 } }\n",
                kRun + "scene.txt",
                "Expectation failed: !strcmp(token, \"}\")\nscene.txt:5: '}' was expected after "
                "the group's 1 objects (numObjects 1), found 'Sphere'\n"},
        Failure{"unknown material item",
                "Materials { numMaterials 1\n Material { difuseColor 1 0 0 } }", kRun + "scene.txt",
                "Expectation failed: !strcmp(token, \"}\")\nscene.txt:2: an item of the material "
                "(diffuseColor, specularColor, shininess, texture or }) was expected, found "
                "'difuseColor'; did you mean 'diffuseColor'?\n"},
        Failure{"misspelt transform item",
                kMaterials + "Group { numObjects 1 MaterialIndex 0\n Transform { Translte 1 0 0 "
                             "Sphere { center 0 0 0 radius 1 } } }",
                kRun + "scene.txt",
                "scene.txt:3: a transformation or an object was expected, found 'Translte'; did "
                "you mean 'Translate'?\n"},
        Failure{"sphere without material",
                "Group { numObjects 1\n Sphere { center 0 0 0 radius 1 } }", kRun + "scene.txt",
                "Expectation failed: current_material != NULL\nscene.txt:2: Sphere has no "
                "material: no MaterialIndex comes before it\n"},
        Failure{"material index without materials", "Group { numObjects 1\n MaterialIndex 0 }",
                kRun + "scene.txt",
                "Expectation failed: i >= 0 && i < num_materials\nscene.txt:2: MaterialIndex 0 "
                "names no material: no Materials section with materials comes before it\n"},
        Failure{"zero rotation axis",
                kMaterials + "Group { numObjects 1 MaterialIndex 0\n Transform { Rotate { 0 0 0 "
                             "30 } Sphere { center 0 0 0 radius 1 } } }",
                kRun + "scene.txt",
                "Rotate axis is zero\nscene.txt:3: the Rotate axis is 0 0 0, which gives no "
                "direction to turn about\n"},
        Failure{"matrix of NaN",
                kMaterials + "Group { numObjects 1 MaterialIndex 0\n Transform { Matrix4f { nan "
                             "0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 } Sphere { center 0 0 0 radius 1 } } }",
                kRun + "scene.txt",
                "Transform matrix is singular (its numbers are not all finite); it cannot be "
                "inverted\nscene.txt:3: transform matrix is singular (its numbers are not all "
                "finite); it cannot be inverted\n"},
        Failure{"no camera", kMaterials, kRun + "scene.txt",
                "The scene has no PerspectiveCamera section; nothing to render\nscene.txt: the "
                "scene has no PerspectiveCamera section; nothing to render\n"},
        Failure{"control bytes in a token", "\x1b[2J\x07 { }", kRun + "scene.txt",
                "scene.txt:1: a section (PerspectiveCamera, Background, Lights, Materials or "
                "Group) was expected, found '\\x1B[2J\\x07'\n"}),
    [](const ::testing::TestParamInfo<Failure>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "word for a
        // number" becomes "word_for_a_number". The cast matters because std::isalnum is undefined
        // for negative char values.
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// The scene is the complete kGood, so the fault can lie only in the arguments. The second case
// names a folder that is not created, and the third has a capital letter O where a zero would
// belong.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, DiagnosisOnStandardError,
    ::testing::Values(
        Failure{"unknown option", kGood, kRun + "scene.txt -normal n.png",
                "raytracer: unknown option '-normal'; did you mean '-normals'?\n"},
        Failure{"unwritable image", kGood, "-input scene.txt -size 8 8 -output nodir/out.png",
                "raytracer: cannot write colour image 'nodir/out.png': No such file or "
                "directory\n"},
        Failure{"size not a number", kGood, "-input scene.txt -size 8 8O -output out.png",
                "raytracer: '8O' (-size height) is not a whole number\n"}),
    [](const ::testing::TestParamInfo<Failure>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(Diagnosis, RandomBytesNeverReachTheTerminalRaw)
{
    // Whatever the file holds, both streams carry only printable text and line feeds.
    std::string bytes;
    // A fixed start value gives the same bytes on each run, so a failure can be repeated.
    unsigned state = 12345;
    for (int k = 0; k < 400; ++k) {
        // Unsigned arithmetic wraps round by definition, which the generator relies on. The low
        // bits of such a sequence repeat after a few steps, so the byte is taken from bits 16 to
        // 23; with 32-bit unsigned the first one is 0xDC.
        state = state * 1103515245u + 12345u;
        bytes.push_back(static_cast<char>((state >> 16) & 0xFF));
    }
    // Cutting off the first 0, 7 or 100 bytes gives three scenes of 400, 393 and 300 bytes that
    // begin differently, so the parser meets different first tokens.
    for (int start : {0, 7, 100}) {
        SCOPED_TRACE(start);
        const std::string scene = writeFile("noise.txt", bytes.substr(start));
        const std::string dir = scratchDir();
        const std::string cmd = "cd '" + dir + "' && '" + RAYTRACER_BIN +
                                "' -input noise.txt -size 4 4 -output out.png >out.log 2>err.log";
        EXPECT_NE(std::system(cmd.c_str()), 0);
        for (const char* log : {"/out.log", "/err.log"}) {
            const std::string text = readAll(dir + log);
            // The element type is unsigned char so that bytes from 0x80 up compare as large
            // values; as signed char they would be negative and fail. Tabs and carriage returns
            // fail here, since the line feed is the one control byte below 0x20 let through.
            for (unsigned char c : text)
                EXPECT_TRUE(c == '\n' || c >= 0x20) << log << " holds byte " << int(c);
        }
    }
}

TEST(Diagnosis, ReportsAboutMeshesAndTexturesShowControlBytesEscaped)
{
    // The render goes on; the names and the text quoted from the files are escaped.
    writeFile("bell.obj", "v 0 0 0\nv 1 \a1 0\nv 0 1 0\nf 1 2 3\n");
    writeFile("scene.txt", kCamera + kLight +
                               "Materials { numMaterials 1 Material { texture t\x1b.bmp } }\n"
                               "Group { numObjects 2 MaterialIndex 0\n"
                               " TriangleMesh { obj_file m\x1b.obj }\n"
                               " TriangleMesh { obj_file bell.obj } }\n");
    const std::string dir = scratchDir();
    const std::string cmd =
        "cd '" + dir + "' && '" + RAYTRACER_BIN + "' " + kRun + "scene.txt >out.log 2>err.log";
    // Missing files and unreadable coordinates are reported but do not fail the run, unlike the
    // scene errors above, which exit with 1.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string out = readAll(dir + "/out.log"), err = readAll(dir + "/err.log");
    // The missing mesh is reported on standard output, the texture and the coordinate on standard
    // error, so both logs have to be read.
    EXPECT_NE(out.find("Cannot open m\\x1B.obj\n"), std::string::npos) << out;
    EXPECT_NE(err.find("file t\\x1B.bmp not found!"), std::string::npos) << err;
    // The coordinate in the file is the bell byte followed by the digit 1. Escaped, it reads \x07
    // and then 1, which is why the expected text seems to have three digits.
    EXPECT_NE(err.find("bell.obj:2: coordinate '\\x071' is unreadable, read as 0"),
              std::string::npos)
        << err;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.find_first_of("\x1b\a"), std::string::npos);
}

TEST(Diagnosis, ASceneThatStartsWithAByteOrderMarkRenders)
{
    // These three bytes are the UTF-8 byte order mark. The parser has to step over them, or they
    // would become part of the first token and the camera section would not be recognised.
    writeFile("scene.txt", "\xEF\xBB\xBF" + kGood);
    std::string err;
    EXPECT_EQ(runQuietly(kRun + "scene.txt", err), 0);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(fs::exists(scratchDir() + "/out.png"));
}

} // namespace
