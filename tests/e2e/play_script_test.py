#!/usr/bin/env python3
"""scripts/play.sh: it writes only into a folder of its own, and it ends
cleanly in every phase, however it is ended.

usage: play_script_test.py BUILD_DIR
VELK_PLAY_TEST_REPEAT=N runs the Ctrl-C and the SIGTERM into a silent build
step N times each (default 2).
Exit status: 0 pass, 1 fail, 77 skipped (no Xvfb/xdotool: the folders play.sh
must refuse are still checked; the reason is printed).

A folder of the user's (a file in it, or a file in place of a folder, or the
working folder) is refused at once, before any package check or build, with a
message that names it, and stays byte for byte as it was. An empty folder is
taken: play.sh marks it and plays (the test waits for the first frame and the
title's stage line, then stops it with Ctrl-C, SIGINT to its process group:
play.sh ends with 130, velk first and by that signal, then Xvfb, and no
process or temporary file is left; a SIGTERM to play.sh alone is passed on to
velk the same way, and play.sh ends with 143).
The same folder, once play.sh's, is taken again: what the earlier run wrote is
replaced and a file the user put there stays. With a DISPLAY that no X server
answers, play.sh says so and plays headless all the same.

Then play.sh is ended in each phase: the package check and the build (stood
in for by play.sh's VELK_PLAY_DEPS_COMMAND and VELK_PLAY_BUILD_COMMAND with
commands that write as they go and start a child that would outlive them),
Xvfb's start (a stand-in first in PATH holds it), the wait for velk's window
(velk runs, the title is not there yet) and the play; and by Ctrl-C, a
SIGTERM, the reader of its output pipe gone and its terminal closed. Each
time: the status (130, 143, 141, 129), play.sh's line where its output can
still be seen, velk ended by that signal when it ran, and no process (found
by a mark in their environment, so that one left by its parent or in a
session of its own is found too) and no temporary file left once play.sh
has ended. A silent build step (its one line read, its pipe held open and
empty by a child that ignores SIGINT) is ended the same ways, the Ctrl-C and
the SIGTERM several times: the line (or, with the pipe closed, the end) must
come within a second. play.sh killed with SIGKILL in its build, the build
living on, leaves no lock: a second play.sh on the same folders builds and
plays. Locks held by what a play.sh that has ended left are taken over with
one line each. A display held by another program for 13 s is waited for,
with one line at 3 s, and played in. Three play.sh on one build folder: the
second and third wait for the first's build; the third, on the first's
default folder for the frames, is then refused with one line. The plays use
the build as it is (VELK_PLAY_PREBUILT=1, or a build folder of links to it
with stand-in builds), so no package check, configure or build runs here;
three run at a time. And
play.sh itself is read for command substitutions once its traps are set: a
Ctrl-C that lands in one (a narrow race, met once in CI) ends
it with 2 instead of 130.
"""
import concurrent.futures
import fcntl
import hashlib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

SKIP = 77
TIMEOUT = 120.0
# How soon an ending that lands while nothing is written must show: its line,
# or play.sh's end where its output is gone.
SOON = 1.0
# How many times the Ctrl-C and the SIGTERM into a silent build step run
# (VELK_PLAY_TEST_REPEAT; 20 for a check by hand).
REPEAT = max(1, int(os.environ.get("VELK_PLAY_TEST_REPEAT", "2")))
# How many times each refused folder is tried.
REFUSALS = 20
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLAY = os.path.join(ROOT, "scripts", "play.sh")


class Failure(Exception):
    pass


def snapshot(path):
    """Every name below `path` with its kind, mode and content hash."""
    if not os.path.isdir(path):
        with open(path, "rb") as f:
            return {".": ("file", os.stat(path).st_mode, hashlib.sha256(f.read()).hexdigest())}
    seen = {}
    for top, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(top, name)
            rel = os.path.relpath(full, path)
            st = os.lstat(full)
            if os.path.isdir(full):
                seen[rel] = ("dir", st.st_mode, None)
            else:
                with open(full, "rb") as f:
                    seen[rel] = ("file", st.st_mode, hashlib.sha256(f.read()).hexdigest())
    return seen


def play_env(build, display=None):
    """The environment of a headless play; `display`, when given, is a DISPLAY
    that does not answer."""
    env = dict(os.environ, VELK_BUILD_DIR=build, VELK_PLAY_PREBUILT="1")
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    if display:
        env["DISPLAY"] = display
    # Under AddressSanitizer the GL driver's leaks at exit are not velk's.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return env


