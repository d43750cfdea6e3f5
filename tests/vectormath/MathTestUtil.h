/*
 * Gives the vector and matrix tests their comparisons and a way to capture printed text. The near
 * overloads fix the element count for each type and pass on to nearElements, which views both
 * operands as packed float arrays, takes their largest difference and builds a message on failure.
 * The results are gtest AssertionResults, so they belong inside EXPECT_TRUE or ASSERT_TRUE. The
 * functions are inline or templates, so several test sources can include the header.
 */
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "Matrix2f.h"
#include "Matrix3f.h"
#include "Matrix4f.h"
#include "Quat4f.h"
#include "Vector2f.h"
#include "Vector3f.h"
#include "Vector4f.h"

namespace mathtest {

constexpr float kPi = 3.14159265358979323846f;

// Runs f and returns what it wrote to standard output.
inline std::string captureStdout(const std::function<void()>& f)
{
    testing::internal::CaptureStdout();
    f();
    // Text still sitting in the stdio buffer would be missing from the capture, so it is flushed
    // before the capture ends.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Stricter than ==: it tells +0 from -0, and it accepts two NaNs that have the same bits.
inline bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

// Largest absolute elementwise difference of two packed float arrays.
inline float maxAbsDiff(const float* a, const float* b, int n)
{
    float worst = 0;
    for (int i = 0; i < n; ++i) {
        float d = std::fabs(a[i] - b[i]);
        if (!(d <= worst)) {
            worst = d; // also catches NaN
        }
    }
    return worst;
}

// N comes first so that callers name just the count and T is deduced. It must match the number of
// floats behind T's conversion to const float*. Matrices are listed in the message column by
// column, as they are stored. With tolerance 0, +0 and -0 still pass as equal.
template <int N, typename T>
::testing::AssertionResult nearElements(const T& actual, const T& expected, float tolerance)
{
    const float* a = actual;
    const float* e = expected;
    float d = maxAbsDiff(a, e, N);
    if (d <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    std::string text;
    for (int i = 0; i < N; ++i) {
        text += " " + std::to_string(a[i]) + "/" + std::to_string(e[i]);
    }
    return ::testing::AssertionFailure() << "max difference " << d << " > " << tolerance
                                         << " (actual/expected, array order):" << text;
}

inline ::testing::AssertionResult near(const Vector2f& a, const Vector2f& e, float tol)
{
    return nearElements<2>(a, e, tol);
}
inline ::testing::AssertionResult near(const Vector3f& a, const Vector3f& e, float tol)
{
    return nearElements<3>(a, e, tol);
}
inline ::testing::AssertionResult near(const Vector4f& a, const Vector4f& e, float tol)
{
    return nearElements<4>(a, e, tol);
}
inline ::testing::AssertionResult near(const Matrix2f& a, const Matrix2f& e, float tol)
{
    return nearElements<4>(a, e, tol);
}
inline ::testing::AssertionResult near(const Matrix3f& a, const Matrix3f& e, float tol)
{
    return nearElements<9>(a, e, tol);
}
inline ::testing::AssertionResult near(const Matrix4f& a, const Matrix4f& e, float tol)
{
    return nearElements<16>(a, e, tol);
}
inline ::testing::AssertionResult near(const Quat4f& a, const Quat4f& e, float tol)
{
    return nearElements<4>(a.wxyz(), e.wxyz(), tol);
}

// The same rotation: q or -q.
inline ::testing::AssertionResult sameRotation(const Quat4f& a, const Quat4f& e, float tol)
{
    // Negating a quaternion leaves its rotation unchanged. A negative dot product means the two
    // lie on opposite sides, so a is flipped first; for unit quaternions with a = -e the dot is -1
    // and -a matches e exactly.
    if (Quat4f::dot(a, e) < 0) {
        return near(a * -1.0f, e, tol);
    }
    return near(a, e, tol);
}

// Nothing lets the compiler deduce N, so callers spell out both arguments, with the type first,
// unlike in nearElements. N must not exceed the floats that T holds.
template <typename T, int N> bool allNaN(const T& v)
{
    const float* p = v;
    for (int i = 0; i < N; ++i) {
        if (!std::isnan(p[i])) {
            return false;
        }
    }
    return true;
}

// True as soon as one element is an infinity or a NaN.
template <typename T, int N> bool anyNonFinite(const T& v)
{
    const float* p = v;
    for (int i = 0; i < N; ++i) {
        if (!std::isfinite(p[i])) {
            return true;
        }
    }
    return false;
}

} // namespace mathtest
