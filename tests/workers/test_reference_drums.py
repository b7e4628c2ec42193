"""Drum hits, bleed, double hits, bar patterns and drum classes."""

import mir_eval
import numpy as np
import pytest

import synth_signals as ss

SR = ss.SR


def lane(sound, times, seconds, sr=SR, gains=None):
    x = np.zeros(int(seconds * sr))
    for i, t in enumerate(times):
        ss._place(x, sound, t, sr, 1.0 if gains is None else gains[i])
    return x


@pytest.mark.parametrize("part", ["kick", "snare", "hh"])
def test_drum_pattern_finds_the_hits(ra, part):
    mix, parts, truth, bt = ss.drum_loop(123, 8)
    g = ra.Grid(123, bt[0], bt[-1])
    hits = []
    entry = ra.drum_pattern(parts[part], SR, g, hits_out=hits)
    f = mir_eval.onset.f_measure(truth[part], np.array([t for t, _ in hits]), 0.05)[0]
    assert f >= 0.95
    assert entry["hits"] == len(truth[part]) and abs(entry["timing_ms"]) < 15
    want = "".join("x" if k in ss.STANDARD[part] else "." for k in range(16))
    assert entry["bar_patterns"] == "A" * 8 and entry["patterns"][0]["steps"] == want


def test_band_split_of_the_mix(ra):
    """Without separated parts the bands hear every part that reaches them: the
    hat band is clean, the kick band also hears the snare's low noise."""
    mix, parts, truth, bt = ss.drum_loop(123, 8)
    g = ra.Grid(123, bt[0], bt[-1])
    scores = {}
    for part, (lo, hi) in ra.DRUM_BANDS.items():
        hits = []
        ra.drum_pattern(mix, SR, g, lo, hi, hits_out=hits)
        scores[part] = mir_eval.onset.f_measure(truth[part], np.array([t for t, _ in hits]), 0.05)
    assert scores["hh"][0] >= 0.95
    assert scores["kick"][2] == 1.0 and scores["snare"][2] == 1.0  # recall


def test_patterns_rank_by_use_and_cap_at_twelve(ra):
    g = ra.Grid(120, 0.0, 2.0 * 16)
    times, strengths = [], []
    # bars 0-2 play pattern P0 (three times), bars 3..15 thirteen other single-use patterns
    for b in range(16):
        step = 0 if b < 3 else b - 2
        times.append(g.time_of(b * 16 + step))
        strengths.append(1.0 if b != 15 else 0.3)
    e = ra.pattern_from_hits(times, strengths, g, -10.0)
    assert e["patterns"][0]["id"] == "A" and e["patterns"][0]["bars"] == 3
    assert len(e["patterns"]) == 12
    assert e["bar_patterns"][:3] == "AAA" and e["bar_patterns"][-1] == "?"
    assert e["bars"][15][13] == "o" and e["velocity"][0][0] == 1.0
    empty = ra.pattern_from_hits([], [], g, -10.0)
    assert empty["bar_patterns"] == "-" * 16 and empty["timing_ms"] is None


def test_double_hits(ra):
    g = ra.Grid(120, 0.1, 20.0)
    k = ss.kick(SR)
    starts = [0.1 + b * 2.0 for b in range(8)]
    x = lane(k, starts, 20)
    # the click and the pitch glide 30 ms later: one hit
    hits = [(t, 1.0) for t in starts] + [(t + 0.03, 0.7) for t in starts]
    stats = {}
    kept, dropped = ra.drop_double_hits(hits, g.step, x, SR, None, stats)
    assert dropped == 8 and stats["glide_or_tail"] == 8 and [t for t, _ in kept] == starts
    # a real double kick keeps both
    x2 = lane(k, starts + [t + 0.09 for t in starts], 20)
    kept, dropped = ra.drop_double_hits([(t, 1.0) for t in starts] + [(t + 0.09, 1.0) for t in starts],
                                        g.step, x2, SR)
    assert dropped == 0
    # a layered 808 under the kick, played by the bass part, goes
    kept, dropped = ra.drop_double_hits(hits, g.step, x, SR, [t + 0.03 for t in starts], stats)
    assert dropped == 8 and stats["layered"] == 8
    # a trap hat roll of 32nds keeps every hit
    roll = [(0.1 + i * g.step / 2, 0.8) for i in range(32)]
    assert len(ra.drop_double_hits(roll, g.step)[0]) == 32


