#include "Mesh.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "MeshBVH.h"
#include "Parallel.h"
#include "Printable.h"
#include "RegularFile.h"
#include "Triangle.h"

namespace {

// The bytes that separate fields on a line.
struct Separators {
    bool space[256] = {};
    constexpr Separators()
    {
        space[static_cast<unsigned char>(' ')] = true;
        space[static_cast<unsigned char>('\t')] = true;
        space[static_cast<unsigned char>('\r')] = true;
        space[static_cast<unsigned char>('\v')] = true;
        space[static_cast<unsigned char>('\f')] = true;
    }
};
constexpr Separators kSeparators;

bool isSeparator(char c)
{
    return kSeparators.space[static_cast<unsigned char>(c)];
}

// Splits one line (no '\n' inside) into fields at white space.
class Fields {
  public:
    // Bytes up to readable (at least end) may be read ahead of the line's end.
    Fields(const char* begin, const char* end, const char* readable = nullptr)
        : pos(begin), end(end), readable(readable && readable > end ? readable : end)
    {
    }

    // The next field as [b, e); false when the line has no more.
    bool next(const char*& b, const char*& e)
    {
        if (!seek()) return false;
        b = pos;
        e = skip();
        return true;
    }

    // Moves to the first byte of the next field; false when the line has no more.
    bool seek()
    {
        while (pos != end && isSeparator(*pos))
            ++pos;
        return pos != end;
    }
    // Whether p, inside the field that starts at position(), is where it ends; then the
    // search for the next field starts there.
    bool endsAt(const char* p)
    {
        if (p != end && !isSeparator(*p)) return false;
        pos = p;
        return true;
    }
    // Moves to the end of the field at position(), and returns it.
    const char* skip()
    {
        while (pos != end && !isSeparator(*pos))
            ++pos;
        return pos;
    }

    // Where the search for the next field starts: just after the last field found.
    const char* position() const { return pos; }
    const char* lineEnd() const { return end; }
    // Where the bytes that may be read end: at the line's end or beyond it. A line ends at
    // a line feed, a CR before it, or the end of the text, so no digit lies between its end
    // and readable.
    const char* readableEnd() const { return readable; }

