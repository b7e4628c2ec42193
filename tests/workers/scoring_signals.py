"""Short synthetic songs for the score, compare and verify tests, and the path to the worker texts."""

import os
import sys

import numpy as np

_WORKERS = os.path.join(os.environ.get("PLIVETFL_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")),
                        "texts", "workers")
if _WORKERS not in sys.path:
    sys.path.insert(0, _WORKERS)

RATE = 22050
BPM = 120.0
BAR_S = 240.0 / BPM
STEP_S = BAR_S / 16


def midi_hz(m):
    return 440.0 * 2.0 ** ((m - 69) / 12.0)


def kick(rate=RATE):
    t = np.arange(int(0.25 * rate)) / rate
    freq = 50.0 + 90.0 * np.exp(-t / 0.03)
    return 0.9 * np.sin(2 * np.pi * np.cumsum(freq) / rate) * np.exp(-t / 0.08)


def snare(rate=RATE, seed=1):
    rng = np.random.default_rng(seed)
    t = np.arange(int(0.18 * rate)) / rate
    body = 0.4 * np.sin(2 * np.pi * 190.0 * t) * np.exp(-t / 0.04)
    return body + 0.5 * rng.standard_normal(len(t)) * np.exp(-t / 0.05)


def hat(rate=RATE, seed=2):
    rng = np.random.default_rng(seed)
    n = int(0.05 * rate)
    noise = rng.standard_normal(n + 1)
    return 0.3 * np.diff(noise) * np.exp(-np.arange(n) / rate / 0.012)


def place(out, sound, t, rate=RATE, gain=1.0):
    i = int(round(t * rate))
    if i >= len(out) or i + len(sound) <= 0:
        return
    lo = max(0, -i)
    hi = min(len(sound), len(out) - i)
    out[i + lo:i + hi] += gain * sound[lo:hi]


def kit_hits(bars, bar_s=BAR_S):
    """Kick on 1 and 3, snare on 2 and 4, hats on every 8th: {part: [times]} from 0 s."""
    step = bar_s / 16
    hits = {"kick": [], "snare": [], "hh": []}
    for b in range(bars):
        t0 = b * bar_s
        hits["kick"] += [t0, t0 + 8 * step]
        hits["snare"] += [t0 + 4 * step, t0 + 12 * step]
        hits["hh"] += [t0 + s * step for s in range(0, 16, 2)]
    return hits


def kit(bars, rate=RATE, late=None, lead=0.0, tail=1.0):
    """The drum parts and their sum; late = {part: seconds} shifts a part's hits."""
    n = int((lead + bars * BAR_S + tail) * rate)
    sounds = {"kick": kick(rate), "snare": snare(rate), "hh": hat(rate)}
    parts = {}
    for name, times in kit_hits(bars).items():
        x = np.zeros(n)
        for t in times:
            place(x, sounds[name], lead + t + (late or {}).get(name, 0.0), rate)
        parts[name] = x
    return parts, sum(parts.values())


def tone(freq, seconds, rate=RATE, shape="sine", decay=None):
    t = np.arange(int(seconds * rate)) / rate
    phase = (freq * t) % 1.0
    if shape == "saw":
        x = 2.0 * phase - 1.0
    elif shape == "clean_saw":
        # Band-limited: a naive saw aliases into a ripple that onset picking reads as notes.
        harmonics = np.arange(1, max(1, int(rate / 2 / freq)) + 1)
        x = -(2 / np.pi) * (np.sin(2 * np.pi * freq * np.outer(t, harmonics)) / harmonics).sum(axis=1)
    elif shape == "square":
        x = np.where(phase < 0.5, 1.0, -1.0)
    else:
        x = np.sin(2 * np.pi * freq * t)
    env = np.minimum(1.0, t / 0.005) * np.minimum(1.0, (seconds - t) / 0.01)
    if decay:
        env = env * np.exp(-t / decay)
    return x * env


BASS_LINE = (45, 45, 48, 43)
CHORDS = ((57, 60, 64), (57, 60, 64), (60, 64, 67), (55, 59, 62))


def bass(bars, rate=RATE, lead=0.0, tail=1.0, transpose=0, shape="saw"):
    """One note per half bar, the line repeating every 4 bars."""
    n = int((lead + bars * BAR_S + tail) * rate)
    x = np.zeros(n)
    for b in range(bars):
        m = BASS_LINE[b % 4] + transpose
        for h in range(2):
            place(x, 0.35 * tone(midi_hz(m), BAR_S / 2 - 0.02, rate, shape), lead + b * BAR_S + h * BAR_S / 2, rate)
    return x


def chords(bars, rate=RATE, lead=0.0, tail=1.0, progression=CHORDS):
    n = int((lead + bars * BAR_S + tail) * rate)
    x = np.zeros(n)
    for b in range(bars):
        for m in progression[b % len(progression)]:
            place(x, 0.12 * tone(midi_hz(m), BAR_S - 0.02, rate, "sine"), lead + b * BAR_S, rate)
    return x


def song(bars=8, rate=RATE, lead=0.0, tail=1.0):
    """Stems {drums, bass, other} and their mix of a short 120 bpm song."""
    _, drums = kit(bars, rate, lead=lead, tail=tail)
    stems = {"drums": drums * 0.6, "bass": bass(bars, rate, lead, tail), "other": chords(bars, rate, lead, tail)}
    return stems, sum(stems.values())


def stereo(x, width=0.0):
    """(2, n) audio; width adds a side signal of that share."""
    side = width * np.roll(x, 37)
    return np.stack([x + side, x - side])


def delayed(x, seconds, rate=RATE):
    n = int(round(seconds * rate))
    if n >= 0:
        return np.concatenate([np.zeros(n), x])[:len(x)] if n else x.copy()
    return np.concatenate([x[-n:], np.zeros(-n)])


def recipe(bars=8, offset=0.0, sections=None, rate=RATE):
    return {
        "format": "plivetfl.reference",
        "schema": 2,
        "grid": {"bpm": BPM, "offset_seconds": offset, "step_seconds": STEP_S, "bar_seconds": BAR_S,
                 "bars": bars, "steps_per_bar": 16},
        "sections": sections if sections is not None else [
            {"start_bar": 1, "bars": bars // 2, "label": "Verse", "id": "A"},
            {"start_bar": bars // 2 + 1, "bars": bars - bars // 2, "label": "Chorus", "id": "B"}],
    }
