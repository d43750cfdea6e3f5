/*
 * Builds rotation matrices from an angle about a coordinate axis, an angle about a free axis or a
 * quaternion, and prints a matrix row by row.
 */
#include "Matrix3f.h"

#include <cmath>
#include <cstdio>

#include "Quat4f.h"

void Matrix3f::print() const
{
    const Matrix3f& m = *this;
    std::printf("[ %.4f %.4f %.4f ]\n[ %.4f %.4f %.4f ]\n[ %.4f %.4f %.4f ]\n", m(0, 0), m(0, 1),
                m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2));
}

Matrix3f Matrix3f::rotateX(float radians)
{
    float c = std::cos(radians);
    float s = std::sin(radians);
    return Matrix3f(1, 0, 0, 0, c, -s, 0, s, c);
}

Matrix3f Matrix3f::rotateY(float radians)
{
    float c = std::cos(radians);
    float s = std::sin(radians);
    return Matrix3f(c, 0, s, 0, 1, 0, -s, 0, c);
}

Matrix3f Matrix3f::rotateZ(float radians)
{
    float c = std::cos(radians);
    float s = std::sin(radians);
    return Matrix3f(c, -s, 0, s, c, 0, 0, 0, 1);
}

Matrix3f Matrix3f::rotation(const Vector3f& axis, float radians)
{
    Vector3f n = axis.normalized();
    float x = n.x();
    float y = n.y();
    float z = n.z();
    float co = std::cos(radians);
    float si = std::sin(radians);
    // With unit n the result is co * I + k * n n^T + si * [n]x, [n]x being the cross-product
    // matrix. For n = (0, 0, 1) it reduces to rotateZ, as k + co is 1.
    float k = 1.0f - co;

    return Matrix3f(x * x * k + co, x * y * k - z * si, x * z * k + y * si, x * y * k + z * si,
                    y * y * k + co, y * z * k - x * si, x * z * k - y * si, y * z * k + x * si,
                    z * z * k + co);
}

Matrix3f Matrix3f::rotation(const Quat4f& rq)
{
    // The formula below gives a rotation only for unit length. Each term multiplies two
    // components, so q and -q yield the same matrix.
    Quat4f q = rq.normalized();
    float w = q.w();
    float x = q.x();
    float y = q.y();
    float z = q.z();

    return Matrix3f(1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y - z * w), 2.0f * (x * z + y * w),
                    2.0f * (x * y + z * w), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z - w * x),
                    2.0f * (x * z - y * w), 2.0f * (y * z + w * x), 1.0f - 2.0f * (x * x + y * y));
}
