#include "Quat4f.h"

#include <cmath>
#include <cstdio>

#include "Matrix3f.h"

const Quat4f Quat4f::ZERO(0, 0, 0, 0);
const Quat4f Quat4f::IDENTITY(1, 0, 0, 0);

namespace {
// Below this length a vector part counts as zero in log and exp.
const float kTinyVectorPart = 1e-6f;

const double kPi = 3.14159265358979323846;
} // namespace

Quat4f Quat4f::log() const
{
    float len = xyz().abs();
    if (len < kTinyVectorPart) {
        return Quat4f(0, x(), y(), z());
    }
    float t = std::acos(w());
    return Quat4f(0, x() * t / len, y() * t / len, z() * t / len);
}

Quat4f Quat4f::exp() const
{
    float len = xyz().abs();
    float c = std::cos(len);
    if (len < kTinyVectorPart) {
        return Quat4f(c, x(), y(), z());
    }
    float s = std::sin(len) / len;
    return Quat4f(c, x() * s, y() * s, z() * s);
}

void Quat4f::setAxisAngle(float radians, const Vector3f& axis)
{
    float s = std::sin(radians / 2);
    float len = axis.abs();
    m_elements[0] = std::cos(radians / 2);
    m_elements[1] = axis.x() * s / len;
    m_elements[2] = axis.y() * s / len;
    m_elements[3] = axis.z() * s / len;
}

Vector3f Quat4f::getAxisAngle(float* radiansOut) const
{
    if (radiansOut != nullptr) {
        *radiansOut = 2 * std::acos(w());
    }
    return xyz() / std::sqrt(x() * x() + y() * y() + z() * z());
}

void Quat4f::print() const
{
    std::printf("< %.4f + %.4f i + %.4f j + %.4f k >\n", m_elements[0], m_elements[1],
                m_elements[2], m_elements[3]);
}

Quat4f Quat4f::lerp(const Quat4f& q0, const Quat4f& q1, float alpha)
{
    return ((q1 - q0) * alpha + q0).normalized();
}

Quat4f Quat4f::slerp(const Quat4f& a, const Quat4f& b, float t, bool allowFlip)
{
    float dp = dot(a, b);
    float absDp = std::fabs(dp);

    // Nearly parallel or antiparallel: sin(phi) is too small to divide by, go linear.
    float k1;
    float k2;
    if (1.0f - absDp < 0.01f) {
        k1 = 1.0f - t;
        k2 = t;
    } else {
        // With the flip, the angle of the shorter arc (from -a when dp < 0); without it, the
        // angle of the arc from a itself to b, so that the result stays on the unit sphere.
        float phi = std::acos(allowFlip ? absDp : dp);
        float sinPhi = std::sin(phi);
        k1 = std::sin((1.0f - t) * phi) / sinPhi;
        k2 = std::sin(t * phi) / sinPhi;
    }

    // a and -a are the same rotation; flipping one takes the shorter arc.
    if (allowFlip && dp < 0.0f) {
        k1 = -k1;
    }

    return Quat4f(k1 * a.w() + k2 * b.w(), k1 * a.x() + k2 * b.x(), k1 * a.y() + k2 * b.y(),
                  k1 * a.z() + k2 * b.z());
}

Quat4f Quat4f::squad(const Quat4f& a, const Quat4f& tanA, const Quat4f& tanB, const Quat4f& b,
                     float t)
{
    Quat4f outer = slerp(a, b, t, true);
    Quat4f inner = slerp(tanA, tanB, t, false);
    return slerp(outer, inner, 2.0f * t * (1.0f - t), false);
}

Quat4f Quat4f::cubicInterpolate(const Quat4f& q0, const Quat4f& q1, const Quat4f& q2,
                                const Quat4f& q3, float t)
{
    // First level: the three arcs, each parameterised so q1..q2 is [0, 1].
    Quat4f s1 = slerp(q0, q1, t + 1, true);
    Quat4f s2 = slerp(q1, q2, t, true);
    Quat4f s3 = slerp(q2, q3, t - 1, true);

    // Second level: blend neighbouring arcs over their two-unit spans.
    Quat4f s4 = slerp(s1, s2, (t + 1) * 0.5f, true);
    Quat4f s5 = slerp(s2, s3, t * 0.5f, true);

    return slerp(s4, s5, t, true);
}

Quat4f Quat4f::logDifference(const Quat4f& a, const Quat4f& b)
{
    return (a.inverse() * b).normalized().log();
}

Quat4f Quat4f::squadTangent(const Quat4f& before, const Quat4f& center, const Quat4f& after)
{
    Quat4f l1 = logDifference(center, before);
    Quat4f l2 = logDifference(center, after);
    Quat4f e = (l1 + l2) * -0.25f;
    return center * e.exp();
}

Quat4f Quat4f::fromRotationMatrix(const Matrix3f& m)
{
    float w;
    float x;
    float y;
    float z;

    // Pick the branch whose divisor s is largest, to keep the divisions well conditioned.
    float trace = ((1.0f + m(0, 0)) + m(1, 1)) + m(2, 2);
    if (trace > 1e-5f) {
        float s = 2.0f * static_cast<float>(std::sqrt(static_cast<double>(trace)));
        w = s / 4.0f;
        x = (m(2, 1) - m(1, 2)) / s;
        y = (m(0, 2) - m(2, 0)) / s;
        z = (m(1, 0) - m(0, 1)) / s;
    } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
        float radicand = 1.0f + m(0, 0) - m(1, 1) - m(2, 2);
        float s = 2.0f * static_cast<float>(std::sqrt(static_cast<double>(radicand)));
        x = s / 4.0f;
        y = (m(1, 0) + m(0, 1)) / s;
        z = (m(2, 0) + m(0, 2)) / s;
        w = (m(2, 1) - m(1, 2)) / s;
    } else if (m(1, 1) > m(2, 2)) {
        float radicand = 1.0f + m(1, 1) - m(0, 0) - m(2, 2);
        float s = 2.0f * static_cast<float>(std::sqrt(static_cast<double>(radicand)));
        x = (m(1, 0) + m(0, 1)) / s;
        y = s / 4.0f;
        z = (m(1, 2) + m(2, 1)) / s;
        w = (m(0, 2) - m(2, 0)) / s;
    } else {
        float radicand = 1.0f + m(2, 2) - m(0, 0) - m(1, 1);
        float s = 2.0f * static_cast<float>(std::sqrt(static_cast<double>(radicand)));
        x = (m(0, 2) + m(2, 0)) / s;
        y = (m(1, 2) + m(2, 1)) / s;
        z = s / 4.0f;
        w = (m(1, 0) - m(0, 1)) / s;
    }

    return Quat4f(w, x, y, z).normalized();
}

Quat4f Quat4f::fromRotatedBasis(const Vector3f& x, const Vector3f& y, const Vector3f& z)
{
    return fromRotationMatrix(Matrix3f(x, y, z, true));
}

Quat4f Quat4f::randomRotation(float u0, float u1, float u2)
{
    float z = u0;
    float r = std::sqrt(1.0f - z * z);
    float a = static_cast<float>(kPi * u2);
    float b = static_cast<float>(2.0 * kPi * u1);

    // Sines and cosines in double, and the vector part's products too, each rounded once.
    double sinA = std::sin(static_cast<double>(a));
    return Quat4f(static_cast<float>(std::cos(static_cast<double>(a))),
                  static_cast<float>(sinA * r * std::cos(static_cast<double>(b))),
                  static_cast<float>(sinA * r * std::sin(static_cast<double>(b))),
                  static_cast<float>(sinA * z));
}
