// The program as a whole: argument echo and scan, refusals before any work, the images it
// writes and its exit status.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Image.h"
#include "RenderDriver.h"
#include "SceneFixture.h"

namespace fs = std::filesystem;
using scenetest::scratchDir;
using scenetest::writeFile;

namespace {

// What one in-process run leaves behind: the value returned by runRaytracer and all the text of
// each stream.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// Calls runRaytracer inside the test process, with the streams captured, so no shell quoting is
// involved and arguments may be empty or hold any characters. The tests of the built program
// further down use runBinary instead.
RunResult run(const std::vector<std::string>& args)
{
    // The strings have to be complete before pointers to them are taken: adding to the vector
    // later could move them and leave argv pointing at freed memory. The first entry plays the
    // program's name, which the echo leaves out.
    std::vector<std::string> storage = {"raytracer"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage)
        argv.push_back(s.data());
    // The C++ standard has argv end in a null pointer that argc does not count, so the count
    // passed below comes from storage and not from argv.
    argv.push_back(nullptr);

    // Both captures start before the call and both are fetched before returning. GoogleTest allows
    // one capture per stream at a time, so a capture left open would stop the next call to run.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = runRaytracer(static_cast<int>(storage.size()), argv.data());
    RunResult r{status, "", ""};
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// Builds the text the program prints first for a given command line. Numbers start at 1, so
// {"-help"} gives "Argument 1 is: -help" and a line feed. Tests add what they expect after it,
// which also proves that the echo comes before the rest.
std::string echoOf(const std::vector<std::string>& args)
{
    std::string echo;
    for (std::size_t k = 0; k < args.size(); ++k)
        echo += "Argument " + std::to_string(k + 1) + " is: " + args[k] + "\n";
    return echo;
}

// A red sphere filling the middle of the view, lit head-on, on a blue background.
std::string sceneFile()
{
    // Each call rewrites the same scene.txt with the same content and returns its path, so calling
    // it more than once in a test does no harm.
    return writeFile("scene.txt",
                     "PerspectiveCamera { center 0 0 10 direction 0 0 -1 up 0 1 0 angle 30 }\n"
                     "Lights { numLights 1 DirectionalLight { direction 0 0 -1 color 1 1 1 } }\n"
                     "Background { color 0 0 1 }\n"
                     "Materials { numMaterials 1 Material { diffuseColor 1 0 0 } }\n"
                     "Group { numObjects 1 MaterialIndex 0 Sphere { center 0 0 0 radius 1 } }\n");
}

std::string scratch(const std::string& name)
{
    return scenetest::scratchDir() + "/" + name;
}

// LoadTGA returns a plain pointer; the unique_ptr takes it over so that the image is freed when a
// test ends, also when an ASSERT leaves the test early.
std::unique_ptr<Image> loadTga(const std::string& path)
{
    return std::unique_ptr<Image>(Image::LoadTGA(path.c_str()));
}

TEST(DriverEcho, EveryArgumentIsEchoedInOrderBeforeTheRun)
{
    // "unused" and the lone "-" are no options and belong to none, yet the run has to succeed. The
    // exact comparison of r.out below also shows that a successful run prints nothing beyond the
    // echo.
    const std::vector<std::string> args = {"-input",  sceneFile(),      "-size",  "2", "2",
                                           "-output", scratch("c.tga"), "unused", "-"};
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, echoOf(args));
    EXPECT_EQ(r.err, "");
}

TEST(DriverScan, OperandsAreScannedAsOptionsToo)
{
    // "-threads" is the colour image's name and, scanned in its turn, an option that takes 0.
    const RunResult r = run({"-input", sceneFile(), "-size", "2", "2", "-output", "-threads", "0"});
    EXPECT_EQ(r.status, 1);
    // The usage text follows the message, so only the text up to the first line feed is compared.
    // The complaint about 0 proves that "-threads" was read as an option although -output had
    // already taken it as its name.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "raytracer: thread count 0 is not at least 1 (-threads)");
}

TEST(DriverScan, NumbersMayHaveLeadingZerosSignsAndExponents)
{
    // Operands that start with '-' are operands, not unknown options.
    const std::string out = scratch("c.tga"), depth = scratch("d.tga");
    // "+003" and "0002" have to be read as 3 and 2, which the size of the written image confirms.
    // "-1" is the near depth and "+.9e1" the far one, 9; "-1" begins with a dash, so it passes
    // only because -depth claims it as an operand.
    const RunResult r = run({"-input", sceneFile(), "-size", "+003", "0002", "-output", out,
                             "-depth", "-1", "+.9e1", depth, "-threads", "01"});
    // ASSERT and not EXPECT, because the lines below load the image and use it through a pointer.
    ASSERT_EQ(r.status, 0) << r.err;
    auto image = loadTga(out);
    EXPECT_EQ(image->Width(), 3);
    EXPECT_EQ(image->Height(), 2);
    EXPECT_TRUE(fs::exists(depth));
}

TEST(DriverScan, LaterOutputWinsAndOnlyAskedForImagesAreWritten)
{
    const std::string first = scratch("first.tga"), second = scratch("second.tga");
    const std::string depth = scratch("d.tga"), normals = scratch("n.tga");
    // The first name given to -output must not appear on disk, not even as an empty file, since
    // the later one replaces it before anything is written.
    RunResult r =
        run({"-output", first, "-input", sceneFile(), "-size", "3", "3", "-output", second});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    EXPECT_FALSE(fs::exists(depth));
    EXPECT_FALSE(fs::exists(normals));

    // The same scene with all three images. An odd size of 3 by 3 puts pixel (1, 1) on the view
    // axis, where the ray from z = 10 meets the sphere's front at z = 1. That is t = 9, the near
    // end of the range 9 to 10, which is drawn white.
    r = run({"-input", sceneFile(), "-size", "3", "3", "-output", second, "-depth", "9", "10",
             depth, "-normals", normals});
    ASSERT_EQ(r.status, 0) << r.err;
    auto color = loadTga(second), d = loadTga(depth), n = loadTga(normals);
    // Centre pixel: the sphere head-on at t = 9 (depth 1); corner: background, depth 0.
    EXPECT_EQ(color->GetPixel(1, 1), Vector3f(1, 0, 0));
    EXPECT_EQ(d->GetPixel(1, 1), Vector3f(1, 1, 1));
    EXPECT_EQ(n->GetPixel(1, 1), Vector3f(0, 0, 1));
    // The corner ray misses the sphere, so the colour image shows the blue background while the
    // other two stay black. A background that leaked into the depth or normals image would be
    // caught here.
    EXPECT_EQ(color->GetPixel(0, 0), Vector3f(0, 0, 1));
    EXPECT_EQ(d->GetPixel(0, 0), Vector3f(0, 0, 0));
    EXPECT_EQ(n->GetPixel(0, 0), Vector3f(0, 0, 0));
}

TEST(DriverScan, NamesLongerThanEightyCharactersAreAccepted)
{
    // The folder, the scene and the image each have a long name of their own, so both the -input
    // and the -output path go far beyond eighty characters. Each single name stays below the 255
    // bytes that common file systems allow.
    const std::string dir = scratch(std::string(100, 'd'));
    fs::create_directories(dir);
    const std::string out = dir + "/" + std::string(120, 'c') + ".bmp";
    const std::string scene = dir + "/" + std::string(90, 's') + ".txt";
    // Overwriting is allowed because copy_file otherwise reports an error when the target is left
    // from an earlier run in the same folder.
    fs::copy_file(sceneFile(), scene, fs::copy_options::overwrite_existing);
    const RunResult r = run({"-input", scene, "-size", "2", "2", "-output", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(out));
}

// ---------------------------------------------------------------------------------------
// Help: the usage text on standard output after the echo, status 0, whatever else is given.

// The usage text as -help prints it (the echo of "-help" taken off).
std::string helpText()
{
    // The echo is cut off by its length and not by searching for "Usage", so if anything were
    // printed between the two it would stay in the result and fail the test that checks how the
    // text begins.
    const RunResult r = run({"-help"});
    return r.out.substr(echoOf({"-help"}).size());
}

TEST(DriverHelp, EachSpellingPrintsTheUsageAndSucceeds)
{
    const std::vector<std::vector<std::string>> lines = {
        {"-help"},
        {"--help"},
        {"-h"},
        {"-input", "absent.txt", "-h"},                    // nothing is read
        {"-size", "0", "0", "--help", "-output", "x.jpg"}, // nothing is checked
        {"-output", "-help"},                              // an operand counts as well
        {"-help", "-input"},                               // an incomplete option does not matter
    };
    // The plain -help run is the reference for the other spellings and for the docs test. What the
    // text says is not judged here; the test after this one looks at its content.
    const std::string usage = helpText();
    for (const auto& args : lines) {
        SCOPED_TRACE(echoOf(args));
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, echoOf(args) + usage);
        EXPECT_EQ(r.err, "");
    }
}

TEST(DriverHelp, UsageListsEveryOptionWithOperandsAndAnExample)
{
    const std::string usage = helpText();
    // An ASSERT because the searches below make sense only in a usage text; 7 is the length of
    // "Usage: ".
    ASSERT_EQ(usage.substr(0, 7), "Usage: ");
    struct Option {
        const char* entry;   // how the option starts its line, operands included
        const char* example; // the example line that follows it
    } options[] = {
        {"  -input FILE ", "example: -input scenes/demo.txt"},
        {"  -size WIDTH HEIGHT ", "example: -size 640 480"},
        {"  -output FILE ", "example: -output demo.png"},
        {"  -depth NEAR FAR FILE ", "example: -depth 8 18 depth.png"},
        {"  -normals FILE ", "example: -normals normals.png"},
        {"  -threads N ", "example: -threads 4"},
        {"  -help, --help, -h ", "example: raytracer -help"},
        {"  -version, --version ", "example: raytracer --version"},
    };
    // Entries are searched with a line feed in front, so they match only at the start of a line
    // and not where an option is mentioned in running text. The example is searched from that
    // position on, and the text between the two must hold no other option line; otherwise an
    // option without an example would borrow the next one's.
    for (const Option& o : options) {
        SCOPED_TRACE(o.entry);
        const std::size_t at = usage.find(std::string("\n") + o.entry);
        ASSERT_NE(at, std::string::npos);
        const std::size_t example = usage.find(o.example, at);
        ASSERT_NE(example, std::string::npos);
        // The example belongs to this option: no other option line stands between them.
        EXPECT_EQ(usage.substr(at + 1, example - at - 1).find("\n  -"), std::string::npos);
    }
    // Every format the writers know is named.
    EXPECT_NE(usage.find(".bmp, .tga, .png or .ppm"), std::string::npos);
}

// The version, like help: after the echo, status 0, nothing else on the line looked at; help
// wins when both are asked for.
TEST(DriverVersion, EachSpellingPrintsTheVersionAndSucceeds)
{
    // TOOLKIT_VERSION comes from the build and is joined as a string, so the test need not change
    // with a new version.
    const std::string version = std::string("raytracer ") + TOOLKIT_VERSION + "\n";
    const std::vector<std::vector<std::string>> lines = {
        {"--version"},
        {"-version"},
        {"-input", "absent.txt", "--version"},               // nothing is read
        {"-size", "0", "0", "-version", "-output", "x.jpg"}, // nothing is checked
        {"-output", "--version"},                            // an operand counts as well
        {"-version", "-threads"},                            // an incomplete option does not matter
    };
    // The output has to be the echo and the version line and nothing else, even with a scene that
    // does not exist or a size of 0 by 0, so the request must be noticed before any operand is
    // checked.
    for (const auto& args : lines) {
        SCOPED_TRACE(echoOf(args));
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, echoOf(args) + version);
        EXPECT_EQ(r.err, "");
    }
    // -version stands first here, so the order on the command line does not decide: help wins even
    // when it comes later.
    const RunResult both = run({"--version", "-help"});
    EXPECT_EQ(both.out, echoOf({"--version", "-help"}) + helpText());
}

