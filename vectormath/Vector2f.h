/*
 * Implements a two-float value type whose arithmetic is inline and works component by component.
 * Accessors hand out references to or copies of the elements of one array, swizzles build new
 * vectors, and the free operators at the end return fresh values. The float-pointer conversions
 * expose the same array to code that wants raw floats. No method checks an index, a length or a
 * divisor, so those conditions rest with the caller.
 */
#pragma once

#include <cmath>

#include "FloatEvaluation.h"

// A forward declaration suffices for the return type of cross(); including Vector3f.h here would
// be circular, since that header needs the complete Vector2f.
class Vector3f;

// Two packed floats (x, y): texture coordinates, image positions, 2-D directions.
class Vector2f {
  public:
    static const Vector2f ZERO;
    static const Vector2f UP;
    static const Vector2f RIGHT;

    // Serves as default constructor, giving (0, 0), and as an implicit conversion: a lone float
    // passed as a Vector2f becomes (f, f).
    constexpr Vector2f(float f = 0) : m_elements{f, f} {}
    constexpr Vector2f(float x, float y) : m_elements{x, y} {}

    constexpr const float& operator[](int i) const { return m_elements[i]; }
    float& operator[](int i) { return m_elements[i]; }

    float& x() { return m_elements[0]; }
    float& y() { return m_elements[1]; }
    constexpr float x() const { return m_elements[0]; }
    constexpr float y() const { return m_elements[1]; }

    Vector2f xy() const { return *this; }
    Vector2f yx() const { return Vector2f(m_elements[1], m_elements[0]); }
    Vector2f xx() const { return Vector2f(m_elements[0], m_elements[0]); }
    Vector2f yy() const { return Vector2f(m_elements[1], m_elements[1]); }

    // Quarter turn counter-clockwise.
    Vector2f normal() const { return Vector2f(-m_elements[1], m_elements[0]); }

    float abs() const { return std::sqrt(absSquared()); }
    float absSquared() const
    {
        return m_elements[0] * m_elements[0] + m_elements[1] * m_elements[1];
    }

    // Divides by the length as computed: a zero vector becomes NaN.
    void normalize()
    {
        // Taken once, before either component changes: (3, 4) has norm 5 and becomes (0.6, 0.8).
        float norm = abs();
        m_elements[0] /= norm;
        m_elements[1] /= norm;
    }
    Vector2f normalized() const
    {
        float norm = abs();
        return Vector2f(m_elements[0] / norm, m_elements[1] / norm);
    }

    void negate()
    {
        m_elements[0] = -m_elements[0];
        m_elements[1] = -m_elements[1];
    }

    operator const float*() const { return m_elements; }
    operator float*() { return m_elements; }

    void print() const;

    Vector2f& operator+=(const Vector2f& v)
    {
        // Each component is read before it is written, so v += v doubles v.
        m_elements[0] += v.m_elements[0];
        m_elements[1] += v.m_elements[1];
        return *this;
    }
    Vector2f& operator-=(const Vector2f& v)
    {
        m_elements[0] -= v.m_elements[0];
        m_elements[1] -= v.m_elements[1];
        return *this;
    }
    Vector2f& operator*=(float f)
    {
        m_elements[0] *= f;
        m_elements[1] *= f;
        return *this;
    }

    static float dot(const Vector2f& v0, const Vector2f& v1)
    {
        return v0[0] * v1[0] + v0[1] * v1[1];
    }

    // The z axis component of the 3-D cross product of (v0, 0) and (v1, 0).
    static Vector3f cross(const Vector2f& v0, const Vector2f& v1);

    // t is not clamped: values outside [0, 1] extrapolate.
    static Vector2f lerp(const Vector2f& v0, const Vector2f& v1, float alpha)
    {
        // Gives v0 at alpha 0; at alpha 1 rounding can miss v1 slightly. From 2 to 6, alpha 0.25
        // gives 4 * 0.25 + 2 = 3.
        return Vector2f((v1[0] - v0[0]) * alpha + v0[0], (v1[1] - v0[1]) * alpha + v0[1]);
    }

  private:
    float m_elements[2];
};

inline Vector2f operator+(const Vector2f& v0, const Vector2f& v1)
{
    return Vector2f(v0[0] + v1[0], v0[1] + v1[1]);
}
// Without this overload, the float-pointer conversions would turn v0 - v1 into a pointer
// difference.
inline Vector2f operator-(const Vector2f& v0, const Vector2f& v1)
{
    return Vector2f(v0[0] - v1[0], v0[1] - v1[1]);
}
inline Vector2f operator*(const Vector2f& v0, const Vector2f& v1)
{
    return Vector2f(v0[0] * v1[0], v0[1] * v1[1]);
}
inline Vector2f operator/(const Vector2f& v0, const Vector2f& v1)
{
    return Vector2f(v0[0] / v1[0], v0[1] / v1[1]);
}
inline Vector2f operator-(const Vector2f& v)
{
    return Vector2f(-v[0], -v[1]);
}
inline Vector2f operator*(float f, const Vector2f& v)
{
    return Vector2f(f * v[0], f * v[1]);
}
inline Vector2f operator*(const Vector2f& v, float f)
{
    return Vector2f(v[0] * f, v[1] * f);
}
inline Vector2f operator/(const Vector2f& v, float f)
{
    return Vector2f(v[0] / f, v[1] / f);
}
inline bool operator==(const Vector2f& v0, const Vector2f& v1)
{
    // Exact comparison: 0 equals -0, and a vector holding NaN differs even from itself.
    return v0[0] == v1[0] && v0[1] == v1[1];
}
inline bool operator!=(const Vector2f& v0, const Vector2f& v1)
{
    return !(v0 == v1);
}
