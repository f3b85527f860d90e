#!/usr/bin/env python3
"""Makes a grid of MPEG movies with ffmpeg, each with the time a player should
show its pictures for, known from how it was made, and checks movie_times
(this folder's tool: the decode thread's timing without playing) against it.

    tools/moviegrid/movie_grid.py [--out DIR] [--times PATH] [--only WORD]
                                  [--formats ps1,ps2,ts] [--quick]

Axes, each in an MPEG-1 program stream (ps1), an MPEG-2 program stream (ps2,
DVD-style) and an MPEG-2 transport stream (ts):
  damage   a 20 s movie with sound; runs of 1, 2, 4 or 10 consecutive picture
           stamps (in stream order) at the start, middle or end moved by
           +23.3 s (one bit of the stamp), +100 s, +10 h, -6 s or by unequal
           amounts; with and without B pictures. Expected: the intact movie's
           time, and a jump said.
  still    2 s of pictures, one held 5.5, 10 or 60 s, 2 s more; its sound
           through it (MPEG audio), silent, silent with a running clock
           (constant-rate TS, VCD-style PS) or AC-3 sound only; with and
           without B pictures. Expected: the time with the still.
  joined   two 4 s clips end to end, the second 10 s, 100 s or 1 h after the
           first ends; sound on both, on the first only, on neither, AC-3 on
           both. Expected: a gap that a sound jumps across is a jump (8 s);
           without a witness a gap is held up to the cap (180 s), past it a
           jump.
  slide    21 pictures held 6 and 9 s in turn (150 s), silent and with sound.
           Expected: 150 s.

A cell passes within 10 % of its expected time; damage cells also need a jump
said. Prints one line per cell and a summary; exits 1 if any cell fails.
"""

import argparse
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TICKS = 90000
WRAP = 1 << 33
CAP_S = 180
FPS = 25
PACE_MS = 1000 // FPS

FORMATS = {
    # name: (extension, video codec, muxer, sound codec for MPEG audio)
    "ps1": ("mpg", "mpeg1video", "mpeg"),
    "ps2": ("mpg", "mpeg2video", "vob"),
    "ts": ("ts", "mpeg2video", "mpegts"),
}


def ffmpeg(args, out):
    cmd = ["ffmpeg", "-v", "error", "-y"] + args + [out]
    subprocess.run(cmd, check=True, stderr=subprocess.DEVNULL)
    return out


def video_in(seconds, setpts=None):
    chain = f"testsrc2=size=160x120:rate={FPS}:duration={seconds}"
    if setpts:
        chain += f",setpts='{setpts}'"
    return ["-f", "lavfi", "-i", chain]


def sound_in(seconds):
    return ["-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}"]


def codecs(fmt, bf, sound):
    _, vcodec, muxer = FORMATS[fmt]
    args = ["-c:v", vcodec, "-q:v", "4", "-bf", str(bf)]
    if sound == "mp2":
        args += ["-c:a", "mp2", "-b:a", "128k"]
    elif sound == "ac3":
        args += ["-c:a", "ac3", "-b:a", "192k"]
    return args + ["-f", muxer]


# [SECTION] Stamps in the bytes


def read_pts(b, i):
    return ((b[i] >> 1) & 7) << 30 | b[i + 1] << 22 | (b[i + 2] >> 1) << 15 | b[i + 3] << 7 | b[i + 4] >> 1


def write_pts(b, i, pts):
    pts %= WRAP
    b[i] = (b[i] & 0xF1) | ((pts >> 29) & 0x0E)
    b[i + 1] = (pts >> 22) & 0xFF
    b[i + 2] = (((pts >> 15) & 0x7F) << 1) | 1
    b[i + 3] = (pts >> 7) & 0xFF
    b[i + 4] = ((pts & 0x7F) << 1) | 1


def pes_pts_at(b, at, end):
    """The offset of the PTS of the PES packet at `at`, or None."""
    if b[at + 6] & 0xC0 == 0x80:
        return at + 9 if (b[at + 7] >> 6) in (2, 3) else None
    i = at + 6
    while i < end and b[i] == 0xFF:
        i += 1
    if b[i] & 0xC0 == 0x40:
        i += 2
    return i if b[i] & 0xE0 == 0x20 else None


