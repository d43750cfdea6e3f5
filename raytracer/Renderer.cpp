#include "Renderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "BatchShader.h"
#include "ByteImage.h"
#include "Camera.h"
#include "Group.h"
#include "Hit.h"
#include "Image.h"
#include "Light.h"
#include "Material.h"
#include "Mesh.h"
#include "Occluders.h"
#include "Parallel.h"
#include "Ray.h"
#include "Scene.h"
#include "Stop.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// a if it is positive, else 0; a NaN also gives 0.
float max0(float a)
{
    return 0.0f < a ? a : 0.0f;
}

// The diffuse colour of this hit: the texel under its texture coordinate when the material
// has a loaded texture and the surface carries coordinates, else the material's own colour.
Vector3f diffuseAt(const Material& material, const Hit& hit)
{
    if (material.texture.valid() && hit.has_tex) {
        return material.texture(hit.tex_coord.x(), hit.tex_coord.y());
    }
    return material.diffuse_color;
}

// The camera-plane coordinate of place i of the size places of an axis (pixelToCamera).
float cameraCoordinate(int i, int size)
{
    return size > 1 ? (static_cast<float>(i) / static_cast<float>(size - 1)) * 2.0f - 1.0f : 0.0f;
}

// The pixels from (x, y) to the right, count of them, in either kind of picture.
void storePixels(Image& image, int x, int y, const Vector3f* colors, int count)
{
    for (int k = 0; k < count; ++k)
        image.SetPixel(x + k, y, colors[k]);
}

void storePixels(ByteImage& image, int x, int y, const Vector3f* colors, int count)
{
    image.SetPixels(x, y, colors, count);
}

} // namespace

float clampedDepth(float depth, float near, float far)
{
    if (depth < near) return 1.0f;
    if (depth > far) return 0.0f;
    return (far - depth) / (far - near);
}

Vector2f pixelToCamera(int i, int j, int width, int height)
{
    return Vector2f(cameraCoordinate(i, width), cameraCoordinate(j, height));
}

Vector2f sampleToCamera(int i, int j, int a, int b, int n, int width, int height)
{
    if (n == 1) return pixelToCamera(i, j, width, height);
    // The cell centre's offset from the pixel's point, in pixel steps: in (-1/2, 1/2).
    const float da = (static_cast<float>(a) + 0.5f) / static_cast<float>(n) - 0.5f;
    const float db = (static_cast<float>(b) + 0.5f) / static_cast<float>(n) - 0.5f;
    const float x =
        width > 1 ? ((static_cast<float>(i) + da) / static_cast<float>(width - 1)) * 2.0f - 1.0f
                  : 2.0f * da;
    const float y =
        height > 1 ? ((static_cast<float>(j) + db) / static_cast<float>(height - 1)) * 2.0f - 1.0f
                   : 2.0f * db;
    return Vector2f(x, y);
}

Vector3f shadowOrigin(const Ray& ray, float t, const Vector3f& n, const Vector3f& dir)
{
    // The hit point as the shading computes it, and the largest magnitude its computation
    // and the shape's test went through.
    const Vector3f& o = ray.getOrigin();
    const Vector3f& d = ray.getDirection();
    const Vector3f p = o + d * t;
    float size = 0.0f;
    for (int i = 0; i < 3; ++i) {
        size = std::max(size, std::fabs(o[i]));
        size = std::max(size, std::fabs(d[i] * t));
        size = std::max(size, std::fabs(p[i]));
    }
    // 128 units of rounding (2^-24 each) of that magnitude bound how far p can lie from the
    // surface along its normal (docs/images.md); step that far to the light's side.
    const float offset = size * 0x1p-17f;
    const float side = Vector3f::dot(dir, n) >= 0.0f ? offset : -offset;
    return p + n * side;
}

Vector3f shadingNormal(const Hit& hit, const Ray& ray, const RenderOptions& options)
{
    const Vector3f& n = hit.getNormal();
    if (options.two_sided && Vector3f::dot(n, ray.getDirection()) > 0.0f) return -n;
    return n;
}

