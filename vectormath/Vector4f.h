/*
 * Implements a four-float value type with inline componentwise arithmetic, built from floats,
 * shorter vectors or a raw float pointer. Swizzles copy components out in the order their names
 * spell, so writing to a result leaves the source vector alone. Arithmetic, dot(), lerp() and
 * normalize() treat w like the other three; homogenize() and homogenized() instead use it as a
 * divisor. There are no compound assignments here, unlike in the shorter vectors, so an update is
 * written as v = v + d.
 */
#pragma once

#include <cmath>
#include <type_traits>

#include "Vector2f.h"
#include "Vector3f.h"

// Four packed floats (x, y, z, w): homogeneous coordinates and RGBA colours.
class Vector4f {
  public:
    constexpr Vector4f(float f = 0) : m_elements{f, f, f, f} {}
    constexpr Vector4f(float x, float y, float z, float w) : m_elements{x, y, z, w} {}

    // Reads four packed floats. A template so that the literal 0 still selects the
    // fill constructor instead of being taken for a null pointer, and so that no
    // vector sneaks in through its own float-pointer conversion.
    template <typename P, typename = std::enable_if_t<std::is_pointer<P>::value &&
                                                      std::is_convertible<P, const float*>::value>>
    Vector4f(P p) : m_elements{p[0], p[1], p[2], p[3]}
    {
    }

    constexpr Vector4f(const Vector2f& xy, float z, float w) : m_elements{xy.x(), xy.y(), z, w} {}
    constexpr Vector4f(float x, const Vector2f& yz, float w) : m_elements{x, yz.x(), yz.y(), w} {}
    constexpr Vector4f(float x, float y, const Vector2f& zw) : m_elements{x, y, zw.x(), zw.y()} {}
    constexpr Vector4f(const Vector2f& xy, const Vector2f& zw)
        : m_elements{xy.x(), xy.y(), zw.x(), zw.y()}
    {
    }
    // The w given here decides what homogenize() does later: with 1 the components keep their
    // values, with 0 nothing is divided.
    constexpr Vector4f(const Vector3f& xyz, float w) : m_elements{xyz.x(), xyz.y(), xyz.z(), w} {}
    constexpr Vector4f(float x, const Vector3f& yzw) : m_elements{x, yzw.x(), yzw.y(), yzw.z()} {}

    constexpr const float& operator[](int i) const { return m_elements[i]; }
    // i must be 0 to 3, with w at 3; it is not checked.
    float& operator[](int i) { return m_elements[i]; }

    float& x() { return m_elements[0]; }
    float& y() { return m_elements[1]; }
    float& z() { return m_elements[2]; }
    float& w() { return m_elements[3]; }
    constexpr float x() const { return m_elements[0]; }
    constexpr float y() const { return m_elements[1]; }
    constexpr float z() const { return m_elements[2]; }
    constexpr float w() const { return m_elements[3]; }

    Vector2f xy() const { return Vector2f(m_elements[0], m_elements[1]); }
    Vector2f yz() const { return Vector2f(m_elements[1], m_elements[2]); }
    Vector2f zw() const { return Vector2f(m_elements[2], m_elements[3]); }
    // Wraps round from the last component to the first: (1, 2, 3, 4) gives (4, 1).
    Vector2f wx() const { return Vector2f(m_elements[3], m_elements[0]); }

    Vector3f xyz() const { return Vector3f(m_elements[0], m_elements[1], m_elements[2]); }
    Vector3f yzw() const { return Vector3f(m_elements[1], m_elements[2], m_elements[3]); }
    Vector3f zwx() const { return Vector3f(m_elements[2], m_elements[3], m_elements[0]); }
    Vector3f wxy() const { return Vector3f(m_elements[3], m_elements[0], m_elements[1]); }
    Vector3f xyw() const { return Vector3f(m_elements[0], m_elements[1], m_elements[3]); }
    Vector3f yzx() const { return Vector3f(m_elements[1], m_elements[2], m_elements[0]); }
    // Neither in storage order nor a cyclic run: (1, 2, 3, 4) gives (3, 4, 2).
    Vector3f zwy() const { return Vector3f(m_elements[2], m_elements[3], m_elements[1]); }
    Vector3f wxz() const { return Vector3f(m_elements[3], m_elements[0], m_elements[2]); }

    float abs() const { return std::sqrt(absSquared()); }
    float absSquared() const
    {
        return m_elements[0] * m_elements[0] + m_elements[1] * m_elements[1] +
               m_elements[2] * m_elements[2] + m_elements[3] * m_elements[3];
    }

