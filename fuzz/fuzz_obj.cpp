// Fuzz target: the OBJ mesh reader. Every mesh it builds is also hit by a fan of rays, so a
// face that kept an index outside its lists shows up as an out-of-bounds read.

#include <cstddef>
#include <cstdint>

#include "FuzzFile.h"
#include "Hit.h"
#include "Material.h"
#include "Mesh.h"
#include "Ray.h"
#include "Stop.h"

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

        // Rays from outside towards the unit cube's corners and centre.
        const float targets[][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                    {1, 1, 1}, {0.25f, 0.25f, 0.25f}};
        for (const auto& t : targets) {
            const Vector3f origin(0.3f, 0.2f, 10.0f);
            Ray ray(origin, Vector3f(t[0], t[1], t[2]) - origin);
            Hit hit;
            mesh.intersect(ray, hit, 0.0f);
        }
    } catch (const Stop&) {
        // Mesh faults are reported and skipped, but a Stop is still a clean refusal.
    }
    return 0;
}