TEST(DriverHelp, TheUsageTextInTheDocsIsTheHelpText)
{
    // docs/images.md quotes the usage text whole in the block after its "Usage text" heading.
    std::ifstream in(std::string(SOURCE_DIR) + "/docs/images.md");
    // If the file cannot be read, doc stays empty and the heading check below stops the test with
    // a clear failure.
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string doc = ss.str();
    const std::size_t heading = doc.find("### Usage text");
    ASSERT_NE(heading, std::string::npos);
    // The fence is three backticks and a line feed, 4 characters, which the addition steps over.
    // The opening fence must carry no language name, since the search wants the line feed directly
    // after the backticks.
    const std::size_t start = doc.find("```\n", heading) + 4;
    const std::size_t end = doc.find("```\n", start);
    ASSERT_NE(end, std::string::npos);
    // The comparison is exact, so a change to the usage text, even to its spacing, has to be made
    // in the docs as well.
    EXPECT_EQ(doc.substr(start, end - start), helpText());
}

TEST(DriverHelp, CommandLineErrorsShowTheSameUsageOnStandardError)
{
    // A command line with only the scene missing. The whole of standard error is compared below,
    // so the message, the usage and nothing else may appear, while standard output holds the echo
    // alone.
    const std::vector<std::string> args = {"-size", "2", "2", "-output", "x.png"};
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, echoOf(args));
    EXPECT_EQ(r.err, "raytracer: no scene file given (-input)\n" + helpText());
}

