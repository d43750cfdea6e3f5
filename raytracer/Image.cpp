#include "Image.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ImageWriters.h"
#include "Stop.h"

namespace {

// Readers refuse larger pictures before allocating for them (about 3 GB of floats).
const std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// The extension is the last four characters; shorter names have none.
bool hasExtension(const char* filename, const char* ext)
{
    const size_t len = std::strlen(filename);
    return len >= 4 && std::strcmp(filename + len - 4, ext) == 0;
}

// The condition and a short note make the message; the detail says it in full, with the
// system's reason.
[[noreturn]] void fileFault(const char* condition, const std::string& what,
                            const std::string& detail = "")
{
    expectationFailed((std::string(condition) + " (" + what + ")").c_str(), detail);
}

FilePtr openFile(const char* filename, const char* mode, const char* purpose)
{
    FilePtr file(std::fopen(filename, mode), &std::fclose);
    if (!file)
        fileFault("file != NULL", std::string("cannot open ") + filename + " for " + purpose,
                  std::string("cannot open '") + filename + "': " + std::strerror(errno));
    return file;
}

// Reads count bytes in pieces, so a file that claims a huge size but is short costs
// no more memory than it holds. False when the file ends first.
bool readExactly(FILE* file, std::uint64_t count, std::vector<unsigned char>& out)
{
    const size_t chunk = size_t(1) << 20;
    out.clear();
    while (out.size() < count) {
        const size_t want = size_t(std::min<std::uint64_t>(chunk, count - out.size()));
        const size_t start = out.size();
        out.resize(start + want);
        const size_t got = std::fread(out.data() + start, 1, want, file);
        if (got != want) {
            out.resize(start + got);
            return false;
        }
    }
    return true;
}

[[noreturn]] void truncated(const char* filename)
{
    fileFault("success == 1", std::string(filename) + " is truncated");
}

void checkReadSize(long long w, long long h, const char* filename)
{
    // Each side is bounded too, so the product cannot wrap and a picture with no columns
    // cannot have billions of rows.
    const long long maxSide = static_cast<long long>(kMaxPixels);
    if (w < 0 || h < 0 || w > maxSide || h > maxSide ||
        std::uint64_t(w) * std::uint64_t(h) > kMaxPixels)
        stop("Image size " + std::to_string(w) + " x " + std::to_string(h) + " in " + filename +
             " is out of range");
}

float byteToComponent(unsigned char b)
{
    return float(double(b) / 255.0);
}

} // namespace

Image::Image(int w, int h) : width(w), height(h)
{
    expect(w >= 0 && h >= 0, "w >= 0 && h >= 0");
    // All bits 0 is a black pixel (0.0f is all zero bits); calloc checks the product.
    data.reset(static_cast<Vector3f*>(
        std::calloc(std::max<size_t>(size_t(w) * size_t(h), 1), sizeof(Vector3f))));
    if (!data) throw std::bad_alloc();
}

const Vector3f& Image::GetPixel(int x, int y) const
{
    expect(x >= 0 && x < width, "x >= 0 && x < width");
    expect(y >= 0 && y < height, "y >= 0 && y < height");
    return data[size_t(y) * size_t(width) + size_t(x)];
}

void Image::SetPixel(int x, int y, const Vector3f& color)
{
    expect(x >= 0 && x < width, "x >= 0 && x < width");
    expect(y >= 0 && y < height, "y >= 0 && y < height");
    data[size_t(y) * size_t(width) + size_t(x)] = color;
}

// Every image format the renderer knows, in one place: the ending that names it, the longest
// side its file holds, its writer and reader, and the expectation each of them states when
// handed a name of another ending. Every check of a name and every writer goes through here.
struct Image::Format {
    const char* ending;
    int max_side;   // INT_MAX: no limit of its own
    bool top_first; // the file holds the top row first
    void (*write)(const char*, const PixelRows&);
    std::unique_ptr<Image> (*read)(const char*); // null: the renderer reads none
    const char* write_check;
    const char* read_check;
};

