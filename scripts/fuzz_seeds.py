#!/usr/bin/env python3
"""Writes a small seed corpus for one fuzz target (scripts/fuzz.sh and the build run it).

    fuzz_seeds.py TARGET CORPUS_DIR --build BUILD_DIR [--shared SHARED_DIR] [--run] [--quiet]

The seeds come from the project's own fixtures: the demo game built in BUILD_DIR
(script, pack, HZC1 pictures, cursor, text lines), the tools' writers (hcbasm,
packtool, hzc1tool, anitool), the markup test table, streams the ffmpeg CLI
makes, the seeds kept in the sources (*/fuzz/seeds/TARGET/) and, when
SHARED_DIR/media is there, the real media files of the codec tests. Each seed is
written as seed-<name> in the target's input layout (see the header of each fuzz
target), so reruns replace the seeds and leave what the fuzzer found alone.
Sources that are missing (no ffmpeg, no shared media) are skipped with a note
(none with --quiet).

--run also runs the velk program of BUILD_DIR (SDL's offscreen driver) for the
save files: a small game that saves a scene to a slot, and the demo game saved
with F5; both leave the global save file at exit. The kept save_state_fuzz
seeds were written this way (the small game's slot left out: a slot is some
280 KB even with its read-text bitmap cut down):
    fuzz_seeds.py save_state_fuzz player/fuzz/seeds/save_state_fuzz --build build/release --run
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

MAX_INPUT = 1 << 20  # every target ignores larger inputs


class Seeds:
    def __init__(self, corpus: Path):
        self.corpus = corpus
        self.count = 0

    def add(self, name: str, data: bytes):
        if not data or len(data) > MAX_INPUT:
            return
        (self.corpus / f"seed-{name}").write_bytes(data)
        self.count += 1


QUIET = False


def note(text: str):
    if not QUIET:
        print(f"fuzz_seeds: {text}", file=sys.stderr)


def run(*cmd, cwd=None, env=None, timeout=None) -> bool:
    # The tools may be built with sanitizers (the fuzz and the sanitizer builds).
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", **(env or {}))
    try:
        r = subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        note(f"{' '.join(str(c) for c in cmd)} did not end within {timeout} s")
        return False
    if r.returncode != 0:
        note(f"{' '.join(str(c) for c in cmd)} failed: {r.stderr.decode(errors='replace').strip()[:200]}")
    return r.returncode == 0


def output(*cmd) -> str:
    r = subprocess.run([str(c) for c in cmd], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.stdout.decode(errors="replace") if r.returncode == 0 else ""


def find_tool(build: Path, name: str):
    for path in sorted(build.rglob(name)):
        if path.is_file() and os.access(path, os.X_OK):
            return path
    note(f"{name} is not built in {build}")
    return None


def have_ffmpeg() -> bool:
    return shutil.which("ffmpeg") is not None and shutil.which("ffprobe") is not None


def ffmpeg(out: Path, *args) -> bool:
    return run("ffmpeg", "-nostdin", "-v", "error", "-y", *args, out)


def media(shared, *parts) -> list:
    if shared is None:
        return []
    folder = shared / "media" / parts[0]
    return sorted(p for p in folder.glob(parts[1]) if p.is_file()) if folder.is_dir() else []


# [SECTION] Packets and stream parameters read with ffprobe


def hexdump_bytes(lines) -> bytes:
    # ffprobe -show_data: "00000010: 7bf3 e044 ...  ascii"
    out = bytearray()
    for line in lines:
        m = re.match(r"^[0-9a-f]{8}: ((?:[0-9a-f]{2,4} ?)+)", line)
        if not m:
            break
        out += bytes.fromhex(m.group(1).replace(" ", ""))
    return bytes(out)


def extradata(path: Path, kind: str) -> bytes:
    text = output("ffprobe", "-v", "error", "-show_streams", "-show_data", "-select_streams", kind, path)
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line == "extradata=":
            return hexdump_bytes(lines[i + 1:])
    return b""


def packets(path: Path, kind: str, limit: int) -> list:
    """(key, data) of the first `limit` packets of the first stream of `kind` ('v' or 'a')."""
    text = output("ffprobe", "-v", "error", "-select_streams", f"{kind}:0", "-show_packets", "-show_data",
                  "-read_intervals", f"%+#{limit}", path)
    result = []
    key = False
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("flags="):
            key = "K" in line
        elif line == "data=":
            result.append((key, hexdump_bytes(lines[i + 1:])))
    return result[:limit]


def asf_audio_streams(wmvdec: Path, path: Path) -> list:
    """(channels, rate, block_align, codec data) of each audio stream, as wmvdec reports them."""
    text = output(wmvdec, "info", path)
    streams, data = {}, {}
    for line in text.splitlines():
        m = re.match(r"stream (\d+): audio tag 0x[0-9a-f]+, (\d+) ch, (\d+) Hz, \d+ bit/s, block_align (\d+)", line)
        if m:
            streams[m.group(1)] = tuple(int(x) for x in m.group(2, 3, 4))
        m = re.match(r"stream (\d+) codec data:(.*)", line)
        if m:
            data[m.group(1)] = bytes.fromhex(m.group(2).replace(" ", ""))
    return [streams[s] + (data.get(s, b""),) for s in streams]


def video_objects(objects, budget: int) -> bytes:
    """Objects as (u16 little-endian: key bit 15, length), up to `budget` bytes."""
    out = bytearray()
    for key, data in objects:
        if len(data) > 0x7FFF or len(out) + 2 + len(data) > budget:
            break
        out += struct.pack("<H", len(data) | (0x8000 if key else 0)) + data
    return bytes(out)


# [SECTION] Player targets


def demo_game(build: Path) -> Path:
    game = build / "examples" / "demo" / "game"
    if not game.is_dir():
        note(f"the demo game is not built in {game} (target velk_demo)")
    return game


def seeds_script_loader(s: Seeds, a, work: Path):
    s.add("demo.hcb", read(demo_game(a.build) / "demo.hcb"))
    hcbasm = find_tool(a.build, "hcbasm")
    if hcbasm and run(hcbasm, a.root / "examples" / "hello" / "hello.hasm", "-o", work / "hello.hcb"):
        s.add("hello.hcb", read(work / "hello.hcb"))


def seeds_pack_index(s: Seeds, a, work: Path):
    s.add("demo-graph.bin", read(demo_game(a.build) / "graph.bin"))
    packtool = find_tool(a.build, "packtool")
    if not packtool:
        return
    (work / "pack" / "sub").mkdir(parents=True, exist_ok=True)
    (work / "pack" / "a.txt").write_bytes(b"hello")
    (work / "pack" / "sub" / "b.dat").write_bytes(bytes(range(64)))
    (work / "pack" / "empty").write_bytes(b"")
    if run(packtool, work / "small.bin", work / "pack"):
        s.add("small.bin", read(work / "small.bin"))


def rgba_square(size: int, frame: int) -> bytes:
    out = bytearray()
    for y in range(size):
        for x in range(size):
            out += bytes([(x * 32 + frame * 80) & 255, (y * 32) & 255, 128, (x + y) * 16 & 255])
    return bytes(out)


def seeds_hzc1(s: Seeds, a, work: Path):
    demo_work = a.build / "examples" / "demo" / "work"
    for path in sorted(demo_work.glob("*.hzc1")):
        s.add(f"demo-{path.name}", read(path))
    hzc1tool = find_tool(a.build, "hzc1tool")
    if not hzc1tool:
        return
    frames = []
    for f in range(2):
        frames.append(work / f"frame{f}.rgba")
        frames[-1].write_bytes(rgba_square(8, f))
    for kind in ("single24", "single32", "multi32", "single8", "single1"):
        inputs = frames if kind == "multi32" else frames[:1]
        out = work / f"{kind}.hzc1"
        if run(hzc1tool, "--kind", kind, "--raw", "8x8", "--offset", "3", "5", "--out", out, *inputs):
            s.add(f"{kind}.hzc1", read(out))


def seeds_ani(s: Seeds, a, work: Path):
    s.add("demo-cursor1.ani", read(demo_game(a.build) / "cursor1.ani"))
    anitool = find_tool(a.build, "anitool")
    if not anitool:
        return
    for name, args in (("png", ["--png", "--frames", "3", "--size", "16"]), ("cur", ["--cur", "4", "7"]),
                       ("one", ["--frames", "1", "--size", "8"])):
        out = work / f"{name}.ani"
        if run(anitool, out, *args):
            s.add(f"{name}.ani", read(out))


def c_string(literal: str) -> bytes:
    """The bytes of a C or assembler string literal's body (escapes resolved, UTF-8 kept)."""
    import codecs
    return codecs.escape_decode(literal.encode("utf-8"))[0]


