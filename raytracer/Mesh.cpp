#include "Mesh.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "MeshBVH.h"
#include "Parallel.h"
#include "Printable.h"
#include "RegularFile.h"
#include "Triangle.h"

namespace {

// Splits one line (no '\n' inside) into fields at white space.
class Fields {
  public:
    Fields(const char* begin, const char* end) : pos(begin), end(end) {}

    // The next field as [b, e); false when the line has no more.
    bool next(const char*& b, const char*& e)
    {
        while (pos != end && isSeparator(*pos))
            ++pos;
        if (pos == end) return false;
        b = pos;
        while (pos != end && !isSeparator(*pos))
            ++pos;
        e = pos;
        return true;
    }

    // Where the search for the next field starts: just after the last field found.
    const char* position() const { return pos; }

  private:
    static bool isSeparator(char c)
    {
        // One table lookup instead of five comparisons.
        static const struct Table {
            bool space[256] = {};
            Table()
            {
                for (unsigned char c : {' ', '\t', '\r', '\v', '\f'})
                    space[c] = true;
            }
        } table;
        return table.space[static_cast<unsigned char>(c)];
    }

    const char* pos;
    const char* end;
};

enum class Read { Ok, Missing, Unreadable };

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// [b, e) whole as an optional sign and decimal digits, within the range of int.
Read parseInt(const char* b, const char* e, int& value)
{
    value = 0;
    if (b == e) return Read::Missing;
    bool negative = false;
    if (*b == '+' || *b == '-') negative = *b++ == '-';
    if (b == e) return Read::Unreadable;
    long long magnitude = 0;
    for (; b != e; ++b) {
        if (!isDigit(*b)) return Read::Unreadable;
        magnitude = magnitude * 10 + (*b - '0');
        if (magnitude > 2147483648LL) return Read::Unreadable; // past any int
    }
    if (!negative && magnitude > 2147483647LL) return Read::Unreadable;
    value = static_cast<int>(negative ? -magnitude : magnitude);
    return Read::Ok;
}

// True when [b, e) is a plain decimal number: sign, digits with an optional point, and an
// optional exponent. Hexadecimal, "inf" and "nan" are refused: they would put infinities or
// NaNs into the geometry.
bool isDecimal(const char* b, const char* e)
{
    if (b != e && (*b == '+' || *b == '-')) ++b;
    int digits = 0;
    while (b != e && isDigit(*b))
        ++b, ++digits;
    if (b != e && *b == '.') {
        ++b;
        while (b != e && isDigit(*b))
            ++b, ++digits;
    }
    if (digits == 0) return false;
    if (b != e && (*b == 'e' || *b == 'E')) {
        ++b;
        if (b != e && (*b == '+' || *b == '-')) ++b;
        int expDigits = 0;
        while (b != e && isDigit(*b))
            ++b, ++expDigits;
        if (expDigits == 0) return false;
    }
    return b == e;
}

// The float nearest to the decimal number [b, e) (already known to be one), without the
// locale-bound library call, for the common case: at most 19 significant digits and a
// power of ten within 1e-22 .. 1e22. Then m * 10^k or m / 10^k is one correctly rounded
// double operation (both operands exact), and rounding that double to float gives the float
// nearest to the number unless the double lies exactly halfway between two floats (the
// number itself may lie just off that point). Such a double is at least 1e-22, far from the
// subnormal floats. False when the number is not such a case.
bool fastDecimal(const char* b, const char* e, float& value)
{
    const bool negative = *b == '-';
    if (*b == '+' || *b == '-') ++b;
    std::uint64_t mantissa = 0;
    int digits = 0, exponent = 0;
    for (; b != e && isDigit(*b); ++b) {
        if (mantissa == 0 && *b == '0') continue;
        if (++digits > 19) return false;
        mantissa = mantissa * 10 + static_cast<unsigned>(*b - '0');
    }
    if (b != e && *b == '.') {
        for (++b; b != e && isDigit(*b); ++b) {
            --exponent;
            if (mantissa == 0 && *b == '0') continue;
            if (++digits > 19) return false;
            mantissa = mantissa * 10 + static_cast<unsigned>(*b - '0');
        }
    }
    if (b != e) { // the exponent
        ++b;
        const bool down = *b == '-';
        if (*b == '+' || *b == '-') ++b;
        int written = 0, length = 0;
        for (; b != e; ++b) {
            if (++length > 4) return false;
            written = written * 10 + (*b - '0');
        }
        exponent += down ? -written : written;
    }
    if (mantissa == 0) {
        value = negative ? -0.0f : 0.0f;
        return true;
    }
    static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (mantissa > (std::uint64_t(1) << 53) || exponent < -22 || exponent > 22) return false;
    const double d = exponent >= 0 ? double(mantissa) * kPowers[exponent]
                                   : double(mantissa) / kPowers[-exponent];
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    if ((bits & 0x1fffffffu) == 0x10000000u) return false; // exactly halfway between floats
    const float f = static_cast<float>(d);
    value = negative ? -f : f;
    return true;
}

// A whole field holding a decimal number, rounded correctly to the nearest float. A number
// too large for a float is unreadable.
// On return scratch holds the field's text.
Read readFloat(Fields& fields, float& value, std::string& scratch)
{
    value = 0;
    const char* b;
    const char* e;
    if (!fields.next(b, e)) return Read::Missing;
    if (!isDecimal(b, e)) {
        scratch.assign(b, e);
        return Read::Unreadable;
    }
    if (fastDecimal(b, e, value)) return Read::Ok;
    scratch.assign(b, e);
    float f = std::strtof(scratch.c_str(), nullptr);
    if (std::isinf(f)) return Read::Unreadable;
    value = f;
    return Read::Ok;
}

// One corner of a face as written: "v", "v/vt", "v//vn" or "v/vt/vn". The normal number
// is never used, so it is not read.
struct Corner {
    Read vertex;
    Read tex; // Missing when the corner names no texture coordinate
    int v;
    int t;
    bool malformed; // more than two slashes
    const char* vertexBegin;
    const char* vertexEnd;
    const char* texBegin;
    const char* texEnd;
};

Corner readCorner(const char* b, const char* e)
{
    Corner c{};
    const char* slash = static_cast<const char*>(std::memchr(b, '/', e - b));
    c.vertexBegin = b;
    c.vertexEnd = slash ? slash : e;
    c.texBegin = c.texEnd = e;
    if (slash) {
        c.texBegin = slash + 1;
        const char* second = static_cast<const char*>(std::memchr(c.texBegin, '/', e - c.texBegin));
        c.texEnd = second ? second : e;
        c.malformed = second && std::memchr(second + 1, '/', e - second - 1) != nullptr;
    }
    c.vertex = parseInt(c.vertexBegin, c.vertexEnd, c.v);
    c.tex = parseInt(c.texBegin, c.texEnd, c.t);
    return c;
}

// The 0-based index that number n names on a line read after `before` entries of its list:
// counted from 1, or back from the last entry read when negative. -1 for 0, for a negative
// number reaching before the first entry and for an index beyond int. Positive numbers are
// checked against the whole file later, since a face may come before what it names.
int resolveNumber(int n, std::size_t before)
{
    if (n > 0) return n - 1;
    if (n == 0) return -1;
    const long long k = static_cast<long long>(before) + n;
    return k >= 0 && k <= INT_MAX ? static_cast<int>(k) : -1;
}

// What a face line left for the check against the whole file: the triangles it appended
// and enough to name a fault. Faults found while reading mark the record; the message
// itself is only worked out, from the line's text, for a face that is skipped.
struct FaceRecord {
    std::size_t begin, end; // the corners' place in the text (after the kind)
    std::size_t verticesBefore, texBefore;
    int line;
    int triangles;
    unsigned char fault; // kVertexFault, kTexFault
};
constexpr unsigned char kVertexFault = 1; // the corners, their count or a vertex number
constexpr unsigned char kTexFault = 2;    // a texture number (matters only when textured)

std::string quote(const char* b, const char* e)
{
    std::string field(b, e);
    if (field.size() > 40) field = field.substr(0, 40) + "...";
    return "'" + field + "'";
}

// Why a face is skipped: the first fault in the order corners, vertex numbers, texture
// numbers (these only when the mesh has texture coordinates); empty when there is none.
std::string faceFault(const char* text, const FaceRecord& face, std::size_t vertexCount,
                      std::size_t texCount, bool textured)
{
    std::vector<Corner> corners;
    std::vector<std::pair<const char*, const char*>> written;
    Fields fields(text + face.begin, text + face.end);
    const char* b;
    const char* e;
    while (fields.next(b, e) && *b != '#') {
        corners.push_back(readCorner(b, e));
        written.emplace_back(b, e);
    }
    if (corners.size() < 3)
        return std::to_string(corners.size()) + (corners.size() == 1 ? " corner" : " corners") +
               ", a face needs 3 or more";
    for (std::size_t k = 0; k < corners.size(); ++k) {
        const Corner& c = corners[k];
        if (c.malformed)
            return "corner " + quote(written[k].first, written[k].second) + " is unreadable";
        if (c.vertex == Read::Missing) return "vertex number is missing";
        if (c.vertex == Read::Unreadable)
            return "vertex number " + quote(c.vertexBegin, c.vertexEnd) + " is unreadable";
        const int i = resolveNumber(c.v, face.verticesBefore);
        if (i < 0 || static_cast<std::size_t>(i) >= vertexCount)
            return "vertex number " + std::to_string(c.v) + " is out of range";
    }
    if (!textured) return "";
    for (const Corner& c : corners) {
        if (c.tex == Read::Unreadable)
            return "texture number " + quote(c.texBegin, c.texEnd) + " is unreadable";
        if (c.tex == Read::Missing) continue; // the first texture coordinate
        const int i = resolveNumber(c.t, face.texBefore);
        if (i < 0 || static_cast<std::size_t>(i) >= texCount)
            return "texture number " + std::to_string(c.t) + " is out of range";
    }
    return "";
}

// The whole file into a buffer that is not cleared first (most of a large mesh's reading
// time would go to that); size is the number of bytes read.
bool readWholeFile(const RegularFile& file, std::unique_ptr<char[]>& data, std::size_t& size)
{
    size = 0;
    if (!file.get()) return false;
    // One read of the known size; the byte beyond shows whether the file grew meanwhile, and
    // then it is read on into a larger buffer.
    struct stat st;
    std::size_t room = 1 << 16;
    if (::fstat(fileno(file.get()), &st) == 0 && st.st_size > 0)
        room = static_cast<std::size_t>(st.st_size) + 1;
    data.reset(new char[room]);
    MeshBVH::adviseLarge(data.get(), room);
    for (;;) {
        if (size == room) {
            std::unique_ptr<char[]> larger(new char[2 * room]);
            std::memcpy(larger.get(), data.get(), size);
            data = std::move(larger);
            room *= 2;
        }
        const std::size_t n = std::fread(data.get() + size, 1, room - size, file.get());
        size += n;
        if (n == 0) break;
    }
    return !std::ferror(file.get());
}

} // namespace

