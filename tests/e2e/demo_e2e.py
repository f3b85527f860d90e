#!/usr/bin/env python3
"""End-to-end test: velk plays the bundled demo under Xvfb, driven by real X
input (xdotool), checked on dumped frames and on the exit status.

usage: demo_e2e.py VELK_BINARY GAME_DIR
Exit status: 0 pass, 1 fail, 77 skipped (no Xvfb/xdotool, or no OpenGL 3.3 on
this machine; the reason is printed).

Every check waits for a dumped frame or a log line that shows what is expected
(with a generous deadline: the machine may be busy), never for a fixed time or
a pace of frames. Known colours at known places catch broken sprite blending
and off input mapping: the title's right half is yellow at alpha 128 over dark
blue, the button lights up only when the pointer is over it, and only a click
on the button (or Enter/Space) changes the scene.

The first run plays the whole demo with its sound captured by OpenAL Soft's
wave driver: the title's fade from black in the first frames (the button's
grey rising frame by frame from near black), the three stars and the ink of
the title's name, the button's label and both choice labels, the rule wipe
caught midway, the choice, the movie's test pattern, a save (F5) on the
choice, the line typing out, a second save (F5) while the line waits for its
click, and Escape; the sound must hold the music's 440 Hz, the click's 1 kHz
onset, the movie's 660 Hz and silence after the music's fade-out, and no hole
of digital silence inside the music or the movie's sound that velk's exit line
does not count as an underrun. A second run
loads the save from the title (F9), must show the saved frame again and goes
on with a click. Two more runs press Escape while the line types and during
the movie: the game ends there with status 0. Each run plays a copy of the
game directory, so the saves stay out of the build.
"""
import array
import collections
import math
import ctypes
import ctypes.util
import glob
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
TIMEOUT = 90.0
SCREEN_W, SCREEN_H = 640, 480

BG = {1: (16, 24, 64), 2: (24, 96, 40), 3: (112, 24, 24)}
CHOICE_LEFT, CHOICE_RIGHT = (220, 220, 120), (120, 200, 220)
MESSAGE_WINDOW = (8, 8, 40)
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
BUTTON_CENTRE = (320, 384)
BUTTON_SAMPLE = (262, 404)  # beside the label
STAR_ROW = 316 + 16  # the star group's y plus half a star
# The text slots' boxes (x0, y0, x1, y1): the dark ink of each label lies in its box.
LABELS = {"the title's name": (248, 92, 448, 140), "the button's label": (290, 372, 386, 404),
          "the left choice's label": (110, 236, 318, 268), "the right choice's label": (374, 236, 582, 268)}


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
def start_xvfb():
    """Xvfb on a display number it picks itself (-displayfd): it takes the
    number's lock file as it starts, so servers started side by side (other
    tests) never share one, and it writes the number once it takes clients.
    The server and its display name."""
    read_end, write_end = os.pipe()
    # -noreset: without it the server resets whenever its last client leaves
    # (an xdotool poll before velk has connected), refusing clients meanwhile.
    try:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp", "-noreset"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
    finally:
        os.close(write_end)
    number = b""
    end = time.monotonic() + TIMEOUT
    try:
        while not number.endswith(b"\n") and time.monotonic() < end:
            if not select.select([read_end], [], [], max(end - time.monotonic(), 0))[0]:
                break
            got = os.read(read_end, 16)
            if not got:  # the server ended
                break
            number += got
    finally:
        os.close(read_end)
    if not number.strip().isdigit():
        xvfb.terminate()
        xvfb.wait()
        raise Failure("Xvfb did not start")
    return xvfb, f":{number.strip().decode()}"


def wait_for(what, predicate, deadline=TIMEOUT):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise Failure(f"timed out waiting for {what}")


