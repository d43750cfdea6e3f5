#include "SceneParser.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>

#include "Camera.h"
#include "DirectionalLight.h"
#include "Group.h"
#include "Light.h"
#include "Material.h"
#include "Matrix4f.h"
#include "Mesh.h"
#include "Object3D.h"
#include "PerspectiveCamera.h"
#include "Plane.h"
#include "PointLight.h"
#include "Sphere.h"
#include "Stop.h"
#include "Transform.h"
#include "Triangle.h"

namespace {

// Degrees to radians exactly as the file format fixes it: product first, then the quotient,
// both in double, rounded to float once.
float degreesToRadians(float degrees)
{
    return static_cast<float>(static_cast<double>(degrees) * 3.141592653589793 / 180.0);
}

bool endsWith(const std::string& name, const char* ext)
{
    const std::size_t n = std::strlen(ext);
    return name.size() >= n && name.compare(name.size() - n, n, ext) == 0;
}

// A vector that can be scaled to unit length in float.
bool hasUsableLength(const Vector3f& v)
{
    const float length = v.abs();
    return length > 0.0f && std::isfinite(length);
}

[[noreturn]] void unknownToken(const char* routine, const std::string& token)
{
    stop(std::string("Unknown token in ") + routine + ": '" + token + "'", StopStream::Out, 1);
}

// Keeps the recursion of nested groups and transforms bounded.
class NestingGuard {
  public:
    explicit NestingGuard(int& depth) : depth_(depth)
    {
        if (++depth_ > SceneParser::kMaxNesting) {
            stop("Scene nests groups and transforms deeper than " +
                 std::to_string(SceneParser::kMaxNesting) + " levels");
        }
    }
    ~NestingGuard() { --depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

  private:
    int& depth_;
};

} // namespace

Scene SceneParser::read(const char* filename)
{
    SceneParser parser(filename);
    return std::move(parser.scene);
}

SceneParser::SceneParser(const char* filename)
{
    expect(filename != nullptr, "filename != NULL");

    // Only ".txt" names are scene files; the test is on the last four characters.
    if (!endsWith(filename, ".txt")) stop("wrong file name extension", StopStream::Out, 1);

    file.reset(std::fopen(filename, "r"));
    if (!file) stop("cannot open scene file", StopStream::Out, 1);
    scene_name = filename;
    try {
        parseFile();
    } catch (Stop& s) {
        // Say where: a fault raised deeper, in a mesh file, keeps its own place.
        if (s.location.empty()) s.location = locationOf(item_pos);
        throw;
    }
    file.reset();

    // Without lights every surface shows its diffuse colour in full.
    if (scene.lights.empty()) {
        std::printf("WARNING:    No lights specified\n");
        std::fflush(stdout);
        scene.ambient_light = Vector3f(1.0f, 1.0f, 1.0f);
    }
}

// ---------------------------------------------------------------------------------------
// Reading helpers

int SceneParser::nextChar()
{
    const int c = std::fgetc(file.get());
    if (c != EOF) ++read_pos;
    return c;
}

void SceneParser::putBack(int c)
{
    if (c == EOF) return;
    std::ungetc(c, file.get());
    --read_pos;
}

bool SceneParser::getToken(std::string& token)
{
    expect(file != nullptr, "file != NULL");
    token.clear();

    // Skip the white space before the token.
    int c = nextChar();
    while (c != EOF && std::isspace(c))
        c = nextChar();
    item_pos = read_pos - (c == EOF ? 0 : 1);
    if (c == EOF) return false;

    // Collect the run of non-white-space characters, refusing tokens that are too long.
    while (c != EOF && !std::isspace(c)) {
        if (token.size() == kMaxTokenLength) {
            stop("Token longer than " + std::to_string(kMaxTokenLength) +
                 " characters in scene file, starting '" + token.substr(0, 32) + "...'");
        }
        token.push_back(static_cast<char>(c));
        c = nextChar();
    }

    // Like a "%s " conversion, also consume the white space after it.
    while (c != EOF && std::isspace(c))
        c = nextChar();
    putBack(c);
    return true;
}

void SceneParser::expectToken(const char* wanted)
{
    std::string token;
    getToken(token);
    if (token != wanted) {
        expectationFailed((std::string("!strcmp(token, \"") + wanted + "\")").c_str());
    }
}

int SceneParser::readInt()
{
    // A decimal integer as "%d" reads it: white space, an optional sign, digits. Values
    // beyond int are refused rather than wrapped.
    skipSpace();
    int c = nextChar();
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = nextChar();
    }
    if (c == EOF || !std::isdigit(c)) stop("Error trying to read 1 int", StopStream::Out, 1);
    long long value = 0;
    while (c != EOF && std::isdigit(c)) {
        value = value * 10 + (c - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) {
            stop("Error trying to read 1 int", StopStream::Out, 1);
        }
        c = nextChar();
    }
    putBack(c);
    if (negative) value = -value;
    if (value > INT_MAX) stop("Error trying to read 1 int", StopStream::Out, 1);
    return static_cast<int>(value);
}

