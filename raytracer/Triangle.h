#pragma once

#include "Object3D.h"
#include "TriangleSolve.h"
#include "Vector2f.h"
#include "Vector3f.h"

// The ray-triangle test shared by Triangle and Mesh (and the mesh hierarchy, through the
// same solve), so that they all run exactly the same arithmetic. Corners a, b, c carry the
// normals na, nb, nc; texCoords points to three corner texture coordinates or is null.
//
// What the triangle test records once its solve x is accepted (t within [tmin, h.t]): the
// hit with the normal interpolated from the corners' (one perpendicular to the ray, or zero,
// records nothing) and the interpolated texture coordinate.
inline bool recordTriangleHit(const TriangleSolution<float>& x, const Vector3f& na,
                              const Vector3f& nb, const Vector3f& nc, const Vector2f* texCoords,
                              const Material* material, const Vector3f& d, Hit& h)
{
    const float beta = x.beta;
    const float gamma = x.gamma;
    float alpha = 1 - beta - gamma;
    Vector3f n = alpha * na + beta * nb + gamma * nc;
    if (Vector3f::dot(n, d) == 0) return false;

    h.set(x.t, material, n / n.abs());
    if (texCoords) h.setTexCoord(alpha * texCoords[0] + beta * texCoords[1] + gamma * texCoords[2]);
    return true;
}

// Solves a + beta (b - a) + gamma (c - a) = o + t d for (beta, gamma, t) (see
// TriangleSolve.h). A hit at exactly h.t is accepted, so of two triangles at the same
// distance the later one wins.
inline bool intersectTriangle(const Vector3f& a, const Vector3f& b, const Vector3f& c,
                              const Vector3f& na, const Vector3f& nb, const Vector3f& nc,
                              const Vector2f* texCoords, const Material* material, const Ray& r,
                              Hit& h, float tmin)
{
    const Vector3f& d = r.getDirection();

    // Barycentric coordinates and the ray parameter.
    const Vector3f e1 = a - b;
    const Vector3f e2 = a - c;
    const Vector3f q = a - r.getOrigin();
    const TriangleSolution<float> x = solveTriangle(&e1[0], &e2[0], &d[0], &q[0]);
    if (!solutionAccepted(x, tmin, h.t)) return false;
    return recordTriangleHit(x, na, nb, nc, texCoords, material, d, h);
}

class Triangle : public Object3D {
  public:
    // All three corner normals start as the face normal, the texture coordinates as (0, 0).
    Triangle(const Vector3f& a, const Vector3f& b, const Vector3f& c, const Material* m)
        : Object3D(m), vertices{a, b, c}
    {
        Vector3f n = Vector3f::cross(b - a, c - b).normalized();
        normals[0] = normals[1] = normals[2] = n;
    }

    bool intersect(const Ray& r, Hit& h, float tmin) const override
    {
        return intersectTriangle(vertices[0], vertices[1], vertices[2], normals[0], normals[1],
                                 normals[2], has_tex ? tex_coords : nullptr, material, r, h, tmin);
    }

    // Corner normals (each the face normal as built) and, when has_tex, corner texture
    // coordinates. A scene file sets neither; code that builds triangles itself may.
    bool has_tex = false;
    Vector3f normals[3];
    Vector2f tex_coords[3] = {Vector2f(0, 0), Vector2f(0, 0), Vector2f(0, 0)};
    Vector3f vertices[3];
};