def check_refused(build, work):
    """play.sh with a folder that is not its own: refused, nothing touched."""
    user = os.path.join(work, "user")
    os.makedirs(os.path.join(user, "sub"))
    with open(os.path.join(user, "notes.txt"), "w") as f:
        f.write("keep me\n")
    with open(os.path.join(user, "sub", "frame_00010.png"), "wb") as f:
        f.write(b"\x89PNG not really")
    hidden = os.path.join(work, "hidden")
    os.makedirs(hidden)
    open(os.path.join(hidden, ".keep"), "w").close()
    a_file = os.path.join(work, "a_file")
    with open(a_file, "w") as f:
        f.write("not a folder\n")
    under_file = os.path.join(a_file, "frames")
    cases = (("a folder with the user's files", user, work, user, "is not empty and was not made by play.sh"),
             ("a folder with a hidden file only", hidden, work, hidden, "is not empty and was not made by play.sh"),
             ("a file in place of a folder", a_file, work, a_file, "is not a folder"),
             ("a folder that cannot be made (a file in its path)", under_file, work, a_file, "cannot be made"),
             ("the working folder", ".", user, user, "is not empty and was not made by play.sh"))
    # The package check and the build would run (a build folder of its own,
    # which the refusal must not even make).
    unbuilt = os.path.join(work, "unbuilt")
    env = dict(play_env(build), VELK_BUILD_DIR=unbuilt, VELK_PLAY_PREBUILT="", VELK_PLAY_DEPS_COMMAND="false")
    # Each refusal is run again and again: play.sh ends the children it has
    # just started (the watch on its output pipe) within milliseconds of
    # their start, where a child that has not yet started its command still
    # holds play.sh's traps.
    for name, arg, cwd, watched, why in cases:
        before = snapshot(watched)
        slowest = 0.0
        for _ in range(REFUSALS):
            start = time.monotonic()
            run = subprocess.run(["bash", PLAY, arg], cwd=cwd, env=env, capture_output=True, text=True,
                                 timeout=TIMEOUT)
            took = time.monotonic() - start
            slowest = max(slowest, took)
            if run.returncode != 1:
                raise Failure(f"{name}: status {run.returncode}, not 1; output: {run.stdout}{run.stderr}")
            if f"play.sh: {arg} {why}" not in run.stderr:
                raise Failure(f"{name}: no \"{arg} {why}\" in: {run.stderr}")
            if "checking the packages" in run.stdout or "building" in run.stdout or os.path.exists(unbuilt):
                raise Failure(f"{name}: went on before refusing: {run.stdout}")
            if len(run.stderr.splitlines()) != 1:
                raise Failure(f"{name}: not one line: {run.stderr}")
            if took > 10.0:  # at once; a busy machine (load 50) has taken 7 s
                raise Failure(f"{name}: refused only after {took:.1f} s")
            if snapshot(watched) != before:
                raise Failure(f"{name}: {watched} changed")
        print(f"PASS: refused {name} {REFUSALS} times (the slowest {slowest:.2f} s)")


class Play:
    """play.sh on `frames`, its output (stdout and stderr) on a pipe or, with
    `terminal`, on a terminal of its own, and its processes found by a mark in
    their environment (Xvfb, in a session of its own, and the stand-ins'
    children included)."""

    def __init__(self, build, work, frames, env=None, display=None, terminal=False):
        """`frames` None: play.sh is given no DIR."""
        self.tmp = tempfile.mkdtemp(prefix="tmp-", dir=work)
        self.mark = f"VELK_PLAY_TEST_RUN={uuid.uuid4().hex}".encode()
        name, value = self.mark.decode().split("=")
        run_env = dict(play_env(build, display), TMPDIR=self.tmp, **{name: value}, **(env or {}))
        args = [] if frames is None else [frames]
        self.out = b""
        self.fd = None
        if terminal:
            # A session of its own with the terminal as its controlling one,
            # as a login shell's (setsid runs play.sh in its own process).
            self.fd, tty = os.openpty()
            self.proc = subprocess.Popen(["setsid", "--ctty", "bash", PLAY, *args], env=run_env, stdin=tty,
                                         stdout=tty, stderr=tty)
            os.close(tty)
        else:
            self.fd, pipe = os.pipe()
            self.proc = subprocess.Popen(["bash", PLAY, *args], env=run_env, stdin=subprocess.DEVNULL, stdout=pipe,
                                         stderr=pipe, start_new_session=True)
            os.close(pipe)

    @property
    def text(self):
        return self.out.decode(errors="replace").replace("\r\n", "\n")

    def read(self, seconds):
        """What play.sh wrote within `seconds`; False at the end of its output."""
        if self.fd is None:
            return False
        ready, _, _ = select.select([self.fd], [], [], seconds)
        if not ready:
            return True
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:  # a terminal's end, once every writer is gone
            chunk = b""
        self.out += chunk
        return bool(chunk)

    def wait_for(self, what, reached):
        end = time.monotonic() + TIMEOUT
        while not reached():
            if self.proc.poll() is not None or time.monotonic() > end:
                self.read(0.5)
                raise Failure(f"play.sh did not reach {what}: {self.text}")
            self.read(0.05)

    def processes(self):
        """The marked processes still running: {pid: name}."""
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    env = f.read().split(b"\0")
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if self.mark in env and stat.rsplit(")", 1)[1].split()[0] != "Z":
                found[int(entry)] = stat[stat.index("(") + 1:stat.rindex(")")]
        return found

    def close(self):
        os.close(self.fd)
        self.fd = None

    def kill(self):
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        if self.fd is not None:
            self.close()