  private:
    const char* pos;
    const char* end;
    const char* readable;
};

enum class Read { Ok, Missing, Unreadable };

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Eight bytes of text at once, the first in the lowest byte of a word, so that the digits
// that start a number are found and added up without a branch per digit.
constexpr bool kEightAtOnce = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

std::uint64_t eightBytes(const char* p)
{
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// How many of the eight bytes of x are decimal digits before the first that is not one.
int leadingDigits(std::uint64_t x)
{
    const std::uint64_t ones = 0x0101010101010101u;
    // Per byte, with no carry into the next: the high half is 3, and the low half plus 6
    // stays below 16 (a low half of 0 to 9).
    const std::uint64_t notDigit =
        ((x & 0xf0 * ones) ^ 0x30 * ones) | (((x & 0x0f * ones) + 0x06 * ones) & 0xf0 * ones);
    return notDigit == 0 ? 8 : __builtin_ctzll(notDigit) / 8;
}

// The value of the n (1 to 8) digits at the start of x.
std::uint32_t digitsValue(std::uint64_t x, int n)
{
    const std::uint64_t ones = 0x0101010101010101u;
    // The digits' values, moved to the top bytes: the bytes below read as leading zeros. A
    // byte after the digits that is below '0' borrows only from the bytes above it, which
    // are shifted out.
    std::uint64_t v = (x - 0x30 * ones) << (8 * (8 - n));
    // Pairs of digits, then pairs of pairs, then the two halves.
    v = (v * 10 + (v >> 8)) & 0x00ff00ff00ff00ffu;
    v = (v * 100 + (v >> 16)) & 0x0000ffff0000ffffu;
    return static_cast<std::uint32_t>((v * 10000 + (v >> 32)) & 0xffffffffu);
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

// A field read as a decimal number: a plain decimal number is an optional sign, digits with an
// optional point, and an optional exponent. Hexadecimal, "inf" and "nan" are refused: they
// would put infinities or NaNs into the geometry.
enum class Decimal { Ok, Refused, Hard };

// The float nearest to mantissa * 10^exponent when that is easy to find exactly, Hard when
// not. Easy is a mantissa of at most 2^53 and a power of ten within 1e-22 .. 1e22: then m * 10^k
// or m / 10^k is one correctly rounded double operation (both operands exact), and rounding
// that double to float gives the float nearest to the number unless the double lies exactly
// halfway between two floats (the number itself may lie just off that point). Such a double
// is at least 1e-22, far from the subnormal floats. With a mantissa below 2^24 and a power of
// ten within 1e-10 .. 1e10 one float operation on exact operands gives it directly.
Decimal nearestFloat(std::uint64_t mantissa, int exponent, bool negative, float& value)
{
    if (mantissa == 0) {
        value = negative ? -0.0f : 0.0f;
        return Decimal::Ok;
    }
    static const float kFloatPowers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                         1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
    static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (mantissa < (std::uint64_t(1) << 24) && exponent >= -10 && exponent <= 10) {
        const float m = static_cast<float>(static_cast<std::int32_t>(mantissa));
        const float f = exponent >= 0 ? m * kFloatPowers[exponent] : m / kFloatPowers[-exponent];
        value = negative ? -f : f;
        return Decimal::Ok;
    }
    if (mantissa > (std::uint64_t(1) << 53) || exponent < -22 || exponent > 22)
        return Decimal::Hard;
    const double m = static_cast<double>(static_cast<std::int64_t>(mantissa));
    const double d = exponent >= 0 ? m * kPowers[exponent] : m / kPowers[-exponent];
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    if ((bits & 0x1fffffffu) == 0x10000000u) return Decimal::Hard; // exactly halfway
    const float f = static_cast<float>(d);
    value = negative ? -f : f;
    return Decimal::Ok;
}

// Reads the number at p, and moves p to the first byte after it: Refused when the bytes there
// do not start a plain decimal number (a digit must come before or after the point, and one
// after the exponent's letter); otherwise the float nearest to it when that is easy to find
// exactly (nearestFloat), and Hard when not. Bytes up to readable may be read ahead.
Decimal scanDecimal(const char*& p, const char* e, const char* readable, float& value)
{
    // Signs come in no order a branch could guess.
    const char sign = p != e ? *p : '\0';
    const bool negative = sign == '-';
    p += negative | (sign == '+');
    // What mesh writers print, up to seven digits before and after the point and no
    // exponent, eight bytes at a time.
    if (kEightAtOnce && readable - p >= 17) {
        const std::uint64_t x = eightBytes(p);
        const int whole = leadingDigits(x);
        if (whole < 8 && p[whole] == '.') {
            const std::uint64_t y = eightBytes(p + whole + 1);
            const int fraction = leadingDigits(y);
            const char* const after = p + whole + 1 + fraction;
            if (fraction < 8 && whole + fraction > 0 && *after != 'e' && *after != 'E') {
                static const std::uint32_t kScale[] = {1,     10,     100,     1000,
                                                       10000, 100000, 1000000, 10000000};
                const std::uint64_t mantissa =
                    std::uint64_t(whole > 0 ? digitsValue(x, whole) : 0) * kScale[fraction] +
                    (fraction > 0 ? digitsValue(y, fraction) : 0);
                p = after;
                return nearestFloat(mantissa, -fraction, negative, value);
            }
        } else if (whole > 0 && whole < 8 && p[whole] != 'e' && p[whole] != 'E') {
            p += whole;
            return nearestFloat(digitsValue(x, whole), 0, negative, value);
        }
    }
    std::uint64_t mantissa = 0;
    int digits = 0, significant = 0, exponent = 0;
    for (; p != e && isDigit(*p); ++p) {
        ++digits;
        if (mantissa == 0 && *p == '0') continue;
        if (++significant <= 19) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
    if (p != e && *p == '.') {
        for (++p; p != e && isDigit(*p); ++p) {
            ++digits;
            --exponent;
            if (mantissa == 0 && *p == '0') continue;
            if (++significant <= 19) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        }
    }
    if (digits == 0) return Decimal::Refused;
    int written = 0, length = 0;
    if (p != e && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool down = p != e && *p == '-';
        if (p != e && (*p == '+' || *p == '-')) ++p;
        for (; p != e && isDigit(*p); ++p)
            if (++length <= 4) written = written * 10 + (*p - '0');
        if (length == 0) return Decimal::Refused;
        exponent += down ? -written : written;
    }
    if (significant > 19 || length > 4) return Decimal::Hard;
    return nearestFloat(mantissa, exponent, negative, value);
}

// The next field, whole, as a decimal number rounded correctly to the nearest float. A number
// too large for a float is unreadable.
// On return scratch holds the field's text when it was unreadable.
Read readFloat(Fields& fields, float& value, std::string& scratch)
{
    value = 0;
    if (!fields.seek()) return Read::Missing;
    const char* const b = fields.position();
    const char* p = b;
    float read = 0;
    Decimal decimal = scanDecimal(p, fields.lineEnd(), fields.readableEnd(), read);
    if (!fields.endsAt(p)) decimal = Decimal::Refused; // more follows in the same field
    if (decimal == Decimal::Ok) {
        value = read;
        return Read::Ok;
    }
    scratch.assign(b, fields.skip());
    if (decimal == Decimal::Refused) return Read::Unreadable;
    const float f = std::strtof(scratch.c_str(), nullptr);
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
    // The slashes in one scan (corners are short).
    const char* slash[2] = {e, e};
    int slashes = 0;
    for (const char* p = b; p != e; ++p)
        if (*p == '/') {
            if (slashes == 2) {
                c.malformed = true;
                break;
            }
            slash[slashes++] = p;
        }
    c.vertexBegin = b;
    c.vertexEnd = slash[0];
    c.texBegin = slashes > 0 ? slash[0] + 1 : e;
    c.texEnd = slash[1];
    c.vertex = parseInt(c.vertexBegin, c.vertexEnd, c.v);
    c.tex = parseInt(c.texBegin, c.texEnd, c.t);
    return c;
}

// A number of at most nine digits, with an optional minus sign, at p (moved past it).
bool readShortNumber(const char*& p, const char* e, const char* readable, int& value)
{
    const bool negative = p != e && *p == '-';
    p += negative;
    if (kEightAtOnce && readable - p >= 8) {
        const std::uint64_t x = eightBytes(p);
        const int n = leadingDigits(x);
        if (n == 0) return false;
        if (n < 8) {
            p += n;
            const int v = static_cast<int>(digitsValue(x, n));
            value = negative ? -v : v;
            return true;
        }
    }
    const char* const digits = p;
    int n = 0;
    for (; p != e && isDigit(*p) && p - digits < 9; ++p)
        n = n * 10 + (*p - '0');
    value = negative ? -n : n;
    return p != digits;
}

// The next corner of a face line, as readCorner reads it; false at the end of the line or at
// a comment. The common forms are read as they are scanned.
bool nextCorner(Fields& fields, Corner& c)
{
    if (!fields.seek() || *fields.position() == '#') return false;
    const char* const b = fields.position();
    const char* const e = fields.lineEnd();
    const char* p = b;
    c = Corner{};
    c.tex = Read::Missing;
    const char* const readable = fields.readableEnd();
    if (readShortNumber(p, e, readable, c.v)) {
        c.vertex = Read::Ok;
        bool plain = true;
        if (p != e && *p == '/') {
            ++p;
            if (p != e && (*p == '-' || isDigit(*p))) {
                plain = readShortNumber(p, e, readable, c.t);
                c.tex = Read::Ok;
            }
            if (plain && p != e && *p == '/') { // the normal number, unread
                for (++p; p != e && !isSeparator(*p) && *p != '/';)
                    ++p;
            }
        }
        if (plain && fields.endsAt(p)) return true;
    }
    c = readCorner(b, fields.skip());
    return true;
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

std::string quote(const char* b, const char* e)
{
    std::string field(b, e);
    if (field.size() > 40) field = field.substr(0, 40) + "...";
    return "'" + field + "'";
}

// Why the face whose corners are [begin, end) of a line, read after verticesBefore vertices
// and texBefore texture coordinates, is skipped: the first fault in the order corners, vertex
// numbers, texture numbers (these only when the mesh has texture coordinates); empty when
// there is none.
std::string faceFault(const char* begin, const char* end, std::size_t verticesBefore,
                      std::size_t texBefore, std::size_t vertexCount, std::size_t texCount,
                      bool textured)
{
    std::vector<Corner> corners;
    std::vector<std::pair<const char*, const char*>> written;
    Fields fields(begin, end);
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
        const int i = resolveNumber(c.v, verticesBefore);
        if (i < 0 || static_cast<std::size_t>(i) >= vertexCount)
            return "vertex number " + std::to_string(c.v) + " is out of range";
    }
    if (!textured) return "";
    for (const Corner& c : corners) {
        if (c.tex == Read::Unreadable)
            return "texture number " + quote(c.texBegin, c.texEnd) + " is unreadable";
        if (c.tex == Read::Missing) continue; // the first texture coordinate
        const int i = resolveNumber(c.t, texBefore);
        if (i < 0 || static_cast<std::size_t>(i) >= texCount)
            return "texture number " + std::to_string(c.t) + " is out of range";
    }
    return "";
}

// The whole file into a buffer that is not cleared first (most of a large mesh's reading
// time would go to that); size is the number of bytes read. The size the file has when opened
// is read in slices side by side: copying a large file out of the system's cache, and the
// first touch of the buffer's pages, take about as long as reading the text on one thread.
// Then it is read on from there, in case the file grew meanwhile or its size is unknown.
bool readWholeFile(const RegularFile& file, std::unique_ptr<char[]>& data, std::size_t& size)
{
    size = 0;
    if (!file.get()) return false;
    const int fd = fileno(file.get());
    struct stat st;
    std::size_t known = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) known = static_cast<std::size_t>(st.st_size);
    // The byte beyond the known size shows whether the file grew.
    std::size_t room = known > 0 ? known + 1 : std::size_t(1) << 16;
    data.reset(new char[room]);
    MeshBVH::adviseLarge(data.get(), room);

    // Read [begin, end) of the file to the same place in data; false at an error or when the
    // file ends before end (it shrank meanwhile).
    auto readRange = [&](std::size_t begin, std::size_t end, int& error) {
        while (begin < end) {
            const ssize_t n = ::pread(fd, data.get() + begin, end - begin, off_t(begin));
            if (n > 0) {
                begin += static_cast<std::size_t>(n);
            } else if (n == 0) {
                return false;
            } else if (errno != EINTR) {
                error = errno;
                return false;
            }
        }
        return true;
    };
    constexpr std::size_t kSlice = std::size_t(1) << 20;
    const std::size_t slices = (known + kSlice - 1) / kSlice;
    std::vector<int> errors(slices, 0);
    std::atomic<bool> whole(true);
    parallelFor(slices, [&](std::size_t k) {
        if (!readRange(k * kSlice, std::min(known, (k + 1) * kSlice), errors[k])) whole = false;
    });
    for (int error : errors)
        if (error != 0) {
            errno = error;
            return false;
        }
    // A file that shrank meanwhile is read again from its start, like one of unknown size.
    size = whole ? known : 0;
    for (;;) {
        if (size == room) {
            std::unique_ptr<char[]> larger(new char[2 * room]);
            std::memcpy(larger.get(), data.get(), size);
            data = std::move(larger);
            room *= 2;
        }
        const ssize_t n = ::pread(fd, data.get() + size, room - size, off_t(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    return true;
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
    readFile(filename, reporter);
    if (read) buildHierarchy();
}

std::unique_ptr<Mesh> Mesh::readLists(const char* filename, Reporter& reporter)
{
    std::unique_ptr<Mesh> mesh(new Mesh(nullptr));
    mesh->readFile(filename, reporter);
    return mesh;
}

void Mesh::readFile(const char* filename, Reporter& reporter)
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
    file_name = filename;
    parse(text.get(), size, filename, reporter);
    // The text is no longer needed; free it before the hierarchy's build data is made.
    text.reset();
    compute_norm();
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
    std::size_t lines = 0, vertices = 0, texs = 0, triangles = 0;
    // Read in the second pass (vertices, texture coordinates and triangles straight into the
    // whole file's lists), in line order: notes on unreadable coordinates, then the messages
    // of the faces skipped and the triangles they left, as [first, first + count) ranges.
    std::vector<std::string> notes;
    std::vector<std::string> skippedFaces;
    std::vector<std::pair<std::size_t, std::size_t>> skippedTriangles;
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
                int corners = 0;
                for (; fields.seek() && *fields.position() != '#'; fields.skip())
                    ++corners;
                piece.triangles += corners < 3 ? 0 : corners - 2;
                break;
            }
            case Kind::Other:
                break;
            }
        });
    });
    std::size_t lines = 0, vertexCount = 0, texCount = 0, triangleCount = 0;
    for (Piece& piece : pieces) {
        std::swap(lines, piece.lines);
        std::swap(vertexCount, piece.vertices);
        std::swap(texCount, piece.texs);
        std::swap(triangleCount, piece.triangles);
        lines += piece.lines;
        vertexCount += piece.vertices;
        texCount += piece.texs;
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
    // Texture numbers of an untextured mesh are never used, so they are not checked.
    const bool textured = texCount > 0;

    parallelFor(pieces.size(), [&](std::size_t k) {
        Piece& piece = pieces[k];
        std::string scratch;
        int lineNumber = static_cast<int>(piece.lines);
        std::size_t vertexAt = piece.vertices, texAt = piece.texs, triangleAt = piece.triangles;
        forEachLine(piece.begin, piece.end, [&](const char* b, const char* e) {
            ++lineNumber;
            Fields fields(b, e, textEnd);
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
                // Every number is checked against the whole file's lists, counted above.
                const char* const corners = fields.position();
                const std::size_t firstTriangle = triangleAt;
                bool vertexFault = false, texFault = false;
                int first[2] = {0, 0}, previous[2] = {0, 0};
                int count = 0;
                Corner c;
                while (nextCorner(fields, c)) { // a comment may end the line
                    int index[2] = {-1, 0};
                    if (c.malformed || c.vertex != Read::Ok)
                        vertexFault = true;
                    else if ((index[0] = resolveNumber(c.v, vertexAt)) < 0 ||
                             static_cast<std::size_t>(index[0]) >= vertexCount)
                        vertexFault = true;
                    if (c.tex == Read::Unreadable)
                        texFault = true;
                    else if (c.tex == Read::Ok && ((index[1] = resolveNumber(c.t, texAt)) < 0 ||
                                                   static_cast<std::size_t>(index[1]) >= texCount))
                        texFault = true;
                    if (count == 0) {
                        first[0] = index[0];
                        first[1] = index[1];
                    } else if (count >= 2) {
                        triangles[triangleAt++] =
                            Trig(first[0], previous[0], index[0], first[1], previous[1], index[1]);
                    }
                    previous[0] = index[0];
                    previous[1] = index[1];
                    ++count;
                }
                if (count >= 3 && !vertexFault && !(textured && texFault)) return;
                // Skipped: named from the line's text.
                const std::string fault =
                    faceFault(corners, e, vertexAt, texAt, vertexCount, texCount, textured);
                piece.skippedFaces.push_back(printable(name) + ":" + std::to_string(lineNumber) +
                                             ": face skipped: " + printable(fault));
                if (triangleAt != firstTriangle)
                    piece.skippedTriangles.emplace_back(firstTriangle, triangleAt - firstTriangle);
            } else if (kind == Kind::Tex) {
                float uv[2];
                for (float& c : uv)
                    readCoordinate(c);
                tex_coords[texAt++] = Vector2f(uv[0], uv[1]);
            }
        });
    });

    // The notes in file order, then the skipped faces in file order.
    for (const Piece& piece : pieces)
        for (const std::string& note : piece.notes)
            reporter.err(note);
    for (const Piece& piece : pieces)
        for (const std::string& message : piece.skippedFaces)
            reporter.err(message);

    // Pack the kept faces' triangles towards the front, in file order.
    std::size_t kept = 0, read = 0;
    auto keep = [&](std::size_t end) {
        if (kept != read)
            std::copy(triangles.begin() + read, triangles.begin() + end, triangles.begin() + kept);
        kept += end - read;
    };
    for (const Piece& piece : pieces)
        for (const auto& skipped : piece.skippedTriangles) {
            keep(skipped.first);
            read = skipped.first + skipped.second;
        }
    keep(triangles.size());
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
    if (source) return source->compute_norm();
    const std::size_t count = vertices.size();
    normals.clear();
    normals.reserve(count);
    MeshBVH::adviseLarge(normals.data(), count * sizeof(Vector3f));
    normals.assign(count, Vector3f(0, 0, 0));

    // Each vertex sums the unnormalised face normals at its corners in file order, as one
    // loop over the faces would (float sums depend on their order). The faces are cut into
    // runs of consecutive faces and the vertices into blocks; each block's thread goes
    // through the runs that reach its vertices, in order, and scales its sums at the end.
    auto usable = [count](const Trig& f) {
        const int* i = f.vertex_index;
        return i[0] >= 0 && i[1] >= 0 && i[2] >= 0 && static_cast<std::size_t>(i[0]) < count &&
               static_cast<std::size_t>(i[1]) < count && static_cast<std::size_t>(i[2]) < count;
    };
    // Adds the normal of a face that usable passes to its corners in [low, high).
    auto add = [&](const Trig& f, std::size_t low, std::size_t high) {
        const int* i = f.vertex_index;
        bool in[3];
        for (int k = 0; k < 3; ++k)
            in[k] = static_cast<std::size_t>(i[k]) - low < high - low;
        if (!(in[0] || in[1] || in[2]) || !usable(f)) return;
        const Vector3f e1 = vertices[i[1]] - vertices[i[0]];
        const Vector3f e2 = vertices[i[2]] - vertices[i[0]];
        const Vector3f n = Vector3f::cross(e1, e2);
        for (int k = 0; k < 3; ++k)
            if (in[k]) normals[i[k]] += n;
    };
    // Scale to unit length; a sum without a usable length becomes (0, 0, 0), which the
    // triangle test never records, so no NaN reaches an image.
    auto scale = [&](std::size_t low, std::size_t high) {
        for (std::size_t v = low; v < high; ++v) {
            Vector3f& n = normals[v];
            const float length = n.abs();
            n = length > 0 && std::isfinite(length) ? n / length : Vector3f(0, 0, 0);
        }
    };
    constexpr std::size_t kRun = std::size_t(1) << 12, kBlock = std::size_t(1) << 14;
    const std::size_t faces = triangles.size();
    const std::size_t runs = (faces + kRun - 1) / kRun, blocks = (count + kBlock - 1) / kBlock;
    // Which blocks each run reaches, a bit per block.
    const std::size_t words = (blocks + 63) / 64;
    std::vector<std::uint64_t> reaches(runs * words, 0);
    parallelFor(runs, [&](std::size_t r) {
        // Gathered apart: the runs' bits share cache lines.
        std::vector<std::uint64_t> bits(words, 0);
        for (std::size_t f = r * kRun; f < std::min(faces, (r + 1) * kRun); ++f)
            if (usable(triangles[f]))
                for (int v : triangles[f].vertex_index) {
                    const std::size_t b = static_cast<std::size_t>(v) / kBlock;
                    bits[b / 64] |= std::uint64_t(1) << (b % 64);
                }
        std::copy(bits.begin(), bits.end(), reaches.begin() + r * words);
    });
    std::vector<std::vector<std::size_t>> runsOf(blocks);
    std::size_t visits = 0;
    for (std::size_t r = 0; r < runs; ++r)
        for (std::size_t w = 0; w < words; ++w)
            for (std::uint64_t bits = reaches[r * words + w]; bits != 0; bits &= bits - 1) {
                runsOf[w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))].push_back(r);
                ++visits;
            }
    if (visits > 8 * runs) {
        // Faces in no useful order: one loop does it faster.
        for (const Trig& f : triangles)
            add(f, 0, count);
        scale(0, count);
        return;
    }
    parallelFor(blocks, [&](std::size_t b) {
        const std::size_t low = b * kBlock, high = std::min(count, (b + 1) * kBlock);
        for (std::size_t r : runsOf[b])
            for (std::size_t f = r * kRun; f < std::min(faces, (r + 1) * kRun); ++f)
                add(triangles[f], low, high);
        scale(low, high);
    });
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
        const int run = bvh ? bvh->coveredRun(rays + first, count - first) : 0;
        if (run == 0) {
            recorded[first] = intersectEachFace(rays[first], hits[first], tmin);
            ++first;
            continue;
        }
        bvh->intersectMany(rays + first, hits + first, recorded + first, run, tmin);
        first += run;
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

bool Mesh::textureCorners(std::size_t f, Vector2f corners[3]) const
{
    if (tex_coords.empty()) return false;
    for (int k = 0; k < 3; ++k)
        corners[k] = tex_coords[triangles[f].tex_index[k]];
    return true;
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
    const bool textured = textureCorners(f, corners);
    return intersectTriangle(vertices[v[0]], vertices[v[1]], vertices[v[2]], normals[v[0]],
                             normals[v[1]], normals[v[2]], textured ? corners : nullptr, material,
                             r, h, tmin);
}

bool Mesh::recordFace(std::size_t f, const Ray& r, const TriangleSolution<float>& x, Hit& h) const
{
    if (source) {
        if (!source->recordFace(f, r, x, h)) return false;
        h.material = material;
        return true;
    }
    const int* v = triangles[f].vertex_index;
    Vector2f corners[3];
    const bool textured = textureCorners(f, corners);
    return recordTriangleHit(x, normals[v[0]], normals[v[1]], normals[v[2]],
                             textured ? corners : nullptr, material, r.getDirection(), h);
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
