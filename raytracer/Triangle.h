#pragma once

#include "Matrix3f.h"
#include "Object3D.h"
#include "Vector2f.h"
#include "Vector3f.h"

// The ray-triangle test shared by Triangle and Mesh (and anything that later indexes mesh
// faces), so that they all run exactly the same arithmetic. Corners a, b, c carry the
// normals na, nb, nc; texCoords points to three corner texture coordinates or is null.
//
// Solves a + beta (b - a) + gamma (c - a) = o + t d for (beta, gamma, t) with the inverse of
// the 3x3 system. A ray parallel to the triangle makes the system singular; the resulting
// infinities and NaNs fail the range tests below. A hit at exactly h.t is accepted, so of two
// triangles at the same distance the later one wins.
inline bool intersectTriangle(const Vector3f& a, const Vector3f& b, const Vector3f& c,
                              const Vector3f& na, const Vector3f& nb, const Vector3f& nc,
                              const Vector2f* texCoords, Material* material, const Ray& r, Hit& h,
                              float tmin)
{
    const Vector3f& d = r.getDirection();

    // Barycentric coordinates and the ray parameter.
    Matrix3f m(a - b, a - c, d, true);
    Vector3f x = m.inverse() * (a - r.getOrigin());
    float beta = x[0];
    float gamma = x[1];
    float t = x[2];
    if (!(beta >= 0 && gamma >= 0 && beta + gamma <= 1)) return false;
    if (!(t >= tmin && t <= h.t)) return false;

    // Interpolated normal; one perpendicular to the ray (or zero) records nothing.
    float alpha = 1 - beta - gamma;
    Vector3f n = alpha * na + beta * nb + gamma * nc;
    if (Vector3f::dot(n, d) == 0) return false;

    h.set(t, material, n / n.abs());
    if (texCoords) h.setTexCoord(alpha * texCoords[0] + beta * texCoords[1] + gamma * texCoords[2]);
    return true;
}

class Triangle : public Object3D {
  public:
    // All three corner normals start as the face normal, the texture coordinates as (0, 0).
    Triangle(const Vector3f& a, const Vector3f& b, const Vector3f& c, Material* m)
        : Object3D(m), vertices{a, b, c}
    {
        Vector3f n = Vector3f::cross(b - a, c - b).normalized();
        normals[0] = normals[1] = normals[2] = n;
    }

    bool intersect(const Ray& r, Hit& h, float tmin) override
    {
        return intersectTriangle(vertices[0], vertices[1], vertices[2], normals[0], normals[1],
                                 normals[2], has_tex ? tex_coords : nullptr, material, r, h, tmin);
    }

    // A mesh overwrites these with its vertex normals and texture coordinates.
    bool has_tex = false;
    Vector3f normals[3];
    Vector2f tex_coords[3] = {Vector2f(0, 0), Vector2f(0, 0), Vector2f(0, 0)};
    Vector3f vertices[3];
};