Mesh::Mesh(const Material* material) : Object3D(material) {}

Mesh::Mesh(std::shared_ptr<Mesh> source, const Material* material)
    : Object3D(material), source(std::move(source))
{
}

Mesh::~Mesh() = default;

Mesh::Mesh(const char* filename, const Material* material, Reporter& reporter) : Object3D(material)
{
    std::unique_ptr<char[]> text;
    std::size_t size = 0;
    RegularFile file(filename);
    const int open_error = file.get() == nullptr ? errno : 0;
    if (!readWholeFile(file, text, size)) {
        // The format's message on standard output, and the reason on standard error for those
        // who see only that. Names are shown with their control bytes escaped.
        const int error = open_error != 0 ? open_error : errno;
        const std::string shown = printable(filename ? filename : "");
        reporter.out("Cannot open " + shown);
        if (file.notRegular())
            reporter.err(shown + ": not a regular file, not read");
        else
            reporter.err(shown + ": " + std::strerror(error) + ", not read");
        read = false;
        return;
    }
    parse(text.get(), size, filename, reporter);
    // The text is no longer needed; free it before the hierarchy's build data is made.
    text.reset();
    compute_norm();
    buildHierarchy();
}

std::unique_ptr<Mesh> Mesh::fromText(const std::string& text, const std::string& name,
                                     const Material* material, Reporter& reporter)
{
    std::unique_ptr<Mesh> mesh(new Mesh(material));
    mesh->parse(text.data(), text.size(), name, reporter);
    mesh->compute_norm();
    mesh->buildHierarchy();
    return mesh;
}

