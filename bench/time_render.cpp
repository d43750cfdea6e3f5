// Times the stages of one render:
//   time_render SCENE SIZE THREADS [loop] [shadows] [samples N] [repeat N] [OUT_PREFIX]
//
// Reads the scene (the meshes and their hierarchies with it, and the scene hierarchy),
// reads each mesh's file again on its own to time the reading and the vertex normals,
// builds each mesh's hierarchy and then the scene hierarchy once more on their own to time
// the build, renders SIZE x SIZE pixels on THREADS threads (0: all), and writes the colour,
// depth and normals images as OUT_PREFIX{color,depth,normals}.bmp when a prefix is given.
// With "loop" every group tests all its objects and every mesh all its faces instead;
// "shadows" and "samples N" render as -shadows and -samples N do. Prints one line of
// figures per stage; rays count primary and shadow rays. The trace's figure includes making
// the views of the ray origins (the camera's, for one); a last line times the same render
// again, with the views made, for the rays' own work (not with "loop"): with "repeat N" that
// render is run N times and the median run (by wall time) is printed, which also gives a
// profiler a long stretch of the rays' own work.

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ByteImage.h"
#include "Group.h"
#include "Mesh.h"
#include "MeshBVH.h"
#include "Renderer.h"
#include "SceneBVH.h"
#include "SceneParser.h"
#include "SceneWalk.h"
#include "Transform.h"

