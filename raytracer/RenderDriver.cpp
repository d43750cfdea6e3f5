#include "RenderDriver.h"

#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AtomicFile.h"
#include "ByteImage.h"
#include "Group.h"
#include "Image.h"
#include "ImageWriters.h"
#include "Mesh.h"
#include "ProgressBar.h"
#include "Renderer.h"
#include "SceneParser.h"
#include "SceneWalk.h"
#include "Spelling.h"
#include "Stop.h"
#include "ThreadPool.h"
#include "ToolkitVersion.h"
#include "Transform.h"
#include "Triangle.h"

namespace {

const char* const kUsage =
    "Usage: raytracer -input scene.txt -size width height -output image.png\n"
    "                 [-depth near far depth.png] [-normals normals.png] [-threads N]\n"
    "                 [-shadows] [-samples N] [-twosided]\n"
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
    "  -shadows              a light lights a point only when nothing lies between them\n"
    "                          example: -shadows\n"
    "  -samples N            N x N rays per pixel on a regular grid (1 to 16), colour,\n"
    "                        depth and normal averaged: smooth edges; default 1\n"
    "                          example: -samples 3\n"
    "  -twosided             light surfaces from both sides: a normal pointing away from\n"
    "                        the viewer is turned toward it first\n"
    "                          example: -twosided\n"
    "  -help, --help, -h     print this text on standard output and exit\n"
    "                          example: raytracer -help\n"
    "  -version, --version   print the version on standard output and exit\n"
    "                          example: raytracer --version\n"
    "\n"
    "Examples:\n"
    "  raytracer -input scenes/demo.txt -size 512 512 -output demo.png -normals normals.png\n"
    "  raytracer -input scenes/showcase.txt -size 512 512 -output showcase.png -shadows\n"
    "            -samples 3 -twosided";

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
    bool shadows = false;
    bool two_sided = false;
    int samples = 1;
};

// How an operand is read: a name as it stands, or a number that must be one in full.
enum class OperandKind { Name, WholeNumber, Number };

struct Operand {
    const char* name; // for messages: "-size height"
    OperandKind kind;
};

// One operand as read from the command line.
struct OperandValue {
    std::string text;
    int whole = 0;
    float number = 0.0f;
};
using Operands = std::vector<OperandValue>;

struct OptionRule {
    const char* name;
    std::vector<Operand> operands;
    void (*apply)(Options&, const Operands&);
};

// Every option the program knows, with its operands; one entry each.
const std::vector<OptionRule>& optionTable()
{
    using K = OperandKind;
    static const std::vector<OptionRule> table = {
        {"-input",
         {{"scene file", K::Name}},
         [](Options& o, const Operands& v) {
             o.input = v[0].text;
             o.has_input = true;
         }},
        {"-size",
         {{"width", K::WholeNumber}, {"height", K::WholeNumber}},
         [](Options& o, const Operands& v) {
             o.width = v[0].whole;
             o.height = v[1].whole;
         }},
        {"-output",
         {{"file", K::Name}},
         [](Options& o, const Operands& v) {
             o.output = v[0].text;
             o.has_output = true;
         }},
        {"-depth",
         {{"near", K::Number}, {"far", K::Number}, {"file", K::Name}},
         [](Options& o, const Operands& v) {
             o.near = v[0].number;
             o.far = v[1].number;
             o.depth_name = v[2].text;
             o.depth_wanted = true;
         }},
        {"-normals",
         {{"file", K::Name}},
         [](Options& o, const Operands& v) {
             o.normals_name = v[0].text;
             o.normals_wanted = true;
         }},
        {"-threads",
         {{"N", K::WholeNumber}},
         [](Options& o, const Operands& v) {
             o.threads = v[0].whole;
             o.threads_given = true;
         }},
        {"-shadows", {}, [](Options& o, const Operands&) { o.shadows = true; }},
        {"-samples",
         {{"N", K::WholeNumber}},
         [](Options& o, const Operands& v) { o.samples = v[0].whole; }},
        {"-twosided", {}, [](Options& o, const Operands&) { o.two_sided = true; }},
    };
    return table;
}

