#!/usr/bin/env python3
"""scripts/play.sh: it writes only into a folder of its own, and it ends
cleanly in every phase, however it is ended.

usage: play_script_test.py BUILD_DIR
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
has ended. The plays use the build as it is (VELK_PLAY_PREBUILT=1), so no
package check, configure or build runs here; three run at a time. And
play.sh itself is read for command substitutions once its traps are set: a
Ctrl-C that lands in one (a narrow race, met once in CI) ends
it with 2 instead of 130.
"""
import concurrent.futures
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
    cases = (("a folder with the user's files", user, work, user, "is not empty and was not made by play.sh"),
             ("a folder with a hidden file only", hidden, work, hidden, "is not empty and was not made by play.sh"),
             ("a file in place of a folder", a_file, work, a_file, "is not a folder"),
             ("the working folder", ".", user, user, "is not empty and was not made by play.sh"))
    for name, arg, cwd, watched, why in cases:
        before = snapshot(watched)
        start = time.monotonic()
        run = subprocess.run(["bash", PLAY, arg], cwd=cwd, env=play_env(build), capture_output=True, text=True,
                             timeout=TIMEOUT)
        took = time.monotonic() - start
        if run.returncode != 1:
            raise Failure(f"{name}: status {run.returncode}, not 1; output: {run.stdout}{run.stderr}")
        if f"play.sh: {arg} {why}" not in run.stderr:
            raise Failure(f"{name}: no \"{arg} {why}\" in: {run.stderr}")
        if "checking the packages" in run.stdout or "building" in run.stdout:
            raise Failure(f"{name}: went on before refusing: {run.stdout}")
        if snapshot(watched) != before:
            raise Failure(f"{name}: {watched} changed")
        print(f"PASS: refused {name} ({took:.1f} s)")


class Play:
    """play.sh on `frames`, its output (stdout and stderr) on a pipe or, with
    `terminal`, on a terminal of its own, and its processes found by a mark in
    their environment (Xvfb, in a session of its own, and the stand-ins'
    children included)."""

    def __init__(self, build, work, frames, env=None, display=None, terminal=False):
        self.tmp = tempfile.mkdtemp(prefix="tmp-", dir=work)
        self.mark = f"VELK_PLAY_TEST_RUN={uuid.uuid4().hex}".encode()
        name, value = self.mark.decode().split("=")
        run_env = dict(play_env(build, display), TMPDIR=self.tmp, **{name: value}, **(env or {}))
        self.out = b""
        self.fd = None
        if terminal:
            # A session of its own with the terminal as its controlling one,
            # as a login shell's (setsid runs play.sh in its own process).
            self.fd, tty = os.openpty()
            self.proc = subprocess.Popen(["setsid", "--ctty", "bash", PLAY, frames], env=run_env, stdin=tty,
                                         stdout=tty, stderr=tty)
            os.close(tty)
        else:
            self.fd, pipe = os.pipe()
            self.proc = subprocess.Popen(["bash", PLAY, frames], env=run_env, stdin=subprocess.DEVNULL, stdout=pipe,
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


def end_play(play, ending, velk_ran, go_on=None):
    """Ends `play` as `ending` says; `go_on`, once its output is gone, lets the
    phase go on to play.sh's next line. play.sh must end with the status of
    that ending, say so where its output can still be seen (and how velk ended,
    if it ran), and leave no process and no temporary file. Its output."""
    status, name = ENDINGS[ending]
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


def stand_ins(work):
    """Stand-ins for the package check and the build (play.sh's own hooks),
    and for Xvfb (first in PATH): each starts a child that would outlive it,
    as apt-get's dpkg or ninja's compilers would, and the first two write as
    they go, so that a closed output reaches them. The Xvfb makes the file
    $PLAY_TEST_GO.xvfb, waits for $PLAY_TEST_GO, then is the real one. Their
    folder."""
    folder = os.path.join(work, "stand-ins")
    os.makedirs(folder)
    scripts = {
        "deps": "sleep 600 &\nwhile :; do echo 'stand-in: checking the packages'; sleep 0.1; done\n",
        "build": "sleep 600 &\nstep=0\nwhile [ $step -lt 40 ]; do\n  step=$((step + 1))\n"
                 "  echo \"[$step/40] Building CXX object step$step.o\"\n  sleep 0.1\ndone\nwait\n",
        "Xvfb": f"sleep 600 &\n: >\"$PLAY_TEST_GO.xvfb\"\nwhile [ ! -e \"$PLAY_TEST_GO\" ]; do sleep 0.05; done\n"
                f"exec {shutil.which('Xvfb')} \"$@\"\n",
    }
    for name, body in scripts.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
    return folder


def check_phases(build, work):
    """play.sh ended in each phase by each ending (the play's Ctrl-C, SIGTERM
    and closed pipe are check_folders' and check_silent_display's runs): a
    check for each case."""
    folder = stand_ins(work)
    hooks = {"VELK_PLAY_PREBUILT": "", "VELK_PLAY_DEPS_COMMAND": os.path.join(folder, "deps"),
             "VELK_PLAY_BUILD_COMMAND": os.path.join(folder, "build")}
    xvfb = {"PATH": folder + os.pathsep + os.environ.get("PATH", "")}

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
    }
    cases = [(phase, ending) for phase in phases for ending in ENDINGS
             if phase != "the play" or ending == "a closed terminal"]

    def check(number, phase, ending):
        env, reached, velk_ran = phases[phase]
        run_dir = os.path.join(work, f"phase-{number}")
        os.makedirs(run_dir)
        go = os.path.join(run_dir, "go")
        start = time.monotonic()
        play = Play(build, run_dir, os.path.join(run_dir, "frames"), dict(env, PLAY_TEST_GO=go),
                    terminal=ending == "a closed terminal")
        try:
            play.wait_for(phase, lambda: reached(play, go))
            end_play(play, ending, velk_ran and ending in ("Ctrl-C", "SIGTERM"), go_on=lambda: open(go, "w").close())
        except Failure as failure:
            raise Failure(f"{ending} in {phase}: {failure}") from None
        finally:
            play.kill()
        return [f"PASS: {ending} in {phase}: status {ENDINGS[ending][0]}, nothing left ({time.monotonic() - start:.1f} s)"]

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
    work = tempfile.mkdtemp(prefix="velk-play-")
    try:
        print("\n".join(check_no_command_substitution()), flush=True)
        check_refused(build, work)
        for tool in ("Xvfb", "xdotool"):
            if shutil.which(tool) is None:
                print(f"SKIP: the plays: {tool} is not installed (scripts/install-deps.sh installs it)")
                return SKIP
        # Three plays at a time, each with its own folders and its own Xvfb.
        checks = [lambda: check_folders(build, work), lambda: check_silent_display(build, work)]
        checks += check_phases(build, work)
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
