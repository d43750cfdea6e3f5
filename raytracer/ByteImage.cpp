#include "ByteImage.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ImageWriters.h"

ByteImage::ByteImage(int w, int h) : width(w), height(h)
{
    expect(w >= 0 && h >= 0, "w >= 0 && h >= 0");
    // Black is all bytes 0; calloc checks the product.
    data.reset(static_cast<unsigned char*>(
        std::calloc(std::max<std::size_t>(std::size_t(w) * std::size_t(h), 1), 3)));
    if (!data) throw std::bad_alloc();
}

PixelRows ByteImage::rows() const
{
    PixelRows rows;
    rows.width = width;
    rows.height = height;
    rows.pack = [this](int y, Channels order, unsigned char* out) {
        const unsigned char* in = data.get() + 3 * std::size_t(y) * std::size_t(width);
        if (order == Channels::RedGreenBlue) {
            std::memcpy(out, in, 3 * std::size_t(width));
            return;
        }
        for (int x = 0; x < width; ++x, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    };
    return rows;
}

void ByteImage::SaveImage(const char* filename) const
{
    Image::SaveRows(filename, rows());
}
