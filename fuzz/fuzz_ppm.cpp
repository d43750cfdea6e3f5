// Fuzz target: the PPM image reader. Every picture it returns is read back pixel by pixel.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "FuzzFile.h"
#include "Image.h"
#include "Stop.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzfile::enterWorkDir(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* name = fuzzfile::writeFile("image.ppm", data, size);
    try {
        std::unique_ptr<Image> image(Image::LoadPPM(name));
        float sum = 0;
        for (int y = 0; image->Width() > 0 && y < image->Height(); ++y)
            for (int x = 0; x < image->Width(); ++x)
                sum += image->GetPixel(x, y)[2];
        if (sum < 0) __builtin_trap(); // components are byte / 255
    } catch (const Stop&) {
    }
    return 0;
}
