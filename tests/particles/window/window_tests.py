#!/usr/bin/env python3
"""The particles program in a virtual X server: messages, keys, mouse and picture.

Usage: window_tests.py CASE PATH-TO-PARTICLES
Exit status 0 on success, 1 on failure, 77 when the X tools are missing here
(outside CI; in CI they are required, as scripts/install-deps.sh installs them).
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from xsession import SKIP, Simulator, TestFailure, VirtualDisplay, check, missing_tools  # noqa: E402

# Regions of the 600 x 600 window in the start view (eye at (0, 0, 10)).
SKY = (20, 20, 120, 120)            # above the horizon: background
FLOOR = (20, 420, 120, 470)          # left of the sphere and the pendulum: red floor
SPHERE = (340, 565, 390, 590)        # lower part of the yellow sphere, below the cloth
CLOTH = (360, 400, 440, 460)         # where the hanging cloth covers the floor


def is_black(c):
    return max(c) < 20


def is_red(c):
    return c[0] > 70 and c[1] < 30 and c[2] < 30


def is_yellow(c):
    return c[0] > 150 and c[1] > 150 and c[2] < 60


def is_light(c):
    return min(c) > 170 and max(c) - min(c) < 40


def colour_problem(image, box, test, what):
    """None when the box's mean colour passes the test, else what is wrong."""
    colour = tuple(round(c) for c in image.mean(box))
    return None if test(colour) else "%s expected in %s, mean colour %s" % (what, box, colour)


def wait_until(sim, problem, timeout=10):
    """Takes screenshots until problem(image) is None; returns that image.

    The picture lags the input by a frame or more, and more so on a loaded
    machine, so every check of it waits instead of looking once.
    """
    deadline = time.monotonic() + timeout
    while True:
        image = sim.screenshot()
        found = problem(image)
        if found is None:
            return image
        if time.monotonic() > deadline:
            raise TestFailure("%s (after %d s)" % (found, timeout))
        time.sleep(0.05)


def run_and_quit(display, binary, args, keys=()):
    """Starts the program, types the keys, then Esc; returns its output."""
    with Simulator(display, binary, args) as sim:
        sim.wait_for_window()
        if keys:
            sim.keys(*keys)
        sim.keys("Escape")
        status = sim.wait_exit()
        check(status == 0, "exit status %d after Esc, expected 0; stderr: %s" % (status, sim.stderr_text()))
        return sim.stdout_text()


def expect_output(actual, expected, what):
    check(actual == expected, "%s: output %r, expected %r" % (what, actual, expected))


def test_command_line(display, binary):
    cases = [
        ([], "Use RK4 by default\n"),
        (["t", "0.01"], "Integrator: TRAPEZOIDAL\nStep size: 0.01\n"),
        (["x"], "Use RK4 by default\n"),
        (["e", "0.05", "1"], "Integrator: EULER\nStep size: 0.05\n"),
    ]
    for args, expected in cases:
        expect_output(run_and_quit(display, binary, args), expected, "particles " + " ".join(args))


def test_debug_index(display, binary):
    # The cloth, the largest system, has 225 particles: index 100 runs (only the
    # cloth draws its overlay), index 225 ends the program on the first frame.
    output = run_and_quit(display, binary, ["r", "0.02", "100"], keys=("w",))
    expect_output(output, "Integrator: Runge-Kutta\nStep size: 0.02\n", "particles r 0.02 100")
    with Simulator(display, binary, ["r", "0.02", "225"]) as sim:
        status = sim.wait_exit(timeout=15)
        check(status == 255, "exit status %d, expected 255; stderr: %s" % (status, sim.stderr_text()))
        expect_output(sim.stdout_text(),
                      "Integrator: Runge-Kutta\nStep size: 0.02\nThere is no such particle index: 225\n",
                      "particles r 0.02 225")


def test_keys(display, binary):
    output = run_and_quit(display, binary, [], keys=("d", "d", "s", "D", "w", "space"))
    expect_output(output, "Use RK4 by default\nwind on\nwind off\nswing on\nUnhandled key press D.\n", "keys")


