#include "Mesh.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "MeshBVH.h"
#include "RegularFile.h"
#include "Triangle.h"

namespace {

// Splits one line (no '\n' inside) into fields at white space; for a face written with
// slashes the slashes separate fields too.
class Fields {
  public:
    Fields(const char* begin, const char* end, bool slashSeparates)
        : pos(begin), end(end), slashSeparates(slashSeparates)
    {
    }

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

  private:
    bool isSeparator(char c) const
    {
        // One table lookup instead of six comparisons: bit 0 white space, bit 1 the slash.
        static const struct Table {
            unsigned char kind[256] = {};
            Table()
            {
                for (unsigned char c : {' ', '\t', '\r', '\v', '\f'})
                    kind[c] = 1;
                kind[static_cast<unsigned char>('/')] = 2;
            }
        } table;
        const unsigned char k = table.kind[static_cast<unsigned char>(c)];
        return k == 1 || (k == 2 && slashSeparates);
    }

    const char* pos;
    const char* end;
    bool slashSeparates;
};

enum class Read { Ok, Missing, Unreadable };

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A whole field of an optional sign and decimal digits, within the range of int.
Read readInt(Fields& fields, int& value)
{
    value = 0;
    const char* b;
    const char* e;
    if (!fields.next(b, e)) return Read::Missing;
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

// The numbers of one face line as written, kept until the whole file is read: only then
// are the list lengths known to check them against.
struct FaceRecord {
    int number[6];         // in reading order: v v v, or v t v t v t when written with slashes
    unsigned char missing; // bit k: number k was not on the line
    unsigned char unreadable;
    bool pairs; // written with slashes
    int line;
    std::size_t begin, end; // the line's place in the text, to quote a bad field
};

std::string quoteField(const char* text, const FaceRecord& face, int index)
{
    Fields fields(text + face.begin, text + face.end, face.pairs);
    const char* b = text + face.end;
    const char* e = b;
    fields.next(b, e); // the kind
    for (int k = 0; k <= index; ++k)
        fields.next(b, e);
    std::string field(b, e);
    if (field.size() > 40) field = field.substr(0, 40) + "...";
    return "'" + field + "'";
}

// Why number `index` of the face is not a valid 1-based position in a list of `count`
// entries, or an empty string when it is.
std::string checkNumber(const char* text, const FaceRecord& face, int index, const char* what,
                        std::size_t count)
{
    const int n = face.number[index];
    if (!((face.unreadable | face.missing) & (1u << index)) && n >= 1 &&
        static_cast<std::size_t>(n) <= count)
        return ""; // the common case, without building any text
    std::string prefix = std::string(what) + " number ";
    if (face.unreadable & (1u << index))
        return prefix + quoteField(text, face, index) + " is unreadable";
    if (face.missing & (1u << index)) return prefix + "is missing";
    if (n < 1 || static_cast<std::size_t>(n) > count)
        return prefix + std::to_string(n) + " is out of range";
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

Mesh::~Mesh() = default;

Mesh::Mesh(const char* filename, const Material* material) : Object3D(material)
{
    std::unique_ptr<char[]> text;
    std::size_t size = 0;
    RegularFile file(filename);
    if (!readWholeFile(file, text, size)) {
        std::cout << "Cannot open " << (filename ? filename : "") << std::endl;
        if (file.notRegular()) std::cerr << filename << ": not a regular file, not read\n";
        return;
    }
    parse(text.get(), size, filename);
    // The text is no longer needed; free it before the hierarchy's build data is made.
    text.reset();
    compute_norm();
    buildHierarchy();
}

std::unique_ptr<Mesh> Mesh::fromText(const std::string& text, const std::string& name,
                                     const Material* material)
{
    std::unique_ptr<Mesh> mesh(new Mesh(material));
    mesh->parse(text.data(), text.size(), name);
    mesh->compute_norm();
    mesh->buildHierarchy();
    return mesh;
}

void Mesh::parse(const char* text, std::size_t size, const std::string& name)
{
    std::vector<FaceRecord> faces;
    {
        // Room for every line that may be a vertex or a face, found in one quick pass, so
        // that the lists never move while they grow.
        std::size_t v = 0, f = 0;
        for (const char* p = text; p < text + size;) {
            while (p < text + size && (*p == ' ' || *p == '\t'))
                ++p;
            if (p < text + size) {
                v += *p == 'v';
                f += *p == 'f';
            }
            const void* eol = std::memchr(p, '\n', text + size - p);
            if (!eol) break;
            p = static_cast<const char*>(eol) + 1;
        }
        // The lists are large for a large mesh: large pages fault far less while they fill.
        vertices.reserve(v);
        faces.reserve(f);
        triangles.reserve(f);
        MeshBVH::adviseLarge(vertices.data(), v * sizeof(Vector3f));
        MeshBVH::adviseLarge(faces.data(), f * sizeof(FaceRecord));
        MeshBVH::adviseLarge(triangles.data(), f * sizeof(Trig));
    }
    std::string scratch;
    const char* const textEnd = text + size;
    int lineNumber = 0;

    for (const char* lineBegin = text; lineBegin != textEnd;) {
        // Only lines ended by a line feed count.
        const char* lineEnd =
            static_cast<const char*>(std::memchr(lineBegin, '\n', textEnd - lineBegin));
        if (!lineEnd) break;
        ++lineNumber;
        const char* b = lineBegin;
        const char* e = lineEnd;
        lineBegin = lineEnd + 1;

        // Short lines and comments.
        if (e - b < 3 || *b == '#') continue;

        // The kind of line, compared as a whole word.
        Fields fields(b, e, false);
        const char* kindBegin;
        const char* kindEnd;
        if (!fields.next(kindBegin, kindEnd)) continue;
        std::size_t kindLength = kindEnd - kindBegin;

        // Coordinates missing at the end of the line are 0; unreadable ones too, with a note.
        auto readCoordinate = [&](float& c) {
            if (readFloat(fields, c, scratch) != Read::Unreadable) return;
            if (scratch.size() > 40) scratch = scratch.substr(0, 40) + "...";
            std::cerr << name << ":" << lineNumber << ": coordinate '" << scratch
                      << "' is unreadable, read as 0\n";
        };

        if (kindLength == 1 && *kindBegin == 'v') {
            float xyz[3];
            for (float& c : xyz)
                readCoordinate(c);
            vertices.emplace_back(xyz[0], xyz[1], xyz[2]);
        } else if (kindLength == 1 && *kindBegin == 'f') {
            // Three corner numbers, or with slashes three pairs read straight across the
            // line (so "1/1/1 2/2/2" pairs up as (1,1), (1,2), ...). Later corners are ignored.
            FaceRecord face{};
            face.pairs = std::memchr(b, '/', e - b) != nullptr;
            face.line = lineNumber;
            face.begin = b - text;
            face.end = e - text;
            Fields numbers(kindEnd, e, face.pairs);
            int count = face.pairs ? 6 : 3;
            for (int k = 0; k < count; ++k) {
                Read result = readInt(numbers, face.number[k]);
                if (result == Read::Missing) face.missing |= 1u << k;
                if (result == Read::Unreadable) face.unreadable |= 1u << k;
            }
            faces.push_back(face);
        } else if (kindLength == 2 && kindBegin[0] == 'v' && kindBegin[1] == 't') {
            float uv[2];
            for (float& c : uv)
                readCoordinate(c);
            tex_coords.emplace_back(uv[0], uv[1]);
        }
    }

    // Keep the faces whose numbers all name existing entries.
    const bool textured = !tex_coords.empty();
    triangles.reserve(faces.size());
    for (const FaceRecord& face : faces) {
        std::string problem;
        for (int k = 0; k < 3 && problem.empty(); ++k)
            problem = checkNumber(text, face, face.pairs ? 2 * k : k, "vertex", vertices.size());
        if (textured && face.pairs)
            for (int k = 0; k < 3 && problem.empty(); ++k)
                problem = checkNumber(text, face, 2 * k + 1, "texture", tex_coords.size());
        if (!problem.empty()) {
            std::cerr << name << ":" << face.line << ": face skipped: " << problem << '\n';
            continue;
        }

        Trig trig;
        for (int k = 0; k < 3; ++k) {
            trig.vertex_index[k] = face.number[face.pairs ? 2 * k : k] - 1;
            // Without slashes every corner takes the first texture coordinate. Texture
            // numbers of an untextured mesh are unchecked and never used; the lowest int has
            // no predecessor, so it stays as it is.
            const int tex = face.number[2 * k + 1];
            trig.tex_index[k] = !face.pairs ? 0 : tex == INT_MIN ? tex : tex - 1;
        }
        triangles.push_back(trig);
    }
}

void Mesh::buildHierarchy()
{
    bvh.reset();
    if (triangles.empty()) return;
    bvh = std::make_unique<MeshBVH>(*this);
}

void Mesh::dropHierarchy()
{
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
    if (bvh && bvh->covers(r)) return bvh->intersect(r, h, tmin);
    return intersectEachFace(r, h, tmin);
}

bool Mesh::intersectFace(int f, const Ray& r, Hit& h, float tmin) const
{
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
    bool hit = false;
    for (std::size_t f = 0; f < triangles.size(); ++f)
        if (intersectFace(static_cast<int>(f), r, h, tmin)) hit = true;
    return hit;
}