# How play.sh is ended: Ctrl-C (SIGINT to its process group, as a terminal
# sends it), a SIGTERM to play.sh alone, the reader of its output pipe gone
# (as in play.sh | head), its terminal closed (a hang-up: SIGHUP, and every
# write fails). Its status, and the signal velk is ended by.
ENDINGS = {
    "Ctrl-C": (130, "SIGINT"),
    "SIGTERM": (143, "SIGTERM"),
    "a closed pipe": (141, None),
    "a closed terminal": (129, None),
}


def end_play(play, ending, velk_ran, go_on=None, within=None):
    """Ends `play` as `ending` says; `go_on`, once its output is gone, lets the
    phase go on to play.sh's next line. play.sh must end with the status of
    that ending, say so where its output can still be seen (and how velk ended,
    if it ran), and leave no process and no temporary file; with `within`, its
    line must come (where it has none, play.sh must have ended) within that
    many seconds of the ending. Its output."""
    status, name = ENDINGS[ending]
    start = time.monotonic()
    if ending == "Ctrl-C":
        os.killpg(play.proc.pid, signal.SIGINT)
    elif ending == "SIGTERM":
        play.proc.send_signal(signal.SIGTERM)
    elif ending == "a closed pipe":
        play.close()
    else:
        # The terminal's other end closed: the kernel hangs it up.
        play.close()
    if go_on:
        go_on()
    if within is not None:
        said = f"play.sh: interrupted ({name})" if name else None
        while time.monotonic() < start + TIMEOUT:
            if (said in play.text) if said else play.proc.poll() is not None:
                break
            if not play.read(0.01):
                time.sleep(0.01)
        took = play.ending_took = time.monotonic() - start
        if took > within:
            what = "its line came" if said else "play.sh ended"
            raise Failure(f"{ending}: {what} {took:.2f} s after it, not within {within:.0f} s: {play.text}")
    try:
        play.proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Failure(f"{ending}: play.sh still runs after {TIMEOUT:.0f} s: {play.text}")
    # What it said, up to the end of its output (all its writers are gone, or
    # a left process is reported below).
    end = time.monotonic() + 2
    while time.monotonic() < end and play.read(0.1):
        pass
    text = play.text
    if play.proc.returncode != status:
        raise Failure(f"{ending}: play.sh ended with status {play.proc.returncode}, not {status}: {text}")
    if "timed out" in text:
        raise Failure(f"{ending}: play.sh said it timed out: {text}")
    if name:
        if f"play.sh: interrupted ({name})" not in text:
            raise Failure(f"{ending}: no \"interrupted ({name})\" line: {text}")
        if velk_ran and f"play.sh: velk was ended by {name};" not in text:
            raise Failure(f"{ending}: no \"velk was ended by {name}\" line: {text}")
    # play.sh waits for all it ends: nothing of it may outlive it (a second's
    # grace for a busy machine).
    end = time.monotonic() + 1
    while play.processes() and time.monotonic() < end:
        time.sleep(0.05)
    if play.processes():
        raise Failure(f"{ending}: processes left after play.sh ended: {play.processes()}; {text}")
    if os.listdir(play.tmp):
        raise Failure(f"{ending}: temporary files left: {os.listdir(play.tmp)}")
    os.rmdir(play.tmp)
    return text


def play_until_title(build, work, frames, ending, display=None):
    """play.sh on `frames` until the title's first frame, then ended as `ending`
    says (see end_play). Its output."""
    play = Play(build, work, frames, display=display)
    try:
        play.wait_for("the title", lambda: "play.sh: the title fades in" in play.text)
        if not re.search(r"on Xvfb \((:\d+)\)", play.text):
            raise Failure(f"no Xvfb display named: {play.text}")
        return end_play(play, ending, velk_ran=True)
    finally:
        play.kill()


def frames_in(folder):
    return sorted(n for n in os.listdir(folder) if re.fullmatch(r"frame_\d+\.png", n))