// ---------------------------------------------------------------------------------------
// Command lines refused before any work: a usage message or a named file on standard error,
// status 1, after the echo, and no image written.

struct BadCommandLine {
    // Doubles as the test's name by way of caseName, so descriptions in one suite must differ in
    // more than punctuation.
    const char* what;
    // "@scene" and "@out" stand for real paths, "@/" at the start for the scratch folder,
    // which holds a folder "folder.png", a file "plain" and a read-only folder "locked".
    std::vector<std::string> args;
    std::string message;      // the first line of standard error, with "@/" as in args
    // Set for a case that depends on a folder's permission bits. Root passes over those bits, so
    // the program would be able to write there and the expected refusal would not come.
    bool unlike_root = false; // a permission that root does not need
};

// Test names and failure reports show the case by its description, not its bytes.
void PrintTo(const BadCommandLine& c, std::ostream* os)
{
    *os << c.what;
}

// GoogleTest takes only letters, digits and underscores, so "threads with two dashes" becomes
// "threads_with_two_dashes". The cast keeps std::isalnum within the values it is defined for.
std::string caseName(const char* what)
{
    std::string name;
    for (const char* p = what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

class RefusedCommandLine : public ::testing::TestWithParam<BadCommandLine> {};

// Prepares the scratch folder, fills real paths into the case's arguments and message, runs the
// program and checks all it may leave behind: the status, the echo, the first error line, and the
// folders. Those are listed one level deep, and an entry whose name starts with a dot is a
// failure.
TEST_P(RefusedCommandLine, ReportsOnStandardErrorWithStatusOne)
{
    const BadCommandLine& c = GetParam();
    // Skipping comes before the setup, so no folder is left without write permission by a test
    // that does not run.
    if (c.unlike_root && ::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
    const std::string scene = sceneFile(), out = scratch("out.bmp"), dir = scratchDir();
    fs::create_directories(dir + "/folder.png");
    writeFile("plain", "");
    fs::create_directories(dir + "/locked");
    ::chmod((dir + "/locked").c_str(), 0555);
    // Turns the placeholders of a case into paths. "@scene" and "@out" count only as whole
    // arguments, while "@/" is replaced wherever it stands, because messages quote paths in the
    // middle and some name two. Each round searches from the start again, so the loop ends only if
    // the scratch path has no "@/" in it.
    auto place = [&](const std::string& a) {
        if (a == "@scene") return scene;
        if (a == "@out") return out;
        std::string text = a;
        for (std::size_t at; (at = text.find("@/")) != std::string::npos;)
            text.replace(at, 2, dir + "/");
        return text;
    };
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(place(a));

    // Write permission on "locked" is given back right after the run and before any check, so that
    // the folder can be cleaned up whatever the checks find.
    const RunResult r = run(args);
    ::chmod((dir + "/locked").c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, echoOf(args));
    // The message goes through place as well, so it is compared with the very path the program was
    // given. Only the first line counts here, since usage text may follow it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), place(c.message)) << r.err;
    EXPECT_FALSE(fs::exists(out));
    // Nothing is left behind in the folders the images would have gone to.
    for (const char* folder : {"", "/locked"})
        for (const auto& entry : fs::directory_iterator(dir + folder))
            EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

// Each case has one fault and is otherwise complete, so no other message can come first. Options
// short of operands stand last, because an option further on would be taken as the operand. "no
// size" shows that the size counts as 0 x 0 when it is not given, and "negative height" that "-1"
// after -size is read as a number and not as an unknown option.
INSTANTIATE_TEST_SUITE_P(
    Usage, RefusedCommandLine,
    ::testing::Values(
        BadCommandLine{"input without name",
                       {"-size", "2", "2", "-output", "@out", "-input"},
                       "raytracer: option -input needs 1 operand"},
        BadCommandLine{"size with one number",
                       {"-input", "@scene", "-output", "@out", "-size", "3"},
                       "raytracer: option -size needs 2 operands"},
        BadCommandLine{
            "depth without file",
            {"-input", "@scene", "-size", "2", "2", "-output", "@out", "-depth", "1", "2"},
            "raytracer: option -depth needs 3 operands"},
        BadCommandLine{"normals without file",
                       {"-input", "@scene", "-size", "2", "2", "-output", "@out", "-normals"},
                       "raytracer: option -normals needs 1 operand"},
        BadCommandLine{"no input",
                       {"-size", "2", "2", "-output", "@out"},
                       "raytracer: no scene file given (-input)"},
        BadCommandLine{"no output",
                       {"-input", "@scene", "-size", "2", "2"},
                       "raytracer: no output image given (-output)"},
        BadCommandLine{"no size",
                       {"-input", "@scene", "-output", "@out"},
                       "raytracer: image size 0 x 0 is not at least 1 x 1 (-size)"},
        BadCommandLine{"zero width",
                       {"-input", "@scene", "-size", "0", "5", "-output", "@out"},
                       "raytracer: image size 0 x 5 is not at least 1 x 1 (-size)"},
        BadCommandLine{"negative height",
                       {"-input", "@scene", "-size", "5", "-1", "-output", "@out"},
                       "raytracer: image size 5 x -1 is not at least 1 x 1 (-size)"},
        BadCommandLine{"zero threads",
                       {"-input", "@scene", "-size", "2", "2", "-output", "@out", "-threads", "0"},
                       "raytracer: thread count 0 is not at least 1 (-threads)"}),
    [](const ::testing::TestParamInfo<BadCommandLine>& info) { return caseName(info.param.what); });

// Operands that must be numbers and are not; the operand is named.
INSTANTIATE_TEST_SUITE_P(
    Numbers, RefusedCommandLine,
    ::testing::Values(
        BadCommandLine{"size with a letter O for a zero",
                       {"-input", "@scene", "-size", "640", "48O", "-output", "@out"},
                       "raytracer: '48O' (-size height) is not a whole number"},
        BadCommandLine{"size with a unit",
                       {"-input", "@scene", "-size", "640px", "480", "-output", "@out"},
                       "raytracer: '640px' (-size width) is not a whole number"},
        BadCommandLine{"size as a fraction",
                       {"-input", "@scene", "-size", "64", "4.5", "-output", "@out"},
                       "raytracer: '4.5' (-size height) is not a whole number"},
        BadCommandLine{"size sign alone",
                       {"-input", "@scene", "-size", "+", "4", "-output", "@out"},
                       "raytracer: '+' (-size width) is not a whole number"},
        BadCommandLine{"depth of words",
                       {"-input", "@scene", "-size", "2", "2", "-output", "@out", "-depth", "abc",
                        "def", "d.tga"},
                       "raytracer: 'abc' (-depth near) is not a finite number"},
        BadCommandLine{"depth far not a number",
                       {"-input", "@scene", "-size", "2", "2", "-output", "@out", "-depth", "1",
                        "nan", "d.tga"},
                       "raytracer: 'nan' (-depth far) is not a finite number"},
        BadCommandLine{"depth beyond float",
                       {"-input", "@scene", "-size", "2", "2", "-output", "@out", "-depth", "1",
                        "1e39", "d.tga"},
                       "raytracer: '1e39' (-depth far) is not a finite number"},
        BadCommandLine{"empty thread count",
                       {"-input", "@scene", "-size", "2", "2", "-output", "@out", "-threads", ""},
                       "raytracer: '' (-threads N) is not a whole number"}),
    [](const ::testing::TestParamInfo<BadCommandLine>& info) { return caseName(info.param.what); });

// Arguments that look like options and are none, where no option takes an operand.
INSTANTIATE_TEST_SUITE_P(
    UnknownOptions, RefusedCommandLine,
    ::testing::Values(
        BadCommandLine{
            "normals without s",
            {"-input", "@scene", "-size", "2", "2", "-output", "@out", "-normal", "n.png"},
            "raytracer: unknown option '-normal'; did you mean '-normals'?"},
        BadCommandLine{"threads with two dashes",
                       {"-input", "@scene", "-size", "2", "2", "-output", "@out", "--threads", "2"},
                       "raytracer: unknown option '--threads'; did you mean '-threads'?"},
        BadCommandLine{"input in capitals",
                       {"-Input", "@scene", "-size", "2", "2", "-output", "@out"},
                       "raytracer: unknown option '-Input'; did you mean '-input'?"},
        BadCommandLine{"letters swapped",
                       {"-input", "@scene", "-szie", "2", "2", "-output", "@out"},
                       "raytracer: unknown option '-szie'; did you mean '-size'?"},
        BadCommandLine{"output shortened",
                       {"-input", "@scene", "-size", "2", "2", "-out", "@out"},
                       "raytracer: unknown option '-out'; did you mean '-output'?"},
        BadCommandLine{"help misspelt",
                       {"-input", "@scene", "-hlep"},
                       "raytracer: unknown option '-hlep'; did you mean '-help'?"},
        BadCommandLine{"version misspelt",
                       {"-input", "@scene", "--verison"},
                       "raytracer: unknown option '--verison'; did you mean '--version'?"},
        BadCommandLine{"nothing like an option",
                       {"-input", "@scene", "-size", "2", "2", "-output", "@out", "-verbose"},
                       "raytracer: unknown option '-verbose'"},
        BadCommandLine{"number after the operands",
                       {"-input", "@scene", "-size", "2", "2", "-5", "-output", "@out"},
                       "raytracer: unknown option '-5'"}),
    [](const ::testing::TestParamInfo<BadCommandLine>& info) { return caseName(info.param.what); });

// Endings are compared with their case, so c.BMP is refused. TGA stores each side in 16 bits,
// hence the limit of 65535 that a width of 70000 breaks. For the two spellings of one file,
// "folder.png/.." leads back to the scratch folder, so both names mean n.bmp; the file does not
// exist at that point, so the match has to be found from the paths. The folders and the file
// "plain" used here are made by the test body.
INSTANTIATE_TEST_SUITE_P(
    ImageNames, RefusedCommandLine,
    ::testing::Values(
        // The scene does not exist: the names are refused before it would be opened.
        BadCommandLine{"jpg colour image",
                       {"-input", "absent.txt", "-size", "2", "2", "-output", "c.jpg"},
                       "raytracer: cannot write colour image 'c.jpg': the name must end in .bmp, "
                       ".tga, .png or .ppm"},
        BadCommandLine{"jpeg depth image",
                       {"-input", "absent.txt", "-size", "2", "2", "-output", "@out", "-depth", "1",
                        "2", "d.jpeg"},
                       "raytracer: cannot write depth image 'd.jpeg': the name must end in .bmp, "
                       ".tga, .png or .ppm"},
        BadCommandLine{
            "normals name without extension",
            {"-input", "absent.txt", "-size", "2", "2", "-output", "@out", "-normals", "normals"},
            "raytracer: cannot write normals image 'normals': the name must end in .bmp, .tga, "
            ".png or .ppm"},
        BadCommandLine{"upper-case extension",
                       {"-input", "absent.txt", "-size", "2", "2", "-output", "c.BMP"},
                       "raytracer: cannot write colour image 'c.BMP': the name must end in .bmp, "
                       ".tga, .png or .ppm"},
        BadCommandLine{"tga too wide",
                       {"-input", "absent.txt", "-size", "70000", "1", "-output", "c.tga"},
                       "raytracer: cannot write colour image 'c.tga': its format holds at most "
                       "65535 pixels a side"},
        // Folders that do not take the file, with the system's reason.
        BadCommandLine{"no such folder",
                       {"-input", "absent.txt", "-size", "2", "2", "-output", "@/nodir/x.png"},
                       "raytracer: cannot write colour image '@/nodir/x.png': No such file or "
                       "directory"},
        BadCommandLine{"image name is a folder",
                       {"-input", "absent.txt", "-size", "2", "2", "-output", "@out", "-normals",
                        "@/folder.png"},
                       "raytracer: cannot write normals image '@/folder.png': Is a directory"},
        BadCommandLine{"folder is a file",
                       {"-input", "absent.txt", "-size", "2", "2", "-output", "@/plain/x.bmp"},
                       "raytracer: cannot write colour image '@/plain/x.bmp': Not a directory"},
        BadCommandLine{"read-only folder",
                       {"-input", "absent.txt", "-size", "2", "2", "-output", "@out", "-depth", "1",
                        "2", "@/locked/d.tga"},
                       "raytracer: cannot write depth image '@/locked/d.tga': Permission denied",
                       true},
        // One file for two images.
        BadCommandLine{"colour and depth in one file",
                       {"-input", "absent.txt", "-size", "2", "2", "-output", "@/a.tga", "-depth",
                        "1", "2", "@/a.tga"},
                       "raytracer: the colour image '@/a.tga' and the depth image '@/a.tga' are "
                       "the same file; give each image a name of its own"},
        BadCommandLine{"one file spelt two ways",
                       {"-input", "absent.txt", "-size", "2", "2", "-output", "@out", "-depth", "1",
                        "2", "@/folder.png/../n.bmp", "-normals", "@/n.bmp"},
                       "raytracer: the depth image '@/folder.png/../n.bmp' and the normals image "
                       "'@/n.bmp' are the same file; give each image a name of its own"}),
    [](const ::testing::TestParamInfo<BadCommandLine>& info) { return caseName(info.param.what); });

TEST(DriverFailures, SceneAndWriteFailuresEndWithStatusOne)
{
    const std::string out = scratch("out.bmp");
    // The table writes its scene files while it is being built, so all of them exist before the
    // first run. The scene's path is used as the argument and also fills in the "@" of the
    // expected error.
    struct Case {
        std::string scene;
        std::string output;
        const char* out_text; // expected at the end of standard output, or empty
        std::string err;      // all of standard error, "@" standing for the scene's name
    } cases[] = {
        {writeFile("scene.TXT", ""), out, "wrong file name extension\n",
         "raytracer: scene file '@' does not end in .txt\n"},
        {scratch("absent.txt"), out, "cannot open scene file\n",
         "raytracer: cannot open scene file '@': No such file or directory\n"},
        {writeFile("bad.txt", "Camera { }"), out, "Unknown token in parseFile: 'Camera'\n",
         "@:1: a section (PerspectiveCamera, Background, Lights, Materials or Group) was "
         "expected, found 'Camera'\n"},
        {writeFile("brace.txt", "Lights numLights 0"), out, "",
         "Expectation failed: !strcmp(token, \"{\")\n@:1: '{' was expected, found 'numLights'\n"},
        {writeFile("empty.txt", ""), out, "",
         "The scene has no PerspectiveCamera section; nothing to render\n@: the scene has no "
         "PerspectiveCamera section; nothing to render\n"},
        {sceneFile(), scratch("no/such/dir/out.bmp"), "",
         "raytracer: cannot write colour image '" + scratch("no/such/dir/out.bmp") +
             "': No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene + " -> " + c.output);
        // Only the scene or the place of the output differs between cases. In the last one the
        // scene is good and the output's folder is missing, so the refusal has to name the image.
        const RunResult r = run({"-input", c.scene, "-size", "2", "2", "-output", c.output});
        EXPECT_EQ(r.status, 1);
        const std::string tail = c.out_text;
        // Compares just the end of standard output, as the echo comes before it. The minimum keeps
        // the start position from going below zero when the output is shorter than the expected
        // tail; 26 expected characters against 10 printed ones compare from position 0 and fail
        // cleanly. An empty tail matches any output.
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail);
        std::string err = c.err;
        // A message may name the scene more than once: the empty scene's message has one "@", but
        // the loop does not depend on the number. It does depend on the path holding no "@", since
        // the search starts from the beginning after each replacement.
        for (std::size_t at; (at = err.find('@')) != std::string::npos;)
            err.replace(at, 1, c.scene);
        // Here the whole of standard error is compared, so a usage text after one of these
        // failures would be an error: the command line itself was in order.
        EXPECT_EQ(r.err, err);
        EXPECT_FALSE(fs::exists(c.output));
    }
}

// ---------------------------------------------------------------------------------------
// The built program: main hands over the command line and returns the status.

int runBinary(const std::string& args, const std::string& stdout_file,
              const std::string& stderr_file = "/dev/null", const std::string& dir = ".")
{
    // The change of folder takes effect before the redirections are opened, so a caller that
    // passes dir has to give full paths for the output files. Single quotes protect spaces in
    // paths; args is passed as it is, and callers quote the paths inside it themselves.
    const std::string cmd = "cd '" + dir + "' && '" + RAYTRACER_BIN + "' " + args + " >'" +
                            stdout_file + "' 2>'" + stderr_file + "'";
    const int raw = std::system(cmd.c_str());
    // -1 stands for a shell that did not exit normally and so equals none of the statuses the
    // tests expect.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// An unreadable file gives an empty string, so tests that compare two files, or expect empty text,
// need a separate check that the file was really written.
std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(DriverProgram, ExitsZeroOnSuccessAndOneOnFailure)
{
    const std::string out = scratch("c.bmp"), log = scratch("log.txt");
    EXPECT_EQ(runBinary("-input '" + sceneFile() + "' -size 4 3 -output '" + out + "'", log), 0);
    EXPECT_TRUE(fs::exists(out));
    // A BMP has 54 bytes of headers, then rows of 3 bytes a pixel, filled up to a multiple of 4.
    // Four pixels make 12 bytes, which needs no filling, so three rows give 54 + 36 = 90 bytes.
    EXPECT_EQ(fs::file_size(out), 54u + 12u * 3u);

    EXPECT_EQ(runBinary("-input scene.TXT -size 4 3 -output '" + out + "'", log), 1);
    // The echo shows the arguments after the shell has removed the quotes, so out appears here
    // without them.
    EXPECT_EQ(readAll(log), echoOf({"-input", "scene.TXT", "-size", "4", "3", "-output", out}) +
                                "wrong file name extension\n");
    // An option without its operand, to see that a command-line error also reaches the exit status
    // through main.
    EXPECT_EQ(runBinary("-input", log), 1);

    const std::string err = scratch("err.txt");
    EXPECT_EQ(runBinary("--help", log, err), 0);
    // Compares the echo and the 7 characters of "Usage: " after it; the full text is covered by
    // the tests that call run.
    EXPECT_EQ(readAll(log).substr(0, echoOf({"--help"}).size() + 7),
              echoOf({"--help"}) + "Usage: ");
    EXPECT_EQ(runBinary("-version", log), 0);
    EXPECT_EQ(readAll(log), echoOf({"-version"}) + "raytracer " + TOOLKIT_VERSION + "\n");
    // Still looks at what the --help run wrote: the -version run above was given no file for
    // standard error, so its output went to /dev/null and left this file alone.
    EXPECT_EQ(readAll(err), "");
}

TEST(DriverProgram, ExampleScenesRenderWithoutComplaint)
{
    // Every scene under scenes/ reads its meshes and textures from that folder.
    const std::string dir = std::string(SOURCE_DIR) + "/scenes";
    // Counts the scenes that were run. Without the check after the loop, an empty folder or a
    // changed file ending would let the test pass without rendering anything.
    int scenes = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".txt") continue;
        ++scenes;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const std::string out = scratch(name + ".bmp"), log = scratch(name + ".out"),
                          err = scratch(name + ".err");
        // Runs inside the scenes folder with a bare scene name, while the image and the logs go to
        // the scratch folder, so the source tree is not written to. Six by six pixels keep the run
        // short and still load all that the scene refers to.
        EXPECT_EQ(runBinary("-input '" + name + "' -size 6 6 -output '" + out + "'", log, err, dir),
                  0);
        EXPECT_EQ(readAll(err), "");
        // A mesh that cannot be opened is reported on standard output and the program still exits
        // with 0, so neither the status nor an empty standard error would show it.
        EXPECT_EQ(readAll(log).find("Cannot open"), std::string::npos);
        EXPECT_TRUE(fs::exists(out));
    }
    EXPECT_GT(scenes, 1);
}

TEST(DriverProgram, ExampleScenesRenderTheSameFromAnyFolder)
{
    // Meshes and textures are found beside the scene, so the folder the program runs in
    // does not change the picture.
    const std::string root = SOURCE_DIR;
    // A folder that holds no meshes or textures, so a file looked up in the current folder and not
    // beside the scene would be missing from the picture.
    const std::string elsewhere = scratch("elsewhere");
    fs::create_directories(elsewhere);
    for (const auto& entry : fs::directory_iterator(root + "/scenes")) {
        if (entry.path().extension() != ".txt") continue;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        // Three ways to name one scene: from its own folder, from the folder above, and by its
        // path from SOURCE_DIR in an unrelated folder. The last works only if SOURCE_DIR is an
        // absolute path, since the program runs elsewhere.
        struct Place {
            std::string dir, input;
        } places[] = {
            {root + "/scenes", name},
            {root, "scenes/" + name},
            {elsewhere, entry.path().string()},
        };
        std::vector<std::string> images;
        for (const Place& p : places) {
            // The number of images read so far, 0 to 2, goes into the name, so no run can be
            // compared with a file left by the one before it.
            const std::string out = scratch(name + std::to_string(images.size()) + ".png");
            // These two are overwritten by each run and therefore read inside the loop, before the
            // next run starts.
            const std::string log = scratch("log.txt"), err = scratch("err.txt");
            EXPECT_EQ(runBinary("-input '" + p.input + "' -size 8 8 -output '" + out + "'", log,
                                err, p.dir),
                      0);
            EXPECT_EQ(readAll(err), "");
            EXPECT_EQ(readAll(log).find("Cannot open"), std::string::npos) << p.dir;
            images.push_back(readAll(out));
        }
        // Files that could not be read come back as empty strings and would all be equal, so the
        // first image must have content before the comparisons mean anything.
        EXPECT_FALSE(images[0].empty());
        // The files are compared byte for byte, so the render and the PNG writer must both give
        // the same result each time; a random value or a time stamp in either would break this
        // test.
        EXPECT_EQ(images[1], images[0]);
        EXPECT_EQ(images[2], images[0]);
    }
}

} // namespace
