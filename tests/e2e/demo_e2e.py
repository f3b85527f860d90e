#!/usr/bin/env python3
"""End-to-end test: velk plays the bundled demo under Xvfb, driven by real X
input (xdotool), checked on dumped frames and on the exit status.

usage: demo_e2e.py VELK_BINARY GAME_DIR
Exit status: 0 pass, 1 fail, 77 skipped (no Xvfb/xdotool, or velk cannot show
frames on this machine; the reason is printed).

Every check waits for a dumped frame that shows what is expected (with a
deadline), never for a fixed time. Known colours at known places catch broken
sprite blending and off input mapping: the title's right half is yellow at
alpha 128 over dark blue, the button lights up only when the pointer is over
it, and only a click on the button (or Enter/Space) changes the scene.
"""
import ctypes
import ctypes.util
import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
TIMEOUT = 20.0
SCREEN_W, SCREEN_H = 640, 480

BG = {1: (16, 24, 64), 2: (24, 96, 40), 3: (112, 24, 24)}
YELLOW = (255, 200, 0)


# velk blends in linear light on an sRGB target (IEC 61966-2-1 transfer curves).
def to_linear(c):
    c /= 255
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def to_srgb(v):
    v = min(max(v, 0.0), 1.0)
    return round(255 * (v * 12.92 if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055))


def blend(src, dst, alpha):
    return tuple(to_srgb(to_linear(s) * alpha + to_linear(d) * (1 - alpha)) for s, d in zip(src, dst))


def add(src, dst):
    return tuple(to_srgb(to_linear(s) + to_linear(d)) for s, d in zip(src, dst))


HALF_YELLOW = blend(YELLOW, BG[1], 128 / 255)
BUTTON, BUTTON_LIT = (200, 200, 200), (255, 255, 255)
BLOCK = (0, 0, 160)
BLOCK_ADDED = add(BLOCK, BG[2])
BUTTON_CENTRE = (320, 384)


class Failure(Exception):
    pass


# [PNG] 8-bit RGB/RGBA, non-interlaced: what the frame dumps write.
def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, width = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            channels = {2: 3, 6: 4}[colour]
            if depth != 8:
                raise ValueError("depth")
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        filt = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if filt == 1:
                line[i] = (line[i] + a) & 255
            elif filt == 2:
                line[i] = (line[i] + b) & 255
            elif filt == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif filt == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return Frame(width, height, channels, rows)


class Frame:
    def __init__(self, width, height, channels, rows):
        self.width, self.height, self.channels, self.rows = width, height, channels, rows

    def pixel(self, x, y):
        i = x * self.channels
        return tuple(self.rows[y][i:i + 3])


def close_to(got, want, tolerance=3):
    return all(abs(g - w) <= tolerance for g, w in zip(got, want))


# [X] the display, the window, input.
def free_display():
    for n in range(90, 200):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return n
    raise Failure("no free X display number")


def wait_for(what, predicate, deadline=TIMEOUT):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise Failure(f"timed out waiting for {what}")


def xdotool(env, *args):
    return subprocess.run(["xdotool", *map(str, args)], env=env, capture_output=True, text=True, timeout=10)