namespace {

enum class Kind { Other, Vertex, Face, Tex };

// The kind of the line [b, e) (no line feed, CR already dropped); fields is left after the
// kind's word.
Kind kindOf(const char* b, const char* e, Fields& fields)
{
    // Short lines and comments.
    if (e - b < 3 || *b == '#') return Kind::Other;
    // The kind of line, compared as a whole word.
    const char* kindBegin;
    const char* kindEnd;
    if (!fields.next(kindBegin, kindEnd)) return Kind::Other;
    const std::size_t length = kindEnd - kindBegin;
    if (length == 1 && *kindBegin == 'v') return Kind::Vertex;
    if (length == 1 && *kindBegin == 'f') return Kind::Face;
    if (length == 2 && kindBegin[0] == 'v' && kindBegin[1] == 't') return Kind::Tex;
    return Kind::Other;
}

// Calls line(b, e) for every line of [begin, end): a line ends at a line feed or at the end
// of the text, and a CR before the line feed is not part of it.
template <class Line> void forEachLine(const char* begin, const char* end, const Line& line)
{
    for (const char* lineBegin = begin; lineBegin != end;) {
        const char* lineEnd =
            static_cast<const char*>(std::memchr(lineBegin, '\n', end - lineBegin));
        if (!lineEnd) lineEnd = end;
        const char* b = lineBegin;
        const char* e = lineEnd;
        lineBegin = lineEnd == end ? end : lineEnd + 1;
        if (e != b && e[-1] == '\r') --e;
        line(b, e);
    }
}

// A piece of the text, whole lines, read on its own thread: first counted, then read with
// the counts of the pieces before it known, so that relative numbers, line numbers and
// places in the lists come out as if the text were read in one go.
struct Piece {
    const char* begin;
    const char* end;
    // Counted in the first pass; then turned into the numbers before this piece.
    std::size_t lines = 0, vertices = 0, texs = 0, faces = 0, triangles = 0;
    // Read in the second pass (faces and triangles straight into the whole file's lists).
    std::vector<std::string> notes; // lines about unreadable coordinates, in line order
};

constexpr std::size_t kPieceBytes = std::size_t(1) << 18;

} // namespace

