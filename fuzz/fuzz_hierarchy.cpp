// Fuzz target: the scene hierarchy against the group's object-by-object loop. Every scene
// the reader accepts is cast at with rays from its camera, from a few fixed points and from
// the points those rays hit, towards its shapes; each ray goes through the hierarchy and
// through the loop, from a fresh hit and from a hit already at the distance found, and the
// two hits must agree to the bit. The any-hit query of shadow rays from those points (from
// anywhere, as toward a directional light) must answer as testing every object in turn.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "Camera.h"
#include "FuzzFile.h"
#include "Group.h"
#include "Hit.h"
#include "Mesh.h"
#include "Occluders.h"
#include "Ray.h"
#include "Renderer.h"
#include "Scene.h"
#include "SceneBVH.h"
#include "SceneParser.h"
#include "SceneWalk.h"
#include "Sphere.h"
#include "Stop.h"
#include "Triangle.h"

namespace {

const char kMesh[] = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\n"
                     "vt 0 0\nvt 1 0\nvt 0 1\n"
                     "f 1/1 3/3 2/2\nf 1/1 2/2 4/3\nf 1/1 4/3 3/2\nf 2/1 3/2 4/3\n";

bool sameHit(bool hitA, const Hit& a, bool hitB, const Hit& b)
{
    return hitA == hitB && std::memcmp(&a.t, &b.t, sizeof a.t) == 0 && a.material == b.material &&
           std::memcmp(&a.normal, &b.normal, sizeof a.normal) == 0 && a.has_tex == b.has_tex &&
           std::memcmp(&a.tex_coord, &b.tex_coord, sizeof a.tex_coord) == 0;
}

// Both ways, from a fresh hit and again from the hit found; returns the hit.
Hit castBothWays(const Group& root, const Ray& ray, float tmin)
{
    Hit viaTree, eachObject;
    const bool a = root.intersectThroughHierarchy(ray, viaTree, tmin);
    const bool b = root.intersectEachObject(ray, eachObject, tmin);
    if (!sameHit(a, viaTree, b, eachObject)) __builtin_trap();
    if (a) {
        Hit again1 = viaTree, again2 = viaTree;
        const bool c = root.intersectThroughHierarchy(ray, again1, tmin);
        const bool d = root.intersectEachObject(ray, again2, tmin);
        if (!sameHit(c, again1, d, again2)) __builtin_trap();
    }
    return viaTree;
}

// The any-hit query from any origin, through the hierarchy, against the loop.
void occludeBothWays(const Group& root, const Occluders& occluders, bool meshes, const Ray& ray,
                     float tmin, float tmax)
{
    const bool expected = Occluders::occludedEachObject(&root, ray, tmin, tmax);
    if (occluders.occluded(ray, tmin, tmax) != expected) __builtin_trap();
    // As toward a directional light: through the views of the direction.
    if (occluders.occluded(ray, tmin, tmax, Mesh::Shared::Direction) != expected) __builtin_trap();
    bool occluded = false;
    const SceneBVH* bvh = root.hierarchy();
    if (bvh && bvh->occludesApartFromMeshes(ray, tmin, tmax, occluded) &&
        (occluded ? !expected : expected && !meshes))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzfile::enterWorkDir(argc, argv);
    fuzzfile::writeFile("cube.obj", kMesh);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* name = fuzzfile::writeFile("scene.txt", data, size);
    try {
        Scene scene = SceneParser::read(name);
        const Group* root = scene.getGroup();
        if (!root) return 0;

        // Points on the first shapes: centres, tops and corners.
        std::vector<Vector3f> targets = {{0, 0, 0}, {1, 1, 1}};
        forEachShape(root, [&](const Object3D* shape) {
            if (targets.size() > 40) return;
            if (auto* s = dynamic_cast<const Sphere*>(shape)) {
                targets.push_back(s->getCenter());
                targets.push_back(s->getCenter() + Vector3f(0, s->getRadius(), 0));
            } else if (auto* t = dynamic_cast<const Triangle*>(shape)) {
                for (const Vector3f& v : t->vertices)
                    targets.push_back(v);
            } else if (auto* m = dynamic_cast<const Mesh*>(shape)) {
                for (std::size_t k = 0; k < m->getVertices().size() && k < 4; ++k)
                    targets.push_back(m->getVertices()[k]);
            }
        });

        bool meshes = false;
        forEachShape(root, [&](const Object3D* shape) {
            meshes = meshes || dynamic_cast<const Mesh*>(shape) != nullptr;
        });
        const Occluders occluders(root);

        std::vector<Ray> rays;
        if (const Camera* camera = scene.getCamera())
            for (int j = 0; j < 6; ++j)
                for (int i = 0; i < 8; ++i)
                    rays.push_back(camera->generateRay(pixelToCamera(i, j, 8, 6)));
        const Vector3f origins[] = {{0.3f, 0.2f, 10.0f}, {0, 5, 0}};
        for (const Vector3f& o : origins)
            for (const Vector3f& t : targets)
                rays.push_back(Ray(o, t - o));
        const float tmin = scene.getCamera() ? scene.getCamera()->getTMin() : 0.0f;
        // All the rays answered together (as a render asks), against each alone.
        {
            std::vector<Hit> together(rays.size());
            std::unique_ptr<bool[]> recorded(new bool[rays.size()]);
            root->intersectMany(rays.data(), together.data(), recorded.get(),
                                static_cast<int>(rays.size()), tmin);
            for (std::size_t k = 0; k < rays.size(); ++k) {
                Hit alone;
                const bool hit = root->intersectEachObject(rays[k], alone, tmin);
                if (!sameHit(hit, alone, recorded[k], together[k])) __builtin_trap();
            }
        }
        for (const Ray& ray : rays) {
            const Hit h = castBothWays(*root, ray, tmin);
            // From the point hit, on along the ray and back (new origins, so new views).
            if (h.material && rays.size() < 200) {
                const Vector3f p = ray.pointAtParameter(h.t);
                castBothWays(*root, Ray(p, ray.getDirection()), 1e-3f);
                castBothWays(*root, Ray(p, ray.getDirection() * -1.0f), 1e-3f);
                for (const Vector3f& sun : {Vector3f(-0.4f, 0.6f, 1), ray.getDirection() * -1.0f})
                    for (float tmax : {h.t, std::numeric_limits<float>::infinity()})
                        occludeBothWays(*root, occluders, meshes, Ray(p, sun), 1e-3f, tmax);
            }
        }
    } catch (const Stop&) {
        // A refused scene: the diagnostic is the result.
    }
    return 0;
}
