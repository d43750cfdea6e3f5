// The particles program: GLUT set-up and callbacks. Each callback forwards to
// the Viewer, which holds the state; what is left here is GLUT's own part.
#include <GL/glut.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

#include "SimulationStop.h"
#include "Viewer.h"

namespace {

// Lives until the process ends through exit; never freed.
Viewer* viewer = nullptr;

const int kTimerMillis = 2;

void keyboardFunc(unsigned char key, int, int)
{
    if (viewer->keyPressed(key, std::cout) == Viewer::KeyResult::Quit) exit(0);
    glutPostRedisplay();
}

void specialFunc(int, int, int) {}

void mouseFunc(int button, int state, int x, int y)
{
    viewer->mouseButton(button, state, x, y);
    glutPostRedisplay();
}

void motionFunc(int x, int y)
{
    viewer->mouseMotion(x, y);
    glutPostRedisplay();
}

void reshapeFunc(int w, int h)
{
    viewer->reshape(w, h);
}

// A fault found while drawing ends the program here, never inside the library.
void drawScene()
{
    try {
        viewer->drawScene();
    } catch (const SimulationStop& s) {
        std::cout << s.message << std::endl;
        exit(s.status);
    }
}

// Re-arms itself: the value is both the delay and what the next call gets.
void timerFunc(int value)
{
    viewer->tick();
    glutPostRedisplay();
    glutTimerFunc(value, timerFunc, value);
}

} // namespace

int main(int argc, char** argv)
{
    if (Viewer::printVersionIfAsked(argc, argv, std::cout)) return 0;
    viewer = new Viewer;
    viewer->readCommandLine(argc, argv, std::cout);

    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH);
    glutInitWindowPosition(60, 60);
    glutInitWindowSize(600, 600);

    viewer->setUpCamera();
    glutCreateWindow("Tavrel 4");

    glEnable(GL_DEPTH_TEST);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glEnable(GL_NORMALIZE);
    glShadeModel(GL_SMOOTH);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glClearColor(0, 0, 0, 1);

    srand(time(NULL));
    viewer->createSystems();

    glutKeyboardFunc(keyboardFunc);
    glutSpecialFunc(specialFunc);
    glutMouseFunc(mouseFunc);
    glutMotionFunc(motionFunc);
    glutReshapeFunc(reshapeFunc);
    glutDisplayFunc(drawScene);
    glutTimerFunc(kTimerMillis, timerFunc, kTimerMillis);

    glutMainLoop();
    return 0;
}
