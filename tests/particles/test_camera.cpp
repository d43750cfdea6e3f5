#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Camera.h"
#include "Matrix4f.h"
#include "Vector3f.h"
#include "Vector4f.h"

namespace {

const double kPi = 3.14159265358979323846;

// The camera as the viewer has it after start-up and its first reshape.
Camera viewerCamera(int w = 600, int h = 600)
{
    Camera camera;
    camera.SetDimensions(w, h);
    camera.SetDistance(10);
    camera.SetCenter(Vector3f(0, 0, 0));
    camera.SetViewport(0, 0, w, h);
    camera.SetPerspective(50);
    return camera;
}

// Right-handed rotation about a unit axis, built here from Rodrigues' formula
// so the camera is checked against something it does not share code with.
Matrix4f expectedRotation(Vector3f axis, double degrees)
{
    double a = degrees * kPi / 180, c = std::cos(a), s = std::sin(a);
    double x = axis.x(), y = axis.y(), z = axis.z();
    Matrix4f m = Matrix4f::identity();
    m(0, 0) = (float)(c + x * x * (1 - c));
    m(0, 1) = (float)(x * y * (1 - c) - z * s);
    m(0, 2) = (float)(x * z * (1 - c) + y * s);
    m(1, 0) = (float)(y * x * (1 - c) + z * s);
    m(1, 1) = (float)(c + y * y * (1 - c));
    m(1, 2) = (float)(y * z * (1 - c) - x * s);
    m(2, 0) = (float)(z * x * (1 - c) - y * s);
    m(2, 1) = (float)(z * y * (1 - c) + x * s);
    m(2, 2) = (float)(c + z * z * (1 - c));
    return m;
}

void expectMatrixNear(const Matrix4f& actual, const Matrix4f& expected, float tolerance)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(actual(i, j), expected(i, j), tolerance)
                << "element (" << i << ", " << j << ")";
}

void expectVectorNear(const Vector3f& actual, const Vector3f& expected, float tolerance)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

bool allFinite(const Matrix4f& m)
{
    for (int i = 0; i < 16; ++i)
        if (!std::isfinite(static_cast<const float*>(m)[i])) return false;
    return true;
}

bool sameMatrix(const Matrix4f& a, const Matrix4f& b)
{
    for (int i = 0; i < 16; ++i)
        if (static_cast<const float*>(a)[i] != static_cast<const float*>(b)[i]) return false;
    return true;
}

void leftDrag(Camera& camera, int x0, int y0, int x1, int y1)
{
    camera.MouseClick(Camera::LeftButton, x0, y0);
    camera.MouseDrag(x1, y1);
    camera.MouseRelease(x1, y1);
}

// Pan distance for 100 pixels at distance 10, 50 degrees, 600-pixel viewport.
const double kPan100 = 10 / (300 / std::tan(25 * kPi / 180)) * 100;

} // namespace

TEST(OrbitCamera, StartViewLooksDownMinusZFromDistanceTen)
{
    Camera camera = viewerCamera();
    EXPECT_EQ(camera.aspectRatio, 1.0f);

    // Equal to the look-at matrix, which for this eye is a pure shift by -10 in z.
    Matrix4f view = camera.viewMatrix();
    EXPECT_TRUE(sameMatrix(
        view, Matrix4f::lookAt(Vector3f(0, 0, 10), Vector3f(0, 0, 0), Vector3f(0, 1, 0))));
    Matrix4f shift = Matrix4f::identity();
    shift(2, 3) = -10;
    expectMatrixNear(view, shift, 0);
}

TEST(OrbitCamera, ViewMatrixMovesCentreThenRotatesThenBacksAway)
{
    // The centre lands on the eye axis at the distance, and a point one unit
    // along the view's right axis from it lands one unit to the right.
    Camera camera = viewerCamera();
    Matrix4f rotation =
        expectedRotation(Vector3f(0, 1, 0), 40) * expectedRotation(Vector3f(1, 0, 0), 25);
    camera.SetRotation(rotation);
    camera.SetCenter(Vector3f(1, 2, 3));
    camera.SetDistance(4);

    Matrix4f view = camera.viewMatrix();
    Vector4f c = view * Vector4f(1, 2, 3, 1);
    expectVectorNear(Vector3f(c.x(), c.y(), c.z()), Vector3f(0, 0, -4), 1e-5f);
    Vector4f r = view * Vector4f(1 + rotation(0, 0), 2 + rotation(0, 1), 3 + rotation(0, 2), 1);
    expectVectorNear(Vector3f(r.x(), r.y(), r.z()), Vector3f(1, 0, -4), 1e-5f);
}

