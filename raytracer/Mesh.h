#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Object3D.h"
#include "Reporter.h"
#include "Vector2f.h"
#include "Vector3f.h"

template <class T> struct TriangleSolution;

// One face of a mesh: 0-based indices of its corners into the vertex (and normal) list and
// into the texture coordinate list.
struct Trig {
    int vertex_index[3];
    int tex_index[3];

    // Left unset: the reader sizes a large list of faces and then fills it on all threads,
    // which would otherwise first clear it on one.
    Trig() {}
    Trig(int v0, int v1, int v2, int t0, int t1, int t2)
        : vertex_index{v0, v1, v2}, tex_index{t0, t1, t2}
    {
    }
};

// A triangle mesh read from a text file in a subset of the OBJ format: vertices (v),
// texture coordinates (vt) and faces (f); every other kind of line is ignored, vertex
// normals from the file included. Each vertex gets a smooth normal from the faces around it,
// and a ray tests every face with the same triangle test as Triangle.
//
// A face corner is written v, v/vt, v//vn or v/vt/vn; a corner without a texture number
// takes the first texture coordinate. Numbers count from 1, or back from the last entry
// read before the line when negative (-1 is the last). A face of more than three corners
// becomes the fan of triangles (c0, ck, ck+1). Lines end at LF or CRLF, the last one
// also without.
//
// A file that cannot be opened leaves the mesh empty (never hit) and rendering goes on.
// A face with fewer than three corners, or that names a vertex or texture coordinate that
// does not exist, is skipped with a message naming the file and line; texture numbers are
// only checked when the file has texture coordinates, since a mesh without them is
// untextured whatever its faces say.
class MeshBVH;

class Mesh : public Object3D {
  public:
    // Notes on what was skipped or could not be read go to reporter.
    Mesh(const char* filename, const Material* material, Reporter& reporter = Reporter::standard());
    // Another block naming a file already read: answers with source's faces and hierarchy
    // (read and built once for all such blocks) and its own material.
    Mesh(std::shared_ptr<Mesh> source, const Material* material);
    ~Mesh() override;

    // False when the file could not be read (the mesh is empty).
    bool wasRead() const { return source ? source->read : read; }

    // The lists and vertex normals of a file, without the hierarchy: for tools that time or
    // look at the reading alone.
    static std::unique_ptr<Mesh> readLists(const char* filename,
                                           Reporter& reporter = Reporter::standard());
    // The file the lists were read from; empty for text read from memory.
    const std::string& fileName() const { return source ? source->file_name : file_name; }

    // A mesh read from text already in memory; name stands for the file in messages.
    static std::unique_ptr<Mesh> fromText(const std::string& text, const std::string& name,
                                          const Material* material,
                                          Reporter& reporter = Reporter::standard());

    // Recomputes normals from vertices and triangles: each vertex gets the normalised sum of
    // the unnormalised cross products of its faces, so larger faces weigh more. A vertex
    // whose sum has no length (unused, or only in degenerate faces) gets (0, 0, 0).
    void compute_norm();

    // The nearest face hit, found through the bounding volume hierarchy when there is one;
    // the result is always exactly that of intersectEachFace.
    bool intersect(const Ray& r, Hit& h, float tmin) const override;
    // Runs of rays the hierarchy covers go through it together (MeshBVH::intersectMany).
    void intersectMany(const Ray* rays, Hit* hits, bool* recorded, int count,
                       float tmin) const override;

    // Tests every face in file order with the triangle test: a nearer face (or one at the
    // same t later in the file) overwrites the hit.
    bool intersectEachFace(const Ray& r, Hit& h, float tmin) const;

    // Whether some face accepts the ray with a hit whose t starts at tmax, that is whether
    // intersect would record anything for such a hit: the any-hit query of shadow rays. It
    // stops at the first face found, through the hierarchy when there is one.
    // shared tells what many other rays will have in common with this one: its origin (cast
    // from a light's position) or its direction (toward a directional light); the hierarchy
    // then prepares that once and answers through it.
    enum class Shared { Nothing, Origin, Direction };
    bool occludes(const Ray& r, float tmin, float tmax, Shared shared = Shared::Nothing) const;
    // The same test of face f (an index into getTriangles()) alone.
    bool intersectFace(std::size_t f, const Ray& r, Hit& h, float tmin) const;
    // The rest of that test once its solve x (the triangle test's own, TriangleSolve.h) is
    // accepted with t in [tmin, h.t]: what it records, or false.
    bool recordFace(std::size_t f, const Ray& r, const TriangleSolution<float>& x, Hit& h) const;

    // (Re)builds the hierarchy over the lists; the constructors call it. The lists never
    // change once read, so the hierarchy always answers for this mesh.
    void buildHierarchy();
    // Back to testing every face.
    void dropHierarchy();
    const MeshBVH* hierarchy() const { return source ? source->hierarchy() : bvh.get(); }

    // The lists as read: vertices, the faces that were kept (in file order), a unit (or
    // zero) normal per vertex and the texture coordinates.
    const std::vector<Vector3f>& getVertices() const
    {
        return source ? source->vertices : vertices;
    }
    const std::vector<Trig>& getTriangles() const { return source ? source->triangles : triangles; }
    const std::vector<Vector3f>& getNormals() const { return source ? source->normals : normals; }
    const std::vector<Vector2f>& getTexCoords() const
    {
        return source ? source->tex_coords : tex_coords;
    }

  private:
    // The mesh whose lists and hierarchy this one shares (its own lists then stay empty).
    std::shared_ptr<Mesh> source;
    bool read = true;
    std::string file_name;

    std::vector<Vector3f> vertices;
    std::vector<Trig> triangles;
    std::vector<Vector3f> normals;
    std::vector<Vector2f> tex_coords;

    // Face f's texture coordinates at its corners, or false when the mesh has none.
    bool textureCorners(std::size_t f, Vector2f corners[3]) const;
    explicit Mesh(const Material* material);
    // Reads the file into the lists and works out the vertex normals.
    void readFile(const char* filename, Reporter& reporter);

    std::unique_ptr<MeshBVH> bvh;

    // Reads the whole text into the lists, in pieces of whole lines on all threads, with the
    // same lists and messages as one pass. Normals and hierarchy are left to the caller,
    // after the text is freed.
    void parse(const char* text, std::size_t size, const std::string& name, Reporter& reporter);
};
