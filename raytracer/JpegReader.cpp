#include <cstdio> // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>
// (after jpeglib.h, which it needs)
#include <jerror.h>

#include <csetjmp>
#include <cstring>

#include "PictureReaders.h"

namespace {

// libjpeg reports faults through its error manager, which jumps back to setjmp; the code
// between owns nothing with a destructor of its own.
struct JpegFault {
    jpeg_error_mgr manager; // first, so libjpeg's pointer to it is a pointer to this
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegFault(j_common_ptr info)
{
    JpegFault* fault = reinterpret_cast<JpegFault*>(info->err);
    info->err->format_message(info, fault->message);
    std::longjmp(fault->jump, 1);
}

// A file that ends early would decode with its missing part grey: refuse it like a
// truncated BMP. Other warnings (stray bytes between markers, say) are common in files
// every viewer shows, and leave the picture as it is.
void jpegMessage(j_common_ptr info, int level)
{
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) jpegFault(info);
}

// A progressive file may hold any number of scans, each a pass over the whole picture;
// real files have a dozen or so.
const long kMaxScans = 500;

void jpegProgress(j_common_ptr info)
{
    if (!info->is_decompressor) return;
    if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxScans) {
        JpegFault* fault = reinterpret_cast<JpegFault*>(info->err);
        std::snprintf(fault->message, sizeof fault->message, "more than %ld scans", kMaxScans);
        std::longjmp(fault->jump, 1);
    }
}

// The decoding proper; false after any fault, with fault.message saying which. Rows are
// appended as they are decoded, so a file that claims a large picture but ends early
// costs little.
bool readRows(jpeg_decompress_struct& info, JpegFault& fault, const unsigned char* bytes,
              std::size_t size, Picture& picture, std::vector<unsigned char>& line)
{
    if (setjmp(fault.jump)) return false;
    jpeg_create_decompress(&info);
    jpeg_progress_mgr progress{};
    progress.progress_monitor = jpegProgress;
    info.progress = &progress;
    // No temporary files: a picture whose decoding needs more memory fails instead.
    info.mem->max_memory_to_use = 1L << 30;
    jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);

    if (info.image_width > kMaxTextureSide || info.image_height > kMaxTextureSide ||
        std::int64_t(info.image_width) * std::int64_t(info.image_height) > kMaxTexturePixels) {
        std::snprintf(fault.message, sizeof fault.message, "picture of %u x %u pixels is too large",
                      unsigned(info.image_width), unsigned(info.image_height));
        return false;
    }
    // Grey pictures are decoded as grey and widened here; colour ones as red-green-blue.
    // CMYK has no agreed conversion without a colour profile.
    const bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
    if (!grey && info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_RGB) {
        std::snprintf(fault.message, sizeof fault.message,
                      "CMYK pictures are not supported (colour space %d)",
                      int(info.jpeg_color_space));
        return false;
    }
    info.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    const int channels = info.output_components;
    if (channels != (grey ? 1 : 3)) {
        std::snprintf(fault.message, sizeof fault.message, "unexpected output layout");
        return false;
    }

    const std::size_t width = info.output_width;
    const std::size_t row = 3 * width;
    line.resize(width * std::size_t(channels));
    // The whole picture at once: grown row by row, the copies of a doubling vector would hold
    // half as much again at their peak, on top of the decoder's own buffers.
    picture.bgr.reserve(row * std::size_t(info.output_height));
    while (info.output_scanline < info.output_height) {
        JSAMPROW out = line.data();
        if (jpeg_read_scanlines(&info, &out, 1) != 1) continue;
        picture.bgr.resize(picture.bgr.size() + row);
        unsigned char* to = &picture.bgr[picture.bgr.size() - row];
        for (std::size_t x = 0; x < width; ++x, to += 3) {
            const unsigned char* from = &line[x * std::size_t(channels)];
            to[0] = from[grey ? 0 : 2];
            to[1] = from[grey ? 0 : 1];
            to[2] = from[0];
        }
    }
    // What follows the last row is not needed.
    picture.width = info.output_width;
    picture.height = info.output_height;
    return true;
}

} // namespace

bool decodeJpeg(const unsigned char* bytes, std::size_t size, Picture& picture,
                std::string& problem)
{
    picture = Picture();
    if (size < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF) {
        problem = "not a JPEG file (no start of image marker)";
        return false;
    }
    jpeg_decompress_struct info;
    std::memset(&info, 0, sizeof info);
    JpegFault fault;
    fault.message[0] = '\0';
    info.err = jpeg_std_error(&fault.manager);
    fault.manager.error_exit = jpegFault;
    fault.manager.emit_message = jpegMessage;
    std::vector<unsigned char> line;
    const bool ok = readRows(info, fault, bytes, size, picture, line);
    jpeg_destroy_decompress(&info);
    if (!ok) {
        picture = Picture();
        problem = fault.message;
    }
    return ok;
}
