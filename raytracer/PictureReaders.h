#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Texture pictures held in memory the way the BMP reader keeps them: top row first, three
// bytes a pixel in blue-green-red order, no fill bytes.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<unsigned char> bgr; // 3 * width * height bytes
};

// Larger pictures are refused before anything is allocated for them, whatever the format.
constexpr std::int64_t kMaxTextureSide = std::int64_t(1) << 15;
constexpr std::int64_t kMaxTexturePixels = std::int64_t(1) << 28;

// Decoders for the compressed texture formats, each over a whole file already in memory.
// Grey, palette and alpha pictures become RGB (alpha is dropped, colours are kept as
// stored; 16-bit channels are scaled to 8 bits). Each returns true with the picture filled,
// or false with picture empty and problem saying why; neither prints nor stops.
bool decodePng(const unsigned char* bytes, std::size_t size, Picture& picture,
               std::string& problem);
bool decodeJpeg(const unsigned char* bytes, std::size_t size, Picture& picture,
                std::string& problem);