void Mesh::parse(const char* text, std::size_t size, const std::string& name, Reporter& reporter)
{
    const char* const textEnd = text + size;

    // Pieces of about kPieceBytes, each ending just after a line feed (or at the end).
    std::vector<Piece> pieces;
    for (const char* p = text; p < textEnd;) {
        const char* end = p + std::min(kPieceBytes, std::size_t(textEnd - p));
        if (end < textEnd) {
            const void* eol = std::memchr(end - 1, '\n', textEnd - (end - 1));
            end = eol ? static_cast<const char*>(eol) + 1 : textEnd;
        }
        pieces.emplace_back();
        pieces.back().begin = p;
        pieces.back().end = end;
        p = end;
    }

    // Count the lines of each kind, then how many of each come before every piece.
    parallelFor(pieces.size(), [&](std::size_t k) {
        Piece& piece = pieces[k];
        forEachLine(piece.begin, piece.end, [&](const char* b, const char* e) {
            ++piece.lines;
            Fields fields(b, e);
            switch (kindOf(b, e, fields)) {
            case Kind::Vertex:
                ++piece.vertices;
                break;
            case Kind::Tex:
                ++piece.texs;
                break;
            case Kind::Face: {
                // As many triangles as the reading below makes of the corners.
                ++piece.faces;
                int corners = 0;
                const char* cb;
                const char* ce;
                while (fields.next(cb, ce) && *cb != '#')
                    ++corners;
                piece.triangles += corners < 3 ? 0 : corners - 2;
                break;
            }
            case Kind::Other:
                break;
            }
        });
    });
    std::size_t lines = 0, vertexCount = 0, texCount = 0, faceCount = 0, triangleCount = 0;
    for (Piece& piece : pieces) {
        std::swap(lines, piece.lines);
        std::swap(vertexCount, piece.vertices);
        std::swap(texCount, piece.texs);
        std::swap(faceCount, piece.faces);
        std::swap(triangleCount, piece.triangles);
        lines += piece.lines;
        vertexCount += piece.vertices;
        texCount += piece.texs;
        faceCount += piece.faces;
        triangleCount += piece.triangles;
    }
    // The lists are large for a large mesh: large pages fault far less while they fill.
    vertices.reserve(vertexCount);
    MeshBVH::adviseLarge(vertices.data(), vertexCount * sizeof(Vector3f));
    vertices.resize(vertexCount);
    tex_coords.resize(texCount);
    triangles.reserve(triangleCount);
    MeshBVH::adviseLarge(triangles.data(), triangleCount * sizeof(Trig));
    triangles.resize(triangleCount);
    // Every piece writes its own stretch of these (one list, not one per piece: many lists
    // of a few hundred kB, once freed, would make the allocator keep later ones of that size
    // on the heap, where they stay after use).
    MeshBVH::List<FaceRecord> faces(faceCount);

    parallelFor(pieces.size(), [&](std::size_t k) {
        Piece& piece = pieces[k];
        std::string scratch;
        int lineNumber = static_cast<int>(piece.lines);
        std::size_t vertexAt = piece.vertices, texAt = piece.texs, triangleAt = piece.triangles,
                    faceAt = piece.faces;
        forEachLine(piece.begin, piece.end, [&](const char* b, const char* e) {
            ++lineNumber;
            Fields fields(b, e);
            const Kind kind = kindOf(b, e, fields);

            // Coordinates missing at the end of the line are 0; unreadable ones too, with a
            // note.
            auto readCoordinate = [&](float& c) {
                if (readFloat(fields, c, scratch) != Read::Unreadable) return;
                if (scratch.size() > 40) scratch = scratch.substr(0, 40) + "...";
                piece.notes.push_back(printable(name) + ":" + std::to_string(lineNumber) +
                                      ": coordinate '" + printable(scratch) +
                                      "' is unreadable, read as 0");
            };

            if (kind == Kind::Vertex) {
                float xyz[3];
                for (float& c : xyz)
                    readCoordinate(c);
                vertices[vertexAt++] = Vector3f(xyz[0], xyz[1], xyz[2]);
            } else if (kind == Kind::Face) {
                // Each corner on its own; a polygon becomes the fan (c0, ck, ck+1) in corner
                // order. A corner without a texture number takes the first texture coordinate.
                FaceRecord face{};
                face.begin = fields.position() - text;
                face.end = e - text;
                face.verticesBefore = vertexAt;
                face.texBefore = texAt;
                face.line = lineNumber;
                int first[2] = {0, 0}, previous[2] = {0, 0};
                int count = 0;
                const char* cb;
                const char* ce;
                while (fields.next(cb, ce) && *cb != '#') { // a comment may end the line
                    const Corner c = readCorner(cb, ce);
                    int index[2] = {-1, 0};
                    if (c.malformed || c.vertex != Read::Ok)
                        face.fault |= kVertexFault;
                    else if ((index[0] = resolveNumber(c.v, face.verticesBefore)) < 0)
                        face.fault |= kVertexFault;
                    if (c.tex == Read::Unreadable)
                        face.fault |= kTexFault;
                    else if (c.tex == Read::Ok &&
                             (index[1] = resolveNumber(c.t, face.texBefore)) < 0)
                        face.fault |= kTexFault;
                    if (count == 0) {
                        first[0] = index[0];
                        first[1] = index[1];
                    } else if (count >= 2) {
                        triangles[triangleAt++] = Trig{{first[0], previous[0], index[0]},
                                                       {first[1], previous[1], index[1]}};
                    }
                    previous[0] = index[0];
                    previous[1] = index[1];
                    ++count;
                }
                if (count < 3) face.fault |= kVertexFault;
                face.triangles = count < 3 ? 0 : count - 2;
                faces[faceAt++] = face;
            } else if (kind == Kind::Tex) {
                float uv[2];
                for (float& c : uv)
                    readCoordinate(c);
                tex_coords[texAt++] = Vector2f(uv[0], uv[1]);
            }
        });
    });

    // The pieces' notes in file order.
    for (const Piece& piece : pieces)
        for (const std::string& note : piece.notes)
            reporter.err(note);

    // Keep the faces whose numbers all name existing entries, packing their triangles
    // towards the front in file order. Texture numbers of an untextured mesh are never used,
    // so they are not checked.
    const bool textured = !tex_coords.empty();
    std::size_t read = 0, kept = 0;
    for (const FaceRecord& face : faces) {
        const std::size_t n = static_cast<std::size_t>(face.triangles);
        bool sound = !(face.fault & kVertexFault) && !(textured && (face.fault & kTexFault));
        for (std::size_t k = read; k < read + n && sound; ++k) {
            const Trig& t = triangles[k];
            for (int c = 0; c < 3; ++c) {
                sound = sound && static_cast<std::size_t>(t.vertex_index[c]) < vertexCount;
                sound = sound && (!textured || static_cast<std::size_t>(t.tex_index[c]) < texCount);
            }
        }
        if (!sound) {
            std::string fault = faceFault(text, face, vertexCount, texCount, textured);
            reporter.err(printable(name) + ":" + std::to_string(face.line) +
                         ": face skipped: " + printable(fault));
            read += n;
            continue;
        }
        if (kept != read)
            std::copy(triangles.begin() + read, triangles.begin() + read + n,
                      triangles.begin() + kept);
        kept += n;
        read += n;
    }
    triangles.resize(kept);
}