def xdotool(env, *args):
    # A server still starting on a busy machine can keep a client waiting for
    # many seconds; the caller's own deadline decides what is too late.
    return subprocess.run(["xdotool", *map(str, args)], env=env, capture_output=True, text=True, timeout=TIMEOUT)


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
    """One velk run on its own Xvfb display, dumping every frame."""

    def __init__(self, velk, game, work, extra_env=None, name="frames"):
        self.work = work
        self.frames_dir = os.path.join(work, name)
        os.makedirs(self.frames_dir, exist_ok=True)
        self.xvfb, self.display = start_xvfb()
        # Every frame: the brief ones (a wipe, the fade) are looked for afterwards.
        self.env = dict(os.environ, DISPLAY=self.display, VELK_DUMP_DIR=self.frames_dir,
                        VELK_DUMP_FRAMES=",".join(map(str, range(1, 20000))))
        self.env.pop("WAYLAND_DISPLAY", None)
        # x11 only: SDL would otherwise fall back to a driver without windows.
        self.env["SDL_VIDEODRIVER"] = "x11"
        self.env.update(extra_env or {})
        # Under AddressSanitizer the GL driver's and X libraries' leaks at exit
        # would turn a clean exit status into a failure.
        self.env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        self.log_path = os.path.join(work, "velk.log")  # one log for all runs: each reads its own part
        self.log = open(self.log_path, "a")
        self.log_start = self.log.tell()
        try:
            self.velk = subprocess.Popen([velk, "--project-dir", game], cwd=work, env=self.env,
                                         stdout=self.log, stderr=subprocess.STDOUT)
        except OSError:
            self.xvfb.terminate()
            self.xvfb.wait()
            raise
        self.window = None
        self.decoded = collections.OrderedDict()  # the last 32 decoded frames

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
                return number, self.frame(number)
            except (ValueError, zlib.error, KeyError, struct.error, OSError):
                continue  # still being written
        return None

    def frame(self, number):
        """A dumped frame, decoded once while it is among the last few read
        (decoding in Python is slow; keeping every frame would fill memory)."""
        if number in self.decoded:
            self.decoded.move_to_end(number)
        else:
            self.decoded[number] = read_png(os.path.join(self.frames_dir, f"frame_{number:05}.png"))
            if len(self.decoded) > 32:
                self.decoded.popitem(last=False)
        return self.decoded[number]

    def log_text(self):
        with open(self.log_path, "rb") as f:
            f.seek(self.log_start)
            return f.read().decode(errors="replace")

    def logged(self, text, times=1):
        return self.log_text().count(text) >= times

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

    def find_dumped(self, what, check, after, before):
        """A frame dumped between two others that shows something brief (a wipe,
        the movie), looked for once they are on disk: a slow reader watching the
        newest frame could miss it. The middle frames are read first."""
        numbers = [n for n in self.frame_numbers() if after < n < before]
        middle = (after + before) / 2
        for number in sorted(numbers, key=lambda n: abs(n - middle)):
            try:
                if check(self.frame(number)):
                    return number
            except (ValueError, zlib.error, KeyError, struct.error, OSError):
                continue
        raise Failure(f"no frame between {after} and {before} shows {what}")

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
    return [x for x in range(frame.width) if frame.pixel(x, STAR_ROW) == (255, 255, 255)]


def star_count(frame):
    """The white runs across the star row: one per star."""
    columns = star_columns(frame)
    return sum(1 for i, x in enumerate(columns) if i == 0 or columns[i - 1] != x - 1)


def label_ink(frame, box):
    """The labels' dark ink (24, 16, 48, smoothed at the edges) inside a box."""
    x0, y0, x1, y1 = box
    return sum(1 for y in range(y0, y1) for x in range(x0, x1) if max(frame.pixel(x, y)) < 96)


def check_labels(frame, names, where):
    for name in names:
        if label_ink(frame, LABELS[name]) < 30:
            raise Failure(f"{where}: no ink of {name} in its box {LABELS[name]}")
    if star_count(frame) != 3:
        raise Failure(f"{where}: {star_count(frame)} stars on the star row instead of 3")


