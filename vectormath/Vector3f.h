/*
 * Implements a three-float value type with inline componentwise arithmetic, plus the dot and cross
 * products. It works with Vector2f both ways: constructors widen one with an extra float, while
 * two-letter swizzles and homogenized() narrow back to one. Mutating forms such as normalize()
 * change the vector in place, while normalized() and the free operators return new values. The
 * linear blend underlies cubicInterpolate(), which depends on it accepting weights beyond [0, 1].
 */
#pragma once

#include <cmath>

#include "Vector2f.h"

// Three packed floats (x, y, z): points, directions, normals and RGB colours.
class Vector3f {
  public:
    static const Vector3f ZERO;
    static const Vector3f UP;
    static const Vector3f RIGHT;
    // Points along -z, which with RIGHT = +x and UP = +y makes the axes right-handed: cross(RIGHT,
    // UP) is (0, 0, 1), the opposite of FORWARD.
    static const Vector3f FORWARD;

    constexpr Vector3f(float f = 0) : m_elements{f, f, f} {}
    constexpr Vector3f(float x, float y, float z) : m_elements{x, y, z} {}
    // Two bare floats fit this and the next constructor equally well, since either can turn into a
    // Vector2f, so Vector3f(1.0f, 2.0f) is ambiguous and does not compile.
    constexpr Vector3f(const Vector2f& xy, float z) : m_elements{xy.x(), xy.y(), z} {}
    constexpr Vector3f(float x, const Vector2f& yz) : m_elements{x, yz.x(), yz.y()} {}

    constexpr const float& operator[](int i) const { return m_elements[i]; }
    float& operator[](int i) { return m_elements[i]; }

    float& x() { return m_elements[0]; }
    float& y() { return m_elements[1]; }
    float& z() { return m_elements[2]; }
    constexpr float x() const { return m_elements[0]; }
    constexpr float y() const { return m_elements[1]; }
    constexpr float z() const { return m_elements[2]; }

    Vector2f xy() const { return Vector2f(m_elements[0], m_elements[1]); }
    Vector2f xz() const { return Vector2f(m_elements[0], m_elements[2]); }
    Vector2f yz() const { return Vector2f(m_elements[1], m_elements[2]); }

    Vector3f xyz() const { return *this; }
    // Cyclic shifts: (1, 2, 3) gives yzx (2, 3, 1) and zxy (3, 1, 2). In these terms cross(a, b)
    // is a.yzx() * b.zxy() - a.zxy() * b.yzx().
    Vector3f yzx() const { return Vector3f(m_elements[1], m_elements[2], m_elements[0]); }
    Vector3f zxy() const { return Vector3f(m_elements[2], m_elements[0], m_elements[1]); }

    float abs() const { return std::sqrt(absSquared()); }
    float absSquared() const
    {
        // The squares overflow to infinity once a component passes about 1.8e19, and normalizing
        // then turns the finite components into zeros.
        return m_elements[0] * m_elements[0] + m_elements[1] * m_elements[1] +
               m_elements[2] * m_elements[2];
    }

    // Divides by the length as computed: a zero vector becomes NaN.
    void normalize()
    {
        float norm = abs();
        m_elements[0] /= norm;
        m_elements[1] /= norm;
        m_elements[2] /= norm;
    }
    Vector3f normalized() const
    {
        float norm = abs();
        return Vector3f(m_elements[0] / norm, m_elements[1] / norm, m_elements[2] / norm);
    }

    // Projective division by z, which is not tested.
    Vector2f homogenized() const
    {
        // (4, 6, 2) becomes (2, 3). With z = 0 the quotients are infinite or NaN, whereas
        // Vector4f::homogenize() keeps its input when its divisor is zero.
        return Vector2f(m_elements[0] / m_elements[2], m_elements[1] / m_elements[2]);
    }

    void negate()
    {
        m_elements[0] = -m_elements[0];
        m_elements[1] = -m_elements[1];
        m_elements[2] = -m_elements[2];
    }

