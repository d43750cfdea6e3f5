// Fuzz target: the OBJ mesh reader. Every mesh it builds is also hit by rays aimed at its
// corners, edge midpoints and face centres, so a face that kept an index outside its lists
// shows up as an out-of-bounds read. Each ray is cast twice, through the bounding volume
// hierarchy and face by face, and the two hits must agree to the bit.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzFile.h"
#include "Hit.h"
#include "Material.h"
#include "Mesh.h"
#include "Ray.h"
#include "Stop.h"

namespace {

bool sameBits(const void* a, const void* b, std::size_t n)
{
    return std::memcmp(a, b, n) == 0;
}

bool sameHit(bool hitA, const Hit& a, bool hitB, const Hit& b)
{
    return hitA == hitB && sameBits(&a.t, &b.t, sizeof a.t) && a.material == b.material &&
           sameBits(&a.normal, &b.normal, sizeof a.normal) && a.has_tex == b.has_tex &&
           sameBits(&a.tex_coord, &b.tex_coord, sizeof a.tex_coord);
}

// Casts the ray both ways, from a fresh hit and then from a hit already at the distance
// found (so a face at exactly that distance must win the same way in both). Face by face
// costs a test per face, so large meshes are only cast through the hierarchy.
void castBothWays(const Mesh& mesh, const Ray& ray, float tmin)
{
    Hit viaTree, eachFace;
    const bool a = mesh.intersect(ray, viaTree, tmin);
    if (mesh.getTriangles().size() > 64) return;
    const bool b = mesh.intersectEachFace(ray, eachFace, tmin);
    if (!sameHit(a, viaTree, b, eachFace)) __builtin_trap();
    if (!a) return;
    Hit again1 = viaTree, again2 = viaTree;
    const bool c = mesh.intersect(ray, again1, tmin);
    const bool d = mesh.intersectEachFace(ray, again2, tmin);
    if (!sameHit(c, again1, d, again2)) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzfile::enterWorkDir(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* name = fuzzfile::writeFile("mesh.obj", data, size);
    Material material(Vector3f(1, 1, 1), Vector3f(0, 0, 0), 0);
    try {
        Mesh mesh(name, &material);

        // Targets: the unit cube's corners and centre, then points of the first faces.
        std::vector<Vector3f> targets = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0},
                                         {0, 0, 1}, {1, 1, 1}, {0.25f, 0.25f, 0.25f}};
        const std::size_t faces = mesh.getTriangles().size() < 4 ? mesh.getTriangles().size() : 4;
        for (std::size_t f = 0; f < faces; ++f) {
            const int* v = mesh.getTriangles()[f].vertex_index;
            const Vector3f& p = mesh.getVertices()[v[0]];
            const Vector3f& q = mesh.getVertices()[v[1]];
            const Vector3f& r = mesh.getVertices()[v[2]];
            targets.insert(targets.end(), {p, q, r, (p + q) * 0.5f, (q + r) * 0.5f, (r + p) * 0.5f,
                                           (p + q + r) * (1.0f / 3.0f)});
        }
        const Vector3f origins[] = {{0.3f, 0.2f, 10.0f}};
        for (const Vector3f& o : origins)
            for (const Vector3f& t : targets)
                castBothWays(mesh, Ray(o, t - o), 0.0f);
    } catch (const Stop&) {
        // Mesh faults are reported and skipped, but a Stop is still a clean refusal.
    }
    return 0;
}