const Image::Format Image::kFormats[] = {
    {".bmp", INT_MAX, false, &writeBMP, nullptr, "!strcmp(ext,\".bmp\")", nullptr},
    {".tga", kTgaMaxSide, true, &writeTGA, &Image::LoadTGA, "!strcmp( ext,\".tga\" )",
     "!strcmp(ext,\".tga\")"},
    {".png", kPngMaxSide, true, &writePNG, nullptr, "!strcmp(ext,\".png\")", nullptr},
    {".ppm", INT_MAX, true, &writePPM, &Image::LoadPPM, "!strcmp(ext,\".ppm\")",
     "!strcmp(ext,\".ppm\")"},
};

const Image::Format* Image::formatOf(const char* filename)
{
    if (filename == NULL) return nullptr;
    for (const Format& format : kFormats)
        if (hasExtension(filename, format.ending)) return &format;
    return nullptr;
}

const Image::Format& Image::format(const char* ending)
{
    const Format* format = formatOf(ending);
    expect(format != nullptr, "format != NULL");
    return *format;
}

void Image::expectEnding(const char* filename, const char* ending, bool writing)
{
    expect(filename != NULL, "filename != NULL");
    const Format& wanted = format(ending);
    expect(hasExtension(filename, wanted.ending), writing ? wanted.write_check : wanted.read_check);
}

bool Image::CanSave(const char* filename)
{
    return formatOf(filename) != nullptr;
}

const char* Image::SupportedExtensions()
{
    // ".bmp, .tga, .png or .ppm"
    static const std::string list = [] {
        std::string text;
        const std::size_t count = sizeof kFormats / sizeof kFormats[0];
        for (std::size_t k = 0; k < count; ++k)
            text += std::string(k == 0 ? "" : k + 1 == count ? " or " : ", ") + kFormats[k].ending;
        return text;
    }();
    return list.c_str();
}

int Image::MaxSide(const char* filename)
{
    const Format* format = formatOf(filename);
    return format ? format->max_side : INT_MAX;
}

PixelRows Image::rows() const
{
    PixelRows rows;
    rows.width = width;
    rows.height = height;
    rows.pack = [this](int y, Channels order, unsigned char* out) {
        const Vector3f* pixel = data.get() + std::size_t(y) * std::size_t(width);
        const int first = order == Channels::RedGreenBlue ? 0 : 2;
        for (int x = 0; x < width; ++x, out += 3) {
            out[0] = ClampColorComponent(pixel[x][first]);
            out[1] = ClampColorComponent(pixel[x][1]);
            out[2] = ClampColorComponent(pixel[x][2 - first]);
        }
    };
    return rows;
}

bool Image::TopRowFirst(const char* filename)
{
    const Format* format = formatOf(filename);
    return format && format->top_first;
}

void Image::SaveImage(const char* filename) const
{
    SaveRows(filename, rows());
}

void Image::SaveRows(const char* filename, const PixelRows& rows)
{
    expect(filename != NULL, "filename != NULL");
    const Format* format = formatOf(filename);
    if (format == nullptr) {
        stop(std::string("Cannot write image '") + filename + "': the name must end in " +
             SupportedExtensions());
    }
    format->write(filename, rows);
}

std::unique_ptr<Image> Image::LoadImage(const char* filename)
{
    expect(filename != NULL, "filename != NULL");
    const Format* format = formatOf(filename);
    if (format == nullptr || format->read == nullptr) {
        std::string readable;
        for (const Format& f : kFormats)
            if (f.read) readable += std::string(readable.empty() ? "" : " or ") + f.ending;
        stop(std::string("Cannot read image '") + filename + "': the name must end in " + readable);
    }
    return format->read(filename);
}

void Image::SaveBMP(const char* filename) const
{
    expectEnding(filename, ".bmp", true);
    writeBMP(filename, rows());
}

void Image::SaveTGA(const char* filename) const
{
    expectEnding(filename, ".tga", true);
    writeTGA(filename, rows());
}

void Image::SavePPM(const char* filename) const
{
    expectEnding(filename, ".ppm", true);
    writePPM(filename, rows());
}

void Image::SavePNG(const char* filename) const
{
    expectEnding(filename, ".png", true);
    writePNG(filename, rows());
}

