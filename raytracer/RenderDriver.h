#pragma once

// The renderer program: echoes and scans the command line, reads the scene, renders it and
// writes the images. Every fault ends as a message and a non-zero result; nothing here calls
// exit(), so tests can run the whole program in-process.
int runRaytracer(int argc, char** argv);

// The largest image the program renders, width x height. Its colour, depth and normals
// images take 9 bytes a pixel, 0.9 GB at this limit; larger sizes are refused before the
// scene is read instead of failing (or being killed) while the images are allocated.
constexpr long long kMaxImagePixels = 100000000;

// The most samples per pixel axis -samples takes: 256 rays a pixel.
constexpr int kMaxSamples = 16;
