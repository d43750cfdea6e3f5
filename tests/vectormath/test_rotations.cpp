#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "MathTestUtil.h"

using mathtest::kPi;
using mathtest::near;

namespace {

// Every rotation factory must give a proper rotation: orthonormal columns, determinant +1.
void expectProperRotation(const Matrix3f& r, const char* what, int n)
{
    EXPECT_TRUE(near(r.transposed() * r, Matrix3f::identity(), 2e-6f)) << what << " case " << n;
    EXPECT_NEAR(r.determinant(), 1, 3e-6f) << what << " case " << n;
}

// v rotated by the unit quaternion q as q (0, v) q*, an independent path to the same rotation.
Vector3f sandwich(const Quat4f& q, const Vector3f& v)
{
    return (q * Quat4f(v) * q.conjugated()).xyz();
}

TEST(RotationFactories, AreProperRotationsAndAgree)
{
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> d(-1, 1);
    for (int n = 0; n < 300; ++n) {
        Vector3f axis(d(rng), d(rng), d(rng));
        if (axis.abs() < 0.1f) {
            continue;
        }
        float angle = kPi * d(rng);
        Quat4f q;
        q.setAxisAngle(angle, axis);

        Matrix3f fromAxis = Matrix3f::rotation(axis, angle);
        Matrix3f fromQuat = Matrix3f::rotation(q);
        expectProperRotation(fromAxis, "axis-angle", n);
        expectProperRotation(fromQuat, "quaternion", n);
        expectProperRotation(Matrix3f::rotateX(angle), "rotateX", n);
        expectProperRotation(Matrix3f::rotateY(angle), "rotateY", n);
        expectProperRotation(Matrix3f::rotateZ(angle), "rotateZ", n);
        expectProperRotation(
            Matrix4f::randomRotation(d(rng), 0.5f * (d(rng) + 1), 0.5f * (d(rng) + 1))
                .getSubmatrix3x3(0, 0),
            "random", n);

        EXPECT_TRUE(near(fromAxis, fromQuat, 2e-6f)) << "case " << n;
        // A quaternion of any length gives the same matrix as its unit version.
        EXPECT_TRUE(near(Matrix3f::rotation(q * 3.5f), fromQuat, 2e-6f)) << "case " << n;
        // The axis is fixed, and points turn the way the quaternion sandwich turns them.
        EXPECT_TRUE(near(fromAxis * axis, axis, 4e-6f)) << "case " << n;
        Vector3f p(d(rng), d(rng), d(rng));
        EXPECT_TRUE(near(fromQuat * p, sandwich(q, p), 4e-6f)) << "case " << n;

        EXPECT_TRUE(
            near(Matrix3f::rotateX(angle), Matrix3f::rotation(Vector3f::RIGHT, angle), 1e-6f))
            << "case " << n;
        EXPECT_TRUE(near(Matrix3f::rotateY(angle), Matrix3f::rotation(Vector3f::UP, angle), 1e-6f))
            << "case " << n;
        EXPECT_TRUE(
            near(Matrix3f::rotateZ(angle), Matrix3f::rotation(-Vector3f::FORWARD, angle), 1e-6f))
            << "case " << n;

        // The 2x2 rotation is the z rotation's upper-left block.
        EXPECT_TRUE(
            near(Matrix2f::rotation(angle), Matrix3f::rotateZ(angle).getSubmatrix2x2(0, 0), 0))
            << "case " << n;
    }
}

TEST(RotationFactories, CompositionMatchesQuaternionProduct)
{
    std::mt19937 rng(4321);
    std::uniform_real_distribution<float> d(-1, 1);
    for (int n = 0; n < 200; ++n) {
        Quat4f a = Quat4f(d(rng), d(rng), d(rng), d(rng) + 1.5f).normalized();
        Quat4f b = Quat4f(d(rng) - 1.5f, d(rng), d(rng), d(rng)).normalized();
        EXPECT_TRUE(
            near(Matrix3f::rotation(a * b), Matrix3f::rotation(a) * Matrix3f::rotation(b), 4e-6f))
            << "case " << n;
        EXPECT_TRUE(
            near(Matrix4f::rotation(a * b), Matrix4f::rotation(a) * Matrix4f::rotation(b), 4e-6f))
            << "case " << n;
        // The conjugate is the inverse rotation, which for a rotation matrix is the transpose.
        EXPECT_TRUE(
            near(Matrix3f::rotation(a.conjugated()), Matrix3f::rotation(a).transposed(), 2e-6f))
            << "case " << n;
    }
}

} // namespace
