#pragma once

#include "Vector3f.h"
#include "texture.h"

// Phong surface constants and an optional texture that supplies the diffuse colour per hit.
// Shading reads the texel for each hit and never writes the material: it stays as read
// while any number of threads render.
class Material {
  public:
    Material(const Vector3f& diffuse_color, const Vector3f& specular_color, float shininess)
        : diffuse_color(diffuse_color), specular_color(specular_color), shininess(shininess)
    {
    }
    virtual ~Material() = default;

    Material(const Material&) = delete;
    Material& operator=(const Material&) = delete;

    virtual Vector3f getDiffuseColor() const { return diffuse_color; }

    Vector3f diffuse_color;
    Vector3f specular_color;
    float shininess;
    Texture texture; // empty unless the scene names a texture file
};
