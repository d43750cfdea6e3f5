#include "SceneParser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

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
#include "Printable.h"
#include "Spelling.h"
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

// A token as a diagnosis names it: quoted and cut after 40 characters, or the end of the file.
std::string describe(std::string_view token)
{
    if (token.empty()) return "the end of the file";
    return "'" + std::string(token.size() > 40 ? token.substr(0, 40) : token) +
           (token.size() > 40 ? "..." : "") + "'";
}

// The keywords each place takes, for the diagnosis and its "did you mean".
const std::vector<std::string> kSections = {"PerspectiveCamera", "Background", "Lights",
                                            "Materials", "Group"};
const std::vector<std::string> kLights = {"DirectionalLight", "PointLight"};
const std::vector<std::string> kMaterials = {"Material", "PhongMaterial"};
const std::vector<std::string> kObjects = {"Group",    "Sphere",       "Plane",
                                           "Triangle", "TriangleMesh", "Transform"};
const std::vector<std::string> kTransformItems = {
    "Scale",    "UniformScale", "Translate", "XRotate", "YRotate",  "ZRotate",      "Rotate",
    "Matrix4f", "Group",        "Sphere",    "Plane",   "Triangle", "TriangleMesh", "Transform"};
const std::vector<std::string> kMaterialItems = {"diffuseColor", "specularColor", "shininess",
                                                 "texture", "}"};
const std::vector<std::string> kBackgroundItems = {"color", "ambientLight", "}"};

// "a, b or c"
std::string either(const std::vector<std::string>& words)
{
    std::string text;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k > 0) text += k + 1 == words.size() ? " or " : ", ";
        text += words[k];
    }
    return text;
}

// The format's message on standard output; the detail says what was expected and what was
// found, with a hint when the token looks like a misspelt keyword.
[[noreturn]] void unknownToken(const char* routine, std::string_view token_text,
                               const std::string& expected,
                               const std::vector<std::string>& keywords,
                               const std::string& note = "")
{
    const std::string token(token_text);
    stopWithDetail(std::string("Unknown token in ") + routine + ": '" + token + "'",
                   expected + " was expected, found " + describe(token) + note +
                       didYouMean(token, keywords),
                   StopStream::Out, 1);
}

