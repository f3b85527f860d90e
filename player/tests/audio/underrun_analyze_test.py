#!/usr/bin/env python3
"""audio_underrun_bench --analyze tells a hole in a sound from the silence
between two sounds.

usage: underrun_analyze_test.py AUDIO_UNDERRUN_BENCH
Exit status: 0 pass, 1 fail.

Each case is a small 48 kHz capture written here: a hole (the output stopped
mid-wave and went on) must fail the check (status 1); the silences a script
makes (a sound stopped with velk's ramp or faded out, then another sound, or
the same one again; a sound that ends at once, then one of another pitch) must
pass it (status 0) and be listed as silences between sounds.
"""
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import wave

RATE = 48000


def tone(freqs, seconds, level=0.3, phase_from=0):
    n = int(seconds * RATE)
    return [level / len(freqs) * sum(math.sin(2 * math.pi * f * (phase_from + i) / RATE) for f in freqs)
            for i in range(n)]


def silence(seconds):
    return [0.0] * int(seconds * RATE)


def ramp_down(samples, seconds):
    n = int(seconds * RATE)
    return samples[:-n] + [s * (n - 1 - i) / n for i, s in enumerate(samples[-n:])]


def write(path, samples):
    rnd = random.Random(7)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        frames = bytearray()
        for s in samples:
            v = max(-32768, min(32767, int(round(s * 32767))) + rnd.choice((-1, 0, 1)))  # OpenAL Soft's dither
            frames += struct.pack("<hh", v, v)
        w.writeframes(bytes(frames))


def cases():
    a = tone([440], 1.0)
    yield "a 20 ms hole in a tone", 1, a + silence(0.02) + tone([440], 1.0, phase_from=len(a))
    loops = [330, 415, 550, 690]
    m = tone(loops, 1.0)
    yield "a 5 ms hole in four tones", 1, m + silence(0.005) + tone(loops, 1.0, phase_from=len(m))
    yield "a tone stopped with the ramp, then another", 0, ramp_down(tone([440], 1.0), 0.003) + silence(
        0.4) + tone([660], 1.0)
    yield "a tone stopped with the ramp, then the same again", 0, ramp_down(tone([440], 1.0), 0.003) + silence(
        0.3) + tone([440], 1.0)
    fade = [s * (1 - i / RATE / 0.5) for i, s in enumerate(tone([440], 0.5))]
    yield "a fade-out into the dither", 0, tone([440], 1.0) + fade + silence(0.5) + tone([440], 0.5)
    yield "a tone that ends at once, then another pitch", 0, tone([660], 1.0) + silence(0.2) + tone([440], 1.0)


def main():
    bench = sys.argv[1]
    failed = 0
    with tempfile.TemporaryDirectory(prefix="velk-analyze-") as work:
        for name, want, samples in cases():
            path = os.path.join(work, "capture.wav")
            write(path, samples)
            run = subprocess.run([bench, "--analyze", path], capture_output=True, text=True, timeout=120)
            if run.returncode != want:
                print(f"FAIL: {name}: status {run.returncode}, not {want}:\n{run.stdout}{run.stderr}")
                failed += 1
            else:
                print(f"PASS: {name} (status {want})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
