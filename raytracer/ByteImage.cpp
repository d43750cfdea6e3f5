#include "ByteImage.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ImageWriters.h"

namespace {

constexpr std::size_t kLine = 64; // bytes in a cache line

} // namespace

ByteImage::ByteImage(int w, int h) : width(w), height(h)
{
    expect(w >= 0 && h >= 0, "w >= 0 && h >= 0");
    // Black is all bytes 0 (calloc's). The pixels start on a cache line
    // (64 bytes), so that where a row's bytes are a whole number of lines (a width that is a
    // multiple of 64) pieces of the render a multiple of 64 pixels wide write lines of their
    // own: threads rendering neighbouring pieces at once do not take one line from each
    // other.
    const std::size_t bytes = std::max<std::size_t>(std::size_t(w) * std::size_t(h), 1);
    if (bytes > (std::numeric_limits<std::size_t>::max() - kLine) / 3) throw std::bad_alloc();
    block.reset(static_cast<unsigned char*>(std::calloc(3 * bytes + kLine, 1)));
    if (!block) throw std::bad_alloc();
    const std::size_t past = reinterpret_cast<std::uintptr_t>(block.get()) % kLine;
    pixels = block.get() + (kLine - past) % kLine;
}

void ByteImage::SetPixels(int x, int y, const Vector3f* colors, int count)
{
    if (count <= 0) return;
    expect(x + count <= width, "x + count <= width");
    unsigned char* out = pixels + offset(x, y);
    // The colours' components in a row are the row's bytes in order.
    static_assert(sizeof(Vector3f) == 3 * sizeof(float), "Vector3f holds three floats");
    const float* in = &colors[0][0];
    const int n = 3 * count;
    int k = 0;
#if defined(__SSE2__)
    // Four at a time, as ClampColorComponent does: scaled by 255, below 0 (or NaN) to 0, from
    // 255 on to 255, the rest truncated toward zero.
    const __m128 scale = _mm_set1_ps(255.0f), zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f);
    for (; k + 4 <= n; k += 4) {
        const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(in + k), scale);
        const __m128 low = _mm_and_ps(_mm_cmpge_ps(scaled, zero), scaled);
        const __m128 both = _mm_min_ps(low, top);
        const __m128i words = _mm_cvttps_epi32(both);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(words, words), words);
        const int four = _mm_cvtsi128_si32(bytes);
        std::memcpy(out + k, &four, 4);
    }
#endif
    for (; k < n; ++k)
        out[k] = ClampColorComponent(in[k]);
}

PixelRows ByteImage::rows() const
{
    PixelRows rows;
    rows.width = width;
    rows.height = height;
    rows.pack = [this](int y, Channels order, unsigned char* out) {
        const unsigned char* in = pixels + 3 * std::size_t(y) * std::size_t(width);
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