def video_pts_offsets(b):
    """Offsets of the pictures' PTS fields in stream order."""
    out = []
    if b[0] == 0x47:
        video_pid = None
        for at in range(0, len(b) - 187, 188):
            pid = ((b[at + 1] & 0x1F) << 8) | b[at + 2]
            if not b[at + 1] & 0x40 or not b[at + 3] & 0x10:
                continue
            off = at + 4 + (1 + b[at + 4] if b[at + 3] & 0x20 else 0)
            if b[off : off + 3] != b"\0\0\1":
                continue
            if video_pid is None and 0xE0 <= b[off + 3] <= 0xEF:
                video_pid = pid
            if pid == video_pid:
                p = pes_pts_at(b, off, at + 188)
                if p is not None:
                    out.append(p)
        return out
    at = 0
    while at + 6 <= len(b):
        if b[at : at + 3] != b"\0\0\1":
            at += 1
            continue
        sid = b[at + 3]
        if sid == 0xBA:
            at += 14 + (b[at + 13] & 7) if (b[at + 4] >> 6) == 1 else 12
            continue
        if sid < 0xBB:
            at += 4
            continue
        length = (b[at + 4] << 8) | b[at + 5]
        if 0xE0 <= sid <= 0xEF:
            p = pes_pts_at(b, at, at + 6 + length)
            if p is not None:
                out.append(p)
        at += 6 + length
    return out


# [SECTION] Cells


class Cell:
    def __init__(self, axis, name, path, expected_ms, jump):
        self.axis, self.name, self.path = axis, name, path
        self.expected_ms = expected_ms
        self.jump = jump  # True: a jump must be said; None: either


