#pragma once

#include <cmath>

#include "Matrix2f.h"
#include "Vector3f.h"

class Quat4f;

// 3x3 float matrix, column-major: m(i, j) is element i + 3 j. Element lists are row by row.
class Matrix3f {
  public:
    constexpr Matrix3f(float fill = 0)
        : m_elements{fill, fill, fill, fill, fill, fill, fill, fill, fill}
    {
    }
    constexpr Matrix3f(float m00, float m01, float m02, float m10, float m11, float m12, float m20,
                       float m21, float m22)
        : m_elements{m00, m10, m20, m01, m11, m21, m02, m12, m22}
    {
    }

    // setColumns true: v0, v1, v2 become columns 0, 1, 2; false: rows.
    Matrix3f(const Vector3f& v0, const Vector3f& v1, const Vector3f& v2, bool setColumns = true)
    {
        if (setColumns) {
            setCol(0, v0);
            setCol(1, v1);
            setCol(2, v2);
        } else {
            setRow(0, v0);
            setRow(1, v1);
            setRow(2, v2);
        }
    }

    const float& operator()(int i, int j) const { return m_elements[i + 3 * j]; }
    float& operator()(int i, int j) { return m_elements[i + 3 * j]; }

    Vector3f getRow(int i) const
    {
        return Vector3f(m_elements[i], m_elements[i + 3], m_elements[i + 6]);
    }
    void setRow(int i, const Vector3f& v)
    {
        m_elements[i] = v[0];
        m_elements[i + 3] = v[1];
        m_elements[i + 6] = v[2];
    }

    Vector3f getCol(int j) const
    {
        return Vector3f(m_elements[3 * j], m_elements[3 * j + 1], m_elements[3 * j + 2]);
    }
    void setCol(int j, const Vector3f& v)
    {
        m_elements[3 * j] = v[0];
        m_elements[3 * j + 1] = v[1];
        m_elements[3 * j + 2] = v[2];
    }

    // Element (r, c) of the block is m(i0 + r, j0 + c).
    Matrix2f getSubmatrix2x2(int i0, int j0) const
    {
        const Matrix3f& m = *this;
        return Matrix2f(m(i0, j0), m(i0, j0 + 1), m(i0 + 1, j0), m(i0 + 1, j0 + 1));
    }
    void setSubmatrix2x2(int i0, int j0, const Matrix2f& m)
    {
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
                (*this)(i0 + i, j0 + j) = m(i, j);
            }
        }
    }

    float determinant() const
    {
        const Matrix3f& m = *this;
        return determinant3x3(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0),
                              m(2, 1), m(2, 2));
    }

    // With epsilon > |det| (strict) the matrix counts as singular: zero result, flag true.
    // The default epsilon of 0 never triggers, so a singular matrix yields infinities and NaNs.
    Matrix3f inverse(bool* pbIsSingular = nullptr, float epsilon = 0.f) const
    {
        const Matrix3f& m = *this;

        // Cofactors: signed determinants of the 2x2 minors, rows and columns in order.
        float c00 = Matrix2f::determinant2x2(m(1, 1), m(1, 2), m(2, 1), m(2, 2));
        float c01 = -Matrix2f::determinant2x2(m(1, 0), m(1, 2), m(2, 0), m(2, 2));
        float c02 = Matrix2f::determinant2x2(m(1, 0), m(1, 1), m(2, 0), m(2, 1));

        float c10 = -Matrix2f::determinant2x2(m(0, 1), m(0, 2), m(2, 1), m(2, 2));
        float c11 = Matrix2f::determinant2x2(m(0, 0), m(0, 2), m(2, 0), m(2, 2));
        float c12 = -Matrix2f::determinant2x2(m(0, 0), m(0, 1), m(2, 0), m(2, 1));

        float c20 = Matrix2f::determinant2x2(m(0, 1), m(0, 2), m(1, 1), m(1, 2));
        float c21 = -Matrix2f::determinant2x2(m(0, 0), m(0, 2), m(1, 0), m(1, 2));
        float c22 = Matrix2f::determinant2x2(m(0, 0), m(0, 1), m(1, 0), m(1, 1));

        // Expansion along the first row.
        float det = m(0, 0) * c00 + m(0, 1) * c01 + m(0, 2) * c02;
        if (epsilon > std::fabs(det)) {
            if (pbIsSingular != nullptr) {
                *pbIsSingular = true;
            }
            return Matrix3f(0.f);
        }
        if (pbIsSingular != nullptr) {
            *pbIsSingular = false;
        }

        // The adjugate (transposed cofactors) scaled by 1 / det.
        float r = 1.0f / det;
        return Matrix3f(c00 * r, c10 * r, c20 * r, c01 * r, c11 * r, c21 * r, c02 * r, c12 * r,
                        c22 * r);
    }

    void transpose()
    {
        Matrix3f& m = *this;
        for (int i = 0; i < 3; ++i) {
            for (int j = i + 1; j < 3; ++j) {
                float upper = m(i, j);
                m(i, j) = m(j, i);
                m(j, i) = upper;
            }
        }
    }
    Matrix3f transposed() const
    {
        Matrix3f out(*this);
        out.transpose();
        return out;
    }

    operator const float*() const { return m_elements; }
    operator float*() { return m_elements; }

    void print() const;

    static Matrix3f identity() { return Matrix3f(1, 0, 0, 0, 1, 0, 0, 0, 1); }
    static Matrix3f ones() { return Matrix3f(1); }

    // Right-handed rotations about the coordinate axes.
    static Matrix3f rotateX(float radians);
    static Matrix3f rotateY(float radians);
    static Matrix3f rotateZ(float radians);

    static Matrix3f scaling(float sx, float sy, float sz)
    {
        return Matrix3f(sx, 0, 0, 0, sy, 0, 0, 0, sz);
    }
    static Matrix3f uniformScaling(float s) { return scaling(s, s, s); }

    // Right-handed rotation about the direction of axis (normalised here).
    static Matrix3f rotation(const Vector3f& axis, float radians);

    // Rotation of q (a normalised copy of it).
    static Matrix3f rotation(const Quat4f& q);

    // The arguments are a 3x3 matrix row by row; expansion along the first row.
    static float determinant3x3(float a, float b, float c, float d, float e, float f, float g,
                                float h, float i)
    {
        return (e * i - f * h) * a - (d * i - f * g) * b + (d * h - e * g) * c;
    }

  private:
    float m_elements[9];
};

inline Vector3f operator*(const Matrix3f& m, const Vector3f& v)
{
    Vector3f out;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out[i] += m(i, j) * v[j];
        }
    }
    return out;
}

inline Matrix3f operator*(const Matrix3f& x, const Matrix3f& y)
{
    Matrix3f product;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                product(i, j) += x(i, k) * y(k, j);
            }
        }
    }
    return product;
}
