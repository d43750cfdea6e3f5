#pragma once

#include <cmath>

#include "Matrix2f.h"
#include "Matrix3f.h"
#include "Vector3f.h"
#include "Vector4f.h"

class Quat4f;

// 4x4 float matrix, column-major: m(i, j) is element i + 4 j, the layout the
// fixed-function graphics library takes. Element lists are row by row.
// Transforms act on column vectors; the translation sits in column 3.
class Matrix4f {
  public:
    constexpr Matrix4f(float fill = 0)
        : m_elements{fill, fill, fill, fill, fill, fill, fill, fill,
                     fill, fill, fill, fill, fill, fill, fill, fill}
    {
    }
    constexpr Matrix4f(float m00, float m01, float m02, float m03, float m10, float m11, float m12,
                       float m13, float m20, float m21, float m22, float m23, float m30, float m31,
                       float m32, float m33)
        : m_elements{m00, m10, m20, m30, m01, m11, m21, m31, m02, m12, m22, m32, m03, m13, m23, m33}
    {
    }

    // setColumns true: v0..v3 become columns 0..3; false: rows.
    Matrix4f(const Vector4f& v0, const Vector4f& v1, const Vector4f& v2, const Vector4f& v3,
             bool setColumns = true)
    {
        if (setColumns) {
            setCol(0, v0);
            setCol(1, v1);
            setCol(2, v2);
            setCol(3, v3);
        } else {
            setRow(0, v0);
            setRow(1, v1);
            setRow(2, v2);
            setRow(3, v3);
        }
    }

    const float& operator()(int i, int j) const { return m_elements[i + 4 * j]; }
    float& operator()(int i, int j) { return m_elements[i + 4 * j]; }

    Vector4f getRow(int i) const
    {
        return Vector4f(m_elements[i], m_elements[i + 4], m_elements[i + 8], m_elements[i + 12]);
    }
    void setRow(int i, const Vector4f& v)
    {
        m_elements[i] = v[0];
        m_elements[i + 4] = v[1];
        m_elements[i + 8] = v[2];
        m_elements[i + 12] = v[3];
    }

    Vector4f getCol(int j) const
    {
        return Vector4f(m_elements[4 * j], m_elements[4 * j + 1], m_elements[4 * j + 2],
                        m_elements[4 * j + 3]);
    }
    void setCol(int j, const Vector4f& v)
    {
        m_elements[4 * j] = v[0];
        m_elements[4 * j + 1] = v[1];
        m_elements[4 * j + 2] = v[2];
        m_elements[4 * j + 3] = v[3];
    }

