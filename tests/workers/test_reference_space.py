"""Stereo image, reverb decay, delay echoes and the space per part."""

import numpy as np
import pytest

import synth_signals as ss

SR = ss.SR


def snare_lane(ra, echoes, seconds=17.0):
    g = ra.Grid(120, 0.1, seconds)
    sn = ss.snare(SR)
    y = np.zeros(int(seconds * SR))
    for b in range(8):
        for k in (4, 12):
            t = float(g.time_of(b * 16 + k))
            ss._place(y, sn, t, SR)
            for e, gain in enumerate(echoes, 1):
                ss._place(y, sn, t + 0.375 * e, SR, gain)
    return y


def test_mono_and_panned_parts(ra):
    x, _ = ss.note_line([(k * 4, 3, 45) for k in range(32)], 120, offset=0.1)
    p = ra.space_part(x, SR, 120)
    assert (p["pan"], p["side_db"], p["width"], p["low_mono"]) == (0.0, -120.0, "mono", True)
    left = np.stack([x, np.zeros(len(x))], axis=1)
    assert ra.stereo_image(left, SR)["pan"] == -1.0
    assert ra.stereo_image(left.T, SR)["pan"] == -1.0  # channels x frames
    rng = np.random.default_rng(0)
    wide = np.stack([x + 0.3 * rng.standard_normal(len(x)), x + 0.3 * rng.standard_normal(len(x))], axis=1)
    img = ra.stereo_image(wide, SR)
    assert img["side_db"] > -20 and img["correlation"] < 1
    lagged = np.stack([x, np.concatenate([np.zeros(22), x[:-22]])], axis=1)
    assert ra.channel_lag(lagged, SR) == 22


def test_delay_echoes(ra):
    feedback = snare_lane(ra, [0.4, 0.16, 0.064])
    e = ra.echo_profile(feedback, SR, 120)
    assert e["delay"] == "3/16" and e["feedback"] == pytest.approx(0.4, abs=0.05)
    single = snare_lane(ra, [0.4])  # one bump at 3/16 without the second echo
    assert ra.echo_profile(single, SR, 120)["delay"] is None
    p = ra.space_part(feedback, SR, 120)
    assert p["delay"] == "3/16" and p["delay_send"] > 0.25


def test_reverb_decay_and_wetness(ra):
    dry = snare_lane(ra, [])
    rng = np.random.default_rng(0)
    n = int(1.5 * SR)
    ir = rng.standard_normal(n) * np.exp(-np.arange(n) / SR * 6.9 / 1.2)  # RT60 of 1.2 s
    wet = dry + np.convolve(dry, 0.05 * ir)[:len(dry)]
    d_wet, d_dry = ra.decay_time(wet, SR), ra.decay_time(dry, SR)
    assert d_wet["decay_s"] > 3 * d_dry["decay_s"]
    assert 0.8 <= d_wet["decay_s"] <= 2.0
    assert ra.wet_level(wet, dry) == pytest.approx(10 * np.log10(np.mean((wet - dry) ** 2) / np.mean(dry ** 2)), abs=0.06)
    with_dry = ra.space_part(wet, SR, 120, dry=dry)
    assert with_dry["wet_db"] == ra.wet_level(wet, dry) and with_dry["reverb_send"] == with_dry["wetness"]
    few = np.zeros(int(3 * SR))
    ss._place(few, ss.snare(SR), 1.0, SR)
    d = ra.decay_time(few, SR)
    assert d["decay_s"] is None and ra.space_part(few, SR, 120)["wetness"] == 0.0


def test_space_profile_with_loaders_and_sections(ra):
    dry = snare_lane(ra, [])
    calls = []

    def loader(x, name):
        def load():
            calls.append(name)
            return x
        return load
    prof = ra.space_profile({"snare": loader(dry, "snare"), "other": loader(snare_lane(ra, [0.4, 0.16, 0.064]),
                                                                               "other")}, SR, 120)
    assert calls == ["other", "snare"]
    assert prof["delay"] == {"time": "3/16", "feedback": prof["parts"]["other"]["delay_feedback"], "parts": 1}
    assert prof["parts"]["snare"]["delay"] is None  # drum parts skip the delay search
    assert 0.3 <= prof["reverb"]["decay_s"] <= 6.0
    g = ra.Grid(120, 0.1, 17.0)
    rows = ra.section_space(dry, SR, [{"start_bar": 1, "bars": 4}, {"start_bar": 5, "bars": 4}], g, dry=dry)
    assert [r["start_bar"] for r in rows] == [1, 5] and rows[0]["side_db"] == -120.0
    assert rows[0]["wet_db"] is None


def test_vocal_words(ra):
    g = ra.Grid(120, 0.5, 10.0)
    x = np.zeros(int(8 * SR))
    sung = [(1.0, 1.5), (1.58, 2.0), (3.0, 3.03), (4.0, 5.0)]  # a 80 ms gap joins, a 30 ms blip goes
    for a, b in sung:
        ss._place(x, ss.tone(57, b - a, SR, "sine") * 0.3, a, SR)
    w = ra.vocal_words(x, SR, g)
    assert w["source"] == "vocal stem level gate" and w["threshold_db"] is not None
    assert [[round(a, 1), round(b, 1)] for a, b in w["words"]] == [[1.0, 3.0], [7.0, 9.0]]
    assert ra.vocal_words(np.zeros(100), SR, g)["words"] == []
