// Fuzz target: the PNG texture reader, its pictures sampled inside, on and beyond their edges.

#include <cstddef>
#include <cstdint>

#include "FuzzFile.h"
#include "FuzzTexture.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzfile::enterWorkDir(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzfile::loadAndSampleTexture("texture.png", data, size);
    return 0;
}
