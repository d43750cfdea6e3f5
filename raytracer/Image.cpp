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

#include <png.h>
#include <zlib.h>

#include "AtomicFile.h"
#include "Parallel.h"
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

// Every writer writes through one of these: the file appears under its name only when it is
// complete, and a failed or interrupted write leaves an older file of that name as it was.
std::unique_ptr<AtomicFile> createFile(const char* filename)
{
    auto file = std::make_unique<AtomicFile>(filename);
    if (!file->get())
        fileFault("file != NULL", std::string("cannot open ") + filename + " for writing",
                  std::string("cannot write '") + filename + "': " + std::strerror(file->error()));
    return file;
}

[[noreturn]] void writeFailed(const char* filename, int error)
{
    fileFault("success == 1", std::string("write to ") + filename + " failed",
              std::string("writing '") + filename + "' failed: " + std::strerror(error) + "; '" +
                  filename + "' was left as it was");
}

void writeAll(FILE* file, const void* bytes, size_t count, const char* filename)
{
    if (std::fwrite(bytes, 1, count, file) != count) writeFailed(filename, errno);
}

void closeWritten(AtomicFile& file, const char* filename)
{
    if (!file.commit()) writeFailed(filename, file.error());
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

void put16(unsigned char* p, std::uint32_t v)
{
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
}

void put32(unsigned char* p, std::uint32_t v)
{
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// The bytes of one row of pixels, three per pixel in the file format's channel order.
enum class Channels { RedGreenBlue, BlueGreenRed };

void packRow(const Vector3f* pixel, int width, Channels order, unsigned char* out)
{
    const int first = order == Channels::RedGreenBlue ? 0 : 2;
    for (int x = 0; x < width; ++x, out += 3) {
        out[0] = ClampColorComponent(pixel[x][first]);
        out[1] = ClampColorComponent(pixel[x][1]);
        out[2] = ClampColorComponent(pixel[x][2 - first]);
    }
}

// Rows in file order (top_first: the top row first, else the bottom one), stride bytes apart,
// each packed by packRow and followed by fill bytes of 0. A band of rows at a time is packed
// on all threads into band (which the caller owns, so that a writer that leaves by longjmp
// loses nothing) and handed to write(rows, count).
struct RowLayout {
    const Vector3f* data;
    int width, height;
    bool top_first;
    Channels order;
    std::size_t stride;
};

template <class Write>
void packedRows(const RowLayout& layout, std::vector<unsigned char>& band, const Write& write)
{
    if (layout.stride == 0) return; // rows without columns hold nothing
    const std::size_t rows_per_band = band.size() / layout.stride;
    const std::size_t height = std::size_t(layout.height);
    for (std::size_t first = 0; first < height; first += rows_per_band) {
        const std::size_t rows = std::min(rows_per_band, height - first);
        constexpr std::size_t kRowsPerTask = 8;
        parallelFor((rows + kRowsPerTask - 1) / kRowsPerTask, [&](std::size_t task) {
            const std::size_t end = std::min(rows, (task + 1) * kRowsPerTask);
            for (std::size_t r = task * kRowsPerTask; r < end; ++r) {
                const std::size_t row = first + r;
                const std::size_t y = layout.top_first ? height - 1 - row : row;
                packRow(layout.data + y * std::size_t(layout.width), layout.width, layout.order,
                        band.data() + r * layout.stride);
            }
        });
        write(band.data(), rows);
    }
}

// A band buffer of about 16 MB (at least one row) for packedRows, fill bytes 0.
std::vector<unsigned char> bandFor(const RowLayout& layout)
{
    const std::size_t rows = std::min<std::size_t>(
        std::max<std::size_t>(layout.height, 1),
        std::max<std::size_t>(1,
                              (std::size_t(16) << 20) / std::max<std::size_t>(layout.stride, 1)));
    return std::vector<unsigned char>(rows * layout.stride, 0);
}

// The rows of a TGA or PPM file, straight after its header.
void writeTopFirst(FILE* file, const char* filename, const RowLayout& layout)
{
    std::vector<unsigned char> band = bandFor(layout);
    packedRows(layout, band, [&](const unsigned char* rows, std::size_t count) {
        writeAll(file, rows, count * layout.stride, filename);
    });
}

// libpng reports faults by jumping back to setjmp, so the code between must own nothing
// with a destructor; the caller keeps the buffers and learns what went wrong from here.
struct PngOutcome {
    FILE* file;
    bool write_failed;
    int write_errno;
    char message[200];
};

void pngError(png_structp png, png_const_charp message)
{
    PngOutcome* outcome = static_cast<PngOutcome*>(png_get_error_ptr(png));
    std::snprintf(outcome->message, sizeof outcome->message, "%s", message);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngWrite(png_structp png, png_bytep bytes, png_size_t count)
{
    PngOutcome* outcome = static_cast<PngOutcome*>(png_get_io_ptr(png));
    if (std::fwrite(bytes, 1, count, outcome->file) != count) {
        outcome->write_failed = true;
        outcome->write_errno = errno;
        png_error(png, "write failed");
    }
}

void pngFlush(png_structp) {}

// Writes the rows of layout as an 8-bit RGB PNG; false on any fault.
//
// Compression: zlib level 1 with run-length matching, every row filtered by its difference
// from the row above. Measured on 4000 x 4000 renders (a mesh's colour and normals images
// and a scene of spheres), that writes at 150-300 MB of pixels a second, 3 to 6 times the
// speed of the library's default (level 6, a filter chosen per row), for files 1.3 to 1.4
// times as large; level 1 with no filter is as fast but up to 2.3 times as large.
bool writePngRows(PngOutcome& outcome, const RowLayout& layout, std::vector<unsigned char>& band)
{
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &outcome, pngError, pngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &outcome, pngWrite, pngFlush);
    png_set_IHDR(png, info, png_uint_32(layout.width), png_uint_32(layout.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_write_info(png, info);
    packedRows(layout, band, [png, &layout](const unsigned char* rows, std::size_t count) {
        for (std::size_t r = 0; r < count; ++r)
            png_write_row(png, const_cast<png_bytep>(rows + r * layout.stride));
    });
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

unsigned char ClampColorComponent(float c)
{
    const float scaled = c * 255;
    // The negated test also sends NaN to 0, and keeps the int conversion in range.
    if (!(scaled >= 0)) return 0;
    if (scaled >= 255) return 255;
    return static_cast<unsigned char>(static_cast<int>(scaled));
}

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
    int max_side; // INT_MAX: no limit of its own
    void (Image::*write)(const char*) const;
    std::unique_ptr<Image> (*read)(const char*); // null: the renderer reads none
    const char* write_check;
    const char* read_check;
};

const Image::Format Image::kFormats[] = {
    {".bmp", INT_MAX, &Image::SaveBMP, nullptr, "!strcmp(ext,\".bmp\")", nullptr},
    // The header holds each side in 16 bits.
    {".tga", 65535, &Image::SaveTGA, &Image::LoadTGA, "!strcmp( ext,\".tga\" )",
     "!strcmp(ext,\".tga\")"},
    // libpng's own limit.
    {".png", 1000000, &Image::SavePNG, nullptr, "!strcmp(ext,\".png\")", nullptr},
    {".ppm", INT_MAX, &Image::SavePPM, &Image::LoadPPM, "!strcmp(ext,\".ppm\")",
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

void Image::SaveImage(const char* filename) const
{
    expect(filename != NULL, "filename != NULL");
    const Format* format = formatOf(filename);
    if (format == nullptr) {
        stop(std::string("Cannot write image '") + filename + "': the name must end in " +
             SupportedExtensions());
    }
    (this->*format->write)(filename);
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

    // Rows are padded to a multiple of four bytes; every size must fit the 32-bit fields.
    const std::uint64_t rowSize = (3 * std::uint64_t(width) + 3) / 4 * 4;
    const std::uint64_t pixelBytes = rowSize * std::uint64_t(height);
    if (54 + pixelBytes > 0xFFFFFFFFu)
        stop(std::string("Image too large for a BMP file: ") + filename);

    // Build the file and information headers.
    unsigned char header[54] = {};
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, std::uint32_t(54 + pixelBytes));
    put32(header + 10, 54);
    put32(header + 14, 40);
    put32(header + 18, std::uint32_t(width));
    put32(header + 22, std::uint32_t(height));
    put16(header + 26, 1);
    put16(header + 28, 24);
    put32(header + 34, std::uint32_t(pixelBytes));

    auto file = createFile(filename);
    writeAll(file->get(), header, sizeof header, filename);

    // Bottom row first, blue-green-red, fill bytes stay 0.
    const RowLayout layout{data.get(),          width, height, false, Channels::BlueGreenRed,
                           std::size_t(rowSize)};
    std::vector<unsigned char> band;
    try {
        band = bandFor(layout);
    } catch (const std::bad_alloc&) {
        stop("Can't allocate memory for BMP file.");
    }
    packedRows(layout, band, [&](const unsigned char* rows, std::size_t count) {
        writeAll(file->get(), rows, count * layout.stride, filename);
    });
    closeWritten(*file, filename);
}

void Image::SaveTGA(const char* filename) const
{
    expectEnding(filename, ".tga", true);
    const int side = format(".tga").max_side;
    expect(width <= side && height <= side, "width < 65536 && height < 65536");

    unsigned char header[18] = {};
    header[2] = 2;
    header[12] = width % 256;
    header[13] = width / 256;
    header[14] = height % 256;
    header[15] = height / 256;
    header[16] = 24;
    header[17] = 32;

    auto file = createFile(filename);
    writeAll(file->get(), header, sizeof header, filename);

    // Top row first (origin at the top left), blue-green-red, no fill bytes.
    writeTopFirst(
        file->get(), filename,
        {data.get(), width, height, true, Channels::BlueGreenRed, 3 * std::size_t(width)});
    closeWritten(*file, filename);
}

void Image::SavePPM(const char* filename) const
{
    expectEnding(filename, ".ppm", true);

    auto file = createFile(filename);
    const std::string header = "P6\n# Creator: Image::SavePPM()\n" + std::to_string(width) + " " +
                               std::to_string(height) + "\n255\n";
    writeAll(file->get(), header.data(), header.size(), filename);

    // Top row first, red-green-blue.
    writeTopFirst(
        file->get(), filename,
        {data.get(), width, height, true, Channels::RedGreenBlue, 3 * std::size_t(width)});
    closeWritten(*file, filename);
}

void Image::SavePNG(const char* filename) const
{
    expectEnding(filename, ".png", true);
    // PNG has no empty pictures; the command line never asks for one.
    expect(width > 0 && height > 0, "width > 0 && height > 0");

    // Top row first, red-green-blue.
    const RowLayout layout{
        data.get(), width, height, true, Channels::RedGreenBlue, 3 * std::size_t(width)};
    std::vector<unsigned char> band = bandFor(layout);

    auto file = createFile(filename);
    PngOutcome outcome{file->get(), false, 0, ""};
    if (!writePngRows(outcome, layout, band)) {
        if (outcome.write_failed) writeFailed(filename, outcome.write_errno);
        stop(std::string("Cannot write PNG file ") + filename + ": " +
             (outcome.message[0] ? outcome.message : "libpng could not start"));
    }
    closeWritten(*file, filename);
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
