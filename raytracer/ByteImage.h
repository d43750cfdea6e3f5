#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "Image.h"
#include "Stop.h"
#include "Vector3f.h"

struct PixelRows;

// A picture as its files hold it: three bytes per pixel (red, green, blue), x from the left,
// y from the bottom. A render meant only for files goes straight into one of these: each
// colour becomes its bytes as it is stored (ClampColorComponent, exactly as the writers
// convert an Image), so the files are the same as from an Image of the same colours, for a
// quarter of the memory, and the writers only rearrange bytes.
class ByteImage {
  public:
    // Every pixel starts black. Like an Image's, the bytes are memory fresh from the system,
    // first touched where and when the render writes them.
    ByteImage(int w, int h);
    ByteImage(const ByteImage&) = delete;
    ByteImage& operator=(const ByteImage&) = delete;

    int Width() const { return width; }
    int Height() const { return height; }

    // The red, green and blue bytes of pixel (x, y).
    const unsigned char* GetPixel(int x, int y) const { return pixels + offset(x, y); }
    // Stores the bytes of a colour.
    void SetPixel(int x, int y, const Vector3f& color)
    {
        unsigned char* p = pixels + offset(x, y);
        p[0] = ClampColorComponent(color[0]);
        p[1] = ClampColorComponent(color[1]);
        p[2] = ClampColorComponent(color[2]);
    }

    // Stores the bytes of count colours as the pixels from (x, y) to the right, each as
    // SetPixel does.
    void SetPixels(int x, int y, const Vector3f* colors, int count);

    // Writes the file in the format its name ends in, as Image::SaveImage does.
    void SaveImage(const char* filename) const;
    // The pixels as the writers see them.
    PixelRows rows() const;

  private:
    std::size_t offset(int x, int y) const
    {
        expect(x >= 0 && x < width, "x >= 0 && x < width");
        expect(y >= 0 && y < height, "y >= 0 && y < height");
        return 3 * (std::size_t(y) * std::size_t(width) + std::size_t(x));
    }

    struct FreeBytes {
        void operator()(unsigned char* p) const { std::free(p); }
    };

    int width;
    int height;
    std::unique_ptr<unsigned char[], FreeBytes> block; // the memory, pixels within it
    unsigned char* pixels = nullptr;                   // pixel (x, y) at 3 * (y * width + x)
};
