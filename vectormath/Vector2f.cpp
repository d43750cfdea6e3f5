/*
 * Holds the parts of Vector2f that need cstdio or the complete Vector3f type, plus its shared
 * constants.
 */
#include "Vector2f.h"

#include <cstdio>

#include "Vector3f.h"

const Vector2f Vector2f::ZERO(0, 0);
const Vector2f Vector2f::UP(0, 1);
const Vector2f Vector2f::RIGHT(1, 0);

void Vector2f::print() const
{
    std::printf("< %.4f, %.4f >\n", m_elements[0], m_elements[1]);
}

Vector3f Vector2f::cross(const Vector2f& v0, const Vector2f& v1)
{
    return Vector3f(0, 0, v0[0] * v1[1] - v0[1] * v1[0]);
}
