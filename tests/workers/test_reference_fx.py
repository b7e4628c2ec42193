"""FX detection, the notes they caused and the stand-ins."""

import numpy as np
import pytest

import synth_signals as ss

SR = ss.SR
BAR = 2.0  # 120 BPM


def grid(ra, bars):
    return ra.Grid(120, 0.0, bars * BAR)


def sections(*starts):
    return [{"start_bar": s, "bars": 8} for s in starts]


def noise_swell(bars_before, total_bars, drop_bar, seed=0):
    """Quiet noise, swelling 30 dB over the bars before the drop, then loud stuff."""
    rng = np.random.default_rng(seed)
    n = int(total_bars * BAR * SR)
    t = np.arange(n) / SR
    drop = (drop_bar - 1) * BAR
    start = drop - bars_before * BAR
    env = np.where((t >= start) & (t < drop), 10 ** ((-30 + 30 * (t - start) / (drop - start)) / 20), 0.0)
    x = 0.3 * rng.standard_normal(n) * env
    tone = np.sin(2 * np.pi * 220 * t) * 0.2 * (t >= drop)
    return x + tone + 1e-4 * rng.standard_normal(n)


def test_noise_swell_before_a_drop_is_a_riser(ra):
    x = noise_swell(8, 20, 17)
    g = grid(ra, 20)
    fx = ra.detect_fx({"other": x}, SR, g, sections(1, 9, 17))
    risers = [e for e in fx if e["kind"] == "riser"]
    assert len(risers) == 1 and risers[0]["noise"] and risers[0]["into_bar"] == 17
    assert risers[0]["start_bar"] in (9, 10) and risers[0]["rise_db"] >= 9
    line = ra.fx_text(fx)
    assert line.startswith("FX (recipe fx; the notes they caused are out of the transcription): bar ")
    assert "into bar 17 (other, " in line and ra.fx_text([]) is None


def pitch_glide(m0, m1, a_bar, bars, total_bars, holes=0):
    """A sine gliding m0 -> m1; with holes, silent for the first `holes` 16ths of every bar."""
    n = int(total_bars * BAR * SR)
    t = np.arange(n) / SR
    a, b = (a_bar - 1) * BAR, (a_bar - 1 + bars) * BAR
    frac = np.clip((t - a) / (b - a), 0, 1)
    f = 440.0 * 2 ** ((m0 + (m1 - m0) * frac - 69) / 12.0)
    on = (t >= a) & (t < b) & (((t - a) / (BAR / 16)).astype(int) % 16 >= holes)
    y = 0.3 * np.sin(2 * np.pi * np.cumsum(f) / SR) * on
    return y + 1e-4 * np.random.default_rng(1).standard_normal(n)


def test_pitch_riser_and_its_notes(ra):
    x = pitch_glide(78, 102, 5, 4, 12)  # two octaves up over 4 bars
    pad = 0.2 * np.sin(2 * np.pi * 440 * np.arange(len(x)) / SR)  # a pad note under it
    g = grid(ra, 12)
    fx = ra.detect_fx({"other": x + pad}, SR, g, sections(1, 9))
    sweeps = [e for e in fx if "from_midi" in e]
    assert len(sweeps) == 1 and sweeps[0]["kind"] == "riser" and not sweeps[0]["noise"]
    assert sweeps[0]["from_midi"] < 82 and sweeps[0]["to_midi"] > 98 and sweeps[0]["wobble"] <= 0.4
    mid = 12.0  # seconds: halfway up the riser, MIDI 90
    raw = [{"start": mid - 0.2, "end": mid + 0.2, "midi": 90, "velocity": 0.8},
           {"start": mid - 0.2, "end": mid + 0.2, "midi": 69, "velocity": 0.8},
           {"start": 1.0, "end": 1.5, "midi": 50, "velocity": 0.8}]
    kept, removed = ra.drop_fx_notes(raw, fx, x + pad, SR, g, "other")
    assert [n["midi"] for n in removed] == [90] and [n["midi"] for n in kept] == [69, 50]


