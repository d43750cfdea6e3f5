#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Scene.h"
#include "Vector3f.h"

class Group;
class Light;
class Material;
class Mesh;
class Object3D;
class Plane;
class Sphere;
class Transform;
class Triangle;

// Reads one scene description file into a Scene. The reader's own state (the open file,
// the position, the current material, the nesting depth) lives only while read() runs. Any
// fault in the file throws a Stop; whatever was built up to that point is released on the
// way out.
class SceneParser {
  public:
    // Longest token (keyword or file name) the reader accepts; longer ones are refused.
    static constexpr std::size_t kMaxTokenLength = 255;
    // Deepest nesting of groups and transforms; deeper files are refused, not recursed into.
    static constexpr int kMaxNesting = 1000;

    static Scene read(const char* filename);

    SceneParser(const SceneParser&) = delete;
    SceneParser& operator=(const SceneParser&) = delete;

  private:
    explicit SceneParser(const char* filename);

    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    // Section parsers (each called after its keyword has been read).
    void parseFile();
    void parsePerspectiveCamera();
    void parseBackground();
    void parseLights();
    std::unique_ptr<Light> parseDirectionalLight();
    std::unique_ptr<Light> parsePointLight();
    void parseMaterials();
    std::unique_ptr<Material> parseMaterial();

    // Object parsers.
    std::unique_ptr<Group> parseGroup();
    std::unique_ptr<Object3D> parseObject(const std::string& token);
    std::unique_ptr<Sphere> parseSphere();
    std::unique_ptr<Plane> parsePlane();
    std::unique_ptr<Triangle> parseTriangle();
    std::unique_ptr<Mesh> parseTriangleMesh();
    std::unique_ptr<Transform> parseTransform();

    // Reading helpers. Each notes in item_pos where the token or number it reads begins.
    bool getToken(std::string& token);
    void expectToken(const char* wanted);
    int readInt();
    float readFloat();
    Vector3f readVector3f();
    bool readOneFloat(float& value);
    void skipSpace();
    // fgetc and ungetc that keep read_pos; the position is counted, not asked for, since
    // asking costs a system call per number.
    int nextChar();
    void putBack(int c);
    int readCount(const char* keyword);

    // Where the fault at item_pos lies: "scene.txt:12: near 'radius'".
    std::string locationOf(long pos);
    // A mesh or texture name from the file: as written when it can be read from the working
    // directory, else beside the scene file when it is there, else as written.
    std::string besideScene(const std::string& name) const;

    Scene scene; // what has been read so far
    std::unique_ptr<std::FILE, FileCloser> file;
    const Material* current_material = nullptr;
    int nesting = 0;

    std::string scene_name;
    long read_pos = 0; // characters read from the file so far
    long item_pos = 0; // where the last token or number read begins
};
