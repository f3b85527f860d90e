#!/usr/bin/env python3
"""scripts/play.sh and the folder it is given: it writes only into a folder of
its own.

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
answers, play.sh says so and plays headless all the same. The plays use the
build as it is (VELK_PLAY_PREBUILT=1), so no package check, configure or build
runs here.
"""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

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


def play_pids(play):
    """The processes of play.sh's session (the shell, velk, the polls) and its
    children in sessions of their own (Xvfb)."""
    pids = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and (int(fields[3]) == play or int(fields[1]) == play):
            pids.add(int(entry))
    return pids


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def play_until_title(build, frames, display=None, interrupt="ctrl-c"):
    """play.sh on `frames` until the title's first frame, then interrupted:
    "ctrl-c" sends SIGINT to its process group as a terminal's Ctrl-C does,
    "term" SIGTERM to play.sh alone. It must end with 130 or 143, velk ended
    by that signal first, and nothing of it left: no process, no temporary
    file. Its output."""
    tmp = tempfile.mkdtemp(prefix="velk-play-tmp-")
    env = dict(play_env(build, display), TMPDIR=tmp)
    proc = subprocess.Popen(["bash", PLAY, frames], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True)
    out = []
    end = time.monotonic() + TIMEOUT
    try:
        for line in proc.stdout:
            out.append(line)
            if "play.sh: the title fades in" in line:
                break
            if time.monotonic() > end:
                break
        text = "".join(out)
        if "play.sh: the title fades in" not in text:
            raise Failure(f"play.sh did not reach the title: {text}")
        display = re.search(r"on Xvfb \((:\d+)\)", text)
        if not display:
            raise Failure(f"no Xvfb display named: {text}")
        left = play_pids(proc.pid)
        if interrupt == "ctrl-c":
            os.killpg(proc.pid, signal.SIGINT)
            name, status = "SIGINT", 130
        else:
            proc.send_signal(signal.SIGTERM)
            name, status = "SIGTERM", 143
        rest, _ = proc.communicate(timeout=TIMEOUT)
        text += rest
    except BaseException:
        for pid in play_pids(proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.wait()
        raise
    if proc.returncode != status:
        raise Failure(f"play.sh sent {name}: status {proc.returncode}, not {status}: {text}")
    if "timed out" in text:
        raise Failure(f"play.sh sent {name} said it timed out: {text}")
    if f"play.sh: velk was ended by {name};" not in text:
        raise Failure(f"play.sh sent {name}: no \"velk was ended by {name}\" line: {text}")
    end = time.monotonic() + TIMEOUT
    while any(alive(pid) for pid in left) and time.monotonic() < end:
        time.sleep(0.1)
    still = [pid for pid in left if alive(pid)]
    if still:
        raise Failure(f"play.sh sent {name}: processes {still} still run")
    if os.listdir(tmp):
        raise Failure(f"play.sh sent {name}: temporary files left: {os.listdir(tmp)}")
    os.rmdir(tmp)
    socket = "/tmp/.X11-unix/X" + display.group(1)[1:]
    if os.path.exists(socket):
        raise Failure(f"Xvfb {display.group(1)} still runs after play.sh was interrupted")
    return text


def frames_in(folder):
    return sorted(n for n in os.listdir(folder) if re.fullmatch(r"frame_\d+\.png", n))


def check_plays(build, work):
    frames = os.path.join(work, "empty")
    os.makedirs(frames)
    play_until_title(build, frames)
    if not os.path.isfile(os.path.join(frames, ".velk-play")):
        raise Failure("the empty folder was not marked as play.sh's")
    if not frames_in(frames) or not os.path.isfile(os.path.join(frames, "velk.log")):
        raise Failure(f"no frames or log in the empty folder: {os.listdir(frames)}")
    print("PASS: played into an empty folder; Ctrl-C ended velk, then play.sh with 130, nothing left")

    # Its own folder again: the earlier run's files go, the user's stay.
    with open(os.path.join(frames, "notes.txt"), "w") as f:
        f.write("mine\n")
    with open(os.path.join(frames, "frame_99990.png"), "wb") as f:
        f.write(b"from an earlier run")
    play_until_title(build, frames, interrupt="term")
    if os.path.exists(os.path.join(frames, "frame_99990.png")):
        raise Failure("an earlier run's frame was left in play.sh's folder")
    with open(os.path.join(frames, "notes.txt")) as f:
        if f.read() != "mine\n":
            raise Failure("the user's file in play.sh's folder changed")
    if not frames_in(frames):
        raise Failure("no frames in play.sh's own folder")
    print("PASS: played into its own folder again; SIGTERM ended velk, then play.sh with 143, nothing left")

    # A DISPLAY that nobody answers: play.sh says so and plays on an Xvfb of its own.
    if shutil.which("xdpyinfo") is None:
        print("SKIP: a DISPLAY that does not answer: xdpyinfo is not installed (scripts/install-deps.sh installs it)")
        return
    silent = silent_display()
    text = play_until_title(build, os.path.join(work, "silent"), silent)
    said = f"play.sh: the display {silent} does not answer, so the demo plays headless on an Xvfb of its own"
    if said not in text:
        raise Failure(f"no \"{said}\" in: {text}")
    print(f"PASS: played headless with DISPLAY={silent}, which does not answer")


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
        check_refused(build, work)
        for tool in ("Xvfb", "xdotool"):
            if shutil.which(tool) is None:
                print(f"SKIP: the plays: {tool} is not installed (scripts/install-deps.sh installs it)")
                return SKIP
        check_plays(build, work)
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAIL: {failure}; files kept in {work}")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
