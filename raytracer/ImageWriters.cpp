#include "ImageWriters.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <zlib.h>

#include "AtomicFile.h"
#include "Parallel.h"
#include "Stop.h"

namespace {

// The condition and a short note make the message; the detail says it in full, with the
// system's reason.
[[noreturn]] void fileFault(const char* condition, const std::string& what,
                            const std::string& detail)
{
    expectationFailed((std::string(condition) + " (" + what + ")").c_str(), detail);
}

// Every writer writes through one of these: the file appears under its name only when it is
// complete, and a failed or interrupted write leaves an older file of that name as it was.
std::unique_ptr<AtomicFile> createFile(const char* filename)
{
    auto file = std::make_unique<AtomicFile>(filename);
    if (!file->get())
        fileFault("file != NULL", std::string("cannot open ") + filename + " for writing",
                  std::string("cannot write '") + filename + "': " + std::strerror(file->error()));
    return file;
}

[[noreturn]] void writeFailed(const char* filename, int error)
{
    fileFault("success == 1", std::string("write to ") + filename + " failed",
              std::string("writing '") + filename + "' failed: " + std::strerror(error) + "; '" +
                  filename + "' was left as it was");
}

void writeAll(FILE* file, const void* bytes, size_t count, const char* filename)
{
    // An empty chunk has no data to point at.
    if (count > 0 && std::fwrite(bytes, 1, count, file) != count) writeFailed(filename, errno);
}

void closeWritten(AtomicFile& file, const char* filename)
{
    if (!file.commit()) writeFailed(filename, file.error());
}

void put16(unsigned char* p, std::uint32_t v)
{
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
}

void put32(unsigned char* p, std::uint32_t v)
{
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// Big-endian, as PNG stores its numbers.
void put32BigEndian(unsigned char* p, std::uint32_t v)
{
    p[0] = (v >> 24) & 0xFF;
    p[1] = (v >> 16) & 0xFF;
    p[2] = (v >> 8) & 0xFF;
    p[3] = v & 0xFF;
}

// Rows in file order (top_first: the top row first, else the bottom one), stride bytes apart,
// each packed by the picture and followed by fill bytes of 0.
struct RowLayout {
    const PixelRows& rows;
    bool top_first;
    Channels order;
    std::size_t stride;

    // The picture's y of the row'th row of the file.
    int yOf(std::size_t row) const { return top_first ? rows.height - 1 - int(row) : int(row); }
};

// A band buffer of about 16 MB (at least one row), fill bytes 0.
std::vector<unsigned char> bandFor(const RowLayout& layout)
{
    const std::size_t rows = std::min<std::size_t>(
        std::max<std::size_t>(layout.rows.height, 1),
        std::max<std::size_t>(1,
                              (std::size_t(16) << 20) / std::max<std::size_t>(layout.stride, 1)));
    return std::vector<unsigned char>(rows * layout.stride, 0);
}

// A band of rows at a time is packed on all threads and written after the header.
void writeRows(FILE* file, const char* filename, const RowLayout& layout)
{
    if (layout.stride == 0) return; // rows without columns hold nothing
    std::vector<unsigned char> band = bandFor(layout);
    const std::size_t rows_per_band = band.size() / layout.stride;
    const std::size_t height = std::size_t(layout.rows.height);
    for (std::size_t first = 0; first < height; first += rows_per_band) {
        const std::size_t rows = std::min(rows_per_band, height - first);
        constexpr std::size_t kRowsPerTask = 8;
        parallelFor((rows + kRowsPerTask - 1) / kRowsPerTask, [&](std::size_t task) {
            const std::size_t end = std::min(rows, (task + 1) * kRowsPerTask);
            for (std::size_t r = task * kRowsPerTask; r < end; ++r)
                layout.rows.pack(layout.yOf(first + r), layout.order,
                                 band.data() + r * layout.stride);
        });
        writeAll(file, band.data(), rows * layout.stride, filename);
    }
}

// A PNG chunk around data: its length, type, the data and the CRC of type and data; crc is
// that CRC when the caller already has it.
void writeChunk(FILE* file, const char* filename, const char* type, const unsigned char* data,
                std::size_t size, uLong crc)
{
    unsigned char head[8];
    put32BigEndian(head, std::uint32_t(size));
    std::memcpy(head + 4, type, 4);
    unsigned char tail[4];
    put32BigEndian(tail, std::uint32_t(crc));
    writeAll(file, head, sizeof head, filename);
    writeAll(file, data, size, filename);
    writeAll(file, tail, sizeof tail, filename);
}

uLong chunkCrc(const char* type, const unsigned char* data, std::size_t size)
{
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(type), 4);
    // A null buffer would ask zlib for the starting value instead.
    return size > 0 ? crc32_z(crc, data, size) : crc;
}

// One piece of a PNG's image data: a run of rows, each filtered by its difference from the
// row above ("up"), compressed as a deflate stream of its own, ended byte-aligned without
// closing the whole stream (or closing it, for the last piece).
struct PngPiece {
    std::vector<unsigned char> data; // compressed bytes
    uLong crc = 0;                   // of "IDAT" and data
    uLong adler = 1;                 // of the filtered rows
    std::size_t raw = 0;             // filtered bytes
    bool ready = false;
};

// What compressing a piece needs beyond its result, kept by each thread from piece to
// piece: a few MB of fresh memory per piece would otherwise cost its page faults each time.
struct PngScratch {
    std::vector<unsigned char> above, row, line, out;
    z_stream zs{};
    bool started = false;

