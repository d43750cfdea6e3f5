#pragma once

#include <functional>

// The bytes of one row of pixels, three per pixel in the file format's channel order.
enum class Channels { RedGreenBlue, BlueGreenRed };

// What the writers need of a picture, whatever it holds its pixels in: its size and a way to
// pack any row (y from the bottom) into 3 * width bytes in a given channel order. pack is
// called for different rows on several threads at once.
struct PixelRows {
    int width = 0;
    int height = 0;
    std::function<void(int y, Channels order, unsigned char* out)> pack;
};

// The longest side a TGA file holds (16-bit header fields), and the longest side of a PNG
// file that PNG readers accept by default.
constexpr int kTgaMaxSide = 65535;
constexpr int kPngMaxSide = 1000000;

// One writer per file format. Each writes through an AtomicFile (the name appears only when
// the file is complete), packs its rows on all threads a band at a time, and stops, naming
// the file, when it cannot be written. The name's ending is checked by the caller.

// Bottom row first, blue-green-red, each row filled to a multiple of four bytes with 0.
void writeBMP(const char* filename, const PixelRows& rows);
// Uncompressed 24-bit, top row first, blue-green-red; each side at most kTgaMaxSide.
void writeTGA(const char* filename, const PixelRows& rows);
// Binary P6, top row first, red-green-blue.
void writePPM(const char* filename, const PixelRows& rows);
// 8-bit RGB, top row first, compressed on all threads; the picture must not be empty.
void writePNG(const char* filename, const PixelRows& rows);
