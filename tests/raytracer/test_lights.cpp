/*
 * Checks what the lights report at a given point and what a material holds right after
 * construction. Each light test builds a table of points with expected directions and passes it to
 * one shared helper, which queries the light through its base class. The direction must come back
 * with unit length and lead from the point towards the light, while the colour stays the same at
 * every distance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "DirectionalLight.h"
#include "Material.h"
#include "PointLight.h"

namespace {

struct LightCase {
    const char* what;
    Vector3f point;
    Vector3f dir;
};

void expectIllumination(const Light& light, const LightCase* begin, const LightCase* end,
                        const Vector3f& color)
{
    for (const LightCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->what);
        // No expected direction contains a 9, so a light that leaves dir unwritten fails the
        // comparisons below.
        Vector3f dir(9, 9, 9), col;
        float distance = 123.5f;
        light.getIllumination(c->point, dir, col, distance);
        EXPECT_FLOAT_EQ(dir.x(), c->dir.x());
        EXPECT_FLOAT_EQ(dir.y(), c->dir.y());
        EXPECT_FLOAT_EQ(dir.z(), c->dir.z());
        EXPECT_EQ(col, color);
        EXPECT_EQ(distance, 123.5f); // the caller's value, untouched
    }
}

TEST(DirectionalLight, PointsAgainstTheTravelDirectionEverywhere)
{
    const Vector3f color(0.5f, 0.25f, 1);
    std::unique_ptr<Light> light = std::make_unique<DirectionalLight>(Vector3f(0, -2, 0), color);
    const LightCase cases[] = {
        {"origin", {0, 0, 0}, {0, 1, 0}},
        {"far away", {100, -50, 3}, {0, 1, 0}},
    };
    expectIllumination(*light, std::begin(cases), std::end(cases), color);

    // Length 5, so negating and normalising (3, 0, -4) gives (-0.6, 0, 0.8).
    DirectionalLight slanted({3, 0, -4}, color);
    const LightCase slantedCases[] = {{"slanted", {1, 2, 3}, {-0.6f, 0, 0.8f}}};
    expectIllumination(slanted, std::begin(slantedCases), std::end(slantedCases), color);
}

TEST(PointLight, PointsTowardsThePositionWithoutFalloff)
{
    const Vector3f color(1, 0.5f, 0.25f);
    PointLight light({0, 5, 0}, color);
    // For the far point, light minus point is (300, 0, -400) with length 500, hence (0.6, 0,
    // -0.8).
    const LightCase cases[] = {
        {"below", {0, 0, 0}, {0, 1, 0}},
        {"above", {0, 10, 0}, {0, -1, 0}},
        {"far to the side", {-300, 5, 400}, {0.6f, 0, -0.8f}},
        {"close", {0, 5, 0.001f}, {0, 0, -1}},
        // No direction exists at the light itself: a defined zero vector, never NaN.
        {"at the light", {0, 5, 0}, {0, 0, 0}},
    };
    expectIllumination(light, std::begin(cases), std::end(cases), color);
}

TEST(Material, KeepsItsConstantsAndStartsWithoutTexture)
{
    std::unique_ptr<Material> m =
        std::make_unique<Material>(Vector3f(0.2f, 0.4f, 0.6f), Vector3f(0.9f, 0.8f, 0.7f), 25);
    EXPECT_EQ(m->getDiffuseColor(), Vector3f(0.2f, 0.4f, 0.6f));
    EXPECT_EQ(m->specular_color, Vector3f(0.9f, 0.8f, 0.7f));
    EXPECT_EQ(m->shininess, 25);
    EXPECT_FALSE(m->texture.valid());
}

} // namespace
