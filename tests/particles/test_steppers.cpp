/*
 * Checks the three time steppers and the vector helpers addTimes and scaleVector against values
 * worked out by hand. Most stepper tests loop over a table of cases, build the stepper with
 * makeStepper, let takeStep advance a system in place and read the result back through
 * currentState. RecordingSystem supplies a derivative with a known solution and logs its inputs,
 * so a test can also assert how often and where a stepper samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "PendulumSystem.h"
#include "SimpleSystem.h"
#include "TimeStepper.h"

namespace {

// The order matters: EmptyStateStaysEmptyButIsEvaluated casts a Kind to int to index its table of
// evaluation counts.
enum class Kind { Euler, Trapezoidal, RungeKutta };

// RungeKutta leaves the switch by break so that the final return covers it and the function
// returns on every path. The caller owns the stepper.
std::unique_ptr<TimeStepper> makeStepper(Kind kind)
{
    switch (kind) {
    case Kind::Euler:
        return std::make_unique<ForwardEuler>();
    case Kind::Trapezoidal:
        return std::make_unique<Trapzoidal>();
    case Kind::RungeKutta:
        break;
    }
    return std::make_unique<RK4>();
}

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Euler:
        return "ForwardEuler";
    case Kind::Trapezoidal:
        return "Trapzoidal";
    case Kind::RungeKutta:
        break;
    }
    return "RK4";
}

// A one-dimensional system dx/dt = rate * x that records every state it is
// asked to evaluate, so tests can see where and how often a stepper samples.
class RecordingSystem : public ParticleSystem {
  public:
    RecordingSystem(std::vector<Vector3f> start, float rate) : rate(rate)
    {
        // One vector is one particle here, unlike PendulumSystem, which stores a position and a
        // velocity for each.
        particleCount = (int)start.size();
        state = start;
    }

    std::vector<Vector3f> evalF(std::vector<Vector3f> x) override
    {
        // Logged before any work, so an empty state still counts as an evaluation. The log is not
        // cleared between steps.
        calls.push_back(x);
        std::vector<Vector3f> f;
        for (const Vector3f& v : x) {
            f.push_back(rate * v);
        }
        return f;
    }

    void draw() override {}

    std::vector<std::vector<Vector3f>> calls;

  private:
    float rate;
};

// A tolerance of 0 demands equality, which the Euler case of OneStepOnSimpleSystem relies on.
void expectVectorNear(const Vector3f& actual, const Vector3f& expected, float tolerance)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
    EXPECT_NEAR(actual.z(), expected.z(), tolerance);
}

const Kind kAllKinds[] = {Kind::Euler, Kind::Trapezoidal, Kind::RungeKutta};

} // namespace

TEST(AddTimes, AddsScaledSourceOverTheTargetLength)
{
    std::vector<Vector3f> target = {Vector3f(1, 2, 3), Vector3f(-1, 0, 4)};
    // The source may be longer; only the target's entries are updated.
    const std::vector<Vector3f> source = {Vector3f(2, 4, 6), Vector3f(1, 1, 1), Vector3f(9, 9, 9)};
    // First entry: 1 + 0.5 * 2 = 2, 2 + 0.5 * 4 = 4, 3 + 0.5 * 6 = 6. These values are exact in
    // binary, so plain equality works.
    addTimes(target, source, 0.5f);
    ASSERT_EQ(target.size(), 2u);
    EXPECT_EQ(target[0], Vector3f(2, 4, 6));
    EXPECT_EQ(target[1], Vector3f(-0.5f, 0.5f, 4.5f));
}

TEST(ScaleVector, ReturnsScaledCopyAndLeavesArgument)
{
    const std::vector<Vector3f> v = {Vector3f(1, -2, 3), Vector3f(0, 0, 0.5f)};
    const std::vector<Vector3f> scaled = scaleVector(v, -2);
    ASSERT_EQ(scaled.size(), 2u);
    EXPECT_EQ(scaled[0], Vector3f(-2, 4, -6));
    EXPECT_EQ(scaled[1], Vector3f(0, 0, -1));
    EXPECT_EQ(v[0], Vector3f(1, -2, 3));
    EXPECT_TRUE(scaleVector({}, 3).empty());
}

// One step of h = 0.02 from (0.5, 0, 0) on the rotating system.
TEST(Steppers, OneStepOnSimpleSystem)
{
    struct Case {
        Kind kind;
        Vector3f expected;
        float tolerance;
    };
    // The slope at (x, y) is (-y, x). Euler gives y = 0.02 * 0.5 = 0.01 and leaves x alone. The
    // trapezoidal second slope at (0.5, 0.01) has x = -0.01, averaged with 0 to -0.005, so x = 0.5
    // - 0.02 * 0.005 = 0.4999. For RK4 the tolerance is below the spacing of floats just under
    // 0.5, about 3e-8, so x must match to the last bit.
    const Case cases[] = {
        {Kind::Euler, Vector3f(0.5f, 0.01f, 0), 0},
        {Kind::Trapezoidal, Vector3f(0.4999000f, 0.01f, 0), 5e-8f},
        {Kind::RungeKutta, Vector3f(0.49990004f, 0.0099993330f, 0), 5e-9f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kindName(c.kind));
        SimpleSystem system(1);
        makeStepper(c.kind)->takeStep(&system, 0.02f);
        const std::vector<Vector3f> s = system.currentState();
        ASSERT_EQ(s.size(), 1u);
        expectVectorNear(s[0], c.expected, c.tolerance);
    }
}

// 314 steps of 0.02 is about one full turn: Euler spirals outwards, the
// higher-order steppers keep the radius.
TEST(Steppers, RadiusDriftOverOneTurn)
{
    struct Case {
        Kind kind;
        float radius;
        float tolerance;
    };
    // Each Euler step multiplies the radius by sqrt(1 + 0.02 * 0.02), so 314 steps give 0.5 *
    // 1.0004^157, about 0.5324.
    const Case cases[] = {
        {Kind::Euler, 0.5324f, 0.00005f},
        {Kind::Trapezoidal, 0.5f, 0.000004f},
        {Kind::RungeKutta, 0.5f, 0.0000005f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kindName(c.kind));
        SimpleSystem system(1);
        std::unique_ptr<TimeStepper> stepper = makeStepper(c.kind);
        for (int i = 0; i < 314; ++i) {
            stepper->takeStep(&system, 0.02f);
        }
        // The turn ends about 0.0032 radians short of full, so atan2 returns a small negative
        // angle, well away from its jump at pi.
        const Vector3f p = system.currentState()[0];
        EXPECT_NEAR(p.abs(), c.radius, c.tolerance);
        EXPECT_EQ(p.z(), 0.0f);
        // Almost back at the start: the angle turned is 6.28 radians.
        EXPECT_NEAR(std::atan2(p.y(), p.x()), 6.28 - 2 * M_PI, 1e-3);
    }
}

TEST(Steppers, EvaluationsPerStep)
{
    struct Case {
        Kind kind;
        size_t evaluations;
    };
    const Case cases[] = {{Kind::Euler, 1}, {Kind::Trapezoidal, 2}, {Kind::RungeKutta, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(kindName(c.kind));
        RecordingSystem system({Vector3f(1, 2, 3)}, 1);
        std::unique_ptr<TimeStepper> stepper = makeStepper(c.kind);
        stepper->takeStep(&system, 0.1f);
        EXPECT_EQ(system.calls.size(), c.evaluations);
        // The second step must cost as much as the first: a stepper may not carry a slope over
        // from the previous step.
        stepper->takeStep(&system, 0.1f);
        EXPECT_EQ(system.calls.size(), 2 * c.evaluations);
    }
}

TEST(Steppers, EmptyStateStaysEmptyButIsEvaluated)
{
    // Indexed by the integer value of Kind, so the entries must follow the enumerator order.
    const size_t evaluations[] = {1, 2, 4};
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(kindName(kind));
        RecordingSystem system({}, 1);
        makeStepper(kind)->takeStep(&system, 0.02f);
        EXPECT_TRUE(system.currentState().empty());
        EXPECT_EQ(system.calls.size(), evaluations[(int)kind]);
        for (const std::vector<Vector3f>& call : system.calls) {
            EXPECT_TRUE(call.empty());
        }
    }
}

TEST(Steppers, ZeroStepLeavesStateUnchanged)
{
    // A pendulum in motion, so every entry and its derivative are non-trivial.
    PendulumSystem pendulum(4);
    RK4 warmUp;
    for (int i = 0; i < 20; ++i) {
        warmUp.takeStep(&pendulum, 0.02f);
    }
    const std::vector<Vector3f> before = pendulum.currentState();
    // All three kinds run on the same pendulum, so a stepper that disturbs the state also makes
    // the later kinds fail.
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(kindName(kind));
        makeStepper(kind)->takeStep(&pendulum, 0);
        const std::vector<Vector3f> after = pendulum.currentState();
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(after[i], before[i]) << "entry " << i;
        }
    }
}

// On dx/dt = x each stepper must sample at the points of its scheme, each
// measured from the state at the start of the step, and combine the slopes
// into the truncated exponential series of its order.
TEST(Steppers, SamplePointsAndResultOnExponentialGrowth)
{
    const double h = 0.1;
    struct Case {
        Kind kind;
        std::vector<double> points;
        double result;
    };
    // With rate 1 the slope equals the sampled state, so these values serve both as slopes and as
    // expected sample points: 1, 1.05, 1.0525 and 1.10525. Their weighted sum gives 1.1051708,
    // close to e^0.1.
    const double k1 = 1;
    const double k2 = 1 + h / 2 * k1;
    const double k3 = 1 + h / 2 * k2;
    const double k4 = 1 + h * k3;
    const Case cases[] = {
        {Kind::Euler, {1}, 1 + h},
        {Kind::Trapezoidal, {1, 1 + h}, 1 + h + h * h / 2},
        {Kind::RungeKutta, {1, k2, k3, k4}, 1 + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kindName(c.kind));
        RecordingSystem system({Vector3f(1, 1, 1)}, 1);
        makeStepper(c.kind)->takeStep(&system, (float)h);
        // Fatal on a mismatch, because the loop below indexes calls by the expected count.
        ASSERT_EQ(system.calls.size(), c.points.size());
        for (size_t i = 0; i < c.points.size(); ++i) {
            EXPECT_NEAR(system.calls[i][0].x(), c.points[i], 1e-6) << "evaluation " << i;
        }
        EXPECT_NEAR(system.currentState()[0].x(), c.result, 1e-6);
    }
}