Vector3f shadeHit(const Scene& scene, const Ray& ray, const Hit& hit, const RenderOptions& options,
                  const Occluders* occluders)
{
    const Vector3f n = shadingNormal(hit, ray, options).normalized();
    const Material& material = *hit.getMaterial();
    const Vector3f diffuse_color = diffuseAt(material, hit);
    const Vector3f d = ray.getDirection();
    const float t = hit.getT();

    // Ambient term.
    Vector3f color = scene.getAmbientLight() * diffuse_color;

    // Diffuse and specular term of every light that reaches the hit; no falloff.
    for (int k = 0; k < scene.getNumLights(); ++k) {
        const Vector3f p = ray.getOrigin() + d * t;
        Vector3f dir(0.0f, 0.0f, 0.0f);
        Vector3f light_color(0.0f, 0.0f, 0.0f);
        float distance = t;
        const Light* light = scene.getLight(k);
        light->getIllumination(p, dir, light_color, distance);

        if (options.shadows) {
            // Toward a light with a position the segment is cast from the light to the
            // shadow ray's start (t from 0 to 1), so all of them share one origin.
            const Vector3f start = shadowOrigin(ray, t, n, dir);
            Vector3f at;
            const bool blocked =
                light->getPosition(at)
                    ? occluders->occluded(Ray(at, start - at), 0.0f, 1.0f, Mesh::Shared::Origin)
                    : occluders->occluded(Ray(start, dir), 0.0f, light->reachFrom(start),
                                          Mesh::Shared::Direction);
            if (blocked) continue;
        }
        const Vector3f diffuse = (light_color * diffuse_color) * max0(Vector3f::dot(dir, n));
        const Vector3f r = d - 2.0f * Vector3f::dot(d, n) * n;
        const float s = powf(max0(Vector3f::dot(r, dir)), material.shininess); // float power
        color = color + (diffuse + (material.specular_color * light_color) * s);
    }
    return color;
}

int renderThreads(int requested)
{
    if (requested > 0) return requested;
    return static_cast<int>(ThreadPool::hardwareThreads());
}

void renderScene(const Scene& scene, float near, float far, Image& color, Image& depth,
                 Image& normals, const std::function<void(int done, int rows)>& progress,
                 int threads)
{
    renderScene(scene, near, far, color, &depth, &normals, progress, threads);
}

