#include "RenderDriver.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "Group.h"
#include "Image.h"
#include "Mesh.h"
#include "ProgressBar.h"
#include "Renderer.h"
#include "SceneParser.h"
#include "SceneWalk.h"
#include "Stop.h"
#include "ToolkitVersion.h"
#include "Transform.h"
#include "Triangle.h"

namespace {

const char* const kUsage =
    "Usage: raytracer -input scene.txt -size width height -output image.png\n"
    "                 [-depth near far depth.png] [-normals normals.png] [-threads N]\n"
    "       raytracer -help | -version\n"
    "\n"
    "Renders a scene description file into a colour image and, when asked, a depth image\n"
    "and a normals image. Each image's format follows its name: .bmp, .tga, .png or .ppm.\n"
    "\n"
    "Options:\n"
    "  -input FILE           scene description file (its name ends in .txt); meshes and\n"
    "                        textures it names are also looked for next to it\n"
    "                          example: -input scenes/demo.txt\n"
    "  -size WIDTH HEIGHT    image size in pixels, each 1 or more, at most 100000000\n"
    "                        pixels in all\n"
    "                          example: -size 640 480\n"
    "  -output FILE          colour image file\n"
    "                          example: -output demo.png\n"
    "  -depth NEAR FAR FILE  depth image: white up to distance NEAR, black from FAR on\n"
    "                          example: -depth 8 18 depth.png\n"
    "  -normals FILE         normals image: |x|, |y|, |z| of each normal as red, green, blue\n"
    "                          example: -normals normals.png\n"
    "  -threads N            render on N threads (1 or more); the images are the same for\n"
    "                        every N; default: one per hardware thread\n"
    "                          example: -threads 4\n"
    "  -help, --help, -h     print this text on standard output and exit\n"
    "                          example: raytracer -help\n"
    "  -version, --version   print the version on standard output and exit\n"
    "                          example: raytracer --version\n"
    "\n"
    "Example:\n"
    "  raytracer -input scenes/demo.txt -size 512 512 -output demo.png -normals normals.png";

[[noreturn]] void usageError(const std::string& problem)
{
    stop("raytracer: " + problem + "\n" + kUsage);
}

// What the command line asks for.
struct Options {
    std::string input;
    std::string output;
    std::string depth_name;
    std::string normals_name;
    int width = 0;
    int height = 0;
    float near = 0.0f;
    float far = 0.0f;
    int threads = 0; // 0: one per hardware thread
    bool has_input = false;
    bool has_output = false;
    bool depth_wanted = false;
    bool normals_wanted = false;
    bool threads_given = false;
};

// Like atoi (leading digits with an optional sign, 0 without any), but saturating instead of
// overflowing.
int toInt(const char* text)
{
    errno = 0;
    const long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

float toFloat(const char* text)
{
    return static_cast<float>(std::strtod(text, nullptr));
}

// Every argument is compared with every option name, operands included: an operand that
// spells an option is taken as that option too. A later option overwrites an earlier one.
Options scanOptions(int argc, char** argv)
{
    Options o;
    for (int k = 0; k < argc; ++k) {
        const std::string arg = argv[k];
        auto need = [&](int operands) {
            if (k + operands >= argc) {
                usageError("option " + arg + " needs " + std::to_string(operands) +
                           (operands == 1 ? " operand" : " operands"));
            }
        };
        if (arg == "-input") {
            need(1);
            o.input = argv[k + 1];
            o.has_input = true;
        } else if (arg == "-size") {
            need(2);
            o.width = toInt(argv[k + 1]);
            o.height = toInt(argv[k + 2]);
        } else if (arg == "-output") {
            need(1);
            o.output = argv[k + 1];
            o.has_output = true;
        } else if (arg == "-depth") {
            need(3);
            o.near = toFloat(argv[k + 1]);
            o.far = toFloat(argv[k + 2]);
            o.depth_name = argv[k + 3];
            o.depth_wanted = true;
        } else if (arg == "-normals") {
            need(1);
            o.normals_name = argv[k + 1];
            o.normals_wanted = true;
        } else if (arg == "-threads") {
            need(1);
            o.threads = toInt(argv[k + 1]);
            o.threads_given = true;
        }
    }
    return o;
}

// Refuses, before any work, a command line that cannot give a complete run.
void checkOptions(const Options& o)
{
    if (!o.has_input) usageError("no scene file given (-input)");
    if (!o.has_output) usageError("no output image given (-output)");
    if (o.width < 1 || o.height < 1) {
        usageError("image size " + std::to_string(o.width) + " x " + std::to_string(o.height) +
                   " is not at least 1 x 1 (-size)");
    }
    if (static_cast<long long>(o.width) * o.height > kMaxImagePixels) {
        usageError("image size " + std::to_string(o.width) + " x " + std::to_string(o.height) +
                   " is more than " + std::to_string(kMaxImagePixels) + " pixels (-size)");
    }
    if (o.threads_given && o.threads < 1) {
        usageError("thread count " + std::to_string(o.threads) + " is not at least 1 (-threads)");
    }
    auto checkName = [&o](const std::string& name, const char* what) {
        if (!Image::CanSave(name.c_str())) {
            stop("raytracer: cannot write " + std::string(what) + " image '" + name +
                 "': the name must end in " + Image::SupportedExtensions());
        }
        // Found now, not after the whole render.
        const int side = Image::MaxSide(name.c_str());
        if (o.width > side || o.height > side) {
            stop("raytracer: cannot write " + std::string(what) + " image '" + name +
                 "': its format holds at most " + std::to_string(side) + " pixels a side");
        }
    };
    checkName(o.output, "colour");
    if (o.depth_wanted) checkName(o.depth_name, "depth");
    if (o.normals_wanted) checkName(o.normals_name, "normals");
}

bool asksForHelp(int argc, char** argv)
{
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "-help" || arg == "--help" || arg == "-h") return true;
    }
    return false;
}

