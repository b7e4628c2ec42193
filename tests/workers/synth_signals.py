"""Synthetic audio for the worker tests: drum loops, bass lines and leads with known truth."""

import numpy as np

SR = 22050


def _place(out, sound, t, sr, gain=1.0):
    i = int(round(t * sr))
    if i >= len(out):
        return
    if i < 0:
        sound, i = sound[-i:], 0
    n = min(len(sound), len(out) - i)
    out[i:i + n] += gain * sound[:n]


def kick(sr=SR, f_start=160.0, f_end=50.0, decay=0.25, click=0.3):
    t = np.arange(int(0.4 * sr)) / sr
    f = f_end + (f_start - f_end) * np.exp(-t / 0.03)
    y = np.sin(2 * np.pi * np.cumsum(f) / sr) * np.exp(-t / (decay / 2.3))
    rng = np.random.default_rng(11)
    c = rng.standard_normal(len(t)) * np.exp(-t / 0.002) * click
    y = y + c
    y[:16] *= np.linspace(0, 1, 16)
    return y


def snare(sr=SR, body=0.5, decay=0.12, seed=12):
    t = np.arange(int(0.3 * sr)) / sr
    rng = np.random.default_rng(seed)
    noise = rng.standard_normal(len(t)) * np.exp(-t / (decay / 2.3))
    tone = np.sin(2 * np.pi * 200 * t) * np.exp(-t / 0.04) * body
    return 0.5 * noise + tone


def clap(sr=SR, seed=13):
    """A clap: bursts of high noise, no body."""
    t = np.arange(int(0.25 * sr)) / sr
    rng = np.random.default_rng(seed)
    n = rng.standard_normal(len(t))
    spectrum = np.fft.rfft(n)
    spectrum[np.fft.rfftfreq(len(n), 1 / sr) < 1000] = 0
    n = np.fft.irfft(spectrum, len(n))
    env = np.exp(-t / 0.05)
    for k in (0.0, 0.01, 0.02):
        env += 0.8 * np.exp(-np.maximum(t - k, 0) / 0.004) * (t >= k)
    return 0.6 * n * env / env.max()


def hat(sr=SR, open_=False, seed=14):
    dur = 0.35 if open_ else 0.06
    t = np.arange(int(dur * sr)) / sr
    rng = np.random.default_rng(seed)
    n = rng.standard_normal(len(t))
    spectrum = np.fft.rfft(n)
    spectrum[np.fft.rfftfreq(len(n), 1 / sr) < 6000] = 0
    n = np.fft.irfft(spectrum, len(n))
    tau = 0.12 if open_ else 0.012
    return 0.4 * n * np.exp(-t / tau)


def beat_times(bpm, bars, offset=0.1, change=None):
    """Beat times: a steady tempo, or (bar, new bpm) for a change at that bar."""
    out, t = [], offset
    for b in range(bars * 4 + 1):
        out.append(t)
        cur = bpm if change is None or b < change[0] * 4 else change[1]
        t += 60.0 / cur
    return np.array(out)


def step_time(bt, step):
    """Time of a fractional 16th on a beat-time list."""
    beat = step / 4.0
    i = int(np.floor(beat))
    i = min(max(i, 0), len(bt) - 2)
    return bt[i] + (beat - i) * (bt[i + 1] - bt[i])


STANDARD = {"kick": [0, 8], "snare": [4, 12], "hh": [0, 2, 4, 6, 8, 10, 12, 14]}
FOUR_ON_FLOOR = {"kick": [0, 4, 8, 12], "snare": [4, 12], "hh": [2, 6, 10, 14]}


def drum_loop(bpm, bars, sr=SR, pattern=None, swing=0.0, change=None, offset=0.1, tail=0.5):
    """A drum loop: (mix, {part: audio}, {part: hit times}, beat times)."""
    pattern = pattern or STANDARD
    bt = beat_times(bpm, bars, offset, change)
    n = int((bt[-1] + tail) * sr)
    sounds = {"kick": kick(sr), "snare": snare(sr), "hh": hat(sr), "clap": clap(sr),
              "oh": hat(sr, True)}
    parts, truth = {}, {}
    for part, steps in pattern.items():
        y = np.zeros(n)
        times = []
        for b in range(bars):
            for s in steps:
                pos = b * 16 + s
                if swing and pos % 2 == 1:
                    pos += swing
                t = step_time(bt, pos)
                _place(y, sounds[part], t, sr)
                times.append(t)
        parts[part] = y
        truth[part] = np.array(times)
    mix = sum(parts.values())
    return mix, parts, truth, bt


def tone(midi, dur, sr=SR, kind="saw", decay=None):
    t = np.arange(int(dur * sr)) / sr
    f = 440.0 * 2 ** ((midi - 69) / 12.0)
    if kind == "sine":
        y = np.sin(2 * np.pi * f * t)
    else:
        y = sum(np.sin(2 * np.pi * k * f * t) / k for k in range(1, 8) if k * f < sr / 2)
    env = np.ones(len(t))
    a = min(len(t), int(0.004 * sr))
    env[:a] = np.linspace(0, 1, a)
    r = min(len(t), int(0.03 * sr))
    env[-r:] *= 0.5 * (1 + np.cos(np.linspace(0, np.pi, r)))
    if decay:
        env *= np.exp(-t / decay)
    return y * env


def note_line(notes, bpm, sr=SR, offset=0.1, kind="saw", length=None, gain=0.3):
    """Notes given as (start 16th, length 16ths, midi): (audio, truth [(start s, end s, midi)])."""
    step = 60.0 / bpm / 4
    end = max(s + l for s, l, _ in notes)
    n = int(((length or end) * step + offset + 0.5) * sr)
    y = np.zeros(n)
    truth = []
    for s, l, m in notes:
        t0 = offset + s * step
        d = l * step
        _place(y, tone(m, d * 0.95, sr, kind), t0, sr, gain)
        truth.append((t0, t0 + d * 0.95, m))
    return y, truth


def glide_line(sr=SR, midi_a=45, midi_b=48, hold=0.3, glide=0.12, after=0.4, offset=0.2):
    """A bass holding midi_a, sliding to midi_b over `glide` seconds."""
    n = int((offset + hold + glide + after + 0.2) * sr)
    t = np.arange(n) / sr
    m = np.full(n, np.nan)
    a, b, c = offset, offset + hold, offset + hold + glide
    e = c + after
    m[(t >= a) & (t < b)] = midi_a
    sel = (t >= b) & (t < c)
    m[sel] = midi_a + (midi_b - midi_a) * (t[sel] - b) / glide
    m[(t >= c) & (t < e)] = midi_b
    f = np.where(np.isfinite(m), 440.0 * 2 ** ((np.nan_to_num(m) - 69) / 12.0), 0)
    y = np.sin(2 * np.pi * np.cumsum(f) / sr) * np.isfinite(m)
    y += 0.3 * np.sin(4 * np.pi * np.cumsum(f) / sr) * np.isfinite(m)
    return y * 0.5, (a, b, c, e)


def notes_to_seconds(notes, bpm, offset=0.1, velocity=0.8):
    step = 60.0 / bpm / 4
    return [{"start": offset + s * step, "end": offset + (s + l) * step * 0.999, "midi": m,
             "velocity": velocity} for s, l, m in notes]