    ~PngScratch()
    {
        if (started) deflateEnd(&zs);
    }

    // A compressor at zlib level 1 with run-length matching, raw deflate with a 32 kB window.
    z_stream& compressor()
    {
        if (!started) {
            if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) throw std::bad_alloc();
            started = true;
        } else if (deflateReset(&zs) != Z_OK) {
            throw std::bad_alloc();
        }
        return zs;
    }
};

// Hands size bytes at in to the compressor, with flush (Z_NO_FLUSH between rows), into out
// from out_used on, growing out as needed; returns the new out_used.
std::size_t deflateInto(z_stream& zs, const unsigned char* in, std::size_t size, int flush,
                        std::vector<unsigned char>& out, std::size_t out_used)
{
    // A piece holds at most a few MB, within zlib's 32-bit counts.
    zs.next_in = const_cast<unsigned char*>(in);
    zs.avail_in = uInt(size);
    for (;;) {
        if (out.size() - out_used < 64) out.resize(out.size() * 2);
        zs.next_out = out.data() + out_used;
        zs.avail_out = uInt(out.size() - out_used);
        const int status = deflate(&zs, flush);
        out_used = out.size() - zs.avail_out;
        // Z_BUF_ERROR only asks for more room; zlib's only fault here is a lack of memory.
        if (status != Z_OK && status != Z_BUF_ERROR && status != Z_STREAM_END)
            throw std::bad_alloc();
        // Done when the input is taken and, for a flush, all of its output is out (zlib
        // leaves room in out then); Z_FINISH ends with the stream's end.
        if (flush == Z_FINISH ? status == Z_STREAM_END : zs.avail_in == 0 && zs.avail_out > 0)
            return out_used;
    }
}

