/*
 * Prints the four components to stdout with four decimals each.
 */
#include "Vector4f.h"

#include <cstdio>

void Vector4f::print() const
{
    std::printf("< %.4f, %.4f, %.4f, %.4f >\n", m_elements[0], m_elements[1], m_elements[2],
                m_elements[3]);
}
