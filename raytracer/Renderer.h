#pragma once

#include <functional>

#include "Vector2f.h"
#include "Vector3f.h"

class Hit;
class Image;
class Ray;
class Scene;

// The depth value of a hit at distance depth: 1 at near, falling linearly to 0 at far,
// clamped to 1 before near and to 0 beyond far.
float clampedDepth(float depth, float near, float far);

// Camera-plane coordinates of pixel (i, j) of a width x height image: column 0 maps to -1
// and the last column to +1, row 0 (the bottom) to -1 and the top row to +1. An axis of a
// single pixel maps to its centre, 0.
Vector2f pixelToCamera(int i, int j, int width, int height);

// Colour of a ray's nearest hit (hit.getMaterial() not null) under the scene's ambient light
// and lights. Reads the material, never writes it, so the result depends only on the ray and
// the hit.
Vector3f shadeHit(const Scene& scene, const Ray& ray, const Hit& hit);

// Casts one primary ray through every pixel and stores the shaded colour, the clamped depth
// (near, far) and the absolute normal into the three images, which must all have the same
// size. Stops with a message when the scene has no camera or no root group. When given,
// progress is told after every row how many of the rows are done (one call at a time, with
// the count rising).
//
// threads workers take rows one at a time; 0 means one per hardware thread, 1 renders on the
// calling thread alone. Every pixel depends only on its own ray, so the images are the same
// for every count.
void renderScene(const Scene& scene, float near, float far, Image& color, Image& depth,
                 Image& normals, const std::function<void(int done, int rows)>& progress = {},
                 int threads = 0);

// The same with the depth and normals images each optional (null: not rendered), so that a
// render costs only the images asked for. Any given image must have the colour image's size.
void renderScene(const Scene& scene, float near, float far, Image& color, Image* depth,
                 Image* normals, const std::function<void(int done, int rows)>& progress = {},
                 int threads = 0);

// The worker count renderScene uses for a requested count: the request when it is positive,
// else the number of hardware threads (at least 1).
int renderThreads(int requested);
