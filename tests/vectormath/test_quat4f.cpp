#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "MathTestUtil.h"

using mathtest::captureStdout;
using mathtest::kPi;
using mathtest::near;
using mathtest::sameBits;
using mathtest::sameRotation;

namespace {

const float kHalfSqrt2 = 0.70710678118654752f;

// Unit quaternion of a rotation by angle about axis, written out independently of setAxisAngle.
Quat4f axisAngle(const Vector3f& axis, float angle)
{
    Vector3f u = axis.normalized();
    float s = std::sin(angle / 2);
    return Quat4f(std::cos(angle / 2), u.x() * s, u.y() * s, u.z() * s);
}

// Angle between the rotations of two unit quaternions, in [0, pi].
float rotationAngleBetween(const Quat4f& a, const Quat4f& b)
{
    float c = std::fabs(Quat4f::dot(a, b));
    return 2 * std::acos(std::fmin(c, 1.0f));
}

Quat4f randomUnit(std::mt19937& rng)
{
    std::uniform_real_distribution<float> d(-1, 1);
    Quat4f q;
    do {
        q = Quat4f(d(rng), d(rng), d(rng), d(rng));
    } while (q.absSquared() < 0.01f);
    return q.normalized();
}

TEST(Quat4fConstruction, ComponentsAndViews)
{
    EXPECT_TRUE(near(Quat4f(), Quat4f(0, 0, 0, 0), 0));
    Quat4f q(1, 2, 3, 4);
    EXPECT_EQ(q.w(), 1);
    EXPECT_EQ(q.x(), 2);
    EXPECT_EQ(q.y(), 3);
    EXPECT_EQ(q.z(), 4);
    EXPECT_EQ(q[0], 1);
    EXPECT_EQ(q[3], 4);
    EXPECT_EQ(q.xyz(), Vector3f(2, 3, 4));
    EXPECT_EQ(q.wxyz(), Vector4f(1, 2, 3, 4));

    Quat4f fromV4(Vector4f(1, 2, 3, 4));
    EXPECT_EQ(fromV4.w(), 1);
    EXPECT_EQ(fromV4.z(), 4);
    EXPECT_TRUE(near(Quat4f(Vector3f(1, 2, 3)), Quat4f(0, 1, 2, 3), 0));

    Quat4f copy(q);
    Quat4f assigned;
    assigned = q;
    q[2] = -7;
    EXPECT_EQ(q.y(), -7);
    EXPECT_TRUE(near(copy, Quat4f(1, 2, 3, 4), 0));
    EXPECT_TRUE(near(assigned, Quat4f(1, 2, 3, 4), 0));

    EXPECT_TRUE(near(Quat4f::ZERO, Quat4f(0, 0, 0, 0), 0));
    EXPECT_TRUE(near(Quat4f::IDENTITY, Quat4f(1, 0, 0, 0), 0));
}

TEST(Quat4fAlgebra, HamiltonProductTable)
{
    const Quat4f one(1, 0, 0, 0), i(0, 1, 0, 0), j(0, 0, 1, 0), k(0, 0, 0, 1);
    struct Case {
        Quat4f a, b, product;
        const char* name;
    };
    const Case cases[] = {
        {i, j, k, "ij = k"},
        {j, k, i, "jk = i"},
        {k, i, j, "ki = j"},
        {j, i, k * -1.0f, "ji = -k"},
        {i, i, one * -1.0f, "ii = -1"},
        {k, k, one * -1.0f, "kk = -1"},
        {Quat4f(1, 2, 3, 4), Quat4f(5, 6, 7, 8), Quat4f(-60, 12, 30, 24), "general"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(near(c.a * c.b, c.product, 0)) << c.name;
    }

    Quat4f q(0.5f, -1, 2, 3);
    EXPECT_TRUE(near(Quat4f::IDENTITY * q, q, 0));
    EXPECT_TRUE(near(q * Quat4f::IDENTITY, q, 0));
}

TEST(Quat4fAlgebra, SumsScalingAndDot)
{
    EXPECT_TRUE(near(Quat4f(1, 2, 3, 4) + Quat4f(1, 1, -1, 0), Quat4f(2, 3, 2, 4), 0));
    EXPECT_TRUE(near(Quat4f(1, 2, 3, 4) - Quat4f(1, 1, -1, 0), Quat4f(0, 1, 4, 4), 0));
    EXPECT_TRUE(near(2.0f * Quat4f(1, 2, 3, 4), Quat4f(2, 4, 6, 8), 0));
    EXPECT_TRUE(near(Quat4f(1, 2, 3, 4) * -0.5f, Quat4f(-0.5f, -1, -1.5f, -2), 0));
    EXPECT_EQ(Quat4f::dot(Quat4f(1, 2, 3, 4), Quat4f(5, 6, 7, 8)), 70);
    EXPECT_EQ(Quat4f(1, 2, 2, 4).abs(), 5);
    EXPECT_EQ(Quat4f(1, 2, 2, 4).absSquared(), 25);
}

TEST(Quat4fAlgebra, NormaliseConjugateInvert)
{
    Quat4f q(1, 2, 2, 4);
    EXPECT_TRUE(near(q.normalized(), Quat4f(0.2f, 0.4f, 0.4f, 0.8f), 1e-7f));
    // Normalisation multiplies by the reciprocal of the length.
    Quat4f odd(0.3f, -1.7f, 2.9f, 0.11f);
    Quat4f n = odd.normalized();
    float r = 1.0f / odd.abs();
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(sameBits(n[k], odd[k] * r)) << k;
    }
    Quat4f inPlace = odd;
    inPlace.normalize();
    EXPECT_TRUE(near(inPlace, n, 0));
    EXPECT_TRUE((mathtest::allNaN<Vector4f, 4>(Quat4f::ZERO.normalized().wxyz())));

    EXPECT_TRUE(near(q.conjugated(), Quat4f(1, -2, -2, -4), 0));
    Quat4f c = q;
    c.conjugate();
    EXPECT_TRUE(near(c, Quat4f(1, -2, -2, -4), 0));

    Quat4f half = Quat4f(2, 0, 0, 0).inverse();
    EXPECT_TRUE(near(half, Quat4f(0.5f, 0, 0, 0), 0));
    EXPECT_TRUE(std::signbit(half.x()) && std::signbit(half.y()) && std::signbit(half.z()));

    EXPECT_TRUE(near(q * q.inverse(), Quat4f::IDENTITY, 1e-7f));
    EXPECT_TRUE(near(q.inverse() * q, Quat4f::IDENTITY, 1e-7f));
    Quat4f inv = q;
    inv.invert();
    EXPECT_TRUE(near(inv, Quat4f(0.04f, -0.08f, -0.08f, -0.16f), 1e-8f));
    EXPECT_TRUE((mathtest::allNaN<Vector4f, 4>(Quat4f::ZERO.inverse().wxyz())));
}

TEST(Quat4fLogExp, KnownValuesAndRoundTrip)
{
    EXPECT_TRUE(near(Quat4f::IDENTITY.log(), Quat4f(0, 0, 0, 0), 0));
    EXPECT_TRUE(near(Quat4f::ZERO.exp(), Quat4f::IDENTITY, 0));

    // (cos t, sin t u) <-> (0, t u).
    const float t = 0.8f;
    Vector3f u = Vector3f(1, 2, -2) / 3.0f;
    Quat4f unit(std::cos(t), std::sin(t) * u.x(), std::sin(t) * u.y(), std::sin(t) * u.z());
    EXPECT_TRUE(near(unit.log(), Quat4f(t * u), 1e-6f));
    EXPECT_TRUE(near(Quat4f(t * u).exp(), unit, 1e-6f));

    // Below a vector length of 1e-6 the vector part passes through unscaled.
    EXPECT_TRUE(near(Quat4f(0.5f, 4e-7f, 0, -4e-7f).log(), Quat4f(0, 4e-7f, 0, -4e-7f), 0));
    Quat4f smallExp = Quat4f(3, 0, 5e-7f, 0).exp();
    EXPECT_TRUE(near(smallExp, Quat4f(std::cos(5e-7f), 0, 5e-7f, 0), 0));
    EXPECT_EQ(smallExp.w(), std::cos(5e-7f));

    // The scalar part of the log is always 0, even for a non-unit quaternion.
    EXPECT_EQ(Quat4f(0.2f, 0.1f, 0.3f, 0.2f).log().w(), 0);
    EXPECT_TRUE(std::isnan(Quat4f(2, 1, 0, 0).log().x()));

    std::mt19937 rng(12);
    for (int n = 0; n < 300; ++n) {
        Quat4f q = randomUnit(rng);
        ASSERT_TRUE(near(q.log().exp(), q, 3e-6f)) << "case " << n;
    }
}

TEST(Quat4fAxisAngle, SetAndGet)
{
    Quat4f q;
    q.setAxisAngle(1, Vector3f(0, 0, 5));
    float angle = 0;
    EXPECT_TRUE(near(q.getAxisAngle(&angle), Vector3f(0, 0, 1), 1e-6f));
    EXPECT_NEAR(angle, 1, 1e-6f);

    struct Case {
        Vector3f axis;
        float angle;
    };
    const Case cases[] = {
        {Vector3f(1, 0, 0), 0.25f},
        {Vector3f(0, -3, 0), 2.0f},
        {Vector3f(1, 2, 3), 3.0f},
        {Vector3f(-0.2f, 0.1f, 0.4f), 5.5f}, // beyond pi: angle comes back in [0, 2 pi]
    };
    for (const Case& c : cases) {
        Quat4f p;
        p.setAxisAngle(c.angle, c.axis);
        EXPECT_TRUE(near(p, axisAngle(c.axis, c.angle), 1e-6f)) << c.angle;
        float back = -1;
        Vector3f axis = p.getAxisAngle(&back);
        EXPECT_NEAR(back, c.angle, 2e-6f);
        EXPECT_TRUE(near(axis, c.axis.normalized(), 2e-6f)) << c.angle;
        EXPECT_TRUE(near(Matrix3f::rotation(p), Matrix3f::rotation(c.axis, c.angle), 2e-6f))
            << c.angle;
    }

    float identityAngle = -1;
    Vector3f identityAxis = Quat4f::IDENTITY.getAxisAngle(&identityAngle);
    EXPECT_EQ(identityAngle, 0);
    EXPECT_TRUE((mathtest::allNaN<Vector3f, 3>(identityAxis)));
}

TEST(Quat4fInterpolation, SlerpKnownCases)
{
    const Quat4f k(0, 0, 0, 1);
    const Quat4f minusOne(-1, 0, 0, 0);
    EXPECT_TRUE(near(Quat4f::slerp(Quat4f::IDENTITY, k, 0.5f, true),
                     Quat4f(kHalfSqrt2, 0, 0, kHalfSqrt2), 1e-7f));
    EXPECT_TRUE(near(Quat4f::slerp(Quat4f::IDENTITY, k, 0.5f, false),
                     Quat4f(kHalfSqrt2, 0, 0, kHalfSqrt2), 1e-7f));
    EXPECT_TRUE(near(Quat4f::slerp(Quat4f::IDENTITY, minusOne, 0.5f, true), minusOne, 0));
    EXPECT_TRUE(near(Quat4f::slerp(Quat4f::IDENTITY, minusOne, 0.5f, false), Quat4f::ZERO, 0));
    EXPECT_TRUE(
        near(Quat4f::slerp(Quat4f::IDENTITY, minusOne, 0.5f), minusOne, 0)); // flips by default

    // Across the hemisphere boundary: the flip takes the shorter arc to the same rotation.
    Quat4f a = axisAngle(Vector3f(0, 1, 0), 0.2f);
    Quat4f b = axisAngle(Vector3f(0, 1, 0), 0.6f) * -1.0f;
    EXPECT_TRUE(
        sameRotation(Quat4f::slerp(a, b, 0.5f, true), axisAngle(Vector3f(0, 1, 0), 0.4f), 1e-6f));
    EXPECT_FALSE(
        sameRotation(Quat4f::slerp(a, b, 0.5f, false), axisAngle(Vector3f(0, 1, 0), 0.4f), 1e-3f));

    // Nearly parallel: plain linear weights, no renormalisation.
    Quat4f p(1, 0, 0, 0);
    Quat4f q = Quat4f(1, 0.1f, 0, 0).normalized();
    Quat4f mid = Quat4f::slerp(p, q, 0.5f, true);
    EXPECT_TRUE(near(mid, p * 0.5f + q * 0.5f, 0));
    EXPECT_LT(mid.abs(), 1.0f);

    EXPECT_TRUE(near(Quat4f::lerp(Quat4f::IDENTITY, Quat4f(0, 1, 0, 0), 0.5f),
                     Quat4f(kHalfSqrt2, kHalfSqrt2, 0, 0), 1e-7f));
}

TEST(Quat4fInterpolation, SlerpEndPointsAndConstantAngularSpeed)
{
    std::mt19937 rng(31);
    for (int n = 0; n < 200; ++n) {
        Quat4f a = randomUnit(rng);
        Quat4f b = randomUnit(rng);
        if (1 - std::fabs(Quat4f::dot(a, b)) < 0.02f) {
            continue; // the linear branch is checked separately
        }
        ASSERT_TRUE(near(Quat4f::slerp(a, b, 0, false), a, 2e-6f)) << "case " << n;
        ASSERT_TRUE(near(Quat4f::slerp(a, b, 1, false), b, 2e-6f)) << "case " << n;
        ASSERT_TRUE(sameRotation(Quat4f::slerp(a, b, 1, true), b, 2e-6f)) << "case " << n;
        ASSERT_TRUE(near(Quat4f::slerp(a, a, 0.37f, true), a, 2e-6f)) << "case " << n;

        // Equal steps in t sweep equal angles, and the result stays on the unit sphere.
        float total = rotationAngleBetween(a, b);
        for (float t : {0.1f, 0.25f, 0.5f, 0.8f}) {
            Quat4f s = Quat4f::slerp(a, b, t, true);
            ASSERT_NEAR(s.abs(), 1, 2e-6f) << "case " << n;
            ASSERT_NEAR(rotationAngleBetween(a, s), t * total, 2e-3f) << "case " << n << " t " << t;
            ASSERT_NEAR(rotationAngleBetween(s, b), (1 - t) * total, 2e-3f)
                << "case " << n << " t " << t;
        }
    }
}

// Without the flip, slerp follows the arc from a itself to b, also when the two lie in
// opposite hemispheres: the result stays on the unit sphere and sweeps equal angles.
TEST(Quat4fInterpolation, SlerpWithoutFlipFollowsTheArcFromAToB)
{
    // dot(a, b) = -0.5: the arc is 120 degrees long, the midpoint 60 degrees from each end.
    const Quat4f b(-0.5f, std::sqrt(0.75f), 0, 0);
    const Quat4f mid = Quat4f::slerp(Quat4f::IDENTITY, b, 0.5f, false);
    EXPECT_NEAR(mid.abs(), 1, 1e-6f);
    EXPECT_TRUE(near(mid, Quat4f(0.5f, std::sqrt(0.75f), 0, 0), 1e-6f));

    std::mt19937 rng(57);
    int tested = 0;
    while (tested < 200) {
        Quat4f a = randomUnit(rng);
        Quat4f q = randomUnit(rng);
        const float dp = Quat4f::dot(a, q);
        if (1 - std::fabs(dp) < 0.02f) continue; // the linear branch
        ++tested;
        const Quat4f b = dp < 0 ? q : q * -1.0f; // always the far hemisphere
        const float total = std::acos(Quat4f::dot(a, b));
        for (float t : {0.1f, 0.25f, 0.5f, 0.8f}) {
            const Quat4f s = Quat4f::slerp(a, b, t, false);
            ASSERT_NEAR(s.abs(), 1, 1e-5f) << "case " << tested << " t " << t;
            ASSERT_NEAR(std::acos(std::min(1.0f, Quat4f::dot(a, s))), t * total, 2e-3f)
                << "case " << tested << " t " << t;
        }
        // The flip still takes the shorter arc, to the same rotations.
        ASSERT_NEAR(Quat4f::slerp(a, b, 0.5f, true).abs(), 1, 1e-5f);
    }

    // squad's inner interpolations run without the flip: it stays on the sphere too, for
    // tangents in opposite hemispheres.
    tested = 0;
    while (tested < 200) {
        Quat4f a = randomUnit(rng), b = randomUnit(rng);
        if (Quat4f::dot(a, b) < 0) b = b * -1.0f;
        Quat4f tA = randomUnit(rng), tB = randomUnit(rng);
        if (Quat4f::dot(tA, tB) > 0) tB = tB * -1.0f;
        const float t = 0.5f;
        const Quat4f outer = Quat4f::slerp(a, b, t, true);
        const Quat4f inner = Quat4f::slerp(tA, tB, t, false);
        if (1 - std::fabs(Quat4f::dot(a, b)) < 0.02f ||
            1 - std::fabs(Quat4f::dot(tA, tB)) < 0.02f ||
            1 - std::fabs(Quat4f::dot(outer, inner)) < 0.02f)
            continue;
        ++tested;
        ASSERT_NEAR(Quat4f::squad(a, tA, tB, b, t).abs(), 1, 1e-5f) << "case " << tested;
    }
}

TEST(Quat4fInterpolation, SquadAndTangents)
{
    std::mt19937 rng(8);
    for (int n = 0; n < 100; ++n) {
        Quat4f q = randomUnit(rng);
        ASSERT_TRUE(near(Quat4f::squadTangent(q, q, q), q, 2e-6f)) << "case " << n;

        Quat4f a = randomUnit(rng);
        Quat4f b = randomUnit(rng);
        if (Quat4f::dot(a, b) < 0) {
            b = b * -1.0f;
        }
        Quat4f tA = randomUnit(rng);
        Quat4f tB = randomUnit(rng);
        ASSERT_TRUE(near(Quat4f::squad(a, tA, tB, b, 0), a, 2e-6f)) << "case " << n;
        ASSERT_TRUE(near(Quat4f::squad(a, tA, tB, b, 1), b, 2e-6f)) << "case " << n;
    }

    // Rotations about one axis: the log difference is half the angle step, and the squad tangent of
    // evenly spaced keys is the centre key itself.
    Vector3f axis(1, -1, 2);
    Quat4f q0 = axisAngle(axis, 0.3f);
    Quat4f q1 = axisAngle(axis, 0.7f);
    Quat4f q2 = axisAngle(axis, 1.1f);
    EXPECT_TRUE(near(Quat4f::logDifference(q0, q1), Quat4f(0.2f * axis.normalized()), 1e-6f));
    EXPECT_TRUE(near(Quat4f::squadTangent(q0, q1, q2), q1, 1e-6f));
    // Uneven keys 0.3, 0.7, 1.5: the log differences are -0.2 and +0.4 half-angles about the axis,
    // so the tangent turns the centre back by 2 * 0.25 * 0.2 = 0.1.
    Quat4f q3 = axisAngle(axis, 1.5f);
    EXPECT_TRUE(near(Quat4f::squadTangent(q0, q1, q3), axisAngle(axis, 0.6f), 1e-6f));
    EXPECT_TRUE(near(Quat4f::squad(q0, q0, q1, q1, 0.5f), axisAngle(axis, 0.5f), 1e-6f));
}

TEST(Quat4fInterpolation, CubicInterpolate)
{
    // Evenly spaced rotations about one axis: the spline moves the angle linearly.
    Vector3f axis(0.3f, 1, -0.2f);
    const float step = 0.4f;
    Quat4f keys[4];
    for (int k = 0; k < 4; ++k) {
        keys[k] = axisAngle(axis, 0.1f + k * step);
    }
    for (float t : {0.0f, 0.2f, 0.5f, 0.9f, 1.0f}) {
        Quat4f c = Quat4f::cubicInterpolate(keys[0], keys[1], keys[2], keys[3], t);
        EXPECT_TRUE(sameRotation(c, axisAngle(axis, 0.1f + (1 + t) * step), 2e-6f)) << "t = " << t;
    }

    std::mt19937 rng(44);
    for (int n = 0; n < 100; ++n) {
        Quat4f q0 = randomUnit(rng), q1 = randomUnit(rng), q2 = randomUnit(rng),
               q3 = randomUnit(rng);
        ASSERT_TRUE(sameRotation(Quat4f::cubicInterpolate(q0, q1, q2, q3, 0), q1, 1e-5f))
            << "case " << n;
        ASSERT_TRUE(sameRotation(Quat4f::cubicInterpolate(q0, q1, q2, q3, 1), q2, 1e-5f))
            << "case " << n;
    }
}

// Classifies which of the four branches a matrix takes, from the matrix alone.
enum class Branch { Trace, X, Y, Z };

Branch branchOf(const Matrix3f& m)
{
    float tr = ((1.0f + m(0, 0)) + m(1, 1)) + m(2, 2);
    if (tr > 1e-5f) {
        return Branch::Trace;
    }
    if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
        return Branch::X;
    }
    return m(1, 1) > m(2, 2) ? Branch::Y : Branch::Z;
}

