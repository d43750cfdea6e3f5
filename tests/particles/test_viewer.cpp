/*
 * Drives the Viewer by direct calls, feeding it command lines, keys, mouse events and ticks, and
 * checks the text it prints, its integrator, systems and camera, and the global switches. Those
 * switches are shared by the viewer and the tests, so the fixture resets them around each test and
 * the table loops do so between cases where needed. Tests that step the systems first call
 * readCommandLine, which picks the integrator, then createSystems, and only then tick or press
 * keys. One test instead runs the built program through a shell and reads its output.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ClothSystem.h"
#include "SimpleSystem.h"
#include "SimulationStop.h"
#include "Switches.h"
#include "TimeStepper.h"
#include "Viewer.h"

namespace {

enum class Stepper { Euler, Trapezoidal, RungeKutta };

// Tells the stepper's type by trying casts in turn. A null pointer or an unknown type falls
// through to the last check, which records a failure but still returns RungeKutta, so the caller
// carries on.
Stepper kindOf(TimeStepper* stepper)
{
    if (dynamic_cast<ForwardEuler*>(stepper)) return Stepper::Euler;
    if (dynamic_cast<Trapzoidal*>(stepper)) return Stepper::Trapezoidal;
    EXPECT_NE(dynamic_cast<RK4*>(stepper), nullptr);
    return Stepper::RungeKutta;
}

// The viewer writes the program-wide switches; every test starts from and
// leaves behind their initial values.
class ViewerTest : public testing::Test {
  protected:
    void SetUp() override { resetSwitches(); }
    void TearDown() override { resetSwitches(); }

    // Static, and also called inside the table loops, because one test runs many cases. A new
    // switch that the viewer can change must be added here, or its value leaks into later tests.
    static void resetSwitches()
    {
        g_fStepSize = 0.02f;
        g_bDebug = false;
        g_iDebugParticle = 0;
        g_bWind = false;
        g_bWire = false;
        g_bSwing = false;
    }

    // Runs the command line `particles <args>` and returns what it printed.
    std::string readCommandLine(const std::vector<const char*>& args)
    {
        // The first element stands for the program name, so the viewer finds the user's arguments
        // from index 1 on. The array lives only for this call.
        std::vector<const char*> argv{"particles"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::ostringstream out;
        viewer.readCommandLine((int)argv.size(), argv.data(), out);
        return out.str();
    }

    // Presses each key in turn; returns the messages.
    std::string press(const std::string& keys)
    {
        std::ostringstream out;
        for (char key : keys)
            EXPECT_EQ(viewer.keyPressed((unsigned char)key, out), Viewer::KeyResult::Redisplay);
        return out.str();
    }

    // GoogleTest builds a new fixture for each test, so no viewer state passes from one test to
    // the next; within a test, all cases share this one.
    Viewer viewer;
};

} // namespace

TEST_F(ViewerTest, CommandLineChoosesIntegratorStepSizeAndDebugParticle)
{
    struct Case {
        std::vector<const char*> args;
        const char* output;
        Stepper stepper;
        float stepSize;
        bool debug;
        int debugParticle;
    };
    // A third argument switches debugging on by its mere presence: "x1" reads as index 0 and still
    // sets the flag. The step size line appears only when a second argument is given.
    const Case cases[] = {
        {{}, "Use RK4 by default\n", Stepper::RungeKutta, 0.02f, false, 0},
        {{"e"}, "Integrator: EULER\n", Stepper::Euler, 0.02f, false, 0},
        {{"t", "0.01"},
         "Integrator: TRAPEZOIDAL\nStep size: 0.01\n",
         Stepper::Trapezoidal,
         0.01f,
         false,
         0},
        {{"r", "0.02", "2"},
         "Integrator: Runge-Kutta\nStep size: 0.02\n",
         Stepper::RungeKutta,
         0.02f,
         true,
         2},
        // The letter is compared as a whole word and by case.
        {{"x"}, "Use RK4 by default\n", Stepper::RungeKutta, 0.02f, false, 0},
        {{"euler"}, "Use RK4 by default\n", Stepper::RungeKutta, 0.02f, false, 0},
        {{"E", "0.5"}, "Use RK4 by default\nStep size: 0.5\n", Stepper::RungeKutta, 0.5f, false, 0},
        // Text that is no number reads as 0; the step size is still announced.
        {{"e", "abc"}, "Integrator: EULER\nStep size: 0\n", Stepper::Euler, 0.0f, false, 0},
        {{"r", "-0.5", "x1"},
         "Integrator: Runge-Kutta\nStep size: -0.5\n",
         Stepper::RungeKutta,
         -0.5f,
         true,
         0},
        // Six significant digits, the stream's default; arguments past the third are ignored.
        {{"t", "0.123456789", "7", "9"},
         "Integrator: TRAPEZOIDAL\nStep size: 0.123457\n",
         Stepper::Trapezoidal,
         0.123456789f,
         true,
         7},
        {{"e", "1e-3"}, "Integrator: EULER\nStep size: 0.001\n", Stepper::Euler, 0.001f, false, 0},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const char* arg : c.args)
            line += std::string(" ") + arg;
        SCOPED_TRACE("particles" + line);
        // Arguments left out do not reset their switches here. Without this call, the case {"x"}
        // would still see the debug flag and index 2 from the case before it.
        resetSwitches();
        EXPECT_EQ(readCommandLine(c.args), c.output);
        EXPECT_EQ(kindOf(viewer.getIntegrator()), c.stepper);
        // The switch keeps full float precision; only the printed text is cut to six digits, as
        // 0.123456789 shows.
        EXPECT_EQ(g_fStepSize, c.stepSize);
        EXPECT_EQ(g_bDebug, c.debug);
        EXPECT_EQ(g_iDebugParticle, c.debugParticle);
    }
}

// --version wins wherever it stands and prints nothing else; any other line runs.
TEST(ViewerVersion, VersionAnywhereOnTheLinePrintsItAlone)
{
    // Built from the macro, so a new version number needs no edit here.
    const std::string version = std::string("particles ") + TOOLKIT_VERSION + "\n";
    // The last line puts the option where a debug index would stand, and it still has to be
    // recognised.
    const std::vector<std::vector<const char*>> lines = {
        {"--version"}, {"-version"}, {"e", "--version"}, {"r", "0.01", "-version"}};
    for (const auto& args : lines) {
        std::vector<const char*> argv{"particles"};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(args.back());
        std::ostringstream out;
        EXPECT_TRUE(Viewer::printVersionIfAsked((int)argv.size(), argv.data(), out));
        EXPECT_EQ(out.str(), version);
    }
    // Near misses: no dashes, a capital letter, a short form. They must return false and print
    // nothing, leaving the line to be handled as a normal start.
    const std::vector<std::vector<const char*>> others = {
        {}, {"version"}, {"--Version"}, {"-v"}, {"e", "0.01", "2"}};
    for (const auto& args : others) {
        std::vector<const char*> argv{"particles"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::ostringstream out;
        EXPECT_FALSE(Viewer::printVersionIfAsked((int)argv.size(), argv.data(), out));
        EXPECT_EQ(out.str(), "");
    }
}

// The program answers before it needs a display: no X server here.
TEST(ViewerVersion, ProgramPrintsTheVersionWithoutADisplayAndSucceeds)
{
    // Removes DISPLAY for the child process only. The quotes keep a path with spaces in one piece,
    // and merging standard error into the pipe means that a stray warning also breaks the exact
    // comparison below.
    const std::string cmd = std::string("env -u DISPLAY '") + PARTICLES_BIN + "' --version 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char chunk[256];
    // Reads at most 255 characters at a time and joins the pieces until the program closes its
    // output.
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
        out += chunk;
    // Waits for the child and returns its wait status. The exit code inside is meaningful only
    // after WIFEXITED confirms a normal exit.
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, std::string("particles ") + TOOLKIT_VERSION + "\n");
}

TEST_F(ViewerTest, KeysToggleSwitchesAndAnnounceThem)
{
    struct Case {
        const char* keys;
        const char* output;
        bool wind, swing, wire;
    };
    // Wind and swing announce each change, while the wire switch flips silently. Messages come in
    // the order of the keys, so "dsw" prints wind before swing and nothing for wire.
    const Case cases[] = {
        {"d", "wind on\n", true, false, false},
        {"dd", "wind on\nwind off\n", false, false, false},
        {"s", "swing on\n", false, true, false},
        {"ss", "swing on\nswing off\n", false, false, false},
        {"w", "", false, false, true},
        {"ww", "", false, false, false},
        {"dsw", "wind on\nswing on\n", true, true, true},
        // Keys are case sensitive; anything else is only reported.
        {"D", "Unhandled key press D.\n", false, false, false},
        {"SWq1",
         "Unhandled key press S.\nUnhandled key press W.\nUnhandled key press q.\nUnhandled key "
         "press 1.\n",
         false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // The case "d" leaves wind on; without a reset, "dd" would start from there and print
        // "wind off" first.
        resetSwitches();
        EXPECT_EQ(press(c.keys), c.output);
        EXPECT_EQ(g_bWind, c.wind);
        EXPECT_EQ(g_bSwing, c.swing);
        EXPECT_EQ(g_bWire, c.wire);
    }
}

TEST_F(ViewerTest, EscapeAsksToQuitSilently)
{
    std::ostringstream out;
    // Called directly because press would reject the Quit result. 27 is the ASCII code of Escape.
    EXPECT_EQ(viewer.keyPressed(27, out), Viewer::KeyResult::Quit);
    EXPECT_EQ(out.str(), "");
}

TEST_F(ViewerTest, SpaceRestoresStartViewButKeepsZoom)
{
    viewer.setUpCamera();
    viewer.camera.SetViewport(0, 0, 600, 600);
    viewer.camera.SetPerspective(50);
    const struct {
        int button, x0, y0, x1, y1;
    } drags[] = {
        {0, 300, 300, 500, 200}, // orbit
        {1, 300, 300, 350, 330}, // pan
        {2, 300, 300, 300, 420}, // zoom
    };
    // Each drag is a press (state 0), one move and a release (state 1), so orbit, pan and zoom
    // have all changed the camera before the space key is tried.
    for (const auto& d : drags) {
        viewer.mouseButton(d.button, 0, d.x0, d.y0);
        viewer.mouseMotion(d.x1, d.y1);
        viewer.mouseButton(d.button, 1, d.x1, d.y1);
    }
    float zoomed = viewer.camera.viewDistance;
    // If the drag had not changed the distance from 10, the check that the zoom survives would
    // prove nothing.
    ASSERT_NE(zoomed, 10.0f);

    EXPECT_EQ(press(" "), "");
    // The expected view is that of a newly made camera with only the zoomed distance set. All 16
    // matrix entries must match exactly.
    Camera start;
    start.SetDistance(zoomed);
    Matrix4f view = viewer.camera.viewMatrix(), expected = start.viewMatrix();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(static_cast<const float*>(view)[i], static_cast<const float*>(expected)[i]);

    // Both the live and the drag-start values are reset: a new pan starts from the origin.
    viewer.mouseButton(1, 0, 10, 10);
    EXPECT_EQ(viewer.camera.viewCenter, Vector3f(0, 0, 0));
    EXPECT_EQ(viewer.camera.viewDistance, zoomed);
}

TEST_F(ViewerTest, ResetKeyBringsBackAFreshClothAndNothingElse)
{
    readCommandLine({"e"});
    viewer.createSystems();
    press("ds");
    for (int i = 0; i < 20; ++i)
        viewer.tick();
    // Moves the swing on by hand, so that the later check for 0 swing ticks has something to undo.
    viewer.getClothSystem()->advanceSwing();
    // Snapshots held by value, so later changes to the systems cannot alter them.
    std::vector<Vector3f> simple = viewer.getSimpleSystem()->currentState();
    std::vector<Vector3f> pendulum = viewer.getPendulumSystem()->currentState();
    // The cloth must have left its start state, or the comparison after the reset would pass even
    // if the key did nothing.
    ASSERT_NE(viewer.getClothSystem()->currentState(), ClothSystem(15, 15).currentState());

    EXPECT_EQ(press("r"), "");
    // Fetched again after the key press, so the checks hold whether the reset replaces the cloth
    // object or refills it.
    ClothSystem* cloth = viewer.getClothSystem();
    EXPECT_EQ(cloth->getColumns(), 15);
    EXPECT_EQ(cloth->getRows(), 15);
    EXPECT_EQ(cloth->currentState(), ClothSystem(15, 15).currentState());
    EXPECT_EQ(cloth->getSwingTicks(), 0);
    EXPECT_EQ(viewer.getSimpleSystem()->currentState(), simple);
    EXPECT_EQ(viewer.getPendulumSystem()->currentState(), pendulum);
    // The reset concerns the cloth alone; the switches turned on by "ds" must survive it.
    EXPECT_TRUE(g_bWind);
    EXPECT_TRUE(g_bSwing);
}

// The debug index is checked against the largest system, the 225-particle
// cloth; the chain draws no overlay for an index it does not have.
TEST_F(ViewerTest, DebugIndexIsCheckedAgainstTheLargestSystem)
{
    struct Case {
        const char* index;
        bool ends;
        bool inChain;
    };
    // The cloth has 15 * 15 = 225 particles, so 224 is its last valid index and 225 the first that
    // ends the program. The chain has four, so 3 is its last and 4 already lies outside it.
    const Case cases[] = {{"0", false, true},    {"3", false, true},     {"4", false, false},
                          {"100", false, false}, {"224", false, false},  {"225", true, false},
                          {"-1", true, false},   {"100000", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // The third argument also turns on the debug switch, without which checkDebugIndex would
        // not look at the index.
        readCommandLine({"r", "0.02", c.index});
        viewer.createSystems();
        EXPECT_EQ(viewer.getPendulumSystem()->hasParticle(g_iDebugParticle), c.inChain);
        EXPECT_EQ(viewer.getClothSystem()->hasParticle(g_iDebugParticle), !c.ends);
        if (c.ends) {
            try {
                viewer.checkDebugIndex();
                ADD_FAILURE() << "no stop";
            } catch (const SimulationStop& s) {
                EXPECT_EQ(s.message, std::string("There is no such particle index: ") + c.index);
                EXPECT_EQ(s.status, 255);
            }
        } else {
            // Must simply return; a SimulationStop thrown here would leave the test body and fail
            // it.
            viewer.checkDebugIndex();
        }
    }

    // Without the debug switch no index is looked at.
    g_bDebug = false;
    g_iDebugParticle = -5;
    viewer.checkDebugIndex();
}

TEST_F(ViewerTest, TickStepsEverySystemOnceWithTheCurrentStepSize)
{
    struct Case {
        const char* letter;
        TimeStepper* reference;
    };
    ForwardEuler euler;
    Trapzoidal trapezoidal;
    RK4 rungeKutta;
    const Case cases[] = {{"e", &euler}, {"t", &trapezoidal}, {"r", &rungeKutta}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letter);
        resetSwitches();
        readCommandLine({c.letter, "0.05"});
        // Builds the systems again for each letter, so every integrator starts from the same
        // initial state as the references below.
        viewer.createSystems();
        g_fStepSize = 0.03f; // the tick reads the switch, not the command line
        viewer.tick();

        // References of the same sizes as the viewer's systems, stepped once by a stepper of the
        // same type. Both sides do the same arithmetic from the same start, so the states are
        // compared exactly; a second step, or one of 0.05, would show up.
        SimpleSystem simple(1);
        PendulumSystem pendulum(4);
        ClothSystem cloth(15, 15);
        c.reference->takeStep(&simple, 0.03f);
        c.reference->takeStep(&pendulum, 0.03f);
        c.reference->takeStep(&cloth, 0.03f);
        EXPECT_EQ(viewer.getSimpleSystem()->currentState(), simple.currentState());
        EXPECT_EQ(viewer.getPendulumSystem()->currentState(), pendulum.currentState());
        EXPECT_EQ(viewer.getClothSystem()->currentState(), cloth.currentState());
    }

    // The circling particle after one Euler step of 0.02 from (0.5, 0, 0).
    resetSwitches();
    readCommandLine({"e"});
    viewer.createSystems();
    viewer.tick();
    // The slope at (0.5, 0) is (0, 0.5), so y = 0.02 * 0.5 = 0.01 while x stays put.
    EXPECT_EQ(viewer.getSimpleSystem()->currentState(),
              std::vector<Vector3f>{Vector3f(0.5f, 0.01f, 0)});
}

TEST_F(ViewerTest, MouseButtonsDriveTheCameraAndTheHeldFlag)
{
    viewer.setUpCamera();
    viewer.camera.SetViewport(0, 0, 600, 600);
    viewer.camera.SetPerspective(50);
    struct Case {
        int button;
        Camera::Button drag;
    };
    const Case cases[] = {
        {0, Camera::LeftButton}, {1, Camera::MiddleButton}, {2, Camera::RightButton},
        {3, Camera::NoButton},   {4, Camera::NoButton}, // wheel steps: flag only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        viewer.mouseButton(c.button, 0, 300, 300);
        EXPECT_TRUE(viewer.isMousePressed());
        EXPECT_EQ(viewer.camera.activeButton, c.drag);
        // For wheel steps the expected value is clickX itself, so only the three dragging buttons
        // are really held to 300.
        EXPECT_EQ(viewer.camera.clickX, c.drag == Camera::NoButton ? viewer.camera.clickX : 300);

        // Copied anew for each case, because the cases share one camera and each starts where the
        // previous drag left it.
        Camera before = viewer.camera;
        viewer.mouseMotion(400, 350);
        // Each dragging button changes a different part of the view, so a change in any one of
        // them counts as movement.
        bool moved = viewer.camera.viewDistance != before.viewDistance ||
                     viewer.camera.viewCenter != before.viewCenter ||
                     viewer.camera.viewRotation(0, 0) != before.viewRotation(0, 0);
        // A wheel step sets the held flag, yet motion during it must leave the camera still.
        EXPECT_EQ(moved, c.drag != Camera::NoButton);

        // The release ends the drag and keeps its result for the next one.
        viewer.mouseButton(c.button, 1, 400, 350);
        EXPECT_FALSE(viewer.isMousePressed());
        EXPECT_EQ(viewer.camera.activeButton, Camera::NoButton);
        // With the drag-start values equal to the live ones, the next drag continues from this
        // view instead of jumping back.
        EXPECT_EQ(viewer.camera.dragStartDistance, viewer.camera.viewDistance);
        EXPECT_EQ(viewer.camera.dragStartCenter, viewer.camera.viewCenter);
        EXPECT_EQ(viewer.camera.dragStartRotation(0, 0), viewer.camera.viewRotation(0, 0));
    }
}
