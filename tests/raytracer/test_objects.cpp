/*
 * Checks how spheres, planes, triangles, groups and transforms answer a ray, and what they leave
 * in the Hit passed to them. A Hit carries the nearest distance so far from one intersect call to
 * the next, so the tests look both at fresh hits and at ones already holding a result. Tables with
 * hand-computed distances and normals cover single shapes; random rays with fixed seeds compare
 * two routes to the same answer, such as batch against single or nested against composed
 * transforms. Other tests cover texture coordinates, ties, degenerate input and ownership.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "Group.h"
#include "Material.h"
#include "Matrix4f.h"
#include "Mesh.h"
#include "Plane.h"
#include "Sphere.h"
#include "Transform.h"
#include "Triangle.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

void expectNear(const Vector3f& actual, const Vector3f& expected, float tolerance = 1e-6f)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
    EXPECT_NEAR(actual.z(), expected.z(), tolerance);
}

// One ray against one object from a fresh hit (tmin as given): hit or not, and where.
struct ShapeCase {
    const char* what;
    Vector3f origin, direction;
    // Smallest distance the caller accepts. On rows that expect a miss, t and normal below are
    // placeholders and are not compared.
    float tmin;
    bool hits;
    float t;
    Vector3f normal;
};

// On a miss the hit must still look fresh, with t at the largest float and no material, because
// callers keep using the same Hit for the next object. A failed ASSERT_EQ returns from this helper
// alone, so the calling test goes on with its next table.
void runCases(Object3D& object, const ShapeCase* begin, const ShapeCase* end)
{
    for (const ShapeCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->what);
        Hit h;
        bool hit = object.intersect(Ray(c->origin, c->direction), h, c->tmin);
        ASSERT_EQ(hit, c->hits);
        if (!hit) {
            EXPECT_EQ(h.getT(), std::numeric_limits<float>::max());
            EXPECT_EQ(h.getMaterial(), nullptr);
            continue;
        }
        EXPECT_FLOAT_EQ(h.getT(), c->t);
        EXPECT_EQ(h.getMaterial(), object.material);
        expectNear(h.getNormal(), c->normal);
    }
}

// Materials are compared by address, so red and blue serve as labels that tell which object wrote
// a hit.
Material red({1, 0, 0}, {0, 0, 0}, 0);
Material blue({0, 0, 1}, {0, 0, 0}, 0);

TEST(Sphere, IntersectionTable)
{
    Sphere sphere({0, 0, 0}, 1, &red);
    // Distances count in multiples of the direction, not in units of length: from z = 5 with
    // direction (0, 0, -2) the surface at z = 1 is reached at t = 2. With tmin 5 the near root 4
    // is too close, so the far root 6 is taken, where the outward normal points along -z.
    const ShapeCase cases[] = {
        {"from the front", {0, 0, 5}, {0, 0, -1}, 0, true, 4, {0, 0, 1}},
        {"from inside", {0, 0, 0}, {1, 0, 0}, 0, true, 1, {1, 0, 0}},
        {"sphere behind the ray", {0, 0, 5}, {0, 0, 1}, 0, false, 0, {}},
        {"passing beside", {0, 2, 5}, {0, 0, -1}, 0, false, 0, {}},
        {"non-unit direction keeps t on the ray", {0, 0, 5}, {0, 0, -2}, 0, true, 2, {0, 0, 1}},
        {"tmin past the near root", {0, 0, 5}, {0, 0, -1}, 5, true, 6, {0, 0, -1}},
        {"tmin past both roots", {0, 0, 5}, {0, 0, -1}, 7, false, 0, {}},
        // A root equal to tmin is a hit there, never a far-away stand-in value.
        {"leaving from the surface", {0, 0, 1}, {0, 0, 1}, 0, true, 0, {0, 0, 1}},
        {"entering from the surface", {0, 0, 1}, {0, 0, -1}, 0, true, 0, {0, 0, 1}},
        {"zero direction", {0, 0, 5}, {0, 0, 0}, 0, false, 0, {}},
    };
    runCases(sphere, std::begin(cases), std::end(cases));

    Sphere offset({1, 2, 3}, 2, &blue);
    // The front of this sphere is at z = 3 + 2 = 5, so a ray from z = 10 travels 5; its left side
    // is at x = 1 - 2 = -1, which is 4 away from x = -5.
    const ShapeCase offsetCases[] = {
        {"off-centre sphere", {1, 2, 10}, {0, 0, -1}, 0, true, 5, {0, 0, 1}},
        {"off-centre, from the side", {-5, 2, 3}, {1, 0, 0}, 0, true, 4, {-1, 0, 0}},
    };
    runCases(offset, std::begin(offsetCases), std::end(offsetCases));
}

TEST(Sphere, ManyRaysAtOnceGiveEachRaysOwnResultBitForBit)
{
    // The batch test must record exactly what intersect does, ray by ray: rays that graze
    // (a discriminant near 0), start inside, miss, have a zero or NaN direction, meet a
    // nearer hit already recorded, or meet tmin; counts that are not a multiple of four.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const Sphere spheres[] = {Sphere({0, 0, 0}, 1, &red), Sphere({1.5f, -2, 0.25f}, 0.75f, &blue)};
    for (const Sphere& sphere : spheres) {
        std::vector<Ray> rays;
        std::vector<Hit> before;
        std::vector<float> tmins;
        // The special cases below overwrite origin and direction in order, so a later one wins
        // when k matches several: k = 65 first gets a NaN direction and then a grazing one. 403 is
        // 100 groups of four plus 3 left over.
        for (int k = 0; k < 403; ++k) {
            const Vector3f c = sphere.getCenter();
            const float r = sphere.getRadius();
            // The origin starts 4 to 8 radii from the centre along z, well outside, and the
            // direction aims at a point within one radius of the centre in x and in y, which gives
            // both hits and misses.
            Vector3f origin = c + Vector3f(unit(random), unit(random), 3 + unit(random)) * r * 2;
            Vector3f direction = (c - origin + Vector3f(unit(random), unit(random), 0) * r);
            // Each offset is at most half a radius, so the distance from the centre is at most
            // about 0.87 radii and the ray starts inside.
            if (k % 7 == 0)
                origin = c + Vector3f(unit(random), unit(random), unit(random)) * r * 0.5f;
            if (k % 11 == 0) direction = Vector3f(0, 0, 0);
            if (k % 13 == 0) direction = Vector3f(kNaN, 0, -1);
            // The distance test leaves out origins inside the sphere, for which the square root
            // below would have a negative argument.
            if (k % 5 == 0 && (origin - c).abs() > 1.5f * r) { // grazing the silhouette
                const Vector3f toward = c - origin;
                Vector3f side = Vector3f::cross(toward, Vector3f(0, 1, 0)).normalized();
                const float along = toward.abs();
                // A tangent from distance d passes the centre plane at r * d / sqrt(d^2 - r^2);
                // with r = 4 and d = 5 that is 20 / 3. The factor on the next line moves it by at
                // most 4 parts in 10 million, so rays fall on both sides of the tangent.
                const float reach = r * along / std::sqrt(along * along - r * r);
                direction = toward + side * reach * (1 + unit(random) * 4e-7f);
            }
            if (k % 17 == 0) { // touching exactly: the discriminant is 0
                const float side = k % 2 ? r : -r;
                // The ray runs parallel to z, offset by exactly one radius along x, or along y
                // when k is a multiple of 3.
                origin = c + Vector3f(k % 3 ? side : 0, k % 3 ? 0 : side, 4 + k % 5);
                direction = Vector3f(0, 0, -1.0f - k % 3);
            }
            // A third of the rays keep their unnormalised direction, so the quadratic's leading
            // coefficient is not 1 for them.
            rays.emplace_back(origin, k % 3 == 0 ? direction : direction.normalized());
            Hit h;
            // The earlier hit at 2.5 radii is nearer than the sphere for a unit-direction ray from
            // outside, which needs at least 3, but farther than the exit point for a ray from
            // inside, at most 2 away. So recorded hits are both kept and replaced.
            if (k % 4 == 1) h.set(2.5f * r, &blue, Vector3f(0, 1, 0));
            before.push_back(h);
            tmins.push_back(k % 9 == 0 ? 3.0f * r : 0.0f);
        }
        // The counts cover full fours with a remainder, exactly one four, and fewer than four.
        for (const int count : {403, 4, 3, 1}) {
            for (const float tmin : {0.0f, 2.0f}) {
                SCOPED_TRACE(std::to_string(count) + " rays, tmin " + std::to_string(tmin));
                // Each run works on its own copy of the starting hits, so results from one count
                // or tmin do not leak into the next.
                std::vector<Hit> many(before.begin(), before.begin() + count);
                // The flags start uninitialised and each one is compared below, so intersectMany
                // has to write false for a miss as well as true for a hit.
                std::unique_ptr<bool[]> recorded(new bool[count]);
                sphere.intersectMany(rays.data(), many.data(), recorded.get(), count, tmin);
                int hits = 0, differing = 0;
                for (int k = 0; k < count; ++k) {
                    Hit one = before[k];
                    const bool hit = sphere.intersect(rays[k], one, tmin);
                    hits += hit;
                    // Exact inequality is intended, as the two paths must agree to the last bit. A
                    // NaN distance would also count as a difference, since NaN is unequal to
                    // itself.
                    differing += hit != recorded[k] || one.getT() != many[k].getT() ||
                                 one.getMaterial() != many[k].getMaterial() ||
                                 !(one.getNormal() == many[k].getNormal());
                }
                EXPECT_EQ(differing, 0);
                // Guards against passing with hardly any hits; the smaller counts could not reach
                // 50.
                if (count == 403) {
                    EXPECT_GT(hits, 50);
                }
            }
        }
    }
}

TEST(Plane, IntersectionTable)
{
    // The plane holds the points p with normal · p = d, here y = -1.
    Plane plane({0, 1, 0}, -1, &red);
    // A plane rejects t equal to tmin, unlike the sphere and the triangle. Its normal is not
    // turned towards the ray, so from below it is still (0, 1, 0). In the oblique row y falls from
    // 1 to -1 at one unit per t, which gives t = 2.
    const ShapeCase cases[] = {
        {"from above", {0, 0, 0}, {0, -1, 0}, 0, true, 1, {0, 1, 0}},
        {"parallel", {0, 0, 0}, {1, 0, 0}, 0, false, 0, {}},
        {"from below, same normal", {0, -2, 0}, {0, 1, 0}, 0, true, 1, {0, 1, 0}},
        {"plane behind", {0, 0, 0}, {0, 1, 0}, 0, false, 0, {}},
        {"starting on the plane (t = tmin)", {0, -1, 0}, {0, -1, 0}, 0, false, 0, {}},
        {"oblique", {0, 1, 0}, {1, -1, 0}, 0, true, 2, {0, 1, 0}},
    };
    runCases(plane, std::begin(cases), std::end(cases));

    // The same plane written with a longer normal: same t, the normal recorded as given.
    Plane scaled({0, 2, 0}, -2, &red);
    const ShapeCase scaledCases[] = {
        {"scaled normal", {0, 0, 0}, {0, -1, 0}, 0, true, 1, {0, 2, 0}},
    };
    runCases(scaled, std::begin(scaledCases), std::end(scaledCases));
}

TEST(Triangle, IntersectionTable)
{
    // The corners run counter-clockwise seen from +z, so the cross product of the edges gives the
    // default vertex normal (0, 0, 1).
    Triangle tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, &red);
    EXPECT_EQ(tri.normals[0], Vector3f(0, 0, 1));
    // beta and gamma are the weights of the second and third corners, here simply x and y. Points
    // on an edge or corner count as inside. In the last row z = 2 - 4t reaches 0 at t = 0.5, where
    // x = 0.25 + 0.5 * 0.5 = 0.5, still inside.
    const ShapeCase cases[] = {
        {"inside", {0.25f, 0.25f, 1}, {0, 0, -1}, 0, true, 1, {0, 0, 1}},
        {"outside (beta + gamma = 2)", {1, 1, 1}, {0, 0, -1}, 0, false, 0, {}},
        {"outside (beta < 0)", {-0.1f, 0.5f, 1}, {0, 0, -1}, 0, false, 0, {}},
        {"on the long edge", {0.5f, 0.5f, 1}, {0, 0, -1}, 0, true, 1, {0, 0, 1}},
        {"at a corner", {0, 0, 1}, {0, 0, -1}, 0, true, 1, {0, 0, 1}},
        {"from the back, normal unchanged", {0.25f, 0.25f, -2}, {0, 0, 1}, 0, true, 2, {0, 0, 1}},
        {"parallel to the plane", {-1, 0.25f, 0}, {1, 0, 0}, 0, false, 0, {}},
        {"behind the ray", {0.25f, 0.25f, 1}, {0, 0, 1}, 0, false, 0, {}},
        {"t equal to tmin is accepted", {0.25f, 0.25f, 0}, {0, 0, -1}, 0, true, 0, {0, 0, 1}},
        {"oblique, non-unit direction", {0.25f, 0.25f, 2}, {0.5f, 0, -4}, 0, true, 0.5f, {0, 0, 1}},
    };
    runCases(tri, std::begin(cases), std::end(cases));
}

TEST(Triangle, InterpolatesNormalsAndTextureCoordinates)
{
    // The three normals are the axes, one per corner, so each component of the blended normal
    // shows one weight directly: x is beta, y is gamma and z is alpha. At (0.6, 0.3) the blend is
    // (0.6, 0.3, 0.1) before normalising.
    Triangle tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, &red);
    tri.normals[0] = {0, 0, 1};
    tri.normals[1] = {1, 0, 0};
    tri.normals[2] = {0, 1, 0};
    tri.has_tex = true;
    tri.tex_coords[0] = {0, 0};
    tri.tex_coords[1] = {1, 0};
    tri.tex_coords[2] = {0, 1};

    // With these corners the texture coordinate is (beta, gamma) = the point's (x, y).
    const struct {
        float x, y;
    } points[] = {{0.25f, 0.25f}, {0.6f, 0.3f}, {0.1f, 0.8f}, {0, 0}};
    for (const auto& p : points) {
        Hit h;
        ASSERT_TRUE(tri.intersect(Ray({p.x, p.y, 3}, {0, 0, -1}), h, 0));
        float alpha = 1 - p.x - p.y;
        expectNear(h.getNormal(), Vector3f(p.x, p.y, alpha).normalized());
        EXPECT_TRUE(h.has_tex);
        EXPECT_NEAR(h.tex_coord.x(), p.x, 1e-6);
        EXPECT_NEAR(h.tex_coord.y(), p.y, 1e-6);
    }
}

// A hit carries a texture coordinate only when the surface that made it has them: a
// nearer shape without coordinates must not show the texel of a farther textured face.
TEST(Objects, HitCarriesTextureCoordinatesOnlyFromTheSurfaceThatMadeIt)
{
    const Ray ray({0.25f, 0.25f, 3}, {0, 0, -1});
    Triangle textured({-1, -1, 0}, {1, -1, 0}, {0, 1, 0}, &red);
    textured.has_tex = true;
    textured.tex_coords[1] = {1, 0};
    textured.tex_coords[2] = {0, 1};

    // Each shape's surface lies at z = 1, in front of the textured triangle at z = 0.
    const std::pair<const char*, std::function<Object3D*()>> nearer[] = {
        {"sphere",
         [] {
             return new Sphere({0.25f, 0.25f, 0.5f}, 0.5f, &blue);
         }},
        {"plane",
         [] {
             return new Plane({0, 0, 1}, 1, &blue);
         }},
        {"triangle",
         [] {
             return new Triangle({-1, -1, 1}, {1, -1, 1}, {0, 1, 1}, &blue);
         }},
        {"untextured mesh",
         [] {
             // The face names texture indices, but the text has no vt lines, so the mesh must not
             // claim to have coordinates. The raw pointer given up by release is taken over by a
             // unique_ptr in the loop.
             return Mesh::fromText("v -1 -1 1\nv 1 -1 1\nv 0 1 1\nf 1/1 2/2 3/3\n", "u.obj", &blue)
                 .release();
         }},
        {"sphere under a transform",
         [] {
             return new Transform(
                 Matrix4f::translation(0, 0, 1),
                 std::make_unique<Sphere>(Vector3f(0.25f, 0.25f, -0.5f), 0.5f, &blue));
         }},
    };
    for (const auto& c : nearer) {
        SCOPED_TRACE(c.first);
        std::unique_ptr<Object3D> shape(c.second());
        Hit h;
        // The order matters: the textured face at t = 3 fills in the coordinate first, so the
        // nearer shape at t = 2 has to clear the flag and the stale value, not just leave them
        // unset.
        ASSERT_TRUE(textured.intersect(ray, h, 0));
        ASSERT_TRUE(h.has_tex);
        ASSERT_TRUE(shape->intersect(ray, h, 0));
        EXPECT_FLOAT_EQ(h.getT(), 2);
        EXPECT_EQ(h.getMaterial(), &blue);
        EXPECT_FALSE(h.has_tex);
        EXPECT_EQ(h.tex_coord, Vector2f(0, 0));

        // In a group, in either order, the nearer untextured shape wins whole.
        for (bool texturedFirst : {true, false}) {
            Group group;
            auto t = std::make_unique<Triangle>(Vector3f(-1, -1, 0), Vector3f(1, -1, 0),
                                                Vector3f(0, 1, 0), &red);
            t->has_tex = true;
            std::unique_ptr<Object3D> other(c.second());
            // The conditional evaluates just the chosen operand, so the pointer not picked here is
            // still intact for the second call.
            group.addObject(texturedFirst ? std::move(t) : std::move(other));
            group.addObject(texturedFirst ? std::move(other) : std::move(t));
            Hit g;
            ASSERT_TRUE(group.intersect(ray, g, 0));
            EXPECT_EQ(g.getMaterial(), &blue);
            EXPECT_FALSE(g.has_tex);
        }
    }

    // A textured face nearer than an untextured one brings its own coordinate.
    Hit h;
    // This plane is z = -1, met at t = 4, behind the textured face at t = 3.
    Plane behind({0, 0, 1}, -1, &blue);
    ASSERT_TRUE(behind.intersect(ray, h, 0));
    ASSERT_TRUE(textured.intersect(ray, h, 0));
    EXPECT_TRUE(h.has_tex);
    // Height gives gamma = (0.25 + 1) / 2 = 0.625, and x = -1 + 2 * beta + gamma = 0.25 then gives
    // beta = 0.3125.
    EXPECT_FLOAT_EQ(h.tex_coord.x(), 0.3125f); // (beta, gamma) of the point
    EXPECT_FLOAT_EQ(h.tex_coord.y(), 0.625f);
}

TEST(Triangle, NormalPerpendicularToTheRayRecordsNothing)
{
    Triangle tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, &red);
    // The ray passes through the triangle's interior, so the rejection comes from the shading
    // normal alone: its dot product with the direction (0, 0, -1) is 0.
    tri.normals[0] = tri.normals[1] = tri.normals[2] = {1, 0, 0};
    Hit h;
    EXPECT_FALSE(tri.intersect(Ray({0.25f, 0.25f, 1}, {0, 0, -1}), h, 0));
    EXPECT_EQ(h.getMaterial(), nullptr);

    // A zero normal (what a mesh gives a vertex without a usable normal) likewise.
    tri.normals[0] = tri.normals[1] = tri.normals[2] = {0, 0, 0};
    EXPECT_FALSE(tri.intersect(Ray({0.25f, 0.25f, 1}, {0, 0, -1}), h, 0));
    EXPECT_EQ(h.getMaterial(), nullptr);
}

TEST(Triangle, DegenerateTriangleIsNeverHit)
{
    // Collinear corners: the system is singular and its NaNs must reject every ray.
    Triangle line({0, 0, 0}, {1, 0, 0}, {2, 0, 0}, &red);
    // The first ray passes through (0.5, 0, 0), a point on the segment itself, so even touching
    // the collapsed triangle must not count.
    for (const Vector3f& d : {Vector3f(0, 0, -1), Vector3f(0, -1, 0), Vector3f(1, 0, 0)}) {
        Hit h;
        EXPECT_FALSE(line.intersect(Ray(Vector3f(0.5f, 0, 1) - d, d), h, 0));
        EXPECT_EQ(h.getMaterial(), nullptr);
    }
}

// An earlier hit at exactly the distance where the shape lies: only a triangle replaces it.
TEST(Objects, TiesAtTheRecordedDistance)
{
    const Ray ray({0, 0, 5}, {0, 0, -1}); // every shape below is met at t = 4
    struct TieCase {
        const char* what;
        std::unique_ptr<Object3D> object;
        bool replaces;
    };
    TieCase cases[] = {
        {"sphere", std::make_unique<Sphere>(Vector3f(0, 0, 0), 1, &blue), false},
        {"plane", std::make_unique<Plane>(Vector3f(0, 0, 1), 1, &blue), false},
        {"triangle",
         std::make_unique<Triangle>(Vector3f(-1, -1, 1), Vector3f(2, -1, 1), Vector3f(-1, 2, 1),
                                    &blue),
         true},
    };
    for (TieCase& c : cases) {
        SCOPED_TRACE(c.what);
        Hit h;
        // The earlier normal differs from the shapes' (0, 0, 1), so a replacement that changed the
        // material but not the normal would show.
        h.set(4, &red, {1, 0, 0});
        EXPECT_EQ(c.object->intersect(ray, h, 0), c.replaces);
        EXPECT_EQ(h.getMaterial(), c.replaces ? &blue : &red);
        EXPECT_EQ(h.getNormal(), c.replaces ? Vector3f(0, 0, 1) : Vector3f(1, 0, 0));

        // A hit recorded just nearer keeps every shape out.
        Hit nearer;
        // This is the largest float below 4, the closest an earlier hit can be while still being
        // nearer; it keeps out even the triangle, which wins ties.
        nearer.set(std::nextafter(4.0f, 0.0f), &red, {1, 0, 0});
        EXPECT_FALSE(c.object->intersect(ray, nearer, 0));
        EXPECT_EQ(nearer.getMaterial(), &red);
    }
}

// Counts live instances, to check what the owners delete.
struct Probe : Object3D {
    // In the initialiser the outer name is the member and the inner one the parameter. The member
    // is a reference, so the counter must outlive the probe.
    explicit Probe(int& live) : live(live) { ++live; }
    ~Probe() override { --live; }
    bool intersect(const Ray&, Hit&, float) const override { return false; }
    int& live;
};

TEST(Group, NearestChildWinsInEitherOrder)
{
    for (bool nearFirst : {true, false}) {
        SCOPED_TRACE(nearFirst ? "near first" : "far first");
        // The spheres are met at t = 4 and t = 9 on the same ray, so with the near one first the
        // second child must not overwrite the result.
        Group group;
        auto near = std::make_unique<Sphere>(Vector3f(0, 0, 0), 1, &red);
        auto far = std::make_unique<Sphere>(Vector3f(0, 0, -5), 1, &blue);
        group.addObject(nearFirst ? std::move(near) : std::move(far));
        group.addObject(nearFirst ? std::move(far) : std::move(near));
        EXPECT_EQ(group.getNumObjects(), 2);
        Hit h;
        EXPECT_TRUE(group.intersect(Ray({0, 0, 5}, {0, 0, -1}), h, 0));
        EXPECT_FLOAT_EQ(h.getT(), 4);
        EXPECT_EQ(h.getMaterial(), &red);

        Hit miss;
        EXPECT_FALSE(group.intersect(Ray({0, 0, 5}, {0, 0, 1}), miss, 0));
        EXPECT_EQ(miss.getMaterial(), nullptr);
    }

    // An empty group is never hit.
    Group empty;
    Hit untouched;
    EXPECT_FALSE(empty.intersect(Ray({0, 0, 5}, {0, 0, -1}), untouched, 0));
}

TEST(Group, OwnsTheWholeTree)
{
    int live = 0;
    {
        Group root;
        root.addObject(std::make_unique<Probe>(live));
        auto inner = std::make_unique<Group>();
        inner->addObject(std::make_unique<Probe>(live));
        inner->addObject(std::make_unique<Transform>(Matrix4f::uniformScaling(2),
                                                     std::make_unique<Probe>(live)));
        root.addObject(std::move(inner));
        root.addObject(
            std::make_unique<Transform>(Matrix4f::identity(), std::make_unique<Probe>(live)));
        EXPECT_EQ(live, 4);
    }
    EXPECT_EQ(live, 0);
}

// Origin, direction, distance and normal are in world space, outside the transform; the object
// below is a unit sphere at the origin in each case.
struct TransformCase {
    const char* what;
    Matrix4f matrix;
    Vector3f origin, direction;
    float t;
    Vector3f normal;
};

TEST(Transform, IntersectionTable)
{
    // A sphere sheared by x' = x + y is (x - y)^2 + y^2 + z^2 = 1, whose gradient is
    // (x - y, 2y - x, z).
    const Matrix4f shear(1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    const float r = 1 / std::sqrt(2.0f);
    // The translated sphere has its front at z = -2, 7 away from the origin of the ray, and a
    // direction of length 2 gives t = 3.5. In the last row x = z = 0 leaves 2y^2 = 1, so the
    // surface is at y = r and the gradient there is along (-1, 2, 0).
    const TransformCase cases[] = {
        {"uniform scale 2", Matrix4f::uniformScaling(2), {0, 0, 5}, {0, 0, -1}, 3, {0, 0, 1}},
        {"translation moves the origin only",
         Matrix4f::translation(0, 0, -3),
         {0, 0, 5},
         {0, 0, -2},
         3.5f,
         {0, 0, 1}},
        {"rotation", Matrix4f::rotateZ(1.0f), {5, 0, 0}, {-1, 0, 0}, 4, {1, 0, 0}},
        // On x^2 + (y/2)^2 = 1 at (sqrt(3)/2, 1, 0) the surface normal is along (sqrt(3), 1/2).
        {"stretched along y",
         Matrix4f::scaling(1, 2, 1),
         {5, 1, 0},
         {-1, 0, 0},
         5 - std::sqrt(0.75f),
         Vector3f(std::sqrt(3.0f), 0.5f, 0).normalized()},
        {"shear, along z", shear, {0, 0, 5}, {0, 0, -1}, 4, {0, 0, 1}},
        {"shear, along x", shear, {5, 0, 0}, {-1, 0, 0}, 4, {r, -r, 0}},
        {"shear, along y", shear, {0, 5, 0}, {0, -1, 0}, 5 - r, Vector3f(-1, 2, 0).normalized()},
    };
    for (const TransformCase& c : cases) {
        SCOPED_TRACE(c.what);
        Transform transform(c.matrix, std::make_unique<Sphere>(Vector3f(0, 0, 0), 1, &red));
        Hit h;
        ASSERT_TRUE(transform.intersect(Ray(c.origin, c.direction), h, 0));
        EXPECT_NEAR(h.getT(), c.t, 1e-5);
        EXPECT_EQ(h.getMaterial(), &red);
        expectNear(h.getNormal(), c.normal, 1e-5f);
        // Scaling and shear change the length of a transformed normal, so it must be normalised
        // again before it is recorded.
        EXPECT_NEAR(h.getNormal().abs(), 1, 1e-6);
    }
}

TEST(Transform, StretchedNormalIsPerpendicularToTheSurface)
{
    // Ellipsoid x^2 + (y/2)^2 + z^2 = 1: the normal at p is along (x, y/4, z).
    Transform ellipsoid(Matrix4f::scaling(1, 2, 1),
                        std::make_unique<Sphere>(Vector3f(0, 0, 0), 1, &red));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-0.7f, 0.7f); // x^2 + (y/2)^2 < 1
    for (int i = 0; i < 50; ++i) {
        // Doubling y undoes the halving in the ellipsoid's equation: x^2 + (y/2)^2 is at most 0.49
        // + 0.49 = 0.98, so each ray meets the surface.
        Vector3f origin(coord(rng), coord(rng) * 2, 5);
        Hit h;
        ASSERT_TRUE(ellipsoid.intersect(Ray(origin, {0, 0, -1}), h, 0));
        // The ray direction is kept at its given length when it is taken into object space, so t
        // from the child is valid on the world ray and gives the world point directly.
        Vector3f p = origin + Vector3f(0, 0, -1) * h.getT();
        EXPECT_NEAR(p.x() * p.x() + p.y() * p.y() / 4 + p.z() * p.z(), 1, 1e-4);
        expectNear(h.getNormal(), Vector3f(p.x(), p.y() / 4, p.z()).normalized(), 1e-4f);
    }
}

TEST(Transform, NestedEqualsComposed)
{
    Matrix4f outer = Matrix4f::translation(1, -2, 0.5f) * Matrix4f::rotateY(0.7f);
    Matrix4f inner = Matrix4f::scaling(1.5f, 0.5f, 2) * Matrix4f::rotateX(-0.4f);
    Transform nested(outer, std::make_unique<Transform>(
                                inner, std::make_unique<Sphere>(Vector3f(0.2f, 0, 0), 1, &red)));
    // The inner matrix acts on the sphere first, so the single equivalent matrix is outer * inner;
    // the other order would place and stretch it differently.
    Transform composed(outer * inner, std::make_unique<Sphere>(Vector3f(0.2f, 0, 0), 1, &red));

    std::mt19937 rng(11);
    std::uniform_real_distribution<float> coord(-1, 1);
    int hits = 0;
    for (int i = 0; i < 200; ++i) {
        Vector3f origin(coord(rng) * 3, coord(rng) * 3, 8);
        // Targets scatter around (1, -2), where the outer translation puts the sphere, so that
        // enough rays hit for the count at the end.
        Vector3f target(1 + coord(rng), -2 + coord(rng), coord(rng));
        Ray ray(origin, (target - origin).normalized());
        Hit a, b;
        bool hitA = nested.intersect(ray, a, 0);
        bool hitB = composed.intersect(ray, b, 0);
        ASSERT_EQ(hitA, hitB) << i;
        if (!hitA) continue;
        ++hits;
        // A tolerance is needed here because inverting the product rounds differently from
        // applying two inverses one after the other.
        EXPECT_NEAR(a.getT(), b.getT(), 1e-4);
        expectNear(a.getNormal(), b.getNormal(), 1e-4f);
    }
    EXPECT_GT(hits, 50);
}

TEST(Transform, PrecomputedInversesMatchPerCallArithmetic)
{
    Matrix4f m = Matrix4f::translation(0.3f, -1, 2) * Matrix4f::rotateZ(0.6f) *
                 Matrix4f::scaling(1.7f, 0.6f, 1.1f);
    Transform transform(m, std::make_unique<Sphere>(Vector3f(0, 0, 0), 1, &red));
    Sphere child({0, 0, 0}, 1, &red);

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> coord(-1, 1);
    for (int i = 0; i < 100; ++i) {
        Ray ray({coord(rng) * 2, coord(rng) * 2, 6},
                Vector3f(coord(rng) * 0.3f, coord(rng) * 0.3f, -1));
        // What a transform that inverts on every call computes.
        Matrix4f inverse = m.inverse();
        // The fourth component is 1 for the origin and 0 for the direction, so translation moves
        // the point but leaves the direction alone.
        Ray local((inverse * Vector4f(ray.getOrigin(), 1)).xyz(),
                  (inverse * Vector4f(ray.getDirection(), 0)).xyz());
        Hit expected;
        bool hitExpected = child.intersect(local, expected, 0);
        if (hitExpected) {
            // Normals go through the inverse transpose of the upper 3x3 part, which keeps them
            // perpendicular to a surface stretched unevenly; the matrix itself would tilt them.
            Matrix3f normalMatrix = m.getSubmatrix3x3(0, 0).inverse().transposed();
            expected.set(expected.t, expected.material,
                         (normalMatrix * expected.normal).normalized());
        }
        Hit h;
        ASSERT_EQ(transform.intersect(ray, h, 0), hitExpected);
        // Equality is exact, so the transform must do the same arithmetic in the same order,
        // merely earlier. On a miss both hits are still fresh and compare equal too.
        EXPECT_EQ(h.getT(), expected.getT());
        EXPECT_EQ(h.getNormal(), expected.getNormal());
    }
}

TEST(Transform, SingularMatrixIsNeverHit)
{
    // Flattened onto y = 0: the inverse is all infinities and NaNs, which every shape rejects.
    const Ray ray({0.2f, 0.1f, 5}, {0, 0, -1});
    // Without the flattening the ray would hit each of these shapes, so a rejection can come only
    // from the singular matrix.
    std::unique_ptr<Object3D> shapes[] = {std::make_unique<Sphere>(Vector3f(0, 0, 0), 1, &red),
                                          std::make_unique<Plane>(Vector3f(0, 0, 1), 0, &red),
                                          std::make_unique<Triangle>(Vector3f(-1, -1, 0),
                                                                     Vector3f(1, -1, 0),
                                                                     Vector3f(0, 1, 0), &red)};
    for (auto& shape : shapes) {
        Transform flat(Matrix4f::scaling(1, 0, 1), std::move(shape));
        Hit h;
        EXPECT_FALSE(flat.intersect(ray, h, 0));
        EXPECT_EQ(h.getMaterial(), nullptr);
    }
}

TEST(Transform, KeepsTextureCoordinateAndMaterial)
{
    auto tri =
        std::make_unique<Triangle>(Vector3f(0, 0, 0), Vector3f(1, 0, 0), Vector3f(0, 1, 0), &blue);
    tri->has_tex = true;
    tri->tex_coords[1] = {1, 0};
    tri->tex_coords[2] = {0, 1};
    Transform transform(Matrix4f::scaling(2, 2, 1), std::move(tri));
    Hit h;
    // The world point (0.5, 1) is (0.25, 0.5) in the triangle's own space, which is also the
    // expected coordinate. The scale along z is 1, so the distance remains 3.
    ASSERT_TRUE(transform.intersect(Ray({0.5f, 1, 3}, {0, 0, -1}), h, 0));
    EXPECT_FLOAT_EQ(h.getT(), 3);
    EXPECT_EQ(h.getMaterial(), &blue);
    EXPECT_TRUE(h.has_tex);
    EXPECT_FLOAT_EQ(h.tex_coord.x(), 0.25f);
    EXPECT_FLOAT_EQ(h.tex_coord.y(), 0.5f);
    expectNear(h.getNormal(), {0, 0, 1});

    // A miss below a transform leaves the hit untouched.
    Hit miss;
    // The point (5, 5) maps to (2.5, 2.5), where beta + gamma = 5 lies far outside the triangle.
    EXPECT_FALSE(transform.intersect(Ray({5, 5, 3}, {0, 0, -1}), miss, 0));
    EXPECT_EQ(miss.getMaterial(), nullptr);
    EXPECT_FALSE(miss.has_tex);
}

} // namespace