def seeds_markup(s: Seeds, a, work: Path):
    # Byte 0 holds the switches: bit 0 tags, bits 1-2 the ruby mode, bits 3-4 the brace mode.
    table = read(a.root / "player" / "tests" / "text" / "markup_test.cpp").decode("utf-8", "replace")
    case = re.compile(r'\{"((?:[^"\\]|\\.)*)", "((?:[^"\\]|\\.)*)", (\d), (\d), (\d),')
    for n, m in enumerate(case.finditer(table)):
        tags, ruby, brace = (int(x) for x in m.group(3, 4, 5))
        s.add(f"table-{n:02d}", bytes([tags | ruby << 1 | brace << 3]) + c_string(m.group(2)))
    # The demo's lines (the strings its TextPrint calls print), as its text slot
    # prints them (ruby groups on) and with every switch on.
    demo = read(a.root / "examples" / "demo" / "demo.hasm").decode("utf-8", "replace")
    lines, last = [], None
    for line in demo.splitlines():
        m = re.search(r'push_string "((?:[^"\\]|\\.)*)"', line)
        if m:
            last = c_string(m.group(1))
        elif "syscall TextPrint" in line and last is not None:
            lines.append(last)
    for n, line in enumerate(lines):
        s.add(f"demo-{n:02d}", bytes([2 << 1]) + line)
        s.add(f"demo-{n:02d}-all", bytes([1 | 3 << 1 | 3 << 3]) + line)


