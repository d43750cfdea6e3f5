#include "Vector3f.h"

#include <cstdio>

const Vector3f Vector3f::ZERO(0, 0, 0);
const Vector3f Vector3f::UP(0, 1, 0);
const Vector3f Vector3f::RIGHT(1, 0, 0);
const Vector3f Vector3f::FORWARD(0, 0, -1);

void Vector3f::print() const
{
    std::printf("< %.4f, %.4f, %.4f >\n", m_elements[0], m_elements[1], m_elements[2]);
}

Vector3f Vector3f::cubicInterpolate(const Vector3f& p0, const Vector3f& p1, const Vector3f& p2,
                                    const Vector3f& p3, float t)
{
    // First level: the three linear segments, each parameterised so p1..p2 is [0, 1].
    Vector3f p01 = lerp(p0, p1, t + 1);
    Vector3f p12 = lerp(p1, p2, t);
    Vector3f p23 = lerp(p2, p3, t - 1);

    // Second level: blend neighbouring segments over their two-unit spans.
    Vector3f p012 = lerp(p01, p12, (t + 1) * 0.5f);
    Vector3f p123 = lerp(p12, p23, t * 0.5f);

    return lerp(p012, p123, t);
}