// Only the first letter of a message changes when it becomes the detail after a place.
std::string lowerFirst(std::string text)
{
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Keeps the recursion of nested groups and transforms bounded.
class NestingGuard {
  public:
    explicit NestingGuard(int& depth) : depth_(depth)
    {
        if (++depth_ > SceneParser::kMaxNesting) {
            const std::string message = "Scene nests groups and transforms deeper than " +
                                        std::to_string(SceneParser::kMaxNesting) + " levels";
            stopWithDetail(message, lowerFirst(message));
        }
    }
    ~NestingGuard() { --depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

  private:
    int& depth_;
};

} // namespace

Scene SceneParser::read(const char* filename, Reporter& reporter)
{
    SceneParser parser(filename, reporter);
    return std::move(parser.scene);
}

SceneParser::SceneParser(const char* filename, Reporter& reporter) : reporter(reporter)
{
    expect(filename != nullptr, "filename != NULL");

    // Only ".txt" names are scene files; the test is on the last four characters.
    const std::string quoted = std::string("'") + filename + "'";
    if (!endsWith(filename, ".txt")) {
        stopWithDetail("wrong file name extension",
                       "scene file " + quoted + " does not end in .txt", StopStream::Out, 1);
    }

    file.reset(std::fopen(filename, "r"));
    if (!file) {
        stopWithDetail("cannot open scene file",
                       "cannot open scene file " + quoted + ": " + std::strerror(errno),
                       StopStream::Out, 1);
    }
    // A folder opens, but has no text to read.
    struct stat st {};
    if (::fstat(fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
        stopWithDetail("cannot open scene file", quoted + " is a folder, not a scene file",
                       StopStream::Out, 1);
    }
    scene_name = filename;

    // A byte-order mark, written by some editors at the start of UTF-8 text, is no token.
    text.emplace(file.get());
    if (text->skipPrefix("\xEF\xBB\xBF")) item_pos = text->position();
    try {
        parseFile();
    } catch (Stop& s) {
        // Say where: a fault raised deeper, in a mesh file, keeps its own place.
        if (s.location.empty()) s.location = locationOf(item_pos, s.detail);
        throw;
    }

    // A mesh without a material renders as background: almost always a forgotten
    // MaterialIndex. The lines are counted once the whole file is read.
    for (long pos : meshes_without_material) {
        reporter.err(printable(scene_name) + ":" + std::to_string(lineAt(pos)) +
                     ": warning: TriangleMesh has no material (no MaterialIndex before it); it "
                     "shows the background colour");
    }
    text.reset();
    file.reset();
    // The whole scene is read: one hierarchy over all of it.
    if (scene.group) scene.group->buildHierarchy();

    // Without lights every surface shows its diffuse colour in full.
    if (scene.lights.empty()) {
        reporter.out("WARNING:    No lights specified");
        scene.ambient_light = Vector3f(1.0f, 1.0f, 1.0f);
    }
}

const Material* SceneParser::materialAt(int i)
{
    const int count = scene.getNumMaterials();
    if (!(i >= 0 && i < count)) {
        const std::string index = "MaterialIndex " + std::to_string(i);
        expectationFailed("i >= 0 && i < num_materials",
                          count == 0
                              ? index + " names no material: no Materials section with "
                                        "materials comes before it"
                              : index + " is out of range: the materials are numbered 0 to " +
                                    std::to_string(count - 1));
    }
    return scene.getMaterial(i);
}

// ---------------------------------------------------------------------------------------
// Reading helpers

bool SceneParser::getToken(std::string_view& token)
{
    expect(file != nullptr, "file != NULL");

    // Skip the white space before the token. What follows the token is skipped by the next
    // read, as every read skips white space first and notes its place after it.
    text->skipSpace();
    item_pos = text->position();
    token = text->word(kMaxTokenLength);
    if (token.empty()) return false;

    // Refuse tokens that are too long.
    if (token.size() > kMaxTokenLength) {
        const std::string start(token.substr(0, 32));
        stopWithDetail("Token longer than " + std::to_string(kMaxTokenLength) +
                           " characters in scene file, starting '" + start + "...'",
                       "a word is longer than " + std::to_string(kMaxTokenLength) +
                           " characters, starting '" + start + "...'");
    }
    last_token ^= 1;
    KeptToken& kept = recent_tokens[last_token];
    std::memcpy(kept.text, token.data(), token.size());
    kept.size = token.size();
    token = std::string_view(kept.text, kept.size);
    return true;
}

bool SceneParser::getToken(std::string& token)
{
    std::string_view view;
    const bool read = getToken(view);
    token.assign(view.data(), view.size());
    return read;
}

void SceneParser::expectToken(std::string_view wanted, std::string_view after)
{
    std::string_view token;
    getToken(token);
    if (token != wanted) {
        const std::string word(wanted);
        expectationFailed(("!strcmp(token, \"" + word + "\")").c_str(),
                          "'" + word + "' was expected" +
                              (after.empty() ? "" : " " + std::string(after)) + ", found " +
                              describe(token));
    }
}

int SceneParser::readInt()
{
    // A decimal integer as "%d" reads it: white space, an optional sign, digits. Values
    // beyond int are refused rather than wrapped.
    skipSpace();
    int c = text->get();
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = text->get();
    }
    auto fail = [this](const char* problem) {
        stopWithDetail("Error trying to read 1 int",
                       std::string(problem) + " for " + describe(numberSubject()) + ", found " +
                           foundHere(),
                       StopStream::Out, 1);
    };
    if (c == EOF || !std::isdigit(c)) fail("a whole number was expected");
    long long value = 0;
    while (c != EOF && std::isdigit(c)) {
        value = value * 10 + (c - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            fail("a whole number of int's range was expected");
        c = text->get();
    }
    text->unget(c);
    if (negative) value = -value;
    if (value > INT_MAX) fail("a whole number of int's range was expected");
    return static_cast<int>(value);
}

void SceneParser::skipSpace()
{
    text->skipSpace();
    item_pos = text->position();
}

// One "%f" conversion. The white space it would skip is skipped first, so that the number's
// own place is known; "%f %f %f" reads exactly like three of these.
bool SceneParser::readOneFloat(float& value)
{
    skipSpace();
    return text->readFloat(value);
}

float SceneParser::readFloat()
{
    float value = 0.0f;
    if (!readOneFloat(value)) {
        stopWithDetail("Error trying to read 1 float",
                       "a number was expected for " + describe(numberSubject()) + ", found " +
                           foundHere(),
                       StopStream::Out, 1);
    }
    return value;
}

Vector3f SceneParser::readVector3f()
{
    float x = 0.0f, y = 0.0f, z = 0.0f;
    if (!readOneFloat(x) || !readOneFloat(y) || !readOneFloat(z)) {
        stopWithDetail("Error trying to read 3 floats to make a Vector3f",
                       "three numbers were expected for " + describe(numberSubject()) + ", found " +
                           foundHere(),
                       StopStream::Out, 1);
    }
    return Vector3f(x, y, z);
}

long SceneParser::lineAt(long pos)
{
    std::FILE* f = file.get();
    if (f == nullptr || pos < 0 || std::fseek(f, 0, SEEK_SET) != 0) return 0;
    long line = 1;
    for (long k = 0; k < pos; ++k) {
        const int c = std::fgetc(f);
        if (c == EOF) break;
        if (c == '\n') ++line;
    }
    return line;
}

SceneParser::Place SceneParser::placeOf(long pos)
{
    // Count the lines up to the fault, then take the word that starts there.
    Place place;
    std::FILE* f = file.get();
    if (f == nullptr || pos < 0 || std::fseek(f, 0, SEEK_SET) != 0) return place;
    place.line = 1;
    int last = '\n';
    for (long k = 0; k < pos; ++k) {
        const int c = std::fgetc(f);
        if (c == EOF) break;
        if (c == '\n') ++place.line;
        last = c;
    }
    int c = std::fgetc(f);
    while (c != EOF && !std::isspace(c) && place.word.size() < 40) {
        place.word.push_back(static_cast<char>(c));
        c = std::fgetc(f);
    }
    if (c != EOF && !std::isspace(c)) place.word += "...";
    // The end of the file: name its last line, not the empty one after a final newline.
    if (place.word.empty() && last == '\n' && place.line > 1) --place.line;
    return place;
}

std::string SceneParser::locationOf(long pos, const std::string& detail)
{
    const Place place = placeOf(pos);
    if (place.line == 0) return scene_name + ": " + detail;
    const std::string where = scene_name + ":" + std::to_string(place.line) + ": ";
    if (!detail.empty()) return where + detail;
    return where + (place.word.empty() ? "at the end of the file" : "near '" + place.word + "'");
}

std::string SceneParser::foundHere()
{
    const std::string word = placeOf(item_pos).word;
    return word.empty() ? "the end of the file" : "'" + word + "'";
}

std::string SceneParser::numberSubject() const
{
    const KeptToken& last = recent_tokens[last_token];
    const KeptToken& subject =
        std::string_view(last.text, last.size) == "{" ? recent_tokens[last_token ^ 1] : last;
    return std::string(subject.text, subject.size);
}

void SceneParser::refuse(const std::string& message, const std::string& detail)
{
    stopWithDetail(message, detail.empty() ? lowerFirst(message) : detail);
}

void SceneParser::needMaterial(const char* keyword) const
{
    if (current_material != nullptr) return;
    expectationFailed("current_material != NULL",
                      std::string(keyword) + " has no material: no MaterialIndex comes before it");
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
        stopWithDetail(std::string("Negative ") + keyword + " " + std::to_string(n) +
                           " in scene file; counts must be 0 or more",
                       std::string(keyword) + " " + std::to_string(n) +
                           " is negative; counts must be 0 or more");
    }
    return n;
}

// ---------------------------------------------------------------------------------------
// Sections

void SceneParser::parseFile()
{
    std::string_view token;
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
            unknownToken("parseFile", token, "a section (" + either(kSections) + ")", kSections);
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
        refuse("Camera direction must have a finite, non-zero length");
    }
    if (!hasUsableLength(Vector3f::cross(direction, up))) {
        item_pos = up_pos;
        refuse("Camera up vector must not be parallel to its direction");
    }
    if (!(degrees > 0.0f && degrees < 180.0f)) {
        item_pos = angle_pos;
        refuse("Camera angle must lie strictly between 0 and 180 degrees");
    }
    scene.camera =
        std::make_unique<PerspectiveCamera>(center, direction, up, degreesToRadians(degrees));
}