PngPiece compressPngPiece(const PixelRows& rows, std::size_t first, std::size_t count, bool last)
{
    static thread_local PngScratch scratch;

    // Compression: zlib level 1 with run-length matching. Measured on 4000 x 4000 renders (a
    // mesh's colour and normals images and a scene of spheres), that writes at 150-300 MB of
    // pixels a second on one thread, 3 to 6 times the speed of level 6 with a filter chosen
    // per row, for files 1.3 to 1.4 times as large; no filter is as fast but up to 2.3 times
    // as large. Run-length matches reach one byte back, so pieces compressed apart lose
    // almost nothing.
    z_stream& zs = scratch.compressor();
    const std::size_t row_bytes = 3 * std::size_t(rows.width);
    const std::size_t line_bytes = row_bytes + 1;
    // The stream's two-byte header goes before the first piece: deflate with a 32 kB window,
    // the fastest level.
    const unsigned char header[2] = {0x78, 0x01};
    const std::size_t out_first = first == 0 ? sizeof header : 0;
    std::vector<unsigned char>& out = scratch.out;
    out.resize(std::max(out.size(), out_first + deflateBound(&zs, uLong(count * line_bytes)) + 64));
    std::memcpy(out.data(), header, out_first);
    std::size_t out_used = out_first;

    // The rows in file order (top first), each after its filter byte and filtered "up" (its
    // difference from the row above, which is 0 for the top row). Each row is compressed as
    // soon as it is packed: while a render still goes on, the piece is compressed as its rows
    // arrive instead of all at once after its last. The compressor's output does not depend
    // on how its input is handed to it between flushes, so the bytes are the same.
    std::vector<unsigned char>& above = scratch.above;
    std::vector<unsigned char>& row = scratch.row;
    std::vector<unsigned char>& line = scratch.line;
    above.assign(row_bytes, 0);
    row.resize(row_bytes);
    line.resize(line_bytes);
    if (first > 0) rows.pack(rows.height - int(first), Channels::RedGreenBlue, above.data());
    PngPiece piece;
    piece.raw = count * line_bytes;
    uLong adler = adler32(0, nullptr, 0);
    line[0] = 2; // "up"
    for (std::size_t r = 0; r < count; ++r) {
        rows.pack(rows.height - 1 - int(first + r), Channels::RedGreenBlue, row.data());
        // Through plain pointers, so that the loop goes many bytes at a time: a byte stored
        // through a vector might otherwise change where the vectors point.
        unsigned char* const to = line.data() + 1;
        const unsigned char* const now = row.data();
        const unsigned char* const up = above.data();
        for (std::size_t i = 0; i < row_bytes; ++i)
            to[i] = static_cast<unsigned char>(now[i] - up[i]);
        above.swap(row);
        adler = adler32_z(adler, line.data(), line_bytes);
        const int flush = r + 1 < count ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        out_used = deflateInto(zs, line.data(), line_bytes, flush, out, out_used);
    }
    piece.adler = adler;
    piece.data.assign(out.begin(), out.begin() + std::ptrdiff_t(out_used));
    piece.crc = chunkCrc("IDAT", piece.data.data(), piece.data.size());
    piece.ready = true;
    return piece;
}

} // namespace

void writeBMP(const char* filename, const PixelRows& rows)
{
    // Rows are padded to a multiple of four bytes; every size must fit the 32-bit fields.
    const std::uint64_t rowSize = (3 * std::uint64_t(rows.width) + 3) / 4 * 4;
    const std::uint64_t pixelBytes = rowSize * std::uint64_t(rows.height);
    if (54 + pixelBytes > 0xFFFFFFFFu)
        stop(std::string("Image too large for a BMP file: ") + filename);

    // Build the file and information headers.
    unsigned char header[54] = {};
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, std::uint32_t(54 + pixelBytes));
    put32(header + 10, 54);
    put32(header + 14, 40);
    put32(header + 18, std::uint32_t(rows.width));
    put32(header + 22, std::uint32_t(rows.height));
    put16(header + 26, 1);
    put16(header + 28, 24);
    put32(header + 34, std::uint32_t(pixelBytes));

    auto file = createFile(filename);
    writeAll(file->get(), header, sizeof header, filename);
    try {
        writeRows(file->get(), filename,
                  {rows, false, Channels::BlueGreenRed, std::size_t(rowSize)});
    } catch (const std::bad_alloc&) {
        stop("Can't allocate memory for BMP file.");
    }
    closeWritten(*file, filename);
}

