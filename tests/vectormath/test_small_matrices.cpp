/*
 * Pins down the behaviour of the 2x2 and 3x3 float matrix types, from storage layout through
 * determinants, inverses and products to rotations and printed text. Later tests lean on the
 * layout ones, since they build matrices from row-ordered element lists and read them back through
 * operator(). Small integer inputs are compared with a tolerance of zero and rounded results with
 * a small one. Where the order of arithmetic is itself under test, the reference value is
 * recomputed step by step and compared by bits. The tests share no mutable state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "MathTestUtil.h"

using mathtest::captureStdout;
using mathtest::kPi;
using mathtest::near;
using mathtest::sameBits;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The constructor takes elements row by row, but memory holds them column by column: element (i,
// j) of an n x n matrix sits at index i + n * j. So (1, 2, 3, 4) is stored as 1, 3, 2, 4, and code
// that reads the raw pointer must expect columns.
TEST(SmallMatrixLayout, ElementListsAreRowsStoredByColumn)
{
    Matrix2f a(1, 2, 3, 4);
    EXPECT_EQ(a(0, 1), 2);
    EXPECT_EQ(a(1, 0), 3);
    const float* pa = a;
    const float expected2[] = {1, 3, 2, 4};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(pa[k], expected2[k]) << "index " << k;
    }
    EXPECT_EQ(a.getRow(0), Vector2f(1, 2));
    EXPECT_EQ(a.getCol(0), Vector2f(1, 3));

    Matrix3f b(1, 2, 3, 4, 5, 6, 7, 8, 9);
    const float* pb = b;
    const float expected3[] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(pb[k], expected3[k]) << "index " << k;
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(b(i, j), 3 * i + j + 1);
            // Comparing addresses shows that operator() refers into the array the pointer exposes,
            // not to a copy. For (1, 2) the index is 1 + 3 * 2 = 7, where the stored value is 6.
            EXPECT_EQ(&b(i, j), pb + i + 3 * j);
        }
    }
    EXPECT_EQ(b.getRow(1), Vector3f(4, 5, 6));
    EXPECT_EQ(b.getCol(2), Vector3f(3, 6, 9));

    float* writable = b;
    // Index 3 starts the second column, so this write replaces the 2 at row 0, column 1.
    writable[3] = 20;
    EXPECT_EQ(b(0, 1), 20);
}

// A single scalar fills the whole matrix and not just the diagonal: Matrix2f(5) is four fives,
// while uniformScaling sets the diagonal alone. The default constructor must give zeros, which the
// row and column tests below rely on.
TEST(SmallMatrixLayout, FillAndFactories)
{
    EXPECT_TRUE(near(Matrix2f(), Matrix2f(0, 0, 0, 0), 0));
    EXPECT_TRUE(near(Matrix3f(), Matrix3f(0, 0, 0, 0, 0, 0, 0, 0, 0), 0));
    EXPECT_TRUE(near(Matrix2f(5), Matrix2f(5, 5, 5, 5), 0));
    EXPECT_TRUE(near(Matrix2f::ones(), Matrix2f(1, 1, 1, 1), 0));
    EXPECT_TRUE(near(Matrix3f::ones(), Matrix3f(1, 1, 1, 1, 1, 1, 1, 1, 1), 0));
    EXPECT_TRUE(near(Matrix2f::identity(), Matrix2f(1, 0, 0, 1), 0));
    EXPECT_TRUE(near(Matrix3f::identity(), Matrix3f(1, 0, 0, 0, 1, 0, 0, 0, 1), 0));
    EXPECT_TRUE(near(Matrix3f::scaling(2, 3, 4), Matrix3f(2, 0, 0, 0, 3, 0, 0, 0, 4), 0));
    EXPECT_TRUE(near(Matrix3f::uniformScaling(-2), Matrix3f(-2, 0, 0, 0, -2, 0, 0, 0, -2), 0));
}

// The flag decides whether the vectors become columns or rows, and leaving it out means columns.
// The scalar constructors read rows, so the same nine numbers give transposed matrices depending
// on which constructor receives them.
TEST(SmallMatrixLayout, VectorConstructorsTakeColumnsOrRows)
{
    Vector3f u(1, 2, 3);
    Vector3f v(4, 5, 6);
    Vector3f w(7, 8, 9);
    Matrix3f byCols(u, v, w, true);
    Matrix3f byRows(u, v, w, false);
    Matrix3f byDefault(u, v, w);
    EXPECT_TRUE(near(byRows, Matrix3f(1, 2, 3, 4, 5, 6, 7, 8, 9), 0));
    EXPECT_TRUE(near(byCols, byRows.transposed(), 0));
    EXPECT_TRUE(near(byDefault, byCols, 0));
    EXPECT_EQ(byCols.getCol(1), v);

    Matrix2f c2(Vector2f(1, 2), Vector2f(3, 4), true);
    Matrix2f r2(Vector2f(1, 2), Vector2f(3, 4), false);
    EXPECT_TRUE(near(r2, Matrix2f(1, 2, 3, 4), 0));
    EXPECT_TRUE(near(c2, Matrix2f(1, 3, 2, 4), 0));
    EXPECT_TRUE(near(Matrix2f(Vector2f(1, 2), Vector2f(3, 4)), c2, 0));
}

TEST(SmallMatrixLayout, CopiesAreIndependent)
{
    Matrix2f a(1, 2, 3, 4);
    Matrix2f b(a);
    Matrix2f c;
    c = a;
    // Going through a reference makes the object both source and target of the assignment; its
    // values must survive that.
    Matrix2f& alias = a;
    a = alias;
    EXPECT_TRUE(near(a, Matrix2f(1, 2, 3, 4), 0));
    a(1, 1) = 0;
    EXPECT_TRUE(near(b, Matrix2f(1, 2, 3, 4), 0));
    EXPECT_TRUE(near(c, Matrix2f(1, 2, 3, 4), 0));

    Matrix3f m(1, 2, 3, 4, 5, 6, 7, 8, 9);
    Matrix3f n = m;
    m(2, 0) = 0;
    EXPECT_EQ(n(2, 0), 7);
}

// The row write and the column write overlap in one element, and the later one wins. In the 2x2
// case setRow puts 5 at (1, 0) and setCol then replaces it with 8; in the 3x3 case the 3 at (0, 2)
// becomes 4.
TEST(SmallMatrixLayout, RowsColumnsAndBlocksWrite)
{
    Matrix2f a;
    a.setRow(1, Vector2f(5, 6));
    a.setCol(0, Vector2f(7, 8));
    EXPECT_TRUE(near(a, Matrix2f(7, 0, 8, 6), 0));

    Matrix3f m;
    m.setRow(0, Vector3f(1, 2, 3));
    m.setCol(2, Vector3f(4, 5, 6));
    EXPECT_TRUE(near(m, Matrix3f(1, 2, 4, 0, 0, 5, 0, 0, 6), 0));

    Matrix3f n(1, 2, 3, 4, 5, 6, 7, 8, 9);
    // The arguments are the row and column of the block's upper-left element. Testing both (0, 1)
    // and (1, 0) catches an implementation that mixes the two up.
    EXPECT_TRUE(near(n.getSubmatrix2x2(1, 1), Matrix2f(5, 6, 8, 9), 0));
    EXPECT_TRUE(near(n.getSubmatrix2x2(0, 1), Matrix2f(2, 3, 5, 6), 0));
    EXPECT_TRUE(near(n.getSubmatrix2x2(1, 0), Matrix2f(4, 5, 7, 8), 0));
    // The write covers rows 0 to 1 and columns 1 to 2; column 0 and row 2 must keep their values.
    n.setSubmatrix2x2(0, 1, Matrix2f(-1, -2, -3, -4));
    EXPECT_TRUE(near(n, Matrix3f(1, -1, -2, 4, -3, -4, 7, 8, 9), 0));
}

TEST(SmallMatrixLayout, Transpose)
{
    Matrix2f a(1, 2, 3, 4);
    EXPECT_TRUE(near(a.transposed(), Matrix2f(1, 3, 2, 4), 0));
    a.transpose();
    EXPECT_TRUE(near(a, Matrix2f(1, 3, 2, 4), 0));

    Matrix3f m(1, 2, 3, 4, 5, 6, 7, 8, 9);
    Matrix3f t(1, 4, 7, 2, 5, 8, 3, 6, 9);
    EXPECT_TRUE(near(m.transposed(), t, 0));
    m.transpose();
    EXPECT_TRUE(near(m, t, 0));
}

// Integer entries this small keep the products and sums exact in float, so plain equality is
// enough.
TEST(SmallMatrixDeterminant, KnownValues)
{
    EXPECT_EQ(Matrix2f(1, 2, 3, 4).determinant(), -2);
    EXPECT_EQ(Matrix2f::determinant2x2(1, 2, 3, 4), -2);
    // The rows are equally spaced and so linearly dependent: -3 * 1 + 6 * 2 - 3 * 3 = 0.
    EXPECT_EQ(Matrix3f(1, 2, 3, 4, 5, 6, 7, 8, 9).determinant(), 0);
    EXPECT_EQ(Matrix3f(2, 0, 0, 0, 3, 0, 0, 0, 4).determinant(), 24);
    // The identity with two rows swapped, which flips the sign of the determinant.
    EXPECT_EQ(Matrix3f(0, 1, 0, 1, 0, 0, 0, 0, 1).determinant(), -1);
    // Along the first row: 2 * (12 - 2) + 1 * (4 - 0) + 0 = 24.
    EXPECT_EQ(Matrix3f(2, -1, 0, 1, 3, 2, 0, 1, 4).determinant(), 24);
    EXPECT_EQ(Matrix3f::determinant3x3(2, -1, 0, 1, 3, 2, 0, 1, 4), 24);
}

// Expansion along the first row in the order (ei - fh) a - (di - fg) b + (dh - eg) c.
TEST(SmallMatrixDeterminant, ThreeByThreeFollowsTheFirstRowExpansion)
{
    // The fixed seed repeats the same cases on each run, so a reported case number can be found
    // again. The standard leaves the distribution's algorithm open, so another standard library
    // may draw other values.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-3, 3);
    for (int n = 0; n < 300; ++n) {
        float e[9];
        for (float& x : e) {
            x = d(rng);
        }
        // The three terms are added one statement at a time, because regrouping them could round
        // differently and the check below compares bits.
        float expected = (e[4] * e[8] - e[5] * e[7]) * e[0];
        expected = expected - (e[3] * e[8] - e[5] * e[6]) * e[1];
        expected = expected + (e[3] * e[7] - e[4] * e[6]) * e[2];
        Matrix3f m(e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8]);
        ASSERT_TRUE(sameBits(m.determinant(), expected)) << "case " << n;
        ASSERT_TRUE(
            sameBits(Matrix3f::determinant3x3(e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8]),
                     expected))
            << "case " << n;
    }
}

TEST(SmallMatrixInverse, KnownInverses)
{
    // The flag starts as true so that the check for false proves inverse() wrote to it. The
    // determinant is -2, a power of two, so the division is exact and needs no tolerance.
    bool singular = true;
    EXPECT_TRUE(near(Matrix2f(1, 2, 3, 4).inverse(&singular), Matrix2f(-2, 1, 1.5f, -0.5f), 0));
    EXPECT_FALSE(singular);
    EXPECT_TRUE(near(Matrix2f::identity().inverse(), Matrix2f::identity(), 0));

    singular = true;
    Matrix3f m(2, -1, 0, 1, 3, 2, 0, 1, 4);
    // The transposed cofactors of m, whose determinant is 24. The first row of m times the first
    // column here gives 2 * 10 + (-1) * (-4) + 0 * 1 = 24. A tolerance is needed because 1/24 has
    // no exact float value.
    Matrix3f adjugate(10, 4, -2, -4, 8, -4, 1, -2, 7);
    EXPECT_TRUE(
        near(m.inverse(&singular, 1e-6f), adjugate * Matrix3f::uniformScaling(1.0f / 24), 1e-7f));
    EXPECT_FALSE(singular);
    EXPECT_TRUE(
        near(Matrix3f::scaling(2, 4, -8).inverse(), Matrix3f::scaling(0.5f, 0.25f, -0.125f), 0));
}

// The strict test epsilon > |det|, the flag, the zero result, and what happens without a threshold.
TEST(SmallMatrixInverse, SingularityThreshold)
{
    // One row of the table drives both matrix sizes, which works because m2 and m3 have the same
    // determinant.
    struct Case {
        const char* what;
        Matrix2f m2;
        Matrix3f m3; // both share the determinant below
        float epsilon;
        bool singular;
    };
    // det of m2 and m3 is -2 in the first three rows and 0 in the last two.
    const Matrix2f d2(1, 2, 3, 4);
    // The 2x2 matrix d2 set into a larger one with 1 in the corner, so the determinant stays 1 * 4
    // - 2 * 3 = -2.
    const Matrix3f d3(1, 2, 0, 3, 4, 0, 0, 0, 1);
    const Matrix2f z2(1, 2, 2, 4);
    const Matrix3f z3(1, 2, 3, 4, 5, 6, 7, 8, 9);
    // The second and third rows use neighbouring floats, 2 and the next one up, to show that the
    // comparison is strict. In the last row 0 > 0 is false, so a zero determinant goes unflagged
    // when epsilon is zero.
    const Case cases[] = {
        {"epsilon below |det|", d2, d3, 1.5f, false},
        {"epsilon equal to |det| is not singular", d2, d3, 2.0f, false},
        {"epsilon just above |det|", d2, d3, std::nextafter(2.0f, 3.0f), true},
        {"singular under a positive epsilon", z2, z3, 1e-6f, true},
        {"singular under the default epsilon", z2, z3, 0.0f, false},
    };
    for (const Case& c : cases) {
        // Each flag starts as the opposite of the expected answer, so an inverse() that never
        // writes it fails the check.
        bool flag2 = !c.singular;
        bool flag3 = !c.singular;
        Matrix2f i2 = c.m2.inverse(&flag2, c.epsilon);
        Matrix3f i3 = c.m3.inverse(&flag3, c.epsilon);
        EXPECT_EQ(flag2, c.singular) << c.what;
        EXPECT_EQ(flag3, c.singular) << c.what;
        if (c.singular) {
            EXPECT_TRUE(near(i2, Matrix2f(0), 0)) << c.what;
            EXPECT_TRUE(near(i3, Matrix3f(0), 0)) << c.what;
        } else if (c.m2.determinant() == 0) {
            // Dividing by the unflagged zero determinant leaves infinities or NaN in the result.
            // The extra parentheses keep the macro from splitting its argument at the comma in the
            // template list.
            EXPECT_TRUE((mathtest::anyNonFinite<Matrix2f, 4>(i2))) << c.what;
            EXPECT_TRUE((mathtest::anyNonFinite<Matrix3f, 9>(i3))) << c.what;
        } else {
            EXPECT_TRUE(near(c.m2 * i2, Matrix2f::identity(), 1e-6f)) << c.what;
            EXPECT_TRUE(near(c.m3 * i3, Matrix3f::identity(), 1e-6f)) << c.what;
        }
    }

    // Without a flag pointer the same thresholds apply.
    EXPECT_TRUE(near(z2.inverse(nullptr, 1e-6f), Matrix2f(0), 0));
    EXPECT_TRUE(near(z3.inverse(nullptr, 1e-6f), Matrix3f(0), 0));
    EXPECT_TRUE((mathtest::anyNonFinite<Matrix2f, 4>(z2.inverse())));
}

// A comparison with NaN is false, so epsilon > |det| cannot hold and the matrix is reported as
// regular. A caller that must detect NaN has to look at the elements, not at the flag.
TEST(SmallMatrixInverse, NaNDeterminantPassesAsRegular)
{
    bool singular = true;
    Matrix3f m = Matrix3f::identity();
    m(1, 1) = kNaN;
    Matrix3f inv = m.inverse(&singular, 1.0f);
    EXPECT_FALSE(singular);
    // The NaN reaches all nine elements, even where the cofactor itself is finite, because each is
    // scaled by the same NaN determinant.
    EXPECT_TRUE((mathtest::allNaN<Matrix3f, 9>(inv)));

    singular = true;
    Matrix2f n(kNaN, 0, 0, 1);
    n.inverse(&singular, 1.0f);
    EXPECT_FALSE(singular);
}

TEST(SmallMatrixInverse, RandomWellConditionedMatricesInvert)
{
    std::mt19937 rng(2026);
    std::uniform_real_distribution<float> d(-1, 1);
    for (int n = 0; n < 500; ++n) {
        // Diagonally dominant, so well conditioned.
        Matrix2f a(3 + d(rng), d(rng), d(rng), -3 + d(rng));
        // Diagonal entries have magnitude 3 or more, while the other two in a row add up to at
        // most 2. The one negative diagonal entry makes the determinant negative in both sizes, so
        // a threshold test that forgot the absolute value would report these matrices as singular.
        Matrix3f b(4 + d(rng), d(rng), d(rng), d(rng), -4 + d(rng), d(rng), d(rng), d(rng),
                   4 + d(rng));
        bool singular = true;
        Matrix2f ai = a.inverse(&singular, 1e-6f);
        ASSERT_FALSE(singular);
        ASSERT_TRUE(near(a * ai, Matrix2f::identity(), 1e-6f)) << "case " << n;
        ASSERT_TRUE(near(ai * a, Matrix2f::identity(), 1e-6f)) << "case " << n;
        // The 2x2 call left the flag false, so it is set again before the 3x3 call.
        singular = true;
        Matrix3f bi = b.inverse(&singular, 1e-6f);
        ASSERT_FALSE(singular);
        ASSERT_TRUE(near(b * bi, Matrix3f::identity(), 1e-6f)) << "case " << n;
        ASSERT_TRUE(near(bi * b, Matrix3f::identity(), 1e-6f)) << "case " << n;
    }
}

// The cofactor rows of a 3x3 matrix are the cross products of its other two rows, so the
// adjugate inverse can be rebuilt from Vector3f::cross and compared to the last bit.
TEST(SmallMatrixInverse, ThreeByThreeMatchesTheAdjugateBitForBit)
{
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> d(-5, 5);
    for (int n = 0; n < 300; ++n) {
        Matrix3f m;
        for (int i = 0; i < 3; ++i) {
            m.setRow(i, Vector3f(d(rng), d(rng), d(rng)));
        }
        Vector3f r0 = m.getRow(0);
        Vector3f r1 = m.getRow(1);
        Vector3f r2 = m.getRow(2);
        // The cyclic order r1 x r2, r2 x r0, r0 x r1 builds in the cofactor signs; swapping the
        // operands would negate a column. For rows (1, 3, 2) and (0, 1, 4) the product is (10, -4,
        // 1), the first column of the adjugate in KnownInverses.
        Vector3f c0 = Vector3f::cross(r1, r2);
        Vector3f c1 = Vector3f::cross(r2, r0);
        Vector3f c2 = Vector3f::cross(r0, r1);
        float det = Vector3f::dot(r0, c0);
        // The reciprocal is taken once and multiplied in. Dividing each cofactor by det could
        // differ in the last bit.
        float r = 1.0f / det;
        // The cofactor rows go in as columns, which supplies the transpose that turns cofactors
        // into the adjugate.
        Matrix3f expected(c0 * r, c1 * r, c2 * r, true);

        Matrix3f inv = m.inverse();
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                ASSERT_TRUE(sameBits(inv(i, j), expected(i, j)))
                    << "case " << n << " element " << i << j;
            }
        }
    }
}

TEST(SmallMatrixProducts, MatrixTimesVectorAndMatrix)
{
    EXPECT_EQ(Matrix2f(1, 2, 3, 4) * Vector2f(5, 6), Vector2f(17, 39));
    EXPECT_EQ(Matrix3f(1, 2, 3, 4, 5, 6, 7, 8, 9) * Vector3f(1, 0, -1), Vector3f(-2, -2, -2));
    EXPECT_TRUE(near(Matrix2f(1, 2, 3, 4) * Matrix2f(5, 6, 7, 8), Matrix2f(19, 22, 43, 50), 0));
    // The right-hand factor is the identity with its columns reversed, so the product is the left
    // matrix with its columns reversed.
    EXPECT_TRUE(near(Matrix3f(1, 2, 3, 4, 5, 6, 7, 8, 9) * Matrix3f(0, 0, 1, 0, 1, 0, 1, 0, 0),
                     Matrix3f(3, 2, 1, 6, 5, 4, 9, 8, 7), 0));
    EXPECT_TRUE(near(2.0f * Matrix2f(1, 2, 3, 4), Matrix2f(2, 4, 6, 8), 0));
    EXPECT_TRUE(near(Matrix2f(1, 2, 3, 4) * -1.0f, Matrix2f(-1, -2, -3, -4), 0));
}

// Products start from zero and add terms in ascending index order: all-negative-zero terms sum
// to +0, and a large-small-large row cancels only in that order.
TEST(SmallMatrixProducts, AccumulationOrder)
{
    // Each term is -1 * 0 = -0. Starting from +0 the sum is +0, whereas starting from the first
    // term would keep -0. The sign bit is read because == treats the two zeros as equal.
    Vector3f mv = Matrix3f(-1, -1, -1, -1, -1, -1, -1, -1, -1) * Vector3f(0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(std::signbit(mv[i])) << "row " << i;
    }
    Vector2f mv2 = Matrix2f(-1, -1, -1, -1) * Vector2f(0);
    EXPECT_FALSE(std::signbit(mv2[0]));
    Matrix3f mm = Matrix3f(-1) * Matrix3f(0);
    EXPECT_FALSE(std::signbit(mm(2, 1)));
    Matrix2f mm2 = Matrix2f(-1) * Matrix2f(0);
    EXPECT_FALSE(std::signbit(mm2(0, 1)));

    // Floats near 1e8 are 8 apart, so 1e8 + 1 rounds back to 1e8 and the 1 is lost. Cancelling the
    // large terms first would give 1 instead of 0.
    Matrix3f big(1e8f, 1, -1e8f, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ((big * Vector3f(1))[0], 0); // (1e8 + 1) - 1e8 in float
    EXPECT_EQ((big * Matrix3f(1))(0, 2), 0);
}

TEST(SmallMatrixRotation, RightHandRuleAboutEachAxis)
{
    // A quarter turn. Pi / 2 is not exact in float, so its cosine comes out slightly off zero and
    // the checks need a small tolerance.
    const float q = kPi / 2;
    EXPECT_TRUE(near(Matrix2f::rotation(q) * Vector2f(1, 0), Vector2f(0, 1), 1e-7f));
    EXPECT_TRUE(near(Matrix3f::rotateX(q) * Vector3f(0, 1, 0), Vector3f(0, 0, 1), 1e-7f));
    EXPECT_TRUE(near(Matrix3f::rotateY(q) * Vector3f(0, 0, 1), Vector3f(1, 0, 0), 1e-7f));
    EXPECT_TRUE(near(Matrix3f::rotateZ(q) * Vector3f(1, 0, 0), Vector3f(0, 1, 0), 1e-7f));
    // An axis of length 2 gives the same matrix as a unit axis, so callers need not normalise it.
    EXPECT_TRUE(near(Matrix3f::rotation(Vector3f(0, 0, 2), q), Matrix3f::rotateZ(q), 1e-7f));
    // A third of a turn about the diagonal carries x to y, y to z and z to x.
    EXPECT_TRUE(near(Matrix3f::rotation(Vector3f(1, 1, 1), 2 * kPi / 3) * Vector3f(1, 0, 0),
                     Vector3f(0, 1, 0), 1e-6f));
    EXPECT_TRUE(near(Matrix3f::rotation(Quat4f::IDENTITY), Matrix3f::identity(), 0));
}

// A zero axis has no direction, and the factories report no error; the bad input shows up only in
// the elements of the result.
TEST(SmallMatrixRotation, DegenerateInputsGiveNaN)
{
    EXPECT_TRUE((mathtest::anyNonFinite<Matrix3f, 9>(Matrix3f::rotation(Vector3f(0), 1.0f))));
    EXPECT_TRUE((mathtest::allNaN<Matrix3f, 9>(Matrix3f::rotation(Quat4f::ZERO))));
}

// Output goes row by row although storage is by column, with four decimals and no padding for the
// sign.
TEST(SmallMatrixPrint, FormatsAreRowByRow)
{
    EXPECT_EQ(captureStdout([] { Matrix2f(1, 2, 3, 4).print(); }),
              "[ 1.0000 2.0000 ]\n[ 3.0000 4.0000 ]\n");
    EXPECT_EQ(captureStdout([] { Matrix3f(1, 2, 3, 4, 5, 6, 7, 8, -0.5f).print(); }),
              "[ 1.0000 2.0000 3.0000 ]\n[ 4.0000 5.0000 6.0000 ]\n[ 7.0000 8.0000 -0.5000 ]\n");
}

} // namespace
