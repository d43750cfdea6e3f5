#ifndef VIEWER_H
#define VIEWER_H

#include <iosfwd>
#include <memory>

#include "Camera.h"
#include "ClothSystem.h"
#include "PendulumSystem.h"
#include "SimpleSystem.h"
#include "TimeStepper.h"

// The simulator's application state and what its GLUT callbacks do with it.
// The callbacks in main forward here; everything but drawScene and reshape
// works without a window, so the command line, the keys and the mouse can be
// exercised directly.
class Viewer {
  public:
    enum class KeyResult { Redisplay, Quit };

    // `--version` or `-version` anywhere on the command line: prints "particles VERSION" on
    // out and returns true; the program then ends with status 0 before it opens a window.
    static bool printVersionIfAsked(int argc, const char* const* argv, std::ostream& out);

    // Reads `particles [integrator [step-size [debug-particle]]]`, creates the
    // integrator and sets the step size and debug switches, announcing the
    // integrator and step size on out.
    void readCommandLine(int argc, const char* const* argv, std::ostream& out);

    // The start-up view: a 600 x 600 window looking at the origin from 10 away.
    void setUpCamera();

    // The circling particle, the spring pendulum and the cloth, in that order.
    void createSystems();

    // One timer tick: every system advances by one step of g_fStepSize.
    void tick();

    // Switch changes, view reset and cloth reset; messages on out. Quit asks
    // the caller to end the process.
    KeyResult keyPressed(unsigned char key, std::ostream& out);

    // GLUT mouse button (0 left, 1 middle, 2 right) and state (0 down, 1 up).
    void mouseButton(int button, int state, int x, int y);
    void mouseMotion(int x, int y);

    // With the debug switch on, throws a SimulationStop with "There is no such
    // particle index: N" and status 255 (the program's exit(-1)) when no system
    // has particle N; each system draws the overlay only when it has the
    // particle. The display callback checks this before it draws.
    void checkDebugIndex() const;

    // OpenGL work of the reshape and display callbacks; need a current context.
    void reshape(int w, int h);
    void drawScene() const;

    TimeStepper* getIntegrator() const { return integrator.get(); }
    SimpleSystem* getSimpleSystem() const { return simpleSystem.get(); }
    PendulumSystem* getPendulumSystem() const { return pendulumSystem.get(); }
    ClothSystem* getClothSystem() const { return clothSystem.get(); }
    bool isMousePressed() const { return mousePressed; }

    Camera camera;

  private:
    void drawCenterMarker() const;

    std::unique_ptr<TimeStepper> integrator;
    std::unique_ptr<SimpleSystem> simpleSystem;
    std::unique_ptr<PendulumSystem> pendulumSystem;
    std::unique_ptr<ClothSystem> clothSystem;
    bool mousePressed = false;
};

#endif