def check_folders(build, work):
    """An empty folder, then play.sh's own folder again; the play's Ctrl-C and
    SIGTERM rows of check_phases' table."""
    frames = os.path.join(work, "empty")
    os.makedirs(frames)
    play_until_title(build, work, frames, "Ctrl-C")
    if not os.path.isfile(os.path.join(frames, ".velk-play")):
        raise Failure("the empty folder was not marked as play.sh's")
    if not frames_in(frames) or not os.path.isfile(os.path.join(frames, "velk.log")):
        raise Failure(f"no frames or log in the empty folder: {os.listdir(frames)}")
    said = ["PASS: played into an empty folder; Ctrl-C ended velk, then play.sh with 130, nothing left"]

    # Its own folder again: the earlier run's files go, the user's stay.
    with open(os.path.join(frames, "notes.txt"), "w") as f:
        f.write("mine\n")
    with open(os.path.join(frames, "frame_99990.png"), "wb") as f:
        f.write(b"from an earlier run")
    play_until_title(build, work, frames, "SIGTERM")
    if os.path.exists(os.path.join(frames, "frame_99990.png")):
        raise Failure("an earlier run's frame was left in play.sh's folder")
    with open(os.path.join(frames, "notes.txt")) as f:
        if f.read() != "mine\n":
            raise Failure("the user's file in play.sh's folder changed")
    if not frames_in(frames):
        raise Failure("no frames in play.sh's own folder")
    return said + ["PASS: played into its own folder again; SIGTERM ended velk, then play.sh with 143, nothing left"]


def check_silent_display(build, work):
    """A DISPLAY that nobody answers: play.sh says so and plays on an Xvfb of
    its own; the play's closed pipe row of check_phases' table."""
    if shutil.which("xdpyinfo") is None:
        return ["SKIP: a DISPLAY that does not answer: xdpyinfo is not installed (scripts/install-deps.sh installs it)"]
    silent = silent_display()
    text = play_until_title(build, work, os.path.join(work, "silent"), "a closed pipe", silent)
    said = f"play.sh: the display {silent} does not answer, so the demo plays headless on an Xvfb of its own"
    if said not in text:
        raise Failure(f"no \"{said}\" in: {text}")
    return [f"PASS: played headless with DISPLAY={silent}, which does not answer; its closed pipe ended it with 141"]


class Xvfb:
    """An X server of the test's own, on the display number it picks."""

    def __init__(self):
        read, write = os.pipe()
        # -noreset: a server that resets when its last client leaves could drop
        # a client that connected meanwhile (a grab's end).
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten",
                                      "tcp", "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        end = time.monotonic() + TIMEOUT
        while not number.endswith(b"\n") and time.monotonic() < end:
            if not select.select([read], [], [], 1)[0]:
                continue
            chunk = os.read(read, 64)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip().isdigit():
            self.close()
            raise Failure("Xvfb named no display")
        self.display = ":" + number.decode().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait()


# Holds the X server of display argv[1] to itself for argv[2] seconds (as a
# screen grabber does), through Xlib: "grabbed" once it holds it.
GRABBER = """
import ctypes, sys, time
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
for call in (x.XGrabServer, x.XUngrabServer, x.XCloseDisplay):
    call.argtypes = [ctypes.c_void_p]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
display = x.XOpenDisplay(sys.argv[1].encode())
if not display:
    sys.exit(1)
x.XGrabServer(display)
x.XSync(display, 0)
print("grabbed", flush=True)
time.sleep(float(sys.argv[2]))
x.XUngrabServer(display)
x.XCloseDisplay(display)
"""


def check_window(build, work, grab=0):
    """A display that answers: play.sh runs velk in its place in a window. It
    leaves nothing in TMPDIR, while the window is open nor after; Escape ends
    the game, and its status is velk's. With `grab`, the display is held by
    another program for that many seconds when play.sh starts: play.sh waits
    for it as velk does (up to 20 s), saying so at 3 s, and plays in it."""
    if shutil.which("xdpyinfo") is None:
        return ["SKIP: the play in a window: xdpyinfo is not installed (scripts/install-deps.sh installs it)"]
    server = Xvfb()
    grabber = None
    play = None
    try:
        if grab:
            grabber = subprocess.Popen([sys.executable, "-c", GRABBER, server.display, str(grab)],
                                       stdout=subprocess.PIPE, text=True)
            if grabber.stdout.readline().strip() != "grabbed":
                raise Failure(f"the display {server.display} could not be grabbed")
        play = Play(build, work, None, display=server.display)
        play.wait_for("the window", lambda: "play.sh: playing the demo in a window" in play.text)
        if grab:
            said = (f"play.sh: the X display {server.display} took the connection but has not answered in 3 s (a busy"
                    f" server, or a program holding it); play.sh waits for it as velk does, up to 20 s")
            if said not in play.text or "does not answer" in play.text or play.text.count(said) != 1:
                raise Failure(f"a display grabbed {grab} s: not the one line at 3 s: {play.text}")
            if grabber.wait(timeout=TIMEOUT) != 0:
                raise Failure(f"the grabber ended with {grabber.returncode}")
        end = time.monotonic() + TIMEOUT
        window = ""
        while not window:
            if play.proc.poll() is not None or time.monotonic() > end:
                while play.read(0.5):
                    pass
                raise Failure(f"no velk window on {server.display} (status {play.proc.poll()}): {play.text}")
            search = subprocess.run(["xdotool", "search", "--name", "velk demo"], capture_output=True, text=True,
                                    env=dict(os.environ, DISPLAY=server.display))
            window = search.stdout.split("\n")[0].strip()
            play.read(0.1)
        if os.listdir(play.tmp):
            raise Failure(f"temporary files while the window is open: {os.listdir(play.tmp)}")
        subprocess.run(["xdotool", "key", "--window", window, "Escape"], check=True,
                       env=dict(os.environ, DISPLAY=server.display))
        try:
            play.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure(f"Escape did not end the game: {play.text}") from None
        if play.proc.returncode != 0:
            raise Failure(f"velk in a window ended with {play.proc.returncode}: {play.text}")
        if os.listdir(play.tmp):
            raise Failure(f"temporary files left: {os.listdir(play.tmp)}")
        if play.processes():
            raise Failure(f"processes left: {play.processes()}")
    finally:
        if play:
            play.kill()
        if grabber:
            grabber.kill()
            grabber.wait()
        server.close()
    if grab:
        return [f"PASS: a display grabbed {grab} s: play.sh said so at 3 s, waited, and played in a window"]
    return ["PASS: played in a window (Escape ended it, status 0), no temporary file while it ran or after"]