void SceneParser::skipSpace()
{
    int c = nextChar();
    while (c != EOF && std::isspace(c))
        c = nextChar();
    putBack(c);
    item_pos = read_pos;
}

// One "%f" conversion. The white space it would skip is skipped first, so that the number's
// own place is known; "%f %f %f" reads exactly like three of these.
bool SceneParser::readOneFloat(float& value)
{
    skipSpace();
    int used = 0;
    if (std::fscanf(file.get(), "%f%n", &value, &used) != 1) return false;
    read_pos += used;
    return true;
}

float SceneParser::readFloat()
{
    float value = 0.0f;
    if (!readOneFloat(value)) stop("Error trying to read 1 float", StopStream::Out, 1);
    return value;
}

Vector3f SceneParser::readVector3f()
{
    float x = 0.0f, y = 0.0f, z = 0.0f;
    if (!readOneFloat(x) || !readOneFloat(y) || !readOneFloat(z)) {
        stop("Error trying to read 3 floats to make a Vector3f", StopStream::Out, 1);
    }
    return Vector3f(x, y, z);
}

std::string SceneParser::locationOf(long pos)
{
    // Count the lines up to the fault, then quote the word that starts there.
    std::FILE* f = file.get();
    if (f == nullptr || pos < 0 || std::fseek(f, 0, SEEK_SET) != 0) return scene_name + ":";
    long line = 1;
    int last = '\n';
    for (long k = 0; k < pos; ++k) {
        const int c = std::fgetc(f);
        if (c == EOF) break;
        if (c == '\n') ++line;
        last = c;
    }
    std::string word;
    int c = std::fgetc(f);
    while (c != EOF && !std::isspace(c) && word.size() < 40) {
        word.push_back(static_cast<char>(c));
        c = std::fgetc(f);
    }
    if (word.empty()) {
        // The end of the file: name its last line, not the empty one after a final newline.
        if (last == '\n' && line > 1) --line;
        return scene_name + ":" + std::to_string(line) + ": at the end of the file";
    }
    if (c != EOF && !std::isspace(c)) word += "...";
    return scene_name + ":" + std::to_string(line) + ": near '" + word + "'";
}

std::string SceneParser::besideScene(const std::string& name) const
{
    // Only a relative name that is not readable here is looked for beside the scene file.
    // Nothing is opened: a name that turns out to be a device is the reader's to refuse.
    if (name.empty() || name[0] == '/' || ::access(name.c_str(), R_OK) == 0) return name;
    const std::size_t slash = scene_name.rfind('/');
    if (slash == std::string::npos) return name;
    const std::string there = scene_name.substr(0, slash + 1) + name;
    return ::access(there.c_str(), R_OK) == 0 ? there : name;
}

int SceneParser::readCount(const char* keyword)
{
    expectToken(keyword);
    const int n = readInt();
    if (n < 0) {
        stop(std::string("Negative ") + keyword + " " + std::to_string(n) +
             " in scene file; counts must be 0 or more");
    }
    return n;
}

// ---------------------------------------------------------------------------------------
// Sections

void SceneParser::parseFile()
{
    std::string token;
    while (getToken(token)) {
        if (token == "PerspectiveCamera") {
            parsePerspectiveCamera();
        } else if (token == "Background") {
            parseBackground();
        } else if (token == "Lights") {
            parseLights();
        } else if (token == "Materials") {
            parseMaterials();
        } else if (token == "Group") {
            scene.group = parseGroup();
        } else {
            unknownToken("parseFile", token);
        }
    }
}

