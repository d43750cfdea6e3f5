/*
 * Checks a mass-spring cloth against values worked out by hand or summed again in the test. The
 * state is one flat vector in which particle p has its position at entry 2p and its velocity at 2p
 * + 1, with p = row * columns + column; evalF returns the derivative in the same layout. Tests
 * write a state with replaceState, run one stage (normals, forces, collision, swing) and read the
 * result back through the getters. Wind, swing, wireframe and step size are global switches, so
 * tests that set them hold a SwitchGuard. Wind also draws from the global rand() sequence, which
 * makes the seed and the number of draws part of what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <vector>

#include "ClothSystem.h"
#include "SimulationStop.h"
#include "Switches.h"
#include "TimeStepper.h"

namespace {

// Slightly below 0.2 * sqrt(2) = 0.28284, so the diagonal springs of a flat grid start a little
// stretched. Spring records are compared with this by ==, so it must be the very float the cloth
// stores.
const float kShearLength = 0.28280002f;

// Restores every switch a test changes, so tests stay independent.
struct SwitchGuard {
    // The member initialisers take the copies when the guard is constructed, so it has to be
    // declared before the first switch is changed.
    float stepSize = g_fStepSize;
    bool debug = g_bDebug;
    int debugParticle = g_iDebugParticle;
    bool wind = g_bWind;
    bool wire = g_bWire;
    bool swing = g_bSwing;
    ~SwitchGuard()
    {
        // Running in the destructor restores the switches even when a failed ASSERT returns from
        // the test early. The rand() seed is not restored.
        g_fStepSize = stepSize;
        g_bDebug = debug;
        g_iDebugParticle = debugParticle;
        g_bWind = wind;
        g_bWire = wire;
        g_bSwing = swing;
    }
};

// Compares component by component with a non-fatal check, so one bad vector can report up to three
// failures and the test goes on.
void expectVectorNear(const Vector3f& actual, const Vector3f& expected, float tolerance)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
    EXPECT_NEAR(actual.z(), expected.z(), tolerance);
}

// The start grid turned about the x axis by `angle`: row r lies at
// (0, -sin, cos) * 0.2 r, so the sheet's normal is (0, cos, sin) up to sign.
std::vector<Vector3f> tiltedGrid(int columns, int rows, double angle)
{
    // Built in the cloth's own order, columns fastest, with a zero velocity after each position: 5
    // columns and 4 rows give 40 entries. Angle 0 gives the flat start, and pi / 2 hangs the sheet
    // straight down.
    std::vector<Vector3f> s;
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < columns; ++col) {
            s.push_back(Vector3f(0.2f * col, (float)(-std::sin(angle) * 0.2 * row),
                                 (float)(std::cos(angle) * 0.2 * row)));
            s.push_back(Vector3f(0));
        }
    }
    return s;
}

// One drawn frame without the GL calls, in the order draw() runs them.
void frame(ClothSystem& cloth)
{
    // Normals and collisions are brought up to date before the pins swing, so a state read after
    // this has the corners at their newest place.
    cloth.prepareFrame();
    cloth.advanceSwing();
}

} // namespace

TEST(ClothSystem, StartsFlatAndAtRest)
{
    ClothSystem cloth(15, 15);
    EXPECT_EQ(cloth.getParticleCount(), 225);
    EXPECT_EQ(cloth.getColumns(), 15);
    EXPECT_EQ(cloth.getRows(), 15);
    const std::vector<Vector3f> s = cloth.currentState();
    // The size check is fatal because the lines after it index up to entry 448.
    ASSERT_EQ(s.size(), 450u);
    // Particle 16 is row 1, column 1 (1 * 15 + 1), 14 is the end of the first row and 224 the last
    // of the grid.
    EXPECT_EQ(s[2 * 16], Vector3f(0.2f, 0, 0.2f));
    EXPECT_EQ(s[2 * 14], Vector3f(14 * 0.2f, 0, 0));
    EXPECT_EQ(s[2 * 224], Vector3f(14 * 0.2f, 0, 14 * 0.2f));
    for (size_t i = 0; i < s.size(); i += 2) {
        EXPECT_EQ(s[i].y(), 0.0f);
        EXPECT_EQ(s[i + 1], Vector3f(0));
    }
    EXPECT_EQ(cloth.getMasses(), std::vector<float>(225, 0.04f));
    EXPECT_EQ(cloth.getSphereCenter(), Vector3f(1, -4, 0));
    EXPECT_EQ(cloth.getSphereRadius(), 1.5f);
    EXPECT_EQ(cloth.getSwingTicks(), 0);
}

TEST(ClothSystem, NonSquareGridIsRowMajorAlongXThenZ)
{
    ClothSystem cloth(4, 3);
    EXPECT_EQ(cloth.getParticleCount(), 12);
    const std::vector<Vector3f> s = cloth.currentState();
    ASSERT_EQ(s.size(), 24u);
    // Particle 6 is row 1, column 2.
    EXPECT_EQ(s[2 * 6], Vector3f(0.4f, 0, 0.2f));
    // Particle 11 is row 2, column 3, the last one: x = 3 * 0.2 and z = 2 * 0.2. With unequal
    // sides a swap of rows and columns shows up here.
    EXPECT_EQ(s[2 * 11], Vector3f(0.6f, 0, 0.4f));
}

TEST(ClothSystem, SpringListsInRecordOrder)
{
    struct Record {
        int to;
        float stiffness, restLength;
    };
    struct Case {
        int columns, rows, particle;
        std::vector<Record> records;
    };
    // Each list runs straight neighbours first, then diagonals, then those two away. Within the
    // straight and two-away groups the order is row before, row after, column before, column
    // after. The diagonals take the column before, then the column after, each with the upper row
    // first. Neighbours outside the grid are left out. Particle 112 is row 7, column 7 and has all
    // twelve.
    const Case cases[] = {
        {15,
         15,
         0,
         {{15, 30, 0.2f},
          {1, 30, 0.2f},
          {16, 30, kShearLength},
          {30, 22.5f, 0.4f},
          {2, 22.5f, 0.4f}}},
        {15,
         15,
         224,
         {{209, 30, 0.2f},
          {223, 30, 0.2f},
          {208, 30, kShearLength},
          {194, 22.5f, 0.4f},
          {222, 22.5f, 0.4f}}},
        {15,
         15,
         112,
         {{97, 30, 0.2f},
          {127, 30, 0.2f},
          {111, 30, 0.2f},
          {113, 30, 0.2f},
          {96, 30, kShearLength},
          {126, 30, kShearLength},
          {98, 30, kShearLength},
          {128, 30, kShearLength},
          {82, 22.5f, 0.4f},
          {142, 22.5f, 0.4f},
          {110, 22.5f, 0.4f},
          {114, 22.5f, 0.4f}}},
        // Row 1, column 1 of four columns and three rows: no row two away.
        {4,
         3,
         5,
         {{1, 30, 0.2f},
          {9, 30, 0.2f},
          {4, 30, 0.2f},
          {6, 30, 0.2f},
          {0, 30, kShearLength},
          {8, 30, kShearLength},
          {2, 30, kShearLength},
          {10, 30, kShearLength},
          {7, 22.5f, 0.4f}}},
    };
    for (const Case& c : cases) {
        ClothSystem cloth(c.columns, c.rows);
        const std::vector<SpringNode>& list = cloth.getSprings()[c.particle];
        // Fatal on a mismatch, since the loop uses the list's length to index the expected
        // records.
        ASSERT_EQ(list.size(), c.records.size()) << "particle " << c.particle;
        for (size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "particle " << c.particle << " record " << i);
            EXPECT_EQ(list[i].fromIndex, c.particle);
            EXPECT_EQ(list[i].toIndex, c.records[i].to);
            EXPECT_EQ(list[i].stiffness, c.records[i].stiffness);
            EXPECT_EQ(list[i].restLength, c.records[i].restLength);
        }
    }
}

TEST(ClothSystem, SpringTableCountsAndSymmetry)
{
    ClothSystem cloth(15, 15);
    const std::vector<std::vector<SpringNode>>& springs = cloth.getSprings();
    ASSERT_EQ(springs.size(), 225u);
    // Springs are sorted by exact stiffness and rest length; a record that fits no kind lands in
    // other, which must stay 0.
    int structural = 0, shear = 0, flexion = 0, other = 0;
    for (size_t p = 0; p < springs.size(); ++p) {
        for (const SpringNode& s : springs[p]) {
            if (s.stiffness == 30 && s.restLength == 0.2f) {
                ++structural;
            } else if (s.stiffness == 30 && s.restLength == kShearLength) {
                ++shear;
            } else if (s.stiffness == 22.5f && s.restLength == 0.4f) {
                ++flexion;
            } else {
                ++other;
            }
            // Each spring is also held, reversed, by the other end.
            int matches = 0;
            for (const SpringNode& back : springs[s.toIndex]) {
                if (back.toIndex == (int)p && back.stiffness == s.stiffness &&
                    back.restLength == s.restLength) {
                    ++matches;
                }
            }
            // Exactly one match: none would mean a force without its counterpart, and two a
            // duplicated record that pulls twice.
            EXPECT_EQ(matches, 1) << p << " -> " << s.toIndex;
        }
    }
    // Each spring counts twice, once from either end. Straight: 2 * 15 * 14 = 420 pairs, so 840.
    // Diagonal: 2 * 14 * 14 = 392, so 784. Two away: 2 * 15 * 13 = 390, so 780.
    EXPECT_EQ(structural, 840);
    EXPECT_EQ(shear, 784);
    EXPECT_EQ(flexion, 780);
    EXPECT_EQ(other, 0);
    // Particles 14 and 210 are the two corners missing from the record test; a corner has two
    // straight, one diagonal and two two-away springs.
    EXPECT_EQ(springs[14].size(), 5u);
    EXPECT_EQ(springs[210].size(), 5u);
}

TEST(ClothSystem, NormalsOfFlatStartPointUp)
{
    ClothSystem cloth(15, 15);
    ASSERT_EQ(cloth.getNormals().size(), 225u);
    for (const Vector3f& n : cloth.getNormals()) {
        EXPECT_EQ(n, Vector3f(0, 1, 0));
    }
    // Face normals are not normalised: a cell of 0.2 by 0.2 gives 0.04.
    const Vector3f face = cloth.calcNormal(15, 1, 0);
    EXPECT_FLOAT_EQ(face.x(), 0);
    EXPECT_FLOAT_EQ(face.y(), 0.04f);
    EXPECT_FLOAT_EQ(face.z(), 0);
}

// One cell folded by lifting its far corner: the normals of the shared
// vertices sum the two unnormalised face normals, so the larger tilted face
// weighs more than it would after normalisation.
TEST(ClothSystem, VertexNormalsWeightFacesByArea)
{
    ClothSystem cloth(2, 2);
    std::vector<Vector3f> s = cloth.currentState();
    s[2 * 3] = Vector3f(0.2f, 0.2f, 0.2f);
    cloth.replaceState(s);
    cloth.updateNormals();
    const std::vector<Vector3f>& n = cloth.getNormals();
    ASSERT_EQ(n.size(), 4u);
    const float r6 = (float)(1 / std::sqrt(6.0));
    const float r3 = (float)(1 / std::sqrt(3.0));
    // The flat face gives (0, 0.04, 0) and the tilted one (-0.04, 0.04, -0.04). Vertex 0 touches
    // only the flat face and vertex 3 only the tilted one. Vertices 1 and 2 share both, and the
    // sum (-0.04, 0.08, -0.04) normalises to (-1, 2, -1) / sqrt(6).
    expectVectorNear(n[0], Vector3f(0, 1, 0), 1e-6f);
    expectVectorNear(n[1], Vector3f(-r6, 2 * r6, -r6), 1e-6f);
    expectVectorNear(n[2], Vector3f(-r6, 2 * r6, -r6), 1e-6f);
    expectVectorNear(n[3], Vector3f(-r3, r3, -r3), 1e-6f);
}

TEST(ClothSystem, PinnedCornersHaveZeroDerivativeWhateverTheState)
{
    ClothSystem cloth(15, 15);
    std::vector<Vector3f> s = cloth.currentState();
    for (size_t i = 0; i < s.size(); ++i) {
        // An arbitrary but repeatable state that stretches the springs and gives the pins a
        // velocity: entry 1 is (1, -1, 1). A zero derivative therefore cannot come from copying a
        // velocity that was zero anyway.
        s[i] = Vector3f((float)(i % 7), (float)(i % 5) - 2, (float)(i % 3));
    }
    const std::vector<Vector3f> f = cloth.evalF(s);
    ASSERT_EQ(f.size(), 450u);
    for (int p : {0, 14}) {
        EXPECT_EQ(f[2 * p], Vector3f(0)) << "particle " << p;
        EXPECT_EQ(f[2 * p + 1], Vector3f(0)) << "particle " << p;
    }
    // Particle 15 (row 1, column 0) is free.
    EXPECT_EQ(f[30], s[31]);
}

TEST(ClothSystem, DerivativeOfFlatStart)
{
    ClothSystem cloth(15, 15);
    const std::vector<Vector3f> f = cloth.evalF(cloth.currentState());
    ASSERT_EQ(f.size(), 450u);
    // The shear springs start stretched by 0.28284273 - 0.28280002; each
    // pulls with 30 * 0.0000427 / 0.04 = 0.032 along its diagonal. The float
    // grid leaves the other springs off their rest length by rounding only.
    const double pull = 30 * (0.2 * std::sqrt(2.0) - kShearLength) / 0.04;
    const float diagonal = (float)(pull / std::sqrt(2.0));
    struct Case {
        int particle;
        Vector3f acceleration;
    };
    // Particle 1 is pulled towards 15 and 17 in the next row: the x parts cancel and the z parts
    // add to about 0.045. A free corner keeps both parts of its single pull.
    const Case cases[] = {
        {112, Vector3f(0, -9.8f, 0)}, // interior: the pulls cancel
        {16, Vector3f(0, -9.8f, 0)},
        {1, Vector3f(0, -9.8f, 2 * diagonal)},       // first row: both pulls towards +z
        {15, Vector3f(2 * diagonal, -9.8f, 0)},      // first column: both pulls towards +x
        {210, Vector3f(diagonal, -9.8f, -diagonal)}, // free corner: one shear spring
        {224, Vector3f(-diagonal, -9.8f, -diagonal)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "particle " << c.particle);
        EXPECT_EQ(f[2 * c.particle], Vector3f(0));
        // The tolerance covers the rounding in the straight springs yet stays far below 0.0226, so
        // a missing or reversed diagonal pull still fails.
        expectVectorNear(f[2 * c.particle + 1], c.acceleration, 1e-3f);
    }
    // Guards the figure the cases rest on: if the constants change, this shows that the pull is no
    // longer about 0.032.
    EXPECT_NEAR(pull, 0.032, 0.0005);
}

// The centre of a 3 x 3 cloth displaced from the grid: spring and drag
// forces are divided by the mass, gravity is not. The expectation is summed
// independently in double precision.
TEST(ClothSystem, SpringAndDragForcesOnCentreParticle)
{
    struct Case {
        const char* name;
        Vector3f offset, velocity;
    };
    const Case cases[] = {
        {"lifted", Vector3f(0, 0.1f, 0), Vector3f(0)},
        {"pushed sideways", Vector3f(0.05f, 0, -0.03f), Vector3f(0)},
        {"moving", Vector3f(0), Vector3f(1, -2, 0.5f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClothSystem cloth(3, 3);
        std::vector<Vector3f> s = cloth.currentState();
        // Entries 8 and 9 are the position and velocity of particle 4, the centre. In a 3 x 3 grid
        // it has no neighbour two away, so the sum below needs only straight and diagonal springs.
        s[8] = s[8] + c.offset;
        s[9] = c.velocity;

        double expected[3] = {0, -9.8, 0};
        for (int k = 0; k < 3; ++k) {
            // Drag is -0.1 times the velocity. For the moving case, y gets -9.8 + 0.1 * 2 / 0.04 =
            // -4.8.
            expected[k] += -0.1 * c.velocity[k] / 0.04;
        }
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) {
                // The centre has no spring to itself, and its zero length would divide by zero
                // below.
                if (row == 1 && col == 1) {
                    continue;
                }
                const bool diagonal = row != 1 && col != 1;
                const double k = 30;
                const double rest = diagonal ? kShearLength : 0.2;
                double d[3];
                for (int a = 0; a < 3; ++a) {
                    d[a] = (double)s[8][a] - (double)s[2 * (3 * row + col)][a];
                }
                const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                for (int a = 0; a < 3; ++a) {
                    // Hooke's law along the unit vector d / len. Lifted by 0.1, a straight spring
                    // is 0.2236 long and adds about -30 * 0.0236 * 0.447 / 0.04 = -7.9 to y.
                    expected[a] += -k * (len - rest) * d[a] / len / 0.04;
                }
            }
        }

        const std::vector<Vector3f> f = cloth.evalF(s);
        EXPECT_EQ(f[8], c.velocity);
        expectVectorNear(f[9], Vector3f((float)expected[0], (float)expected[1], (float)expected[2]),
                         1e-3f);
    }
}

// Only the component of the gust along the vertex normal acts: for a sheet
// with normal (0, cos, sin) the acceleration changes by
// (0, cos * sin, sin^2) * gust / mass, with gust = -0.5 * nextFloat().
TEST(ClothSystem, WindActsAlongTheNormals)
{
    SwitchGuard guard;
    const double angles[] = {0, M_PI / 4, M_PI / 2, 2 * M_PI / 3};
    for (double angle : angles) {
        SCOPED_TRACE(::testing::Message() << "tilt " << angle);
        ClothSystem cloth(5, 4);
        const std::vector<Vector3f> s = tiltedGrid(5, 4, angle);
        cloth.replaceState(s);
        // Wind acts along the stored normals, so they have to match the tilted sheet before evalF
        // runs.
        cloth.updateNormals();

        g_bWind = false;
        // Calm and windy runs use the same state, so springs, drag and gravity drop out of their
        // difference and the gust is left.
        const std::vector<Vector3f> calm = cloth.evalF(s);
        g_bWind = true;
        srand(2026);
        const std::vector<Vector3f> windy = cloth.evalF(s);

        // One random draw per free particle, in particle order.
        srand(2026);
        for (int p = 0; p < 20; ++p) {
            // Pinned corners 0 and 4 take no draw, so skipping them before rand() keeps the
            // replayed sequence in step with the cloth's.
            if (p == 0 || p == 4) {
                EXPECT_EQ(windy[2 * p + 1], calm[2 * p + 1]);
                continue;
            }
            // A draw that maps to 0.4 gives -0.2 / 0.04 = -5. At angle 0 none of it acts, since
            // sin is 0; at pi / 2 all of it acts along z.
            const double gust = -0.5 * toUnitFloat(rand()) / 0.04;
            const Vector3f delta = windy[2 * p + 1] - calm[2 * p + 1];
            const Vector3f expected(0, (float)(std::cos(angle) * std::sin(angle) * gust),
                                    (float)(std::sin(angle) * std::sin(angle) * gust));
            expectVectorNear(delta, expected, 1e-4f);
            // Wind changes accelerations; the position derivative stays the velocity, bit for bit.
            EXPECT_EQ(windy[2 * p], calm[2 * p]);
        }
    }
}

TEST(ClothSystem, WindDrawsOneRandomNumberPerFreeParticle)
{
    SwitchGuard guard;
    struct Case {
        bool wind;
        int draws;
    };
    // 223 is the 225 particles less the two pinned corners.
    const Case cases[] = {{false, 0}, {true, 223}};
    for (const Case& c : cases) {
        ClothSystem cloth(15, 15);
        g_bWind = c.wind;
        srand(99);
        cloth.evalF(cloth.currentState());
        // The number drawn right after evalF shows how far the sequence has moved: it must equal
        // the one that follows c.draws calls from the same seed.
        const int next = rand();
        srand(99);
        for (int i = 0; i < c.draws; ++i) {
            rand();
        }
        EXPECT_EQ(next, rand()) << "wind " << c.wind;
    }
}

TEST(ClothSystem, CollisionPutsParticlesOnSphereAndReflectsThoseMovingIn)
{
    const Vector3f centre(1, -4, 0);
    struct Case {
        const char* name;
        int particle;
        Vector3f offset, velocity;
        Vector3f expectedOffset, expectedVelocity;
    };
    // A particle closer than 1.5 to the centre is pushed out along its offset. If its velocity has
    // an inward normal part, that part is reversed and halved while the tangential part is kept:
    // (1, -0.5, 0) on top of the sphere becomes (1, 0.25, 0). At exactly 1.5 nothing changes, even
    // when moving in. Pins are treated like the rest.
    const Case cases[] = {
        {"moving in", 100, Vector3f(0, 0.5f, 0), Vector3f(0, -1, 0), Vector3f(0, 1.5f, 0),
         Vector3f(0, 0.5f, 0)},
        // One already leaving the sphere keeps its velocity: turning it back
        // in would make the contact jitter.
        {"moving out", 100, Vector3f(0, 0.5f, 0), Vector3f(0, 1, 0), Vector3f(0, 1.5f, 0),
         Vector3f(0, 1, 0)},
        {"moving out at an angle", 100, Vector3f(0, 0.5f, 0), Vector3f(1, 0.5f, 0),
         Vector3f(0, 1.5f, 0), Vector3f(1, 0.5f, 0)},
        {"moving in at an angle", 100, Vector3f(0, 0.5f, 0), Vector3f(1, -0.5f, 0),
         Vector3f(0, 1.5f, 0), Vector3f(1, 0.25f, 0)},
        {"tangential", 57, Vector3f(0.5f, 0, 0), Vector3f(0, 2, -1), Vector3f(1.5f, 0, 0),
         Vector3f(0, 2, -1)},
        {"pinned too", 0, Vector3f(0, 0, -0.75f), Vector3f(0, 0, 1), Vector3f(0, 0, -1.5f),
         Vector3f(0, 0, -0.5f)},
        {"on surface", 100, Vector3f(0, 1.5f, 0), Vector3f(0, -1, 0), Vector3f(0, 1.5f, 0),
         Vector3f(0, -1, 0)},
        {"outside", 100, Vector3f(1, 1.5f, 0), Vector3f(0, -1, 0), Vector3f(1, 1.5f, 0),
         Vector3f(0, -1, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClothSystem cloth(15, 15);
        std::vector<Vector3f> s = cloth.currentState();
        s[2 * c.particle] = centre + c.offset;
        s[2 * c.particle + 1] = c.velocity;
        cloth.replaceState(s);

        // Called directly, with no time step, so the collision is the one thing that can change
        // the state.
        cloth.collisionDetection();
        const std::vector<Vector3f> after = cloth.currentState();
        expectVectorNear(after[2 * c.particle], centre + c.expectedOffset, 1e-6f);
        expectVectorNear(after[2 * c.particle + 1], c.expectedVelocity, 1e-6f);
        // The rest of the flat cloth lies far above the sphere.
        for (size_t i = 0; i < s.size(); ++i) {
            // Entries 2p and 2p + 1 both divide to p, which skips the position and the velocity of
            // the moved particle.
            if (i / 2 != (size_t)c.particle) {
                EXPECT_EQ(after[i], s[i]) << "entry " << i;
            }
        }
    }
}

TEST(ClothSystem, PinnedCornersNeverMoveUnderAnyStepper)
{
    SwitchGuard guard;
    // One stepper of each kind is reused for both wind settings, with a new cloth for each run.
    const std::unique_ptr<TimeStepper> steppers[] = {
        std::make_unique<ForwardEuler>(), std::make_unique<Trapzoidal>(), std::make_unique<RK4>()};
    for (const std::unique_ptr<TimeStepper>& stepper : steppers) {
        for (bool wind : {false, true}) {
            g_bWind = wind;
            ClothSystem cloth(15, 15);
            for (int i = 0; i < 300; ++i) {
                stepper->takeStep(&cloth, 0.02f);
            }
            const std::vector<Vector3f> s = cloth.currentState();
            // Exact equality is right here: a pin's derivative is exactly zero, so no step adds
            // even a rounding error. Only the corners are checked, so this says nothing about how
            // the rest behaves over the 300 steps.
            EXPECT_EQ(s[0], Vector3f(0));
            EXPECT_EQ(s[1], Vector3f(0));
            EXPECT_EQ(s[28], Vector3f(14 * 0.2f, 0, 0));
            EXPECT_EQ(s[29], Vector3f(0));
        }
    }
}

// Many frames of falling onto the sphere: the normal buffer keeps one unit
// entry per particle and no particle is left inside the sphere.
TEST(ClothSystem, ManyFramesKeepNormalsAndResolveCollisions)
{
    SwitchGuard guard;
    g_bWind = true;
    ClothSystem cloth(15, 15);
    RK4 stepper;
    for (int i = 0; i < 400; ++i) {
        // Step first, frame second: the step can carry particles into the sphere, and the frame's
        // collision pass puts them back before the state is read.
        stepper.takeStep(&cloth, 0.02f);
        frame(cloth);
        // Checked in each frame so that a buffer that grows or is left empty stops the test at the
        // frame where it happens.
        ASSERT_EQ(cloth.getNormals().size(), 225u);
    }
    const std::vector<Vector3f> s = cloth.currentState();
    for (int p = 0; p < 225; ++p) {
        EXPECT_NEAR(cloth.getNormals()[p].abs(), 1.0f, 1e-5f) << "particle " << p;
        // A particle put back on the surface may round to just under the radius, hence the small
        // allowance.
        EXPECT_GE((s[2 * p] - cloth.getSphereCenter()).abs(), 1.5f - 1e-5f) << "particle " << p;
    }
    // The cloth has fallen and draped: its lowest point is well below the pins.
    float lowest = 0;
    for (int p = 0; p < 225; ++p) {
        lowest = std::min(lowest, s[2 * p].y());
    }
    // The top of the sphere is at y = -4 + 1.5 = -2.5 and the pins are at 0, so this rules out a
    // cloth that barely moved.
    EXPECT_LT(lowest, -2.0f);
}

// Every frame refreshes the normals, in wireframe mode too: a cloth reset
// while drawn as a wireframe must still feel the wind, which acts along them.
TEST(ClothSystem, FramesRefreshNormalsInBothDrawModes)
{
    SwitchGuard guard;
    for (bool wire : {false, true}) {
        SCOPED_TRACE(wire ? "wireframe" : "shaded");
        g_bWire = wire;
        ClothSystem cloth(5, 4);
        // Replaces the flat start, whose normals point straight up, so normals that were not
        // refreshed differ clearly from the (0, 0.5, 0.866) expected here.
        cloth.replaceState(tiltedGrid(5, 4, M_PI / 3));
        frame(cloth);
        for (const Vector3f& n : cloth.getNormals()) {
            expectVectorNear(n, Vector3f(0, 0.5f, (float)std::sin(M_PI / 3)), 1e-5f);
        }

        // A fresh cloth falling in this mode: with wind on it moves differently
        // from one without.
        std::vector<Vector3f> end[2];
        for (bool wind : {false, true}) {
            g_bWind = wind;
            // The fixed seed makes the gusts the same in each run.
            srand(7);
            ClothSystem fresh(15, 15);
            RK4 stepper;
            for (int i = 0; i < 50; ++i) {
                stepper.takeStep(&fresh, 0.02f);
                frame(fresh);
            }
            // The flag serves as the index: end[0] is the calm run and end[1] the windy one.
            end[wind] = fresh.currentState();
        }
        float moved = 0;
        for (size_t i = 0; i < end[0].size(); i += 2) {
            // Steps over the velocities and keeps the largest distance between matching positions.
            moved = std::max(moved, (end[1][i] - end[0][i]).abs());
        }
        // The gust blows along z, so it has no effect on a flat sheet whose normals point up. If
        // frames did not refresh the normals, they would stay that way while the cloth sagged, and
        // both runs would end alike.
        EXPECT_GT(moved, 1e-3f);
    }
}

TEST(ClothSystem, SwingMovesPinnedCornersAlongZByFrame)
{
    SwitchGuard guard;
    const float stepSizes[] = {0.02f, 0.05f};
    for (float h : stepSizes) {
        SCOPED_TRACE(::testing::Message() << "step " << h);
        g_fStepSize = h;
        g_bSwing = true;
        ClothSystem cloth(15, 15);
        for (int n = 0; n < 200; ++n) {
            // No time step is taken, so any movement comes from the swing alone.
            cloth.advanceSwing();
            const std::vector<Vector3f> s = cloth.currentState();
            // The count is used before it is raised, so the first call places the corners at z = 0
            // and leaves the count at 1. With a step of 0.02 the corners get near the full swing
            // of 2 at about frame 118.
            const float z = (float)(2 * std::sin(n * h / 1.5));
            EXPECT_NEAR(s[0].z(), z, 2e-6f) << "frame " << n;
            EXPECT_NEAR(s[28].z(), z, 2e-6f) << "frame " << n;
            EXPECT_EQ(s[0].x(), 0.0f);
            EXPECT_EQ(s[28].x(), 14 * 0.2f);
            EXPECT_EQ(s[0].y(), 0.0f);
            EXPECT_EQ(s[2].z(), 0.0f) << "only the corners swing";
            EXPECT_EQ(cloth.getSwingTicks(), n + 1);
        }
    }
}

TEST(ClothSystem, SwingOffKeepsCornersAndCount)
{
    SwitchGuard guard;
    g_bSwing = true;
    ClothSystem cloth(15, 15);
    for (int n = 0; n < 10; ++n) {
        cloth.advanceSwing();
    }
    const std::vector<Vector3f> held = cloth.currentState();

    g_bSwing = false;
    for (int n = 0; n < 5; ++n) {
        cloth.advanceSwing();
    }
    // Exact comparison of the whole state: with the switch off the corners stay where they were
    // instead of returning to their start.
    EXPECT_EQ(cloth.currentState(), held);
    EXPECT_EQ(cloth.getSwingTicks(), 10);

    // Swinging resumes from the count reached.
    g_bSwing = true;
    cloth.advanceSwing();
    // The eleventh call uses count 10, so z = 2 * sin(0.1333), about 0.266. The 0.02 assumes that
    // g_fStepSize still has that value, because this test does not set it.
    EXPECT_NEAR(cloth.currentState()[0].z(), 2 * std::sin(10 * 0.02 / 1.5), 2e-6);
    EXPECT_EQ(cloth.getSwingTicks(), 11);
}

TEST(ClothSystem, DebugIndexPastLastParticleStops)
{
    ClothSystem cloth(15, 15);
    // Two entries per particle: 450 / 2 = 225, so 224 is the last valid index.
    const int count = (int)cloth.currentState().size() / 2;
    try {
        checkDebugParticle(225, count);
        // Reached only if the check returned normally; without it a missing stop would pass
        // unnoticed.
        ADD_FAILURE() << "no stop for particle 225";
    } catch (const SimulationStop& s) {
        EXPECT_EQ(s.message, "There is no such particle index: 225");
    }
    // The last valid index must return normally; an exception leaving the test body would fail the
    // test.
    checkDebugParticle(224, count);
    EXPECT_EQ(cloth.getSprings()[224].size(), 5u);
}
