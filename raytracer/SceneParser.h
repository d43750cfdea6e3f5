#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Reporter.h"
#include "Scene.h"
#include "SceneText.h"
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

    // Warnings and notes (the scene's own and those of its meshes and textures) go to
    // reporter.
    static Scene read(const char* filename, Reporter& reporter = Reporter::standard());

    SceneParser(const SceneParser&) = delete;
    SceneParser& operator=(const SceneParser&) = delete;

  private:
    SceneParser(const char* filename, Reporter& reporter);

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
    std::unique_ptr<Object3D> parseObject(std::string_view token);
    std::unique_ptr<Sphere> parseSphere();
    std::unique_ptr<Plane> parsePlane();
    std::unique_ptr<Triangle> parseTriangle();
    std::unique_ptr<Mesh> parseTriangleMesh();
    std::unique_ptr<Transform> parseTransform();

    // Reading helpers. Each notes in item_pos where the token or number it reads begins.
    // The next token, valid until the next token is read; false at the end of the file (the
    // token is then empty).
    bool getToken(std::string_view& token);
    bool getToken(std::string& token);
    // after: what the demanded token follows, for the diagnosis ("after the group's 2
    // objects"), or empty.
    void expectToken(std::string_view wanted, std::string_view after = {});
    int readInt();
    float readFloat();
    Vector3f readVector3f();
    bool readOneFloat(float& value);
    void skipSpace();
    int readCount(const char* keyword);
    // The current Materials table's entry i; an index outside it stops, saying why.
    const Material* materialAt(int i);

    // The line of the fault at pos and the word that stands there.
    struct Place {
        long line = 0;
        std::string word; // empty at the end of the file
    };
    Place placeOf(long pos);
    // The diagnosis line for the fault at pos: "scene.txt:12: " and the detail.
    std::string locationOf(long pos, const std::string& detail);
    // What stands at item_pos, for "found ..." in a detail: 'big', or the end of the file.
    std::string foundHere();
    // What a number being read belongs to: the keyword read last, or the one before a brace.
    std::string numberSubject() const;
    // Stops with a message of this reader's own; the detail repeats it unless given.
    [[noreturn]] void refuse(const std::string& message, const std::string& detail = "");
    // A sphere, plane or triangle needs a material selected before it.
    void needMaterial(const char* keyword) const;
    // The line of the file on which position pos lies (from 1), or 0 when it cannot be read
    // again.
    long lineAt(long pos);
    // A mesh or texture name from the file: as written when it can be read from the working
    // directory, else beside the scene file when it is there, else as written.
    std::string besideScene(const std::string& name) const;

    Reporter& reporter;
    Scene scene; // what has been read so far
    std::unique_ptr<std::FILE, FileCloser> file;
    std::optional<SceneText> text; // the file's text while it is read
    const Material* current_material = nullptr;
    int nesting = 0;
    // Where each TriangleMesh read without a current material begins, for its warning.
    std::vector<long> meshes_without_material;
    // Each mesh file read so far (by the name it was opened under), to share with later
    // blocks naming it.
    std::map<std::string, std::shared_ptr<Mesh>> mesh_files;

    std::string scene_name;
    // The token read last and the one before it, taking turns.
    struct KeptToken {
        char text[kMaxTokenLength];
        std::size_t size = 0;
    };
    KeptToken recent_tokens[2];
    int last_token = 0; // which of them is the last
    long item_pos = 0;  // where the last token or number read begins
};
