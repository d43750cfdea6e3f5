/*
 * Checks the start states and derivatives of SimpleSystem and PendulumSystem, along with the
 * switch defaults, the random float helper and the debug index check. Most system tests call evalF
 * directly on a state written by hand; one runs the pendulum through all three steppers. A
 * pendulum state interleaves its particles, with the position of particle i at 2i and its velocity
 * at 2i + 1, and evalF answers in the same layout with velocity and acceleration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <vector>

#include "PendulumSystem.h"
#include "SimpleSystem.h"
#include "SimulationStop.h"
#include "Switches.h"
#include "TimeStepper.h"

namespace {

const Vector3f kGravity(0, -9.8f, 0);

// Used for sums such as -9.8 + 0.2, whose last float bits depend on the order in which the forces
// are added.
void expectVectorNear(const Vector3f& actual, const Vector3f& expected, float tolerance)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
    EXPECT_NEAR(actual.z(), expected.z(), tolerance);
}

} // namespace

// The switches are program-wide globals, so this holds only while no earlier test in the same
// process leaves one changed.
TEST(Switches, StartWithDefaults)
{
    EXPECT_EQ(g_fStepSize, 0.02f);
    EXPECT_FALSE(g_bDebug);
    EXPECT_EQ(g_iDebugParticle, 0);
    EXPECT_FALSE(g_bWind);
    EXPECT_FALSE(g_bWire);
    EXPECT_FALSE(g_bSwing);
}

TEST(NextFloat, ScalesRandByTwoToTheMinus31)
{
    struct Case {
        int r;
        float expected;
    };
    // Scaling by 2^-31 turns 2^30 into 0.5 and 3 * 2^29 into 0.75. The range includes 1 at the
    // top, so code that turns the result into an index must allow for it.
    const Case cases[] = {
        {0, 0.0f},
        {1, std::ldexp(1.0f, -31)},
        {1 << 30, 0.5f},
        {3 << 29, 0.75f},
        // The float conversion of 2^31 - 1 rounds up: the top value is 1.
        {0x7fffffff, 1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toUnitFloat(c.r), c.expected) << "r = " << c.r;
    }
}

TEST(NextFloat, DrawsOneValueOfRand)
{
    srand(12345);
    const int first = rand();
    const int second = rand();
    // The same seed replays the same sequence. The second comparison would fail if nextFloat drew
    // more than one value per call.
    srand(12345);
    EXPECT_EQ(nextFloat(), toUnitFloat(first));
    EXPECT_EQ(nextFloat(), toUnitFloat(second));
}

TEST(SimpleSystem, StartsAtHalfOnXAxis)
{
    SimpleSystem system(3);
    EXPECT_EQ(system.getParticleCount(), 3);
    const std::vector<Vector3f> s = system.currentState();
    ASSERT_EQ(s.size(), 3u);
    for (const Vector3f& p : s) {
        EXPECT_EQ(p, Vector3f(0.5f, 0, 0));
    }
}

TEST(SimpleSystem, DerivativeRotatesAboutZ)
{
    SimpleSystem system(1);
    // Three vectors go into a one-particle system: the result's length follows the argument, not
    // the particle count. (1, 2, 3) becomes (-2, 1, 0).
    const std::vector<Vector3f> f =
        system.evalF({Vector3f(0.5f, 0, 0), Vector3f(1, 2, 3), Vector3f(-4, 0.5f, -1)});
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0], Vector3f(0, 0.5f, 0));
    // Equality treats -0 and 0 as the same, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(f[0].x())) << "first component is -y = -0";
    EXPECT_EQ(f[1], Vector3f(-2, 1, 0));
    EXPECT_EQ(f[2], Vector3f(-0.5f, -4, 0));
    // Only the argument is read.
    EXPECT_EQ(system.currentState()[0], Vector3f(0.5f, 0, 0));
}

TEST(PendulumSystem, InitialStateIsRelaxedChainAtRest)
{
    PendulumSystem pendulum(4);
    EXPECT_EQ(pendulum.getParticleCount(), 4);
    // Pairs of position and velocity. The spacing of 0.5 equals the rest length, so no spring
    // pulls at the start.
    const std::vector<Vector3f> expected = {
        Vector3f(0, 0, 0), Vector3f(0, 0, 0), Vector3f(0.5f, 0, 0), Vector3f(0, 0, 0),
        Vector3f(1, 0, 0), Vector3f(0, 0, 0), Vector3f(1.5f, 0, 0), Vector3f(0, 0, 0),
    };
    EXPECT_EQ(pendulum.currentState(), expected);
}

TEST(PendulumSystem, SpringTableLinksNeighboursBothWays)
{
    struct Link {
        int from, to;
    };
    // Each spring is recorded once at both of its ends, so three springs make six records. The
    // lower neighbour comes first, and the order is checked.
    const std::vector<std::vector<Link>> expected = {
        {{0, 1}},
        {{1, 0}, {1, 2}},
        {{2, 1}, {2, 3}},
        {{3, 2}},
    };
    PendulumSystem pendulum(4);
    const std::vector<std::vector<SpringNode>>& springs = pendulum.getSprings();
    ASSERT_EQ(springs.size(), expected.size());
    for (size_t p = 0; p < expected.size(); ++p) {
        ASSERT_EQ(springs[p].size(), expected[p].size()) << "particle " << p;
        for (size_t i = 0; i < expected[p].size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "particle " << p << " record " << i);
            EXPECT_EQ(springs[p][i].fromIndex, expected[p][i].from);
            EXPECT_EQ(springs[p][i].toIndex, expected[p][i].to);
            EXPECT_EQ(springs[p][i].stiffness, 25.0f);
            EXPECT_EQ(springs[p][i].restLength, 0.5f);
        }
    }
}

TEST(PendulumSystem, InitialDerivativeIsGravityOnFreeParticles)
{
    PendulumSystem pendulum(4);
    const std::vector<Vector3f> f = pendulum.evalF(pendulum.currentState());
    // The first pair belongs to the pinned particle, which gets no gravity. For the others, the
    // zero velocity fills the position slot and gravity the velocity slot.
    const std::vector<Vector3f> expected = {
        Vector3f(0), Vector3f(0), Vector3f(0), kGravity,
        Vector3f(0), kGravity,    Vector3f(0), kGravity,
    };
    EXPECT_EQ(f, expected);
}

// Derivative of particle 1 in a two-particle chain for single effects.
TEST(PendulumSystem, ForcesOnOneParticle)
{
    struct Case {
        const char* name;
        Vector3f position, velocity;
        Vector3f acceleration;
    };
    // In the drag case the particle sits 0.5 from particle 0, so the spring is silent and y is
    // -9.8 + 0.1 * 2 = -9.6.
    const Case cases[] = {
        // Stretched by 0.5: pulled back towards particle 0 with 25 * 0.5.
        {"stretched", Vector3f(1, 0, 0), Vector3f(0), Vector3f(-12.5f, -9.8f, 0)},
        // Compressed by 0.25: pushed away.
        {"compressed", Vector3f(0.25f, 0, 0), Vector3f(0), Vector3f(6.25f, -9.8f, 0)},
        // Stretched along y: the pull is along the spring, not along x.
        {"below", Vector3f(0, -1, 0), Vector3f(0), Vector3f(0, -9.8f + 12.5f, 0)},
        // At rest length and moving: drag -0.1 v on a unit mass.
        {"drag", Vector3f(0, 0, 0.5f), Vector3f(1, -2, 3), Vector3f(-0.1f, -9.6f, -0.3f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendulumSystem pendulum(2);
        const std::vector<Vector3f> f =
            pendulum.evalF({Vector3f(0), Vector3f(0), c.position, c.velocity});
        ASSERT_EQ(f.size(), 4u);
        EXPECT_EQ(f[2], c.velocity);
        expectVectorNear(f[3], c.acceleration, 1e-5f);
    }
}

TEST(PendulumSystem, FirstParticleIsPinnedWhateverTheState)
{
    PendulumSystem pendulum(3);
    // Particle 0 has a velocity of its own and a spring stretched to sqrt(5), about 2.24, so
    // without the pin both of its entries would be non-zero.
    const std::vector<Vector3f> f =
        pendulum.evalF({Vector3f(1, 2, 3), Vector3f(4, -5, 6), Vector3f(1, 1, 1), Vector3f(0),
                        Vector3f(2, 0, 0), Vector3f(0)});
    EXPECT_EQ(f[0], Vector3f(0));
    EXPECT_EQ(f[1], Vector3f(0));
}

TEST(PendulumSystem, PinStaysWhileChainSwingsOverManySteps)
{
    const std::unique_ptr<TimeStepper> steppers[] = {
        std::make_unique<ForwardEuler>(), std::make_unique<Trapzoidal>(), std::make_unique<RK4>()};
    for (const std::unique_ptr<TimeStepper>& stepper : steppers) {
        // A fresh chain for each stepper, so every run covers the same 500 * 0.02 = 10 time units
        // from rest.
        PendulumSystem pendulum(4);
        for (int i = 0; i < 500; ++i) {
            stepper->takeStep(&pendulum, 0.02f);
        }
        // Index 6 is the position of particle 3, the free end. No force here has a z component, so
        // z stays exactly 0.
        const std::vector<Vector3f> s = pendulum.currentState();
        EXPECT_EQ(s[0], Vector3f(0));
        EXPECT_EQ(s[1], Vector3f(0));
        // The free end has fallen away from its start and stays in its plane.
        EXPECT_GT((s[6] - Vector3f(1.5f, 0, 0)).abs(), 0.5f);
        EXPECT_EQ(s[6].z(), 0.0f);
    }
}

// The stop carries the message the program prints on standard output and the status it
// ends with (255, as exit(-1) gives).
TEST(DebugParticle, IndexOutsideSystemStopsWithMessage)
{
    struct Case {
        int k, count;
        const char* message;
    };
    // Valid indices run from 0 to count - 1, so 4 is the first one past the end of four particles.
    const Case cases[] = {
        {4, 4, "There is no such particle index: 4"},
        {-1, 4, "There is no such particle index: -1"},
        {10, 4, "There is no such particle index: 10"},
    };
    for (const Case& c : cases) {
        try {
            checkDebugParticle(c.k, c.count);
            ADD_FAILURE() << "no stop for k = " << c.k;
        } catch (const SimulationStop& s) {
            EXPECT_EQ(s.message, c.message);
            EXPECT_EQ(s.status, 255);
        }
    }
}

TEST(DebugParticle, ValidIndicesReturn)
{
    for (int k = 0; k < 4; ++k) {
        checkDebugParticle(k, 4);
    }
    // The real check is that no call above throws, since an exception leaving the body fails the
    // test.
    SUCCEED();
}
