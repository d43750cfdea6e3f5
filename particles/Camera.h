#ifndef CAMERA_H
#define CAMERA_H

#include "Matrix4f.h"
#include "Vector3f.h"

// The viewer's orbit camera: it looks at a centre point from a distance along
// a rotated axis. A left drag turns the view with an arcball, a middle drag
// pans the centre in the view plane and a right drag zooms.
//
// Every drag works alike: the press copies the drag-start value of its kind
// into the live one, each motion recomputes the live value from the
// drag-start value and the whole mouse offset since the press, and the
// release makes the live values the new drag-start values.
class Camera {
  public:
    enum Button { NoButton = 0, LeftButton = 1, MiddleButton = 2, RightButton = 3 };

    Camera();

    void SetDimensions(int w, int h);
    void SetPerspective(float fovY);
    void SetViewport(int x, int y, int w, int h);
    void SetDistance(float d);
    void SetCenter(const Vector3f& c);
    void SetRotation(const Matrix4f& m);

    // Mouse positions are GLUT window coordinates (y grows downward).
    void MouseClick(Button button, int x, int y);
    void MouseDrag(int x, int y);
    void MouseRelease(int x, int y);

    // The three drag updates.
    void ArcBallRotation(int x, int y);
    void PlaneTranslation(int x, int y);
    void DistanceZoom(int x, int y);

    Matrix4f viewMatrix() const;
    Matrix4f projectionMatrix() const;

    // Hands the viewport rectangle to OpenGL.
    void ApplyViewport() const;

    int windowWidth = 0;
    int windowHeight = 0;
    int clickX = 0;
    int clickY = 0;
    Button activeButton = NoButton;
    Matrix4f dragStartRotation;
    Matrix4f viewRotation;
    float fieldOfViewY = 0; // degrees
    float aspectRatio = 0;
    int viewportX = 0;
    int viewportY = 0;
    int viewportWidth = 0;
    int viewportHeight = 0;
    Vector3f dragStartCenter;
    Vector3f viewCenter;
    float dragStartDistance = 0;
    float viewDistance = 0;
};

#endif
