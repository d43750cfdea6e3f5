/*
 * Checks how textures are loaded and sampled, mostly with small BMP files built byte by byte in
 * memory. A test makes a picture from a colour function, may damage its bytes, writes them to a
 * file, loads that into a Texture and compares texels, sampled colours or the exact error report.
 * Rows are counted from the top throughout, whatever order the file stores them in. Refused and
 * missing files must leave an invalid texture of size zero. The last test loads the images in the
 * scenes directory instead, PNG and JPEG among them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "SceneFixture.h"
#include "texture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Red comes first here, while the file stores blue first; makeBmp turns the order round.
struct Rgb {
    unsigned char r, g, b;
};

// Distinct bytes per texel and channel (y counted from the top), never equal to the fill.
Rgb pattern(int x, int y)
{
    // Texel (2, 1) is 91, 23, 193. Green tells only the row. The promise holds for the small sizes
    // used here: from x = 7 red passes 255 and wraps, and at (4, 1) it would be 171, the fill byte
    // 0xAB.
    return Rgb{(unsigned char)(10 + 40 * x + y), (unsigned char)(20 + 3 * y),
               (unsigned char)(200 - x - 5 * y)};
}

// Writes the lowest byte first, as BMP does: 32769 becomes 1, 128, 0, 0. Negative numbers arrive
// converted to unsigned, which keeps their two's complement bits. The four bytes must already
// exist, as nothing here grows b.
void put32(Bytes& b, size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = (v >> (8 * i)) & 0xFF;
}

// Keeps the low 16 bits and leaves the bytes after them alone, so a field can be changed without
// touching its neighbour.
void put16(Bytes& b, size_t at, std::uint32_t v)
{
    b[at] = v & 0xFF;
    b[at + 1] = (v >> 8) & 0xFF;
}

// A 24-bit BMP of the picture colour(x, y), y from the top: rows bottom first unless
// topDown, gap bytes between the headers and the rows, non-zero fill bytes so that a
// reader that keeps them shows.
Bytes makeBmp(int width, int height, const std::function<Rgb(int, int)>& colour,
              bool topDown = false, int gap = 0)
{
    // Rounds the row up to a multiple of 4 bytes, as the format demands: width 2 gives (6 + 3) / 4
    // * 4 = 8, width 3 gives 12, and width 4 stays at 12.
    const size_t rowSize = (3 * size_t(width) + 3) / 4 * 4;
    // The file header takes 14 bytes and the information header 40.
    const size_t offset = 54 + size_t(gap);
    Bytes b(offset + rowSize * height, 0xAB);
    // Only the headers are cleared, so the gap and the row ends keep 0xAB. Fields not set below
    // stay 0, among them the compression, where 0 means plain pixels.
    std::fill(b.begin(), b.begin() + 54, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, std::uint32_t(b.size()));
    put32(b, 10, std::uint32_t(offset));
    put32(b, 14, 40);
    put32(b, 18, std::uint32_t(width));
    // A negative height is how the format marks rows stored from the top.
    put32(b, 22, std::uint32_t(topDown ? -height : height));
    put16(b, 26, 1);
    put16(b, 28, 24);
    put32(b, 34, std::uint32_t(rowSize * height));
    for (int i = 0; i < height; ++i) {
        // The picture row that the i-th stored row holds: with height 3 and bottom first, i = 0
        // holds y = 2.
        const int y = topDown ? i : height - 1 - i;
        for (int x = 0; x < width; ++x) {
            const Rgb c = colour(x, y);
            unsigned char* p = &b[offset + i * rowSize + 3 * x];
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
        }
    }
    return b;
}

class TextureFiles : public scenetest::ProcessFiles {
  protected:
    std::string write(const Bytes& bytes)
    {
        const std::string p = uniquePath("texture", ".bmp");
        // Binary mode keeps a byte of value 10 from being widened to a line end on Windows. The
        // stream closes when the function returns, so the bytes are in the file before the caller
        // opens it. Empty input leaves an empty file.
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p;
    }
};

Rgb fetch(const Texture& t, int x, int y)
{
    // Starts with values other than black, so that a texture which writes nothing does not pass
    // for one that returns black.
    unsigned char rgb[3] = {1, 2, 3};
    t(x, y, rgb);
    return Rgb{rgb[0], rgb[1], rgb[2]};
}

// The casts make a failure print numbers; unsigned char would be printed as a character.
void expectRgb(const Rgb& got, const Rgb& want)
{
    EXPECT_EQ(int(got.r), int(want.r));
    EXPECT_EQ(int(got.g), int(want.g));
    EXPECT_EQ(int(got.b), int(want.b));
}

} // namespace

TEST_F(TextureFiles, RedLeftBlueRight)
{
    // Written out by hand, so that this test does not depend on makeBmp being right. Two texels
    // take 6 bytes and 2 fill bytes follow, giving 54 + 8 = 62 bytes in all.
    const Bytes file = {
        'B', 'M', 62, 0, 0, 0, 0, 0,  0, 0, 54, 0, 0, 0, 40,  0,   0, 0, 2, 0, 0,
        0,   1,   0,  0, 0, 1, 0, 24, 0, 0, 0,  0, 0, 8, 0,   0,   0, 0, 0, 0, 0,
        0,   0,   0,  0, 0, 0, 0, 0,  0, 0, 0,  0, 0, 0, 255, 255, 0, 0, 0, 0, // blue-green-red of
                                                                               // red, then of blue,
                                                                               // two fill bytes
    };
    Texture t;
    t.load(write(file).c_str());
    ASSERT_TRUE(t.valid());
    EXPECT_EQ(t.width, 2);
    EXPECT_EQ(t.height, 1);
    expectRgb(fetch(t, 0, 0), Rgb{255, 0, 0});
    expectRgb(fetch(t, 1, 0), Rgb{0, 0, 255});
}

TEST_F(TextureFiles, RowLayoutsAllReadTheSamePicture)
{
    // Widths 1, 2, 3 carry 1 to 3 fill bytes, 4 none; rows bottom first or top first;
    // the pixel rows right after the headers or further on.
    struct Case {
        int width, height;
        bool topDown;
        int gap;
    };
    const Case cases[] = {
        {1, 2, false, 0}, {2, 3, false, 0}, {3, 2, false, 0}, {4, 3, false, 0},  {5, 1, false, 0},
        {1, 2, true, 0},  {3, 3, true, 0},  {4, 2, true, 0},  {3, 2, false, 13}, {2, 2, true, 68},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                     (c.topDown ? " top-down" : " bottom-up") + " gap " + std::to_string(c.gap));
        Texture t;
        t.load(write(makeBmp(c.width, c.height, pattern, c.topDown, c.gap)).c_str());
        ASSERT_TRUE(t.valid());
        // The size must be right before texels are compared, because fetches outside the picture
        // clamp and would hide a wrong size behind repeated edges.
        ASSERT_EQ(t.width, c.width);
        ASSERT_EQ(t.height, c.height);
        // In memory the fill bytes are gone: a 3 x 2 picture keeps 18 bytes with a stride of 9,
        // though its file holds 24 with rows of 12.
        EXPECT_EQ(t.bitmap->data_length, std::uint32_t(3 * c.width * c.height));
        EXPECT_EQ(t.bitmap->row_stride, std::uint32_t(3 * c.width));
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                expectRgb(fetch(t, x, y), pattern(x, y));
    }
}

TEST_F(TextureFiles, MissingFinalFillBytesAreTolerated)
{
    Bytes file = makeBmp(2, 2, pattern);
    file.resize(file.size() - 2); // the last row's two fill bytes
    Texture t;
    t.load(write(file).c_str());
    ASSERT_TRUE(t.valid());
    // Rows are stored bottom first, so the top row comes last in the file, and this texel's bytes
    // stand right before the missing fill.
    expectRgb(fetch(t, 1, 0), pattern(1, 0));
}

TEST_F(TextureFiles, FetchClampsToTheEdges)
{
    Texture t;
    t.load(write(makeBmp(3, 2, pattern)).c_str());
    ASSERT_TRUE(t.valid());
    struct Case {
        int x, y, expectX, expectY;
    };
    // The picture is 3 x 2, so x clamps to 0..2 and y to 0..1. The extreme integers would show any
    // arithmetic that overflows before the clamp.
    const Case cases[] = {
        {-1, 0, 0, 0},
        {-100, 1, 0, 1},
        {3, 0, 2, 0},
        {1, -5, 1, 0},
        {1, 2, 1, 1},
        {9, 9, 2, 1},
        {std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        expectRgb(fetch(t, c.x, c.y), pattern(c.expectX, c.expectY));
    }
}

TEST_F(TextureFiles, BilinearSampling)
{
    // Red channel per texel (y from the top): 100 20 / 40 200; green and blue fixed.
    const int red[2][2] = {{100, 20}, {40, 200}};
    Texture t;
    t.load(write(makeBmp(2, 2, [&](int x, int y) {
               return Rgb{(unsigned char)red[y][x], 51, 255};
           })).c_str());
    ASSERT_TRUE(t.valid());

    struct Case {
        const char* what;
        float u, v, red;
    };
    // The expected values put the column at 2u and the row at 2(1 - v), so v = 1 is the top. At u
    // = 0.25, v = 0.75 both are 0.5 and the result is (100 + 20 + 40 + 200) / 4 = 90. At u = 0.125
    // on the top row it is 0.75 * 100 + 0.25 * 20 = 80.
    const Case cases[] = {
        {"top left corner", 0, 1, 100},
        {"average of all four", 0.25f, 0.75f, 90},
        {"centre sits on the bottom-right texel", 0.5f, 0.5f, 200},
        {"bottom right", 0.75f, 0.25f, 200},
        {"bottom right corner", 1, 0, 200},
        {"quarter of the way along the top row", 0.125f, 1, 80},
        {"below u = 0 extrapolates", -0.25f, 1, 140}, // 1.5 * 100 - 0.5 * 20
        {"beyond u = 1 repeats the last column", 1.5f, 1, 20},
        {"far outside repeats the corner", 1e30f, -1e30f, 200},
        {"far outside, other corner", -1e30f, 1e30f, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Vector3f s = t(c.u, c.v);
        // Equality is exact, which works because the weights are simple binary fractions. The two
        // constant channels must come through unchanged whatever the weights are, even when they
        // extrapolate.
        EXPECT_EQ(s[0], c.red / 255.0f);
        EXPECT_EQ(s[1], 51 / 255.0f);
        EXPECT_EQ(s[2], 1.0f);
    }

    // No position at all: a defined colour from the picture, never a wild read.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(t(nan, nan)[0], 100 / 255.0f); // the top-left texel
}

TEST_F(TextureFiles, RefusedFilesReportAndStayInvalid)
{
    const Bytes good = makeBmp(3, 2, pattern);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        std::string message; // after the common prefix; @ stands for the file name
    };
    // The good file has 78 bytes: 54 of headers and two rows of 12, each with 3 fill bytes. As the
    // last fill may be missing, 21 pixel bytes are enough; offset 58 and the file cut by 4 both
    // leave 20. The type is read low byte first, so 'B', 'N' is 0x4E42 = 20034, against 0x4D42 =
    // 19778 for 'B', 'M'.
    const Case cases[] = {
        {"wrong type", [](Bytes& b) { b[1] = 'N'; }, "Invalid type value 20034 expected 19778."},
        {"32 bits per pixel", [](Bytes& b) { put16(b, 28, 32); },
         "Invalid bit depth 32 expected 24."},
        {"8 bits per pixel", [](Bytes& b) { put16(b, 28, 8); }, "Invalid bit depth 8 expected 24."},
        {"run-length encoded", [](Bytes& b) { put32(b, 30, 1); },
         "Compressed pixel data (compression 1) not supported in file @"},
        {"bit fields", [](Bytes& b) { put32(b, 30, 3); },
         "Compressed pixel data (compression 3) not supported in file @"},
        {"short information header", [](Bytes& b) { put32(b, 14, 12); },
         "Unsupported information header size 12 in file @"},
        {"zero width", [](Bytes& b) { put32(b, 18, 0); }, "Invalid image size 0 x 2 in file @"},
        {"negative width", [](Bytes& b) { put32(b, 18, std::uint32_t(-3)); },
         "Invalid image size -3 x 2 in file @"},
        {"zero height", [](Bytes& b) { put32(b, 22, 0); }, "Invalid image size 3 x 0 in file @"},
        {"side beyond 2^15", [](Bytes& b) { put32(b, 18, 32769); },
         "Invalid image size 32769 x 2 in file @"},
        {"most negative height", [](Bytes& b) { put32(b, 22, 0x80000000u); },
         "Invalid image size 3 x -2147483648 in file @"},
        {"more than 2^28 pixels",
         [](Bytes& b) {
             // Each side is within 2^15, so it is the product, 536903680, that is refused. The
             // file is also far too short, and the message shows that the size is judged first.
             put32(b, 18, 32768);
             put32(b, 22, 16385);
         },
         "Invalid image size 32768 x 16385 in file @"},
        {"offset inside the header", [](Bytes& b) { put32(b, 10, 20); },
         "Invalid pixel data offset 20 in file @"},
        {"offset past the file", [](Bytes& b) { put32(b, 10, 1000); },
         "Invalid pixel data offset 1000 in file @"},
        {"offset leaves too few bytes", [](Bytes& b) { put32(b, 10, 58); },
         "Truncated pixel data in file @"},
        {"a pixel byte short", [](Bytes& b) { b.resize(b.size() - 4); },
         "Truncated pixel data in file @"},
        {"large size, few bytes",
         [](Bytes& b) {
             // This size is within the limits, but it needs about 50 million pixel bytes and the
             // file has 24.
             put32(b, 18, 4096);
             put32(b, 22, 4096);
         },
         "Truncated pixel data in file @"},
        {"header cut", [](Bytes& b) { b.resize(40); }, "Truncated header in file @"},
        {"one byte", [](Bytes& b) { b.resize(1); }, "Truncated header in file @"},
        {"empty", [](Bytes& b) { b.clear(); }, "Truncated header in file @"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that one change does not carry over into the next.
        Bytes bytes = good;
        c.change(bytes);
        const std::string name = write(bytes);
        std::string expected = c.message;
        if (expected.find('@') != std::string::npos) expected.replace(expected.find('@'), 1, name);

        Texture t;
        scenetest::ReportLog err;
        t.load(name.c_str(), err);
        // The whole text is compared, so a second report or a missing line end fails as well.
        EXPECT_EQ(err.errText(),
                  "bitmap_image::load_bitmap() ERROR: bitmap_image - " + expected + "\n");
        EXPECT_FALSE(t.valid());
        EXPECT_EQ(t.width, 0);
        EXPECT_EQ(t.height, 0);
        // A refused load still leaves a bitmap object, only an empty one; the lines below
        // dereference it, so a null pointer has to stop the test here.
        ASSERT_NE(t.bitmap, nullptr);
        EXPECT_TRUE(t.bitmap->pixel_data.empty());
        EXPECT_EQ(t.bitmap->data_length, 0u);
    }
}

TEST_F(TextureFiles, MissingFileReportsAndSamplesBlack)
{
    const std::string name = std::string(TEST_BINARY_DIR) + "/no_such_texture.bmp";
    Texture t;
    EXPECT_FALSE(t.valid());
    scenetest::ReportLog err;
    t.load(name.c_str(), err);
    EXPECT_EQ(err.errText(),
              "bitmap_image::load_bitmap() ERROR: bitmap_image - file " + name + " not found!\n");
    EXPECT_FALSE(t.valid());
    // Sampling without a picture is allowed, by texel here and by position below, and gives black.
    expectRgb(fetch(t, 0, 0), Rgb{0, 0, 0});
    const Vector3f s = t(0.5f, 0.5f);
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[1], 0.0f);
    EXPECT_EQ(s[2], 0.0f);
}

TEST_F(TextureFiles, ReloadingForgetsThePreviousPicture)
{
    const std::string good = write(makeBmp(2, 2, pattern));
    Bytes broken = makeBmp(2, 2, pattern);
    put16(broken, 28, 32);
    const std::string bad = write(broken);

    // Works on bitmap_image directly, because the same object has to load three times, with its
    // file name changed in between.
    bitmap_image image(good);
    image.load_bitmap();
    ASSERT_EQ(image.width, 2u);
    image.file_name = bad;
    {
        scenetest::ReportLog err;
        image.load_bitmap(err);
    }
    // The refused load must clear what the first one left, or the old texels would pass for the
    // new file's.
    EXPECT_TRUE(image.pixel_data.empty());
    EXPECT_EQ(image.width, 0u);
    EXPECT_EQ(image.height, 0u);
    EXPECT_EQ(image.pixel_size, 0u);
    image.file_name = good;
    image.load_bitmap();
    // 3 * 2 * 2 bytes: the count starts afresh and does not add to that of the first load.
    EXPECT_EQ(image.data_length, 12u);
}

TEST(Texture, OurSceneTexturesLoad)
{
    struct Case {
        const char* name;
        int width, height;
    };
    const Case cases[] = {{"checker.bmp", 66, 66},
                          {"gradient.bmp", 30, 20},
                          {"stripes.png", 64, 64},
                          {"marble.jpg", 128, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Texture t;
        t.load((std::string(SOURCE_DIR) + "/scenes/" + c.name).c_str());
        ASSERT_TRUE(t.valid());
        EXPECT_EQ(t.width, c.width);
        EXPECT_EQ(t.height, c.height);
    }

    // The checker's squares are 11 texels: neighbours across a border differ, within agree.
    Texture checker;
    // At 66 texels a side there are 6 x 6 squares. Texel (65, 65) lies in square (5, 5), on the
    // diagonal like (0, 0), so it has the first colour; (11, 0) and (0, 11) lie one square off and
    // share the other.
    checker.load((std::string(SOURCE_DIR) + "/scenes/checker.bmp").c_str());
    ASSERT_TRUE(checker.valid());
    const Rgb a = fetch(checker, 0, 0);
    expectRgb(fetch(checker, 10, 10), a);
    expectRgb(fetch(checker, 11, 11), a);
    const Rgb b = fetch(checker, 11, 0);
    EXPECT_NE(a.r, b.r);
    expectRgb(fetch(checker, 0, 11), b);
    expectRgb(fetch(checker, 65, 65), a);
}