    operator const float*() const { return m_elements; }
    operator float*() { return m_elements; }

    void print() const;

    Vector3f& operator+=(const Vector3f& v)
    {
        m_elements[0] += v.m_elements[0];
        m_elements[1] += v.m_elements[1];
        m_elements[2] += v.m_elements[2];
        return *this;
    }
    Vector3f& operator-=(const Vector3f& v)
    {
        m_elements[0] -= v.m_elements[0];
        m_elements[1] -= v.m_elements[1];
        m_elements[2] -= v.m_elements[2];
        return *this;
    }
    Vector3f& operator*=(float f)
    {
        m_elements[0] *= f;
        m_elements[1] *= f;
        m_elements[2] *= f;
        return *this;
    }

    static float dot(const Vector3f& v0, const Vector3f& v1)
    {
        return v0[0] * v1[0] + v0[1] * v1[1] + v0[2] * v1[2];
    }

    static Vector3f cross(const Vector3f& v0, const Vector3f& v1)
    {
        // Perpendicular to both inputs by the right-hand rule; swapping them flips the sign, and
        // parallel inputs give zero up to rounding.
        return Vector3f(v0[1] * v1[2] - v0[2] * v1[1], v0[2] * v1[0] - v0[0] * v1[2],
                        v0[0] * v1[1] - v0[1] * v1[0]);
    }

    // t is not clamped: values outside [0, 1] extrapolate.
    static Vector3f lerp(const Vector3f& v0, const Vector3f& v1, float alpha)
    {
        // cubicInterpolate() at t = 0.5 calls this with alpha 1.5 for p0 and p1: from 2 to 4 that
        // gives 2 * 1.5 + 2 = 5.
        return Vector3f((v1[0] - v0[0]) * alpha + v0[0], (v1[1] - v0[1]) * alpha + v0[1],
                        (v1[2] - v0[2]) * alpha + v0[2]);
    }

    // Uniform Catmull-Rom segment from p1 (t = 0) to p2 (t = 1), built from six lerps.
    static Vector3f cubicInterpolate(const Vector3f& p0, const Vector3f& p1, const Vector3f& p2,
                                     const Vector3f& p3, float t);

  private:
    float m_elements[3];
};

inline Vector3f operator+(const Vector3f& v0, const Vector3f& v1)
{
    return Vector3f(v0[0] + v1[0], v0[1] + v1[1], v0[2] + v1[2]);
}
inline Vector3f operator-(const Vector3f& v0, const Vector3f& v1)
{
    return Vector3f(v0[0] - v1[0], v0[1] - v1[1], v0[2] - v1[2]);
}
inline Vector3f operator*(const Vector3f& v0, const Vector3f& v1)
{
    return Vector3f(v0[0] * v1[0], v0[1] * v1[1], v0[2] * v1[2]);
}
inline Vector3f operator/(const Vector3f& v0, const Vector3f& v1)
{
    return Vector3f(v0[0] / v1[0], v0[1] / v1[1], v0[2] / v1[2]);
}
inline Vector3f operator-(const Vector3f& v)
{
    return Vector3f(-v[0], -v[1], -v[2]);
}
inline Vector3f operator*(float f, const Vector3f& v)
{
    return Vector3f(f * v[0], f * v[1], f * v[2]);
}
inline Vector3f operator*(const Vector3f& v, float f)
{
    return Vector3f(v[0] * f, v[1] * f, v[2] * f);
}
// A zero f gives infinities, or NaN where the component is zero too.
inline Vector3f operator/(const Vector3f& v, float f)
{
    return Vector3f(v[0] / f, v[1] / f, v[2] / f);
}
inline bool operator==(const Vector3f& v0, const Vector3f& v1)
{
    return v0[0] == v1[0] && v0[1] == v1[1] && v0[2] == v1[2];
}
inline bool operator!=(const Vector3f& v0, const Vector3f& v1)
{
    return !(v0 == v1);
}
