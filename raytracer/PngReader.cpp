#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "PictureReaders.h"

namespace {

// libpng reports faults by jumping back to setjmp: the state it reaches is kept here, and
// the code between owns nothing with a destructor of its own.
struct PngInput {
    const unsigned char* bytes;
    std::size_t size;
    std::size_t at;
    char message[200];
};

void pngFault(png_structp png, png_const_charp message)
{
    PngInput* input = static_cast<PngInput*>(png_get_error_ptr(png));
    std::snprintf(input->message, sizeof input->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings (a damaged ancillary chunk, say) leave the pixels intact.
void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep out, png_size_t count)
{
    PngInput* input = static_cast<PngInput*>(png_get_io_ptr(png));
    if (count > input->size - input->at) png_error(png, "file ends early");
    std::memcpy(out, input->bytes + input->at, count);
    input->at += count;
}

// The decoding proper; false after any fault, with input.message saying which. Rows of a
// picture stored in one pass are appended as they are decoded, so a file that claims a
// large picture but ends early costs little; an interlaced picture needs all rows at once.
bool readRows(png_structp png, png_infop info, PngInput& input, Picture& picture,
              std::vector<png_bytep>& rows)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_user_limits(png, png_uint_32(kMaxTextureSide), png_uint_32(kMaxTextureSide));
    // Ancillary chunks are not used; keep a hostile one from asking for much memory.
    png_set_chunk_malloc_max(png, 1 << 22);
    png_set_read_fn(png, &input, pngRead);
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    if (std::int64_t(width) * std::int64_t(height) > kMaxTexturePixels) {
        std::snprintf(input.message, sizeof input.message, "picture of %u x %u pixels is too large",
                      unsigned(width), unsigned(height));
        return false;
    }

    // Every kind of PNG to 8-bit blue-green-red; an alpha channel (or the one a palette's
    // transparency chunk makes) is dropped.
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (depth == 16) png_set_scale_16(png);
    if ((colour & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_strip_alpha(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    png_set_bgr(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != 3 * std::size_t(width)) {
        std::snprintf(input.message, sizeof input.message, "unexpected row layout");
        return false;
    }

    const std::size_t row = 3 * std::size_t(width);
    if (passes == 1) {
        for (png_uint_32 y = 0; y < height; ++y) {
            picture.bgr.resize(picture.bgr.size() + row);
            png_read_row(png, &picture.bgr[picture.bgr.size() - row], nullptr);
        }
    } else {
        picture.bgr.resize(row * height);
        rows.resize(height);
        for (png_uint_32 y = 0; y < height; ++y)
            rows[y] = &picture.bgr[y * row];
        png_read_image(png, rows.data());
    }
    // What follows the pixels (more chunks, the end marker) is not needed.
    picture.width = width;
    picture.height = height;
    return true;
}

} // namespace

bool decodePng(const unsigned char* bytes, std::size_t size, Picture& picture, std::string& problem)
{
    picture = Picture();
    if (size < 8 || png_sig_cmp(bytes, 0, 8) != 0) {
        problem = "not a PNG file (no PNG signature)";
        return false;
    }
    PngInput input{bytes, size, 0, ""};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &input, pngFault, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(png ? &png : nullptr, nullptr, nullptr);
        problem = "libpng could not start";
        return false;
    }
    std::vector<png_bytep> rows;
    const bool ok = readRows(png, info, input, picture, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
        picture = Picture();
        problem = input.message;
    }
    return ok;
}