# [Runs]
def start(velk, game, work, need_frames=True, extra_env=None, name="frames"):
    session = Session(velk, game, work, extra_env, name)
    try:
        ended = lambda: session.velk.poll() is not None and "ended"
        session.window = wait_for("the window", lambda: session.find_window() or ended())
        if session.window == "ended":
            raise Failure(f"velk ended (status {session.velk.returncode}) before its window showed")
        if need_frames:
            got = wait_for("a first frame", lambda: session.latest(0) or ended())
            if got == "ended":
                raise Failure(f"velk ended (status {session.velk.returncode}) before a first frame")
    except Failure as error:
        # Only a machine without OpenGL 3.3 is a reason to skip; any other run
        # that shows no window or no frame is velk's fault.
        no_gl = "Failed to create device" in session.log_text()
        session.stop()
        if no_gl:
            raise Skip(f"velk finds no OpenGL 3.3 on this machine ({error}); log: {tail(work)}")
        raise
    except BaseException:
        session.stop()  # never leave velk dumping frames after the test
        raise
    return session


class Skip(Exception):
    pass


def tail(work):
    with open(os.path.join(work, "velk.log"), errors="replace") as f:
        return " | ".join(f.read().splitlines()[-5:])


def grey(pixel):
    return sum(pixel) // 3


def check_wipe(s, title, choice):
    """The rule wipe from the title (frame `title`) to the choice (frame `choice`):
    the first frame whose left edge left the title shows the choice on the left
    and the title still on the right, unless no frame at all was drawn while it
    ran (a machine so busy that one frame took the wipe's 800 ms)."""
    numbers = [n for n in s.frame_numbers() if title <= n <= choice]
    left_changed = lambda n: not close_to(s.frame(n).pixel(20, 240), BG[1], 8)
    lo, hi = 0, len(numbers) - 1  # numbers[lo] still the title, numbers[hi] changed
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (lo, mid) if left_changed(numbers[mid]) else (mid, hi)
    first = s.frame(numbers[hi])
    if close_to(first.pixel(20, 240), BG[2], 8) and close_to(first.pixel(620, 240), BG[1], 8):
        return
    if numbers[hi] == numbers[lo] + 1 and is_green_choice(first):
        print(f"note: no frame was drawn during the wipe (frame {numbers[lo]}: title, {numbers[hi]}: choice)")
        return
    raise Failure(f"the rule wipe is not midway in frame {numbers[hi]}, the first after the title: "
                  f"{first.pixel(20, 240)} on the left, {first.pixel(620, 240)} on the right")


def check_fade_in(s, until):
    """From black in frame 1, the button's grey rises to its own grey: the fade's
    clock starts with the frames, not with start-up. Each frame adds its own
    time, so on a busy machine, whose first frame (shaders, glyphs, textures)
    can take as long as the fade, the grey may be full by frame 2; when the
    fade spans four frames or more, they show three levels between."""
    levels = []
    for number in s.frame_numbers():
        if number > until:
            break
        try:
            levels.append((number, grey(s.frame(number).pixel(*BUTTON_SAMPLE))))
        except (ValueError, zlib.error, KeyError, struct.error, OSError):
            continue
    if not levels or levels[0][0] != 1:
        raise Failure(f"frame 1 was not dumped: {levels[:3]}")
    greys = [g for _, g in levels]
    if greys[0] > 60:
        raise Failure(f"the title did not fade in from black: grey {greys[0]} in frame 1; {levels}")
    if any(b < a - 2 for a, b in zip(greys, greys[1:])):
        raise Failure(f"the title's fade-in grey levels fall back: {levels}")
    fading = [g for g in greys if g < BUTTON[0] - 3]
    between = {g for g in fading if g > 20}
    if len(fading) >= 4 and len(between) < 3:
        raise Failure(f"the title's fade-in grey levels do not rise step by step: {levels}")
    return levels