void Mesh::buildHierarchy()
{
    if (source) return source->buildHierarchy();
    bvh.reset();
    if (triangles.empty()) return;
    bvh = std::make_unique<MeshBVH>(*this);
}

void Mesh::dropHierarchy()
{
    if (source) return source->dropHierarchy();
    bvh.reset();
}

void Mesh::compute_norm()
{
    const std::size_t count = vertices.size();
    normals.clear();
    normals.reserve(count);
    MeshBVH::adviseLarge(normals.data(), count * sizeof(Vector3f));
    normals.assign(count, Vector3f(0, 0, 0));

    // Sum the unnormalised face normals at each corner.
    for (const Trig& f : triangles) {
        const int* i = f.vertex_index;
        if (i[0] < 0 || i[1] < 0 || i[2] < 0 || static_cast<std::size_t>(i[0]) >= count ||
            static_cast<std::size_t>(i[1]) >= count || static_cast<std::size_t>(i[2]) >= count)
            continue;
        Vector3f e1 = vertices[i[1]] - vertices[i[0]];
        Vector3f e2 = vertices[i[2]] - vertices[i[0]];
        Vector3f n = Vector3f::cross(e1, e2);
        normals[i[0]] += n;
        normals[i[1]] += n;
        normals[i[2]] += n;
    }

    // Scale to unit length; a sum without a usable length becomes (0, 0, 0), which the
    // triangle test never records, so no NaN reaches an image.
    for (Vector3f& n : normals) {
        float length = n.abs();
        n = length > 0 && std::isfinite(length) ? n / length : Vector3f(0, 0, 0);
    }
}