void SceneParser::parsePerspectiveCamera()
{
    expectToken("{");
    expectToken("center");
    const Vector3f center = readVector3f();
    expectToken("direction");
    const long direction_pos = item_pos;
    const Vector3f direction = readVector3f();
    expectToken("up");
    const long up_pos = item_pos;
    const Vector3f up = readVector3f();
    expectToken("angle");
    const long angle_pos = item_pos;
    const float degrees = readFloat();
    expectToken("}");

    // Refuse cameras whose frame or focal factor cannot be formed, pointing at the item.
    if (!hasUsableLength(direction)) {
        item_pos = direction_pos;
        stop("Camera direction must have a finite, non-zero length");
    }
    if (!hasUsableLength(Vector3f::cross(direction, up))) {
        item_pos = up_pos;
        stop("Camera up vector must not be parallel to its direction");
    }
    if (!(degrees > 0.0f && degrees < 180.0f)) {
        item_pos = angle_pos;
        stop("Camera angle must lie strictly between 0 and 180 degrees");
    }
    scene.camera =
        std::make_unique<PerspectiveCamera>(center, direction, up, degreesToRadians(degrees));
}

void SceneParser::parseBackground()
{
    expectToken("{");
    std::string token;
    for (;;) {
        getToken(token);
        if (token == "color") {
            scene.background_color = readVector3f();
        } else if (token == "ambientLight") {
            scene.ambient_light = readVector3f();
        } else if (token == "}") {
            break;
        } else {
            unknownToken("parseBackground", token);
        }
    }
}

void SceneParser::parseLights()
{
    expectToken("{");
    const int n = readCount("numLights");
    std::vector<std::unique_ptr<Light>> table;
    std::string token;
    for (int k = 0; k < n; ++k) {
        getToken(token);
        if (token == "DirectionalLight") {
            table.push_back(parseDirectionalLight());
        } else if (token == "PointLight") {
            table.push_back(parsePointLight());
        } else {
            unknownToken("parseLight", token);
        }
    }
    expectToken("}");
    scene.lights = std::move(table);
}

std::unique_ptr<Light> SceneParser::parseDirectionalLight()
{
    expectToken("{");
    expectToken("direction");
    const Vector3f direction = readVector3f();
    expectToken("color");
    const Vector3f color = readVector3f();
    expectToken("}");
    return std::make_unique<DirectionalLight>(direction, color);
}

std::unique_ptr<Light> SceneParser::parsePointLight()
{
    expectToken("{");
    expectToken("position");
    const Vector3f position = readVector3f();
    expectToken("color");
    const Vector3f color = readVector3f();
    expectToken("}");
    return std::make_unique<PointLight>(position, color);
}

void SceneParser::parseMaterials()
{
    expectToken("{");
    const int n = readCount("numMaterials");
    std::vector<std::unique_ptr<Material>> table;
    std::string token;
    for (int k = 0; k < n; ++k) {
        getToken(token);
        if (token == "Material" || token == "PhongMaterial") {
            table.push_back(parseMaterial());
        } else {
            unknownToken("parseMaterial", token);
        }
    }
    expectToken("}");

    // The current material may point into the old table; keep it alive.
    for (auto& m : scene.materials)
        scene.retired_materials.push_back(std::move(m));
    scene.materials = std::move(table);
}

std::unique_ptr<Material> SceneParser::parseMaterial()
{
    Vector3f diffuse(1.0f, 1.0f, 1.0f);
    Vector3f specular(0.0f, 0.0f, 0.0f);
    float shininess = 0.0f;
    std::string texture_name;
    long texture_pos = 0;
    bool has_texture = false;

    expectToken("{");
    std::string token;
    for (;;) {
        getToken(token);
        if (token == "diffuseColor") {
            diffuse = readVector3f();
        } else if (token == "specularColor") {
            specular = readVector3f();
        } else if (token == "shininess") {
            shininess = readFloat();
        } else if (token == "texture") {
            getToken(texture_name);
            texture_pos = item_pos;
            has_texture = true;
        } else {
            break;
        }
    }
    expect(token == "}", "!strcmp(token, \"}\")");

    auto material = std::make_unique<Material>(diffuse, specular, shininess);
    if (has_texture) {
        item_pos = texture_pos;
        material->texture.load(besideScene(texture_name).c_str());
    }
    return material;
}

// ---------------------------------------------------------------------------------------
// Objects

std::unique_ptr<Group> SceneParser::parseGroup()
{
    NestingGuard guard(nesting);
    expectToken("{");
    const int n = readCount("numObjects");
    auto result = std::make_unique<Group>();

    // MaterialIndex items may stand before any object; exactly n objects follow.
    std::string token;
    int count = 0;
    while (count < n) {
        getToken(token);
        if (token == "MaterialIndex") {
            current_material = scene.getMaterial(readInt());
        } else {
            result->addObject(parseObject(token));
            ++count;
        }
    }
    expectToken("}");
    return result;
}

