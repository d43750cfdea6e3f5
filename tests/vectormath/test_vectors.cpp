/*
 * Checks the 2, 3 and 4 component float vector types: construction, access, swizzles, length,
 * products, interpolation, operators and printing. The packing helper and the constructor tests
 * establish the storage order on which the later comparisons depend. Most checks use operator==,
 * which has no tolerance, with inputs whose results are exact in float. Where rounding is part of
 * the behaviour, the expected value is computed in the same order of operations and compared by
 * bits. Edge cases such as zero length, zero divisors and NaN are expected to follow float
 * arithmetic unless a test shows a special rule.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <type_traits>

#include "MathTestUtil.h"

using mathtest::captureStdout;
using mathtest::near;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The float-pointer view must be the packed array, components in order.
template <typename V, int N> void expectPacked(const V& v, const float (&expected)[N])
{
    // N is deduced from the braced list at the call, so a list of the wrong length stops the
    // build. Equal sizes also rule out padding, which lets a vector be read as a plain float
    // array.
    static_assert(sizeof(V) == N * sizeof(float), "vector holds its components and nothing else");
    const float* p = v;
    for (int i = 0; i < N; ++i) {
        EXPECT_EQ(p[i], expected[i]) << "component " << i;
        // Addresses are compared, so operator[] must refer to the stored component and not return
        // a copy.
        EXPECT_EQ(&v[i], p + i) << "operator[] and the pointer view disagree at " << i;
    }
}

// The arguments differ from each other in the multi-part constructors, so a swapped or repeated
// component shows up at once.
TEST(VectorConstruction, EveryConstructorPlacesComponentsInArgumentOrder)
{
    float raw[4] = {1, 2, 3, 4};
    Vector2f xy(1, 2);
    Vector2f zw(3, 4);
    Vector3f xyz(1, 2, 3);
    Vector3f yzw(2, 3, 4);

    expectPacked(Vector2f(), {0, 0});
    expectPacked(Vector2f(7), {7, 7});
    expectPacked(Vector2f(1, 2), {1, 2});

    expectPacked(Vector3f(), {0, 0, 0});
    expectPacked(Vector3f(0), {0, 0, 0});
    expectPacked(Vector3f(1, 2, 3), {1, 2, 3});
    expectPacked(Vector3f(xy, 3), {1, 2, 3});
    expectPacked(Vector3f(1, Vector2f(2, 3)), {1, 2, 3});

    expectPacked(Vector4f(), {0, 0, 0, 0});
    // A literal 0 can also convert to a null pointer, and Vector4f has a constructor that reads
    // through a pointer. This call must choose the scalar fill.
    expectPacked(Vector4f(0), {0, 0, 0, 0});
    expectPacked(Vector4f(2), {2, 2, 2, 2});
    expectPacked(Vector4f(1, 2, 3, 4), {1, 2, 3, 4});
    expectPacked(Vector4f(raw), {1, 2, 3, 4});
    expectPacked(Vector4f(xy, 3, 4), {1, 2, 3, 4});
    expectPacked(Vector4f(1, Vector2f(2, 3), 4), {1, 2, 3, 4});
    expectPacked(Vector4f(1, 2, zw), {1, 2, 3, 4});
    expectPacked(Vector4f(xy, zw), {1, 2, 3, 4});
    expectPacked(Vector4f(xyz, 4), {1, 2, 3, 4});
    expectPacked(Vector4f(1, yzw), {1, 2, 3, 4});
}

TEST(VectorConstruction, PointerConstructorReadsFromTheGivenAddress)
{
    // The nines on either side are guards: a read that starts one element too early or too late
    // picks one up.
    float raw[6] = {9, 1, 2, 3, 4, 9};
    float* p = raw + 1;
    expectPacked(Vector4f(p), {1, 2, 3, 4});
}

TEST(VectorConstruction, CopiesAreIndependent)
{
    Vector3f a(1, 2, 3);
    Vector3f b(a);
    Vector3f c;
    c = a;
    Vector3f& alias = a;
    // Source and target are the same object here.
    a = alias; // self-assignment keeps the value
    EXPECT_EQ(a, Vector3f(1, 2, 3));
    a[0] = 10;
    EXPECT_EQ(a, Vector3f(10, 2, 3));
    EXPECT_EQ(b, Vector3f(1, 2, 3));
    EXPECT_EQ(c, Vector3f(1, 2, 3));
    // Trivial copyability means the bytes may be copied with memcpy. Adding a user-written copy
    // constructor or a virtual method to Vector4f would break this.
    static_assert(std::is_trivially_copyable<Vector4f>::value, "value type");
}

// FORWARD points along negative z. With RIGHT as x and UP as y this is a right-handed system, in
// which RIGHT x UP equals -FORWARD.
TEST(VectorConstruction, ClassConstants)
{
    EXPECT_EQ(Vector2f::ZERO, Vector2f(0, 0));
    EXPECT_EQ(Vector2f::UP, Vector2f(0, 1));
    EXPECT_EQ(Vector2f::RIGHT, Vector2f(1, 0));
    EXPECT_EQ(Vector3f::ZERO, Vector3f(0, 0, 0));
    EXPECT_EQ(Vector3f::UP, Vector3f(0, 1, 0));
    EXPECT_EQ(Vector3f::RIGHT, Vector3f(1, 0, 0));
    EXPECT_EQ(Vector3f::FORWARD, Vector3f(0, 0, -1));
}

TEST(VectorAccess, NamedAccessorsReferToTheComponents)
{
    // Accessors return references, so assignments and compound operators change the vector itself:
    // y becomes 2 + 1 = 3 and z becomes 3 * 2 = 6.
    Vector4f v(1, 2, 3, 4);
    v.x() = 5;
    v.y() += 1;
    v.z() *= 2;
    v.w() = -v.w();
    EXPECT_EQ(v, Vector4f(5, 3, 6, -4));

    Vector3f u(1, 2, 3);
    u.z() = 7;
    u[1] = 8;
    // The const reference selects the read-only overloads, which must see the values written just
    // above.
    const Vector3f& cu = u;
    EXPECT_EQ(cu.x(), 1);
    EXPECT_EQ(cu[1], 8);
    EXPECT_EQ(cu.z(), 7);

    Vector2f s(1, 2);
    // The pointer conversion on a non-const vector is writable and aliases the components.
    float* p = s;
    p[1] = 5;
    EXPECT_EQ(s.y(), 5);
}

TEST(VectorSwizzle, EverySwizzleOfEveryClass)
{
    Vector2f a(1, 2);
    EXPECT_EQ(a.xy(), Vector2f(1, 2));
    EXPECT_EQ(a.yx(), Vector2f(2, 1));
    EXPECT_EQ(a.xx(), Vector2f(1, 1));
    EXPECT_EQ(a.yy(), Vector2f(2, 2));

    Vector3f b(1, 2, 3);
    EXPECT_EQ(b.xy(), Vector2f(1, 2));
    EXPECT_EQ(b.xz(), Vector2f(1, 3));
    EXPECT_EQ(b.yz(), Vector2f(2, 3));
    EXPECT_EQ(b.xyz(), Vector3f(1, 2, 3));
    EXPECT_EQ(b.yzx(), Vector3f(2, 3, 1));
    EXPECT_EQ(b.zxy(), Vector3f(3, 1, 2));

    // The four components differ, so a wrong index in a swizzle changes the result. The runs may
    // wrap past w: zwx gives (3, 4, 1).
    Vector4f c(1, 2, 3, 4);
    EXPECT_EQ(c.xy(), Vector2f(1, 2));
    EXPECT_EQ(c.yz(), Vector2f(2, 3));
    EXPECT_EQ(c.zw(), Vector2f(3, 4));
    EXPECT_EQ(c.wx(), Vector2f(4, 1));
    EXPECT_EQ(c.xyz(), Vector3f(1, 2, 3));
    EXPECT_EQ(c.yzw(), Vector3f(2, 3, 4));
    EXPECT_EQ(c.zwx(), Vector3f(3, 4, 1));
    EXPECT_EQ(c.wxy(), Vector3f(4, 1, 2));
    // The last four break the run at its third letter: xyw takes w where xyz takes z, and zwy
    // takes y where zwx takes x.
    EXPECT_EQ(c.xyw(), Vector3f(1, 2, 4));
    EXPECT_EQ(c.yzx(), Vector3f(2, 3, 1));
    EXPECT_EQ(c.zwy(), Vector3f(3, 4, 2));
    EXPECT_EQ(c.wxz(), Vector3f(4, 1, 3));
}

TEST(VectorLength, LengthsAndNormalisation)
{
    // The inputs have whole-number lengths, such as 4 + 9 + 36 = 49 for (2, 3, 6), so the square
    // root is exact and no tolerance is needed.
    EXPECT_EQ(Vector2f(3, 4).abs(), 5);
    EXPECT_EQ(Vector2f(3, 4).absSquared(), 25);
    EXPECT_EQ(Vector3f(2, 3, 6).abs(), 7);
    EXPECT_EQ(Vector4f(1, 1, 1, 1).abs(), 2);
    EXPECT_EQ(Vector4f(1, 2, 3, 4).absSquared(), 30);

    EXPECT_TRUE(near(Vector3f(3, 0, 4).normalized(), Vector3f(0.6f, 0, 0.8f), 1e-7f));
    EXPECT_TRUE(near(Vector2f(0, -5).normalized(), Vector2f(0, -1), 0));
    EXPECT_TRUE(near(Vector4f(0, 0, 2, 0).normalized(), Vector4f(0, 0, 1, 0), 0));

    Vector3f inPlace(3, 0, 4);
    inPlace.normalize();
    // The in-place form must give the very same floats as the copying form, since == allows no
    // difference.
    EXPECT_EQ(inPlace, Vector3f(3, 0, 4).normalized());
    Vector2f inPlace2(3, 4);
    inPlace2.normalize();
    EXPECT_EQ(inPlace2, Vector2f(0.6f, 0.8f));
    Vector4f inPlace4(2, 0, 0, 0);
    inPlace4.normalize();
    EXPECT_EQ(inPlace4, Vector4f(1, 0, 0, 0));
}

// There is no special case for length zero: each component becomes 0 / 0, which is NaN. Callers
// that may hold a zero vector must test its length first.
TEST(VectorLength, ZeroVectorNormalisesToNaN)
{
    EXPECT_TRUE((mathtest::allNaN<Vector2f, 2>(Vector2f(0).normalized())));
    EXPECT_TRUE((mathtest::allNaN<Vector3f, 3>(Vector3f(0).normalized())));
    EXPECT_TRUE((mathtest::allNaN<Vector4f, 4>(Vector4f(0).normalized())));
    Vector3f v;
    v.normalize();
    EXPECT_TRUE((mathtest::allNaN<Vector3f, 3>(v)));
}

// Normalisation divides by the length: x / |v| may differ from x * (1 / |v|) in the last bit.
TEST(VectorLength, NormalisationDividesByTheLength)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-10, 10);
    for (int i = 0; i < 200; ++i) {
        Vector3f v(d(rng), d(rng), d(rng));
        // The squares are added in x, y, z order, since another order could round to a different
        // length and fail the bit comparison.
        float len = std::sqrt(v.x() * v.x() + v.y() * v.y() + v.z() * v.z());
        Vector3f n = v.normalized();
        // The in-place form works on a copy, so v still holds the original components for the
        // checks. It also has to finish computing the length before it overwrites a component.
        Vector3f inPlace = v;
        inPlace.normalize();
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(mathtest::sameBits(n[k], v[k] / len)) << "case " << i << " component " << k;
            ASSERT_TRUE(mathtest::sameBits(inPlace[k], v[k] / len))
                << "case " << i << " component " << k;
        }

        Vector2f v2 = v.xy();
        Vector4f v4(v, d(rng));
        float len2 = std::sqrt(v2.x() * v2.x() + v2.y() * v2.y());
        float len4 = std::sqrt(v.x() * v.x() + v.y() * v.y() + v.z() * v.z() + v4.w() * v4.w());
        Vector2f n2 = v2.normalized();
        Vector4f n4 = v4.normalized();
        // Both vectors are overwritten here, so the checks below take their numerators from v,
        // which is unchanged.
        v2.normalize();
        v4.normalize();
        ASSERT_TRUE(mathtest::sameBits(n2[1], v.y() / len2)) << "case " << i;
        ASSERT_TRUE(mathtest::sameBits(v2[1], v.y() / len2)) << "case " << i;
        ASSERT_TRUE(mathtest::sameBits(n4[2], v.z() / len4)) << "case " << i;
        ASSERT_TRUE(mathtest::sameBits(v4[2], v.z() / len4)) << "case " << i;
    }
}

TEST(VectorLength, NegateAndNormal)
{
    Vector2f a(1, -2);
    a.negate();
    EXPECT_EQ(a, Vector2f(-1, 2));
    Vector3f b(1, -2, 3);
    b.negate();
    EXPECT_EQ(b, Vector3f(-1, 2, -3));
    Vector4f c(1, -2, 3, -4);
    c.negate();
    EXPECT_EQ(c, Vector4f(-1, 2, -3, 4));

    // The normal is (-y, x), a counterclockwise quarter turn. It keeps the length of its input,
    // here 5, and is not scaled to unit length.
    EXPECT_EQ(Vector2f(3, 4).normal(), Vector2f(-4, 3));
    EXPECT_EQ(Vector2f::RIGHT.normal(), Vector2f::UP);
}

TEST(VectorHomogeneous, DivisionByTheLastComponent)
{
    EXPECT_EQ(Vector3f(1, 2, 4).homogenized(), Vector2f(0.25f, 0.5f));
    // The 3 component form divides without testing the last component, so a zero there gives
    // infinities that carry the signs of x and y.
    Vector2f atInfinity = Vector3f(1, -2, 0).homogenized();
    EXPECT_EQ(atInfinity.x(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(atInfinity.y(), -std::numeric_limits<float>::infinity());

    struct Case {
        Vector4f in;
        Vector4f out;
    };
    // The 4 component form does test w. A nonzero w, negative ones included, divides through and
    // ends as 1: with w = -0.5, x goes from 1 to -2. A zero w leaves the whole vector as it was.
    const Case cases[] = {
        {Vector4f(2, 4, 6, 2), Vector4f(1, 2, 3, 1)},
        {Vector4f(1, 2, 3, -0.5f), Vector4f(-2, -4, -6, 1)},
        {Vector4f(1, 2, 3, 0), Vector4f(1, 2, 3, 0)},
        {Vector4f(1, 2, 3, -0.0f), Vector4f(1, 2, 3, -0.0f)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.in.homogenized(), c.out) << "w = " << c.in.w();
        Vector4f v = c.in;
        v.homogenize();
        EXPECT_EQ(v, c.out) << "in place, w = " << c.in.w();
    }
    // w = -0 is left exactly as it was, sign included.
    EXPECT_TRUE(std::signbit(Vector4f(1, 2, 3, -0.0f).homogenized().w()));
}

TEST(VectorStatic, DotAndCross)
{
    EXPECT_EQ(Vector2f::dot(Vector2f(1, 2), Vector2f(3, 4)), 11);
    EXPECT_EQ(Vector3f::dot(Vector3f(1, 2, 3), Vector3f(4, -5, 6)), 12);
    EXPECT_EQ(Vector4f::dot(Vector4f(1, 2, 3, 4), Vector4f(5, 6, 7, 8)), 70);

    EXPECT_EQ(Vector2f::cross(Vector2f(1, 0), Vector2f(0, 1)), Vector3f(0, 0, 1));
    // The cross product of two 2D vectors is a 3D vector along z, here 2 * 7 - 3 * 5 = -1.
    EXPECT_EQ(Vector2f::cross(Vector2f(2, 3), Vector2f(5, 7)), Vector3f(0, 0, -1));
    EXPECT_EQ(Vector3f::cross(Vector3f::RIGHT, Vector3f::UP), -Vector3f::FORWARD);
    EXPECT_EQ(Vector3f::cross(Vector3f::UP, Vector3f(0, 0, 1)), Vector3f::RIGHT);
    // Component by component: 2 * 6 - 3 * 5 = -3, 3 * 4 - 1 * 6 = 6 and 1 * 5 - 2 * 4 = -3.
    EXPECT_EQ(Vector3f::cross(Vector3f(1, 2, 3), Vector3f(4, 5, 6)), Vector3f(-3, 6, -3));
}

// The summation order is fixed (x first); with these magnitudes any other order rounds differently.
TEST(VectorStatic, DotSumsInComponentOrder)
{
    // In order, 1e8 + 1 rounds to 1e8, subtracting 1e8 leaves 0, and the last 1 gives 1. Adding
    // the two large terms first would keep both ones and give 2, so a reordered or pairwise sum is
    // caught.
    Vector4f a(1e8f, 1, -1e8f, 1);
    Vector4f ones(1, 1, 1, 1);
    float expected = ((1e8f + 1.0f) + -1e8f) + 1.0f;
    EXPECT_EQ(Vector4f::dot(a, ones), expected);
    EXPECT_EQ(Vector4f::dot(a, ones), 1);
    EXPECT_EQ(Vector3f::dot(Vector3f(1e8f, 1, -1e8f), Vector3f(1)), ((1e8f + 1.0f) + -1e8f));
    EXPECT_EQ(Vector3f::dot(Vector3f(1e8f, 1, -1e8f), Vector3f(1)), 0);
}

TEST(VectorStatic, LerpExtrapolatesAndUsesTheDocumentedForm)
{
    Vector3f a(1, 2, 3);
    Vector3f b(5, -2, 4);
    // With these small integers both ends are hit exactly. For other values (b - a) + a can round
    // to a neighbour of b, so t = 1 need not return b to the last bit.
    EXPECT_EQ(Vector3f::lerp(a, b, 0), a);
    EXPECT_EQ(Vector3f::lerp(a, b, 1), b);
    // The parameter is not clamped: t = 2 continues past b by the same distance, to (9, -6, 5).
    EXPECT_EQ(Vector3f::lerp(a, b, 2), 2.0f * b - a);
    EXPECT_EQ(Vector3f::lerp(a, b, -1), 2.0f * a - b);
    EXPECT_EQ(Vector2f::lerp(Vector2f(0, 2), Vector2f(4, 4), 0.25f), Vector2f(1, 2.5f));
    EXPECT_EQ(Vector4f::lerp(Vector4f(0), Vector4f(4, 8, -4, 2), 0.5f), Vector4f(2, 4, -2, 1));

    // (b - a) t + a, evaluated exactly so: a (1 - t) + b t would give a different last bit.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-100, 100);
    std::uniform_real_distribution<float> dt(0, 1);
    for (int i = 0; i < 200; ++i) {
        Vector3f p(d(rng), d(rng), d(rng));
        Vector3f q(d(rng), d(rng), d(rng));
        float t = dt(rng);
        Vector3f r = Vector3f::lerp(p, q, t);
        for (int k = 0; k < 3; ++k) {
            // The same three operations in the same order as the formula above, so the results
            // must agree in each bit.
            float e = (q[k] - p[k]) * t + p[k];
            ASSERT_TRUE(mathtest::sameBits(r[k], e)) << "case " << i;
        }
    }
}

TEST(VectorStatic, CubicInterpolateIsCatmullRom)
{
    Vector3f p0(0, 1, -2);
    Vector3f p1(1, 3, 0);
    Vector3f p2(2, 2, 5);
    Vector3f p3(4, 0, 1);
    // The curve passes through p1 at t = 0 and p2 at t = 1; p0 and p3 only shape the curve in
    // between.
    EXPECT_EQ(Vector3f::cubicInterpolate(p0, p1, p2, p3, 0), p1);
    EXPECT_EQ(Vector3f::cubicInterpolate(p0, p1, p2, p3, 1), p2);
    // With p2 as the sole nonzero point the value is 0.5 * (t + 4t^2 - 3t^3). At t = 0.5 that is
    // 0.5 * (0.5 + 1 - 0.375) = 0.5625, which is exact in binary.
    EXPECT_EQ(Vector3f::cubicInterpolate(Vector3f(0), Vector3f(0), Vector3f(1), Vector3f(0), 0.5f),
              Vector3f(0.5625f));

    // Catmull-Rom in Horner form, including extrapolation outside [0, 1].
    const float ts[] = {-0.5f, 0.1f, 0.3f, 0.5f, 0.75f, 0.9f, 1.5f};
    for (float t : ts) {
        Vector3f expected =
            0.5f * (2.0f * p1 + (p2 - p0) * t + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * (t * t) +
                    (-1.0f * p0 + 3.0f * p1 - 3.0f * p2 + p3) * (t * t * t));
        // The reference may round differently from the method, so this comparison allows a small
        // error, unlike the lerp test.
        EXPECT_TRUE(near(Vector3f::cubicInterpolate(p0, p1, p2, p3, t), expected, 2e-5f))
            << "t = " << t;
    }
}

TEST(VectorOperators, CompoundOperators)
{
    Vector2f a(1, 2);
    (a += Vector2f(3, 4)) *= 2;
    // The compound operators return a reference to the vector, so the chained *= acts on a itself:
    // (1 + 3) * 2 = 8 and (2 + 4) * 2 = 12. If += returned a copy, a would stay at (4, 6).
    EXPECT_EQ(a, Vector2f(8, 12));
    a -= Vector2f(1, 1);
    EXPECT_EQ(a, Vector2f(7, 11));

    Vector3f b(1, 2, 3);
    (b -= Vector3f(1, 1, 1)) += Vector3f(0, 0, 10);
    b *= -1;
    // The first component is really 0 * -1 = -0, which still compares equal to 0.
    EXPECT_EQ(b, Vector3f(0, -1, -12));
}

TEST(VectorOperators, FreeOperatorsAreComponentwise)
{
    // Unequal operands make the direction of the division visible; swapping them would give a
    // different quotient.
    EXPECT_EQ(Vector2f(6, 8) / Vector2f(2, 4), Vector2f(3, 2));
    EXPECT_EQ(Vector3f(6, 8, 9) / Vector3f(2, 4, 3), Vector3f(3, 2, 3));
    EXPECT_EQ(Vector4f(6, 8, 9, 1) / Vector4f(2, 4, 3, 4), Vector4f(3, 2, 3, 0.25f));

    EXPECT_EQ(Vector2f(1, 2) + Vector2f(3, 5), Vector2f(4, 7));
    EXPECT_EQ(Vector2f(1, 2) - Vector2f(3, 5), Vector2f(-2, -3));
    // Vector times vector multiplies matching components and is not a dot product, which would be
    // 3 + 10 = 13.
    EXPECT_EQ(Vector2f(1, 2) * Vector2f(3, 5), Vector2f(3, 10));
    EXPECT_EQ(-Vector2f(1, -2), Vector2f(-1, 2));
    EXPECT_EQ(2.0f * Vector2f(1, 2), Vector2f(2, 4));
    EXPECT_EQ(Vector2f(1, 2) * 2.0f, Vector2f(2, 4));
    EXPECT_EQ(Vector2f(1, 2) / 2.0f, Vector2f(0.5f, 1));

    EXPECT_EQ(Vector3f(1, 2, 3) + Vector3f(3, 5, 7), Vector3f(4, 7, 10));
    EXPECT_EQ(Vector3f(1, 2, 3) - Vector3f(3, 5, 7), Vector3f(-2, -3, -4));
    EXPECT_EQ(Vector3f(1, 2, 3) * Vector3f(3, 5, 7), Vector3f(3, 10, 21));
    EXPECT_EQ(-Vector3f(1, -2, 3), Vector3f(-1, 2, -3));
    EXPECT_EQ(2.0f * Vector3f(1, 2, 3), Vector3f(2, 4, 6));
    EXPECT_EQ(Vector3f(1, 2, 3) * 2.0f, Vector3f(2, 4, 6));
    EXPECT_EQ(Vector3f(1, 2, 3) / 2.0f, Vector3f(0.5f, 1, 1.5f));

    EXPECT_EQ(Vector4f(1, 2, 3, 4) + Vector4f(3, 5, 7, 9), Vector4f(4, 7, 10, 13));
    EXPECT_EQ(Vector4f(1, 2, 3, 4) - Vector4f(3, 5, 7, 9), Vector4f(-2, -3, -4, -5));
    EXPECT_EQ(Vector4f(1, 2, 3, 4) * Vector4f(3, 5, 7, 9), Vector4f(3, 10, 21, 36));
    EXPECT_EQ(-Vector4f(1, -2, 3, -4), Vector4f(-1, 2, -3, 4));
    EXPECT_EQ(2.0f * Vector4f(1, 2, 3, 4), Vector4f(2, 4, 6, 8));
    EXPECT_EQ(Vector4f(1, 2, 3, 4) * 2.0f, Vector4f(2, 4, 6, 8));
    EXPECT_EQ(Vector4f(1, 2, 3, 4) / 2.0f, Vector4f(0.5f, 1, 1.5f, 2));
}

// Division by a zero scalar is not intercepted: a nonzero component becomes an infinity of its own
// sign, and 0 / 0 becomes NaN.
TEST(VectorOperators, DivisionByZeroFollowsIeee)
{
    Vector3f q = Vector3f(1, -1, 0) / 0.0f;
    EXPECT_EQ(q.x(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(q.y(), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(q.z()));
}

TEST(VectorOperators, EqualityIsPlainFloatComparison)
{
    EXPECT_TRUE(Vector3f(0, 0, 0) == Vector3f(-0.0f, 0, 0));
    EXPECT_FALSE(Vector3f(0, 0, 0) != Vector3f(-0.0f, 0, 0));

    // A vector that holds NaN is unequal even to itself. The NaN sits in the first component of
    // one vector and the last of the others, so a comparison that skips an end component is
    // caught.
    Vector2f n2(1, kNaN);
    Vector3f n3(kNaN, 1, 2);
    Vector4f n4(1, 2, 3, kNaN);
    EXPECT_FALSE(n2 == n2);
    EXPECT_TRUE(n2 != n2);
    EXPECT_FALSE(n3 == n3);
    EXPECT_TRUE(n3 != n3);
    EXPECT_FALSE(n4 == n4);
    EXPECT_TRUE(n4 != n4);

    // No tolerance: a difference in any single component counts.
    for (int k = 0; k < 4; ++k) {
        Vector4f a(1, 2, 3, 4);
        Vector4f b = a;
        // The target 100 lies above the components, so this moves one of them up to the very next
        // float, the smallest change possible.
        b[k] = std::nextafter(b[k], 100.0f);
        EXPECT_FALSE(a == b) << "component " << k;
        // One differing component is enough for !=, so an operator that asked for all of them to
        // differ would fail here.
        EXPECT_TRUE(a != b) << "component " << k;
    }
    for (int k = 0; k < 3; ++k) {
        Vector3f a(1, 2, 3);
        Vector3f b = a;
        b[k] = std::nextafter(b[k], 100.0f);
        EXPECT_FALSE(a == b) << "component " << k;
    }
    for (int k = 0; k < 2; ++k) {
        Vector2f a(1, 2);
        Vector2f b = a;
        b[k] = std::nextafter(b[k], 100.0f);
        EXPECT_FALSE(a == b) << "component " << k;
    }
}

TEST(VectorPrint, FormatsAreExact)
{
    EXPECT_EQ(captureStdout([] { Vector2f(1, -2.5f).print(); }), "< 1.0000, -2.5000 >\n");
    EXPECT_EQ(captureStdout([] { Vector3f(1, 2, 3).print(); }), "< 1.0000, 2.0000, 3.0000 >\n");
    // The fixed four-decimal format rounds 0.12345 to 0.1235 and writes a million in full, without
    // an exponent.
    EXPECT_EQ(captureStdout([] { Vector4f(0.12345f, 2, 3, 1e6f).print(); }),
              "< 0.1235, 2.0000, 3.0000, 1000000.0000 >\n");
}

} // namespace
