#include "Viewer.h"

#include <GL/glut.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "Switches.h"
#include "ToolkitVersion.h"

namespace {

const int kClothColumns = 15;
const int kClothRows = 15;

} // namespace

bool Viewer::printVersionIfAsked(int argc, const char* const* argv, std::ostream& out)
{
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--version") == 0 || std::strcmp(argv[k], "-version") == 0) {
            out << "particles " << kToolkitVersion << std::endl;
            return true;
        }
    }
    return false;
}

void Viewer::readCommandLine(int argc, const char* const* argv, std::ostream& out)
{
    // The integrator letter is compared as a whole word; anything else is RK4.
    const char* choice = argc > 1 ? argv[1] : "";
    if (std::strcmp(choice, "e") == 0) {
        integrator.reset(new ForwardEuler);
        out << "Integrator: EULER" << std::endl;
    } else if (std::strcmp(choice, "t") == 0) {
        integrator.reset(new Trapzoidal);
        out << "Integrator: TRAPEZOIDAL" << std::endl;
    } else if (std::strcmp(choice, "r") == 0) {
        integrator.reset(new RK4);
        out << "Integrator: Runge-Kutta" << std::endl;
    } else {
        integrator.reset(new RK4);
        out << "Use RK4 by default" << std::endl;
    }

    // Text that is not a number reads as 0, as atof and atoi have it.
    if (argc > 2) {
        g_fStepSize = (float)std::atof(argv[2]);
        out << "Step size: " << g_fStepSize << std::endl;
    }
    if (argc > 3) {
        g_bDebug = true;
        g_iDebugParticle = std::atoi(argv[3]);
    }
}

void Viewer::setUpCamera()
{
    camera.SetDimensions(600, 600);
    camera.SetDistance(10);
    camera.SetCenter(Vector3f(0, 0, 0));
}

void Viewer::createSystems()
{
    simpleSystem.reset(new SimpleSystem(1));
    pendulumSystem.reset(new PendulumSystem(4));
    clothSystem.reset(new ClothSystem(kClothColumns, kClothRows));
}

void Viewer::tick()
{
    if (!integrator) return;
    // One step size for all three, even if it were changed mid-tick.
    float h = g_fStepSize;
    integrator->takeStep(clothSystem.get(), h);
    integrator->takeStep(simpleSystem.get(), h);
    integrator->takeStep(pendulumSystem.get(), h);
}

Viewer::KeyResult Viewer::keyPressed(unsigned char key, std::ostream& out)
{
    switch (key) {
    case 27:
        return KeyResult::Quit;
    case ' ':
        // Back to the start view; the zoom stays.
        camera.SetRotation(Matrix4f::identity());
        camera.SetCenter(Vector3f(0, 0, 0));
        break;
    case 'd':
        g_bWind = !g_bWind;
        out << (g_bWind ? "wind on" : "wind off") << std::endl;
        break;
    case 'r':
        // A fresh cloth: flat, at rest, swing count at zero; switches untouched.
        clothSystem.reset();
        clothSystem.reset(new ClothSystem(kClothColumns, kClothRows));
        break;
    case 's':
        g_bSwing = !g_bSwing;
        out << (g_bSwing ? "swing on" : "swing off") << std::endl;
        break;
    case 'w':
        g_bWire = !g_bWire;
        break;
    default:
        out << "Unhandled key press " << key << "." << std::endl;
        break;
    }
    return KeyResult::Redisplay;
}

void Viewer::mouseButton(int button, int state, int x, int y)
{
    if (state != GLUT_DOWN) {
        camera.MouseRelease(x, y);
        mousePressed = false;
        return;
    }
    mousePressed = true;
    switch (button) {
    case GLUT_LEFT_BUTTON:
        camera.MouseClick(Camera::LeftButton, x, y);
        break;
    case GLUT_MIDDLE_BUTTON:
        camera.MouseClick(Camera::MiddleButton, x, y);
        break;
    case GLUT_RIGHT_BUTTON:
        camera.MouseClick(Camera::RightButton, x, y);
        break;
    default:
        break; // wheel steps and extra buttons only show the centre marker
    }
}

void Viewer::mouseMotion(int x, int y)
{
    camera.MouseDrag(x, y);
}

void Viewer::reshape(int w, int h)
{
    camera.SetDimensions(w, h);
    camera.SetViewport(0, 0, w, h);
    camera.ApplyViewport();
    glMatrixMode(GL_PROJECTION);
    camera.SetPerspective(50);
    glLoadMatrixf(camera.projectionMatrix());
}

void Viewer::checkDebugIndex() const
{
    if (!g_bDebug) return;
    const int largest =
        std::max({simpleSystem->getParticleCount(), pendulumSystem->getParticleCount(),
                  clothSystem->getParticleCount()});
    checkDebugParticle(g_iDebugParticle, largest);
}

void Viewer::drawScene() const
{
    checkDebugIndex();

    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    // The light is placed under the identity, so it sits at (3, 3, 5) in eye
    // coordinates and moves with the camera.
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    const GLfloat lightColor[] = {1, 1, 1, 1};
    const GLfloat lightPosition[] = {3, 3, 5, 1};
    glLightfv(GL_LIGHT0, GL_DIFFUSE, lightColor);
    glLightfv(GL_LIGHT0, GL_POSITION, lightPosition);

    glLoadMatrixf(camera.viewMatrix());

    // The particles are light blue; the cloth sets its own materials.
    const GLfloat particleColor[] = {0.4f, 0.7f, 1.0f, 1.0f};
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, particleColor);
    simpleSystem->draw();
    pendulumSystem->draw();
    clothSystem->draw();

    // The floor: a red slab 50 x 0.1 x 50 centred at (0, -5, 0).
    const GLfloat floorColor[] = {1.0f, 0.0f, 0.0f, 1.0f};
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, floorColor);
    glPushMatrix();
    glTranslatef(0, -5, 0);
    glScaled(50, 0.1f, 50);
    glutSolidCube(1);
    glPopMatrix();

    if (mousePressed) drawCenterMarker();

    glutSwapBuffers();
}

void Viewer::drawCenterMarker() const
{
    // Axes of length 5 through the look-at centre: positive axes tinted red,
    // green and blue, negative axes grey.
    const Vector3f& c = camera.viewCenter;
    glPushMatrix();
    glTranslatef(c.x(), c.y(), c.z());
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    glDisable(GL_LIGHTING);
    glLineWidth(3);
    glPushMatrix();
    glScaled(5, 5, 5);
    glBegin(GL_LINES);
    glColor4f(1, 0.5f, 0.5f, 1);
    glVertex3f(0, 0, 0);
    glVertex3f(1, 0, 0);
    glColor4f(0.5f, 1, 0.5f, 1);
    glVertex3f(0, 0, 0);
    glVertex3f(0, 1, 0);
    glColor4f(0.5f, 0.5f, 1, 1);
    glVertex3f(0, 0, 0);
    glVertex3f(0, 0, 1);
    glColor4f(0.5f, 0.5f, 0.5f, 1);
    glVertex3f(0, 0, 0);
    glVertex3f(-1, 0, 0);
    glVertex3f(0, 0, 0);
    glVertex3f(0, -1, 0);
    glVertex3f(0, 0, 0);
    glVertex3f(0, 0, -1);
    glEnd();
    glPopMatrix();
    glPopAttrib();
    glPopMatrix();
}
