// Writes a benchmark mesh: make_mesh FACES FILE.obj (about FACES faces, see MeshGenerator.h).

#include <cstdio>
#include <cstdlib>

#include "MeshGenerator.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_mesh FACES FILE.obj\n");
        return 2;
    }
    const meshgen::Surface s = meshgen::bumpySphere(meshgen::subdivisionFor(std::atol(argv[1])));
    const std::string text = meshgen::objText(s);
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "make_mesh: cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("%s: %zu vertices, %zu faces, %zu bytes\n", argv[2], s.vertices.size(),
                s.faces.size(), text.size());
    return 0;
}
