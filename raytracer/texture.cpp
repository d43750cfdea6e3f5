#include "texture.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "PictureReaders.h"
#include "Printable.h"
#include "RegularFile.h"

namespace {

const std::int64_t kMaxSide = kMaxTextureSide;
const std::int64_t kMaxPixels = kMaxTexturePixels;

const std::uint16_t kBmpType = 19778; // "BM"
const std::uint32_t kFileHeaderSize = 14;
const std::uint32_t kInfoHeaderSize = 40;

// The one line a failed load says, on standard error; file names are shown with their
// control bytes escaped.
std::string failure(const std::string& what)
{
    return "bitmap_image::load_bitmap() ERROR: bitmap_image - " + printable(what);
}

// The name ends in suffix, in any mix of cases.
bool endsIn(const std::string& name, const char* suffix)
{
    const std::size_t n = std::strlen(suffix);
    if (name.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - n + i])) != suffix[i])
            return false;
    return true;
}

std::uint32_t le16(const std::vector<unsigned char>& b, size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8;
}

std::uint32_t le32(const std::vector<unsigned char>& b, size_t at)
{
    return le16(b, at) | le16(b, at + 2) << 16;
}

// Keeps the float-to-int truncation defined. Beyond 2^24 every float is whole, so the
// fetch's clamping gives the same edge texel as the unclamped coordinate would; NaN has
// no position and samples the first texel.
float definedCoordinate(float t)
{
    const float limit = 16777216.0f;
    if (std::isnan(t)) return 0;
    return std::min(std::max(t, -limit), limit);
}

} // namespace

void bitmap_image::load_bitmap(Reporter& reporter)
{
    auto report = [&reporter](const std::string& what) { reporter.err(failure(what)); };

    // Forget any earlier picture so that a failed load leaves nothing behind.
    pixel_data.clear();
    pixel_data.shrink_to_fit();
    pixel_size = data_length = width = height = row_stride = 0;

    // Read the whole file at once; every field below is checked against its real length.
    RegularFile file(file_name.c_str());
    if (file.notRegular()) {
        report("file " + file_name + " is not a regular file, not read");
        return;
    }
    if (!file.get()) {
        report("file " + file_name + " not found!");
        return;
    }
    std::vector<unsigned char> bytes;
    {
        unsigned char chunk[1 << 16];
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
            bytes.insert(bytes.end(), chunk, chunk + got);
    }
    const std::string inFile = " in file " + file_name;

    // PNG and JPEG pictures by their names; everything else is read as a BMP.
    const bool png = endsIn(file_name, ".png");
    if (png || endsIn(file_name, ".jpg") || endsIn(file_name, ".jpeg")) {
        Picture picture;
        std::string problem;
        const unsigned char* data = bytes.empty() ? nullptr : bytes.data();
        if (!(png ? decodePng(data, bytes.size(), picture, problem)
                  : decodeJpeg(data, bytes.size(), picture, problem))) {
            report(std::string(png ? "PNG" : "JPEG") + " file " + file_name + ": " + problem);
            return;
        }
        width = picture.width;
        height = picture.height;
        pixel_size = 3;
        row_stride = 3 * width;
        data_length = row_stride * height;
        pixel_data = std::move(picture.bgr);
        return;
    }

    // The two headers.
    if (bytes.size() < 2) {
        report("Truncated header" + inFile);
        return;
    }
    const std::uint32_t type = le16(bytes, 0);
    if (type != kBmpType) {
        report("Invalid type value " + std::to_string(type) + " expected 19778.");
        return;
    }
    if (bytes.size() < kFileHeaderSize + kInfoHeaderSize) {
        report("Truncated header" + inFile);
        return;
    }
    const std::uint32_t bitCount = le16(bytes, 28);
    if (bitCount != 24) {
        report("Invalid bit depth " + std::to_string(bitCount) + " expected 24.");
        return;
    }
    // Older, shorter information headers keep the size in other places.
    const std::uint32_t infoSize = le32(bytes, 14);
    if (infoSize < kInfoHeaderSize) {
        report("Unsupported information header size " + std::to_string(infoSize) + inFile);
        return;
    }
    const std::uint32_t compression = le32(bytes, 30);
    if (compression != 0) {
        report("Compressed pixel data (compression " + std::to_string(compression) +
               ") not supported" + inFile);
        return;
    }

    // Size: a negative height means the rows are stored top row first.
    const std::int64_t fileWidth = std::int32_t(le32(bytes, 18));
    const std::int64_t fileHeight = std::int32_t(le32(bytes, 22));
    const bool topDown = fileHeight < 0;
    const std::int64_t rows = topDown ? -fileHeight : fileHeight;
    if (fileWidth <= 0 || rows == 0 || fileWidth > kMaxSide || rows > kMaxSide ||
        fileWidth * rows > kMaxPixels) {
        report("Invalid image size " + std::to_string(fileWidth) + " x " +
               std::to_string(fileHeight) + inFile);
        return;
    }

    // Where the rows start, and whether all of them are there. The last row's fill
    // bytes are not needed, so a file that leaves them out is still whole.
    const std::uint64_t offset = le32(bytes, 10);
    if (offset < kFileHeaderSize + std::uint64_t(infoSize) || offset > bytes.size()) {
        report("Invalid pixel data offset " + std::to_string(offset) + inFile);
        return;
    }
    const std::uint64_t pixelBytes = 3 * std::uint64_t(fileWidth);
    const std::uint64_t fileRowSize = (pixelBytes + 3) / 4 * 4;
    const std::uint64_t needed = fileRowSize * std::uint64_t(rows - 1) + pixelBytes;
    if (bytes.size() - offset < needed) {
        report("Truncated pixel data" + inFile);
        return;
    }

    // Store the rows top row first, without fill bytes.
    width = std::uint32_t(fileWidth);
    height = std::uint32_t(rows);
    pixel_size = 3;
    row_stride = 3 * width;
    data_length = width * height * 3;
    pixel_data.resize(data_length);
    for (std::uint32_t i = 0; i < height; ++i) {
        const unsigned char* from = &bytes[offset + i * fileRowSize];
        const std::uint32_t row = topDown ? i : height - 1 - i;
        std::copy(from, from + row_stride, &pixel_data[size_t(row) * row_stride]);
    }
}