    // Divides by the length as computed: a zero vector becomes NaN.
    void normalize()
    {
        // The length covers w as well: (1, 2, 2, 4) has norm 5 and becomes (0.2, 0.4, 0.4, 0.8).
        float norm = abs();
        m_elements[0] /= norm;
        m_elements[1] /= norm;
        m_elements[2] /= norm;
        m_elements[3] /= norm;
    }
    Vector4f normalized() const
    {
        Vector4f v(*this);
        v.normalize();
        return v;
    }

    // Points at infinity (w of either sign zero) are left alone.
    void homogenize()
    {
        if (m_elements[3] != 0) {
            // w is the divisor of all three lines, so it is overwritten only after them: (2, 4, 6,
            // 2) becomes (1, 2, 3, 1).
            m_elements[0] /= m_elements[3];
            m_elements[1] /= m_elements[3];
            m_elements[2] /= m_elements[3];
            m_elements[3] = 1;
        }
    }
    Vector4f homogenized() const
    {
        Vector4f v(*this);
        v.homogenize();
        return v;
    }

    void negate()
    {
        m_elements[0] = -m_elements[0];
        m_elements[1] = -m_elements[1];
        m_elements[2] = -m_elements[2];
        // Flipping w too keeps the projected point: (-2, -4, -6, -2) still homogenizes to (1, 2,
        // 3, 1).
        m_elements[3] = -m_elements[3];
    }

    // Points into this object, so the pointer is valid only while the vector lives; the four
    // floats are contiguous.
    operator const float*() const { return m_elements; }
    operator float*() { return m_elements; }

    void print() const;

    static float dot(const Vector4f& v0, const Vector4f& v1)
    {
        return v0[0] * v1[0] + v0[1] * v1[1] + v0[2] * v1[2] + v0[3] * v1[3];
    }

    // t is not clamped: values outside [0, 1] extrapolate.
    static Vector4f lerp(const Vector4f& v0, const Vector4f& v1, float alpha)
    {
        // w is blended like the rest, so the order of lerp and homogenize matters: halfway from
        // (0, 0, 0, 1) to (4, 0, 0, 2) is (2, 0, 0, 1.5), which homogenizes to x = 1.33, while
        // homogenizing first gives x = 1.
        return Vector4f((v1[0] - v0[0]) * alpha + v0[0], (v1[1] - v0[1]) * alpha + v0[1],
                        (v1[2] - v0[2]) * alpha + v0[2], (v1[3] - v0[3]) * alpha + v0[3]);
    }

  private:
    float m_elements[4];
};

inline Vector4f operator+(const Vector4f& v0, const Vector4f& v1)
{
    // w adds too: a point with w = 1 plus a direction with w = 0 keeps w at 1.
    return Vector4f(v0[0] + v1[0], v0[1] + v1[1], v0[2] + v1[2], v0[3] + v1[3]);
}
inline Vector4f operator-(const Vector4f& v0, const Vector4f& v1)
{
    return Vector4f(v0[0] - v1[0], v0[1] - v1[1], v0[2] - v1[2], v0[3] - v1[3]);
}
inline Vector4f operator*(const Vector4f& v0, const Vector4f& v1)
{
    return Vector4f(v0[0] * v1[0], v0[1] * v1[1], v0[2] * v1[2], v0[3] * v1[3]);
}
inline Vector4f operator/(const Vector4f& v0, const Vector4f& v1)
{
    return Vector4f(v0[0] / v1[0], v0[1] / v1[1], v0[2] / v1[2], v0[3] / v1[3]);
}
inline Vector4f operator-(const Vector4f& v)
{
    return Vector4f(-v[0], -v[1], -v[2], -v[3]);
}
inline Vector4f operator*(float f, const Vector4f& v)
{
    return Vector4f(f * v[0], f * v[1], f * v[2], f * v[3]);
}
inline Vector4f operator*(const Vector4f& v, float f)
{
    return Vector4f(v[0] * f, v[1] * f, v[2] * f, v[3] * f);
}
inline Vector4f operator/(const Vector4f& v, float f)
{
    return Vector4f(v[0] / f, v[1] / f, v[2] / f, v[3] / f);
}
inline bool operator==(const Vector4f& v0, const Vector4f& v1)
{
    // Compares stored values exactly, so (1, 2, 3, 1) and (2, 4, 6, 2) differ although they
    // homogenize alike.
    return v0[0] == v1[0] && v0[1] == v1[1] && v0[2] == v1[2] && v0[3] == v1[3];
}
inline bool operator!=(const Vector4f& v0, const Vector4f& v1)
{
    // Being the negation of ==, this is true whenever a component is NaN.
    return !(v0 == v1);
}
