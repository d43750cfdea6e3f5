// Fuzz target: the scene reader, and a tiny render of every scene it accepts, so that
// whatever numbers it lets through also pass the camera, the shapes, the transforms, the
// meshes and the shading. A Stop is the expected way to refuse; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzFile.h"
#include "Image.h"
#include "Renderer.h"
#include "SceneParser.h"
#include "Stop.h"

namespace {

// A textured tetrahedron and a 2 x 2 picture, under the names the seed scenes use.
const char kMesh[] = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\n"
                     "vt 0 0\nvt 1 0\nvt 0 1\n"
                     "f 1/1 3/3 2/2\nf 1/1 2/2 4/3\nf 1/1 4/3 3/2\nf 2/1 3/2 4/3\n";

std::string bmp2x2()
{
    std::string b = "BM";
    auto u32 = [&](std::uint32_t v) {
        for (int k = 0; k < 4; ++k)
            b.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    };
    auto u16 = [&](std::uint32_t v) {
        for (int k = 0; k < 2; ++k)
            b.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    };
    u32(54 + 16);
    u32(0);
    u32(54);
    u32(40);
    u32(2);
    u32(2);
    u16(1);
    u16(24);
    for (int k = 0; k < 6; ++k)
        u32(0);
    // Two rows of two pixels and two fill bytes, bottom row first.
    b += std::string("\x00\x00\xff\xff\x00\x00\x00\x00", 8);
    b += std::string("\x00\xff\x00\xff\xff\xff\x00\x00", 8);
    return b;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzfile::enterWorkDir(argc, argv);
    fuzzfile::writeFile("cube.obj", kMesh);
    fuzzfile::writeFile("checker.bmp", bmp2x2());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* name = fuzzfile::writeFile("scene.txt", data, size);
    try {
        Scene scene = SceneParser::read(name);
        if (scene.getCamera() && scene.getGroup()) {
            // One thread, so that every input runs the same way each time.
            Image color(4, 3), depth(4, 3), normals(4, 3);
            renderScene(scene, 1.0f, 20.0f, color, depth, normals, {}, 1);
        }
    } catch (const Stop&) {
        // A refused scene: the diagnostic is the result.
    }
    return 0;
}