void SceneParser::parseBackground()
{
    expectToken("{");
    std::string_view token;
    for (;;) {
        getToken(token);
        if (token == "color") {
            scene.background_color = readVector3f();
        } else if (token == "ambientLight") {
            scene.ambient_light = readVector3f();
        } else if (token == "}") {
            break;
        } else {
            unknownToken("parseBackground", token,
                         "an item of Background (" + either(kBackgroundItems) + ")",
                         kBackgroundItems);
        }
    }
}

void SceneParser::parseLights()
{
    expectToken("{");
    const int n = readCount("numLights");
    std::vector<std::unique_ptr<Light>> table;
    std::string_view token;
    for (int k = 0; k < n; ++k) {
        getToken(token);
        if (token == "DirectionalLight") {
            table.push_back(parseDirectionalLight());
        } else if (token == "PointLight") {
            table.push_back(parsePointLight());
        } else {
            unknownToken("parseLight", token, "a light (" + either(kLights) + ")", kLights,
                         token == "}"
                             ? " after " + std::to_string(k) + " of the " + std::to_string(n) +
                                   " lights (numLights " + std::to_string(n) + ")"
                             : "");
        }
    }
    expectToken("}",
                "after the " + std::to_string(n) + " lights (numLights " + std::to_string(n) + ")");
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
    std::string_view token;
    for (int k = 0; k < n; ++k) {
        getToken(token);
        if (token == "Material" || token == "PhongMaterial") {
            table.push_back(parseMaterial());
        } else {
            unknownToken(
                "parseMaterial", token, "a material (" + either(kMaterials) + ")", kMaterials,
                token == "}" ? " after " + std::to_string(k) + " of the " + std::to_string(n) +
                                   " materials (numMaterials " + std::to_string(n) + ")"
                             : "");
        }
    }
    expectToken("}", "after the " + std::to_string(n) + " materials (numMaterials " +
                         std::to_string(n) + ")");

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
    std::string_view token;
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
    if (token != "}") {
        expectationFailed("!strcmp(token, \"}\")",
                          "an item of the material (" + either(kMaterialItems) +
                              ") was expected, found " + describe(token) +
                              didYouMean(std::string(token), kMaterialItems));
    }

    auto material = std::make_unique<Material>(diffuse, specular, shininess);
    if (has_texture) {
        item_pos = texture_pos;
        material->texture.load(besideScene(texture_name).c_str(), reporter);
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
    std::string_view token;
    int count = 0;
    while (count < n) {
        getToken(token);
        if (token == "MaterialIndex") {
            current_material = materialAt(readInt());
        } else if (token == "}") {
            // Fewer objects than announced.
            unknownToken("parseObject", token, "an object (" + either(kObjects) + ")", kObjects,
                         " after " + std::to_string(count) + " of the group's " +
                             std::to_string(n) + " objects (numObjects " + std::to_string(n) + ")");
        } else {
            result->addObject(parseObject(token));
            ++count;
        }
    }
    expectToken("}", "after the group's " + std::to_string(n) + " objects (numObjects " +
                         std::to_string(n) + ")");
    return result;
}

std::unique_ptr<Object3D> SceneParser::parseObject(std::string_view token)
{
    if (token == "Group") return parseGroup();
    if (token == "Sphere") return parseSphere();
    if (token == "Plane") return parsePlane();
    if (token == "Triangle") return parseTriangle();
    if (token == "TriangleMesh") return parseTriangleMesh();
    if (token == "Transform") return parseTransform();
    unknownToken("parseObject", token, "an object (" + either(kObjects) + ")", kObjects);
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
    needMaterial("Sphere");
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
    needMaterial("Plane");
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
    needMaterial("Triangle");
    return std::make_unique<Triangle>(v0, v1, v2, current_material);
}

std::unique_ptr<Mesh> SceneParser::parseTriangleMesh()
{
    const long start = item_pos; // the keyword
    expectToken("{");
    expectToken("obj_file");
    std::string filename;
    getToken(filename);
    const long name_pos = item_pos;
    expectToken("}");
    // A mesh before any MaterialIndex is allowed; it is never shaded.
    item_pos = name_pos;
    if (!endsWith(filename, ".obj")) {
        expectationFailed("!strcmp(ext,\".obj\")",
                          "the mesh file name " + describe(filename) + " does not end in .obj");
    }
    if (current_material == nullptr) meshes_without_material.push_back(start);
    // A file is read (and its hierarchy built) once; every block naming it shares that.
    const std::string path = besideScene(filename);
    auto known = mesh_files.find(path);
    if (known != mesh_files.end()) return std::make_unique<Mesh>(known->second, current_material);
    auto source = std::make_shared<Mesh>(path.c_str(), nullptr, reporter);
    // A file that could not be read is tried again (and reported) by every block.
    if (source->wasRead()) mesh_files.emplace(path, source);
    return std::make_unique<Mesh>(std::move(source), current_material);
}

std::unique_ptr<Transform> SceneParser::parseTransform()
{
    NestingGuard guard(nesting);
    const long start = item_pos; // the keyword
    expectToken("{");

    // Each item multiplies on the right, except a literal matrix, which multiplies on the
    // left; the first token that is no item starts the transformed object.
    Matrix4f m = Matrix4f::identity();
    std::string_view token;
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
            // An axis without a direction would fill the matrix with NaN.
            const long rotate_pos = item_pos;
            expectToken("{");
            const Vector3f axis = readVector3f();
            const float degrees = readFloat();
            expectToken("}");
            if (!hasUsableLength(axis)) {
                item_pos = rotate_pos;
                if (axis.abs() == 0.0f) {
                    refuse("Rotate axis is zero",
                           "the Rotate axis is 0 0 0, which gives no direction to turn about");
                }
                refuse("Rotate axis must have a finite length",
                       "the Rotate axis must have a finite length");
            }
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
    if (std::find(kObjects.begin(), kObjects.end(), token) == kObjects.end()) {
        unknownToken("parseObject", token, "a transformation or an object", kTransformItems);
    }
    std::unique_ptr<Object3D> object = parseObject(token);
    expectToken("}", "after the transformed object (a Transform holds one)");

    // A singular matrix has no inverse to carry rays into the object's space. A matrix whose
    // numbers are not all finite has no determinant worth printing.
    const float det = m.determinant();
    if (det == 0.0f || !std::isfinite(det)) {
        item_pos = start;
        refuse(std::isnan(det) ? "Transform matrix is singular (its numbers are not all "
                                 "finite); it cannot be inverted"
               : std::isinf(det)
                   ? "Transform matrix is singular (determinant beyond float range); it cannot "
                     "be inverted"
                   : "Transform matrix is singular (determinant " + std::to_string(det) +
                         "); it cannot be inverted");
    }
    return std::make_unique<Transform>(m, std::move(object));
}