# A game that builds a small scene (a tile, a moving sprite paused half-way, a
# typed line, globals of each kind) and saves it to slot 7 with a 16 x 12
# thumbnail, then ends.
SAVE_GAME = r"""
.title "SaveSeeds"
.mode 0
.globals 2 2
.syscall ExitMode 1
.syscall GraphLoad 2
.syscall PrimSetSprt 4
.syscall PrimSetTile 6
.syscall PrimGroupIn 2
.syscall ColorSet 5
.syscall ThreadNext 0
.syscall MotionMove 7
.syscall SaveCreate 2
.syscall SaveThumbSize 2
.syscall TextBuff 3
.syscall TextSize 3
.syscall TextSpeed 2
.syscall TextPrint 2
.syscall PrimSetText 4
main:
  push_i8 3
  syscall ExitMode
  push_i8 16
  push_i8 12
  syscall SaveThumbSize
  push_i8 20
  push_i8 10
  push_i8 120
  push_i8 110
  push_i16 255
  syscall ColorSet
  push_i8 11
  push_i8 20
  push_i8 0
  push_i16 240
  push_i16 640
  push_i16 240
  syscall PrimSetTile
  push_i8 11
  push_i8 0
  syscall PrimGroupIn
  push_i8 7
  push_string "graph/white"
  syscall GraphLoad
  push_i8 12
  push_i8 7
  push_i8 0
  push_i8 0
  syscall PrimSetSprt
  push_i8 12
  push_i8 0
  syscall PrimGroupIn
  push_i8 13
  push_i8 0
  push_i16 420
  push_i8 20
  syscall PrimSetText
  push_i8 13
  push_i8 0
  syscall PrimGroupIn
  push_i8 0
  push_i16 200
  push_i8 64
  syscall TextBuff
  push_i8 0
  push_i8 32
  push_i8 16
  syscall TextSize
  push_i8 0
  push_i8 20
  syscall TextSpeed
  push_i8 0
  push_string "Saved [line|words]"
  syscall TextPrint
  push_i16 1234
  pop_global 0
  push_string "kept"
  pop_global 1
  push_i8 -5
  pop_global 2
  push_string "lasting"
  pop_global 3
  push_i8 12
  push_i8 0
  push_i8 0
  push_i16 400
  push_i16 200
  push_i16 4000
  push_i8 1
  syscall MotionMove
  syscall ThreadNext
  syscall ThreadNext
  push_i8 0
  push_string "Chapter 3"
  syscall SaveCreate
  push_i8 1
  push_string "The bridge"
  syscall SaveCreate
  push_i8 3
  push_i8 7
  syscall SaveCreate
  syscall ThreadNext
  syscall ThreadNext
  ret
"""


def run_velk(a, game: Path, extra_env: dict) -> bool:
    velk = a.build / "player" / "velk"
    if not velk.is_file():
        note(f"velk is not built in {a.build}")
        return False
    env = {"SDL_VIDEODRIVER": "offscreen", "SDL_AUDIODRIVER": "dummy", "ALSOFT_DRIVERS": "null",
           "XDG_RUNTIME_DIR": str(game)}
    env.update(extra_env)
    return run(velk, "--project-dir", game, cwd=game, env=env, timeout=120)


