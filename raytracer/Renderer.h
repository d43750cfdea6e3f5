#pragma once

#include <functional>

#include "RenderOptions.h"
#include "Vector2f.h"
#include "Vector3f.h"

class ByteImage;
class Hit;
class Image;
class Occluders;
class Ray;
class Scene;

// The depth value of a hit at distance depth: 1 at near, falling linearly to 0 at far,
// clamped to 1 before near and to 0 beyond far.
float clampedDepth(float depth, float near, float far);

// Camera-plane coordinates of pixel (i, j) of a width x height image: column 0 maps to -1
// and the last column to +1, row 0 (the bottom) to -1 and the top row to +1. An axis of a
// single pixel maps to its centre, 0.
Vector2f pixelToCamera(int i, int j, int width, int height);

// Camera-plane coordinates of sample (a, b) of the n x n samples of pixel (i, j): the pixel
// is the square one pixel step wide around its point of pixelToCamera (the whole [-1, 1]
// on an axis of a single pixel), and the samples sit at the centres of its n x n equal
// cells, a counting to the right and b upward. n = 1 gives exactly pixelToCamera.
Vector2f sampleToCamera(int i, int j, int a, int b, int n, int width, int height);

// Where a shadow ray from the hit at parameter t of ray toward a light in direction dir
// starts: the hit point p = o + t d moved off the surface, along the unit normal n turned
// to the light's side, by the bound on p's error (see docs/images.md), so that the surface
// it lies on never shadows it through rounding.
Vector3f shadowOrigin(const Ray& ray, float t, const Vector3f& n, const Vector3f& dir);

// Colour of a ray's nearest hit (hit.getMaterial() not null) under the scene's ambient light
// and lights. Reads the material, never writes it, so the result depends only on the ray and
// the hit. With two_sided the normal is first turned toward the viewer when it points away
// (N . d > 0); with shadows a light counts only when occluders find nothing on the shadow ray
// (shadowOrigin) up to the light, and occluders must then be given.
Vector3f shadeHit(const Scene& scene, const Ray& ray, const Hit& hit,
                  const RenderOptions& options = RenderOptions(),
                  const Occluders* occluders = nullptr);

// The normal a hit is shaded with under options: the hit's own, or with two_sided, turned
// toward the viewer when N . d > 0.
Vector3f shadingNormal(const Hit& hit, const Ray& ray, const RenderOptions& options);

// Casts one primary ray through every pixel and stores the shaded colour, the clamped depth
// (near, far) and the absolute normal into the three images, which must all have the same
// size. Stops with a message when the scene has no camera or no root group. When given,
// progress is told after every row how many of the rows are done (one call at a time, with
// the count rising).
//
// threads workers take tiles of a few rows one at a time; 0 means one per hardware thread, 1
// renders on the calling thread alone. Every pixel depends only on its own ray, so the images
// are the same for every count.
void renderScene(const Scene& scene, float near, float far, Image& color, Image& depth,
                 Image& normals, const std::function<void(int done, int rows)>& progress = {},
                 int threads = 0);

// The same with the depth and normals images each optional (null: not rendered), so that a
// render costs only the images asked for; any given image must have the colour image's size.
// Under options (shadows, two-sided shading, samples per pixel): with samples n > 1 each
// pixel's colour, depth value and normal colour are the means of its n x n samples'
// (sampleToCamera), summed in a fixed order, so the images still do not depend on the thread
// count. Default options give exactly the images above.
void renderScene(const Scene& scene, float near, float far, Image& color, Image* depth,
                 Image* normals, const std::function<void(int done, int rows)>& progress = {},
                 int threads = 0, const RenderOptions& options = RenderOptions());

// The same straight into the bytes of the files (see ByteImage): each image holds exactly
// the bytes an Image rendered as above gives its files.
void renderScene(const Scene& scene, float near, float far, ByteImage& color, ByteImage* depth,
                 ByteImage* normals, const std::function<void(int done, int rows)>& progress = {},
                 int threads = 0, const RenderOptions& options = RenderOptions());

// The worker count renderScene uses for a requested count: the request when it is positive,
// else the number of hardware threads (at least 1).
int renderThreads(int requested);