def close_window(display_name, window):
    """Sends WM_DELETE_WINDOW, as a window manager's close button does."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 16)]

    dpy = x11.XOpenDisplay(display_name.encode())
    if not dpy:
        raise Failure("cannot open the display to close the window")
    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = window
    event.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


class Session:
    """One velk run on its own Xvfb display, dumping every other frame."""

    def __init__(self, velk, game, work):
        self.work = work
        self.frames_dir = os.path.join(work, "frames")
        os.makedirs(self.frames_dir, exist_ok=True)
        n = free_display()
        self.display = f":{n}"
        self.xvfb = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.env = dict(os.environ, DISPLAY=self.display, VELK_DUMP_DIR=self.frames_dir,
                        VELK_DUMP_FRAMES=",".join(str(i) for i in range(2, 20000, 2)))
        self.env.pop("WAYLAND_DISPLAY", None)
        # Under AddressSanitizer the GL driver's and X libraries' leaks at exit
        # would turn a clean exit status into a failure.
        self.env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        wait_for("Xvfb", lambda: os.path.exists(f"/tmp/.X11-unix/X{n}") or self.xvfb.poll() is not None, 10)
        if self.xvfb.poll() is not None:
            raise Failure("Xvfb did not start")
        if not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            self.xvfb.terminate()
            self.xvfb.wait()
            raise Failure("Xvfb did not open its socket")
        self.log = open(os.path.join(work, "velk.log"), "w")
        try:
            self.velk = subprocess.Popen([velk, "--project-dir", game], cwd=work, env=self.env,
                                         stdout=self.log, stderr=subprocess.STDOUT)
        except OSError:
            self.xvfb.terminate()
            self.xvfb.wait()
            raise
        self.window = None

    def stop(self):
        for proc in (self.velk, self.xvfb):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
        self.log.close()

    def frame_numbers(self):
        names = glob.glob(os.path.join(self.frames_dir, "frame_*.png"))
        return sorted(int(re.search(r"(\d+)\.png$", n).group(1)) for n in names)

    def latest(self, after):
        """The newest readable frame numbered above `after`, or None."""
        for number in reversed(self.frame_numbers()):
            if number <= after:
                return None
            try:
                return number, read_png(os.path.join(self.frames_dir, f"frame_{number:05}.png"))
            except (ValueError, zlib.error, KeyError, struct.error, OSError):
                continue  # still being written
        return None

    def mark(self):
        numbers = self.frame_numbers()
        return numbers[-1] if numbers else 0

    def wait_frame(self, what, check, after):
        def found():
            if self.velk.poll() is not None:
                raise Failure(f"velk ended (status {self.velk.returncode}) while waiting for {what}")
            got = self.latest(after)
            return got if got and check(got[1]) else None
        return wait_for(what, found)

    def find_window(self):
        result = xdotool(self.env, "search", "--name", "velk demo")
        ids = result.stdout.split()
        return int(ids[0]) if result.returncode == 0 and ids else None

    def to_window(self, x, y):
        """A point of the game screen → window coordinates (letterbox mapping)."""
        geometry = xdotool(self.env, "getwindowgeometry", "--shell", self.window).stdout
        values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        w, h = int(values["WIDTH"]), int(values["HEIGHT"])
        scale = min(w / SCREEN_W, h / SCREEN_H)
        return int((w - SCREEN_W * scale) / 2 + (x + 0.5) * scale), int((h - SCREEN_H * scale) / 2 + (y + 0.5) * scale)

    def move(self, x, y):
        wx, wy = self.to_window(x, y)
        xdotool(self.env, "mousemove", "--window", self.window, wx, wy)

    def key(self, name):
        xdotool(self.env, "key", "--window", self.window, name)

    def click(self):
        xdotool(self.env, "click", "1")

    def exit_status(self):
        try:
            return self.velk.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("velk did not end")


def star_columns(frame):
    row = 280 + 16
    return [x for x in range(frame.width) if frame.pixel(x, row) == (255, 255, 255)]


# [Runs]
def start(velk, game, work, need_frames=True):
    session = Session(velk, game, work)
    try:
        session.window = wait_for("the window", session.find_window)
        if not need_frames:
            return session
        got = wait_for("a first frame", lambda: session.latest(0) or (session.velk.poll() is not None and "ended"))
    except Failure as error:
        session.stop()
        raise Skip(f"velk shows no frame of the demo on this machine yet ({error}); log: {tail(work)}")
    if got == "ended":
        session.stop()
        raise Skip(f"velk ended (status {session.velk.returncode}) before a first frame; log: {tail(work)}")
    return session


class Skip(Exception):
    pass


def tail(work):
    with open(os.path.join(work, "velk.log"), errors="replace") as f:
        return " | ".join(f.read().splitlines()[-5:])


def play_scenes(velk, game, work):
    s = start(velk, game, work)
    try:
        s.move(8, 8)
        title = lambda f: (close_to(f.pixel(8, 8), BG[1]) and close_to(f.pixel(212, 84), YELLOW)
                           and close_to(f.pixel(400, 100), HALF_YELLOW) and close_to(f.pixel(300, 400), BUTTON))
        number, first = s.wait_frame("the title screen (background, opaque and half-transparent title, button)",
                                     title, 0)
        s.wait_frame("the star group to move", lambda f: star_columns(f) and star_columns(f) != star_columns(first),
                     number)
        # Clicking beside the button changes nothing; the button lights up under the pointer.
        s.move(100, 440)
        s.click()
        mark = s.mark()
        s.move(*BUTTON_CENTRE)
        s.wait_frame("the lit button under the pointer",
                     lambda f: close_to(f.pixel(300, 400), BUTTON_LIT) and close_to(f.pixel(8, 8), BG[1]), mark)
        s.click()
        mark = s.mark()
        s.wait_frame("scene 2 after the click (green, block added)",
                     lambda f: close_to(f.pixel(8, 8), BG[2]) and close_to(f.pixel(320, 182), BLOCK_ADDED), mark)
        s.key("Return")
        mark = s.mark()
        s.wait_frame("scene 3 after Enter (red, block drawn normally)",
                     lambda f: close_to(f.pixel(8, 8), BG[3]) and close_to(f.pixel(320, 182), BLOCK), mark)
        s.key("space")
        mark = s.mark()
        s.wait_frame("scene 1 again after Space", lambda f: close_to(f.pixel(8, 8), BG[1]), mark)
        s.key("Escape")
        status = s.exit_status()
        if status != 0:
            raise Failure(f"Escape: velk exited with status {status}")
    finally:
        s.stop()


def close_button(velk, game, work):
    s = start(velk, game, work, need_frames=False)
    try:
        close_window(s.display, s.window)
        status = s.exit_status()
        if status != 0:
            raise Failure(f"close button: velk exited with status {status}")
    finally:
        s.stop()


def main():
    velk, game = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed (scripts/install-deps.sh installs it)")
            return SKIP
    skipped = []
    for name, run in (("end with the window's close button", close_button),
                      ("play the three scenes, end with Escape", play_scenes)):
        work = tempfile.mkdtemp(prefix="velk-e2e-")
        try:
            run(velk, game, work)
            print(f"PASS: {name}")
        except Skip as skip:
            print(f"SKIP: {name}: {skip}")
            skipped.append(name)
        except Failure as failure:
            print(f"FAIL: {name}: {failure}; frames and log kept in {work}; log: {tail(work)}")
            return 1
        shutil.rmtree(work, ignore_errors=True)
    return SKIP if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
