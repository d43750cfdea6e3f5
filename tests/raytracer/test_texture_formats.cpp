// PNG and JPEG textures: every PNG colour type and bit depth and both kinds of JPEG read into
// the BMP reader's layout, damaged files refused with a message, and a picture renders the
// same from a PNG as from a BMP.

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "Image.h"
#include "PictureReaders.h"
#include "Renderer.h"
#include "Scene.h"
#include "SceneFixture.h"
#include "SceneParser.h"
#include "texture.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Rgb {
    int r, g, b;
};

// Distinct colours per texel, y from the top.
Rgb pattern(int x, int y)
{
    // For texel (4, 2) this gives 172, 80, 186. The values must stay within 0..255 because the
    // encoders below cast them to bytes. The largest picture drawn straight from it, 6 x 4,
    // reaches a red of 213.
    return Rgb{10 + 40 * x + y, 20 + 30 * y, 200 - x - 5 * y};
}

// libpng hands over the encoded stream in pieces, so each call appends to the vector that makePng
// registered as the io pointer. Replacing the contents instead would keep only the last piece.
void pngAppend(png_structp png, png_bytep data, png_size_t n)
{
    Bytes* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// This has to exist although it does nothing: given a null flush function, libpng falls back to
// one that treats the io pointer as a FILE*, and here that pointer is a vector.
void pngNoFlush(png_structp) {}

// A PNG of the given colour type, depth and interlacing; rows are the raw sample bytes of
// each row (top first) as libpng takes them. palette and trns are used when not empty.
Bytes makePng(int width, int height, int colour, int depth, bool interlaced,
              const std::vector<Bytes>& rows, const std::vector<png_color>& palette = {},
              const Bytes& trns = {})
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this point. The calling test is then marked as
    // failed, both structs are released and an empty byte vector is returned.
    if (setjmp(png_jmpbuf(png))) {
        ADD_FAILURE() << "libpng could not write the test picture";
        png_destroy_write_struct(&png, &info);
        return Bytes();
    }
    png_set_write_fn(png, &out, pngAppend, pngNoFlush);
    // The header has to be set before the palette and transparency, and all three before
    // png_write_info, which writes them out as chunks ahead of the pixels.
    png_set_IHDR(png, info, width, height, depth, colour,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), int(palette.size()));
    // The table may be shorter than the palette; entries past its end count as opaque.
    if (!trns.empty())
        png_set_tRNS(png, info, const_cast<png_bytep>(trns.data()), int(trns.size()), nullptr);
    png_write_info(png, info);
    std::vector<png_bytep> pointers;
    // These pointers borrow the caller's row buffers, so rows must stay unchanged until
    // png_write_image returns. That call also makes the seven Adam7 passes itself, which is why
    // interlaced pictures need no loop here.
    for (const Bytes& r : rows)
        pointers.push_back(const_cast<png_bytep>(r.data()));
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Rows of the pattern in one of the 8- or 16-bit layouts.
std::vector<Bytes> patternRows(int width, int height, int channels, int depth, bool grey)
{
    std::vector<Bytes> rows;
    for (int y = 0; y < height; ++y) {
        Bytes row;
        for (int x = 0; x < width; ++x) {
            const Rgb c = pattern(x, y);
            const int values[4] = {grey ? c.r : c.r, c.g, c.b, 77};
            for (int k = 0; k < channels; ++k) {
                // The last channel of the two- and four-channel layouts is a constant alpha of 77.
                // A reader that blended with alpha instead of dropping it would change the colours
                // and fail the exact comparison.
                const int v = grey ? (k == 0 ? c.r : 77) : values[k];
                row.push_back((unsigned char)v);
                // For example 172 becomes the bytes 172, 172, that is 44204 = 172 * 257. Keeping
                // the high byte and dividing by 257 both give 172, so the expected colours are the
                // same as for 8 bits.
                if (depth == 16) row.push_back((unsigned char)v); // v * 257: scales back to v
            }
        }
        rows.push_back(row);
    }
    return rows;
}