Texture::Texture() : width(0), height(0) {}

Texture::~Texture() = default;

void Texture::load(const char* filename, Reporter& reporter)
{
    bitmap = std::make_unique<bitmap_image>(filename ? filename : "");
    bitmap->load_bitmap(reporter);
    width = int(bitmap->width);
    height = int(bitmap->height);
}

bool Texture::valid() const
{
    return bitmap && !bitmap->pixel_data.empty();
}

void Texture::operator()(int x, int y, unsigned char* rgb) const
{
    if (!valid()) {
        rgb[0] = rgb[1] = rgb[2] = 0;
        return;
    }
    x = std::min(std::max(x, 0), width - 1);
    y = std::min(std::max(y, 0), height - 1);
    const size_t i = size_t(x) * bitmap->pixel_size + size_t(y) * bitmap->row_stride;
    rgb[0] = bitmap->pixel_data[i + 2];
    rgb[1] = bitmap->pixel_data[i + 1];
    rgb[2] = bitmap->pixel_data[i];
}

Vector3f Texture::operator()(float u, float v) const
{
    if (!valid()) return Vector3f(0, 0, 0);

    // Texel (i, j) sits exactly at x = i, y = j; y counts down from the top.
    const float x = definedCoordinate(float(width) * u);
    const float y = definedCoordinate((1 - v) * float(height));
    const int ix = int(x);
    const int iy = int(y);
    const float fx = x - float(ix);
    const float fy = y - float(iy);

    unsigned char c00[3], c10[3], c01[3], c11[3];
    (*this)(ix, iy, c00);
    (*this)(ix + 1, iy, c10);
    (*this)(ix, iy + 1, c01);
    (*this)(ix + 1, iy + 1, c11);

    // Weights and sum in this order, in float, so results repeat to the last bit.
    const float w00 = (1 - fx) * (1 - fy);
    const float w10 = fx * (1 - fy);
    const float w01 = (1 - fx) * fy;
    const float w11 = fx * fy;
    float value[3];
    for (int k = 0; k < 3; ++k)
        value[k] =
            w00 * float(c00[k]) + w10 * float(c10[k]) + w01 * float(c01[k]) + w11 * float(c11[k]);
    return Vector3f(value[0] / 255.0f, value[1] / 255.0f, value[2] / 255.0f);
}