namespace {

// Drops the lines: the meshes are read again only to be timed.
struct QuietReporter : Reporter {
    void line(StopStream, const std::string&) override {}
};

// Processor time of the whole process, all threads: on a machine shared with other work it
// tells what the stage cost better than the wall time does.
double processorTime()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One mesh for each file: blocks naming the same file share its lists and hierarchy.
void collectMeshes(Object3D* object, std::vector<Mesh*>& meshes)
{
    std::set<const void*> seen;
    forEachShape(object, [&](Object3D* shape) {
        auto* mesh = dynamic_cast<Mesh*>(shape);
        if (mesh && seen.insert(&mesh->getVertices()).second) meshes.push_back(mesh);
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: time_render SCENE SIZE THREADS [loop] [shadows] [samples N] "
                             "[repeat N] [OUT_PREFIX]\n");
        return 2;
    }
    const int size = std::atoi(argv[2]);
    const int threads = renderThreads(std::atoi(argv[3]));
    bool loop = false;
    int repeat = 1;
    std::string prefix;
    RayCounts counts;
    RenderOptions options;
    options.counts = &counts;
    for (int k = 4; k < argc; ++k) {
        if (std::string(argv[k]) == "loop")
            loop = true;
        else if (std::string(argv[k]) == "shadows")
            options.shadows = true;
        else if (std::string(argv[k]) == "samples" && k + 1 < argc)
            options.samples = std::atoi(argv[++k]);
        else if (std::string(argv[k]) == "repeat" && k + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++k]));
        else
            prefix = argv[k];
    }

    double t0 = now();
    Scene scene = SceneParser::read(argv[1]);
    const double load = now() - t0;

    std::vector<Mesh*> meshes;
    collectMeshes(scene.getGroup(), meshes);
    QuietReporter quiet;
    long long faces = 0;
    std::size_t hierarchy_bytes = 0;
    // Loading is reading the text, the vertex normals and the hierarchy; the last two are
    // timed again on their own so that the reading is left.
    // Each mesh's file read again on its own, five times (medians: a busy machine blurs
    // single runs): the text into the lists, then the vertex normals.
    double read = 0, vertex_normals = 0, read_bytes = 0;
    for (Mesh* m : meshes) {
        if (m->fileName().empty()) continue;
        std::vector<double> lists, sums;
        for (int k = 0; k < 5; ++k) {
            t0 = now();
            std::unique_ptr<Mesh> again = Mesh::readLists(m->fileName().c_str(), quiet);
            const double both = now() - t0;
            t0 = now();
            again->compute_norm();
            sums.push_back(now() - t0);
            lists.push_back(both - sums.back());
        }
        std::sort(lists.begin(), lists.end());
        std::sort(sums.begin(), sums.end());
        read += lists[2];
        vertex_normals += sums[2];
        struct stat st;
        if (::stat(m->fileName().c_str(), &st) == 0) read_bytes += double(st.st_size);
    }
    t0 = now();
    const double build_cpu0 = processorTime();
    for (Mesh* m : meshes) {
        faces += static_cast<long long>(m->getTriangles().size());
        m->buildHierarchy();
        if (m->hierarchy()) hierarchy_bytes += m->hierarchy()->memoryBytes();
    }
    const double mesh_build = now() - t0;
    const double mesh_build_cpu = processorTime() - build_cpu0;
    t0 = now();
    if (scene.getGroup()) scene.getGroup()->buildHierarchy();
    const double scene_build = now() - t0;
    const double build = mesh_build + scene_build;
    if (loop) {
        for (Mesh* m : meshes)
            m->dropHierarchy();
        if (scene.getGroup()) scene.getGroup()->dropHierarchy();
    }
    const SceneBVH* top = scene.getGroup() ? scene.getGroup()->hierarchy() : nullptr;

    ByteImage color(size, size), depth(size, size), normals(size, size);
    t0 = now();
    const double cpu0 = processorTime();
    renderScene(scene, 2.0f, 4.5f, color, &depth, &normals, {}, threads, options);
    const double trace = now() - t0;
    const double trace_cpu = processorTime() - cpu0;
    // The meshes' views of ray origins made (a view given back past the budget of those kept
    // is made again when its origin comes back).
    const auto viewsMade = [&](bool again) {
        std::size_t n = 0;
        for (const Mesh* m : meshes)
            if (m->hierarchy())
                n += again ? m->hierarchy()->viewsMadeAgain() : m->hierarchy()->viewsMade();
        return n;
    };
    const std::size_t made = viewsMade(false), made_again = viewsMade(true);
    // The same render again: the views of the ray origins are made by now, so this is the
    // rays' own work (the counts are of the first render alone). Not for the slow loop.
    double rays_alone = 0, rays_alone_cpu = 0;
    if (!loop) {
        RenderOptions again = options;
        again.counts = nullptr;
        std::vector<std::pair<double, double>> runs; // wall, processor
        for (int k = 0; k < repeat; ++k) {
            t0 = now();
            const double again_cpu0 = processorTime();
            renderScene(scene, 2.0f, 4.5f, color, &depth, &normals, {}, threads, again);
            runs.emplace_back(now() - t0, processorTime() - again_cpu0);
        }
        std::sort(runs.begin(), runs.end());
        rays_alone = runs[runs.size() / 2].first;
        rays_alone_cpu = runs[runs.size() / 2].second;
    }

    double write = 0;
    if (!prefix.empty()) {
        t0 = now();
        color.SaveImage((prefix + "color.bmp").c_str());
        depth.SaveImage((prefix + "depth.bmp").c_str());
        normals.SaveImage((prefix + "normals.bmp").c_str());
        write = now() - t0;
    }

    const double primary = double(counts.primary.load());
    const double shadow = double(counts.shadow.load());
    const double rays = primary + shadow;
    std::printf("faces %lld  scene load %.3f s  read %.3f s (%.0f MB/s)  normals %.3f s  build "
                "%.3f s (meshes %.3f s, %.3f processor s; scene %.3f s)  hierarchy %.1f MB (%.1f "
                "B/face)\n",
                faces, load, read, read > 0 ? read_bytes / read / 1e6 : 0.0, vertex_normals, build,
                mesh_build, mesh_build_cpu, scene_build, hierarchy_bytes / 1e6,
                faces ? double(hierarchy_bytes) / faces : 0.0);
    if (top)
        std::printf("scene hierarchy: %zu objects, %zu in the tree, %zu views, at most %zu "
                    "tested by every ray\n",
                    top->leafCount(), top->boundedCount(), top->viewCount(),
                    top->mostTestedAlways());
    std::printf("%s on %d thread%s: trace %.3f s (%.3f processor s)  %.0f primary + %.0f shadow "
                "rays  %.2f M rays/s total  %.2f M rays/s per thread  (%.2f M per processor "
                "second)  write %.3f s\n",
                loop ? "loop (no hierarchies)" : "hierarchy", threads, threads == 1 ? "" : "s",
                trace, trace_cpu, primary, shadow, rays / trace / 1e6, rays / trace / 1e6 / threads,
                rays / trace_cpu / 1e6, write);
    if (!loop) {
        const std::size_t remade = viewsMade(false) - made;
        std::printf("mesh views made: %zu (%zu of them again, given back before), %zu more in "
                    "the render again\n",
                    made, made_again, remade);
        // Views given back past the budget are made again in the second render, so its time
        // is then not the rays' alone: say so rather than print a figure that misleads.
        std::printf("%s: %.3f s (%.3f processor s)  %.2f M rays/s total  %.2f M rays/s per "
                    "thread\n",
                    remade ? "the same render again (with the views made again in it)"
                           : "rays alone (the same render again, views made)",
                    rays_alone, rays_alone_cpu, rays / rays_alone / 1e6,
                    rays / rays_alone / 1e6 / threads);
    }
    return 0;
}
