#pragma once

#include <cmath>

#include "Vector3f.h"
#include "Vector4f.h"

class Matrix3f;

// Quaternion w + x i + y j + z k, stored w, x, y, z. Nothing keeps it at unit length.
class Quat4f {
  public:
    static const Quat4f ZERO;
    static const Quat4f IDENTITY;

    constexpr Quat4f() : m_elements{0, 0, 0, 0} {}
    constexpr Quat4f(float w, float x, float y, float z) : m_elements{w, x, y, z} {}

    // The pure quaternion (0, v).
    constexpr Quat4f(const Vector3f& v) : m_elements{0, v.x(), v.y(), v.z()} {}

    // Component for component: the vector's x becomes w.
    constexpr Quat4f(const Vector4f& v) : m_elements{v[0], v[1], v[2], v[3]} {}

    constexpr const float& operator[](int i) const { return m_elements[i]; }
    float& operator[](int i) { return m_elements[i]; }

    constexpr float w() const { return m_elements[0]; }
    constexpr float x() const { return m_elements[1]; }
    constexpr float y() const { return m_elements[2]; }
    constexpr float z() const { return m_elements[3]; }

    Vector3f xyz() const { return Vector3f(m_elements[1], m_elements[2], m_elements[3]); }
    Vector4f wxyz() const
    {
        return Vector4f(m_elements[0], m_elements[1], m_elements[2], m_elements[3]);
    }

    float abs() const { return std::sqrt(absSquared()); }
    float absSquared() const
    {
        return m_elements[0] * m_elements[0] + m_elements[1] * m_elements[1] +
               m_elements[2] * m_elements[2] + m_elements[3] * m_elements[3];
    }

    // Scales by 1 / abs(): the zero quaternion becomes NaN.
    void normalize()
    {
        float reciprocalAbs = 1.0f / abs();
        m_elements[0] *= reciprocalAbs;
        m_elements[1] *= reciprocalAbs;
        m_elements[2] *= reciprocalAbs;
        m_elements[3] *= reciprocalAbs;
    }
    Quat4f normalized() const
    {
        Quat4f q(*this);
        q.normalize();
        return q;
    }

    void conjugate()
    {
        m_elements[1] = -m_elements[1];
        m_elements[2] = -m_elements[2];
        m_elements[3] = -m_elements[3];
    }
    Quat4f conjugated() const
    {
        return Quat4f(m_elements[0], -m_elements[1], -m_elements[2], -m_elements[3]);
    }

    // The conjugate scaled by 1 / absSquared().
    void invert()
    {
        float reciprocalAbsSquared = 1.0f / absSquared();
        m_elements[0] = m_elements[0] * reciprocalAbsSquared;
        m_elements[1] = -m_elements[1] * reciprocalAbsSquared;
        m_elements[2] = -m_elements[2] * reciprocalAbsSquared;
        m_elements[3] = -m_elements[3] * reciprocalAbsSquared;
    }
    Quat4f inverse() const
    {
        Quat4f q(*this);
        q.invert();
        return q;
    }

    // For a unit (cos t, sin t u): the pure quaternion (0, t u).
    Quat4f log() const;
    // For a pure (0, t u): (cos t, sin t u).
    Quat4f exp() const;

    // w = cos(radians / 2), vector part along axis (any nonzero length) scaled to sin(radians / 2).
    void setAxisAngle(float radians, const Vector3f& axis);

    // Stores 2 acos(w) in *radiansOut and returns the normalised vector part; assumes unit length.
    Vector3f getAxisAngle(float* radiansOut) const;

    void print() const;

    static float dot(const Quat4f& q0, const Quat4f& q1)
    {
        return q0.w() * q1.w() + q0.x() * q1.x() + q0.y() * q1.y() + q0.z() * q1.z();
    }

    // Componentwise interpolation, normalised.
    static Quat4f lerp(const Quat4f& q0, const Quat4f& q1, float alpha);

    // Spherical interpolation. With allowFlip it takes the shorter arc (towards -a when
    // dot(a, b) < 0); without it, the arc from a itself to b. For unit a and b the result is
    // of unit length, except where a and b are nearly parallel or antiparallel: there the
    // weights are linear and the result is not normalised.
    static Quat4f slerp(const Quat4f& a, const Quat4f& b, float t, bool allowFlip = true);

    // Spherical quadrangle interpolation between a and b with inner control points tanA and tanB.
    static Quat4f squad(const Quat4f& a, const Quat4f& tanA, const Quat4f& tanB, const Quat4f& b,
                        float t);

    // Spherical Catmull-Rom from q1 (t = 0) to q2 (t = 1), built from six slerps.
    static Quat4f cubicInterpolate(const Quat4f& q0, const Quat4f& q1, const Quat4f& q2,
                                   const Quat4f& q3, float t);

    // log of the normalised a^-1 b.
    static Quat4f logDifference(const Quat4f& a, const Quat4f& b);

    // The inner control point at center for squad.
    static Quat4f squadTangent(const Quat4f& before, const Quat4f& center, const Quat4f& after);

    static Quat4f fromRotationMatrix(const Matrix3f& m);

    // fromRotationMatrix of the matrix with columns x, y, z.
    static Quat4f fromRotatedBasis(const Vector3f& x, const Vector3f& y, const Vector3f& z);

    // Rotation by 2 pi u2 about the unit axis with z component u0 and azimuth 2 pi u1.
    static Quat4f randomRotation(float u0, float u1, float u2);

  private:
    float m_elements[4];
};

inline Quat4f operator+(const Quat4f& q0, const Quat4f& q1)
{
    return Quat4f(q0.w() + q1.w(), q0.x() + q1.x(), q0.y() + q1.y(), q0.z() + q1.z());
}

inline Quat4f operator-(const Quat4f& q0, const Quat4f& q1)
{
    return Quat4f(q0.w() - q1.w(), q0.x() - q1.x(), q0.y() - q1.y(), q0.z() - q1.z());
}

// Hamilton product: i j = k.
inline Quat4f operator*(const Quat4f& q0, const Quat4f& q1)
{
    return Quat4f(q0.w() * q1.w() - q0.x() * q1.x() - q0.y() * q1.y() - q0.z() * q1.z(),
                  q0.w() * q1.x() + q0.x() * q1.w() + q0.y() * q1.z() - q0.z() * q1.y(),
                  q0.w() * q1.y() - q0.x() * q1.z() + q0.y() * q1.w() + q0.z() * q1.x(),
                  q0.w() * q1.z() + q0.x() * q1.y() - q0.y() * q1.x() + q0.z() * q1.w());
}

inline Quat4f operator*(float f, const Quat4f& q)
{
    return Quat4f(f * q.w(), f * q.x(), f * q.y(), f * q.z());
}

inline Quat4f operator*(const Quat4f& q, float f)
{
    return Quat4f(q.w() * f, q.x() * f, q.y() * f, q.z() * f);
}