READ_WORDS = 0x40000  # the read-text bitmap's words in every saved record


def shrink_save_file(data: bytes, tag: bytes) -> bytes:
    """A save file (whose chunk `tag` ends it) with the read-text bitmaps of its
    record cut to the words in use: they are 1 MiB each, mostly zeros, more
    than a fuzz input may be. A list is saved as its u64 count and its items,
    records in place, so only the counts and the chunk's length change."""
    if len(data) < 8 or data[-4:] != tag:
        return data
    length = struct.unpack_from("<I", data, len(data) - 8)[0]
    start = len(data) - 8 - length
    if start < 0:
        return data
    payload = data[start:len(data) - 8]
    count = struct.pack("<Q", READ_WORDS)
    out = bytearray()
    at = 0
    while True:
        p = payload.find(count, at)
        if p < 0 or p + 8 + READ_WORDS * 4 > len(payload):
            break
        words = payload[p + 8:p + 8 + READ_WORDS * 4]
        if words.count(0) < len(words) * 99 // 100:
            out += payload[at:p + 1]
            at = p + 1
            continue
        used = len(words.rstrip(b"\0"))
        keep = max(8, (used + 3) // 4)
        out += payload[at:p] + struct.pack("<Q", keep) + words[:keep * 4]
        at = p + 8 + READ_WORDS * 4
    out += payload[at:]
    return data[:start] + bytes(out) + struct.pack("<I", len(out)) + tag


def seeds_save_state(s: Seeds, a, work: Path):
    if not a.run:
        return  # the kept seeds only
    game = work / "small"
    (game / "graph").mkdir(parents=True)
    hcbasm, hzc1tool = find_tool(a.build, "hcbasm"), find_tool(a.build, "hzc1tool")
    if hcbasm and hzc1tool:
        (work / "game.hasm").write_text(SAVE_GAME)
        (work / "white.rgba").write_bytes(b"\xff" * 16 * 16 * 4)
        if (run(hcbasm, work / "game.hasm", "-o", game / "game.hcb") and
                run(hzc1tool, "--kind", "single32", "--raw", "16x16", "--out", game / "graph" / "white",
                    work / "white.rgba")):
            run_velk(a, game, {})
            s.add("slot7.bin", shrink_save_file(read(game / "save" / "velk_s007.bin"), b"VLKS"))
            s.add("global-small.bin", shrink_save_file(read(game / "save" / "velk_global.bin"), b"VLKG"))
    # The demo, saved with F5 on the title, then closed.
    demo = demo_game(a.build)
    if demo.is_dir():
        shutil.copytree(demo, work / "demo")
        (work / "input.txt").write_text("90 key down F5\n92 key up F5\n150 close\n")
        run_velk(a, work / "demo", {"VELK_INPUT_SCRIPT": str(work / "input.txt")})
        s.add("demo-slot1.bin", shrink_save_file(read(work / "demo" / "save" / "velk_s001.bin"), b"VLKS"))
        s.add("demo-global.bin", shrink_save_file(read(work / "demo" / "save" / "velk_global.bin"), b"VLKG"))


# [SECTION] Codec targets


def seeds_mpeg2(s: Seeds, a, work: Path):
    # Byte 0 picks the chunking (3: all at once, 2: 4096-byte pushes).
    if have_ffmpeg():
        video = ["-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=0.3"]
        audio = ["-f", "lavfi", "-i", "sine=frequency=440:duration=0.3"]
        made = {
            "mpeg1.m1v": video + ["-c:v", "mpeg1video", "-g", "4", "-bf", "2", "-f", "mpeg1video"],
            "mpeg2-interlaced.m2v": video + ["-c:v", "mpeg2video", "-g", "4", "-bf", "2", "-flags",
                                             "+ildct+ilme", "-f", "mpeg2video"],
            "mpeg2-ps.vob": video + audio + ["-map", "0:v", "-map", "1:a", "-c:v", "mpeg2video", "-g", "4",
                                             "-c:a", "mp2", "-f", "vob"],
            "mpeg2-ts.ts": video + audio + ["-map", "0:v", "-map", "1:a", "-c:v", "mpeg2video", "-g", "4",
                                            "-c:a", "mp2", "-f", "mpegts"],
        }
        for name, args in made.items():
            if ffmpeg(work / name, *args):
                for chunking in (3, 2):
                    s.add(f"{name}-{chunking}", bytes([chunking]) + read(work / name))
    for path in media(a.shared, "mpeg", "*"):
        s.add(path.name, b"\x03" + read(path))


def seeds_asf_wma(s: Seeds, a, work: Path):
    # Byte 0 even: the whole input is an ASF file (its header GUID starts with 0x30).
    if have_ffmpeg():
        for codec, channels in (("wmav1", 1), ("wmav2", 2)):
            out = work / f"{codec}.asf"
            if ffmpeg(out, "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-ac", str(channels),
                      "-c:a", codec, "-f", "asf"):
                s.add(out.name, read(out))
    for path in media(a.shared, "asf", "*.wma") + media(a.shared, "asf", "wine_*.wmv"):
        s.add(path.name, read(path))


def seeds_wmapro(s: Seeds, a, work: Path):
    # Byte 0 even: an ASF file. Odd: a 24-byte stream description and (u16 length, bytes) objects.
    # Made here, so that there are seeds without the shared media: 16-bit
    # streams at 8000 Hz (512-sample frames) in 1024-byte packets, mono and
    # stereo, whose packets start with a sequence number and a frame length.
    for channels, mask in ((1, 0), (2, 3)):
        head = bytearray(24)
        head[0] = channels
        head[1:4] = (8000).to_bytes(3, "little")
        head[4:6] = (1024).to_bytes(2, "little")
        head[8] = 16
        head[9:13] = mask.to_bytes(4, "little")
        head[22] = 0x40  # the frames carry their length
        body = bytearray()
        for seq in range(4):
            packet = bits((seq, 4), (0, 2), (0, 14), (600 + seq, 14)) + noise(1016, seq)
            body += struct.pack("<H", len(packet)) + packet
        s.add(f"crafted-{channels}ch", b"\x01" + bytes(head) + bytes(body))
    wmvdec = find_tool(a.build, "wmvdec")
    for path in media(a.shared, "asf", "silence-2.wma"):
        s.add(path.name, b"\x00" + read(path))
        if not (wmvdec and have_ffmpeg()):
            continue
        for channels, rate, block_align, private in asf_audio_streams(wmvdec, path):
            if len(private) < 18:
                continue
            head = bytearray(24)
            head[0] = channels & 15
            head[1:4] = rate.to_bytes(3, "little")
            head[4:6] = block_align.to_bytes(2, "little")
            head[8] = private[0]
            head[9:22] = private[2:15]
            head[22] = private[14]
            body = bytearray()
            for _, data in packets(path, "a", 16):
                body += struct.pack("<H", len(data)) + data
            s.add(f"{path.name}-stream", b"\x01" + bytes(head) + bytes(body))


def bits(*fields) -> bytes:
    """(value, width) fields packed most significant bit first, zero-padded to whole bytes."""
    value, width = 0, 0
    for v, n in fields:
        value, width = value << n | (v & ((1 << n) - 1)), width + n
    pad = -width % 8
    return (value << pad).to_bytes((width + pad) // 8, "big")


def noise(n: int, seed: int) -> bytes:
    """n reproducible bytes that look like coded data."""
    out, x = bytearray(), seed * 2654435761 + 1
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(x >> 16 & 255)
    return bytes(out)


def seeds_vc1(s: Seeds, a, work: Path):
    # Flags (bit 0: WVC1), codec-private length and bytes, width / 8, height / 8, objects.
    # Made here, so that there are seeds without the shared media: a WMV3 Main
    # profile sequence header (STRUCT_C) for 64 x 48, and a WVC1 sequence
    # header and entry point for 320 x 180, each with a few objects.
    for profile, name in ((0, "simple"), (1, "main")):
        struct_c = bits((profile, 2), (0, 2), (0, 3), (0, 5), (1, 1), (0, 1), (0, 1), (1, 1), (0, 1), (0, 1),
                        (0, 2), (1, 1), (0, 1), (0, 1), (1, 1), (0, 1), (0, 3), (0, 2), (0, 1), (1, 1))
        objects = b"".join(struct.pack("<H", 200 | (0x8000 if i == 0 else 0)) + noise(200, i) for i in range(4))
        s.add(f"crafted-wmv3-{name}", bytes([0, len(struct_c)]) + struct_c + bytes([8, 6]) + objects)
    wvc1 = bytes([0x25, 0x00, 0x00, 0x01, 0x0f, 0xc3, 0x82, 0x09, 0xf0, 0x59, 0x8a, 0x09, 0xf8, 0x16, 0x68,
                  0x04, 0x50, 0x80, 0x06, 0x1a, 0x3d, 0x08, 0xc0, 0x00, 0x00, 0x01, 0x0e, 0x5a, 0x47, 0xf8, 0x40])
    objects = b"".join(struct.pack("<H", 300 | (0x8000 if i == 0 else 0)) + b"\x00\x00\x01\x0d" + noise(296, i)
                       for i in range(4))
    s.add("crafted-wvc1", bytes([1, len(wvc1)]) + wvc1 + bytes([0, 0]) + objects)
    if not have_ffmpeg():
        return
    for path in media(a.shared, "asf", "*.wmv"):
        info = output("ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,width,height", "-of", "csv=p=0", path).strip().split(",")
        if len(info) != 3 or info[0] not in ("wmv3", "vc1"):
            continue
        wvc1 = info[0] == "vc1"
        private = extradata(path, "v")[:64]
        width, height = int(info[1]) // 8, int(info[2]) // 8
        if not private or width > 255 or height > 255:
            continue
        head = bytes([1 if wvc1 else 0, len(private)]) + private + bytes([0 if wvc1 else width,
                                                                          0 if wvc1 else height])
        limit = 32 if int(info[1]) * int(info[2]) <= 512 * 512 else 4
        s.add(path.stem, head + video_objects(packets(path, "v", limit), MAX_INPUT - len(head)))


def seeds_wmv2(s: Seeds, a, work: Path):
    # Four codec-private bytes, (width - 2) / 2, (height - 2) / 2, objects.
    if not have_ffmpeg():
        return
    sources = []
    made = work / "wmv2.asf"
    if ffmpeg(made, "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-c:v", "wmv2", "-g", "6",
              "-f", "asf"):
        sources.append(made)
    sources += media(a.shared, "asf", "timecode-short*.wmv")
    for path in sources:
        info = output("ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,width,height", "-of", "csv=p=0", path).strip().split(",")
        if len(info) != 3 or info[0] != "wmv2":
            continue
        width, height = (int(info[1]) - 2) // 2, (int(info[2]) - 2) // 2
        private = extradata(path, "v")
        if len(private) != 4 or width > 255 or height > 255:
            continue
        s.add(path.stem, private + bytes([width, height]) + video_objects(packets(path, "v", 24), MAX_INPUT))


TARGETS = {
    "script_loader_fuzz": seeds_script_loader,
    "pack_index_fuzz": seeds_pack_index,
    "hzc1_fuzz": seeds_hzc1,
    "ani_fuzz": seeds_ani,
    "mpeg2_push_fuzz": seeds_mpeg2,
    "asf_wma_fuzz": seeds_asf_wma,
    "wmapro_fuzz": seeds_wmapro,
    "vc1_fuzz": seeds_vc1,
    "wmv2_fuzz": seeds_wmv2,
    "markup_fuzz": seeds_markup,
    "save_state_fuzz": seeds_save_state,
}


def read(path: Path) -> bytes:
    try:
        return path.read_bytes()
    except OSError:
        return b""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("target")
    parser.add_argument("corpus", type=Path)
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--shared", type=Path)
    parser.add_argument("--run", action="store_true", help="run velk for the save_state_fuzz seeds")
    parser.add_argument("--quiet", action="store_true", help="no notes and no summary")
    a = parser.parse_args()
    global QUIET
    QUIET = a.quiet
    a.root = Path(__file__).resolve().parent.parent
    a.build = a.build.resolve()
    if a.shared is not None and not (a.shared / "media").is_dir():
        note(f"no shared media under {a.shared}: codec seeds come from ffmpeg alone")
        a.shared = None
    if a.target not in TARGETS:
        note(f"no seeds known for {a.target}")
        return 0
    a.corpus.mkdir(parents=True, exist_ok=True)
    seeds = Seeds(a.corpus)
    kept = sorted(p for p in a.root.glob(f"*/fuzz/seeds/{a.target}/*") if p.is_file())
    if a.corpus.resolve() != (kept[0].parent.resolve() if kept else None):
        for path in kept:
            seeds.add(path.name.removeprefix("seed-"), read(path))
    with tempfile.TemporaryDirectory(prefix="velk-seeds-") as tmp:
        TARGETS[a.target](seeds, a, Path(tmp))
    if not QUIET:
        print(f"fuzz_seeds: {seeds.count} seeds for {a.target} in {a.corpus}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
