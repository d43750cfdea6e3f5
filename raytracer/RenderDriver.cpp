#include "RenderDriver.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "Image.h"
#include "Renderer.h"
#include "SceneParser.h"
#include "Stop.h"

namespace {

const char* const kUsage =
    "Usage: raytracer -input scene.txt -size width height -output image.bmp\n"
    "                 [-depth near far depth.bmp] [-normals normals.bmp]\n"
    "  -input   scene description file (its name ends in .txt)\n"
    "  -size    image width and height in pixels, each 1 or more\n"
    "  -output  colour image file (.bmp or .tga)\n"
    "  -depth   depth range near far, then the depth image file (.bmp or .tga)\n"
    "  -normals normals image file (.bmp or .tga)";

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
    bool has_input = false;
    bool has_output = false;
    bool depth_wanted = false;
    bool normals_wanted = false;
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

float toFloat(const char* text) { return static_cast<float>(std::strtod(text, nullptr)); }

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
    auto checkName = [](const std::string& name, const char* what) {
        if (!Image::CanSave(name.c_str())) {
            stop("raytracer: cannot write " + std::string(what) + " image '" + name +
                 "': the name must end in .bmp or .tga");
        }
    };
    checkName(o.output, "colour");
    if (o.depth_wanted) checkName(o.depth_name, "depth");
    if (o.normals_wanted) checkName(o.normals_name, "normals");
}

int run(int argc, char** argv)
{
    // Echo every argument before anything else.
    for (int k = 1; k < argc; ++k) {
        std::printf("Argument %d is: %s\n", k, argv[k]);
        std::fflush(stdout);
    }

    const Options o = scanOptions(argc, argv);
    checkOptions(o);

    SceneParser scene(o.input.c_str());
    Image color(o.width, o.height);
    Image depth(o.width, o.height);
    Image normals(o.width, o.height);

    // A progress bar and a timing line for a person watching; silence when piped.
    const bool on_terminal = isatty(fileno(stderr)) != 0;
    const auto start = std::chrono::steady_clock::now();
    int shown = -1;
    auto progress = [&](int done, int rows) {
        const int percent = static_cast<int>(100LL * done / rows);
        if (percent == shown) return;
        shown = percent;
        std::fprintf(stderr, "\rrendering [%-50s] %3d%%", std::string(percent / 2, '#').c_str(),
                     percent);
        std::fflush(stderr);
    };
    renderScene(scene, o.near, o.far, color, depth, normals,
                on_terminal ? std::function<void(int, int)>(progress) : nullptr);
    if (on_terminal) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "\nrendered %d x %d pixels in %.2f s\n", o.width, o.height, seconds);
    }

    // The colour image always, then the depth and normals images when asked for.
    // A file that cannot be written stops inside the writer.
    color.SaveImage(o.output.c_str());
    if (o.depth_wanted) depth.SaveImage(o.depth_name.c_str());
    if (o.normals_wanted) normals.SaveImage(o.normals_name.c_str());
    return 0;
}

}  // namespace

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