void writeTGA(const char* filename, const PixelRows& rows)
{
    expect(rows.width <= kTgaMaxSide && rows.height <= kTgaMaxSide,
           "width < 65536 && height < 65536");

    unsigned char header[18] = {};
    header[2] = 2;
    header[12] = rows.width % 256;
    header[13] = rows.width / 256;
    header[14] = rows.height % 256;
    header[15] = rows.height / 256;
    header[16] = 24;
    header[17] = 32;

    auto file = createFile(filename);
    writeAll(file->get(), header, sizeof header, filename);
    // Top row first (origin at the top left), blue-green-red, no fill bytes.
    writeRows(file->get(), filename,
              {rows, true, Channels::BlueGreenRed, 3 * std::size_t(rows.width)});
    closeWritten(*file, filename);
}

void writePPM(const char* filename, const PixelRows& rows)
{
    auto file = createFile(filename);
    const std::string header = "P6\n# Creator: Image::SavePPM()\n" + std::to_string(rows.width) +
                               " " + std::to_string(rows.height) + "\n255\n";
    writeAll(file->get(), header.data(), header.size(), filename);
    // Top row first, red-green-blue.
    writeRows(file->get(), filename,
              {rows, true, Channels::RedGreenBlue, 3 * std::size_t(rows.width)});
    closeWritten(*file, filename);
}

void writePNG(const char* filename, const PixelRows& rows)
{
    // PNG has no empty pictures; the command line never asks for one.
    expect(rows.width > 0 && rows.height > 0, "width > 0 && height > 0");

    auto file = createFile(filename);
    FILE* out = file->get();

    // Signature and header: 8-bit RGB, deflate, adaptive filtering by row, not interlaced.
    static const unsigned char kSignature[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    writeAll(out, kSignature, sizeof kSignature, filename);
    unsigned char ihdr[13] = {};
    put32BigEndian(ihdr, std::uint32_t(rows.width));
    put32BigEndian(ihdr + 4, std::uint32_t(rows.height));
    ihdr[8] = 8; // bits per channel
    ihdr[9] = 2; // RGB
    writeChunk(out, filename, "IHDR", ihdr, sizeof ihdr, chunkCrc("IHDR", ihdr, sizeof ihdr));

    // The image data is one zlib stream: a two-byte header, the deflate streams of pieces of
    // about 2 MB of rows compressed on all threads (each row as soon as it can be packed, so
    // rows of a render still in progress are compressed as they come), each ending on a byte
    // boundary, and the Adler-32 sum of all the filtered rows. Each piece is one IDAT chunk,
    // written in order as soon as it and every piece before it are done, so few finished
    // pieces wait at once.
    const std::size_t line = 3 * std::size_t(rows.width) + 1;
    const std::size_t height = std::size_t(rows.height);
    const std::size_t rows_per_piece = std::max<std::size_t>(1, (std::size_t(2) << 20) / line);
    const std::size_t pieces = (height + rows_per_piece - 1) / rows_per_piece;
    std::vector<PngPiece> done(pieces);
    std::mutex write_lock;
    std::size_t next = 0; // the first piece not yet written
    bool failed = false;  // a write failed: the rest is not written
    uLong adler = adler32(0, nullptr, 0);
    parallelFor(pieces, [&](std::size_t k) {
        const std::size_t first = k * rows_per_piece;
        PngPiece piece = compressPngPiece(rows, first, std::min(rows_per_piece, height - first),
                                          k + 1 == pieces);
        std::lock_guard<std::mutex> hold(write_lock);
        done[k] = std::move(piece);
        for (; !failed && next < pieces && done[next].ready; ++next) {
            PngPiece& p = done[next];
            adler = adler32_combine(adler, p.adler, z_off_t(p.raw));
            if (next + 1 == pieces) {
                unsigned char sum[4];
                put32BigEndian(sum, std::uint32_t(adler));
                p.data.insert(p.data.end(), sum, sum + 4);
                p.crc = crc32(p.crc, sum, 4);
            }
            failed = true; // until the chunk is written
            writeChunk(out, filename, "IDAT", p.data.data(), p.data.size(), p.crc);
            failed = false;
            std::vector<unsigned char>().swap(p.data);
        }
    });
    writeChunk(out, filename, "IEND", nullptr, 0, chunkCrc("IEND", nullptr, 0));
    closeWritten(*file, filename);
}