TEST(OrbitCamera, ProjectionUsesFieldOfViewInDegreesAndViewportAspect)
{
    Camera camera = viewerCamera(800, 600);
    EXPECT_FLOAT_EQ(camera.aspectRatio, 800.0f / 600.0f);

    Matrix4f p = camera.projectionMatrix();
    double e = 1 / std::tan(25 * kPi / 180);
    EXPECT_NEAR(p(1, 1), e, 1e-5);
    EXPECT_NEAR(p(0, 0), e * 600 / 800, 1e-5);
    EXPECT_NEAR(p(2, 2), (0.1 + 1000) / (0.1 - 1000), 1e-5);
    EXPECT_NEAR(p(2, 3), 2 * 0.1 * 1000 / (0.1 - 1000), 1e-5);
    EXPECT_EQ(p(3, 2), -1.0f);
    EXPECT_EQ(p(3, 3), 0.0f);
}

TEST(OrbitCamera, DragFromCentreToEdgeTurnsSixtyDegrees)
{
    // The disc's radius is the smaller window side, so from the centre to the
    // edge of the smaller side is half the radius: a 60 degree turn.
    struct Case {
        int w, h, x0, y0, x1, y1;
        Vector3f axis;
    };
    const Case cases[] = {
        {600, 600, 300, 300, 600, 300, Vector3f(0, 1, 0)}, // right: about +y
        {600, 600, 300, 300, 0, 300, Vector3f(0, -1, 0)},  // left
        {600, 600, 300, 300, 300, 0, Vector3f(-1, 0, 0)},  // up (window y grows down)
        {600, 600, 300, 300, 300, 600, Vector3f(1, 0, 0)}, // down
        {800, 600, 400, 300, 700, 300, Vector3f(0, 1, 0)}, // wide window: height sets the disc
        {600, 900, 300, 450, 600, 450, Vector3f(0, 1, 0)}, // tall window: width sets the disc
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " drag to " << c.x1 << "," << c.y1);
        Camera camera = viewerCamera(c.w, c.h);
        camera.MouseClick(Camera::LeftButton, c.x0, c.y0);
        camera.MouseDrag(c.x1, c.y1);
        expectMatrixNear(camera.viewRotation, expectedRotation(c.axis, 60), 2e-6f);
    }
}

TEST(OrbitCamera, DragRotationIsAppliedAfterTheStartRotation)
{
    Camera camera = viewerCamera();
    Matrix4f start = expectedRotation(Vector3f(1, 0, 0), 30);
    camera.SetRotation(start);
    leftDrag(camera, 300, 300, 600, 300);
    expectMatrixNear(camera.viewRotation, expectedRotation(Vector3f(0, 1, 0), 60) * start, 2e-6f);

    // The release made that the start of the next drag, and a press alone
    // changes nothing.
    leftDrag(camera, 300, 300, 600, 300);
    Matrix4f expected = expectedRotation(Vector3f(0, 1, 0), 120) * start;
    expectMatrixNear(camera.viewRotation, expected, 4e-6f);
    Matrix4f before = camera.viewRotation;
    leftDrag(camera, 123, 456, 123, 456);
    EXPECT_TRUE(sameMatrix(camera.viewRotation, before));
}

