// The triangle test, the mesh hierarchy's traversal against the face-by-face loop, and the
// costs of reading an OBJ text and building the hierarchy, on the bumpy sphere of
// MeshGenerator.h. Rays come from one camera position, as a render's primary rays do.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Hit.h"
#include "Mesh.h"
#include "MeshGenerator.h"
#include "Ray.h"
#include "Triangle.h"

namespace {

// One mesh per size, read once and kept for all benchmarks.
Mesh& meshOf(long faces)
{
    static std::map<long, std::unique_ptr<Mesh>> meshes;
    auto& slot = meshes[faces];
    if (!slot) {
        const meshgen::Surface s = meshgen::bumpySphere(meshgen::subdivisionFor(faces));
        slot = Mesh::fromText(meshgen::objText(s), "bench.obj", nullptr);
    }
    return *slot;
}

// Unit-length rays from a camera 3.3 units from the centre, spread over the sphere and a
// little beyond it, so some miss.
std::vector<Ray> cameraRays(int count)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> spread(-0.42f, 0.42f);
    const Vector3f origin(0.4f, 0.9f, 3.1f);
    std::vector<Ray> rays;
    for (int k = 0; k < count; ++k) {
        const Vector3f target(spread(rng) * 3, spread(rng) * 3, 0);
        rays.emplace_back(origin, (target - origin).normalized());
    }
    return rays;
}

void BM_TriangleTest(benchmark::State& state)
{
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-1, 1);
    struct Case {
        Vector3f a, b, c;
        Ray ray;
    };
    std::vector<Case> cases;
    for (int k = 0; k < 256; ++k) {
        const Vector3f a(u(rng), u(rng), 0), b(u(rng), u(rng), 0.1f), c(u(rng), u(rng), -0.1f);
        cases.push_back(Case{a, b, c,
                             Ray(Vector3f(u(rng), u(rng), 3),
                                 Vector3f(0.1f * u(rng), 0.1f * u(rng), -1).normalized())});
    }
    const Vector3f n(0, 0, 1);
    std::size_t k = 0, hits = 0;
    for (auto _ : state) {
        const Case& c = cases[k++ & 255];
        Hit h;
        hits += intersectTriangle(c.a, c.b, c.c, n, n, n, nullptr, nullptr, c.ray, h, 0);
    }
    benchmark::DoNotOptimize(hits);
    state.counters["hit share"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_TriangleTest);

void BM_Hierarchy(benchmark::State& state)
{
    Mesh& mesh = meshOf(state.range(0));
    const std::vector<Ray> rays = cameraRays(1 << 16);
    std::size_t k = 0, hits = 0;
    for (auto _ : state) {
        Hit h;
        hits += mesh.intersect(rays[k++ & 0xffff], h, 0);
    }
    benchmark::DoNotOptimize(hits);
    state.counters["rays/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Hierarchy)->Arg(10000)->Arg(100000)->Arg(1000000);

// Making the view of the camera's origin (the first ray from it makes it, on all threads): the
// fixed cost of every render of one camera. The hierarchy is built again, untimed, before each.
// Wall time, with the processor time of all threads beside it.
void BM_CameraView(benchmark::State& state)
{
    Mesh& mesh = meshOf(state.range(0));
    const Ray ray = cameraRays(1)[0];
    for (auto _ : state) {
        state.PauseTiming();
        mesh.buildHierarchy();
        state.ResumeTiming();
        Hit h;
        benchmark::DoNotOptimize(mesh.intersect(ray, h, 0));
    }
}
BENCHMARK(BM_CameraView)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_FaceByFace(benchmark::State& state)
{
    Mesh& mesh = meshOf(state.range(0));
    const std::vector<Ray> rays = cameraRays(1 << 10);
    std::size_t k = 0, hits = 0;
    for (auto _ : state) {
        Hit h;
        hits += mesh.intersectEachFace(rays[k++ & 0x3ff], h, 0);
    }
    benchmark::DoNotOptimize(hits);
    state.counters["rays/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FaceByFace)->Arg(10000);

// Reading includes the vertex normals and the hierarchy; the build alone is timed below.
void BM_ReadObj(benchmark::State& state)
{
    const std::string text =
        meshgen::objText(meshgen::bumpySphere(meshgen::subdivisionFor(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(Mesh::fromText(text, "bench.obj", nullptr));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadObj)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_BuildHierarchy(benchmark::State& state)
{
    Mesh& mesh = meshOf(state.range(0));
    for (auto _ : state)
        mesh.buildHierarchy();
    state.counters["faces/s"] = benchmark::Counter(
        double(state.iterations() * mesh.getTriangles().size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildHierarchy)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
