#include "Renderer.h"

#include <cmath>

#include "Camera.h"
#include "Group.h"
#include "Hit.h"
#include "Image.h"
#include "Light.h"
#include "Material.h"
#include "Ray.h"
#include "SceneParser.h"
#include "Stop.h"

namespace {

// a if it is positive, else 0; a NaN also gives 0.
float max0(float a) { return 0.0f < a ? a : 0.0f; }

Vector3f absolute(const Vector3f& v)
{
    return Vector3f(std::fabs(v.x()), std::fabs(v.y()), std::fabs(v.z()));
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

}  // namespace

float clampedDepth(float depth, float near, float far)
{
    if (depth < near) return 1.0f;
    if (depth > far) return 0.0f;
    return (far - depth) / (far - near);
}

Vector2f pixelToCamera(int i, int j, int width, int height)
{
    const float x = width > 1 ? (static_cast<float>(i) / static_cast<float>(width - 1)) * 2.0f - 1.0f
                              : 0.0f;
    const float y = height > 1 ? (static_cast<float>(j) / static_cast<float>(height - 1)) * 2.0f - 1.0f
                               : 0.0f;
    return Vector2f(x, y);
}

Vector3f shadeHit(const SceneParser& scene, const Ray& ray, const Hit& hit)
{
    const Material& material = *hit.getMaterial();
    const Vector3f diffuse_color = diffuseAt(material, hit);
    const Vector3f d = ray.getDirection();
    const float t = hit.getT();

    // Ambient term.
    Vector3f color = scene.getAmbientLight() * diffuse_color;

    // Diffuse and specular term of every light; no shadows, no falloff.
    for (int k = 0; k < scene.getNumLights(); ++k) {
        const Vector3f p = ray.getOrigin() + d * t;
        Vector3f dir(0.0f, 0.0f, 0.0f);
        Vector3f light_color(0.0f, 0.0f, 0.0f);
        float distance = t;
        scene.getLight(k)->getIllumination(p, dir, light_color, distance);

        const Vector3f n = hit.getNormal().normalized();
        const Vector3f diffuse = (light_color * diffuse_color) * max0(Vector3f::dot(dir, n));
        const Vector3f r = d - 2.0f * Vector3f::dot(d, n) * n;
        const float s = powf(max0(Vector3f::dot(r, dir)), material.shininess);  // float power
        color = color + (diffuse + (material.specular_color * light_color) * s);
    }
    return color;
}

void renderScene(const SceneParser& scene, float near, float far, Image& color, Image& depth,
                 Image& normals, const std::function<void(int done, int rows)>& progress)
{
    Camera* camera = scene.getCamera();
    Group* root = scene.getGroup();
    if (camera == nullptr) stop("The scene has no PerspectiveCamera section; nothing to render");
    if (root == nullptr) stop("The scene has no top-level Group section; nothing to render");

    const int width = color.Width();
    const int height = color.Height();
    const float tmin = camera->getTMin();
    for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i) {
            // Primary ray and its nearest hit; a hit without a material shows the background.
            const Ray ray = camera->generateRay(pixelToCamera(i, j, width, height));
            Hit hit;
            root->intersect(ray, hit, tmin);

            Vector3f pixel_color = scene.getBackgroundColor();
            Vector3f normal_color(0.0f, 0.0f, 0.0f);
            if (hit.getMaterial() != nullptr) {
                pixel_color = shadeHit(scene, ray, hit);
                normal_color = absolute(hit.getNormal());
            }
            const float dv = clampedDepth(hit.getT(), near, far);

            depth.SetPixel(i, j, Vector3f(dv, dv, dv));
            color.SetPixel(i, j, pixel_color);
            normals.SetPixel(i, j, normal_color);
        }
        if (progress) progress(j + 1, height);
    }
}