def test_picture(display, binary):
    expected = [
        (SKY, is_black, "black background"),
        (FLOOR, is_red, "red floor"),
        (SPHERE, is_yellow, "yellow sphere"),
        (CLOTH, is_light, "light cloth"),
    ]

    def problem(image):
        if (image.width, image.height) != (600, 600):
            return "window is %dx%d, expected 600x600" % (image.width, image.height)
        found = [colour_problem(image, box, test, what) for box, test, what in expected]
        return "; ".join(p for p in found if p) or None

    with Simulator(display, binary, []) as sim:
        sim.wait_for_window()
        time.sleep(1.0)  # let the cloth fall onto the sphere
        wait_until(sim, problem)


def test_reset(display, binary):
    # A small step makes the fall take about a third of a second even at the
    # fastest tick rate (500 a second), so the fresh cloth is caught before it
    # falls again.
    with Simulator(display, binary, ["r", "0.002"]) as sim:
        sim.wait_for_window()
        wait_until(sim, lambda image: colour_problem(image, CLOTH, is_light, "fallen cloth"), timeout=20)
        sim.keys("r")
        # Flat in the plane y = 0 again: seen edge on, it no longer hides the floor.
        wait_until(sim, lambda image: colour_problem(image, CLOTH, is_red, "floor in front of the reset cloth"),
                   timeout=5)
        # And the new cloth is the one that falls.
        wait_until(sim, lambda image: colour_problem(image, CLOTH, is_light, "cloth falling again"), timeout=20)
        sim.keys("Escape")
        check(sim.wait_exit() == 0, "exit status after Esc")


def pink(c):
    return c[0] > 220 and 100 < c[1] < 160 and 100 < c[2] < 160


def green(c):
    return c[1] > 220 and 100 < c[0] < 160 and 100 < c[2] < 160


# The centre marker in the start view: the +x axis runs right from the centre,
# the +y axis up from it.
MARKER = [((480, 294, 580, 306), pink, "+x axis"), ((294, 40, 306, 140), green, "+y axis")]


def marker_problem(image, shown):
    for box, test, name in MARKER:
        count = image.count(box, test)
        if shown and count < 150:
            return "%s of the centre marker not drawn while a button is held" % name
        if not shown and count > 0:
            return "%s of the centre marker still drawn after the release" % name
    return None


def test_mouse(display, binary):
    # Step size 0: nothing moves, so any change in the picture is the camera's.
    with Simulator(display, binary, ["r", "0"]) as sim:
        sim.wait_for_window()
        time.sleep(0.5)
        start = sim.screenshot()

        def differs_from_start(image, least):
            share = start.differing_share(image)
            return None if share > least else "only %.1f%% of the picture changed" % (100 * share)

        def same_as_start(image):
            share = start.differing_share(image)
            return None if share < 0.001 else "%.1f%% of the picture differs from the start view" % (100 * share)

        # A left drag orbits the view; space brings back the start view.
        sim.drag(1, (300, 300), (450, 380))
        wait_until(sim, lambda image: differs_from_start(image, 0.05))
        sim.keys("space")
        wait_until(sim, same_as_start)

        # The centre marker shows while a button is held, and only then.
        sim.press(2, (300, 300))
        wait_until(sim, lambda image: marker_problem(image, True))
        sim.release(2)
        wait_until(sim, lambda image: marker_problem(image, False))
        wait_until(sim, same_as_start)

        sim.keys("Escape")
        check(sim.wait_exit() == 0, "exit status after Esc")


CASES = {
    "command-line": test_command_line,
    "debug-index": test_debug_index,
    "keys": test_keys,
    "picture": test_picture,
    "reset": test_reset,
    "mouse": test_mouse,
}


def main(argv):
    if len(argv) != 3 or argv[1] not in CASES:
        print("usage: window_tests.py {%s} PATH-TO-PARTICLES" % ",".join(CASES), file=sys.stderr)
        return 2
    if not os.access(argv[2], os.X_OK):
        print("FAILED: no program at %s" % argv[2])
        return 1
    missing = missing_tools()
    if missing:
        if os.environ.get("CI") == "true":
            print("missing in CI: %s (scripts/install-deps.sh installs them)" % " ".join(missing))
            return 1
        print("skipped: %s not installed" % " ".join(missing))
        return SKIP
    try:
        with VirtualDisplay() as display:
            try:
                CASES[argv[1]](display, argv[2])
            except TestFailure:
                print("X server log:\n" + display.server_log())
                raise
    except TestFailure as failure:
        print("FAILED: %s" % failure)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