def check_same_folder(build, work):
    """A second play.sh into the folder one is playing into: refused at once
    with one line naming the first, which plays on with its frames and log
    (before, the second deleted them and the first timed out on the second's
    log). The first then ends on a Ctrl-C as ever."""
    frames = os.path.join(work, "shared-frames")
    first = Play(build, work, frames)
    try:
        first.wait_for("the title", lambda: "play.sh: the title fades in" in first.text)
        before = frames_in(frames)
        second = subprocess.run(["bash", PLAY, frames], env=dict(play_env(build), TMPDIR=first.tmp),
                                capture_output=True, text=True, timeout=TIMEOUT)
        said = f"play.sh: another play.sh (pid {first.proc.pid}) is playing into {frames};"
        if second.returncode != 1 or said not in second.stderr or len(second.stderr.splitlines()) != 1:
            raise Failure(f"the second play.sh: status {second.returncode}, not 1 with \"{said}\" alone: "
                          f"{second.stdout}{second.stderr}")
        if second.stdout:
            raise Failure(f"the second play.sh went on: {second.stdout}")
        if not set(before) <= set(frames_in(frames)) or not os.path.isfile(os.path.join(frames, "velk.log")):
            raise Failure("the second play.sh removed the first's frames or log")
        first.wait_for("the Start button", lambda: "play.sh: the pointer on the Start button" in first.text)
        end_play(first, "Ctrl-C", velk_ran=True)
    finally:
        first.kill()
    return ["PASS: a second play.sh into the same folder was refused with one line; the first played on"]


def own_build(build, work, name):
    """A build folder of a test's own, holding links to `build`'s velk and demo
    game: play.sh's lock on it and its default folder for the frames (in it)
    are that test's alone."""
    folder = os.path.join(work, name)
    for path in (("player", "velk"), ("examples", "demo", "game")):
        os.makedirs(os.path.join(folder, *path[:-1]), exist_ok=True)
        os.symlink(os.path.join(build, *path), os.path.join(folder, *path))
    return folder


def check_build_wait(build, work, folder):
    """Three play.sh on one build folder, the first and the third with the
    default folder for the frames: the second and the third wait, saying so,
    while the first installs and builds (a stand-in build that ends once told
    to); then the second builds and plays too, and the third is told that the
    first plays into that folder and how to name another."""
    own = own_build(build, work, "build-wait")
    go = os.path.join(work, "build-wait-go")
    env = {"VELK_PLAY_PREBUILT": "", "VELK_PLAY_DEPS_COMMAND": "true", "PLAY_TEST_GO": go, "VELK_BUILD_DIR": own,
           "VELK_PLAY_BUILD_COMMAND": os.path.join(folder, "build-until-go")}
    first = Play(build, work, None, env)
    second = third = None
    try:
        first.wait_for("the build", lambda: "play.sh: building: " in first.text)
        second = Play(build, work, os.path.join(work, "second-frames"), env)
        third = Play(build, work, None, env)
        said = f"play.sh: another play.sh (pid {first.proc.pid}) is installing or building in {own}: waiting"
        for play in (second, third):
            play.wait_for("the wait", lambda play=play: said in play.text)
        # They wait: a second and a half on, neither has begun its own check.
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            second.read(0.05)
            third.read(0.05)
        for play in (second, third):
            if "checking the packages" in play.text or play.proc.poll() is not None:
                raise Failure(f"a play.sh on the same build folder did not wait: {play.text}")
        open(go, "w").close()
        for play in (first, second):
            play.wait_for("the title", lambda play=play: "play.sh: the title fades in" in play.text)
        try:
            third.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure(f"the third play.sh still runs: {third.text}") from None
        while third.read(0.1):
            pass
        refused = (f"play.sh: another play.sh (pid {first.proc.pid}) is playing into {own}/demo-frames; wait for it to "
                   f"end, or name another folder for the frames (scripts/play.sh DIR)")
        if third.proc.returncode != 1 or refused not in third.text or "checking the packages" in third.text:
            raise Failure(f"the third play.sh, on the first's folder: status {third.proc.returncode}, not 1 with "
                          f"\"{refused}\": {third.text}")
        for play in (first, second):
            end_play(play, "SIGTERM", velk_ran=True)
    finally:
        for play in (first, second, third):
            if play:
                play.kill()
    return ["PASS: two play.sh waited for the first's build on one build folder: one played, the one on the "
            "first's default folder for the frames was then told the first plays there"]


