// Writes a benchmark scene of many objects (see run_scene_bench.sh):
//
//   make_scene spheres N FILE.txt           N random spheres in a cube
//   make_scene triangles FACES FILE.txt     a bumpy closed surface of about FACES faces,
//                                           every face a Triangle object of its own
//   make_scene instances K FACES FILE.txt   K copies of one mesh of about FACES faces under
//                                           their own Transform (the mesh is written once,
//                                           beside the scene, as FILE.obj)
//
// The numbers come from a fixed generator, so a scene is the same on every machine.

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "MeshGenerator.h"

namespace {

// xorshift64*: the same sequence everywhere (the standard distributions are not).
class Random {
  public:
    explicit Random(std::uint64_t seed) : state(seed) {}
    // Uniform in [0, 1).
    double next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return double((state * 2685821657736338717ull) >> 11) / 9007199254740992.0;
    }
    double in(double lo, double hi) { return lo + (hi - lo) * next(); }

  private:
    std::uint64_t state;
};

const char* kHeader = R"(PerspectiveCamera {
    center %g %g %g
    direction %g %g %g
    up 0 1 0
    angle %g
}

Lights {
    numLights 2
    DirectionalLight {
        direction -0.4 -0.6 -1
        color 0.8 0.78 0.7
    }
    PointLight {
        position 3 12 14
        color 0.3 0.3 0.35
    }
}

Background {
    color 0.15 0.17 0.2
    ambientLight 0.15 0.15 0.15
}

Materials {
    numMaterials 4
    PhongMaterial {
        diffuseColor 0.72 0.66 0.58
        specularColor 0.3 0.3 0.3
        shininess 25
    }
    PhongMaterial {
        diffuseColor 0.8 0.2 0.15
        specularColor 0.6 0.6 0.6
        shininess 40
    }
    Material {
        diffuseColor 0.2 0.45 0.8
    }
    PhongMaterial {
        diffuseColor 0.3 0.7 0.35
        specularColor 0.2 0.2 0.2
        shininess 10
    }
}

)";

bool writeFile(const std::string& name, const std::string& text)
{
    std::FILE* out = std::fopen(name.c_str(), "wb");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "make_scene: cannot write %s\n", name.c_str());
        return false;
    }
    return true;
}

void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* format, ...)
{
    char line[2048];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    out.append(line, std::min<std::size_t>(length, sizeof line - 1));
}

// Spheres of radius 0.05 .. 0.25 filling the cube [-s, s]^3, s growing with the count so
// that the density stays the same; the camera looks at the cube from outside.
std::string spheres(long count)
{
    const double side = 10.0 * std::cbrt(count / 200000.0);
    std::string out;
    append(out, kHeader, 0.3 * side, 0.5 * side, 3.2 * side, -0.1, -0.15, -1.0, 45.0);
    append(out, "Group {\n    numObjects %ld\n", count);
    Random random(12345);
    int material = -1;
    for (long k = 0; k < count; ++k) {
        const int m = static_cast<int>(k % 4);
        if (m != material) {
            append(out, "    MaterialIndex %d\n", m);
            material = m;
        }
        const double x = random.in(-side, side), y = random.in(-side, side),
                     z = random.in(-side, side), r = random.in(0.05, 0.25);
        append(out, "    Sphere { center %.5f %.5f %.5f radius %.4f }\n", x, y, z, r);
    }
    out += "}\n";
    return out;
}

std::string triangles(long faces)
{
    const meshgen::Surface s = meshgen::bumpySphere(meshgen::subdivisionFor(faces));
    std::string out;
    append(out, kHeader, 0.4, 0.9, 3.1, -0.12, -0.27, -1.0, 45.0);
    append(out, "Group {\n    numObjects %zu\n    MaterialIndex 0\n", s.faces.size());
    for (const auto& f : s.faces) {
        const auto& a = s.vertices[f[0]];
        const auto& b = s.vertices[f[1]];
        const auto& c = s.vertices[f[2]];
        append(out,
               "    Triangle { vertex0 %.6f %.6f %.6f vertex1 %.6f %.6f %.6f "
               "vertex2 %.6f %.6f %.6f }\n",
               a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]);
    }
    out += "}\n";
    return out;
}

// Copies on a square grid in the plane y = 0, each turned and scaled a little differently.
std::string instances(long count, const std::string& obj)
{
    const int columns = static_cast<int>(std::ceil(std::sqrt(double(count))));
    const double spacing = 2.6, half = 0.5 * spacing * (columns - 1);
    std::string out;
    append(out, kHeader, 0.0, 0.8 * half + 3, 1.6 * half + 6, 0.0, -0.45, -1.0, 50.0);
    append(out, "Group {\n    numObjects %ld\n", count);
    Random random(777);
    for (long k = 0; k < count; ++k) {
        const double x = -half + spacing * double(k % columns);
        const double z = -half + spacing * double(k / columns);
        append(out,
               "    MaterialIndex %ld\n    Transform {\n        Translate %.4f 0 %.4f\n"
               "        YRotate %.3f\n        Scale %.4f %.4f %.4f\n"
               "        TriangleMesh { obj_file %s }\n    }\n",
               k % 4, x, z, random.in(0, 360), random.in(0.8, 1.1), random.in(0.8, 1.2),
               random.in(0.8, 1.1), obj.c_str());
    }
    out += "}\n";
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string kind = argc > 1 ? argv[1] : "";
    if (kind == "spheres" && argc == 4)
        return writeFile(argv[3], spheres(std::atol(argv[2]))) ? 0 : 1;
    if (kind == "triangles" && argc == 4)
        return writeFile(argv[3], triangles(std::atol(argv[2]))) ? 0 : 1;
    if (kind == "instances" && argc == 5) {
        const std::string scene = argv[4];
        const std::size_t dot = scene.rfind(".txt");
        const std::string obj = (dot == std::string::npos ? scene : scene.substr(0, dot)) + ".obj";
        const meshgen::Surface s =
            meshgen::bumpySphere(meshgen::subdivisionFor(std::atol(argv[3])));
        const std::size_t slash = obj.find_last_of('/');
        const std::string local = slash == std::string::npos ? obj : obj.substr(slash + 1);
        return writeFile(obj, meshgen::objText(s)) &&
                       writeFile(scene, instances(std::atol(argv[2]), local))
                   ? 0
                   : 1;
    }
    std::fprintf(stderr, "usage: make_scene spheres N FILE.txt\n"
                         "       make_scene triangles FACES FILE.txt\n"
                         "       make_scene instances COUNT FACES FILE.txt\n");
    return 2;
}
