/*
 * Tests Matrix4f from its storage order up to its projection matrices. Expected values are mostly
 * small numbers worked out by hand, so many checks use tolerance 0; the randomised tests use fixed
 * seeds, so a failing case number can be reproduced. The layout tests establish that constructors
 * list elements by row while memory holds them by column, which the later tests rely on. The
 * inverse, view and projection tests then check both single elements and what the matrices do to
 * points.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "MathTestUtil.h"

using mathtest::captureStdout;
using mathtest::kPi;
using mathtest::near;
using mathtest::sameBits;

namespace {

// Element (i, j) is 4 * i + j + 1, so each value tells its own position. The matrix is singular,
// which the determinant and inverse tests make use of.
Matrix4f sequence()
{
    return Matrix4f(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
}

TEST(Matrix4fLayout, ElementListIsRowsStoredByColumn)
{
    Matrix4f m = sequence();
    const float* p = m;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(m(i, j), 4 * i + j + 1);
            // Storage is by column: the 5 at row 1, column 0 sits at p[1], not at p[4]. The
            // address check below adds that operator() refers to this same memory and not to a
            // copy.
            EXPECT_EQ(p[i + 4 * j], 4 * i + j + 1);
            EXPECT_EQ(&m(i, j), p + i + 4 * j);
        }
    }
    EXPECT_EQ(m.getRow(1), Vector4f(5, 6, 7, 8));
    EXPECT_EQ(m.getCol(1), Vector4f(2, 6, 10, 14));

    float* writable = m;
    // Index 1 of the raw array is row 1, column 0; a write through the pointer has to show up in
    // the matrix.
    writable[1] = -1;
    EXPECT_EQ(m(1, 0), -1);

    // The translation occupies the last column, which by-column storage places at indices 12 to
    // 14.
    Matrix4f t = Matrix4f::translation(1, 2, 3);
    const float* tp = t;
    EXPECT_EQ(tp[12], 1);
    EXPECT_EQ(tp[13], 2);
    EXPECT_EQ(tp[14], 3);
    EXPECT_EQ(tp[15], 1);
}

TEST(Matrix4fLayout, ConstructorsAndFactories)
{
    EXPECT_TRUE(near(Matrix4f(), Matrix4f(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0));
    // A single number fills all sixteen elements; it does not make a scaled identity.
    EXPECT_TRUE(near(Matrix4f::ones(), Matrix4f(1), 0));
    EXPECT_TRUE(
        near(Matrix4f::identity(), Matrix4f(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1), 0));
    EXPECT_TRUE(near(Matrix4f::scaling(2, 3, 4),
                     Matrix4f(2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1), 0));
    EXPECT_TRUE(near(Matrix4f::uniformScaling(5), Matrix4f::scaling(5, 5, 5), 0));
    EXPECT_TRUE(near(Matrix4f::translation(Vector3f(1, 2, 3)), Matrix4f::translation(1, 2, 3), 0));

    Vector4f a(1, 2, 3, 4);
    Vector4f b(5, 6, 7, 8);
    Vector4f c(9, 10, 11, 12);
    Vector4f d(13, 14, 15, 16);
    // The flag says whether the four vectors are columns. With false they become rows, and the
    // default is true.
    EXPECT_TRUE(near(Matrix4f(a, b, c, d, false), sequence(), 0));
    EXPECT_TRUE(near(Matrix4f(a, b, c, d, true), sequence().transposed(), 0));
    EXPECT_TRUE(near(Matrix4f(a, b, c, d), Matrix4f(a, b, c, d, true), 0));

    Matrix4f copy(sequence());
    Matrix4f assigned;
    assigned = copy;
    // Changing the source after the assignment shows that the matrices do not share storage.
    copy(0, 0) = 100;
    EXPECT_EQ(assigned(0, 0), 1);
}

TEST(Matrix4fLayout, RowsColumnsAndBlocks)
{
    Matrix4f m;
    m.setRow(2, Vector4f(1, 2, 3, 4));
    // The column is set after the row and wins where they cross: element (2, 0) goes from 1 to 7.
    m.setCol(0, Vector4f(5, 6, 7, 8));
    EXPECT_TRUE(near(m, Matrix4f(5, 0, 0, 0, 6, 0, 0, 0, 7, 2, 3, 4, 8, 0, 0, 0), 0));

    Matrix4f s = sequence();
    // The arguments are the row and column of the block's top left element, so (2, 1) starts at
    // the 10.
    EXPECT_TRUE(near(s.getSubmatrix2x2(2, 1), Matrix2f(10, 11, 14, 15), 0));
    EXPECT_TRUE(near(s.getSubmatrix3x3(1, 0), Matrix3f(5, 6, 7, 9, 10, 11, 13, 14, 15), 0));
    EXPECT_TRUE(near(s.getSubmatrix3x3(0, 1), Matrix3f(2, 3, 4, 6, 7, 8, 10, 11, 12), 0));

    s.setSubmatrix2x2(0, 2, Matrix2f(-1, -2, -3, -4));
    EXPECT_TRUE(near(s.getRow(0), Vector4f(1, 2, -1, -2), 0));
    EXPECT_TRUE(near(s.getRow(1), Vector4f(5, 6, -3, -4), 0));
    // The zero block covers rows and columns 1 to 3 and so also wipes the -3 and -4 set just
    // before, while the -1 and -2 in row 0 survive.
    s.setSubmatrix3x3(1, 1, Matrix3f(0));
    EXPECT_TRUE(near(s, Matrix4f(1, 2, -1, -2, 5, 0, 0, 0, 9, 0, 0, 0, 13, 0, 0, 0), 0));
}

TEST(Matrix4fArithmetic, TransposeAndDivide)
{
    Matrix4f m = sequence();
    Matrix4f t = m.transposed();
    // transpose works in place, whereas transposed returned a new matrix and left m as it was.
    m.transpose();
    EXPECT_TRUE(near(m, t, 0));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t.getRow(i), sequence().getCol(i));
    }

    // The chained form needs /= to return the matrix itself; a returned copy would leave d halved.
    // Dividing by powers of two is exact, so tolerance 0 holds.
    Matrix4f d = sequence();
    (d /= 2) /= 0.5f;
    EXPECT_TRUE(near(d, sequence(), 0));
    d /= 4;
    EXPECT_EQ(d(3, 3), 4);
    EXPECT_EQ(d(0, 1), 0.5f);
}

TEST(Matrix4fArithmetic, Products)
{
    Matrix4f t = Matrix4f::translation(1, 2, 3);
    // A w of 1 marks a point, which is moved; a w of 0 marks a direction, which a translation must
    // leave alone.
    EXPECT_EQ(t * Vector4f(0, 0, 0, 1), Vector4f(1, 2, 3, 1));
    EXPECT_EQ(t * Vector4f(1, 0, 0, 0), Vector4f(1, 0, 0, 0));
    // Row 0 gives 1 * 1 + 3 * -1 + 4 * 2 = 6, and each later row adds 4 * (1 - 1 + 2) = 8.
    EXPECT_EQ(sequence() * Vector4f(1, 0, -1, 2), Vector4f(6, 14, 22, 30));
    // The right-hand factor acts first: the point is scaled and then moved, so the offsets 1, 2, 3
    // stay unscaled.
    EXPECT_TRUE(near(Matrix4f::translation(1, 2, 3) * Matrix4f::scaling(2, 2, 2),
                     Matrix4f(2, 0, 0, 1, 0, 2, 0, 2, 0, 0, 2, 3, 0, 0, 0, 1), 0));
    EXPECT_TRUE(near(sequence() * Matrix4f::identity(), sequence(), 0));
    EXPECT_TRUE(near(Matrix4f::identity() * sequence(), sequence(), 0));

    // Zero-initialised, ascending accumulation: negative-zero terms sum to +0.
    Vector4f z = Matrix4f(-1) * Vector4f(0);
    EXPECT_FALSE(std::signbit(z[3]));
    EXPECT_FALSE(std::signbit((Matrix4f(-1) * Matrix4f(0))(1, 2)));
    // Shows the order of summation. In float 1e8 + 1 rounds back to 1e8, adding -1e8 leaves 0, and
    // the last 1 makes the result 1. A sum that cancelled the large terms first would give 2.
    Matrix4f big(1e8f, 1, -1e8f, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ((big * Vector4f(1))[0], 1);
    EXPECT_EQ((big * Matrix4f(1))(0, 3), 1);
}

TEST(Matrix4fDeterminant, KnownValues)
{
    EXPECT_EQ(Matrix4f::scaling(2, 3, 4).determinant(), 24);
    EXPECT_EQ(Matrix4f::identity().determinant(), 1);
    // Row 0 - 2 * row 1 + row 2 is zero, so the rows are dependent. The entries are small
    // integers, which lets the result be exactly 0.
    EXPECT_EQ(sequence().determinant(), 0);
    EXPECT_EQ(Matrix4f::translation(5, -6, 7).determinant(), 1);
    // A permutation matrix swapping rows 0 and 3.
    EXPECT_EQ(Matrix4f(0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0).determinant(), -1);
    // Expanding along row 0 gives 2 * 3 * (4 * 5 - 1 * 2) + 1 * 5 = 108 + 5 = 113.
    EXPECT_EQ(Matrix4f(2, 0, 1, 0, 1, 3, 0, 0, 0, 1, 4, 1, 0, 0, 2, 5).determinant(), 113);
}

// Cofactors from minors whose rows and columns run cyclically from r + 1 and c + 1, each minor
// evaluated by Matrix3f::determinant3x3 -- rebuilt here from Matrix3f and compared to the last bit.
TEST(Matrix4fInverse, MatchesCyclicCofactorsBitForBit)
{
    std::mt19937 rng(404);
    std::uniform_real_distribution<float> d(-5, 5);
    for (int n = 0; n < 200; ++n) {
        Matrix4f m;
        for (int k = 0; k < 16; ++k) {
            // Fills through the raw pointer, that is column by column; the order does not matter
            // for random values.
            static_cast<float*>(m)[k] = d(rng);
        }

        float cof[4][4];
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                Matrix3f block;
                for (int i = 0; i < 3; ++i) {
                    for (int j = 0; j < 3; ++j) {
                        // For r = 2 the rows are taken as 3, 0, 1. A cyclic shift of three rows is
                        // an even permutation, so the minor keeps its sign and the usual (r + c)
                        // sign rule still applies. The rounding does depend on this order, which
                        // is why it has to match for equal bits.
                        block(i, j) = m((r + 1 + i) % 4, (c + 1 + j) % 4);
                    }
                }
                cof[r][c] = (r + c) % 2 == 0 ? block.determinant() : -block.determinant();
            }
        }
        float det =
            m(0, 0) * cof[0][0] + m(0, 1) * cof[0][1] + m(0, 2) * cof[0][2] + m(0, 3) * cof[0][3];
        // The same sum with alternating signs: -cof[0][1] and -cof[0][3] undo the sign and give
        // back the plain minors, which are then subtracted.
        float det2 =
            m(0, 0) * cof[0][0] - m(0, 1) * -cof[0][1] + m(0, 2) * cof[0][2] - m(0, 3) * -cof[0][3];
        ASSERT_TRUE(sameBits(m.determinant(), det2)) << "case " << n;

        // The inverse is the transposed cofactor matrix times 1 / det, hence cof[j][i] below.
        // Dividing each cofactor by det would round differently and break the bit comparison.
        float rcp = 1.0f / det;
        Matrix4f inv = m.inverse();
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                ASSERT_TRUE(sameBits(inv(i, j), cof[j][i] * rcp))
                    << "case " << n << " element " << i << j;
            }
        }
    }
}

TEST(Matrix4fInverse, KnownInversesAndSingularity)
{
    EXPECT_TRUE(
        near(Matrix4f::translation(1, 2, 3).inverse(), Matrix4f::translation(-1, -2, -3), 0));
    EXPECT_TRUE(near(Matrix4f::identity().inverse(), Matrix4f::identity(), 0));
    EXPECT_TRUE(
        near(Matrix4f::scaling(2, 4, -8).inverse(), Matrix4f::scaling(0.5f, 0.25f, -0.125f), 0));

    bool singular = false;
    // With an epsilon, a determinant below it sets the flag and returns the zero matrix instead of
    // dividing.
    EXPECT_TRUE(near(Matrix4f(0).inverse(&singular, 1e-6f), Matrix4f(0), 0));
    EXPECT_TRUE(singular);
    // The flag is preset to the opposite value so that the check shows inverse really writes it.
    // Without an epsilon argument a determinant of 0 is not reported as singular, and the division
    // leaves infinities or NaNs in the result.
    singular = true;
    EXPECT_TRUE((mathtest::anyNonFinite<Matrix4f, 16>(Matrix4f(0).inverse(&singular))));
    EXPECT_FALSE(singular);
    EXPECT_TRUE((mathtest::anyNonFinite<Matrix4f, 16>(sequence().inverse())));

    // The threshold is strict: |det| = 24 is regular under epsilon 24, singular just above.
    Matrix4f s = Matrix4f::scaling(2, 3, 4);
    singular = true;
    EXPECT_TRUE(near(s.inverse(&singular, 24.0f), Matrix4f::scaling(0.5f, 1.0f / 3, 0.25f), 1e-7f));
    EXPECT_FALSE(singular);
    singular = false;
    // nextafter gives the smallest float above 24, so the threshold moves by a single step.
    EXPECT_TRUE(near(s.inverse(&singular, std::nextafter(24.0f, 25.0f)), Matrix4f(0), 0));
    EXPECT_TRUE(singular);
    // A null flag pointer is accepted; the zero matrix alone then signals singularity.
    EXPECT_TRUE(near(s.inverse(nullptr, 25.0f), Matrix4f(0), 0));
}

TEST(Matrix4fInverse, RandomWellConditionedMatricesInvert)
{
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> d(-1, 1);
    for (int n = 0; n < 500; ++n) {
        Matrix4f m;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                // The diagonal has magnitude of at least 4, while the other three entries of a row
                // sum to at most 3. Such a matrix is diagonally dominant and therefore invertible,
                // and the alternating signs vary the pivots.
                m(i, j) = d(rng) + (i == j ? (i % 2 ? 5.0f : -5.0f) : 0.0f);
            }
        }
        bool singular = true;
        Matrix4f inv = m.inverse(&singular, 1e-6f);
        ASSERT_FALSE(singular);
        ASSERT_TRUE(near(m * inv, Matrix4f::identity(), 1e-6f)) << "case " << n;
        ASSERT_TRUE(near(inv * m, Matrix4f::identity(), 1e-6f)) << "case " << n;
    }

    // Rigid transforms too: rotation then translation, undone by the inverse.
    for (int n = 0; n < 200; ++n) {
        // The 2 added to the axis's z keeps that component at 1 or more, so the axis can never be
        // close to zero length.
        Matrix4f rt = Matrix4f::translation(10 * d(rng), 10 * d(rng), 10 * d(rng)) *
                      Matrix4f::rotation(Vector3f(d(rng), d(rng), d(rng) + 2), 3 * d(rng));
        Vector4f p(d(rng), d(rng), d(rng), 1);
        // The tolerance is wider than above because translations of up to 10 are added and taken
        // away again, which costs digits.
        ASSERT_TRUE(near(rt.inverse() * (rt * p), p, 1e-5f)) << "case " << n;
    }
}

TEST(Matrix4fRotation, BlocksOfTheThreeByThreeFactories)
{
    const float angles[] = {-2.5f, -0.3f, 0.0f, 0.7f, kPi / 2, 3.0f};
    // Neither the axis nor the quaternion has unit length, so both sizes of matrix must also treat
    // the length in the same way for the blocks to agree exactly.
    Vector3f axis(1, -2, 0.5f);
    Quat4f q(0.3f, -0.2f, 0.9f, 0.1f);
    for (float a : angles) {
        struct Pair {
            Matrix4f m4;
            Matrix3f m3;
            const char* name;
        };
        const Pair pairs[] = {
            {Matrix4f::rotateX(a), Matrix3f::rotateX(a), "rotateX"},
            {Matrix4f::rotateY(a), Matrix3f::rotateY(a), "rotateY"},
            {Matrix4f::rotateZ(a), Matrix3f::rotateZ(a), "rotateZ"},
            {Matrix4f::rotation(axis, a), Matrix3f::rotation(axis, a), "axis-angle"},
            {Matrix4f::rotation(q), Matrix3f::rotation(q), "quaternion"},
        };
        for (const Pair& p : pairs) {
            EXPECT_TRUE(near(p.m4.getSubmatrix3x3(0, 0), p.m3, 0)) << p.name << " " << a;
            // The rest of the matrix has to be that of the identity, so that the rotation neither
            // moves points nor changes w.
            EXPECT_EQ(p.m4.getRow(3), Vector4f(0, 0, 0, 1)) << p.name << " " << a;
            EXPECT_EQ(p.m4.getCol(3), Vector4f(0, 0, 0, 1)) << p.name << " " << a;
        }
    }
    // The three arguments stand in for the random numbers, which makes the result repeatable and
    // lets both routes be compared exactly.
    EXPECT_TRUE(near(Matrix4f::randomRotation(0.3f, 0.6f, 0.2f),
                     Matrix4f::rotation(Quat4f::randomRotation(0.3f, 0.6f, 0.2f)), 0));
    EXPECT_TRUE(near(Matrix4f::randomRotation(0, 0, 0), Matrix4f::identity(), 0));
}

TEST(Matrix4fView, LookAtKnownCases)
{
    // The view matrix brings the eye to the origin, looking down -z, so the world origin ends up 5
    // units ahead at z = -5.
    EXPECT_TRUE(near(Matrix4f::lookAt(Vector3f(0, 0, 5), Vector3f(0), Vector3f(0, 1, 0)),
                     Matrix4f(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -5, 0, 0, 0, 1), 0));
    // up is used as given: its length scales rows 0 and 1.
    EXPECT_TRUE(near(Matrix4f::lookAt(Vector3f(0, 0, 5), Vector3f(0), Vector3f(0, 2, 0)),
                     Matrix4f(2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, -5, 0, 0, 0, 1), 0));
    // Looking down -x from (3, 0, 0): x maps to depth, z becomes screen right.
    EXPECT_TRUE(near(Matrix4f::lookAt(Vector3f(3, 0, 0), Vector3f(-1, 0, 0), Vector3f::UP),
                     Matrix4f(0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, -3, 0, 0, 0, 1), 0));
}

TEST(Matrix4fView, LookAtIsRigidForAPerpendicularUnitUp)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-4, 4);
    for (int n = 0; n < 200; ++n) {
        Vector3f eye(d(rng), d(rng), d(rng));
        Vector3f center(d(rng), d(rng), d(rng));
        Vector3f z = (eye - center).normalized();
        // The cross product is perpendicular to the viewing direction whatever the random vector
        // is, and normalising makes it a unit vector. lookAt needs both for a rigid result, since
        // it uses up as given.
        Vector3f up = Vector3f::cross(z, Vector3f(d(rng), d(rng), d(rng))).normalized();
        Matrix4f v = Matrix4f::lookAt(eye, center, up);

        EXPECT_TRUE(near(v * Vector4f(eye, 1), Vector4f(0, 0, 0, 1), 1e-5f)) << "case " << n;
        float dist = (eye - center).abs();
        // The point looked at must land straight ahead on the negative z axis with its distance
        // unchanged.
        EXPECT_TRUE(near(v * Vector4f(center, 1), Vector4f(0, 0, -dist, 1), 2e-5f)) << "case " << n;
        EXPECT_TRUE(near(v * Vector4f(up, 0), Vector4f(0, 1, 0, 0), 1e-5f)) << "case " << n;
        Matrix3f r = v.getSubmatrix3x3(0, 0);
        // The product with the transpose shows that the rows are orthonormal; the determinant of
        // +1 then rules out a mirrored view, which the first check would accept.
        EXPECT_TRUE(near(r * r.transposed(), Matrix3f::identity(), 1e-5f)) << "case " << n;
        EXPECT_NEAR(r.determinant(), 1, 1e-5f) << "case " << n;
    }
}

struct ProjectionCase {
    const char* name;
    Matrix4f m;
    Matrix4f expected;
};

TEST(Matrix4fProjection, ElementsOfEveryForm)
{
    // The first pair has width 4, height 2, near 1 and far 3. The scales are 2 / 4 = 0.5 and 2 / 2
    // = 1. For GL, depth has scale -2 / (3 - 1) = -1 and offset -(3 + 1) / (3 - 1) = -2; for D3D
    // both are -1 / (3 - 1) = -0.5. In the off-centre perspective the 0.5 in column 2 is (3 - 1) /
    // (3 + 1).
    const ProjectionCase cases[] = {
        {"orthographic width-height GL", Matrix4f::orthographicProjection(4, 2, 1, 3, false),
         Matrix4f(0.5f, 0, 0, -1, 0, 1, 0, -1, 0, 0, -1, -2, 0, 0, 0, 1)},
        {"orthographic width-height D3D", Matrix4f::orthographicProjection(4, 2, 1, 3, true),
         Matrix4f(0.5f, 0, 0, -1, 0, 1, 0, -1, 0, 0, -0.5f, -0.5f, 0, 0, 0, 1)},
        {"orthographic lrbt GL", Matrix4f::orthographicProjection(-1, 3, 0, 2, 1, 5, false),
         Matrix4f(0.5f, 0, 0, -0.5f, 0, 1, 0, -1, 0, 0, -0.5f, -1.5f, 0, 0, 0, 1)},
        {"orthographic lrbt D3D", Matrix4f::orthographicProjection(-1, 3, 0, 2, 1, 5, true),
         Matrix4f(0.5f, 0, 0, -0.5f, 0, 1, 0, -1, 0, 0, -0.25f, -0.25f, 0, 0, 0, 1)},
        {"perspective lrbt GL", Matrix4f::perspectiveProjection(-1, 3, -2, 2, 2, 6, false),
         Matrix4f(1, 0, 0.5f, 0, 0, 1, 0, 0, 0, 0, -2, -6, 0, 0, -1, 0)},
        {"perspective lrbt D3D", Matrix4f::perspectiveProjection(-1, 3, -2, 2, 2, 6, true),
         Matrix4f(1, 0, 0.5f, 0, 0, 1, 0, 0, 0, 0, -1.5f, -3, 0, 0, -1, 0)},
        {"perspective fov GL", Matrix4f::perspectiveProjection(kPi / 2, 1, 1, 3, false),
         Matrix4f(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -2, -3, 0, 0, -1, 0)},
        {"perspective fov D3D", Matrix4f::perspectiveProjection(kPi / 2, 1, 1, 3, true),
         Matrix4f(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1.5f, -1.5f, 0, 0, -1, 0)},
        {"perspective fov aspect 2", Matrix4f::perspectiveProjection(kPi / 2, 2, 1, 3),
         Matrix4f(0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, -2, -3, 0, 0, -1, 0)},
        {"infinite GL", Matrix4f::infinitePerspectiveProjection(-1, 1, -1, 1, 1, false),
         Matrix4f(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, -2, 0, 0, -1, 0)},
        {"infinite D3D", Matrix4f::infinitePerspectiveProjection(-1, 3, -2, 2, 2, true),
         Matrix4f(1, 0, 0.5f, 0, 0, 1, 0, 0, 0, 0, -1, -2, 0, 0, -1, 0)},
    };
    for (const ProjectionCase& c : cases) {
        // The small tolerance allows for the tangent in the field-of-view forms, where tan(kPi /
        // 4) need not come out as exactly 1.
        EXPECT_TRUE(near(c.m, c.expected, 1e-7f)) << c.name;
    }
    // The default depth convention is the OpenGL one.
    EXPECT_TRUE(near(Matrix4f::perspectiveProjection(-1, 1, -1, 1, 1, 3),
                     Matrix4f::perspectiveProjection(-1, 1, -1, 1, 1, 3, false), 0));
    EXPECT_TRUE(near(Matrix4f::orthographicProjection(2, 2, 1, 3),
                     Matrix4f::orthographicProjection(2, 2, 1, 3, false), 0));
}

// Near- and far-plane corners land on the corners of the clip cube after division by w.
TEST(Matrix4fProjection, FrustumCornersMapToTheClipCube)
{
    // The bounds are off centre on both axes, so a missing offset or swapped left and right would
    // show.
    const float l = -1.5f, r = 2.5f, b = -0.5f, t = 1.0f, n = 0.5f, f = 20.0f;
    for (bool directX : {false, true}) {
        // The two conventions differ at the near plane, -1 for GL and 0 for D3D; both put the far
        // plane at 1.
        const float nearDepth = directX ? 0.0f : -1.0f;
        std::string tag = directX ? "D3D" : "GL";

        // Perspective: the near rectangle scales by f / n out to the far plane.
        Matrix4f p = Matrix4f::perspectiveProjection(l, r, b, t, n, f, directX);
        Vector4f nearLow = (p * Vector4f(l, b, -n, 1)).homogenized();
        // Here f / n = 40, so the far corner is (100, 40, -20). The camera looks down -z, which is
        // why the distances n and f enter as negative z.
        Vector4f farHigh = (p * Vector4f(r * f / n, t * f / n, -f, 1)).homogenized();
        EXPECT_TRUE(near(nearLow, Vector4f(-1, -1, nearDepth, 1), 1e-5f)) << tag;
        EXPECT_TRUE(near(farHigh, Vector4f(1, 1, 1, 1), 1e-5f)) << tag;

        // Orthographic: the box [l, r] x [b, t] x [-f, -n].
        Matrix4f o = Matrix4f::orthographicProjection(l, r, b, t, n, f, directX);
        EXPECT_TRUE(near(o * Vector4f(l, b, -n, 1), Vector4f(-1, -1, nearDepth, 1), 1e-6f)) << tag;
        EXPECT_TRUE(near(o * Vector4f(r, t, -f, 1), Vector4f(1, 1, 1, 1), 1e-6f)) << tag;

        // Width and height: [0, w] x [0, h].
        Matrix4f wh = Matrix4f::orthographicProjection(640, 480, n, f, directX);
        EXPECT_TRUE(near(wh * Vector4f(0, 0, -n, 1), Vector4f(-1, -1, nearDepth, 1), 1e-6f)) << tag;
        EXPECT_TRUE(near(wh * Vector4f(640, 480, -f, 1), Vector4f(1, 1, 1, 1), 1e-6f)) << tag;

        // Field of view: the top edge of the near plane lies at n tan(fov / 2).
        const float fov = 1.1f, aspect = 1.6f;
        Matrix4f pf = Matrix4f::perspectiveProjection(fov, aspect, n, f, directX);
        float top = n * std::tan(fov / 2);
        // The aspect is width over height, so the right edge is the top edge times 1.6.
        Vector4f corner = (pf * Vector4f(top * aspect, top, -n, 1)).homogenized();
        EXPECT_TRUE(near(corner, Vector4f(1, 1, nearDepth, 1), 1e-5f)) << tag;
        Vector4f farCentre = (pf * Vector4f(0, 0, -f, 1)).homogenized();
        EXPECT_NEAR(farCentre.z(), 1, 1e-5f) << tag;

        // Infinite far plane: near maps as before, depth tends to 1 far away.
        Matrix4f pi = Matrix4f::infinitePerspectiveProjection(l, r, b, t, n, directX);
        EXPECT_TRUE(
            near((pi * Vector4f(l, b, -n, 1)).homogenized(), Vector4f(-1, -1, nearDepth, 1), 1e-5f))
            << tag;
        // For GL the depth here is (1e6 - 1) / 1e6, just under 1. The upper bound checked below
        // leaves room for rounding but not for a depth that passes the far limit.
        float farDepth = (pi * Vector4f(0, 0, -1e6f, 1)).homogenized().z();
        EXPECT_NEAR(farDepth, 1, 1e-5f) << tag;
        EXPECT_LT(farDepth, 1.0f + 1e-6f) << tag;
    }
}

TEST(Matrix4fPrint, FourRows)
{
    // The whole text is compared, so four decimals, single spaces and the line breaks are all part
    // of the contract.
    EXPECT_EQ(captureStdout([] { Matrix4f::identity().print(); }),
              "[ 1.0000 0.0000 0.0000 0.0000 ]\n[ 0.0000 1.0000 0.0000 0.0000 ]\n"
              "[ 0.0000 0.0000 1.0000 0.0000 ]\n[ 0.0000 0.0000 0.0000 1.0000 ]\n");
    // The offsets appear at the ends of the lines, which shows that print goes row by row and not
    // in storage order.
    EXPECT_EQ(captureStdout([] { Matrix4f::translation(1, -2, 3.25f).print(); }),
              "[ 1.0000 0.0000 0.0000 1.0000 ]\n[ 0.0000 1.0000 0.0000 -2.0000 ]\n"
              "[ 0.0000 0.0000 1.0000 3.2500 ]\n[ 0.0000 0.0000 0.0000 1.0000 ]\n");
}

} // namespace
