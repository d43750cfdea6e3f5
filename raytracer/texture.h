#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Reporter.h"
#include "Vector3f.h"

// A texture picture held in memory, top row first, each pixel blue-green-red: an uncompressed
// 24-bit BMP file, or a PNG or JPEG file (by its name's ending: .png, .jpg, .jpeg) decoded to
// the same layout.
// A load that fails reports one line for standard error and leaves every field empty; it
// never stops the program.
class bitmap_image {
  public:
    explicit bitmap_image(const std::string& filename) : file_name(filename) {}

    void load_bitmap(Reporter& reporter = Reporter::standard());

    std::string file_name;
    std::vector<unsigned char> pixel_data; // data_length bytes; empty when nothing is loaded
    std::uint32_t pixel_size = 0;          // 3 once loaded
    std::uint32_t data_length = 0;         // width * height * 3
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t row_stride = 0; // 3 * width: the file's fill bytes are not kept
};

// A material's diffuse colour per hit, sampled bilinearly from a BMP, PNG or JPEG picture.
class Texture {
  public:
    Texture();
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    void load(const char* filename, Reporter& reporter = Reporter::standard());

    // True only when pixels were loaded, so a texture whose file failed leaves the
    // material's own colour in charge.
    bool valid() const;

    // Texel (x, y), y = 0 the top row, clamped to the picture, written as red, green, blue.
    // Black when nothing is loaded.
    void operator()(int x, int y, unsigned char* rgb) const;

    // Bilinear colour at (u, v): u = 0 left, u = 1 right, v = 0 bottom, v = 1 top.
    Vector3f operator()(float u, float v) const;

    std::unique_ptr<bitmap_image> bitmap;
    int width;
    int height;
};