TEST(OrbitCamera, DegenerateArcballDragsKeepAFiniteRotation)
{
    // Returning to the press point can round the cosine just below 1 (with a
    // zero axis) or just above it; opposite rim points can round it below -1.
    // The named points are such cases in a 600 x 600 window.
    struct Case {
        int x0, y0, x1, y1;
    };
    const Case named[] = {
        {3, 0, 3, 0},          // cosine below 1, axis zero
        {69, 0, 69, 0},        // cosine above 1
        {-93, -217, 693, 817}, // opposite rim points, cosine below -1
        {-300, 300, 900, 300}, // opposite rim points
    };
    Matrix4f start = expectedRotation(Vector3f(0, 0, 1), 10);
    for (const Case& c : named) {
        SCOPED_TRACE(testing::Message()
                     << "(" << c.x0 << "," << c.y0 << ") to (" << c.x1 << "," << c.y1 << ")");
        Camera camera = viewerCamera();
        camera.SetRotation(start);
        camera.MouseClick(Camera::LeftButton, c.x0, c.y0);
        camera.MouseDrag(c.x1, c.y1);
        EXPECT_TRUE(allFinite(camera.viewRotation));
        if (c.x0 == c.x1 && c.y0 == c.y1) {
            EXPECT_TRUE(sameMatrix(camera.viewRotation, start));
        }
    }

    // A sweep over press points in and around the window: back to the press
    // point, one pixel away, and through the centre to the opposite side.
    int failures = 0;
    for (int y = -450; y <= 1050; y += 13) {
        for (int x = -450; x <= 1050; x += 11) {
            const Case sweep[] = {
                {x, y, x, y}, {x, y, x + 1, y}, {x, y, x, y - 1}, {x, y, 600 - x, 600 - y}};
            for (const Case& c : sweep) {
                Camera camera = viewerCamera();
                camera.SetRotation(start);
                camera.MouseClick(Camera::LeftButton, c.x0, c.y0);
                camera.MouseDrag(c.x1, c.y1);
                bool ok = allFinite(camera.viewRotation) &&
                          (c.x0 != c.x1 || c.y0 != c.y1 || sameMatrix(camera.viewRotation, start));
                if (!ok && ++failures <= 5)
                    ADD_FAILURE() << "(" << c.x0 << "," << c.y0 << ") to (" << c.x1 << "," << c.y1
                                  << ")";
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(OrbitCamera, RightDragZoomsExponentially)
{
    Camera camera = viewerCamera();
    camera.MouseClick(Camera::RightButton, 50, 100);
    camera.MouseDrag(400, 700); // a whole viewport height down; x does not matter
    EXPECT_NEAR(camera.viewDistance, 10 * std::exp(1.0), 1e-4);
    camera.MouseDrag(50, 100);
    EXPECT_EQ(camera.viewDistance, 10.0f);
    camera.MouseDrag(50, -200); // half a height up divides by sqrt(e)
    EXPECT_NEAR(camera.viewDistance, 10 / std::exp(0.5), 1e-5);

    // After a release the zoomed distance is the start of the next zoom.
    camera.MouseDrag(50, 700);
    camera.MouseRelease(50, 700);
    camera.MouseClick(Camera::RightButton, 0, 0);
    EXPECT_NEAR(camera.viewDistance, 10 * std::exp(1.0), 1e-4);
    camera.MouseDrag(0, 600);
    EXPECT_NEAR(camera.viewDistance, 10 * std::exp(2.0), 1e-3);
}

TEST(OrbitCamera, MiddleDragPansAlongTheViewAxes)
{
    // Dragging right moves the centre left along the view's right axis; down
    // moves it up, so the scene follows the cursor.
    struct Case {
        const char* name;
        Matrix4f rotation;
        int dx, dy;
        Vector3f expected;
    };
    const Matrix4f quarterTurnY = expectedRotation(Vector3f(0, 1, 0), 90);
    const Matrix4f quarterTurnX = expectedRotation(Vector3f(1, 0, 0), 90);
    const float p = (float)kPan100;
    const Case cases[] = {
        {"right", Matrix4f::identity(), 100, 0, Vector3f(-p, 0, 0)},
        {"down", Matrix4f::identity(), 0, 100, Vector3f(0, p, 0)},
        {"up-left", Matrix4f::identity(), -100, -100, Vector3f(p, -p, 0)},
        {"right, turned about y", quarterTurnY, 100, 0, Vector3f(0, 0, -p)},
        {"down, turned about x", quarterTurnX, 0, 100, Vector3f(0, 0, -p)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Camera camera = viewerCamera();
        camera.SetViewport(20, 30, 600, 600); // the offset must not matter
        camera.SetRotation(c.rotation);
        camera.SetCenter(Vector3f(1, 1, 1));
        camera.MouseClick(Camera::MiddleButton, 250, 200);
        camera.MouseDrag(250 + c.dx, 200 + c.dy);
        expectVectorNear(camera.viewCenter, Vector3f(1, 1, 1) + c.expected, 2e-5f);
    }
    EXPECT_NEAR(kPan100, 1.554, 1e-3);
}

TEST(OrbitCamera, EachDragChangesOnlyItsOwnValue)
{
    const Camera::Button buttons[] = {Camera::LeftButton, Camera::MiddleButton,
                                      Camera::RightButton};
    for (Camera::Button button : buttons) {
        SCOPED_TRACE(button);
        Camera camera = viewerCamera();
        camera.MouseClick(button, 300, 300);
        camera.MouseDrag(420, 380);
        camera.MouseRelease(420, 380);
        EXPECT_EQ(camera.activeButton, Camera::NoButton);
        EXPECT_EQ(sameMatrix(camera.viewRotation, Matrix4f::identity()),
                  button != Camera::LeftButton);
        EXPECT_EQ(camera.viewCenter == Vector3f(0, 0, 0), button != Camera::MiddleButton);
        EXPECT_EQ(camera.viewDistance == 10.0f, button != Camera::RightButton);

        // With no button held, motion does nothing.
        Camera before = camera;
        camera.MouseDrag(0, 0);
        EXPECT_TRUE(sameMatrix(camera.viewRotation, before.viewRotation));
        EXPECT_EQ(camera.viewCenter, before.viewCenter);
        EXPECT_EQ(camera.viewDistance, before.viewDistance);
    }
}