namespace {

// The render for either kind of picture (Image or ByteImage): each pixel's colour, depth
// value and normal colour are stored through the picture's SetPixel.
template <class Picture>
void renderInto(const Scene& scene, float near, float far, Picture& color, Picture* depth,
                Picture* normals, const std::function<void(int done, int rows)>& progress,
                int threads, const RenderOptions& options)
{
    const Camera* camera = scene.getCamera();
    const Group* root = scene.getGroup();
    // The detail is the message; the caller, who knows the scene's name, puts it in front.
    if (camera == nullptr) {
        stopWithDetail("The scene has no PerspectiveCamera section; nothing to render",
                       "the scene has no PerspectiveCamera section; nothing to render");
    }
    if (root == nullptr) {
        stopWithDetail("The scene has no top-level Group section; nothing to render",
                       "the scene has no top-level Group section; nothing to render");
    }

    const int width = color.Width();
    const int height = color.Height();
    const float tmin = camera->getTMin();

    // The shapes shadow rays are tested against, gathered once.
    std::unique_ptr<Occluders> occluders;
    if (options.shadows) occluders = std::make_unique<Occluders>(root);
    const int n = std::max(options.samples, 1);
    const float count = static_cast<float>(n * n);
    const long long lights = options.shadows ? scene.getNumLights() : 0;

    // Up to kBatch samples at once: their primary rays' nearest hits together (neighbouring
    // rays from the camera share the walk of a mesh's hierarchy), then shaded together; a hit
    // without a material shows the background.
    constexpr int kBatch = BatchShader::kMost;
    const BatchShader shader(scene, options, occluders.get());
    struct Samples {
        Vector2f point[kBatch];
        Vector3f color[kBatch], normal[kBatch];
        Vector3f depth[kBatch]; // the depth value in every component
        std::vector<Ray> rays;  // kept from batch to batch
    };
    auto traceSamples = [&](Samples& s, int count, long long& shaded) {
        // Made together, the rays' square roots and divisions overlap.
        std::vector<Ray>& rays = s.rays;
        rays.reserve(kBatch);
        camera->generateRays(s.point, std::size_t(count), rays);
        Hit hits[kBatch];
        bool recorded[kBatch];
        root->intersectMany(rays.data(), hits, recorded, count, tmin);
        // Only what the images asked for.
        shaded += shader.shade(rays.data(), hits, count, s.color, normals ? s.normal : nullptr);
        if (depth) {
            // clampedDepth without a branch, so that the divisions go four at a time.
            alignas(16) float t[kBatch], value[kBatch];
            for (int k = 0; k < count; ++k)
                t[k] = hits[k].getT();
            int k = 0;
#if defined(__SSE2__)
            // Written out: the compiler leaves this loop one division and two branches a
            // sample. The same operations, so the same bits.
            const __m128 vnear = _mm_set1_ps(near), vfar = _mm_set1_ps(far);
            const __m128 span = _mm_set1_ps(far - near), one = _mm_set1_ps(1.0f);
            for (; k + 4 <= count; k += 4) {
                const __m128 tk = _mm_load_ps(t + k);
                const __m128 inside = _mm_div_ps(_mm_sub_ps(vfar, tk), span);
                const __m128 before = _mm_cmplt_ps(tk, vnear), beyond = _mm_cmpgt_ps(tk, vfar);
                // Beyond far gives 0 (all bits clear), before near 1, else inside.
                const __m128 kept = _mm_andnot_ps(beyond, inside);
                _mm_store_ps(value + k,
                             _mm_or_ps(_mm_and_ps(before, one), _mm_andnot_ps(before, kept)));
            }
#endif
            for (; k < count; ++k) {
                const float inside = (far - t[k]) / (far - near);
                value[k] = t[k] < near ? 1.0f : t[k] > far ? 0.0f : inside;
            }
            for (int k = 0; k < count; ++k)
                s.depth[k] = Vector3f(value[k]);
        }
    };

    // Pixels right of left and left of right in the rows at places [from, to) of the order
    // asked for (rowAt); the work is handed out by such pieces, which share nothing but the
    // (read-only) scene and write disjoint pixels of the images. With one sample a pixel,
    // each kTileRows rows are traced in tiles of kTileWidth x kTileRows pixels, one batch
    // each: the rays of a tile keep closer together than a row's, so they walk a mesh's
    // hierarchy more alike.
    constexpr int kTileRows = 4, kTileWidth = kBatch / kTileRows;
    auto rowAt = [&](int k) { return options.top_first ? height - 1 - k : k; };
    auto renderPiece = [&](int from, int to, int left_end, int right_end) {
        long long shaded = 0;
        Samples s;
        for (int top = from; n == 1 && top < to; top += kTileRows)
            for (int left = left_end; left < right_end; left += kTileWidth) {
                // The camera-plane coordinates of the tile's columns and rows, once each.
                const int columns = std::min(kTileWidth, right_end - left);
                const int rows = std::min(kTileRows, to - top);
                float x[kTileWidth], y[kTileRows];
                for (int c = 0; c < columns; ++c)
                    x[c] = cameraCoordinate(left + c, width);
                for (int r = 0; r < rows; ++r)
                    y[r] = cameraCoordinate(rowAt(top + r), height);
                int m = 0;
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < columns; ++c)
                        s.point[m++] = Vector2f(x[c], y[r]);
                traceSamples(s, m, shaded);
                // Row by row of the tile, each image's pixels at once.
                for (int r = 0; r < rows; ++r) {
                    const int j = rowAt(top + r), first = r * columns;
                    if (depth) storePixels(*depth, left, j, s.depth + first, columns);
                    storePixels(color, left, j, s.color + first, columns);
                    if (normals) storePixels(*normals, left, j, s.normal + first, columns);
                }
            }
        // With several samples a pixel, the samples of as many neighbouring pixels of a row as
        // a batch holds go together (each pixel's alone when they fill more than one).
        const int per_pixel = n * n;
        const int together = per_pixel <= kBatch ? kBatch / per_pixel : 1;
        for (int k = from; n > 1 && k < to; ++k) {
            const int j = rowAt(k);
            for (int i = left_end; i < right_end; i += together) {
                const int pixels = std::min(together, right_end - i);
                // Each pixel's sums in one fixed order (sample a + n b), then the means.
                Vector3f color_sum[kBatch / 4], normal_sum[kBatch / 4];
                float depth_sum[kBatch / 4] = {};
                for (int first = 0; first < pixels * per_pixel; first += kBatch) {
                    const int m = std::min(kBatch, pixels * per_pixel - first);
                    for (int k = 0; k < m; ++k) {
                        const int p = (first + k) / per_pixel, q = (first + k) % per_pixel;
                        s.point[k] = sampleToCamera(i + p, j, q % n, q / n, n, width, height);
                    }
                    traceSamples(s, m, shaded);
                    for (int k = 0; k < m; ++k) {
                        const int p = (first + k) / per_pixel;
                        color_sum[p] = color_sum[p] + s.color[k];
                        if (normals) normal_sum[p] = normal_sum[p] + s.normal[k];
                        if (depth) depth_sum[p] += s.depth[k][0];
                    }
                }
                for (int p = 0; p < pixels; ++p) {
                    const float dv = depth_sum[p] / count;
                    if (depth) depth->SetPixel(i + p, j, Vector3f(dv, dv, dv));
                    color.SetPixel(i + p, j, color_sum[p] / count);
                    if (normals) normals->SetPixel(i + p, j, normal_sum[p] / count);
                }
            }
        }
        if (options.counts) {
            options.counts->primary +=
                static_cast<long long>(right_end - left_end) * n * n * (to - from);
            options.counts->shadow += shaded * lights;
        }
    };