def damage_cells(out, fmt, bf, quick):
    ext = FORMATS[fmt][0]
    base = os.path.join(out, f"base_{fmt}_bf{bf}.{ext}")
    if not os.path.exists(base):
        ffmpeg(video_in(20) + sound_in(20) + codecs(fmt, bf, "mp2"), base)
    intact = bytearray(open(base, "rb").read())
    stamps = video_pts_offsets(intact)
    pictures = 20 * FPS
    cells = [Cell("damage", f"damage {fmt} bf{bf} intact", base, (pictures - 1) * PACE_MS, False)]
    shifts = {
        "+23.3s": [1 << 21],
        "+100s": [100 * TICKS],
        "+10h": [10 * 3600 * TICKS],
        "-6s": [-6 * TICKS],
        "unequal": [1 << 21, 100 * TICKS, 10 * 3600 * TICKS, 50 * TICKS],
    }
    runs = [1, 4] if quick else [1, 2, 4, 10]
    for run in runs:
        for where in ["start", "middle", "end"]:
            first = {"start": 0, "middle": len(stamps) // 2, "end": len(stamps) - run}[where]
            for shift_name, amounts in shifts.items():
                if shift_name == "unequal" and run == 1:
                    continue
                damaged = bytearray(intact)
                for k in range(run):
                    at = stamps[first + k]
                    write_pts(damaged, at, read_pts(damaged, at) + amounts[k % len(amounts)])
                name = f"damage_{fmt}_bf{bf}_{run}x{shift_name}_{where}"
                path = os.path.join(out, name + "." + ext)
                open(path, "wb").write(damaged)
                cells.append(
                    Cell("damage", f"damage {fmt} bf{bf} run {run} {shift_name} {where}", path,
                         (pictures - 1) * PACE_MS, True))
    return cells


def still_cells(out, fmt, bf, quick):
    ext = FORMATS[fmt][0]
    cells = []
    lengths = [5.5, 10] if quick else [5.5, 10, 60]
    kinds = ["sound", "silent", "clock", "ac3"]
    for length in lengths:
        for kind in kinds:
            if kind == "clock" and fmt == "ps2":
                continue  # the DVD-style muxer has no constant rate of its own
            seconds = 4
            setpts = f"if(gte(N\\,50)\\,PTS+{length}/TB\\,PTS)"
            name = f"still_{fmt}_bf{bf}_{length}s_{kind}"
            path = os.path.join(out, name + "." + ext)
            args = video_in(seconds, setpts)
            if kind in ("sound", "ac3"):
                args += sound_in(seconds + length)
            args += ["-fps_mode", "passthrough"]
            cod = codecs(fmt, bf, "mp2" if kind == "sound" else "ac3" if kind == "ac3" else None)
            if kind == "clock":
                if fmt == "ts":
                    cod += ["-muxrate", "600k"]
                else:
                    cod = ["-c:v", "mpeg1video", "-q:v", "4", "-bf", str(bf), "-f", "vcd"]
            if not os.path.exists(path):
                ffmpeg(args + cod, path)
            cells.append(Cell("still", f"still {fmt} bf{bf} {length}s {kind}", path,
                              int((seconds * FPS - 1) * PACE_MS + length * 1000), None))
    # A silent still on the last picture, and on the one before it.
    for before_end in (1, 2):
        name = f"still_{fmt}_bf{bf}_10s_silent_last{before_end}"
        path = os.path.join(out, name + "." + ext)
        setpts = f"if(gte(N\\,{2 * FPS - before_end})\\,PTS+10/TB\\,PTS)"
        if not os.path.exists(path):
            ffmpeg(video_in(2, setpts) + ["-fps_mode", "passthrough"] + codecs(fmt, bf, None), path)
        cells.append(Cell("still", f"still {fmt} bf{bf} 10s silent, {before_end} picture(s) from the end", path,
                          (2 * FPS - 1) * PACE_MS + 10000, None))
    return cells


def joined_cells(out, fmt, quick):
    ext = FORMATS[fmt][0]
    cells = []
    gaps = [10, 3600] if quick else [10, 100, 3600]
    sounds = {"both": ("mp2", "mp2"), "first": ("mp2", None), "neither": (None, None), "ac3": ("ac3", "ac3")}
    for gap in gaps:
        for sound_name, (sa, sb) in sounds.items():
            parts = []
            for i, sound in enumerate((sa, sb)):
                clip = os.path.join(out, f"clip_{fmt}_{sound or 'silent'}_{i * (4 + gap)}.{ext}")
                if not os.path.exists(clip):
                    args = video_in(4) + (sound_in(4) if sound else []) + codecs(fmt, 0, sound)
                    if i:
                        args += ["-output_ts_offset", str(4 + gap)]
                    ffmpeg(args, clip)
                parts.append(open(clip, "rb").read())
            name = f"joined_{fmt}_{gap}s_{sound_name}"
            path = os.path.join(out, name + "." + ext)
            open(path, "wb").write(b"".join(parts))
            pictures = 2 * 4 * FPS
            # A sound on both sides jumps with the pictures; otherwise no
            # witness: held up to the cap.
            held = sound_name not in ("both", "ac3") and gap <= CAP_S
            expected = (pictures - 1) * PACE_MS + (gap * 1000 if held else 0)
            cells.append(Cell("joined", f"joined {fmt} gap {gap}s sound {sound_name}", path, expected,
                              not held))
    return cells


def slide_cells(out, fmt):
    ext = FORMATS[fmt][0]
    cells = []
    # Picture n at 7.5 n - 1.5 (n odd): held 6 and 9 s in turn.
    setpts = "(7.5*N-1.5*mod(N\\,2))/TB"
    for kind in ["silent", "sound"]:
        name = f"slide_{fmt}_{kind}"
        path = os.path.join(out, name + "." + ext)
        args = ["-f", "lavfi", "-i", f"testsrc2=size=160x120:rate={FPS}:duration=0.84,setpts='{setpts}'"]
        if kind == "sound":
            args += sound_in(152)
        args += ["-fps_mode", "passthrough"] + codecs(fmt, 0, "mp2" if kind == "sound" else None)
        if not os.path.exists(path):
            ffmpeg(args, path)
        cells.append(Cell("slide", f"slide {fmt} {kind}", path, 150000, None))
    return cells


def run_times(times, path):
    line = subprocess.run([times, path], check=True, capture_output=True, text=True).stdout.strip()
    fields = dict(f.split("=", 1) for f in line.split()[1:])
    return fields


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default="/tmp/velk_movie_grid")
    ap.add_argument("--times", default=os.path.join(ROOT, "build/release/tools/moviegrid/movie_times"))
    ap.add_argument("--formats", default="ps1,ps2,ts")
    ap.add_argument("--only", default="", help="run the cells whose name holds this word")
    ap.add_argument("--quick", action="store_true", help="fewer values on each axis")
    ap.add_argument("--json", help="write the cells and results here")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    cells = []
    for fmt in args.formats.split(","):
        for bf in (0, 2):
            cells += damage_cells(args.out, fmt, bf, args.quick)
            cells += still_cells(args.out, fmt, bf, args.quick)
        cells += joined_cells(args.out, fmt, args.quick)
        cells += slide_cells(args.out, fmt)
    cells = [c for c in cells if args.only in c.name]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda c: run_times(args.times, c.path), cells))
    failed = 0
    rows = []
    for c, r in zip(cells, results):
        got = int(r["span_ms"])
        jumps = int(r["jumps"])
        ok = abs(got - c.expected_ms) <= c.expected_ms / 10
        if c.jump is True:
            ok = ok and jumps > 0
        failed += not ok
        rows.append({"axis": c.axis, "cell": c.name, "expected_ms": c.expected_ms, "got_ms": got, "jumps": jumps,
                     "survey_max_bytes": int(r["survey_max_bytes"]), "ok": ok})
        print(f"{'ok  ' if ok else 'FAIL'} {c.name:50} expected {c.expected_ms:7d} got {got:7d} jumps {jumps}"
              f" survey {int(r['survey_max_bytes']) // 1024} KiB")
    print(f"{len(cells) - failed} of {len(cells)} cells within 10 %")
    if args.json:
        json.dump(rows, open(args.json, "w"), indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