    // Blocks: element (r, c) of the block is m(i0 + r, j0 + c).
    Matrix2f getSubmatrix2x2(int i0, int j0) const
    {
        const Matrix4f& m = *this;
        return Matrix2f(m(i0, j0), m(i0, j0 + 1), m(i0 + 1, j0), m(i0 + 1, j0 + 1));
    }
    Matrix3f getSubmatrix3x3(int i0, int j0) const
    {
        const Matrix4f& m = *this;
        return Matrix3f(m(i0, j0), m(i0, j0 + 1), m(i0, j0 + 2), m(i0 + 1, j0), m(i0 + 1, j0 + 1),
                        m(i0 + 1, j0 + 2), m(i0 + 2, j0), m(i0 + 2, j0 + 1), m(i0 + 2, j0 + 2));
    }
    void setSubmatrix2x2(int i0, int j0, const Matrix2f& m)
    {
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
                (*this)(i0 + i, j0 + j) = m(i, j);
            }
        }
    }
    void setSubmatrix3x3(int i0, int j0, const Matrix3f& m)
    {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                (*this)(i0 + i, j0 + j) = m(i, j);
            }
        }
    }

    float determinant() const
    {
        const Matrix4f& m = *this;
        return m(0, 0) * minor(0, 0) - minor(0, 1) * m(0, 1) + m(0, 2) * minor(0, 2) -
               minor(0, 3) * m(0, 3);
    }

    // With epsilon > |det| (strict) the matrix counts as singular: zero result, flag true.
    // The default epsilon of 0 never triggers, so a singular matrix yields infinities and NaNs.
    Matrix4f inverse(bool* pbIsSingular = nullptr, float epsilon = 0.f) const
    {
        const Matrix4f& m = *this;

        // All sixteen cofactors; cofactor[r][c] belongs to m(r, c).
        float cofactor[4][4];
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                float mrc = minor(r, c);
                cofactor[r][c] = ((r + c) & 1) ? -mrc : mrc;
            }
        }

        // Expansion along the first row.
        float det = m(0, 0) * cofactor[0][0] + m(0, 1) * cofactor[0][1] + m(0, 2) * cofactor[0][2] +
                    m(0, 3) * cofactor[0][3];
        if (epsilon > std::fabs(det)) {
            if (pbIsSingular != nullptr) {
                *pbIsSingular = true;
            }
            return Matrix4f(0.f);
        }
        if (pbIsSingular != nullptr) {
            *pbIsSingular = false;
        }

        // The adjugate (transposed cofactors) scaled by 1 / det.
        float r = 1.0f / det;
        Matrix4f out;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                out(i, j) = cofactor[j][i] * r;
            }
        }
        return out;
    }

    void transpose()
    {
        Matrix4f& m = *this;
        for (int i = 0; i < 4; ++i) {
            for (int j = i + 1; j < 4; ++j) {
                float upper = m(i, j);
                m(i, j) = m(j, i);
                m(j, i) = upper;
            }
        }
    }
    Matrix4f transposed() const
    {
        Matrix4f out(*this);
        out.transpose();
        return out;
    }

    Matrix4f& operator/=(float d)
    {
        for (float& e : m_elements) {
            e /= d;
        }
        return *this;
    }

    operator const float*() const { return m_elements; }
    operator float*() { return m_elements; }

    void print() const;

    static Matrix4f identity() { return uniformScaling(1); }
    static Matrix4f ones() { return Matrix4f(1); }

    static Matrix4f translation(float x, float y, float z)
    {
        return Matrix4f(1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1);
    }
    static Matrix4f translation(const Vector3f& v) { return translation(v.x(), v.y(), v.z()); }

    static Matrix4f scaling(float sx, float sy, float sz)
    {
        return Matrix4f(sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, sz, 0, 0, 0, 0, 1);
    }
    static Matrix4f uniformScaling(float s) { return scaling(s, s, s); }

    // Right-handed rotations, the upper-left blocks of the Matrix3f factories of the same names.
    static Matrix4f rotateX(float radians);
    static Matrix4f rotateY(float radians);
    static Matrix4f rotateZ(float radians);
    static Matrix4f rotation(const Vector3f& axis, float radians);
    static Matrix4f rotation(const Quat4f& q);

    // rotation(Quat4f::randomRotation(u0, u1, u2)).
    static Matrix4f randomRotation(float u0, float u1, float u2);

    // View matrix: rows x, y = up, z = normalised (eye - center) with x = y cross z,
    // each closed by minus its dot with eye. Rigid only for a unit up perpendicular to z.
    static Matrix4f lookAt(const Vector3f& eye, const Vector3f& center, const Vector3f& up);

    // Projections. directX false maps eye-space depths -zNear and -zFar to -1 and +1,
    // true maps them to 0 and +1.
    static Matrix4f orthographicProjection(float width, float height, float zNear, float zFar,
                                           bool directX = false);
    static Matrix4f orthographicProjection(float left, float right, float bottom, float top,
                                           float zNear, float zFar, bool directX = false);
    static Matrix4f perspectiveProjection(float left, float right, float bottom, float top,
                                          float zNear, float zFar, bool directX = false);
    static Matrix4f perspectiveProjection(float fovYRadians, float aspect, float zNear, float zFar,
                                          bool directX = false);
    static Matrix4f infinitePerspectiveProjection(float left, float right, float bottom, float top,
                                                  float zNear, bool directX = false);

  private:
    // Determinant of the 3x3 block left after deleting row r and column c, its rows and
    // columns taken in the cyclic orders r+1, r+2, r+3 and c+1, c+2, c+3 (mod 4).
    float minor(int r, int c) const
    {
        const Matrix4f& m = *this;
        int r1 = (r + 1) & 3;
        int r2 = (r + 2) & 3;
        int r3 = (r + 3) & 3;
        int c1 = (c + 1) & 3;
        int c2 = (c + 2) & 3;
        int c3 = (c + 3) & 3;
        return Matrix3f::determinant3x3(m(r1, c1), m(r1, c2), m(r1, c3), m(r2, c1), m(r2, c2),
                                        m(r2, c3), m(r3, c1), m(r3, c2), m(r3, c3));
    }

    float m_elements[16];
};

inline Vector4f operator*(const Matrix4f& m, const Vector4f& v)
{
    Vector4f out;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            out[i] += m(i, j) * v[j];
        }
    }
    return out;
}

inline Matrix4f operator*(const Matrix4f& x, const Matrix4f& y)
{
    Matrix4f product;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 4; ++k) {
                product(i, j) += x(i, k) * y(k, j);
            }
        }
    }
    return product;
}