TEST(Quat4fFromMatrix, NamedCasesOfEachBranch)
{
    struct Case {
        Quat4f q;
        Branch branch;
        const char* name;
    };
    const Case cases[] = {
        {Quat4f(0.5f, 0.5f, 0.5f, 0.5f), Branch::Trace, "trace"},
        {Quat4f(0.001f, 1, 0, 0).normalized(), Branch::X, "x dominant"},
        {Quat4f(0.001f, 0, 1, 0).normalized(), Branch::Y, "y dominant"},
        {Quat4f(0.001f, 0, 0, 1).normalized(), Branch::Z, "z dominant"},
    };
    for (const Case& c : cases) {
        Matrix3f m = Matrix3f::rotation(c.q);
        ASSERT_EQ(branchOf(m), c.branch) << c.name;
        Quat4f back = Quat4f::fromRotationMatrix(m);
        EXPECT_TRUE(near(back, c.q, 1e-6f)) << c.name;
        EXPECT_GT(back.w(), 0) << c.name;
    }
}

TEST(Quat4fFromMatrix, RoundTripsThroughEveryBranch)
{
    std::mt19937 rng(2718);
    std::uniform_real_distribution<float> d(-1, 1);
    std::uniform_real_distribution<float> tiny(-1e-3f, 1e-3f);
    int hits[4] = {0, 0, 0, 0};
    for (int n = 0; n < 2000; ++n) {
        // Every fourth case a near half-turn, so that the trace is small and a diagonal branch
        // runs.
        Quat4f q = randomUnit(rng);
        if (n % 4 != 0) {
            q = Quat4f(tiny(rng), d(rng), d(rng), d(rng)).normalized();
        }
        Matrix3f m = Matrix3f::rotation(q);
        ++hits[static_cast<int>(branchOf(m))];
        Quat4f back = Quat4f::fromRotationMatrix(m);
        ASSERT_NEAR(back.abs(), 1, 1e-6f) << "case " << n;
        // Just above the trace threshold the divisor s = 2 sqrt(trace) is small and magnifies the
        // rounding of the matrix elements; the tolerance follows it. Diagonal branches have s >= 1.
        float tr = ((1.0f + m(0, 0)) + m(1, 1)) + m(2, 2);
        float s = branchOf(m) == Branch::Trace ? 2 * std::sqrt(tr) : 1.0f;
        float tolerance = 2e-6f + 2e-6f / s;
        ASSERT_TRUE(sameRotation(back, q, tolerance)) << "case " << n << " s " << s;
        ASSERT_TRUE(near(Matrix3f::rotation(back), m, 2 * tolerance)) << "case " << n << " s " << s;

        // The same through the basis form: the matrix's columns.
        Quat4f fromBasis = Quat4f::fromRotatedBasis(m.getCol(0), m.getCol(1), m.getCol(2));
        ASSERT_TRUE(near(fromBasis, back, 0)) << "case " << n;
    }
    for (int b = 0; b < 4; ++b) {
        EXPECT_GT(hits[b], 100) << "branch " << b << " barely exercised";
    }
}

