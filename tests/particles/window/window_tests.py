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


def expect_colour(image, box, test, what):
    colour = tuple(round(c) for c in image.mean(box))
    check(test(colour), "%s expected in %s, mean colour %s" % (what, box, colour))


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
    # The pendulum has four particles; its overlay ends the program on the first frame.
    with Simulator(display, binary, ["r", "0.02", "10"]) as sim:
        status = sim.wait_exit(timeout=15)
        check(status == 255, "exit status %d, expected 255; stderr: %s" % (status, sim.stderr_text()))
        expect_output(sim.stdout_text(),
                      "Integrator: Runge-Kutta\nStep size: 0.02\nThere is no such particle index: 10\n",
                      "particles r 0.02 10")


def test_keys(display, binary):
    output = run_and_quit(display, binary, [], keys=("d", "d", "s", "D", "w", "space"))
    expect_output(output, "Use RK4 by default\nwind on\nwind off\nswing on\nUnhandled key press D.\n", "keys")


def test_picture(display, binary):
    with Simulator(display, binary, []) as sim:
        sim.wait_for_window()
        time.sleep(1.0)
        image = sim.screenshot()
        check(image.width == 600 and image.height == 600, "window is %dx%d" % (image.width, image.height))
        expect_colour(image, SKY, is_black, "black background")
        expect_colour(image, FLOOR, is_red, "red floor")
        expect_colour(image, SPHERE, is_yellow, "yellow sphere")
        expect_colour(image, CLOTH, is_light, "light cloth")


def wait_for(sim, box, test, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        image = sim.screenshot()
        if test(image.mean(box)):
            return image
        time.sleep(0.1)
    raise TestFailure("region %s never reached the expected colour within %d s" % (box, timeout))


def test_reset(display, binary):
    # A small step makes the fall take about a third of a second even at the
    # fastest tick rate (500 a second), so the fresh cloth is caught before it
    # falls again.
    with Simulator(display, binary, ["r", "0.002"]) as sim:
        sim.wait_for_window()
        wait_for(sim, CLOTH, is_light, timeout=20)  # fallen and hanging
        sim.keys("r")
        image = sim.screenshot()
        # Flat in the plane y = 0 again: seen edge on, it no longer hides the floor.
        expect_colour(image, CLOTH, is_red, "floor where the cloth hung before the reset")
        wait_for(sim, CLOTH, is_light, timeout=20)  # and it falls again
        sim.keys("Escape")
        check(sim.wait_exit() == 0, "exit status after Esc")


def test_mouse(display, binary):
    # Step size 0: nothing moves, so any change in the picture is the camera's.
    with Simulator(display, binary, ["r", "0"]) as sim:
        sim.wait_for_window()
        time.sleep(0.5)
        start = sim.screenshot()

        # A left drag orbits the view.
        sim.drag(1, (300, 300), (450, 380))
        time.sleep(0.3)
        turned = sim.screenshot()
        changed = start.differing_share(turned)
        check(changed > 0.05, "left drag changed only %.1f%% of the picture" % (100 * changed))

        # Space restores the start view (the zoom was not touched).
        sim.keys("space")
        time.sleep(0.3)
        restored = sim.screenshot()
        left = start.differing_share(restored)
        check(left < 0.001, "after space %.1f%% of the picture differs from the start view" % (100 * left))

        # While a button is held the centre marker shows: the +x axis pink to the
        # right of the centre, the +y axis green above it.
        sim.press(2, (300, 300))
        time.sleep(0.3)
        held = sim.screenshot()
        sim.release(2)
        time.sleep(0.3)
        released = sim.screenshot()
        x_axis, y_axis = (480, 294, 580, 306), (294, 40, 306, 140)

        def pink(c):
            return c[0] > 220 and 100 < c[1] < 160 and 100 < c[2] < 160

        def green(c):
            return c[1] > 220 and 100 < c[0] < 160 and 100 < c[2] < 160

        for box, test, name in ((x_axis, pink, "+x axis"), (y_axis, green, "+y axis")):
            check(held.count(box, test) >= 150, "%s of the centre marker not drawn while held" % name)
            check(released.count(box, test) == 0, "%s of the centre marker still drawn after release" % name)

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
