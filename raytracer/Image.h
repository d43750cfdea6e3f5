#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Vector3f.h"

// Reads exactly one byte; a short read stops with "success == 1".
unsigned char ReadByte(FILE* file);

// Writes exactly one byte; a failed write stops with "success == 1".
void WriteByte(FILE* file, unsigned char value);

// Colour component to file byte: c * 255 truncated toward zero, clamped to [0, 255].
// NaN has no sensible brightness and becomes 0, like every other value below range.
unsigned char ClampColorComponent(float c);

// The renderer's picture: float RGB per pixel, x from the left, y from the bottom.
// Writers for BMP, TGA, PNG and PPM, readers for TGA and PPM. Every fault (bad name, bad
// header, short file, failed write) throws a Stop; nothing is ever partly accepted.
class Image {
  public:
    // Every pixel starts black. The pixels are memory fresh from the system, so a large
    // picture costs its page faults only where and when its pixels are first written (by
    // the render, on all its threads).
    Image(int w, int h);
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    int Width() const { return width; }
    int Height() const { return height; }

    const Vector3f& GetPixel(int x, int y) const;
    void SetPixel(int x, int y, const Vector3f& color);

    // ".bmp" goes to SaveBMP, ".png" to SavePNG, ".ppm" to SavePPM; every other name to
    // SaveTGA, which accepts only ".tga".
    void SaveImage(const char* filename);
    // Returns 1 on success; every failure stops.
    int SaveBMP(const char* filename);
    void SaveTGA(const char* filename) const;
    void SavePPM(const char* filename) const;
    // 8-bit RGB, top row first as every PNG file; the same bytes as the other writers.
    void SavePNG(const char* filename) const;

    static std::unique_ptr<Image> LoadTGA(const char* filename);
    static std::unique_ptr<Image> LoadPPM(const char* filename);
    // The absolute difference of two images of the same size, pixel by pixel.
    static std::unique_ptr<Image> compare(const Image& img1, const Image& img2);

    // True when SaveImage can write this name (".bmp", ".tga", ".png" or ".ppm").
    static bool CanSave(const char* filename);
    // The endings CanSave accepts, for messages: ".bmp, .tga, .png or .ppm".
    static const char* SupportedExtensions();
    // The longest side a file of this name's format holds: 65535 for TGA (16-bit header
    // fields), 1000000 for PNG (libpng's limit), no limit of its own for BMP and PPM.
    static int MaxSide(const char* filename);

  private:
    struct FreePixels {
        void operator()(Vector3f* p) const { std::free(p); }
    };

    int width;
    int height;
    std::unique_ptr<Vector3f[], FreePixels> data; // pixel (x, y) at y * width + x
};
