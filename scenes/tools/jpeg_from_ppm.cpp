// Encodes a binary PPM (P6, 8 bits) as a JPEG, for the example textures and the JPEG
// reader's fuzzing seeds; Python has no JPEG encoder of its own.
//
//   jpeg_from_ppm in.ppm out.jpg [quality 1..100] [grey] [progressive] [restart]
//
// grey keeps only the red channel; restart puts a restart marker after every row of blocks.

#include <cstdio>

#include <jpeglib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: jpeg_from_ppm in.ppm out.jpg [quality] [grey] "
                             "[progressive] [restart]\n");
        return 2;
    }
    int quality = 90;
    bool grey = false, progressive = false, restart = false;
    for (int k = 3; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "grey")
            grey = true;
        else if (a == "progressive")
            progressive = true;
        else if (a == "restart")
            restart = true;
        else
            quality = std::atoi(argv[k]);
    }

    // The PPM: "P6", width, height, 255, one white space, then the pixels.
    std::FILE* in = std::fopen(argv[1], "rb");
    int width = 0, height = 0, maxval = 0;
    if (!in || std::fscanf(in, "P6 %d %d %d", &width, &height, &maxval) != 3 || maxval != 255 ||
        width < 1 || height < 1 || std::fgetc(in) == EOF) {
        std::fprintf(stderr, "jpeg_from_ppm: %s is not an 8-bit P6 file\n", argv[1]);
        return 1;
    }
    std::vector<unsigned char> rgb(3 * std::size_t(width) * std::size_t(height));
    if (std::fread(rgb.data(), 1, rgb.size(), in) != rgb.size()) {
        std::fprintf(stderr, "jpeg_from_ppm: %s ends early\n", argv[1]);
        return 1;
    }
    std::fclose(in);

    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    jpeg_compress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, out);
    info.image_width = width;
    info.image_height = height;
    info.input_components = grey ? 1 : 3;
    info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    if (restart) info.restart_in_rows = 1;
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(3 * std::size_t(width));
    for (int y = 0; y < height; ++y) {
        const unsigned char* from = &rgb[3 * std::size_t(width) * std::size_t(y)];
        for (int x = 0; x < width; ++x)
            if (grey)
                row[x] = from[3 * x];
            else
                std::memcpy(&row[3 * x], &from[3 * x], 3);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&info, &p, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(out) == 0 ? 0 : 1;
}
