"""Runs the particles program in a virtual X server and drives it like a user.

Standard library only. A VirtualDisplay starts Xvfb on a free display number
(chosen by the server itself, so tests can run in parallel); a Simulator starts
the program on it, types keys and drags the mouse with xdotool, and takes
screenshots with xwd, which read_xwd turns into an Image of RGB pixels.
"""

import os
import select
import shutil
import struct
import subprocess
import tempfile
import time
import zlib

WINDOW_TITLE = "Tavrel 4"
TOOLS = ("Xvfb", "xdotool", "xwd")

# CTest's code for a test that could not run here.
SKIP = 77


def missing_tools():
    return [tool for tool in TOOLS if shutil.which(tool) is None]


class TestFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


class VirtualDisplay:
    """An Xvfb server for the duration of a with-block."""

    def __init__(self, width=1024, height=768):
        self.size = "%dx%dx24" % (width, height)
        self.process = None
        self.display = None
        self.log = tempfile.TemporaryFile()

    def __enter__(self):
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.size,
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=self.log)
            os.close(write_end)
            write_end = None
            # Once it accepts connections the server writes its display number
            # and then, separately, a newline: read both, or closing the pipe
            # early makes the second write fail and the server quit.
            text = b""
            deadline = time.monotonic() + 15
            while not text.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
                chunk = os.read(read_end, 64) if ready else b""
                if not chunk:
                    break
                text += chunk
            number = text.decode().strip() if text.endswith(b"\n") else ""
        finally:
            if write_end is not None:
                os.close(write_end)
            os.close(read_end)
        if not number:
            self.__exit__(None, None, None)
            raise TestFailure("Xvfb did not start")
        self.display = ":" + number
        return self

    def __exit__(self, *exc):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        return False

    def server_log(self):
        """What the server said, plus its exit status if it has ended."""
        self.log.seek(0)
        text = self.log.read().decode(errors="replace")
        status = self.process.poll()
        return text + ("" if status is None else "[Xvfb ended with status %d]" % status)

    def environment(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env["LIBGL_ALWAYS_SOFTWARE"] = "1"
        return env


class Simulator:
    """One run of the program on a virtual display."""

    def __init__(self, display, binary, args):
        self.display = display
        self.output = tempfile.TemporaryFile()
        self.errors = tempfile.TemporaryFile()
        env = display.environment()
        # The program ends through exit() inside the GLUT loop, leaving its
        # systems and the GL driver's memory to the system by design; a
        # sanitizer build must not turn that into a failing exit status.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        self.process = subprocess.Popen([binary] + list(args), env=env,
                                        stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=self.errors)
        self.window = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.output.close()
        self.errors.close()
        return False

    def xdotool(self, *args, timeout=10):
        result = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.display.environment(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        check(result.returncode == 0, "xdotool %s failed: %s" % (" ".join(map(str, args)),
                                                                   result.stderr.decode().strip()))
        return result.stdout.decode()

    def wait_for_window(self, timeout=15):
        try:
            found = self.xdotool("search", "--sync", "--name", WINDOW_TITLE, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TestFailure("no window titled %r within %d s; stderr: %s"
                              % (WINDOW_TITLE, timeout, self.stderr_text()))
        self.window = found.split()[0]
        # Keys go to the window under the pointer (there is no window manager).
        self.xdotool("mousemove", "--window", self.window, 300, 300)
        return self.window

    def keys(self, *names):
        self.xdotool("key", "--delay", 30, *names)

    def drag(self, button, start, end):
        """Press at start, move to end, release; window coordinates."""
        self.xdotool("mousemove", "--window", self.window, start[0], start[1], "sleep", 0.05,
                     "mousedown", button, "sleep", 0.05,
                     "mousemove", "--window", self.window, (start[0] + end[0]) // 2,
                     (start[1] + end[1]) // 2, "sleep", 0.05,
                     "mousemove", "--window", self.window, end[0], end[1], "sleep", 0.05,
                     "mouseup", button)

    def press(self, button, at):
        self.xdotool("mousemove", "--window", self.window, at[0], at[1], "sleep", 0.05,
                     "mousedown", button)

    def release(self, button):
        self.xdotool("mouseup", button)

    def screenshot(self):
        result = subprocess.run(["xwd", "-silent", "-id", self.window], env=self.display.environment(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
        check(result.returncode == 0, "xwd failed: " + result.stderr.decode().strip())
        image = read_xwd(result.stdout)
        save_for_inspection(image)
        return image

    def wait_exit(self, timeout=10):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TestFailure("the program did not end within %d s" % timeout)

    def stdout_text(self):
        self.output.seek(0)
        return self.output.read().decode(errors="replace")

    def stderr_text(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")


class Image:
    """Pixels of a screenshot, decoded from the XWD data as they are asked for."""

    def __init__(self, width, height, pixel_at):
        self.width = width
        self.height = height
        self.pixel = pixel_at  # pixel(x, y) -> (r, g, b), y from the top

    def pixels_in(self, box):
        x0, y0, x1, y1 = box
        return [self.pixel(x, y) for y in range(y0, y1) for x in range(x0, x1)]

    def mean(self, box):
        """Mean colour of the box (x0, y0, x1, y1), ends exclusive."""
        pixels = self.pixels_in(box)
        return tuple(sum(p[i] for p in pixels) / len(pixels) for i in range(3))

    def count(self, box, predicate):
        return sum(1 for p in self.pixels_in(box) if predicate(p))

    def differing_share(self, other, threshold=24, stride=4):
        """Share of pixels, on a grid of every stride-th pixel, whose colours differ
        by more than threshold in some channel."""
        differ = total = 0
        for y in range(0, self.height, stride):
            for x in range(0, self.width, stride):
                a, b = self.pixel(x, y), other.pixel(x, y)
                total += 1
                if max(abs(a[0] - b[0]), abs(a[1] - b[1]), abs(a[2] - b[2])) > threshold:
                    differ += 1
        return differ / total

    def png_bytes(self):
        raw = b"".join(b"\0" + bytes(c for x in range(self.width) for c in self.pixel(x, y))
                       for y in range(self.height))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
                + chunk(b"IEND", b""))


_shot_counter = [0]


def save_for_inspection(image):
    """Writes every screenshot as PNG into $PARTICLES_SHOT_DIR when it is set."""
    folder = os.environ.get("PARTICLES_SHOT_DIR")
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    _shot_counter[0] += 1
    name = "shot-%d-%02d.png" % (os.getpid(), _shot_counter[0])
    with open(os.path.join(folder, name), "wb") as f:
        f.write(image.png_bytes())


def _mask_shift(mask):
    shift = 0
    while mask and not mask & 1:
        mask >>= 1
        shift += 1
    return shift, mask


def read_xwd(data):
    """Decodes an XWD dump of a TrueColor window (ZPixmap, 16, 24 or 32 bits a pixel)."""
    check(len(data) >= 100, "XWD file too short")
    fields = struct.unpack(">25I", data[:100])
    (header_size, version, pixmap_format, _depth, width, height, _xoffset, byte_order,
     _unit, _bit_order, _pad, bits_per_pixel, bytes_per_line, _visual_class,
     red_mask, green_mask, blue_mask, _bits_per_rgb, _colormap_entries, ncolors) = fields[:20]
    check(version == 7, "XWD version %d, expected 7" % version)
    check(pixmap_format == 2, "XWD pixmap format %d, expected ZPixmap" % pixmap_format)
    check(bits_per_pixel in (16, 24, 32), "unsupported %d bits per pixel" % bits_per_pixel)
    offset = header_size + ncolors * 12
    check(len(data) >= offset + bytes_per_line * height, "XWD pixel data truncated")

    step = bits_per_pixel // 8
    endian = "little" if byte_order == 0 else "big"
    channels = [_mask_shift(m) for m in (red_mask, green_mask, blue_mask)]

    def pixel_at(x, y):
        check(0 <= x < width and 0 <= y < height, "pixel (%d, %d) outside the image" % (x, y))
        start = offset + y * bytes_per_line + x * step
        value = int.from_bytes(data[start:start + step], endian)
        return tuple(((value >> s) & m) * 255 // m for s, m in channels)

    return Image(width, height, pixel_at)