// A JPEG of the picture colour(x, y) (grey takes the red byte), without chroma subsampling.
Bytes makeJpeg(int width, int height, bool grey, bool progressive,
               const std::function<Rgb(int, int)>& colour)
{
    jpeg_compress_struct info;
    jpeg_error_mgr err;
    // The error handler has to be in place before jpeg_create_compress, which may already report
    // through it. The standard handler ends the process on a fatal error, so there is no failure
    // path to return from here.
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // A null buffer of size 0 tells libjpeg to allocate the memory itself. Both variables are
    // brought up to date when compression finishes, and the memory then belongs to this function.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = grey ? 1 : 3;
    info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults are derived from in_color_space, so it has to be set first. This call also
    // fills in comp_info, the quality tables and the scan settings, so the adjustments below must
    // come after it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    // By default libjpeg halves the chroma resolution of colour pictures. Sampling factors of 1
    // for all components keep chroma at full size, so a block's colour does not mix with its
    // neighbours'.
    for (int c = 0; c < info.num_components; ++c)
        info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    Bytes row;
    for (int y = 0; y < height; ++y) {
        row.clear();
        for (int x = 0; x < width; ++x) {
            const Rgb c = colour(x, y);
            row.push_back((unsigned char)c.r);
            if (!grey) {
                row.push_back((unsigned char)c.g);
                row.push_back((unsigned char)c.b);
            }
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&info, &p, 1);
    }
    // The buffer pointer and size are final only after this call, which writes out the remaining
    // data. Destroying the compressor does not release the buffer, hence the copy and the separate
    // free below.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// Flat 8 x 8 blocks, which JPEG keeps within a step or two of the original.
Rgb blocks(int x, int y)
{
    // Pixel (17, 9) lies in block (2, 1) and gets 91, 50, 193. A block of one colour has no detail
    // for the transform to lose, which leaves just rounding and the colour conversion as sources
    // of error.
    return pattern(x / 8, y / 8);
}

// Building the string from a pair of iterators keeps zero bytes, which a conversion from a C
// string would cut off. The result is the path that the tests hand to Texture::load.
std::string save(const std::string& name, const Bytes& bytes)
{
    return scenetest::writeFile(name, std::string(bytes.begin(), bytes.end()));
}

Rgb fetch(const Texture& t, int x, int y)
{
    unsigned char rgb[3];
    t(x, y, rgb);
    return Rgb{rgb[0], rgb[1], rgb[2]};
}

// The ASSERT checks leave just this function, not the test that called it. They come first so that
// a picture of the wrong size is not walked with the expected width and height.
void expectPicture(const Texture& t, int width, int height,
                   const std::function<Rgb(int, int)>& want, int tolerance = 0)
{
    ASSERT_TRUE(t.valid());
    ASSERT_EQ(t.width, width);
    ASSERT_EQ(t.height, height);
    // Rows must be packed without padding: a 5 x 3 picture has a stride of 15 and 45 bytes in all.
    // Padding rows to four bytes, as BMP files do, would give 16 and 48.
    EXPECT_EQ(t.bitmap->data_length, std::uint32_t(3 * width * height));
    EXPECT_EQ(t.bitmap->row_stride, std::uint32_t(3 * width));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Rgb got = fetch(t, x, y), w = want(x, y);
            SCOPED_TRACE("texel " + std::to_string(x) + "," + std::to_string(y));
            EXPECT_NEAR(got.r, w.r, tolerance);
            EXPECT_NEAR(got.g, w.g, tolerance);
            EXPECT_NEAR(got.b, w.b, tolerance);
        }
}

} // namespace