def check_killed_in_build(build, work, folder):
    """play.sh killed (SIGKILL) in its build, the build and its child living
    on: its locks end with it, so a second play.sh on the same folders goes
    straight on, builds and plays (before, the build's processes kept the
    locks, and the second was refused in the dead play.sh's name)."""
    own = own_build(build, work, "killed-build")
    frames = os.path.join(work, "killed-frames")
    go = os.path.join(work, "killed-go")
    env = {"VELK_PLAY_PREBUILT": "", "VELK_PLAY_DEPS_COMMAND": "true", "PLAY_TEST_GO": go, "VELK_BUILD_DIR": own,
           "VELK_PLAY_BUILD_COMMAND": os.path.join(folder, "build")}
    first = Play(build, work, frames, env)
    second = None
    try:
        first.wait_for("the build", lambda: "play.sh: building: " in first.text)
        # The build's child under way: on a busy machine its fork may not yet
        # have become sleep when the build's first line is shown.
        first.wait_for("the build's child", lambda: "sleep" in first.processes().values())
        first.proc.kill()
        first.proc.wait()
        if "sleep" not in first.processes().values():
            raise Failure(f"nothing of the killed play.sh's build lives on: {first.processes()}")
        open(go, "w").close()
        second = Play(build, work, frames, dict(env, VELK_PLAY_BUILD_COMMAND=os.path.join(folder, "build-until-go")))
        second.wait_for("the title", lambda: "play.sh: the title fades in" in second.text)
        if "another play.sh" in second.text or "takes it over" in second.text:
            raise Failure(f"the second play.sh met the killed one's locks: {second.text}")
        end_play(second, "SIGTERM", velk_ran=True)
    finally:
        first.kill()
        if second:
            second.kill()
    return ["PASS: play.sh killed in its build, its build living on: a second one on the same folders built and played"]