bool asksForVersion(int argc, char** argv)
{
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "-version" || arg == "--version") return true;
    }
    return false;
}

// Width of the terminal on standard error; 80 when it cannot be told.
int terminalColumns()
{
    winsize size{};
    if (ioctl(fileno(stderr), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Primitives and triangles in the tree, for the summary line: groups and transforms only
// hold other objects, a mesh is one object with all its faces.
struct SceneCount {
    long long objects = 0;
    long long triangles = 0;
};

SceneCount countObjects(const Object3D* root)
{
    SceneCount count;
    forEachShape(root, [&count](const Object3D* object) {
        ++count.objects;
        if (auto* mesh = dynamic_cast<const Mesh*>(object)) {
            count.triangles += static_cast<long long>(mesh->getTriangles().size());
        } else if (dynamic_cast<const Triangle*>(object) != nullptr) {
            ++count.triangles;
        }
    });
    return count;
}

std::string summaryLine(int width, int height, const SceneCount& count, double seconds)
{
    const double rays = double(width) * double(height); // one primary ray per pixel
    char text[200];
    std::snprintf(text, sizeof text,
                  "rendered %d x %d pixels, %lld object%s, %lld triangle%s in %.2f s "
                  "(%.0f rays/s)",
                  width, height, count.objects, count.objects == 1 ? "" : "s", count.triangles,
                  count.triangles == 1 ? "" : "s", seconds, rays / std::max(seconds, 1e-6));
    return text;
}

int run(int argc, char** argv)
{
    // Echo every argument before anything else.
    for (int k = 1; k < argc; ++k) {
        std::printf("Argument %d is: %s\n", k, argv[k]);
        std::fflush(stdout);
    }

    // Asking for help anywhere on the line wins over everything else on it.
    if (asksForHelp(argc, argv)) {
        std::printf("%s\n", kUsage);
        std::fflush(stdout);
        return 0;
    }
    // Then the version, the same way: nothing else on the line is looked at.
    if (asksForVersion(argc, argv)) {
        std::printf("raytracer %s\n", kToolkitVersion);
        std::fflush(stdout);
        return 0;
    }

    const Options o = scanOptions(argc, argv);
    checkOptions(o);

    const Scene scene = SceneParser::read(o.input.c_str());
    Image color(o.width, o.height);
    Image depth(o.width, o.height);
    Image normals(o.width, o.height);

    // A progress bar and a summary line for a person watching; silence when piped.
    std::unique_ptr<ProgressBar> bar;
    if (isatty(fileno(stderr)) != 0) bar = std::make_unique<ProgressBar>(stderr, terminalColumns);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::function<void(int, int)> progress;
    if (bar) {
        bar->update(0, o.height, 0.0);
        progress = [&](int done, int rows) { bar->update(done, rows, elapsed()); };
    }
    try {
        renderScene(scene, o.near, o.far, color, depth, normals, progress, o.threads);
    } catch (...) {
        if (bar) bar->clear();
        throw;
    }
    if (bar) {
        const double seconds = elapsed();
        const SceneCount count = countObjects(scene.getGroup());
        bar->finish(summaryLine(o.width, o.height, count, seconds));
    }

    // The colour image always, then the depth and normals images when asked for.
    // A file that cannot be written stops inside the writer.
    color.SaveImage(o.output.c_str());
    if (o.depth_wanted) depth.SaveImage(o.depth_name.c_str());
    if (o.normals_wanted) normals.SaveImage(o.normals_name.c_str());
    return 0;
}

} // namespace

int runRaytracer(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const Stop& s) {
        return reportStop(s);
    } catch (const std::bad_alloc&) {
        return reportStop(Stop{"raytracer: out of memory", StopStream::Err, 1});
    } catch (const std::exception& e) {
        // Containers refuse sizes they cannot hold (an absurd -size, for one).
        return reportStop(Stop{std::string("raytracer: ") + e.what(), StopStream::Err, 1});
    }
}