def ink(frame):
    """The text's ink: white pixels inside the message window."""
    return sum(1 for y in range(380, 470, 2) for x in range(24, 616, 2) if min(frame.pixel(x, y)) > 200)


def first_frame(s, check, after, last):
    """The first frame dumped after `after`, up to `last` (which passes), that
    passes `check`, a check that stays passed once it has (a binary search)."""
    numbers = [n for n in s.frame_numbers() if after < n <= last]
    lo, hi = -1, len(numbers) - 1  # numbers[hi] passes
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (lo, mid) if check(s.frame(numbers[mid])) else (mid, hi)
    return numbers[hi]


def check_typing(s, scene):
    """The line types out: the window's ink grows over the frames from the
    scene's first one (frame `scene`) to the first with the whole line, read
    back once the log says it is out, so a slow reader misses none. Two of them
    show the line in part, at different lengths, unless fewer than six frames
    were drawn over its two seconds (a machine so busy that each took a third
    of a second)."""
    wait_for("the line typed out (log)", lambda: s.logged("demo: typed"))
    numbers = [n for n in s.frame_numbers() if n >= scene]
    whole = ink(s.frame(numbers[-1]))
    typed = first_frame(s, lambda f: ink(f) >= whole, scene - 1, numbers[-1])
    typing = [n for n in numbers if n <= typed]
    picks = sorted(set(typing[::max(1, len(typing) // 10)] + typing[-1:]))
    values = [ink(s.frame(n)) for n in picks]
    grows = len({v for v in values if 0 < v < whole}) >= 2
    if whole == 0 or any(b < a for a, b in zip(values, values[1:])) or (not grows and len(typing) >= 6):
        raise Failure(f"the message window's ink does not grow while the line types: {list(zip(picks, values))}")
    if not grows:
        print(f"note: only {len(typing)} frames were drawn while the line typed: {list(zip(picks, values))}")


def pattern_colours(frame):
    """How many of testsrc2's saturated colours are on screen (MPEG-1 leaves them within a margin)."""
    wanted = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255)]
    seen = set()
    for y in range(0, SCREEN_H, 8):
        for x in range(0, SCREEN_W, 8):
            p = frame.pixel(x, y)
            for i, w in enumerate(wanted):
                if close_to(p, w, 60):
                    seen.add(i)
    return len(seen)


def is_green_choice(f):
    """The choice scene, the wipe over: its green reaches the right edge too (the
    wipe runs from left to right, and the choice boxes show before it ends)."""
    return (close_to(f.pixel(8, 8), BG[2]) and close_to(f.pixel(631, 240), BG[2])
            and close_to(f.pixel(176, 280), CHOICE_LEFT) and close_to(f.pixel(464, 280), CHOICE_RIGHT))


def save_file_time(game):
    path = os.path.join(game, "save", "velk_s001.bin")
    return os.stat(path).st_mtime_ns if os.path.exists(path) else None


def press_until(s, key, what, done, tries=3):
    """Presses a key (or clicks, for key None) until the log shows its effect: a
    press can land while the game thread is not yet reading keys, and the first
    click into a window only gives it the pointer."""
    for _ in range(tries):
        if key is None:
            s.click()
        else:
            s.key(key)
        try:
            return wait_for(what, done, TIMEOUT / tries)
        except Failure:
            if s.velk.poll() is not None:
                raise Failure(f"velk ended (status {s.velk.returncode}) while waiting for {what}")
    raise Failure(f"timed out waiting for {what}")


def play_scenes(velk, game, work, wave):
    conf = os.path.join(work, "alsoft.conf")
    with open(conf, "w") as f:
        f.write(f"[general]\ndrivers = wave\nfrequency = 48000\nchannels = stereo\n[wave]\nfile = {wave}\n")
    s = start(velk, game, work, extra_env={"ALSOFT_DRIVERS": "wave", "ALSOFT_CONF": conf})
    try:
        s.move(8, 8)
        title = lambda f: (close_to(f.pixel(8, 8), BG[1]) and close_to(f.pixel(212, 84), YELLOW)
                           and close_to(f.pixel(430, 80), HALF_YELLOW)
                           and close_to(f.pixel(*BUTTON_SAMPLE), BUTTON))
        number, first = s.wait_frame("the title screen faded in (background, title, button)", title, 0)
        check_fade_in(s, number)
        check_labels(first, ["the title's name", "the button's label"], "the title")
        s.wait_frame("the star group to move", lambda f: star_columns(f) and star_columns(f) != star_columns(first),
                     number)
        # Clicking beside the button changes nothing; the button lights up under the pointer.
        s.move(100, 440)
        s.click()
        mark = s.mark()
        s.move(*BUTTON_CENTRE)
        s.wait_frame("the lit button under the pointer",
                     lambda f: close_to(f.pixel(*BUTTON_SAMPLE), BUTTON_LIT) and close_to(f.pixel(8, 8), BG[1]),
                     mark)
        # The mark before the input: the wipe may have begun by the time the
        # click's command returns, and its first frame must come after the mark.
        mark = s.mark()
        s.click()
        number, choice = s.wait_frame("scene 2, the choice, after the click", is_green_choice, mark)
        check_wipe(s, mark, number)
        check_labels(choice, ["the left choice's label", "the right choice's label"], "the choice")
        s.move(8, 8)
        s.key("F5")
        wait_for("the save (F5)", lambda: s.logged("demo: saved"))
        mark = s.mark()
        s.key("Right")
        red = lambda f: close_to(f.pixel(8, 8), BG[3]) and close_to(f.pixel(320, 182), BLOCK)
        scene3 = lambda f: red(f) and close_to(f.pixel(620, 470), MESSAGE_WINDOW)
        number, _ = s.wait_frame("scene 3 after the movie (red, block, message window)", scene3, mark)
        s.find_dumped("the movie's test pattern", lambda f: pattern_colours(f) >= 4, mark, number)
        # From the scene's first frame: the newest one when it was found may come
        # late in the line's typing on a busy machine.
        check_typing(s, first_frame(s, scene3, mark, number))
        # F5 while the line waits for its click: a second save is written.
        before = save_file_time(game)
        s.key("F5")
        wait_for("the save while the line waits (F5)",
                 lambda: s.logged("demo: saved", 2) and save_file_time(game) != before)
        mark = s.mark()
        saved = s.wait_frame("the waiting line after the save", lambda f: red(f) and ink(f) > 0, mark)[1]
        s.click()
        mark = s.mark()
        s.wait_frame("the message window emptied by the click", lambda f: red(f) and ink(f) == 0, mark)
        wait_for("the click that ends the line", lambda: s.logged("demo: read"))
        s.key("space")
        mark = s.mark()
        s.wait_frame("the title again after Space", lambda f: close_to(f.pixel(8, 8), BG[1]), mark)
        s.key("Escape")
        status = s.exit_status()
        if status != 0:
            raise Failure(f"Escape: velk exited with status {status}")
    finally:
        s.stop()
    check_sound(wave, s.log_text())
    return saved


def load_save(velk, game, work, saved):
    s = start(velk, game, work, name="frames2")
    try:
        s.wait_frame("the title", lambda f: close_to(f.pixel(*BUTTON_SAMPLE), BUTTON), 0)
        s.key("F9")
        mark = s.mark()
        points = [(8, 8), (320, 182), (620, 470), (176, 280), (464, 280), (600, 40)]
        same = lambda f: (all(close_to(f.pixel(x, y), saved.pixel(x, y)) for x, y in points)
                          and abs(ink(f) - ink(saved)) <= ink(saved) // 10)
        s.wait_frame("the saved message scene loaded from the title (F9)",
                     lambda f: close_to(f.pixel(8, 8), BG[3]) and same(f), mark)
        # The loaded game goes on: the line that waited takes its click.
        s.move(320, 240)
        press_until(s, None, "the click that ends the loaded line", lambda: s.logged("demo: read"))
        s.key("Escape")
        status = s.exit_status()
        if status != 0:
            raise Failure(f"Escape after the load: velk exited with status {status}")
    finally:
        s.stop()


# [Sound] OpenAL Soft's wave file: WAVE_FORMAT_EXTENSIBLE, 16-bit integers or
# 32-bit floats; read back as the left channel on a 16-bit scale.
def read_wave(path):
    with open(path, "rb") as f:
        data = f.read()
    pos, rate, channels, bits, is_float, samples = 12, 48000, 2, 16, False, None
    while pos + 8 <= len(data):
        kind, length = struct.unpack("<4sI", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"fmt ":
            tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", body[:16])
            if tag == 0xFFFE and len(body) >= 26:
                tag = struct.unpack("<H", body[24:26])[0]
            is_float = tag == 3
        elif kind == b"data":
            if bits == 16:
                samples = list(array.array("h", body[:len(body) // 2 * 2]))
            elif bits == 32 and is_float:
                samples = [x * 32768 for x in array.array("f", body[:len(body) // 4 * 4])]
            elif bits == 32:
                samples = [x / 65536 for x in array.array("i", body[:len(body) // 4 * 4])]
            else:
                raise Failure(f"wave capture: {bits}-bit samples")
        pos += 8 + length + (length & 1)
    if samples is None:
        raise Failure("wave capture: no data")
    return rate, samples[0::channels]


def tone_level(samples, rate, start, length, frequency):
    """Goertzel: the amplitude of `frequency` in samples[start:start+length], 0..32768."""
    coeff = 2 * math.cos(2 * math.pi * frequency / rate)
    s1 = s2 = 0.0
    for x in samples[start:start + length]:
        s1, s2 = x + coeff * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    return 2 * math.sqrt(max(power, 0.0)) / length


def tone_track(samples, rate, frequency):
    """Running sums of samples[n] * e^(-i w n): the DFT term at `frequency` of any
    stretch samples[a:b] is track[b] - track[a]."""
    turn = complex(math.cos(2 * math.pi * frequency / rate), -math.sin(2 * math.pi * frequency / rate))
    phasor, total, track = 1 + 0j, 0j, [0j]
    for x in samples:
        total += x * phasor
        phasor *= turn
        track.append(total)
    return track


def sound_holes(samples, rate):
    """Runs of digital silence (1 ms or more) with the same tone (the music's
    440 Hz or the movie's 660 Hz) on both sides: holes inside a sound, where
    the output had nothing to play. The places (seconds) and lengths (ms)."""
    least, side = rate // 1000, rate // 50  # 1 ms; 20 ms looked at on each side
    holes, run = [], 0
    for i, x in enumerate(samples):
        if -2 <= x <= 2:
            run += 1
            continue
        if run >= least and i - run >= side and i + side <= len(samples):
            start = i - run
            for frequency in (440, 660):
                if (tone_level(samples, rate, start - side, side, frequency) > 1000
                        and tone_level(samples, rate, i, side, frequency) > 1000):
                    holes.append((start / rate, 1000 * run / rate))
                    break
        run = 0
    return holes


def logged_underruns(log):
    """The count of velk's exit line "audio output underruns: N" (0 without one)."""
    found = re.findall(r"audio output underruns: (\d+)", log)
    return int(found[-1]) if found else 0


def check_sound(wave, log):
    if not os.path.exists(wave):
        raise Failure("the wave driver wrote no file")
    rate, left = read_wave(wave)
    holes = sound_holes(left, rate)
    counted = logged_underruns(log)
    if len(holes) > counted:
        where = ", ".join(f"{ms:.0f} ms at {at:.3f} s" for at, ms in holes[:8])
        raise Failure(f"{len(holes)} holes of silence inside the sound ({where}), {counted} underruns logged")
    if holes:
        print(f"note: {len(holes)} holes in the sound, each counted as an underrun (a busy machine)")
    window = rate // 20  # 50 ms
    levels = {f: [tone_level(left, rate, i, window, f) for i in range(0, len(left) - window, window)]
              for f in (440, 660, 1000)}
    for frequency, what in ((440, "the music's tone"), (660, "the movie's tone"), (1000, "the click")):
        if max(levels[frequency], default=0) < 1000:
            raise Failure(f"the sound holds no {what} ({frequency} Hz); peak {max(levels[frequency], default=0):.0f}")
    # The click starts sharply: a window without it right before one with it. The
    # two windows slide together in 1 ms steps, so wherever the click falls one
    # pair meets its start (fixed windows put most clicks across two of them).
    track = tone_track(left, rate, 1000)
    level = lambda s: 2 * abs(track[s + window] - track[s]) / window
    step = rate // 1000
    if not any(level(s - window) < 300 and level(s) > 1000 for s in range(window, len(left) - window, step)):
        raise Failure("no click onset in the sound")
    tail_samples = left[-rate // 2:]
    peak = max((abs(x) for x in tail_samples), default=0)
    if peak > 64:
        raise Failure(f"the sound is not silent after the music's fade-out (peak {peak} in the last 0.5 s)")


def escape_while_typing(velk, game, work):
    s = start(velk, game, work, need_frames=False, name="frames3")
    try:
        wait_for("the title", lambda: s.logged("demo: scene: Int(1)"))
        press_until(s, "Return", "the choice after Enter", lambda: s.logged("demo: scene: Int(2)"))
        press_until(s, "Left", "the line typing after Left", lambda: s.logged("demo: typing"))
        s.key("Escape")
        status = s.exit_status()
        if status != 0:
            raise Failure(f"Escape while the line types: velk exited with status {status}")
        log = s.log_text()
        if "demo: typed" in log or "demo: bye" not in log:
            raise Failure("Escape was not taken while the line typed (the log says it typed out, or no goodbye)")
    finally:
        s.stop()


def escape_during_movie(velk, game, work):
    s = start(velk, game, work, need_frames=False, name="frames4")
    try:
        wait_for("the title", lambda: s.logged("demo: scene: Int(1)"))
        press_until(s, "Return", "the choice after Enter", lambda: s.logged("demo: scene: Int(2)"))
        press_until(s, "Right", "the movie after Right", lambda: s.logged("demo: movie: Int(1)"))
        s.key("Escape")
        status = s.exit_status()
        if status != 0:
            raise Failure(f"Escape during the movie: velk exited with status {status}")
        log = s.log_text()
        if "demo: movie: Int(0)" in log or "demo: bye" not in log:
            raise Failure("Escape was not taken during the movie (the log says it played out, or no goodbye)")
    finally:
        s.stop()


def close_button(velk, game, work):
    # Its own frame folder: the next run must not find this run's frames under its numbers.
    s = start(velk, game, work, need_frames=False, name="frames0")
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
    work = tempfile.mkdtemp(prefix="velk-e2e-")
    copy = os.path.join(work, "game")
    shutil.copytree(game, copy, ignore=shutil.ignore_patterns("save"))
    saved = []
    runs = (("end with the window's close button", lambda: close_button(velk, copy, work)),
            ("play the demo with its sound, save twice, end with Escape",
             lambda: saved.append(play_scenes(velk, copy, work, os.path.join(work, "sound.wav")))),
            ("load the save from the title in a second run", lambda: load_save(velk, copy, work, saved[0])),
            ("end with Escape while the line types", lambda: escape_while_typing(velk, copy, work)),
            ("end with Escape during the movie", lambda: escape_during_movie(velk, copy, work)))
    for name, run in runs:
        if name.startswith("load") and not saved:
            continue
        try:
            run()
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
