// Writes a benchmark mesh: make_mesh FACES FILE.obj [sphere|relief] (about FACES faces of the
// bumpy sphere or of the scanned relief, see MeshGenerator.h).

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "MeshGenerator.h"

int main(int argc, char** argv)
{
    const std::string kind = argc == 4 ? argv[3] : "sphere";
    // A wrong argument count or an unknown kind ends here with status 2, before any file is
    // opened.
    if ((argc != 3 && argc != 4) || (kind != "sphere" && kind != "relief")) {
        std::fprintf(stderr, "usage: make_mesh FACES FILE.obj [sphere|relief]\n");
        return 2;
    }
    const long faces = std::atol(argv[1]);
    // The relief has 2 n^2 faces, so 5000 gives n = 50 and exactly 5000 faces; the sphere has 20
    // n^2, so 5000 gives n = 16 and 5120 faces. Text that is no number reads as 0, and n is then
    // 1.
    const meshgen::Surface s =
        kind == "relief"
            ? meshgen::scannedRelief(std::max(1, int(std::lround(std::sqrt(faces / 2.0)))))
            : meshgen::bumpySphere(meshgen::subdivisionFor(faces));
    const std::string text = meshgen::objText(s);
    std::FILE* out = std::fopen(argv[2], "wb");
    // Closing is checked too, since buffered bytes may reach the disk only then and fail there.
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "make_mesh: cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("%s: %zu vertices, %zu faces, %zu bytes\n", argv[2], s.vertices.size(),
                s.faces.size(), text.size());
    return 0;
}