std::unique_ptr<Image> Image::LoadTGA(const char* filename)
{
    expectEnding(filename, ".tga", false);
    FilePtr file = openFile(filename, "rb", "reading");

    // Only what SaveTGA writes is accepted: uncompressed 24-bit, top-left origin.
    std::vector<unsigned char> header;
    if (!readExactly(file.get(), 18, header)) truncated(filename);
    for (int i = 0; i < 18; ++i) {
        const unsigned char tmp = header[i];
        if (i == 2)
            expect(tmp == 2, "tmp == 2");
        else if (i == 16)
            expect(tmp == 24, "tmp == 24");
        else if (i == 17)
            expect(tmp == 32, "tmp == 32");
        else if (i < 12)
            expect(tmp == 0, "tmp == 0");
    }
    const int w = header[12] + 256 * header[13];
    const int h = header[14] + 256 * header[15];
    checkReadSize(w, h, filename);

    // Read every pixel before allocating the picture, so a short file costs nothing.
    std::vector<unsigned char> pixels;
    if (!readExactly(file.get(), 3 * std::uint64_t(w) * std::uint64_t(h), pixels))
        truncated(filename);

    std::unique_ptr<Image> image(new Image(w, h));
    const unsigned char* p = pixels.data();
    // Rows without columns hold nothing to read.
    for (int y = w > 0 ? h - 1 : -1; y >= 0; --y) {
        for (int x = 0; x < w; ++x, p += 3)
            image->SetPixel(
                x, y,
                Vector3f(byteToComponent(p[2]), byteToComponent(p[1]), byteToComponent(p[0])));
    }
    return image;
}

std::unique_ptr<Image> Image::LoadPPM(const char* filename)
{
    expectEnding(filename, ".ppm", false);
    FilePtr file = openFile(filename, "rb", "reading");

    // Four header lines: magic, exactly one comment, size, maximum value.
    char tmp[100];
    if (!std::fgets(tmp, sizeof tmp, file.get())) truncated(filename);
    expect(std::strstr(tmp, "P6") != NULL, "strstr(tmp,\"P6\")");
    if (!std::fgets(tmp, sizeof tmp, file.get())) truncated(filename);
    expect(tmp[0] == '#', "tmp[0] == '#'");
    if (!std::fgets(tmp, sizeof tmp, file.get())) truncated(filename);
    // Like "%d %d" (a number that does not scan leaves its size 0), but a number too
    // large for an int is still caught below instead of being undefined.
    long long w = 0;
    long long h = 0;
    char* end = tmp;
    const long long first = std::strtoll(tmp, &end, 10);
    if (end != tmp) {
        w = first;
        const char* second = end;
        const long long value = std::strtoll(second, &end, 10);
        if (end != second) h = value;
    }
    if (!std::fgets(tmp, sizeof tmp, file.get())) truncated(filename);
    expect(std::strstr(tmp, "255") != NULL, "strstr(tmp,\"255\")");
    checkReadSize(w, h, filename);

    std::vector<unsigned char> pixels;
    if (!readExactly(file.get(), 3 * std::uint64_t(w) * std::uint64_t(h), pixels))
        truncated(filename);

    std::unique_ptr<Image> image(new Image(int(w), int(h)));
    const unsigned char* p = pixels.data();
    // Rows without columns hold nothing to read.
    for (int y = w > 0 ? int(h) - 1 : -1; y >= 0; --y) {
        for (int x = 0; x < int(w); ++x, p += 3)
            image->SetPixel(
                x, y,
                Vector3f(byteToComponent(p[0]), byteToComponent(p[1]), byteToComponent(p[2])));
    }
    return image;
}

std::unique_ptr<Image> Image::compare(const Image& img1, const Image& img2)
{
    expect(img1.Width() == img2.Width(), "img1->Width() == img2->Width()");
    expect(img1.Height() == img2.Height(), "img1->Height() == img2->Height()");
    const int w = img1.Width();
    const int h = img1.Height();
    auto diff = std::make_unique<Image>(w, h);
    for (int x = 0; x < w; ++x) {
        for (int y = 0; y < h; ++y) {
            const Vector3f& a = img1.GetPixel(x, y);
            const Vector3f& b = img2.GetPixel(x, y);
            diff->SetPixel(
                x, y,
                Vector3f(std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1]), std::fabs(a[2] - b[2])));
        }
    }
    return diff;
}
