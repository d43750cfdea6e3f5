// Fuzz target: the PNG texture reader. A picture it accepts is also sampled, inside, on and
// beyond its edges, so any size it got wrong reads outside the pixels.

#include <cstddef>
#include <cstdint>

#include "FuzzFile.h"
#include "texture.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzfile::enterWorkDir(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* name = fuzzfile::writeFile("texture.png", data, size);
    Texture texture;
    texture.load(name);

    // The texture reports failures itself and never stops; sample whatever it holds.
    const float coords[] = {-0.5f, 0.0f, 0.3f, 0.999f, 1.0f, 1.7f};
    for (float u : coords)
        for (float v : coords)
            texture(u, v);
    unsigned char rgb[3];
    texture(texture.width - 1, texture.height - 1, rgb);
    texture(-1, texture.height, rgb);
    return 0;
}
