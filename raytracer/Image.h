#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "Vector3f.h"

struct PixelRows;

// Colour component to file byte: c * 255 truncated toward zero, clamped to [0, 255].
// NaN has no sensible brightness and becomes 0, like every other value below range.
inline unsigned char ClampColorComponent(float c)
{
    const float scaled = c * 255;
    // The negated test also sends NaN to 0, and keeps the int conversion in range.
    if (!(scaled >= 0)) return 0;
    if (scaled >= 255) return 255;
    return static_cast<unsigned char>(static_cast<int>(scaled));
}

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

    // Writes the file in the format its name ends in (".bmp", ".tga", ".png" or ".ppm");
    // any other name stops, and nothing is written.
    void SaveImage(const char* filename) const;
    // The same for any picture's rows (see ImageWriters.h).
    static void SaveRows(const char* filename, const PixelRows& rows);
    // One format each; a name of another ending stops.
    void SaveBMP(const char* filename) const;
    void SaveTGA(const char* filename) const;
    void SavePPM(const char* filename) const;
    // 8-bit RGB, top row first as every PNG file; the same bytes as the other writers.
    void SavePNG(const char* filename) const;

    // Reads a file in the format its name ends in, of those with a reader below; any other
    // name stops.
    static std::unique_ptr<Image> LoadImage(const char* filename);
    // Read what SaveTGA and SavePPM write; a name of another ending stops.
    static std::unique_ptr<Image> LoadTGA(const char* filename);
    static std::unique_ptr<Image> LoadPPM(const char* filename);
    // The absolute difference of two images of the same size, pixel by pixel.
    static std::unique_ptr<Image> compare(const Image& img1, const Image& img2);

    // True when SaveImage can write this name (".bmp", ".tga", ".png" or ".ppm").
    static bool CanSave(const char* filename);
    // The endings CanSave accepts, for messages: ".bmp, .tga, .png or .ppm".
    static const char* SupportedExtensions();
    // The longest side a file of this name's format holds: 65535 for TGA (16-bit header
    // fields), 1000000 for PNG (what PNG readers take by default), no limit of its own for
    // BMP and PPM.
    static int MaxSide(const char* filename);
    // True when a file of this name's format holds its top row first (all but BMP), the order
    // in which its writer asks for the rows.
    static bool TopRowFirst(const char* filename);

  private:
    // The pixels as the writers see them.
    PixelRows rows() const;

    struct Format;
    static const Format kFormats[];
    // The format a name ends in, or null; the format of one of the table's endings.
    static const Format* formatOf(const char* filename);
    static const Format& format(const char* ending);
    // Stops unless filename (not null) ends in ending, stating the writer's or the reader's
    // expectation.
    static void expectEnding(const char* filename, const char* ending, bool writing);

    struct FreePixels {
        void operator()(Vector3f* p) const { std::free(p); }
    };

    int width;
    int height;
    std::unique_ptr<Vector3f[], FreePixels> data; // pixel (x, y) at y * width + x
};