bool Mesh::intersect(const Ray& r, Hit& h, float tmin) const
{
    // The material plays no part in which face wins: the source decides, this block's
    // material goes into the hit.
    if (source) {
        if (!source->intersect(r, h, tmin)) return false;
        h.material = material;
        return true;
    }
    if (bvh && bvh->covers(r)) return bvh->intersect(r, h, tmin);
    return intersectEachFace(r, h, tmin);
}

void Mesh::intersectMany(const Ray* rays, Hit* hits, bool* recorded, int count, float tmin) const
{
    if (source) {
        source->intersectMany(rays, hits, recorded, count, tmin);
        for (int k = 0; k < count; ++k)
            if (recorded[k]) hits[k].material = material;
        return;
    }
    for (int first = 0; first < count;) {
        if (!bvh || !bvh->covers(rays[first])) {
            recorded[first] = intersectEachFace(rays[first], hits[first], tmin);
            ++first;
            continue;
        }
        int end = first + 1;
        while (end < count && bvh->covers(rays[end]))
            ++end;
        bvh->intersectMany(rays + first, hits + first, recorded + first, end - first, tmin);
        first = end;
    }
}

bool Mesh::occludes(const Ray& r, float tmin, float tmax, Shared shared) const
{
    if (source) return source->occludes(r, tmin, tmax, shared);
    if (bvh && bvh->covers(r)) {
        if (shared != Shared::Origin)
            return bvh->occludes(r, tmin, tmax, shared == Shared::Direction);
        // The nearest-hit search through the origin's view records a hit exactly when some
        // face accepts the ray below tmax.
        Hit h;
        h.t = tmax;
        return bvh->intersect(r, h, tmin);
    }
    for (std::size_t f = 0; f < triangles.size(); ++f) {
        Hit h;
        h.t = tmax;
        if (intersectFace(f, r, h, tmin)) return true;
    }
    return false;
}

bool Mesh::intersectFace(std::size_t f, const Ray& r, Hit& h, float tmin) const
{
    if (source) {
        if (!source->intersectFace(f, r, h, tmin)) return false;
        h.material = material;
        return true;
    }
    const int* v = triangles[f].vertex_index;
    Vector2f corners[3];
    const bool textured = !tex_coords.empty();
    if (textured)
        for (int k = 0; k < 3; ++k)
            corners[k] = tex_coords[triangles[f].tex_index[k]];
    return intersectTriangle(vertices[v[0]], vertices[v[1]], vertices[v[2]], normals[v[0]],
                             normals[v[1]], normals[v[2]], textured ? corners : nullptr, material,
                             r, h, tmin);
}

bool Mesh::intersectEachFace(const Ray& r, Hit& h, float tmin) const
{
    if (source) {
        if (!source->intersectEachFace(r, h, tmin)) return false;
        h.material = material;
        return true;
    }
    bool hit = false;
    for (std::size_t f = 0; f < triangles.size(); ++f)
        if (intersectFace(f, r, h, tmin)) hit = true;
    return hit;
}
