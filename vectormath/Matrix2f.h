#pragma once

#include <cmath>

#include "Vector2f.h"

// 2x2 float matrix, column-major: m(i, j) is element i + 2 j. Element lists are row by row.
class Matrix2f {
  public:
    constexpr Matrix2f(float fill = 0) : m_elements{fill, fill, fill, fill} {}
    constexpr Matrix2f(float m00, float m01, float m10, float m11) : m_elements{m00, m10, m01, m11}
    {
    }

    // setColumns true: v0 and v1 become columns 0 and 1; false: rows.
    Matrix2f(const Vector2f& v0, const Vector2f& v1, bool setColumns = true)
    {
        if (setColumns) {
            setCol(0, v0);
            setCol(1, v1);
        } else {
            setRow(0, v0);
            setRow(1, v1);
        }
    }

    const float& operator()(int i, int j) const { return m_elements[i + 2 * j]; }
    float& operator()(int i, int j) { return m_elements[i + 2 * j]; }

    Vector2f getRow(int i) const { return Vector2f(m_elements[i], m_elements[i + 2]); }
    void setRow(int i, const Vector2f& v)
    {
        m_elements[i] = v[0];
        m_elements[i + 2] = v[1];
    }

    Vector2f getCol(int j) const { return Vector2f(m_elements[2 * j], m_elements[2 * j + 1]); }
    void setCol(int j, const Vector2f& v)
    {
        m_elements[2 * j] = v[0];
        m_elements[2 * j + 1] = v[1];
    }

    float determinant() const
    {
        return determinant2x2(m_elements[0], m_elements[2], m_elements[1], m_elements[3]);
    }

    // With epsilon > |det| (strict) the matrix counts as singular: zero result, flag true.
    // The default epsilon of 0 never triggers, so a singular matrix yields infinities and NaNs.
    Matrix2f inverse(bool* pbIsSingular = nullptr, float epsilon = 0.f) const
    {
        const Matrix2f& m = *this;

        // Cofactors.
        float c00 = m(1, 1);
        float c01 = -m(1, 0);
        float c10 = -m(0, 1);
        float c11 = m(0, 0);

        float det = m(0, 0) * c00 + m(0, 1) * c01;
        if (epsilon > std::fabs(det)) {
            if (pbIsSingular != nullptr) {
                *pbIsSingular = true;
            }
            return Matrix2f(0.f);
        }
        if (pbIsSingular != nullptr) {
            *pbIsSingular = false;
        }

        // The adjugate (transposed cofactors) scaled by 1 / det.
        float reciprocalDeterminant = 1.0f / det;
        return Matrix2f(c00 * reciprocalDeterminant, c10 * reciprocalDeterminant,
                        c01 * reciprocalDeterminant, c11 * reciprocalDeterminant);
    }

    void transpose()
    {
        float m01 = m_elements[2];
        m_elements[2] = m_elements[1];
        m_elements[1] = m01;
    }
    Matrix2f transposed() const
    {
        Matrix2f out(*this);
        out.transpose();
        return out;
    }

    operator const float*() const { return m_elements; }
    operator float*() { return m_elements; }

    void print() const;

    static Matrix2f identity() { return Matrix2f(1, 0, 0, 1); }
    static Matrix2f ones() { return Matrix2f(1); }

    // Counter-clockwise rotation of column vectors.
    static Matrix2f rotation(float radians);

    // a, b, c, d: a 2x2 matrix row by row.
    static float determinant2x2(float a, float b, float c, float d) { return a * d - b * c; }

  private:
    float m_elements[4];
};

inline Matrix2f operator*(float f, const Matrix2f& m)
{
    Matrix2f out;
    for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
            out(i, j) = f * m(i, j);
        }
    }
    return out;
}

inline Matrix2f operator*(const Matrix2f& m, float f)
{
    return f * m;
}

inline Vector2f operator*(const Matrix2f& m, const Vector2f& v)
{
    Vector2f out;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            out[i] += m(i, j) * v[j];
        }
    }
    return out;
}

inline Matrix2f operator*(const Matrix2f& x, const Matrix2f& y)
{
    Matrix2f product;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            for (int k = 0; k < 2; ++k) {
                product(i, j) += x(i, k) * y(k, j);
            }
        }
    }
    return product;
}