std::unique_ptr<Object3D> SceneParser::parseObject(const std::string& token)
{
    if (token == "Group") return parseGroup();
    if (token == "Sphere") return parseSphere();
    if (token == "Plane") return parsePlane();
    if (token == "Triangle") return parseTriangle();
    if (token == "TriangleMesh") return parseTriangleMesh();
    if (token == "Transform") return parseTransform();
    unknownToken("parseObject", token);
}

std::unique_ptr<Sphere> SceneParser::parseSphere()
{
    const long start = item_pos; // the keyword
    expectToken("{");
    expectToken("center");
    const Vector3f center = readVector3f();
    expectToken("radius");
    const float radius = readFloat();
    expectToken("}");
    item_pos = start;
    expect(current_material != nullptr, "current_material != NULL");
    return std::make_unique<Sphere>(center, radius, current_material);
}

std::unique_ptr<Plane> SceneParser::parsePlane()
{
    const long start = item_pos; // the keyword
    expectToken("{");
    expectToken("normal");
    const Vector3f normal = readVector3f();
    expectToken("offset");
    const float offset = readFloat();
    expectToken("}");
    item_pos = start;
    expect(current_material != nullptr, "current_material != NULL");
    return std::make_unique<Plane>(normal, offset, current_material);
}

std::unique_ptr<Triangle> SceneParser::parseTriangle()
{
    const long start = item_pos; // the keyword
    expectToken("{");
    expectToken("vertex0");
    const Vector3f v0 = readVector3f();
    expectToken("vertex1");
    const Vector3f v1 = readVector3f();
    expectToken("vertex2");
    const Vector3f v2 = readVector3f();
    expectToken("}");
    item_pos = start;
    expect(current_material != nullptr, "current_material != NULL");
    return std::make_unique<Triangle>(v0, v1, v2, current_material);
}

std::unique_ptr<Mesh> SceneParser::parseTriangleMesh()
{
    expectToken("{");
    expectToken("obj_file");
    std::string filename;
    getToken(filename);
    const long name_pos = item_pos;
    expectToken("}");
    // A mesh before any MaterialIndex is allowed; it is never shaded.
    item_pos = name_pos;
    expect(endsWith(filename, ".obj"), "!strcmp(ext,\".obj\")");
    return std::make_unique<Mesh>(besideScene(filename).c_str(), current_material);
}

std::unique_ptr<Transform> SceneParser::parseTransform()
{
    NestingGuard guard(nesting);
    const long start = item_pos; // the keyword
    expectToken("{");

    // Each item multiplies on the right, except a literal matrix, which multiplies on the
    // left; the first token that is no item starts the transformed object.
    Matrix4f m = Matrix4f::identity();
    std::string token;
    for (;;) {
        getToken(token);
        if (token == "Scale") {
            const Vector3f s = readVector3f();
            m = m * Matrix4f::scaling(s.x(), s.y(), s.z());
        } else if (token == "UniformScale") {
            m = m * Matrix4f::uniformScaling(readFloat());
        } else if (token == "Translate") {
            m = m * Matrix4f::translation(readVector3f());
        } else if (token == "XRotate") {
            m = m * Matrix4f::rotateX(degreesToRadians(readFloat()));
        } else if (token == "YRotate") {
            m = m * Matrix4f::rotateY(degreesToRadians(readFloat()));
        } else if (token == "ZRotate") {
            m = m * Matrix4f::rotateZ(degreesToRadians(readFloat()));
        } else if (token == "Rotate") {
            expectToken("{");
            const Vector3f axis = readVector3f();
            const float degrees = readFloat();
            expectToken("}");
            m = m * Matrix4f::rotation(axis, degreesToRadians(degrees));
        } else if (token == "Matrix4f") {
            // Sixteen numbers, column by column.
            Matrix4f b = Matrix4f::identity();
            expectToken("{");
            for (int k = 0; k < 16; ++k)
                b(k % 4, k / 4) = readFloat();
            expectToken("}");
            m = b * m;
        } else {
            break;
        }
    }
    std::unique_ptr<Object3D> object = parseObject(token);
    expectToken("}");

    // A singular matrix has no inverse to carry rays into the object's space.
    const float det = m.determinant();
    if (det == 0.0f || !std::isfinite(det)) {
        item_pos = start;
        stop("Transform matrix is singular (determinant " + std::to_string(det) +
             "); it cannot be inverted");
    }
    return std::make_unique<Transform>(m, std::move(object));
}
