#pragma once

// Shared by the texture readers' fuzz targets: the bytes are loaded as a texture, and a
// picture the reader accepts is also sampled, inside, on and beyond its edges, so any size it
// got wrong reads outside the pixels.

#include <cstddef>
#include <cstdint>

#include "FuzzFile.h"
#include "texture.h"

namespace fuzzfile {

// name's extension chooses the reader.
inline void loadAndSampleTexture(const char* name, const std::uint8_t* data, std::size_t size)
{
    Texture texture;
    texture.load(writeFile(name, data, size));

    // The texture reports failures itself and never stops; sample whatever it holds.
    const float coords[] = {-0.5f, 0.0f, 0.3f, 0.999f, 1.0f, 1.7f};
    for (float u : coords)
        for (float v : coords)
            texture(u, v);
    unsigned char rgb[3];
    texture(texture.width - 1, texture.height - 1, rgb);
    texture(-1, texture.height, rgb);
}

} // namespace fuzzfile