@pytest.mark.parametrize("holes, lo, hi", [(0, 0.95, 1.0), (5, 0.65, 0.85)])
def test_sweep_coverage_is_the_share_of_its_steps_on_the_ridge(ra, holes, lo, hi):
    """5 silent 16ths in every bar of the riser leave about 11/16 of its line on the ridge."""
    x = pitch_glide(78, 102, 5, 4, 12, holes)
    fx = ra.detect_fx({"other": x}, SR, grid(ra, 12), sections(1, 9))
    sweeps = [e for e in fx if "from_midi" in e]
    assert len(sweeps) == 1 and lo <= sweeps[0]["coverage"] <= hi


def test_a_climbing_melody_is_no_sweep(ra):
    notes = [(k * 4, 4, 78 + k) for k in range(24)]
    x, _ = ss.note_line(notes, 120, offset=0.0, kind="sine", length=16 * 12)
    g = grid(ra, 12)
    assert [e for e in ra.detect_fx({"other": x}, SR, g, sections(1, 9)) if "from_midi" in e] == []


def test_crash_on_a_section_start(ra):
    rng = np.random.default_rng(2)
    n = int(16 * BAR * SR)
    x = 1e-4 * rng.standard_normal(n)
    a = int(8 * BAR * SR)
    m = int(3.0 * SR)
    crash = highpassed = rng.standard_normal(m)
    spectrum = np.fft.rfft(highpassed)
    spectrum[np.fft.rfftfreq(m, 1 / SR) < 3000] = 0
    crash = np.fft.irfft(spectrum, m) * np.exp(-np.arange(m) / SR / 0.6)
    x[a:a + m] += 0.5 * crash
    g = grid(ra, 16)
    fx = ra.detect_fx({"other": x}, SR, g, sections(1, 9))
    kinds = [e["kind"] for e in fx]
    assert "downlifter" not in kinds  # its centroid does not fall an octave
    assert kinds == ["impact"] and fx[0]["start_bar"] == 9 and fx[0]["decay_db"] >= 6


@pytest.mark.parametrize("kind,noise", [("riser", False), ("riser", True), ("downlifter", True),
                                        ("reverse_cymbal", True), ("impact", True), ("boom", False),
                                        ("snare_roll", False), ("reverse_808", False), ("shaker", False),
                                        ("rim", False), ("foley", False)])
def test_stand_ins(ra, kind, noise):
    """Every stand-in is finite, at its level, peak-limited and the same for the same seed
    (the noise band pass at the top of its sweep once ran away)."""
    ev = {"kind": kind, "noise": noise, "length_beats": 2, "level_db": -18.0}
    y = ra.render_fx(ev, 8000, 2.0, seed=0)
    assert y.dtype == np.float32 and len(y) == 8000 and np.all(np.isfinite(y))
    assert np.max(np.abs(y)) <= 0.98 + 1e-6
    rms_db = 20 * np.log10(np.sqrt(np.mean(y.astype(np.float64) ** 2)))
    assert rms_db <= -18.0 + 0.01 and (rms_db >= -18.5 or np.max(np.abs(y)) >= 0.979)
    assert np.array_equal(y, ra.render_fx(ev, 8000, 2.0, seed=0))
    assert abs(y[-1]) < 0.05


def test_noise_downlifter_after_a_boundary(ra):
    rng = np.random.default_rng(4)
    n = int(16 * BAR * SR)
    x = 1e-4 * rng.standard_normal(n)
    block = int(0.05 * SR)
    a, b = 8 * BAR, 12 * BAR
    for i in range(int(a * SR), int(b * SR), block):
        frac = (i / SR - a) / (b - a)
        seg = rng.standard_normal(block)
        spectrum = np.fft.rfft(seg)
        spectrum[np.fft.rfftfreq(block, 1 / SR) > 10000 * (500 / 10000) ** frac] = 0
        x[i:i + block] += 0.3 * 10 ** (-24 * frac / 20) * np.fft.irfft(spectrum, block)
    fx = ra.detect_fx({"other": x}, SR, grid(ra, 16), sections(1, 9))
    down = [e for e in fx if e["kind"] == "downlifter"]
    assert len(down) == 1 and down[0]["start_bar"] == 9 and down[0]["centroid_octaves"] <= -1