def locked(path):
    """Whether a lock is held on the file `path`."""
    with open(path, "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
    return False


def check_stale_locks(build, work, folder):
    """Locks whose holder is gone (a process left by a play.sh that has ended
    still holds them, as a build's compiler left by a play.sh of old would;
    the pid a lock file names has ended, or is another program's that does
    not hold it): play.sh takes each over with one line, builds and plays."""
    own = own_build(build, work, "stale-build")
    frames = os.path.join(work, "stale-frames")
    os.makedirs(frames)
    gone = subprocess.Popen(["true"])
    gone.wait()
    marker = os.path.join(frames, ".velk-play")
    with open(marker, "w") as f:
        f.write(f"made by velk's scripts/play.sh\nlast used by play.sh (pid {gone.pid})\n")
    # The build folder's names a pid taken again by another program (this
    # test's own), which does not hold the lock.
    build_lock = os.path.join(own, ".velk-play-build")
    with open(build_lock, "w") as f:
        f.write(f"{os.getpid()}\n")
    holder = subprocess.Popen(["flock", marker, "flock", build_lock, "sleep", "600"], start_new_session=True)
    play = None
    try:
        end = time.monotonic() + TIMEOUT
        while not (locked(marker) and locked(build_lock)):
            if holder.poll() is not None or time.monotonic() > end:
                raise Failure("the stand-in holder did not take the locks")
            time.sleep(0.05)
        go = os.path.join(work, "stale-go")
        open(go, "w").close()
        play = Play(build, work, frames, {"VELK_PLAY_PREBUILT": "", "VELK_PLAY_DEPS_COMMAND": "true",
                                          "PLAY_TEST_GO": go, "VELK_BUILD_DIR": own,
                                          "VELK_PLAY_BUILD_COMMAND": os.path.join(folder, "build-until-go")})
        play.wait_for("the title", lambda: "play.sh: the title fades in" in play.text)
        for where, pid in ((frames, gone.pid), (f"the build folder {own}", os.getpid())):
            said = (f"play.sh: the lock on {where} is held by a process left by a play.sh that has ended (pid "
                    f"{pid}): play.sh takes it over")
            if play.text.count(said) != 1:
                raise Failure(f"not one \"{said}\" line: {play.text}")
        if "another play.sh" in play.text:
            raise Failure(f"play.sh waited for or was refused by a holder that is gone: {play.text}")
        end_play(play, "SIGTERM", velk_ran=True)
    finally:
        if play:
            play.kill()
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()
    return ["PASS: locks held by what an ended play.sh left were taken over with one line each; it built and played"]


def stand_ins(work):
    """Stand-ins for the package check and the build (play.sh's own hooks),
    and for Xvfb (first in PATH): each starts a child that would outlive it,
    as apt-get's dpkg or ninja's compilers would, and the first two write as
    they go, so that a closed output reaches them. The Xvfb makes the file
    $PLAY_TEST_GO.xvfb, waits for $PLAY_TEST_GO, then is the real one. The
    xdotool (in capture/, first in PATH) holds play.sh while it reads a
    command's output, the window's size, the same way ($PLAY_TEST_GO.capture).
    build-until-go is a build that ends once $PLAY_TEST_GO is there;
    build-then-hold writes one line, makes $PLAY_TEST_GO.line and holds its
    output pipe open and silent, through a child that ignores SIGINT (a
    background job of sh), as a compiler server would. Their folder."""
    folder = os.path.join(work, "stand-ins")
    os.makedirs(os.path.join(folder, "capture"))
    hold = "  : >\"$PLAY_TEST_GO.{}\"\n  while [ ! -e \"$PLAY_TEST_GO\" ]; do sleep 0.05; done\n"
    scripts = {
        "deps": "sleep 600 &\nwhile :; do echo 'stand-in: checking the packages'; sleep 0.1; done\n",
        "build": "sleep 600 &\nstep=0\nwhile [ $step -lt 40 ]; do\n  step=$((step + 1))\n"
                 "  echo \"[$step/40] Building CXX object step$step.o\"\n  sleep 0.1\ndone\nwait\n",
        "build-until-go": "step=0\nwhile [ ! -e \"$PLAY_TEST_GO\" ]; do\n  step=$((step % 39 + 1))\n"
                          "  echo \"[$step/40] Building CXX object step$step.o\"\n  sleep 0.1\ndone\n"
                          "echo '[40/40] Linking CXX executable player/velk'\n",
        "build-then-hold": "sleep 600 &\necho '[1/40] Building CXX object step1.o'\n: >\"$PLAY_TEST_GO.line\"\n"
                           "exec sleep 600\n",
        "Xvfb": "sleep 600 &\n{\n" + hold.format("xvfb") + f"}}\nexec {shutil.which('Xvfb')} \"$@\"\n",
        os.path.join("capture", "xdotool"): "if [ \"$1\" = getwindowgeometry ]; then\n  sleep 600 &\n"
                                            + hold.format("capture") + f"fi\nexec {shutil.which('xdotool')} \"$@\"\n",
    }
    for name, body in scripts.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
    return folder


def check_phases(build, work, folder):
    """play.sh ended in each phase by each ending (the play's Ctrl-C, SIGTERM
    and closed pipe are check_folders' and check_silent_display's runs): a
    check for each case."""
    # (A build folder of each run's own: one play.sh at a time builds in one.)
    hooks = {"VELK_PLAY_PREBUILT": "", "VELK_PLAY_DEPS_COMMAND": os.path.join(folder, "deps"),
             "VELK_PLAY_BUILD_COMMAND": os.path.join(folder, "build"), "VELK_BUILD_DIR": "{run}/build"}
    silent = dict(hooks, VELK_PLAY_DEPS_COMMAND="true", VELK_PLAY_BUILD_COMMAND=os.path.join(folder, "build-then-hold"))
    xvfb = {"PATH": folder + os.pathsep + os.environ.get("PATH", "")}
    capture = {"PATH": os.path.join(folder, "capture") + os.pathsep + os.environ.get("PATH", "")}

    def velk_runs(play, go):
        return "on Xvfb (" in play.text and "velk" in play.processes().values()

    # phase: (environment, what shows it is reached, whether velk runs)
    phases = {
        "the package check": (hooks, lambda play, go: "stand-in: checking the packages" in play.text, False),
        "the build": (dict(hooks, VELK_PLAY_DEPS_COMMAND="true"),
                      lambda play, go: "play.sh: building: " in play.text, False),
        "Xvfb's start": (xvfb, lambda play, go: os.path.exists(go + ".xvfb"), False),
        "the wait for velk's window": ({}, velk_runs, True),
        "the play": ({}, lambda play, go: "play.sh: the title fades in" in play.text, True),
        # A trap that ran while play.sh read a command's output printed into
        # the file it reads it from, and the line was never seen.
        "the read of a command's output": (capture, lambda play, go: os.path.exists(go + ".capture"), True),
        # The build's pipe empty (its one line read and shown) and held open by
        # a child that ignores SIGINT: the ending lands while nothing comes, and
        # must be seen within a second (before, a Ctrl-C there could wait for
        # good, a SIGTERM until the next line, and a closed pipe until the next
        # tenth of the build).
        "a silent build step": (silent,
                                lambda play, go: os.path.exists(go + ".line") and "play.sh: building: 1 of 40" in
                                play.text, False),
    }
    cases = [(phase, ending) for phase in phases for ending in ENDINGS
             if phase != "the play" or ending == "a closed terminal"]
    cases += [("a silent build step", ending) for ending in ("Ctrl-C", "SIGTERM") for _ in range(REPEAT - 1)]

    def check(number, phase, ending):
        env, reached, velk_ran = phases[phase]
        within = SOON if phase == "a silent build step" and ending != "a closed terminal" else None
        run_dir = os.path.join(work, f"phase-{number}")
        os.makedirs(run_dir)
        go = os.path.join(run_dir, "go")
        start = time.monotonic()
        env = {name: value.format(run=run_dir) for name, value in env.items()}
        play = Play(build, run_dir, os.path.join(run_dir, "frames"), dict(env, PLAY_TEST_GO=go),
                    terminal=ending == "a closed terminal")
        try:
            play.wait_for(phase, lambda: reached(play, go))
            end_play(play, ending, velk_ran and ending in ("Ctrl-C", "SIGTERM"), go_on=lambda: open(go, "w").close(),
                     within=within)
        except Failure as failure:
            raise Failure(f"{ending} in {phase}: {failure}") from None
        finally:
            play.kill()
        soon = f", {'its line' if ENDINGS[ending][1] else 'its end'} {play.ending_took:.2f} s after it" if within else ""
        return [f"PASS: {ending} in {phase}: status {ENDINGS[ending][0]}{soon}, nothing left "
                f"({time.monotonic() - start:.1f} s)"]

    return [lambda n=n, phase=phase, ending=ending: check(n, phase, ending) for n, (phase, ending) in enumerate(cases)]


def check_no_command_substitution():
    """Once play.sh has set its traps, it runs no command substitution: a
    Ctrl-C that lands in one's subshell before bash has reset the traps there
    runs play.sh's trap in the subshell, which bash 5.2 fails to parse (it
    exits with 2), and the parent then ends with that 2 instead of 130. The
    race is too narrow for a play to meet it reliably, so the script itself is
    read: no $( that is not $((, and no backquote, outside comments."""
    with open(PLAY, encoding="utf-8") as f:
        lines = f.read().splitlines()
    # From the first trap on, the functions that run in a trap included.
    traps = next((i for i, line in enumerate(lines) if re.match(r"\s*trap\s", line)), None)
    if traps is None:
        raise Failure("play.sh sets no trap")
    found = []
    for number, line in enumerate(lines[traps:], traps + 1):
        code = re.sub(r"(^|\s)#.*$", "", line)
        if re.search(r"\$\((?!\()", code) or "`" in code:
            found.append(f"{number}: {line.strip()}")
    if found:
        raise Failure("command substitutions after play.sh's traps: " + "; ".join(found))
    return ["PASS: play.sh runs no command substitution once its traps are set"]


def silent_display():
    """A display number that no X server on this machine uses."""
    for number in range(577, 1000):
        if not any(os.path.exists(p) for p in (f"/tmp/.X11-unix/X{number}", f"/tmp/.X{number}-lock")):
            return f":{number}"
    raise Failure("no free display number between :577 and :999")


def main():
    build = os.path.abspath(sys.argv[1])
    # A test started where SIGINT is ignored (a background job of a script)
    # would pass that on to play.sh, which could then not be ended by Ctrl-C;
    # one started under nohup, SIGHUP, and a closed terminal would not end it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    work = tempfile.mkdtemp(prefix="velk-play-")
    try:
        print("\n".join(check_no_command_substitution()), flush=True)
        check_refused(build, work)
        for tool in ("Xvfb", "xdotool"):
            if shutil.which(tool) is None:
                print(f"SKIP: the plays: {tool} is not installed (scripts/install-deps.sh installs it)")
                return SKIP
        # Three plays at a time, each with its own folders and its own Xvfb.
        folder = stand_ins(work)
        checks = [lambda: check_folders(build, work), lambda: check_silent_display(build, work),
                  lambda: check_window(build, work), lambda: check_same_folder(build, work),
                  lambda: check_build_wait(build, work, folder), lambda: check_window(build, work, grab=13),
                  lambda: check_killed_in_build(build, work, folder), lambda: check_stale_locks(build, work, folder)]
        checks += check_phases(build, work, folder)
        failed = False
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            for done in [pool.submit(check) for check in checks]:
                try:
                    print("\n".join(done.result()), flush=True)
                except (Failure, subprocess.TimeoutExpired) as failure:
                    print(f"FAIL: {failure}", flush=True)
                    failed = True
        if failed:
            print(f"files kept in {work}")
            return 1
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAIL: {failure}; files kept in {work}")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
