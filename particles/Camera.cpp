#include "Camera.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>

#include "Vector2f.h"

namespace {

const double kPi = 3.14159265358979323846;

} // namespace

Camera::Camera()
    : dragStartRotation(Matrix4f::identity()), viewRotation(Matrix4f::identity()),
      dragStartCenter(0, 0, 0), viewCenter(0, 0, 0)
{
}

void Camera::SetDimensions(int w, int h)
{
    windowWidth = w;
    windowHeight = h;
}

void Camera::SetPerspective(float fovY)
{
    fieldOfViewY = fovY;
}

void Camera::SetViewport(int x, int y, int w, int h)
{
    viewportX = x;
    viewportY = y;
    viewportWidth = w;
    viewportHeight = h;
    aspectRatio = (float)w / (float)h;
}

void Camera::SetDistance(float d)
{
    dragStartDistance = d;
    viewDistance = d;
}

void Camera::SetCenter(const Vector3f& c)
{
    viewCenter = c;
    dragStartCenter = viewCenter;
}

void Camera::SetRotation(const Matrix4f& m)
{
    viewRotation = m;
    dragStartRotation = viewRotation;
}

void Camera::MouseClick(Button button, int x, int y)
{
    clickX = x;
    clickY = y;
    activeButton = button;
    switch (button) {
    case LeftButton:
        viewRotation = dragStartRotation;
        break;
    case MiddleButton:
        viewCenter = dragStartCenter;
        break;
    case RightButton:
        viewDistance = dragStartDistance;
        break;
    default:
        break;
    }
}

void Camera::MouseDrag(int x, int y)
{
    switch (activeButton) {
    case LeftButton:
        ArcBallRotation(x, y);
        break;
    case MiddleButton:
        PlaneTranslation(x, y);
        break;
    case RightButton:
        DistanceZoom(x, y);
        break;
    default:
        break;
    }
}

void Camera::MouseRelease(int, int)
{
    dragStartRotation = viewRotation;
    dragStartCenter = viewCenter;
    dragStartDistance = viewDistance;
    activeButton = NoButton;
}

void Camera::ArcBallRotation(int x, int y)
{
    // Map both points onto the unit disc centred in the window, y up.
    float s = 1.0f / (float)std::min(windowWidth, windowHeight);
    float sx = ((float)clickX + windowWidth * (-0.5f)) * s;
    float sy = -((float)clickY + windowHeight * (-0.5f)) * s;
    float ex = ((float)x + windowWidth * (-0.5f)) * s;
    float ey = -((float)y + windowHeight * (-0.5f)) * s;

    // Pull points outside the disc onto its rim, then lift both onto the sphere.
    float ls = (float)std::hypot((double)sx, (double)sy);
    float le = (float)std::hypot((double)ex, (double)ey);
    if (ls > 1) {
        sx = sx / ls;
        sy = sy / ls;
        ls = 1;
    }
    if (le > 1) {
        ex = ex / le;
        ey = ey / le;
        le = 1;
    }
    float zs = std::sqrt(1 - ls * ls);
    float ze = std::sqrt(1 - le * le);

    // q is the cosine between the sphere points. At or above 1 (or NaN) the two
    // points coincide as far as float can tell, and so does a zero axis: keep
    // the rotation the drag started from rather than turn about no axis.
    float q = zs * ze + (sx * ex + sy * ey);
    if (!(q < 1)) {
        viewRotation = dragStartRotation;
        return;
    }
    Vector3f axis(sy * ze - ey * zs, ex * zs - sx * ze, sx * ey - ex * sy);
    float axisLength = axis.abs();
    if (!(axisLength > 0) || !std::isfinite(axisLength)) {
        viewRotation = dragStartRotation;
        return;
    }
    axis.normalize();

    // Opposite rim points can round q just below -1, where acos has no value.
    float angle = 2 * std::acos(std::max(q, -1.0f));
    viewRotation = Matrix4f::rotation(axis, angle) * dragStartRotation;
}

void Camera::PlaneTranslation(int x, int y)
{
    // The drag offset in viewport-centred pixels, y up.
    float halfH = (float)viewportHeight * 0.5f;
    float dy = ((float)(viewportY - y) + halfH) - ((float)(viewportY - clickY) + halfH);
    float dx = ((float)(x - viewportX) + viewportWidth * (-0.5f)) -
               ((float)(clickX - viewportX) + viewportWidth * (-0.5f));

    // Scale pixels to world units on the plane through the centre, so the point
    // under the cursor stays under it.
    double t = std::tan((double)fieldOfViewY * kPi / 180 * 0.5);
    float focal = (float)(halfH / t);
    Vector2f offset(dx, dy);
    offset *= -viewDistance / focal;

    // Move along the view's right and up axes, rows 0 and 1 of the rotation.
    const Matrix4f& r = viewRotation;
    Vector3f right(r(0, 0), r(0, 1), r(0, 2));
    Vector3f up(r(1, 0), r(1, 1), r(1, 2));
    viewCenter = (dragStartCenter + offset.x() * right) + offset.y() * up;
}

void Camera::DistanceZoom(int, int y)
{
    viewDistance = std::exp((float)(y - clickY) / (float)viewportHeight) * dragStartDistance;
}

Matrix4f Camera::viewMatrix() const
{
    Matrix4f lookAt = Matrix4f::lookAt(Vector3f(0, 0, viewDistance), Vector3f::ZERO, Vector3f::UP);
    return (lookAt * viewRotation) * Matrix4f::translation(-viewCenter);
}

Matrix4f Camera::projectionMatrix() const
{
    float fovYRadians = (float)((double)fieldOfViewY * kPi / 180);
    return Matrix4f::perspectiveProjection(fovYRadians, aspectRatio, 0.1f, 1000.0f, false);
}

void Camera::ApplyViewport() const
{
    glViewport(viewportX, viewportY, viewportWidth, viewportHeight);
}