// Options that end the run at once, looked for before the scan; named for suggestions.
const char* const kStandaloneNames[] = {"-help", "--help", "-h", "-version", "--version"};

// An optional sign and decimal digits, nothing else (leading zeros are fine); values beyond
// int saturate, so that the range checks name them.
bool readWholeNumber(const std::string& text, int& value)
{
    std::size_t k = text.size() > 1 && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (k == text.size()) return false;
    long long v = 0;
    for (std::size_t i = k; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        v = std::min<long long>(v * 10 + (text[i] - '0'), 1LL << 40);
    }
    if (text[0] == '-') v = -v;
    value = static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
    return true;
}

// A finite number in any form strtod reads, taking the whole operand.
bool readNumber(const std::string& text, float& value)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v) || !std::isfinite(static_cast<float>(v))) return false;
    value = static_cast<float>(v);
    return true;
}

// Every argument is compared with every option name, operands included: an operand that
// spells an option is taken as that option too. A later option overwrites an earlier one.
// An argument that looks like an option (a '-' and more) but is none is refused, unless an
// option before it takes it as an operand.
Options scanOptions(int argc, char** argv)
{
    Options o;
    int operands_until = 0; // arguments up to this index are some option's operands
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        const OptionRule* option = nullptr;
        for (const OptionRule& candidate : optionTable()) {
            if (arg == candidate.name) option = &candidate;
        }
        if (option == nullptr) {
            const bool looks_like_option = arg.size() > 1 && arg[0] == '-';
            if (looks_like_option && k > operands_until) {
                std::vector<std::string> names(std::begin(kStandaloneNames),
                                               std::end(kStandaloneNames));
                for (const OptionRule& known : optionTable())
                    names.push_back(known.name);
                usageError("unknown option '" + arg + "'" + didYouMean(arg, names));
            }
            continue;
        }

        const int n = static_cast<int>(option->operands.size());
        if (k + n >= argc) {
            usageError("option " + arg + " needs " + std::to_string(n) +
                       (n == 1 ? " operand" : " operands"));
        }
        Operands values(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const Operand& operand = option->operands[static_cast<std::size_t>(i)];
            OperandValue& v = values[static_cast<std::size_t>(i)];
            v.text = argv[k + 1 + i];
            const std::string what = "'" + v.text + "' (" + arg + " " + operand.name + ")";
            if (operand.kind == OperandKind::WholeNumber && !readWholeNumber(v.text, v.whole))
                usageError(what + " is not a whole number");
            if (operand.kind == OperandKind::Number && !readNumber(v.text, v.number))
                usageError(what + " is not a finite number");
        }
        option->apply(o, values);
        operands_until = std::max(operands_until, k + n);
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
    if (o.samples < 1 || o.samples > kMaxSamples) {
        usageError("sample count " + std::to_string(o.samples) + " is not between 1 and " +
                   std::to_string(kMaxSamples) + " (-samples)");
    }

    // Every image name is checked now, not after the whole render: its ending, its format's
    // size limit and whether its folder takes the file, in that order.
    struct Wanted {
        const std::string& name;
        const char* what;
    };
    std::vector<Wanted> images = {{o.output, "colour"}};
    if (o.depth_wanted) images.push_back({o.depth_name, "depth"});
    if (o.normals_wanted) images.push_back({o.normals_name, "normals"});
    for (const Wanted& image : images) {
        const std::string refused =
            "raytracer: cannot write " + std::string(image.what) + " image '" + image.name + "': ";
        if (!Image::CanSave(image.name.c_str())) {
            stop(refused + "the name must end in " + Image::SupportedExtensions());
        }
        const int side = Image::MaxSide(image.name.c_str());
        if (o.width > side || o.height > side) {
            stop(refused + "its format holds at most " + std::to_string(side) + " pixels a side");
        }
        const std::string why = AtomicFile::whyNotWritable(image.name);
        if (!why.empty()) stop(refused + why);
    }

    // One file cannot hold two images: the later one would silently replace the earlier.
    for (std::size_t i = 0; i < images.size(); ++i) {
        for (std::size_t j = i + 1; j < images.size(); ++j) {
            if (AtomicFile::identity(images[i].name) != AtomicFile::identity(images[j].name))
                continue;
            stop("raytracer: the " + std::string(images[i].what) + " image '" + images[i].name +
                 "' and the " + images[j].what + " image '" + images[j].name +
                 "' are the same file; give each image a name of its own");
        }
    }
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

// rays: primary and shadow rays together.
std::string summaryLine(int width, int height, const SceneCount& count, double seconds, double rays)
{
    char text[200];
    std::snprintf(text, sizeof text,
                  "rendered %d x %d pixels, %lld object%s, %lld triangle%s in %.2f s "
                  "(%.0f rays/s)",
                  width, height, count.objects, count.objects == 1 ? "" : "s", count.triangles,
                  count.triangles == 1 ? "" : "s", seconds, rays / std::max(seconds, 1e-6));
    return text;
}

// The rows of a render in progress, for writers that start before it ends: a writer asks
// for a row and waits until the render has completed it (and every row before it in the
// render's order). When the render stops short, waiting writers give up with an exception.
class RenderedRows {
  public:
    RenderedRows(int height, bool top_first) : height(height), top_first(top_first) {}

    // Every one of the first count rows of the render's order is done. Writers waiting for
    // one of them are woken, at most once every 16 rows (waking them costs more than a row).
    void complete(int count)
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            done.store(count);
            wake = lowest_awaited < count && (count >= woken + 16 || count == height);
            if (wake) {
                lowest_awaited = INT_MAX;
                woken = count;
            }
        }
        if (wake) changed.notify_all();
    }

    // The render ends without the rest of its rows.
    void abandon()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            abandoned = true;
        }
        changed.notify_all();
    }

    // Waits until row y (from the bottom) is rendered.
    void wait(int y)
    {
        const int k = top_first ? height - 1 - y : y; // its place in the render's order
        if (k < done.load()) return;
        std::unique_lock<std::mutex> lock(mutex);
        while (k >= done.load() && !abandoned) {
            lowest_awaited = std::min(lowest_awaited, k);
            changed.wait(lock);
        }
        if (k >= done.load()) throw std::runtime_error("the render stopped");
    }

  private:
    const int height;
    const bool top_first;
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<int> done{0};
    int lowest_awaited = INT_MAX; // the first row a writer waits for
    int woken = 0;                // the count when writers were last woken
    bool abandoned = false;
};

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

    // Held so that it can be freed as soon as the render is done (below).
    std::optional<Scene> read_scene(SceneParser::read(o.input.c_str(), Reporter::standard()));
    const Scene& scene = *read_scene;
    // Only the images asked for, each held as the bytes of its file.
    ByteImage color(o.width, o.height);
    std::unique_ptr<ByteImage> depth, normals;
    if (o.depth_wanted) depth = std::make_unique<ByteImage>(o.width, o.height);
    if (o.normals_wanted) normals = std::make_unique<ByteImage>(o.width, o.height);

    // A progress bar and a summary line for a person watching; silence when piped.
    std::unique_ptr<ProgressBar> bar;
    if (isatty(fileno(stderr)) != 0) bar = std::make_unique<ProgressBar>(stderr, terminalColumns);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    RayCounts counts;
    RenderOptions rendering;
    rendering.shadows = o.shadows;
    rendering.two_sided = o.two_sided;
    rendering.samples = o.samples;
    rendering.counts = &counts;
    std::function<void(int, int)> progress;
    if (bar) {
        bar->update(0, o.height, 0.0);
        progress = [&](int done, int rows) { bar->update(done, rows, elapsed()); };
    }

    // The colour image always, the depth and normals images when asked for, each written on
    // a thread of its own while the render goes on: each writer takes the rows in its file's
    // order as soon as they are rendered, and the rows are rendered in the order most of the
    // files hold them (the colour image's on a tie). A file that cannot be written stops
    // inside its writer; of several such, the first in that order is reported.
    std::vector<std::pair<ByteImage*, const std::string*>> writes = {{&color, &o.output}};
    if (depth) writes.push_back({depth.get(), &o.depth_name});
    if (normals) writes.push_back({normals.get(), &o.normals_name});
    std::size_t top_first = 0;
    for (const auto& w : writes)
        top_first += Image::TopRowFirst(w.second->c_str()) ? 1 : 0;
    rendering.top_first = 2 * top_first > writes.size() ||
                          (2 * top_first == writes.size() && Image::TopRowFirst(o.output.c_str()));
    RenderedRows rendered(o.height, rendering.top_first);
    rendering.rows_complete = [&rendered](int count) { rendered.complete(count); };
    std::vector<std::exception_ptr> faults(writes.size());
    auto write = [&](std::size_t k) {
        try {
            // The writer's loops wait for rows: they must not take the render's threads.
            ThreadPool::Waiting waiting;
            PixelRows rows = writes[k].first->rows();
            rows.pack = [&rendered, pack = rows.pack](int y, Channels order, unsigned char* out) {
                rendered.wait(y);
                pack(y, order, out);
            };
            Image::SaveRows(writes[k].second->c_str(), rows);
        } catch (...) {
            faults[k] = std::current_exception();
        }
    };
    std::vector<std::thread> writers;
    std::vector<std::size_t> after_render; // images without a thread of their own
    // However this ends, no writer waits for rows any longer and every one has ended.
    struct EndWriters {
        RenderedRows& rendered;
        std::vector<std::thread>& writers;
        ~EndWriters()
        {
            rendered.abandon();
            for (std::thread& t : writers)
                t.join();
        }
    } end_writers{rendered, writers};
    for (std::size_t k = 0; k < writes.size(); ++k) {
        try {
            writers.emplace_back(write, k);
        } catch (...) {
            after_render.push_back(k);
        }
    }
    try {
        renderScene(scene, o.near, o.far, color, depth.get(), normals.get(), progress, o.threads,
                    rendering);
    } catch (Stop& s) {
        // A scene that cannot be rendered is named in the diagnosis; the writers give up and
        // leave no file.
        if (bar) bar->clear();
        if (s.location.empty() && !s.detail.empty()) s.location = o.input + ": " + s.detail;
        throw;
    } catch (...) {
        if (bar) bar->clear();
        throw;
    }
    if (bar) {
        const double seconds = elapsed();
        const SceneCount count = countObjects(scene.getGroup());
        bar->finish(summaryLine(o.width, o.height, count, seconds,
                                double(counts.primary.load() + counts.shadow.load())));
    }
    // The writers need only the images: the scene (a large mesh's lists and hierarchy, a
    // hundred MB and more, whose pages the system takes some milliseconds to take back) is
    // freed here while they write their last rows, not after them.
    read_scene.reset();
    for (std::size_t k : after_render)
        write(k);
    for (std::thread& t : writers)
        t.join();
    writers.clear();
    for (const std::exception_ptr& fault : faults)
        if (fault) std::rethrow_exception(fault);
    return 0;
}

} // namespace

int runRaytracer(int argc, char** argv)
{
#if defined(__GLIBC__)
    // Blocks from 128 kB up always come straight from the system and go back to it when freed.
    // By default the C library raises that bound to the size of each such block freed, after
    // which the reading's and the hierarchy build's many lists of a few hundred kB stay in the
    // threads' own heaps once freed: about 30 MB more at the peak for a million-face mesh.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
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