@pytest.mark.parametrize("gap,s1,s2,left", [(0.85, 1.0, 0.2, 2), (0.7, 1.0, 0.8, 2), (0.7, 1.0, 0.5, 1),
                                            (0.3, 0.5, 1.0, 1), (0.3, 1.0, 0.5, 1)])
def test_double_hits_by_spacing(ra, gap, s1, s2, left):
    step = 0.125
    kept, _ = ra.drop_double_hits([(1.0, s1), (1.0 + gap * step, s2)], step)
    assert len(kept) == left
    if left == 1:  # the earlier goes only when the later is clearly stronger
        assert kept[0][0] == (1.0 + gap * step if s2 > 1.5 * s1 else 1.0)


def test_bleed_is_dropped_and_own_hits_stay(ra):
    k, s = ss.kick(SR), ss.snare(SR)
    kick_times = [0.2 + i for i in range(8)]
    own_times = [0.7 + i for i in range(8)]
    kick = lane(k, kick_times, 9)
    toms = lane(ss.tone(45, 0.3, SR, "sine"), own_times, 9) + 0.01 * kick
    hits = [(t, 1.0) for t in own_times] + [(t, 0.3) for t in kick_times]
    kept = ra.drop_bleed(toms, [kick], SR, hits, ra.BLEED_DB)
    assert sorted(t for t, _ in kept) == own_times
    # a weak hit a few dB under a hit of the other part goes, a strong one stays
    snare = lane(s, kick_times, 9)
    kl = kick + 0.5 * snare
    hits = [(t, 0.3) for t in kick_times]
    assert ra.drop_bleed(kl, [snare], SR, hits, 60.0, ra.WEAK_BLEED) == hits
    weak = 0.2 * snare
    assert ra.drop_bleed(weak, [snare], SR, hits, 60.0, ra.WEAK_BLEED) == []
    assert len(ra.drop_bleed(weak, [snare], SR, [(t, 0.9) for t in kick_times], 60.0, ra.WEAK_BLEED)) == 8


def test_class_splits(ra):
    g = ra.Grid(120, 0.1, 17.0)
    times = [0.1 + 0.5 + i * 0.5 for i in range(30)]
    claps = lane(ss.clap(SR), times, 17)
    recipe = {"drums": {"snare": ra.pattern_from_hits(times, [1.0] * 30, g, -10)}}
    hits = {"snare": [(t, 1.0) for t in times]}
    splits = ra.split_drum_classes(recipe, {"snare": claps}, hits, SR, g)
    assert splits == {"clap": {"from": "snare", "hits": 30, "whole": True}}
    assert "snare" not in recipe["drums"] and recipe["drums"]["clap"]["audio_part"] == "snare"
    # a hat lane holding closed and open hats
    closed, opened = ss.hat(SR), ss.hat(SR, True)
    opens = set(range(3, 40, 4))
    x = np.zeros(int(17 * SR))
    ht = [0.1 + i * 0.4 for i in range(40)]
    for i, t in enumerate(ht):
        ss._place(x, opened if i in opens else closed, t, SR)
    recipe = {"drums": {"hh": ra.pattern_from_hits(ht, [1.0] * 40, g, -10)}}
    hits = {"hh": [(t, 1.0) for t in ht]}
    splits = ra.split_drum_classes(recipe, {"hh": x}, hits, SR, g)
    assert splits["oh"]["hits"] == len(opens) and splits["oh"]["separation"] >= ra.SPLIT_SEPARATION
    assert sorted(t for t, _ in hits["oh"]) == [ht[i] for i in sorted(opens)]
    assert recipe["drums"]["hh"]["hits"] == 40 - len(opens)


def test_toms_lane_at_50_hz_is_an_808(ra):
    g = ra.Grid(120, 0.1, 9.0)
    times = [0.1 + i * 1.0 for i in range(8)]
    x = lane(ss.tone(31, 0.5, SR, "sine"), times, 9)  # G1, 49 Hz
    p = ra.hit_pitches(x, SR, times)
    assert all(abs(v - 31) < 0.3 for v in p)
    res = ra.pitched_hits(times, [1.0] * 8, p, g)
    assert res["sound"] == "808" and res["pitch_range"] == [31, 31]
    assert res["notes"][0] == [1, 1, 31, 1.0] and res["notes"][1][:2] == [1, 9]
    assert ra.hit_pitches(np.zeros(SR), SR, [0.1]) == [None]