// Each case is encoded in memory, saved, loaded through Texture and compared with tolerance 0. PNG
// is lossless, so no difference is acceptable.
TEST(PngTexture, EveryColourTypeReadsAsRgb)
{
    // A width of 5 makes the rows of the 2- and 4-bit pictures end inside a byte, which exercises
    // the unused bits at the end of a row.
    const int w = 5, h = 3;
    auto same = [](int x, int y) { return pattern(x, y); };
    auto greyOf = [](int x, int y) {
        const int v = pattern(x, y).r;
        return Rgb{v, v, v};
    };
    // Palette: entry k is pattern(k, 0); texel (x, y) uses entry (x + y) % 4.
    std::vector<png_color> palette;
    for (int k = 0; k < 4; ++k) {
        const Rgb c = pattern(k, 0);
        palette.push_back(png_color{png_byte(c.r), png_byte(c.g), png_byte(c.b)});
    }
    auto paletteColour = [](int x, int y) { return pattern((x + y) % 4, 0); };
    auto paletteRows = [&](int depth) {
        std::vector<Bytes> rows;
        for (int y = 0; y < h; ++y) {
            // The row size is rounded up to whole bytes: 5 texels take 2 bytes at 2 bits, 3 bytes
            // at 4 bits and 5 bytes at 8 bits.
            Bytes row((w * depth + 7) / 8, 0);
            for (int x = 0; x < w; ++x) {
                const int bit = x * depth;
                // PNG puts the leftmost texel in the highest bits. At 2 bits the first row has
                // entries 0, 1, 2, 3, 0, which pack to 0x1B, 0x00. At 8 bits the shift is always
                // 0. The buffer must start zeroed because the bits are ORed in.
                row[bit / 8] |= ((x + y) % 4) << (8 - depth - bit % 8);
            }
            rows.push_back(row);
        }
        return rows;
    };
    // 2-bit grey: levels 0, 85, 170, 255; texel (x, y) has level (x + 2 y) % 4.
    std::vector<Bytes> grey2;
    // Same packing, with shifts 6, 4, 2, 0 inside a byte. Row 1 has levels 2, 3, 0, 1, 2 and
    // becomes 0xB1, 0x80.
    for (int y = 0; y < h; ++y) {
        Bytes row(2, 0);
        for (int x = 0; x < w; ++x)
            row[x / 4] |= ((x + 2 * y) % 4) << (6 - 2 * (x % 4));
        grey2.push_back(row);
    }
    auto grey2Colour = [](int x, int y) {
        // The factor 85 is 255 / 3, which spreads the four 2-bit levels over the full byte range.
        // Levels left as 0..3 would fail here.
        const int v = 85 * ((x + 2 * y) % 4);
        return Rgb{v, v, v};
    };

    struct Case {
        const char* what;
        Bytes file;
        std::function<Rgb(int, int)> want;
    };
    // In the transparency case {0, 128} makes entry 0 clear and entry 1 about half clear, while
    // entries 2 and 3 stay opaque. The expected colours are the same as without it, so palette
    // alpha has to be ignored.
    const Case cases[] = {
        {"RGB, 8 bits", makePng(w, h, PNG_COLOR_TYPE_RGB, 8, false, patternRows(w, h, 3, 8, false)),
         same},
        {"RGB, 16 bits",
         makePng(w, h, PNG_COLOR_TYPE_RGB, 16, false, patternRows(w, h, 3, 16, false)), same},
        {"RGB with alpha: alpha dropped",
         makePng(w, h, PNG_COLOR_TYPE_RGBA, 8, false, patternRows(w, h, 4, 8, false)), same},
        {"RGB with alpha, 16 bits",
         makePng(w, h, PNG_COLOR_TYPE_RGBA, 16, false, patternRows(w, h, 4, 16, false)), same},
        {"interlaced RGB",
         makePng(w, h, PNG_COLOR_TYPE_RGB, 8, true, patternRows(w, h, 3, 8, false)), same},
        {"grey, 8 bits",
         makePng(w, h, PNG_COLOR_TYPE_GRAY, 8, false, patternRows(w, h, 1, 8, true)), greyOf},
        {"grey, 16 bits",
         makePng(w, h, PNG_COLOR_TYPE_GRAY, 16, false, patternRows(w, h, 1, 16, true)), greyOf},
        {"grey, 2 bits", makePng(w, h, PNG_COLOR_TYPE_GRAY, 2, false, grey2), grey2Colour},
        {"grey with alpha",
         makePng(w, h, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, patternRows(w, h, 2, 8, true)), greyOf},
        {"palette, 8 bits",
         makePng(w, h, PNG_COLOR_TYPE_PALETTE, 8, false, paletteRows(8), palette), paletteColour},
        {"palette, 2 bits",
         makePng(w, h, PNG_COLOR_TYPE_PALETTE, 2, false, paletteRows(2), palette), paletteColour},
        {"palette with transparency",
         makePng(w, h, PNG_COLOR_TYPE_PALETTE, 8, false, paletteRows(8), palette, {0, 128}),
         paletteColour},
        {"interlaced palette",
         makePng(w, h, PNG_COLOR_TYPE_PALETTE, 4, true, paletteRows(4), palette), paletteColour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Texture t;
        t.load(save("picture.png", c.file).c_str());
        expectPicture(t, w, h, c.want);
    }
}

TEST(JpegTexture, ColourAndGreyBaselineAndProgressive)
{
    // This is three by two whole blocks, so no block at the edge is filled up with invented
    // pixels.
    const int w = 24, h = 16;
    // makeJpeg stores the red byte for grey pictures, and the reader has to repeat that one sample
    // in all three channels.
    auto greyBlocks = [](int x, int y) {
        const int v = blocks(x, y).r;
        return Rgb{v, v, v};
    };
    struct Case {
        const char* what;
        bool grey, progressive;
    };
    const Case cases[] = {{"colour", false, false},
                          {"colour, progressive", false, true},
                          {"grey", true, false},
                          {"grey, progressive", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Texture t;
        // The explicit std::function gives both arms of the conditional one type; a lambda and a
        // plain function would not agree on one by themselves.
        t.load(save("picture.jpg", makeJpeg(w, h, c.grey, c.progressive, blocks)).c_str());
        // Colour goes through YCbCr and back in 8 bits; flat blocks stay within a few steps.
        expectPicture(t, w, h, c.grey ? std::function<Rgb(int, int)>(greyBlocks) : blocks, 3);
    }
}

TEST(TextureFormats, NamesChooseTheReaderInAnyCase)
{
    // The PNG is 2 wide and the JPEG 8, so the width checked below tells which of the two pictures
    // was read.
    const Bytes png = makePng(2, 2, PNG_COLOR_TYPE_RGB, 8, false, patternRows(2, 2, 3, 8, false));
    const Bytes jpeg = makeJpeg(8, 8, false, false, blocks);
    struct Case {
        const char* name;
        // A reference, so png and jpeg must outlive the table; both are locals of the same test.
        const Bytes& bytes;
        int width;
    };
    const Case cases[] = {{"a.PNG", png, 2},
                          {"b.Png", png, 2},
                          {"c.jpeg", jpeg, 8},
                          {"d.JPG", jpeg, 8},
                          {"e.JpEg", jpeg, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Texture t;
        t.load(save(c.name, c.bytes).c_str());
        ASSERT_TRUE(t.valid());
        EXPECT_EQ(t.width, c.width);
    }
    // A PNG named .bmp is read as a BMP, and refused.
    Texture t;
    scenetest::ReportLog err;
    t.load(save("png.bmp", png).c_str(), err);
    EXPECT_FALSE(t.valid());
    EXPECT_NE(err.errText().find("Invalid type value"), std::string::npos);
}

TEST(TextureFormats, DamagedFilesReportAndStayInvalid)
{
    const Bytes png = makePng(6, 4, PNG_COLOR_TYPE_RGB, 8, false, patternRows(6, 4, 3, 8, false));
    const Bytes jpeg = makeJpeg(16, 16, false, false, blocks);
    const Bytes progressive = makeJpeg(16, 16, false, true, blocks);
    // The bytes are taken by value, so the good picture stays intact for the other cases. keep
    // must not exceed the size, because resize would then append zeros instead of cutting.
    auto cut = [](Bytes b, std::size_t keep) {
        b.resize(keep);
        return b;
    };
    auto changed = [](Bytes b, std::size_t at, unsigned char value) {
        b[at] = value;
        return b;
    };
    // IHDR's width is bytes 16..19; a JPEG's SOF0 height and width follow its marker.
    auto pngWidth = [&](std::uint32_t width) {
        Bytes b = png;
        // PNG stores numbers with the high byte first: 40000 = 0x9C40 is written as 0, 0, 0x9C,
        // 0x40.
        for (int k = 0; k < 4; ++k)
            b[16 + k] = (unsigned char)(width >> (24 - 8 * k));
        // The chunk's checksum is refused before the size; mend it.
        const std::uint32_t crc = std::uint32_t(::crc32(0, &b[12], 17));
        // The checksum covers the chunk's type and data, 4 + 13 = 17 bytes from offset 12, and is
        // stored right after them at 29..32, high byte first.
        for (int k = 0; k < 4; ++k)
            b[29 + k] = (unsigned char)(crc >> (24 - 8 * k));
        return b;
    };
    auto jpegSize = [&](unsigned height, unsigned width) {
        Bytes b = jpeg;
        // The search starts after the two-byte start marker. Behind FF C0 come a two-byte length
        // and one byte of precision, which puts the height at i + 5 and the width at i + 7. The
        // loop bound keeps i + 8 inside the file. FF C0 marks a baseline frame, so this works on
        // jpeg and not on progressive.
        for (std::size_t i = 2; i + 8 < b.size(); ++i)
            if (b[i] == 0xFF && b[i + 1] == 0xC0) {
                b[i + 5] = (unsigned char)(height >> 8);
                b[i + 6] = (unsigned char)height;
                b[i + 7] = (unsigned char)(width >> 8);
                b[i + 8] = (unsigned char)width;
                break;
            }
        return b;
    };
    struct Case {
        const char* what;
        const char* name;
        Bytes bytes;
        const char* message; // the part after the file name
    };
    // The cuts fall at chosen places. Eight bytes are exactly the PNG signature. Dropping the last
    // 20 bytes removes the 12-byte IEND chunk, the pixel chunk's checksum and its last four data
    // bytes. Twenty bytes of JPEG are the start marker and the 18-byte JFIF segment, before any
    // frame header. The sides 32768 x 16384 multiply to 2^29.
    const Case cases[] = {
        {"empty PNG", "p.png", Bytes(), "not a PNG file (no PNG signature)"},
        {"BMP named PNG", "p.png", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0},
         "not a PNG file (no PNG signature)"},
        {"PNG signature only", "p.png", cut(png, 8), "file ends early"},
        {"PNG cut in its pixels", "p.png", cut(png, png.size() - 20), ""},
        {"PNG header checksum wrong", "p.png", changed(png, 29, png[29] ^ 1), "IHDR: CRC error"},
        {"PNG wider than 2^15", "p.png", pngWidth(40000), ""},
        {"empty JPEG", "j.jpg", Bytes(), "not a JPEG file (no start of image marker)"},
        {"JPEG cut in its pixels", "j.jpg", cut(jpeg, jpeg.size() / 2), ""},
        {"progressive JPEG cut", "j.jpeg", cut(progressive, progressive.size() / 2), ""},
        {"JPEG header only", "j.jpg", cut(jpeg, 20), ""},
        {"JPEG wider than 2^15", "j.jpg", jpegSize(16, 40000),
         "picture of 40000 x 16 pixels is too large"},
        {"JPEG of 2^29 pixels", "j.jpg", jpegSize(16384, 32768),
         "picture of 32768 x 16384 pixels is too large"},
        {"JPEG of no rows", "j.jpg", jpegSize(0, 16), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = save(c.name, c.bytes);
        Texture t;
        scenetest::ReportLog err;
        t.load(name.c_str(), err);
        // The first letter of the file name selects the format word in the expected prefix, so a
        // new case must be named with a p for PNG or another letter for JPEG.
        const std::string prefix = "bitmap_image::load_bitmap() ERROR: bitmap_image - " +
                                   std::string(c.name[0] == 'p' ? "PNG" : "JPEG") + " file " +
                                   name + ": ";
        const std::string text = err.errText();
        EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        // Exactly one newline means one report per failed load; a second message from the decoding
        // library or from the texture would be counted here.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_FALSE(t.valid());
        EXPECT_EQ(t.width, 0);
        EXPECT_EQ(t.height, 0);
        // The bitmap is dereferenced although the load failed, so a failed load has to leave an
        // empty bitmap object behind and not a null pointer.
        EXPECT_TRUE(t.bitmap->pixel_data.empty());
        EXPECT_EQ(t.bitmap->data_length, 0u);
    }
}

TEST(TextureFormats, DecodersRefuseWithoutPrinting)
{
    // The readers themselves only describe the fault; printing is the texture's job.
    Picture picture;
    // A stale width is planted so that the check for 0 below shows that a refused decode resets
    // the picture.
    picture.width = 9;
    std::string problem;
    // The first four bytes agree with the PNG signature and the fifth does not, so a check of just
    // the leading letters would let this through.
    const unsigned char junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5};
    EXPECT_FALSE(decodePng(junk, sizeof junk, picture, problem));
    EXPECT_EQ(picture.width, 0u);
    EXPECT_FALSE(problem.empty());
    // Cleared so that the last check sees a message from decodeJpeg and not the one left by
    // decodePng.
    problem.clear();
    EXPECT_FALSE(decodeJpeg(nullptr, 0, picture, problem));
    EXPECT_FALSE(problem.empty());
}

TEST(TextureFormats, APngTextureRendersLikeTheSameBmp)
{
    // The example torus scene with its checker texture, once as the BMP and once as a PNG of
    // the same texels: the images agree to the bit.
    Texture bmp;
    bmp.load((std::string(SOURCE_DIR) + "/scenes/checker.bmp").c_str());
    ASSERT_TRUE(bmp.valid());
    std::vector<Bytes> rows;
    // The texels are read back through the texture, so the PNG holds what the BMP reader
    // delivered. Rows go out with y = 0 first, the order in which makePng takes them.
    for (int y = 0; y < bmp.height; ++y) {
        Bytes row;
        for (int x = 0; x < bmp.width; ++x) {
            const Rgb c = fetch(bmp, x, y);
            row.insert(row.end(), {(unsigned char)c.r, (unsigned char)c.g, (unsigned char)c.b});
        }
        rows.push_back(row);
    }
    save("checker.png", makePng(bmp.width, bmp.height, PNG_COLOR_TYPE_RGB, 8, false, rows));
    std::ifstream in(std::string(SOURCE_DIR) + "/scenes/texture.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::string scene = text.str();
    // If the scene no longer names a file, find returns npos and replace throws, which fails the
    // test instead of comparing two identical scenes. The gradient gets its full path because the
    // edited scene is written somewhere other than the scenes folder.
    scene.replace(scene.find("checker.bmp"), 11, "checker.png");
    scene.replace(scene.find("gradient.bmp"), 12, std::string(SOURCE_DIR) + "/scenes/gradient.bmp");
    const std::string mesh = std::string(SOURCE_DIR) + "/scenes/torus.obj";
    // The replacement path itself ends in torus.obj. Stepping past the whole inserted path keeps
    // the search from finding it again and looping forever.
    for (std::size_t at = 0; (at = scene.find("torus.obj", at)) != std::string::npos;
         at += mesh.size())
        scene.replace(at, 9, mesh);

    std::vector<Vector3f> pixels[2];
    const std::string names[2] = {std::string(SOURCE_DIR) + "/scenes/texture.txt",
                                  scenetest::writeFile("texture.txt", scene)};
    // Both scenes go through the same parser and renderer with equal arguments, which leaves the
    // texture's file format as the difference under test. The pixels are collected in the same
    // order, 1600 for each scene.
    for (int k = 0; k < 2; ++k) {
        Scene parsed = SceneParser::read(names[k].c_str());
        Image color(40, 40), depth(40, 40), normals(40, 40);
        renderScene(parsed, 1, 10, color, depth, normals, {}, 1);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                pixels[k].push_back(color.GetPixel(x, y));
    }
    ASSERT_EQ(pixels[0].size(), pixels[1].size());
    // Differences are counted and reported once, since a mismatch could otherwise print up to 4800
    // failures. The comparison is exact, and a NaN counts as different even from another NaN.
    int differing = 0;
    for (std::size_t i = 0; i < pixels[0].size(); ++i)
        for (int c = 0; c < 3; ++c)
            if (pixels[0][i][c] != pixels[1][i][c]) ++differing;
    EXPECT_EQ(differing, 0);
}