// The branch divisors come from double-precision square roots rounded to float.
TEST(Quat4fFromMatrix, ZeroTraceBranchValues)
{
    // A half turn about x: trace branch fails, x branch gives s = 2 sqrt(4) = 4, x = 1.
    Quat4f x = Quat4f::fromRotationMatrix(Matrix3f(1, 0, 0, 0, -1, 0, 0, 0, -1));
    EXPECT_TRUE(near(x, Quat4f(0, 1, 0, 0), 0));
    Quat4f y = Quat4f::fromRotationMatrix(Matrix3f(-1, 0, 0, 0, 1, 0, 0, 0, -1));
    EXPECT_TRUE(near(y, Quat4f(0, 0, 1, 0), 0));
    Quat4f z = Quat4f::fromRotationMatrix(Matrix3f(-1, 0, 0, 0, -1, 0, 0, 0, 1));
    EXPECT_TRUE(near(z, Quat4f(0, 0, 0, 1), 0));
    // Not a rotation: the branch's result is still normalised.
    Quat4f scaled = Quat4f::fromRotationMatrix(Matrix3f::uniformScaling(3));
    EXPECT_TRUE(near(scaled, Quat4f::IDENTITY, 0));
}

TEST(Quat4fRandomRotation, KnownValuesAndExactRounding)
{
    EXPECT_TRUE(near(Quat4f::randomRotation(0, 0, 0), Quat4f::IDENTITY, 0));
    EXPECT_TRUE(near(Quat4f::randomRotation(1, 0, 0.5f), Quat4f(0, 0, 0, 1), 1e-7f));

    const double pi = 3.14159265358979323846;
    std::mt19937 rng(123);
    std::uniform_real_distribution<float> du0(-1, 1);
    std::uniform_real_distribution<float> du(0, 1);
    for (int n = 0; n < 300; ++n) {
        float u0 = du0(rng), u1 = du(rng), u2 = du(rng);
        Quat4f q = Quat4f::randomRotation(u0, u1, u2);

        // Independent evaluation: float angles and radius, trigonometry and products in double.
        float a = static_cast<float>(pi * u2);
        float b = static_cast<float>(2 * pi * u1);
        float r = std::sqrt(1.0f - u0 * u0);
        double sa = std::sin(static_cast<double>(a));
        ASSERT_TRUE(sameBits(q.w(), static_cast<float>(std::cos(static_cast<double>(a)))))
            << "case " << n;
        ASSERT_TRUE(sameBits(q.x(), static_cast<float>(sa * r * std::cos(static_cast<double>(b)))))
            << "case " << n;
        ASSERT_TRUE(sameBits(q.y(), static_cast<float>(sa * r * std::sin(static_cast<double>(b)))))
            << "case " << n;
        ASSERT_TRUE(sameBits(q.z(), static_cast<float>(sa * u0))) << "case " << n;

        // Meaning: a unit quaternion turning by 2 pi u2 about an axis whose z is u0.
        ASSERT_NEAR(q.abs(), 1, 2e-6f);
        if (u2 > 0.01f && u2 < 0.99f) {
            float angle = 0;
            Vector3f axis = q.getAxisAngle(&angle);
            ASSERT_NEAR(angle, 2 * kPi * u2, 2e-3f) << "case " << n;
            ASSERT_NEAR(axis.z(), u0, 2e-3f) << "case " << n;
        }
    }
}

TEST(Quat4fPrint, Format)
{
    EXPECT_EQ(captureStdout([] { Quat4f(1, 2, 3, 4).print(); }),
              "< 1.0000 + 2.0000 i + 3.0000 j + 4.0000 k >\n");
    EXPECT_EQ(captureStdout([] { Quat4f(-0.5f, 0, 1e-5f, 2.5f).print(); }),
              "< -0.5000 + 0.0000 i + 0.0000 j + 2.5000 k >\n");
}

} // namespace
