/*
 * Prints a matrix row by row, though its storage runs down the columns, and builds a plane
 * rotation.
 */
#include "Matrix2f.h"

#include <cmath>
#include <cstdio>

void Matrix2f::print() const
{
    std::printf("[ %.4f %.4f ]\n[ %.4f %.4f ]\n", m_elements[0], m_elements[2], m_elements[1],
                m_elements[3]);
}

Matrix2f Matrix2f::rotation(float radians)
{
    float c = std::cos(radians);
    float s = std::sin(radians);
    return Matrix2f(c, -s, s, c);
}
