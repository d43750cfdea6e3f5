/*
 * Checks the ray geometry of PerspectiveCamera and the starting values and update rules of Hit.
 * Directions worked out by hand pin down generateRay, and the batch test then takes generateRay as
 * its reference for generateRays, so an error common to both shows only in the hand-made cases.
 * The tests share no state; each builds its own cameras and hits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Hit.h"
#include "PerspectiveCamera.h"
#include "Ray.h"

namespace {

const float kPi = 3.14159265358979323846f;

// EXPECT_FLOAT_EQ allows four units in the last place. Around zero that is almost nothing, so an
// expected 0 asks for a component that is zero for practical purposes, not merely small.
void expectVectorFloatEq(const Vector3f& actual, const Vector3f& expected)
{
    EXPECT_FLOAT_EQ(actual.x(), expected.x());
    EXPECT_FLOAT_EQ(actual.y(), expected.y());
    EXPECT_FLOAT_EQ(actual.z(), expected.z());
}

struct RayCase {
    Vector3f center, direction, up;
    float angle;
    Vector2f point;
    Vector3f expected;
};

TEST(PerspectiveCamera, RayDirectionsThroughImagePoints)
{
    const Vector3f eye(0, 0, 10);
    const float s2 = 0.70710677f;
    const float s3 = 0.57735026f;
    // Half the angle reaches the edge of the view at 1. With 90 degrees the plane is 1 / tan(45
    // degrees) = 1 away, so point (1, 0) gives (1, 0, -1), of length sqrt(2), and scaled (0.7071,
    // 0, -0.7071); point (-1, -1) has length sqrt(3), hence s3. With 60 degrees (0, 1, -1.732) has
    // length 2, which gives (0, 0.5, -0.866).
    const RayCase cases[] = {
        {eye, {0, 0, -1}, {0, 1, 0}, kPi / 2, {0, 0}, {0, 0, -1}},
        {eye, {0, 0, -1}, {0, 1, 0}, kPi / 2, {1, 0}, {s2, 0, -s2}},
        {eye, {0, 0, -1}, {0, 1, 0}, kPi / 2, {0, 1}, {0, s2, -s2}},
        {eye, {0, 0, -1}, {0, 1, 0}, kPi / 2, {-1, -1}, {-s3, -s3, -s3}},
        // 60 degrees: the image plane sits at 1 / tan(30 degrees) = sqrt(3).
        {eye, {0, 0, -1}, {0, 1, 0}, kPi / 3, {0, 1}, {0, 0.5f, -0.8660254f}},
        // Looking along +x with z up: the right of the view is -y.
        {{1, 2, 3}, {1, 0, 0}, {0, 0, 1}, kPi / 2, {1, 0}, {s2, -s2, 0}},
        {{1, 2, 3}, {1, 0, 0}, {0, 0, 1}, kPi / 2, {0, -1}, {s2, 0, -s2}},
    };
    for (const RayCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "point " << c.point.x() << "," << c.point.y() << " angle " << c.angle);
        PerspectiveCamera camera(c.center, c.direction, c.up, c.angle);
        Ray ray = camera.generateRay(c.point);
        EXPECT_EQ(ray.getOrigin(), c.center);
        expectVectorFloatEq(ray.getDirection(), c.expected);
        EXPECT_FLOAT_EQ(ray.getDirection().abs(), 1.0f);
    }
}

TEST(PerspectiveCamera, DirectionLengthAndSlantedUpDoNotMatter)
{
    PerspectiveCamera plain({0, 0, 10}, {0, 0, -1}, {0, 1, 0}, kPi / 2);
    // The slanted up (0, 1, 1) loses its part along the view, (0, 0, 1), and leaves (0, 1, 0);
    // direction cross up is then (1, 0, 0). These numbers need no rounding, so the checks can ask
    // for exact equality.
    PerspectiveCamera loose({0, 0, 10}, {0, 0, -5}, {0, 1, 1}, kPi / 2);
    EXPECT_EQ(loose.getDirection(), Vector3f(0, 0, -1));
    EXPECT_EQ(loose.getUp(), Vector3f(0, 1, 0));
    EXPECT_EQ(loose.getHorizontal(), Vector3f(1, 0, 0));
    for (float x : {-1.0f, -0.3f, 0.0f, 0.7f, 1.0f})
        for (float y : {-1.0f, 0.25f, 1.0f}) {
            EXPECT_EQ(loose.generateRay({x, y}).getDirection(),
                      plain.generateRay({x, y}).getDirection())
                << x << "," << y;
        }
}

TEST(PerspectiveCamera, BasisIsOrthonormalForAnyUp)
{
    // Direction and up are neither unit vectors nor at right angles (their dot product is 1.7), so
    // the basis comes out right only if the constructor both projects and normalises.
    PerspectiveCamera camera({0, 0, 0}, {1, 2, -3}, {0.3f, 1, 0.2f}, 1.0f);
    EXPECT_NEAR(camera.getDirection().abs(), 1, 1e-6);
    EXPECT_NEAR(camera.getUp().abs(), 1, 1e-6);
    EXPECT_NEAR(camera.getHorizontal().abs(), 1, 1e-6);
    EXPECT_NEAR(Vector3f::dot(camera.getUp(), camera.getDirection()), 0, 1e-6);
    EXPECT_NEAR(Vector3f::dot(camera.getHorizontal(), camera.getDirection()), 0, 1e-6);
    EXPECT_NEAR(Vector3f::dot(camera.getHorizontal(), camera.getUp()), 0, 1e-6);
    // The up vector keeps the side of the given one.
    EXPECT_GT(Vector3f::dot(camera.getUp(), Vector3f(0.3f, 1, 0.2f)), 0);
    EXPECT_EQ(camera.getTMin(), 0.0f);
}

TEST(PerspectiveCamera, RaysMadeTogetherAreTheRaysMadeOneByOne)
{
    // Bit for bit, for any camera and any number of points (tails of a group of four too).
    const PerspectiveCamera cameras[] = {
        PerspectiveCamera({0, 0, 10}, {0, 0, -1}, {0, 1, 0}, 30),
        PerspectiveCamera({1.5f, -2, 3}, {-0.3f, 0.7f, -2}, {0.2f, 1, 0.1f}, 75.5f),
    };
    std::vector<Vector2f> points;
    // x jumps about within -1 to 1 while y falls evenly from 1 at k = 0 to -1 at k = 22. With the
    // NaN point added there are 24 points: six groups of four, against one group for count 4 and a
    // tail alone for count 3.
    for (int k = 0; k < 23; ++k)
        points.emplace_back(-1 + 2 * std::fmod(k * 0.618034f, 1.0f), 1 - k * (2.0f / 22));
    points.emplace_back(std::nanf(""), 0.5f);
    for (const PerspectiveCamera& camera : cameras)
        for (const std::size_t count : {points.size(), std::size_t(4), std::size_t(3)}) {
            SCOPED_TRACE(count);
            std::vector<Ray> rays = {Ray(Vector3f(9), Vector3f(9))}; // replaced, not kept
            camera.generateRays(points.data(), count, rays);
            ASSERT_EQ(rays.size(), count);
            for (std::size_t k = 0; k < count; ++k) {
                const Ray one = camera.generateRay(points[k]);
                EXPECT_TRUE(rays[k].getOrigin() == one.getOrigin());
                for (int i = 0; i < 3; ++i) // NaN components compare by their bits
                    EXPECT_EQ(std::isnan(rays[k].getDirection()[i]),
                              std::isnan(one.getDirection()[i]));
                // NaN is unequal even to itself, so the NaN point may fail the comparison; the
                // loop above has already checked that the same components are NaN.
                EXPECT_TRUE(rays[k].getDirection() == one.getDirection() ||
                            std::isnan(points[k].x()))
                    << k;
            }
        }
}

TEST(Hit, NewHitIsFartherThanAnyFiniteIntersection)
{
    Hit h;
    EXPECT_FALSE(h.has_tex);
    EXPECT_EQ(h.tex_coord, Vector2f(0, 0));
    // The largest finite float, so a hit at a smaller finite t compares as nearer without a
    // special case for an empty Hit.
    EXPECT_EQ(h.getT(), 3.4028235e38f);
    EXPECT_EQ(h.getMaterial(), nullptr);
    EXPECT_EQ(h.getNormal(), Vector3f(0, 0, 0));

    // set changes the three fields together and drops the texture coordinate of the hit
    // it replaces; setNormal changes the normal alone.
    h.setTexCoord({0.5f, 0.25f});
    h.set(2.5f, nullptr, {0, 1, 0});
    EXPECT_EQ(h.getT(), 2.5f);
    EXPECT_EQ(h.getNormal(), Vector3f(0, 1, 0));
    EXPECT_FALSE(h.has_tex);
    EXPECT_EQ(h.tex_coord, Vector2f(0, 0));
    h.setTexCoord({0.5f, 0.25f});
    h.setNormal({1, 0, 0});
    EXPECT_EQ(h.getT(), 2.5f);
    EXPECT_EQ(h.getNormal(), Vector3f(1, 0, 0));
    EXPECT_TRUE(h.has_tex);
    EXPECT_EQ(h.tex_coord, Vector2f(0.5f, 0.25f));
}

} // namespace
