"""Sidechain pump, automation and the mix per section."""

import numpy as np
import pytest

import synth_signals as ss

SR = ss.SR


def sections(*spans):
    out, start = [], 1
    for bars, energy in spans:
        out.append({"start_bar": start, "bars": bars, "energy": energy, "label": "x"})
        start += bars
    return out


def test_ducked_bass_pumps(ra):
    g = ra.Grid(120, 0.1, 0.1 + 16 * 2.0)
    t = np.arange(int((g.bar_time(16) + 0.5) * SR)) / SR
    x = 0.3 * ss.tone(36, len(t) / SR, SR)
    gain = np.ones(len(t))
    kicks = [float(g.time_of(4 * k)) for k in range(64)]
    duck = 10 ** (-8 / 20.0)
    for k in kicks:
        d = t - k
        sel = (d >= 0) & (d < 0.12)
        gain[sel] = np.minimum(gain[sel], duck + (1 - duck) * np.clip((d[sel] - 0.02) / 0.1, 0, 1) ** 2)
    res = ra.kick_pump(x * gain, SR, kicks, g, sections((16, 1.0)))
    sec = res["sections"][0]
    assert res["pumps"] and sec["pumps"] and not sec["gaps"]
    assert 5 <= sec["depth_db"] <= 9 and 5 <= res["attack_ms"] <= 35
    # without the duck there is no pump
    assert not ra.kick_pump(x, SR, kicks, g, sections((16, 1.0)))["pumps"]
    # an off-beat bass whose notes stop before each kick has gaps, not a pump
    off, _ = ss.note_line([(4 * k + 2, 2, 36) for k in range(64)], 120, offset=0.1, length=256)
    sec = ra.kick_pump(off, SR, kicks, g, sections((16, 1.0)))["sections"][0]
    assert sec["gaps"] and not sec["pumps"]


def lowpassed_noise(g, bars, sweep_bars, f0, f1, seed=0):
    """White noise, low-passed at f0, opening to f1 over the last sweep_bars."""
    rng = np.random.default_rng(seed)
    block = int(0.05 * SR)
    n = int(g.bar_time(bars) * SR)
    out = np.zeros(n)
    for a in range(0, n, block):
        t = (a + block / 2) / SR
        start = float(g.bar_time(bars - sweep_bars))
        frac = np.clip((t - start) / (float(g.bar_time(bars)) - start), 0, 1)
        cut = f0 * (f1 / f0) ** frac
        seg = rng.standard_normal(block)
        spectrum = np.fft.rfft(seg)
        spectrum[np.fft.rfftfreq(block, 1 / SR) > cut] = 0
        out[a:a + block] = np.fft.irfft(spectrum, block)[:n - a]
    return 0.3 * out


def test_filter_opening_into_a_drop_is_a_build(ra):
    g = ra.Grid(120, 0.0, 24 * 2.0)
    x = np.concatenate([lowpassed_noise(g, 16, 8, 400.0, 8000.0), lowpassed_noise(ra.Grid(120, 0, 16), 8, 8,
                                                                                       8000.0, 8000.0, 1)])
    feat = ra.beat_features(x, SR, g)
    res = ra.part_automation(feat, sections((16, 0.3), (8, 1.0)), [True] * 24)
    lp = [e for e in res["events"] if e["type"] == "filter"]
    assert len(lp) == 1 and lp[0]["filter"] == "lowpass" and lp[0]["build"]
    assert lp[0]["start_bar"] == 9 and lp[0]["bars"] == 8
    assert 250 <= lp[0]["from"] <= 600 and 5000 <= lp[0]["to"] <= 9000


def test_quiet_verse_gets_a_level(ra):
    g = ra.Grid(120, 0.0, 16 * 2.0)
    x, _ = ss.note_line([(k * 4, 4, 45) for k in range(64)], 120, offset=0.0, length=256)
    x[:int(8 * 2.0 * SR)] *= 10 ** (-10 / 20.0)
    res = ra.part_automation(ra.beat_features(x, SR, g), sections((8, 0.2), (8, 1.0)), [True] * 16)
    assert res["levels"] == [{"start_bar": 1, "bars": 8, "db": -10.0}]
    assert not any(e["type"] == "volume" for e in res["events"])


def test_section_mix(ra):
    g = ra.Grid(120, 0.0, 16 * 2.0)
    secs = sections((8, 0.2), (8, 1.0))
    bass = [-20.0] * 8 + [-10.0] * 8
    lead = [-120.0] * 8 + [-15.0] * 8
    mix = [-18.0] * 8 + [-8.0] * 8
    bands = {"low": [-20.0] * 8 + [-9.0] * 8, "mid": [-25.0] * 8 + [-15.0] * 8, "high": [-30.0] * 16}
    res = ra.section_mix({"bass": bass, "lead": lead}, mix, secs, bands)["sections"]
    assert res[0]["parts"] == {"bass": {"db_vs_mix": -2.0, "db": -10.0}}
    assert res[1]["parts"]["lead"] == {"db_vs_mix": -7.0, "db": 0.0}
    assert res[0]["mix_db"] == -18.0 and res[1]["tone"]["low"] == pytest.approx(0.1, abs=0.05)
    assert res[0]["tone"]["high"] > 5  # the quiet section keeps all its highs: brighter than the song
    lv = ra.band_bar_levels(np.sin(2 * np.pi * 100 * np.arange(4 * SR) / SR), SR, ra.Grid(120, 0, 4.0))
    assert lv["low"][0] > lv["mid"][0] + 40
