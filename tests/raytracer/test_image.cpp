/*
 * Checks how float and byte pictures are stored, converted to bytes, written as BMP, TGA, PPM and
 * PNG, and read back. Tests fill an Image or ByteImage, save it under a name from the fixture,
 * then compare the raw file, or its pixels decoded by libpng or by the strict decoder here, with
 * bytes worked out in the test. Row order is the thread through it all: y counts from the bottom,
 * BMP stores rows that way, and the other three formats store the top row first. Refusals are
 * checked by catching the thrown Stop and comparing its whole message, stream and status, so the
 * wording of those messages is part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "ByteImage.h"
#include "Image.h"
#include "SceneFixture.h"
#include "Stop.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened gives an empty vector, not an error. Two missing files therefore
// compare equal, which is why tests that compare two files also check that one of them has
// content.
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream closes at the end of the function, so the bytes are flushed before a loader opens the
// same name.
void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Lowest byte first: 44, 1, 0, 0 gives 44 + 256 = 300. Each byte is widened to unsigned 32 bits
// before its shift, so a top byte of 128 or more cannot run into the sign of an int. There is no
// bounds check; the caller must know that at + 3 lies inside b.
std::uint32_t le32(const Bytes& b, size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// Runs f and returns the Stop it throws; a missing stop fails the test.
Stop stopOf(const std::function<void()>& f)
{
    // Only a Stop is caught here; an exception of another type passes through to the test
    // framework. The stop is returned as a copy, since s refers to an exception object that ends
    // with the handler.
    try {
        f();
    } catch (const Stop& s) {
        return s;
    }
    ADD_FAILURE() << "expected a stop";
    // ADD_FAILURE does not leave the function, so a value is still needed. This one differs from a
    // real failure in message, stream and status, so expectFailure reports it as well.
    return Stop{"<no stop>", StopStream::Out, 0};
}

// The message must match in full, not just in part. The checks are EXPECTs, so a wrong message
// does not hide a wrong stream or status.
void expectFailure(const Stop& s, const std::string& message)
{
    EXPECT_EQ(s.message, message);
    EXPECT_EQ(s.stream, StopStream::Err);
    EXPECT_EQ(s.status, 1);
}

class ImageFiles : public scenetest::ProcessFiles {
  protected:
    // Some tests ask twice with the same suffix and rely on getting two different names.
    std::string path(const std::string& suffix) { return uniquePath("image", suffix); }
};

// A picture whose every component differs, so a swapped channel, row or column shows.
void fillDistinct(Image& image)
{
    // Red follows x alone, green y alone and blue both: pixel (1, 0) is about 11, 2, 101 in bytes.
    // This stays below 255 just for small pictures, since red reaches 261 at x = 26; the callers
    // here go no wider than 5.
    for (int y = 0; y < image.Height(); ++y)
        for (int x = 0; x < image.Width(); ++x)
            image.SetPixel(
                x, y,
                Vector3f((10 * x + 1) / 255.0f, (10 * y + 2) / 255.0f, (100 + x + 7 * y) / 255.0f));
}

// A PNG file decoded by libpng itself: its format flags as stored, and its pixels as red,
// green, blue bytes, top row first. Fails the test when libpng cannot read it.
struct PngFile {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    // Taken before the conversion to RGB is asked for, so a file with alpha or 16-bit samples
    // would still show here although rgb has lost the difference.
    png_uint_32 format = 0;
    Bytes rgb;
};

PngFile readPng(const std::string& name)
{
    PngFile result;
    // libpng's simplified reader needs the structure zeroed and its version set before the first
    // call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, name.c_str())) {
        ADD_FAILURE() << name << ": " << image.message;
        // The sizes are still 0 and rgb is empty here, so a caller that goes on sees an empty
        // picture.
        return result;
    }
    // The header values are copied first, because image.format is about to be overwritten with the
    // wanted output format.
    result.width = image.width;
    result.height = image.height;
    result.format = image.format;
    image.format = PNG_FORMAT_RGB;
    // The size is worked out from image.format, so it must come after the line that sets it: 2 x 2
    // pixels as RGB take 12 bytes.
    result.rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed without gaps, top row first. No background colour and no
    // colour map are passed, as plain RGB output of an opaque picture needs neither.
    if (!png_image_finish_read(&image, nullptr, result.rgb.data(), 0, nullptr))
        ADD_FAILURE() << name << ": " << image.message;
    png_image_free(&image);
    return result;
}

// Highest byte first, the order PNG uses for lengths, sizes and checksums: 0, 0, 1, 44 gives 300.
// As with le32, the caller must make sure four bytes are there.
std::uint32_t be32(const Bytes& b, size_t at)
{
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
           std::uint32_t(b[at + 2]) << 8 | std::uint32_t(b[at + 3]);
}

// A PNG file decoded strictly without libpng: every chunk's CRC must hold, the IDAT chunks
// must form one zlib stream that ends (its Adler-32 checked) exactly where the data ends,
// and the rows, each undone by its filter, must fill the picture. Pixels as readPng gives
// them; idat_chunks counts the IDAT chunks.
struct StrictPng {
    std::uint32_t width = 0, height = 0;
    Bytes rgb;
    int idat_chunks = 0;
};

// Works in three steps: walk the chunks while collecting the IDAT data, inflate that data in one
// go, then undo the row filters from the top row down. The checks in it are EXPECTs, so a bad file
// is reported and decoding carries on as far as it can.
StrictPng decodeStrictly(const std::string& name)
{
    StrictPng png;
    const Bytes file = readFile(name);
    Bytes stream;
    bool ended = false;
    // The first 8 bytes are the PNG signature, which is skipped here and compared in
    // PngIsEightBitRgbTopRowFirst.
    std::size_t at = 8;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so 12 bytes is the
    // smallest one. The condition keeps the reads of length and type inside the file.
    while (at + 12 <= file.size() && !ended) {
        const std::uint32_t size = be32(file, at);
        const std::string type(file.begin() + at + 4, file.begin() + at + 8);
        // A length that runs past the end of the file leaves the loop with ended still false,
        // which is reported below. Without this the CRC and the IDAT copy would read outside the
        // buffer.
        if (at + 12 + size > file.size()) break;
        // The CRC covers the type and the data but not the length, hence the start at at + 4 and
        // the 4 extra bytes.
        const uLong crc = crc32(0, file.data() + at + 4, 4 + size);
        EXPECT_EQ(be32(file, at + 8 + size), crc) << type << " chunk at " << at;
        if (type == "IHDR") {
            png.width = be32(file, at + 8);
            png.height = be32(file, at + 12);
            // The five bytes after width and height are 8 bits per sample, colour type 2 (RGB),
            // then compression, filter method and interlacing, all 0. The decoding below depends
            // on them, as it assumes 3 bytes per pixel and no interlacing.
            EXPECT_EQ(Bytes(file.begin() + at + 16, file.begin() + at + 21),
                      (Bytes{8, 2, 0, 0, 0}));
        } else if (type == "IDAT") {
            // The compressed stream may be cut between IDAT chunks at any byte, so the pieces are
            // joined before anything is inflated.
            stream.insert(stream.end(), file.begin() + at + 8, file.begin() + at + 8 + size);
            ++png.idat_chunks;
        }
        ended = type == "IEND";
        at += 12 + size;
    }
    EXPECT_TRUE(ended);
    // The loop stops right after IEND, so this fails when bytes follow the last chunk.
    EXPECT_EQ(at, file.size());

    // Each stored row is one filter byte followed by three bytes per pixel. For 2 x 2 pixels row
    // is 6, the stream holds 2 * 7 = 14 bytes and the buffer gets 15.
    const std::size_t row = 3 * std::size_t(png.width);
    Bytes rows(png.height * (row + 1) + 1); // one byte more: a stream too long shows
    // Zeroed allocator fields make zlib use its own default memory functions.
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = stream.data();
    zs.avail_in = uInt(stream.size());
    zs.next_out = rows.data();
    zs.avail_out = uInt(rows.size());
    // All input and all output space are given at once, so a single call must reach the end.
    // Z_STREAM_END also means that the Adler-32 at the end of the stream matched.
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    // Nothing may be left over after the stream, and just the one spare output byte may remain. A
    // stream one row short would leave more, and a stream too long would use up the spare.
    EXPECT_EQ(zs.avail_in, 0u);
    EXPECT_EQ(zs.avail_out, 1u);
    inflateEnd(&zs);

    // The row above the first one counts as all zeros, as do the bytes to the left of the first
    // pixel.
    Bytes above(row, 0);
    for (std::uint32_t y = 0; y < png.height; ++y) {
        const unsigned char filter = rows[y * (row + 1)];
        Bytes line(rows.begin() + y * (row + 1) + 1, rows.begin() + (y + 1) * (row + 1));
        // The row is restored in place from left to right, because the filters predict from
        // restored bytes: line[i - 3], the same channel one pixel to the left, must already be
        // final when byte i needs it.
        for (std::size_t i = 0; i < row; ++i) {
            const int left = i >= 3 ? line[i - 3] : 0, up = above[i];
            const int corner = i >= 3 ? above[i - 3] : 0;
            // The Paeth predictor takes the neighbour nearest to left + up - corner, with ties
            // going to left, then up. With left 10, up 20 and corner 15, p is 15 and the distances
            // are 5, 5 and 0, so corner is chosen. The arithmetic is in int because p can be
            // negative or exceed 255.
            const int p = left + up - corner;
            const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - corner);
            const int predictors[5] = {0, left, up, (left + up) / 2,
                                       pa <= pb && pa <= pc ? left
                                       : pb <= pc           ? up
                                                            : corner};
            // A bad filter number is reported without ending the function, so the remainder on the
            // next line is what keeps the index inside the table.
            EXPECT_LT(filter, 5) << "row " << y;
            // The sum is meant to wrap at 256: a stored 200 with a prediction of 100 restores to
            // 44.
            line[i] = static_cast<unsigned char>(line[i] + predictors[filter % 5]);
        }
        png.rgb.insert(png.rgb.end(), line.begin(), line.end());
        above = line;
    }
    return png;
}

// Reads back a PNG into an image the way the other readers do: byte / 255, y from the bottom.
std::unique_ptr<Image> loadPng(const char* name)
{
    const PngFile png = readPng(name);
    auto image = std::make_unique<Image>(int(png.width), int(png.height));
    // The decoded bytes start with the top row, so p moves forward while y runs down from height -
    // 1. When readPng failed, both sizes are 0 and the loops do nothing.
    const unsigned char* p = png.rgb.data();
    for (int y = int(png.height) - 1; y >= 0; --y)
        for (int x = 0; x < int(png.width); ++x, p += 3)
            image->SetPixel(
                x, y, Vector3f(float(p[0] / 255.0), float(p[1] / 255.0), float(p[2] / 255.0)));
    return image;
}

} // namespace

TEST(ClampColorComponent, TruncatesAndClamps)
{
    // NaN compares false with everything, so it needs its own case: a clamp written as two
    // comparisons could let it through to the conversion.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float c;
        int byte;
    };
    // The byte is 255 times the component with the fraction cut off, not rounded: 0.999 gives
    // 254.745 and so 254, and 0.5 gives 127.5 and so 127. The largest float below 1 must still
    // give 254, which leaves 255 to components of 1 and above.
    const Case cases[] = {
        {1.0f, 255},  {0.999f, 254}, {-0.5f, 0},          {1.5f, 255},
        {0.5f, 127},  {-0.0f, 0},    {254.5f / 255, 254}, {std::nextafter(1.0f, 0.0f), 254},
        {0.0f, 0},    {0.003f, 0}, // below 1/255
        {1e10f, 255}, {-1e10f, 0},   {inf, 255},          {-inf, 0},
        {nan, 0}, // no brightness at all:
                  // black
    };
    for (const Case& c : cases)
        EXPECT_EQ(int(ClampColorComponent(c.c)), c.byte) << "component " << c.c;
}

TEST(Image, StartsBlackAndStoresPixels)
{
    Image image(3, 2);
    EXPECT_EQ(image.Width(), 3);
    EXPECT_EQ(image.Height(), 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            const Vector3f& p = image.GetPixel(x, y);
            EXPECT_EQ(p[0], 0.0f);
            EXPECT_EQ(p[1], 0.0f);
            EXPECT_EQ(p[2], 0.0f);
        }
    image.SetPixel(2, 1, Vector3f(0.25f, 0.5f, 0.75f));
    // An Image keeps components as given, even above 1; limiting them to a byte happens when a
    // file is written. ByteImage differs in this, as its own test shows.
    image.SetPixel(0, 1, Vector3f(1, 2, 3));
    EXPECT_EQ(image.GetPixel(2, 1)[1], 0.5f);
    EXPECT_EQ(image.GetPixel(0, 1)[2], 3.0f);
    // Pixel (2, 0) shares its column with a pixel set above but lies one row lower, so a write
    // that reached the wrong row would show here.
    EXPECT_EQ(image.GetPixel(2, 0)[0], 0.0f);
}

TEST(Image, PixelAccessOutsideStops)
{
    Image image(3, 2);
    struct Case {
        int x, y;
        const char* condition;
    };
    // The cases are the first values outside on each side, -1 and the size itself. The other
    // coordinate stays valid, so the message tells which check fired.
    const Case cases[] = {
        {-1, 0, "x >= 0 && x < width"},
        {3, 0, "x >= 0 && x < width"},
        {0, -1, "y >= 0 && y < height"},
        {0, 2, "y >= 0 && y < height"},
    };
    for (const Case& c : cases) {
        // The stop carries the text of the failed condition, so rewording a check in the image
        // class changes this message too.
        const std::string expected = std::string("Expectation failed: ") + c.condition;
        expectFailure(stopOf([&] { image.GetPixel(c.x, c.y); }), expected);
        expectFailure(stopOf([&] { image.SetPixel(c.x, c.y, Vector3f(1)); }), expected);
    }
}

TEST_F(ImageFiles, OnePixelBmpIsExact)
{
    Image image(1, 1);
    image.SetPixel(0, 0, Vector3f(1, 0.5f, 0));
    const std::string name = path(".bmp");
    image.SaveBMP(name.c_str());
    // The file size of 58 is 14 + 40 bytes of headers plus one row of 4 bytes: three for the pixel
    // and one fill byte. The colour (1, 0.5, 0) is stored in reverse channel order as 0, 127, 255.
    const Bytes expected = {
        'B', 'M', 58,  0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, // file header
        40,  0,   0,   0, 1, 0, 0, 0, 1, 0, 0,  0, 1, 0,
        24,  0, // size, width, height, planes, bits
        0,   0,   0,   0, 4, 0, 0, 0, 0, 0, 0,  0, 0, 0,
        0,   0,                       // compression, image size, resolution
        0,   0,   0,   0, 0, 0, 0, 0, // colours
        0,   127, 255, 0,             // blue, green, red, fill
    };
    EXPECT_EQ(readFile(name), expected);
}

TEST_F(ImageFiles, BmpRowsArePaddedAndBottomFirst)
{
    struct Case {
        int width;
        std::uint32_t rowSize;
    };
    // A BMP row is 3 * width bytes rounded up to a multiple of 4: widths 1, 2, 3 and 5 need 1, 2,
    // 3 and 1 fill bytes, while width 4 takes exactly 12 and needs none.
    const Case cases[] = {{1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width));
        const int height = 2;
        Image image(c.width, height);
        fillDistinct(image);
        const std::string name = path(".bmp");
        image.SaveBMP(name.c_str());

        const Bytes file = readFile(name);
        // This has to be an ASSERT, since the reads below index the file without further checks.
        // For width 5 it expects 54 + 16 * 2 = 86 bytes.
        ASSERT_EQ(file.size(), 54 + c.rowSize * height);
        EXPECT_EQ(le32(file, 2), file.size());
        EXPECT_EQ(le32(file, 18), std::uint32_t(c.width));
        EXPECT_EQ(le32(file, 22), std::uint32_t(height));
        // The image size field counts the fill bytes as well, so it is rowSize * height and not 3
        // * width * height.
        EXPECT_EQ(le32(file, 34), c.rowSize * height);
        for (int y = 0; y < height; ++y) {
            // File row y is picture row y without any flip, because both count from the bottom.
            const size_t row = 54 + y * c.rowSize;
            for (int x = 0; x < c.width; ++x) {
                const Vector3f& p = image.GetPixel(x, y);
                EXPECT_EQ(file[row + 3 * x + 0], ClampColorComponent(p[2]));
                EXPECT_EQ(file[row + 3 * x + 1], ClampColorComponent(p[1]));
                EXPECT_EQ(file[row + 3 * x + 2], ClampColorComponent(p[0]));
            }
            // Runs from the end of the pixels to the end of the padded row, so for width 4 it
            // checks nothing.
            for (size_t i = 3 * c.width; i < c.rowSize; ++i)
                EXPECT_EQ(file[row + i], 0) << "fill";
        }
    }
}

TEST_F(ImageFiles, TgaIsExactTopRowFirst)
{
    Image image(2, 2);
    image.SetPixel(0, 0, Vector3f(1, 0, 0)); // bottom left: red
    image.SetPixel(1, 0, Vector3f(0, 1, 0)); // bottom right: green
    image.SetPixel(0, 1, Vector3f(0, 0, 1)); // top left: blue
    image.SetPixel(1, 1, Vector3f(0.5f, 0.25f, 2));
    const std::string name = path(".tga");
    image.SaveTGA(name.c_str());
    // The header takes 18 bytes: type 2, uncompressed colour, then sides of 2 and 2 in two bytes
    // each, 24 bits per pixel, and 32, the flag for the top row coming first. The component 2 is
    // limited to 255 and, being blue, stands first in its pixel: 255, 63, 127.
    const Bytes expected = {
        0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 32, 255, 0, 0, 255, 63,
        127,                  // top row: blue, then (0.5, 0.25, 2) as b, g,
                              // r
        0, 0, 255, 0, 255, 0, // bottom row: red, green
    };
    EXPECT_EQ(readFile(name), expected);
}

TEST_F(ImageFiles, TgaHeaderSplitsTheSizeIntoBytes)
{
    Image image(300, 2);
    const std::string name = path(".tga");
    image.SaveTGA(name.c_str());
    const Bytes file = readFile(name);
    ASSERT_EQ(file.size(), 18u + 3 * 300 * 2);
    // The low byte comes first: 300 is 44 + 1 * 256. A side below 256 could not show a lost or
    // swapped high byte.
    EXPECT_EQ(Bytes(file.begin() + 12, file.begin() + 18), (Bytes{44, 1, 2, 0, 24, 32}));

    // A side that two bytes cannot hold is refused rather than written wrapped.
    Image wide(65536, 1);
    expectFailure(stopOf([&] { wide.SaveTGA(path(".tga").c_str()); }),
                  "Expectation failed: width < 65536 && height < 65536");
}

TEST_F(ImageFiles, PpmHeaderAndPixelOrder)
{
    {
        Image image(640, 480);
        const std::string name = path(".ppm");
        image.SavePPM(name.c_str());
        const Bytes file = readFile(name);
        const std::string header = "P6\n# Creator: Image::SavePPM()\n640 480\n255\n";
        // Guards the test's own count: 3 bytes for P6, 28 for the comment line, 8 for the sizes
        // and 4 for the maximum, 43 in all.
        ASSERT_EQ(header.size(), 43u);
        ASSERT_EQ(file.size(), 43u + 640 * 480 * 3);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 43), header);
    }
    Image image(2, 2);
    image.SetPixel(0, 0, Vector3f(1, 0, 0));
    image.SetPixel(1, 0, Vector3f(0, 1, 0));
    image.SetPixel(0, 1, Vector3f(0, 0, 1));
    image.SetPixel(1, 1, Vector3f(0.5f, 0.25f, 2));
    const std::string name = path(".ppm");
    image.SavePPM(name.c_str());
    const Bytes file = readFile(name);
    // The sizes line is now "2 2", four characters shorter than "640 480", so the header is 39
    // bytes; four pixels of three bytes follow.
    ASSERT_EQ(file.size(), 39u + 12);
    EXPECT_EQ(Bytes(file.begin() + 39, file.end()),
              (Bytes{0, 0, 255, 127, 63, 255, 255, 0, 0, 0, 255, 0})); // top row first, r g b
}

TEST_F(ImageFiles, PngIsEightBitRgbTopRowFirst)
{
    Image image(2, 2);
    image.SetPixel(0, 0, Vector3f(1, 0, 0));
    image.SetPixel(1, 0, Vector3f(0, 1, 0));
    image.SetPixel(0, 1, Vector3f(0, 0, 1));
    image.SetPixel(1, 1, Vector3f(0.5f, 0.25f, 2));
    const std::string name = path(".png");
    image.SavePNG(name.c_str());

    const Bytes file = readFile(name);
    // Makes sure that the first 8 bytes exist before they are sliced off for the signature check.
    ASSERT_GE(file.size(), 8u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{137, 'P', 'N', 'G', 13, 10, 26, 10}));
    const PngFile png = readPng(name);
    EXPECT_EQ(png.width, 2u);
    EXPECT_EQ(png.height, 2u);
    EXPECT_EQ(png.format, png_uint_32(PNG_FORMAT_RGB)); // colour, no alpha, 8 bits
    EXPECT_EQ(png.rgb, (Bytes{0, 0, 255, 127, 63, 255, 255, 0, 0, 0, 255, 0})); // as the PPM
}

TEST_F(ImageFiles, PicturesOfSeveralBandsKeepEveryRowInPlace)
{
    // The writers pack about 16 MB of rows at a time on all threads: 3000 x 2000 pixels take
    // two bands (the second one short) in every format.
    const int w = 3000, h = 2000;
    Image image(w, h);
    // One step in x changes the byte by 7, one in y by 13 and one channel by 101, modulo 256, so
    // neighbouring pixels, rows or channels that change places do not match.
    auto byte = [](int x, int y, int channel) { return (x * 7 + y * 13 + channel * 101) % 256; };
    // The small 1e-4 lifts each component just above its exact byte, so that a division rounded
    // down cannot be cut to the byte below. It adds about 0.03 of a byte, too little to reach the
    // next one.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.SetPixel(x, y,
                           Vector3f(byte(x, y, 0) / 255.0f + 1e-4f, byte(x, y, 1) / 255.0f + 1e-4f,
                                    byte(x, y, 2) / 255.0f + 1e-4f));
    // Says where pixels start in the file and how they are ordered. The header length 0 is a
    // filler for PPM, whose header is found from the file size, and for PNG, which is decoded
    // first.
    struct Format {
        const char* ext;
        std::size_t header;
        bool top_first, bgr;
    };
    for (const Format f : {Format{".bmp", 54, false, true}, Format{".tga", 18, true, true},
                           Format{".ppm", 0, true, false}, Format{".png", 0, true, false}}) {
        SCOPED_TRACE(f.ext);
        const std::string name = path(f.ext);
        image.SaveImage(name.c_str());
        Bytes rgb;
        if (std::string(f.ext) == ".png") {
            rgb = readPng(name).rgb;
        } else {
            rgb = readFile(name);
            // The PPM header is text whose length varies with the sizes, so it is taken as
            // whatever precedes the last 3 * w * h bytes.
            const std::size_t header =
                std::string(f.ext) == ".ppm" ? rgb.size() - 3 * std::size_t(w) * h : f.header;
            rgb.erase(rgb.begin(), rgb.begin() + header);
        }
        ASSERT_EQ(rgb.size(), 3 * std::size_t(w) * h); // BMP rows of 9000 bytes need no fill
        // Mismatches are counted and checked once per format. One expectation for each of the 18
        // million bytes would be slow and could flood the log.
        int wrong = 0;
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    // Turns a position in the file into picture coordinates: with the top row
                    // first, file row 0 is y = 1999. For BMP and TGA, c = 0 is blue, which is
                    // channel 2.
                    const int y = f.top_first ? h - 1 - row : row;
                    const int channel = f.bgr ? 2 - c : c;
                    wrong += rgb[(std::size_t(row) * w + x) * 3 + c] != byte(x, y, channel);
                }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(ImageFiles, PngDecodesStrictlyToItsPixelsAtEverySize)
{
    // Pictures of more than about 2 MB are compressed in pieces on all threads; the pieces'
    // chunks must still make one valid stream, and a piece's first row is filtered against
    // the last row of the piece before it. Noise, flat runs and gradients side by side.
    struct Size {
        int w, h;
        bool pieces; // several IDAT chunks
    };
    // The first three sizes hold at most about 9 kB of pixels and must give one IDAT chunk,
    // including pictures one pixel wide or high. The last two hold about 6.3 and 10.5 MB and must
    // be split.
    for (const Size size : {Size{1, 1, false}, Size{1, 3000, false}, Size{3001, 1, false},
                            Size{1501, 1400, true}, Size{700, 5000, true}}) {
        SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h));
        Image image(size.w, size.h);
        // Seeded from the size, so each picture is the same on every run.
        std::mt19937 random(size.w * 7 + size.h);
        Bytes expected; // top row first
        // Goes from the top row down, so that expected grows in the order the PNG stores its rows.
        for (int y = size.h - 1; y >= 0; --y)
            for (int x = 0; x < size.w; ++x) {
                unsigned char rgb[3];
                // The left third is noise, the middle third alternates between 0 and 200 every
                // seven rows, and the rest is a gradient. At width 1 both thirds are 0 wide, so
                // the single column is gradient.
                for (int c = 0; c < 3; ++c)
                    rgb[c] = x < size.w / 3       ? random() % 256
                             : x < 2 * size.w / 3 ? (y / 7 % 2) * 200
                                                  : (x + 3 * y + 50 * c) % 256;
                expected.insert(expected.end(), rgb, rgb + 3);
                // Adding 0.5 puts the component in the middle of its byte's range, so cutting off
                // the fraction gives the byte back: 7.5 becomes 7, and 255.5 is limited to 255.
                image.SetPixel(
                    x, y,
                    Vector3f((rgb[0] + 0.5f) / 255, (rgb[1] + 0.5f) / 255, (rgb[2] + 0.5f) / 255));
            }
        const std::string name = path(".png");
        image.SavePNG(name.c_str());
        const StrictPng png = decodeStrictly(name);
        EXPECT_EQ(png.width, std::uint32_t(size.w));
        EXPECT_EQ(png.height, std::uint32_t(size.h));
        // Compared with == inside EXPECT_TRUE, so a mismatch does not print millions of bytes.
        EXPECT_TRUE(png.rgb == expected);
        EXPECT_EQ(png.idat_chunks > 1, size.pieces) << png.idat_chunks << " IDAT chunks";
        EXPECT_TRUE(readPng(name).rgb == expected); // and libpng agrees
    }
}

TEST(ByteImage, StartsBlackAndStoresTheBytesOfAColour)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ByteImage image(3, 2);
    EXPECT_EQ(image.Width(), 3);
    EXPECT_EQ(image.Height(), 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(Bytes(image.GetPixel(x, y), image.GetPixel(x, y) + 3), (Bytes{0, 0, 0}));
    // Here the conversion happens on storing: 0.5, 1.5 and NaN come back as 127, 255 and 0, the
    // same bytes ClampColorComponent gives.
    image.SetPixel(2, 1, Vector3f(0.5f, 1.5f, nan));
    image.SetPixel(0, 1, Vector3f(-1, 0.999f, 0.003f));
    EXPECT_EQ(Bytes(image.GetPixel(2, 1), image.GetPixel(2, 1) + 3), (Bytes{127, 255, 0}));
    EXPECT_EQ(Bytes(image.GetPixel(0, 1), image.GetPixel(0, 1) + 3), (Bytes{0, 254, 0}));
    EXPECT_EQ(Bytes(image.GetPixel(1, 1), image.GetPixel(1, 1) + 3), (Bytes{0, 0, 0}));
    expectFailure(stopOf([&] { image.SetPixel(3, 0, Vector3f(1)); }),
                  "Expectation failed: x >= 0 && x < width");
    expectFailure(stopOf([&] { image.GetPixel(0, -1); }),
                  "Expectation failed: y >= 0 && y < height");
}

TEST(ByteImage, ColoursStoredTogetherAreTheirBytesOneByOne)
{
    // A run of pixels stored at once, four components at a time where it can: every length
    // (so every tail), from every place, colours at and around each clamp, NaN and infinities.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float edges[] = {1.0f,         std::nextafter(1.0f, 0.0f),
                           254.5f / 255, 0.5f,
                           -0.0f,        0.0f,
                           -0.5f,        0.003f,
                           1.5f,         1e10f,
                           -1e10f,       inf,
                           -inf,         nan};
    // Makes 42 colours, three times the 14 edge values. The channels step through the table at
    // different speeds, so each edge value turns up in each channel and in varying company. The
    // factor 5 shares no divisor with 14, so the third channel misses none.
    std::vector<Vector3f> colors;
    for (std::size_t k = 0; k < 3 * std::size(edges); ++k)
        colors.emplace_back(edges[k % std::size(edges)], edges[(k / 3) % std::size(edges)],
                            edges[(5 * k + 1) % std::size(edges)]);
    // The width is 42 + 3 = 45. Runs end at column 42 at the latest, so at least three pixels
    // after each run must stay black, and a store that goes too far shows.
    const int w = static_cast<int>(colors.size()) + 3;
    for (int x = 0; x < 3; ++x)
        for (int count = 0; x + count <= w - 3; ++count) {
            // Row 0 is left untouched in both pictures and the whole pictures are compared, so
            // writes before, after or below the run count as errors. The loop begins with a count
            // of 0, which must change nothing.
            ByteImage together(w, 2), alone(w, 2);
            together.SetPixels(x, 1, colors.data(), count);
            for (int k = 0; k < count; ++k)
                alone.SetPixel(x + k, 1, colors[std::size_t(k)]);
            for (int y = 0; y < 2; ++y)
                for (int i = 0; i < w; ++i)
                    ASSERT_EQ(Bytes(together.GetPixel(i, y), together.GetPixel(i, y) + 3),
                              Bytes(alone.GetPixel(i, y), alone.GetPixel(i, y) + 3))
                        << "pixel " << i << ", " << y << " of " << count << " from " << x;
        }
    ByteImage image(4, 1);
    // The start is valid and the first two pixels would fit, but 2 + 3 goes past the width of 4.
    // The stop must come from the end of the run, not from its start.
    expectFailure(stopOf([&] { image.SetPixels(2, 0, colors.data(), 3); }),
                  "Expectation failed: x + count <= width");
}

TEST_F(ImageFiles, ByteImageFilesAreTheImageFiles)
{
    // The same colours stored as bytes give the same file, byte for byte, in every format:
    // odd widths (BMP fill bytes), colours out of range and NaN, several bands and pieces.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Width 7 gives BMP rows of 21 bytes and 3 fill bytes; widths 1 and 2501 need 1 each. The
    // largest picture holds about 9 MB of pixels, enough for its PNG to be compressed in pieces.
    for (const auto& size : {std::pair<int, int>{7, 5}, {1, 1}, {2501, 1203}}) {
        const int w = size.first, h = size.second;
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        Image image(w, h);
        ByteImage bytes(w, h);
        std::mt19937 random(w + h);
        std::uniform_real_distribution<float> component(-0.2f, 1.2f);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // One colour is made and given to both pictures, so the order in which the random
                // numbers are drawn does not matter. Pixel (0, 0) has NaN for red at every size, 1
                // x 1 included.
                const Vector3f c((x + y) % 11 == 0 ? nan : component(random), component(random),
                                 float(x) / float(w));
                image.SetPixel(x, y, c);
                bytes.SetPixel(x, y, c);
            }
        for (const char* ext : {".bmp", ".tga", ".ppm", ".png"}) {
            SCOPED_TRACE(ext);
            // The two names must differ, or the second save would replace the first and the file
            // would be compared with itself.
            const std::string a = path(ext), b = path(ext);
            image.SaveImage(a.c_str());
            bytes.SaveImage(b.c_str());
            const Bytes file = readFile(a);
            // Keeps two missing or nearly empty files from passing as equal. The bound is a tenth
            // of the pixel bytes because PNG output is compressed.
            EXPECT_GT(file.size(), 3 * std::size_t(w) * h / 10);
            EXPECT_TRUE(readFile(b) == file);
        }
    }
    // Names are checked as for an Image.
    ByteImage image(1, 1);
    const std::string name = path(".jpg");
    expectFailure(stopOf([&] { image.SaveImage(name.c_str()); }),
                  "Cannot write image '" + name +
                      "': the name must end in .bmp, .tga, .png or .ppm");
}

TEST_F(ImageFiles, SaveImageChoosesTheFormatByName)
{
    Image image(3, 2);
    fillDistinct(image);
    const std::string bmp = path(".bmp");
    const std::string tga = path(".tga");
    image.SaveImage(bmp.c_str());
    image.SaveImage(tga.c_str());
    const Bytes bmpFile = readFile(bmp);
    const Bytes tgaFile = readFile(tga);
    // Rows of 9 pixel bytes are filled up to 12 in the BMP, while the TGA stores them without
    // fill, so the two lengths alone tell the formats apart.
    ASSERT_EQ(bmpFile.size(), 54u + 12 * 2);
    EXPECT_EQ(bmpFile[0], 'B');
    EXPECT_EQ(bmpFile[1], 'M');
    ASSERT_EQ(tgaFile.size(), 18u + 3 * 3 * 2);
    EXPECT_EQ(tgaFile[2], 2);

    // ".ppm" and ".png" names get exactly what their own writers produce.
    for (const char* ext : {".ppm", ".png"}) {
        SCOPED_TRACE(ext);
        const std::string viaSaveImage = path(ext);
        const std::string direct = path(ext);
        image.SaveImage(viaSaveImage.c_str());
        if (std::string(ext) == ".ppm")
            image.SavePPM(direct.c_str());
        else
            image.SavePNG(direct.c_str());
        // Needed because readFile returns an empty vector for a missing file, which would make the
        // comparison below pass with nothing written.
        EXPECT_FALSE(readFile(direct).empty());
        EXPECT_EQ(readFile(viaSaveImage), readFile(direct));
    }

    // Any other name is refused, naming the endings, and nothing is written.
    for (const char* ending : {".jpg", ".TGA", ""}) {
        const std::string name = path(ending);
        expectFailure(stopOf([&] { image.SaveImage(name.c_str()); }),
                      "Cannot write image '" + name +
                          "': the name must end in .bmp, .tga, .png or .ppm");
        // The name must be refused before a file is created, so opening it for reading has to
        // fail.
        EXPECT_FALSE(std::ifstream(name).good());
    }
}

TEST(Image, CanSaveBmpTgaPngAndPpmNames)
{
    struct Case {
        const char* name;
        bool ok;
    };
    // Just the last four characters count: a known ending on a directory does not help, and a bare
    // ".bmp" is enough. Names shorter than an ending, the empty name and a null pointer give false
    // rather than a stop.
    const Case cases[] = {
        {"out.bmp", true},
        {"out.tga", true},
        {".bmp", true},
        {"dir.tga/out.bmp", true},
        {"out.ppm", true},
        {"out.png", true},
        {"dir.png/out.jpg", false},
        {"out.PNG", false},
        {"out.jpg", false},
        {"out.BMP", false},
        {"out.bmp.txt", false},
        {"bmp", false},
        {"png", false},
        {"mp", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Image::CanSave(c.name), c.ok) << (c.name ? c.name : "(null)");
}

TEST(Image, NamesWithoutTheRightExtensionStop)
{
    Image image(1, 1);
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* condition;
    };
    // The conditions are compared as written in the checks, spacing included, which is why the
    // texts for saving TGA differ in their blanks from the others. Names shorter than an ending
    // must reach the same stop as a wrong ending, and null has a check of its own.
    const Case cases[] = {
        {"save tga as ppm", [&] { image.SaveTGA("x.ppm"); }, "!strcmp( ext,\".tga\" )"},
        {"save tga, upper case", [&] { image.SaveTGA("x.TGA"); }, "!strcmp( ext,\".tga\" )"},
        {"save tga, short", [&] { image.SaveTGA("ga"); }, "!strcmp( ext,\".tga\" )"},
        {"save tga, null", [&] { image.SaveTGA(nullptr); }, "filename != NULL"},
        {"save ppm as tga", [&] { image.SavePPM("x.tga"); }, "!strcmp(ext,\".ppm\")"},
        {"save ppm, empty", [&] { image.SavePPM(""); }, "!strcmp(ext,\".ppm\")"},
        {"save png as bmp", [&] { image.SavePNG("x.bmp"); }, "!strcmp(ext,\".png\")"},
        {"save png, short", [&] { image.SavePNG("ng"); }, "!strcmp(ext,\".png\")"},
        {"save png, null", [&] { image.SavePNG(nullptr); }, "filename != NULL"},
        {"save bmp, null", [&] { image.SaveBMP(nullptr); }, "filename != NULL"},
        {"save bmp as png", [&] { image.SaveBMP("x.png"); }, "!strcmp(ext,\".bmp\")"},
        {"save image, null", [&] { image.SaveImage(nullptr); }, "filename != NULL"},
        {"load tga as ppm", [] { Image::LoadTGA("x.ppm"); }, "!strcmp(ext,\".tga\")"},
        {"load tga, short", [] { Image::LoadTGA("a"); }, "!strcmp(ext,\".tga\")"},
        {"load tga, null", [] { Image::LoadTGA(nullptr); }, "filename != NULL"},
        {"load ppm as tga", [] { Image::LoadPPM("x.tga"); }, "!strcmp(ext,\".ppm\")"},
        {"load ppm, short", [] { Image::LoadPPM("pm"); }, "!strcmp(ext,\".ppm\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectFailure(stopOf(c.call), std::string("Expectation failed: ") + c.condition);
    }

    // Only TGA and PPM files are read back.
    for (const char* name : {"x.png", "x.bmp", "x.TGA"}) {
        expectFailure(stopOf([&] { Image::LoadImage(name); }),
                      std::string("Cannot read image '") + name +
                          "': the name must end in .tga or .ppm");
    }
}

TEST_F(ImageFiles, WrittenAndReadBackGivesByteOver255)
{
    struct Format {
        const char* ext;
        std::function<void(const Image&, const char*)> save;
        std::function<std::unique_ptr<Image>(const char*)> load;
    };
    // PNG is saved and loaded by its own functions because LoadImage accepts just .tga and .ppm
    // names.
    const Format formats[] = {
        // Through the format table, both ways.
        {".tga", [](const Image& i, const char* n) { i.SaveImage(n); }, Image::LoadImage},
        {".ppm", [](const Image& i, const char* n) { i.SaveImage(n); }, Image::LoadImage},
        {".png", [](const Image& i, const char* n) { i.SavePNG(n); }, loadPng},
    };
    std::mt19937 random(17);
    std::uniform_real_distribution<float> component(-0.2f, 1.2f);
    Image image(7, 5); // odd sizes, not square: a swapped axis cannot pass
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) {
            // Drawn in separate statements, since C++ does not fix the order in which constructor
            // arguments are evaluated.
            const float r = component(random);
            const float g = component(random);
            const float b = component(random);
            image.SetPixel(x, y, Vector3f(r, g, b));
        }

    for (const Format& f : formats) {
        SCOPED_TRACE(f.ext);
        const std::string name = path(f.ext);
        f.save(image, name.c_str());
        std::unique_ptr<Image> back(f.load(name.c_str()));
        ASSERT_EQ(back->Width(), 7);
        ASSERT_EQ(back->Height(), 5);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
                for (int k = 0; k < 3; ++k) {
                    // The file holds bytes, so what returns is not the original component but its
                    // byte over 255: 0.5 is stored as 127 and read back as about 0.498, and -0.2
                    // returns as 0.
                    const int byte = ClampColorComponent(image.GetPixel(x, y)[k]);
                    // Exact equality holds because the expected value is formed as the readers
                    // form it, dividing in double and then narrowing to float. Dividing in float
                    // could differ in the last bit.
                    EXPECT_EQ(back->GetPixel(x, y)[k], float(byte / 255.0))
                        << x << "," << y << " channel " << k;
                }
    }
}

TEST_F(ImageFiles, LoadTgaRefusesWhatItDidNotWrite)
{
    Image image(2, 2);
    fillDistinct(image);
    const std::string good = path(".tga");
    image.SaveTGA(good.c_str());
    // Each case below starts from a copy of this file as the writer made it, so what it changes is
    // the sole reason for the refusal.
    const Bytes valid = readFile(good);

    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        std::string message;
    };
    const std::string tmp = "Expectation failed: tmp == ";
    // The messages name the header value that was expected. The colour-mapped case alters bytes 1
    // and 2 and expects the stop for 0, which belongs to byte 1, so the fields must be checked in
    // file order. An empty message stands for a truncated file.
    const Case cases[] = {
        {"bottom-left origin", [](Bytes& b) { b[17] = 0; }, tmp + "32"},
        {"32 bits per pixel", [](Bytes& b) { b[16] = 32; }, tmp + "24"},
        {"colour mapped",
         [](Bytes& b) {
             b[1] = 1;
             b[2] = 1;
         },
         tmp + "0"},
        {"run-length encoded", [](Bytes& b) { b[2] = 10; }, tmp + "2"},
        {"identification field", [](Bytes& b) { b[0] = 4; }, tmp + "0"},
        {"x origin", [](Bytes& b) { b[8] = 1; }, tmp + "0"},
        {"one pixel byte short", [](Bytes& b) { b.pop_back(); }, ""},
        {"header only", [](Bytes& b) { b.resize(18); }, ""},
        {"cut inside the header", [](Bytes& b) { b.resize(10); }, ""},
        {"empty", [](Bytes& b) { b.clear(); }, ""},
        {"large size, no pixels",
         [](Bytes& b) {
             b.resize(18);
             // Sets the high bytes of both sides while the low bytes stay 2, giving 2 + 16 * 256 =
             // 4098 each way. That size is accepted, so the stop has to come from the missing
             // pixels.
             b[13] = b[15] = 16;
         },
         ""},
        {"absurd size", [](Bytes& b) { b[12] = b[13] = b[14] = b[15] = 255; },
         "Image size 65535 x 65535 in @ is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = valid;
        c.change(bytes);
        const std::string name = path(".tga");
        writeFile(name, bytes);
        std::string expected = c.message.empty()
                                   ? "Expectation failed: success == 1 (" + name + " is truncated)"
                                   : c.message;
        // The file name is made anew for each case, so the table holds an @ where the name
        // belongs.
        if (expected.find('@') != std::string::npos) expected.replace(expected.find('@'), 1, name);
        expectFailure(stopOf([&] { Image::LoadTGA(name.c_str()); }), expected);
    }
}

TEST_F(ImageFiles, LoadPpmRefusesBrokenFiles)
{
    struct Case {
        const char* what;
        std::string content;
        std::string message;
    };
    // Twelve bytes are exactly the pixels of a 2 x 2 picture, so a refused header cannot be
    // mistaken for missing data.
    const std::string pixels(12, 'x');
    // The width 4294967298 is 2 to the power 32 plus 2. Cut to 32 bits it would be 2, and the 12
    // bytes present would be enough for a 2 x 1 picture, so the range must be checked on the full
    // number. An empty message again means a truncated file.
    const Case cases[] = {
        {"no comment line", "P6\n2 2\n255\n" + pixels, "Expectation failed: tmp[0] == '#'"},
        {"text form", "P3\n# c\n2 2\n255\n" + pixels, "Expectation failed: strstr(tmp,\"P6\")"},
        {"16-bit samples", "P6\n# c\n2 2\n65535\n" + pixels,
         "Expectation failed: strstr(tmp,\"255\")"},
        {"pixels short", "P6\n# c\n2 2\n255\n" + pixels.substr(1), ""},
        {"header cut", "P6\n# c\n", ""},
        {"negative size", "P6\n# c\n-2 2\n255\n" + pixels, "size -2 x 2"},
        {"absurd size", "P6\n# c\n100000 100000\n255\n" + pixels, "size 100000 x 100000"},
        {"beyond int", "P6\n# c\n4294967298 1\n255\n" + pixels, "size 4294967298 x 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = path(".ppm");
        writeFile(name, Bytes(c.content.begin(), c.content.end()));
        std::string expected = c.message;
        // A message that starts with "size" is completed to the full text with the name of this
        // case's file; the others are used as they stand.
        if (expected.empty())
            expected = "Expectation failed: success == 1 (" + name + " is truncated)";
        else if (expected.rfind("size", 0) == 0)
            expected = "Image " + expected + " in " + name + " is out of range";
        expectFailure(stopOf([&] { Image::LoadPPM(name.c_str()); }), expected);
    }

    // A size that does not scan stays 0: an empty picture, as the header allows.
    struct Empty {
        const char* sizeLine;
        int width, height;
    };
    // Scanning ends at the first thing that is not a number: "2" sets the width alone, and in "x
    // 3" the 3 is never reached.
    const Empty empties[] = {{"size", 0, 0}, {"2", 2, 0}, {"x 3", 0, 0}};
    for (const Empty& e : empties) {
        SCOPED_TRACE(e.sizeLine);
        const std::string name = path(".ppm");
        const std::string content = std::string("P6\n# c\n") + e.sizeLine + "\n255\n";
        writeFile(name, Bytes(content.begin(), content.end()));
        std::unique_ptr<Image> image(Image::LoadPPM(name.c_str()));
        EXPECT_EQ(image->Width(), e.width);
        EXPECT_EQ(image->Height(), e.height);
    }
}

TEST_F(ImageFiles, FilesThatCannotBeOpenedStopNamingThem)
{
    Image image(1, 1);
    const std::string dir = path("_missing_dir"); // never created
    struct Case {
        const char* ext;
        std::function<void(const char*)> call;
        const char* purpose;
    };
    const Case cases[] = {
        {".bmp", [&](const char* n) { image.SaveBMP(n); }, "writing"},
        {".bmp", [&](const char* n) { image.SaveImage(n); }, "writing"},
        {".tga", [&](const char* n) { image.SaveTGA(n); }, "writing"},
        {".ppm", [&](const char* n) { image.SavePPM(n); }, "writing"},
        {".png", [&](const char* n) { image.SavePNG(n); }, "writing"},
        {".png", [&](const char* n) { image.SaveImage(n); }, "writing"},
        {".tga", [](const char* n) { Image::LoadTGA(n); }, "reading"},
        {".ppm", [](const char* n) { Image::LoadPPM(n); }, "reading"},
    };
    for (const Case& c : cases) {
        // The extension is right in each case, so the name check passes and the stop must come
        // from opening the file. The directory does not exist, which defeats writing as well as
        // reading.
        const std::string name = dir + "/picture" + c.ext;
        SCOPED_TRACE(name);
        expectFailure(stopOf([&] { c.call(name.c_str()); }),
                      "Expectation failed: file != NULL (cannot open " + name + " for " +
                          c.purpose + ")");
    }
}

TEST_F(ImageFiles, FailedWritesStopNamingTheFile)
{
    // A device that refuses every write, reached through a name with the right extension.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // The large picture fails while writing; the tiny one fits the stream's buffer and
    // fails only when closing flushes it. Noise keeps the compressed PNG large too.
    Image large(64, 64);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> component(0.0f, 1.0f);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            large.SetPixel(x, y, Vector3f(component(random), component(random), component(random)));
    Image tiny(1, 1);
    struct Case {
        const char* ext;
        std::function<void(const char*)> call;
    };
    // The first four cases write the large picture and the last four the tiny one, so each format
    // is tried with a failure during writing and with one at closing. Both must give the same
    // message.
    const Case cases[] = {
        {".bmp", [&](const char* n) { large.SaveBMP(n); }},
        {".tga", [&](const char* n) { large.SaveTGA(n); }},
        {".ppm", [&](const char* n) { large.SavePPM(n); }},
        {".png", [&](const char* n) { large.SavePNG(n); }},
        {".bmp", [&](const char* n) { tiny.SaveBMP(n); }},
        {".tga", [&](const char* n) { tiny.SaveImage(n); }},
        {".ppm", [&](const char* n) { tiny.SavePPM(n); }},
        {".png", [&](const char* n) { tiny.SaveImage(n); }},
    };
    for (const Case& c : cases) {
        const std::string name = path(c.ext);
        // The writer sees a name with a valid ending while its bytes go to the device. The link
        // can be made only if nothing has that name yet, and without it the save would succeed as
        // an ordinary file.
        ASSERT_EQ(symlink("/dev/full", name.c_str()), 0);
        SCOPED_TRACE(name);
        expectFailure(stopOf([&] { c.call(name.c_str()); }),
                      "Expectation failed: success == 1 (write to " + name + " failed)");
    }
}

TEST(Image, CompareGivesAbsoluteDifferences)
{
    Image a(2, 3);
    Image b(2, 3);
    a.SetPixel(1, 2, Vector3f(0.25f, 0.5f, 1));
    b.SetPixel(1, 2, Vector3f(0.75f, 0.5f, 0));
    // Picture a is still black here, so the difference is the size of b's own values: -0.5 gives
    // 0.5.
    b.SetPixel(0, 1, Vector3f(-0.5f, 0, 0.125f));
    std::unique_ptr<Image> diff(Image::compare(a, b));
    ASSERT_EQ(diff->Width(), 2);
    ASSERT_EQ(diff->Height(), 3);
    struct Case {
        int x, y;
        float r, g, b;
    };
    // These values have exact binary forms, so the differences can be compared without a
    // tolerance. Pixel (0, 0) was set in neither picture and must stay 0.
    const Case cases[] = {{1, 2, 0.5f, 0, 1}, {0, 1, 0.5f, 0, 0.125f}, {0, 0, 0, 0, 0}};
    for (const Case& c : cases) {
        const Vector3f& p = diff->GetPixel(c.x, c.y);
        EXPECT_EQ(p[0], c.r);
        EXPECT_EQ(p[1], c.g);
        EXPECT_EQ(p[2], c.b);
    }

    // Each picture is wrong in one side only: narrow has the right height, and short_ the right
    // width, so it gets past the width check and reaches the one for height.
    Image narrow(1, 3);
    Image short_(2, 2);
    expectFailure(stopOf([&] { Image::compare(a, narrow); }),
                  "Expectation failed: img1->Width() == img2->Width()");
    expectFailure(stopOf([&] { Image::compare(a, short_); }),
                  "Expectation failed: img1->Height() == img2->Height()");
}
