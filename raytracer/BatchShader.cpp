#include "BatchShader.h"

#include <cmath>
#include <cstring>

#include "DirectionalLight.h"
#include "Hit.h"
#include "Light.h"
#include "Material.h"
#include "Mesh.h"
#include "Occluders.h"
#include "PointLight.h"
#include "Ray.h"
#include "Scene.h"

namespace {

typedef float V4 __attribute__((vector_size(16)));
typedef int V4i __attribute__((vector_size(16)));

inline V4 load(const float* p)
{
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, V4 v)
{
    std::memcpy(p, &v, sizeof v);
}

inline V4 splat(float x)
{
    return V4{x, x, x, x};
}

// a where it is positive, else 0 (a NaN too), lane by lane.
inline V4 max0(V4 a)
{
    const V4 zero = splat(0.0f);
    return zero < a ? a : zero;
}

// Each lane's square root, correctly rounded as std::sqrt's.
inline V4 squareRoot(V4 a)
{
#if defined(__SSE__)
    return __builtin_ia32_sqrtps(a);
#else
    return V4{std::sqrt(a[0]), std::sqrt(a[1]), std::sqrt(a[2]), std::sqrt(a[3])};
#endif
}

// The three products of a and b summed as Vector3f::dot sums them.
inline V4 dot(const V4 a[3], const V4 b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

constexpr int kMost = BatchShader::kMost;

// The hits being shaded, one array per quantity (lane l of the batch at index l), padded to
// a multiple of four with copies of the first.
struct Lanes {
    alignas(16) float n[3][kMost]; // the hit's normal, then the unit shading normal
    alignas(16) float d[3][kMost]; // the ray's direction and origin
    alignas(16) float o[3][kMost];
    alignas(16) float t[kMost];
    alignas(16) float diffuse[3][kMost];
    alignas(16) float specular[3][kMost];
    alignas(16) float r[3][kMost]; // the direction mirrored about the normal
    alignas(16) float color[3][kMost];
    alignas(16) float dir[3][kMost]; // toward the light at hand
    alignas(16) float light_color[3][kMost];
    alignas(16) float reflected[kMost]; // max0(r . dir)
    alignas(16) float shininess[kMost];
    const Material* material[kMost];
    bool texel[kMost];  // the diffuse colour is a texel
    int blocked[kMost]; // 1 where the light at hand does not reach (and on the padding)
    int at[kMost];      // the ray of the batch
};

inline V4 lane4(const float (&a)[kMost], int j)
{
    return load(a + j);
}

// a where b is not larger (std::max(a, b)), lane by lane.
inline V4 keepLarger(V4 a, V4 b)
{
    return a < b ? b : a;
}

inline V4 magnitude(V4 a)
{
    return (V4)((V4i)a & V4i{0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff});
}

// shadowOrigin of each lane's hit toward the light at hand (s.dir), four at a time through
// the same operations.
void shadowStarts(const Lanes& s, int lanes, float (&start)[3][kMost])
{
    for (int j = 0; j < lanes; j += 4) {
        const V4 t = lane4(s.t, j);
        V4 n[3], dir[3], p[3];
        V4 size = splat(0.0f);
        for (int i = 0; i < 3; ++i) {
            n[i] = lane4(s.n[i], j);
            dir[i] = lane4(s.dir[i], j);
            const V4 o = lane4(s.o[i], j), step = lane4(s.d[i], j) * t;
            p[i] = o + step;
            size = keepLarger(size, magnitude(o));
            size = keepLarger(size, magnitude(step));
            size = keepLarger(size, magnitude(p[i]));
        }
        const V4 offset = size * splat(0x1p-17f);
        const V4 side = dot(dir, n) >= splat(0.0f) ? offset : -offset;
        for (int i = 0; i < 3; ++i)
            store(start[i] + j, p[i] + n[i] * side);
    }
}

} // namespace

BatchShader::BatchShader(const Scene& scene, const RenderOptions& options,
                         const Occluders* occluders)
    : scene(scene), options(options), occluders(occluders)
{
    for (int k = 0; k < scene.getNumLights(); ++k) {
        LightData data{scene.getLight(k), Kind::Other,    Vector3f(0.0f),
                       Vector3f(0.0f),    Vector3f(0.0f), false};
        Vector3f at;
        data.positioned = data.light->getPosition(at);
        data.position = at;
        if (const auto* directional = dynamic_cast<const DirectionalLight*>(data.light)) {
            // The same at every point: asked once.
            float distance = 0.0f;
            data.kind = Kind::Directional;
            directional->getIllumination(Vector3f(0.0f), data.dir, data.color, distance);
        } else if (const auto* point = dynamic_cast<const PointLight*>(data.light)) {
            data.kind = Kind::Point;
            data.position = point->getPosition();
            data.color = point->getColor();
        }
        lights.push_back(data);
    }
}

int BatchShader::shade(const Ray* rays, const Hit* hits, int count, Vector3f* colors,
                       Vector3f* normals) const
{
    Lanes s;
    // The hits with a material, one lane each; the others show the background.
    int m = 0;
    bool uniform = true, textured = false;
    for (int k = 0; k < count; ++k) {
        const Hit& hit = hits[k];
        const Material* material = hit.getMaterial();
        if (material == nullptr) {
            colors[k] = scene.getBackgroundColor();
            if (normals) normals[k] = Vector3f(0.0f, 0.0f, 0.0f);
            continue;
        }
        const Vector3f& n = hit.getNormal();
        const Vector3f& d = rays[k].getDirection();
        const Vector3f& o = rays[k].getOrigin();
        for (int i = 0; i < 3; ++i) {
            s.n[i][m] = n[i];
            s.d[i][m] = d[i];
            s.o[i][m] = o[i];
        }
        s.t[m] = hit.getT();
        s.at[m] = k;
        s.material[m] = material;
        // The texel under the hit's texture coordinate, where there is one.
        s.texel[m] = hit.has_tex && material->texture.valid();
        if (s.texel[m]) {
            const Vector3f texel = material->texture(hit.tex_coord.x(), hit.tex_coord.y());
            for (int i = 0; i < 3; ++i)
                s.diffuse[i][m] = texel[i];
            textured = true;
        }
        uniform = uniform && material == s.material[0];
        // Turning the normal changes no absolute value.
        if (normals) normals[k] = Vector3f(std::fabs(n[0]), std::fabs(n[1]), std::fabs(n[2]));
        ++m;
    }
    if (m == 0) return 0;
    const int lanes = (m + 3) & ~3;
    for (int l = m; l < lanes; ++l) {
        for (int i = 0; i < 3; ++i) {
            s.n[i][l] = s.n[i][0];
            s.d[i][l] = s.d[i][0];
            s.o[i][l] = s.o[i][0];
        }
        s.t[l] = s.t[0];
        s.material[l] = s.material[0];
        s.texel[l] = false;
    }
    // Each lane's material constants: four lanes a store where every hit has the same
    // material without a texel.
    if (uniform && !textured) {
        const Material& material = *s.material[0];
        for (int j = 0; j < lanes; j += 4) {
            for (int i = 0; i < 3; ++i) {
                store(s.diffuse[i] + j, splat(material.diffuse_color[i]));
                store(s.specular[i] + j, splat(material.specular_color[i]));
            }
            store(s.shininess + j, splat(material.shininess));
        }
    } else {
        for (int l = 0; l < lanes; ++l) {
            const Material& material = *s.material[l];
            for (int i = 0; i < 3; ++i) {
                if (!s.texel[l]) s.diffuse[i][l] = material.diffuse_color[i];
                s.specular[i][l] = material.specular_color[i];
            }
            s.shininess[l] = material.shininess;
        }
    }

    // The unit shading normal (turned toward the viewer first with two-sided shading), the
    // ambient term and the mirrored direction, which no light changes.
    const Vector3f& ambient = scene.getAmbientLight();
    for (int j = 0; j < lanes; j += 4) {
        V4 sn[3], d[3];
        for (int i = 0; i < 3; ++i) {
            sn[i] = lane4(s.n[i], j);
            d[i] = lane4(s.d[i], j);
        }
        if (options.two_sided) {
            const auto away = dot(sn, d) > splat(0.0f);
            for (int i = 0; i < 3; ++i)
                sn[i] = away ? -sn[i] : sn[i];
        }
        const V4 norm = squareRoot(dot(sn, sn));
        V4 n[3];
        for (int i = 0; i < 3; ++i) {
            n[i] = sn[i] / norm;
            store(s.n[i] + j, n[i]);
            store(s.color[i] + j, splat(ambient[i]) * lane4(s.diffuse[i], j));
        }
        const V4 twice = splat(2.0f) * dot(d, n);
        for (int i = 0; i < 3; ++i)
            store(s.r[i] + j, d[i] - twice * n[i]);
    }

    // Each light's diffuse and specular terms, where it reaches the hit; no falloff.
    for (const LightData& light : lights) {
        // The direction toward the light and the colour arriving from it.
        if (light.kind == Kind::Directional) {
            for (int i = 0; i < 3; ++i)
                for (int l = 0; l < lanes; ++l) {
                    s.dir[i][l] = light.dir[i];
                    s.light_color[i][l] = light.color[i];
                }
        } else if (light.kind == Kind::Point) {
            for (int j = 0; j < lanes; j += 4) {
                const V4 t = lane4(s.t, j);
                V4 to[3];
                for (int i = 0; i < 3; ++i)
                    to[i] = splat(light.position[i]) - (lane4(s.o[i], j) + lane4(s.d[i], j) * t);
                const V4 length = squareRoot(dot(to, to));
                const auto reached = length > splat(0.0f);
                for (int i = 0; i < 3; ++i) {
                    store(s.dir[i] + j, reached ? to[i] / length : splat(0.0f));
                    store(s.light_color[i] + j, splat(light.color[i]));
                }
            }
        } else {
            for (int l = 0; l < lanes; ++l) {
                const float t = s.t[l];
                const Vector3f p = Vector3f(s.o[0][l], s.o[1][l], s.o[2][l]) +
                                   Vector3f(s.d[0][l], s.d[1][l], s.d[2][l]) * t;
                Vector3f dir(0.0f, 0.0f, 0.0f), color(0.0f, 0.0f, 0.0f);
                float distance = t;
                light.light->getIllumination(p, dir, color, distance);
                for (int i = 0; i < 3; ++i) {
                    s.dir[i][l] = dir[i];
                    s.light_color[i][l] = color[i];
                }
            }
        }

        // Whether something lies between the hit and the light.
        for (int l = 0; l < lanes; ++l)
            s.blocked[l] = l >= m;
        if (options.shadows) {
            // Toward a light with a position the segments are cast from the light to the
            // shadow rays' starts (t from 0 to 1), so all of them share one origin, and go to
            // the scene together.
            const Vector3f& at = light.position;
            alignas(16) float start[3][kMost];
            shadowStarts(s, lanes, start);
            std::vector<Ray> segments;
            segments.reserve(std::size_t(m));
            for (int l = 0; l < m; ++l) {
                const Vector3f from(start[0][l], start[1][l], start[2][l]);
                if (light.positioned)
                    segments.emplace_back(at, from - at);
                else
                    s.blocked[l] = occluders->occluded(
                        Ray(from, Vector3f(s.dir[0][l], s.dir[1][l], s.dir[2][l])), 0.0f,
                        light.light->reachFrom(from), Mesh::Shared::Direction);
            }
            if (light.positioned) {
                bool blocked[kMost];
                occluders->occludedFromOrigin(segments.data(), m, 0.0f, 1.0f, blocked);
                for (int l = 0; l < m; ++l)
                    s.blocked[l] = blocked[l];
            }
        }

        // The diffuse term, and the specular factor's base.
        V4 diffuse[kMost / 4][3];
        for (int j = 0; j < lanes; j += 4) {
            V4 n[3], dir[3], r[3];
            for (int i = 0; i < 3; ++i) {
                n[i] = lane4(s.n[i], j);
                dir[i] = lane4(s.dir[i], j);
                r[i] = lane4(s.r[i], j);
            }
            const V4 facing = max0(dot(dir, n));
            for (int i = 0; i < 3; ++i)
                diffuse[j / 4][i] = (lane4(s.light_color[i], j) * lane4(s.diffuse[i], j)) * facing;
            store(s.reflected + j, max0(dot(r, dir)));
        }
        // The float power, the same library call as ever, where it can matter: by the C
        // library's own rules any base to the power 0 is 1, and +0 to a positive power is +0.
        alignas(16) float power[kMost];
        for (int l = 0; l < lanes; ++l) {
            const float base = s.reflected[l], exponent = s.shininess[l];
            if (s.blocked[l])
                power[l] = 0.0f;
            else if (exponent == 0.0f)
                power[l] = 1.0f;
            else if (!(base > 0.0f) && exponent > 0.0f)
                power[l] = 0.0f;
            else
                power[l] = powf(base, exponent);
        }
        for (int j = 0; j < lanes; j += 4) {
            const V4 sp = load(power + j);
            const V4i lit = V4i{s.blocked[j], s.blocked[j + 1], s.blocked[j + 2],
                                s.blocked[j + 3]} == V4i{0, 0, 0, 0};
            for (int i = 0; i < 3; ++i) {
                const V4 specular = (lane4(s.specular[i], j) * lane4(s.light_color[i], j)) * sp;
                const V4 before = lane4(s.color[i], j);
                const V4 sum = before + (diffuse[j / 4][i] + specular);
                store(s.color[i] + j, lit ? sum : before);
            }
        }
    }

    for (int l = 0; l < m; ++l)
        colors[s.at[l]] = Vector3f(s.color[0][l], s.color[1][l], s.color[2][l]);
    return m;
}
