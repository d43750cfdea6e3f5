/*
 * Builds 4x4 transforms for column vectors: rotations, a view matrix and projections. Rotations
 * are computed as 3x3 blocks by Matrix3f and widened here. The projections with a finite far plane
 * fill a zeroed matrix with their x, y and w entries, then leave row 2 to a depth helper shared by
 * both overloads of a kind.
 */
#include "Matrix4f.h"

#include <cmath>
#include <cstdio>

#include "Quat4f.h"

void Matrix4f::print() const
{
    const Matrix4f& m = *this;
    std::printf("[ %.4f %.4f %.4f %.4f ]\n[ %.4f %.4f %.4f %.4f ]\n"
                "[ %.4f %.4f %.4f %.4f ]\n[ %.4f %.4f %.4f %.4f ]\n",
                m(0, 0), m(0, 1), m(0, 2), m(0, 3), m(1, 0), m(1, 1), m(1, 2), m(1, 3), m(2, 0),
                m(2, 1), m(2, 2), m(2, 3), m(3, 0), m(3, 1), m(3, 2), m(3, 3));
}

namespace {
// A homogeneous transform whose upper-left block is the given linear map.
Matrix4f fromLinear(const Matrix3f& block)
{
    Matrix4f m;
    m.setSubmatrix3x3(0, 0, block);
    // The matrix starts as all zeros; without this 1 a transformed point would get w = 0.
    m(3, 3) = 1;
    return m;
}

// The depth rows of the projections: eye-space depths -zNear and -zFar go to -1 and +1 (the
// OpenGL range) or, with directX, to 0 and +1.
void setOrthographicDepth(Matrix4f& m, float zNear, float zFar, bool directX)
{
    // No divide by depth follows, so the mapping is linear. For zNear 1 and zFar 3 the OpenGL row
    // is -z - 2: z = -1 gives -1, z = -3 gives 1. Equal planes divide by zero.
    if (directX) {
        m(2, 2) = 1.0f / (zNear - zFar);
        m(2, 3) = zNear / (zNear - zFar);
    } else {
        m(2, 2) = 2.0f / (zNear - zFar);
        m(2, 3) = (zNear + zFar) / (zNear - zFar);
    }
}

void setPerspectiveDepth(Matrix4f& m, float zNear, float zFar, bool directX)
{
    // These entries count on row 3 setting w to -z. For zNear 1 and zFar 3 the OpenGL row is -2z -
    // 3: z = -3 gives 3, and dividing by w = 3 gives 1.
    if (directX) {
        m(2, 2) = zFar / (zNear - zFar);
        m(2, 3) = zNear * zFar / (zNear - zFar);
    } else {
        m(2, 2) = (zNear + zFar) / (zNear - zFar);
        m(2, 3) = 2.0f * zNear * zFar / (zNear - zFar);
    }
}
} // namespace

Matrix4f Matrix4f::rotateX(float radians)
{
    return fromLinear(Matrix3f::rotateX(radians));
}
Matrix4f Matrix4f::rotateY(float radians)
{
    return fromLinear(Matrix3f::rotateY(radians));
}
Matrix4f Matrix4f::rotateZ(float radians)
{
    return fromLinear(Matrix3f::rotateZ(radians));
}

Matrix4f Matrix4f::rotation(const Vector3f& axis, float radians)
{
    return fromLinear(Matrix3f::rotation(axis, radians));
}

Matrix4f Matrix4f::rotation(const Quat4f& q)
{
    return fromLinear(Matrix3f::rotation(q));
}

Matrix4f Matrix4f::randomRotation(float u0, float u1, float u2)
{
    return rotation(Quat4f::randomRotation(u0, u1, u2));
}

Matrix4f Matrix4f::lookAt(const Vector3f& eye, const Vector3f& center, const Vector3f& up)
{
    // The camera basis; up is taken as it is, neither normalised nor orthogonalised.
    Vector3f z = (eye - center).normalized();
    Vector3f y = up;
    Vector3f x = Vector3f::cross(y, z);

    // The false makes the vectors rows. With eye (0, 0, 5), center at the origin and up (0, 1, 0),
    // the z row ends in -5, so eye maps to the origin and center to (0, 0, -5).
    return Matrix4f(Vector4f(x, -Vector3f::dot(x, eye)), Vector4f(y, -Vector3f::dot(y, eye)),
                    Vector4f(z, -Vector3f::dot(z, eye)), Vector4f(0, 0, 0, 1), false);
}

Matrix4f Matrix4f::orthographicProjection(float width, float height, float zNear, float zFar,
                                          bool directX)
{
    Matrix4f m;
    m(0, 0) = 2.0f / width;
    // The volume starts at the origin and is not centred on it: x = 0 goes to -1 and x = width to
    // +1, likewise for y.
    m(0, 3) = -1;
    m(1, 1) = 2.0f / height;
    m(1, 3) = -1;
    m(3, 3) = 1;

    setOrthographicDepth(m, zNear, zFar, directX);
    return m;
}

Matrix4f Matrix4f::orthographicProjection(float left, float right, float bottom, float top,
                                          float zNear, float zFar, bool directX)
{
    Matrix4f m;
    m(0, 0) = 2.0f / (right - left);
    // The swapped denominator supplies the minus sign: left 2 and right 6 give scale 0.5 and
    // offset -2, so 2 goes to -1 and 6 to +1.
    m(0, 3) = (left + right) / (left - right);
    m(1, 1) = 2.0f / (top - bottom);
    m(1, 3) = (top + bottom) / (bottom - top);
    m(3, 3) = 1;

    setOrthographicDepth(m, zNear, zFar, directX);
    return m;
}

Matrix4f Matrix4f::perspectiveProjection(float left, float right, float bottom, float top,
                                         float zNear, float zFar, bool directX)
{
    Matrix4f m;
    m(0, 0) = 2.0f * zNear / (right - left);
    // The off-centre shift sits in column 2 so that it grows with depth and survives the divide by
    // w = -z.
    m(0, 2) = (left + right) / (right - left);
    m(1, 1) = 2.0f * zNear / (top - bottom);
    m(1, 2) = (bottom + top) / (top - bottom);
    m(3, 2) = -1;

    setPerspectiveDepth(m, zNear, zFar, directX);
    return m;
}

Matrix4f Matrix4f::perspectiveProjection(float fovYRadians, float aspect, float zNear, float zFar,
                                         bool directX)
{
    Matrix4f m;
    // A field of view of pi / 2 gives a scale of about 1; dividing by aspect (width over height)
    // then narrows x.
    float yScale = 1.0f / std::tan(0.5f * fovYRadians);
    m(0, 0) = yScale / aspect;
    m(1, 1) = yScale;
    m(3, 2) = -1;

    setPerspectiveDepth(m, zNear, zFar, directX);
    return m;
}

Matrix4f Matrix4f::infinitePerspectiveProjection(float left, float right, float bottom, float top,
                                                 float zNear, bool directX)
{
    Matrix4f m;
    m(0, 0) = 2.0f * zNear / (right - left);
    m(0, 2) = (left + right) / (right - left);
    m(1, 1) = 2.0f * zNear / (top - bottom);
    m(1, 2) = (bottom + top) / (top - bottom);
    m(3, 2) = -1;

    // The far plane taken to infinity.
    m(2, 2) = -1;
    // Limits of the setPerspectiveDepth entries as zFar grows; zNear still maps exactly as there.
    m(2, 3) = directX ? -zNear : -2.0f * zNear;
    return m;
}