    // Rows are rendered in the order asked for; whoever waits for them learns how many of
    // that order are complete.
    const int workers = std::min(renderThreads(threads), std::max(height, 1));

    // The picture is handed out a piece at a time, so a slow part of it does not hold up the
    // others, to the program's pool of threads (started once, not for every render). A
    // thread keeps to a small part of the scene (and of its hierarchy) for a while, where
    // bands across the whole picture would each walk all of it: a tenth to a fifth less
    // processor time on a million-face mesh on eight threads. Short pieces of rows cost the
    // image writes a little, so a picture is cut into about kAcross x kDown pieces whatever
    // its size (64 pixels wide and 16 rows high at 1024 x 1024), each a whole number of
    // tiles: enough that the last ones leave little waiting. Pieces go out band of rows by
    // band, in the order asked for; a band's rows are complete when its last piece is. The
    // first fault in any piece stops the handing out and is thrown again here once every
    // piece begun has ended.
    constexpr int kAcross = 16, kDown = 64;
    const int tile_rows = n == 1 ? kTileRows : 1;
    const int band_rows = tile_rows * std::max(1, height / kDown / tile_rows);
    // Pieces of a picture wide enough are a multiple of 64 pixels wide, 192 bytes of a
    // ByteImage's row: where its rows are whole cache lines too, neighbouring pieces, rendered
    // at the same time on other threads, then write no line in common.
    const int piece_step = width >= kAcross * 64 ? 64 : kTileWidth;
    const int piece_width = std::max(
        1, std::min(width, piece_step * ((width / kAcross + piece_step - 1) / piece_step)));
    const int bands = (height + band_rows - 1) / band_rows;
    const int across = std::max(1, (width + piece_width - 1) / piece_width);
    std::vector<std::atomic<int>> pieces_left(bands);
    for (auto& left : pieces_left)
        left.store(across, std::memory_order_relaxed);
    std::mutex report_lock;
    int rows_done = 0;
    std::vector<char> row_done(options.rows_complete ? height : 0, 0);
    int complete = 0; // rows of the order before which every row is done
    parallelFor(
        std::size_t(bands) * std::size_t(across),
        [&](std::size_t piece) {
            const int band = static_cast<int>(piece / across);
            const int left = static_cast<int>(piece % across) * piece_width;
            const int from = band * band_rows, to = std::min(height, from + band_rows);
            renderPiece(from, to, left, std::min(width, left + piece_width));
            if (pieces_left[band].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
            if (!progress && !options.rows_complete) return;
            std::lock_guard<std::mutex> lock(report_lock);
            for (int k = from; k < to; ++k) {
                if (progress) progress(++rows_done, height);
                if (options.rows_complete) row_done[k] = 1;
            }
            if (options.rows_complete) {
                const int before = complete;
                while (complete < height && row_done[complete])
                    ++complete;
                if (complete > before) options.rows_complete(complete);
            }
        },
        static_cast<unsigned>(workers));
}

} // namespace

void renderScene(const Scene& scene, float near, float far, Image& color, Image* depth,
                 Image* normals, const std::function<void(int done, int rows)>& progress,
                 int threads, const RenderOptions& options)
{
    renderInto(scene, near, far, color, depth, normals, progress, threads, options);
}

void renderScene(const Scene& scene, float near, float far, ByteImage& color, ByteImage* depth,
                 ByteImage* normals, const std::function<void(int done, int rows)>& progress,
                 int threads, const RenderOptions& options)
{
    renderInto(scene, near, far, color, depth, normals, progress, threads, options);
}
