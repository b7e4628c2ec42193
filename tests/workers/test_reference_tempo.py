"""Tempo, bar 1, the beat tracker cross-check and the tempo map."""

import mir_eval
import numpy as np
import pytest

import synth_signals as ss

SR = ss.SR


def click_track(bpm, seconds, sr=SR, offset=0.1):
    x = np.zeros(int(seconds * sr))
    click = ss.hat(sr) * 4
    for t in np.arange(offset, seconds - 0.1, 60.0 / bpm):
        ss._place(x, click, t, sr)
    return x


@pytest.mark.parametrize("shape,expect", [((100,), (100,)), ((2, 100), (100,)), ((100, 2), (100,)),
                                         ((8, 9), (9,)), ((9, 8), (9,))])
def test_to_mono_shapes(ra, shape, expect):
    assert ra.to_mono(np.ones(shape)).shape == expect


def test_small_helpers(ra):
    assert ra.db(0) == -120 and ra.db(-1, floor=-90) == -90 and ra.db(1.0) == 0
    assert [ra.midi_name(m) for m in (60, 69, 21, 61)] == ["C4", "A4", "A0", "C#4"]
    sr = 1000
    loud = np.concatenate([np.full(400, 0.1), np.full(400, 1.0), np.full(400, 0.5)])
    assert ra.playing_level_db(loud, sr) == pytest.approx(ra.db(0.5))
    assert ra.playing_level_db(np.full(100, 0.25), sr) == pytest.approx(ra.db(0.25))
    assert ra.playing_level_db(np.zeros(0), sr) == -120


def test_grid_and_tempo_grid(ra):
    g = ra.Grid(120, 0.5, 0.5 + 8 * 2.0 + 0.05)  # a tail under 5 % of a bar is no bar
    assert g.bars == 8 and g.step == pytest.approx(0.125)
    assert g.step_of(0.5 + 3 * 0.125 + 0.01) == 3 and g.time_of(16) == pytest.approx(2.5)
    d = g.as_dict()
    assert d["steps_per_bar"] == 16 and d["bar_seconds"] == 2.0
    beats = np.concatenate([0.2 + np.arange(8) * 0.5, 0.2 + 3.5 + 0.4 * np.arange(1, 9)])
    tg = ra.TempoGrid(beats, 120, beats[-1], [{"start_bar": 1}])
    assert tg.offset == pytest.approx(0.2)
    assert tg.time_of(4 * 9) == pytest.approx(beats[9])
    assert float(tg.steps_at(beats[10] + 0.2)) == pytest.approx(42.0)
    assert float(tg.steps_at(beats[-1] + 0.8)) == pytest.approx(4 * (len(beats) - 1) + 8)  # extrapolated
    assert len(tg.as_dict()["bar_times"]) == tg.bars + 1


def test_click_tracks_snap_only_when_the_drift_allows(ra):
    for bpm, want in ((128.0, 128.0), (149.965, 149.965)):
        beats = 0.25 + np.arange(400) * 60.0 / bpm
        assert ra.fit_tempo(beats, round(bpm, 1)) == want
    assert ra.fit_tempo(np.arange(10) * 0.5, 120) is None  # too few hits
    env, fps = ra.onset_envelope(click_track(128, 20), SR)
    assert ra.estimate_tempo(env, fps)[0] == pytest.approx(128, abs=1.0)
    assert ra.estimate_tempo(np.ones(100), fps) == (120, 0)


def test_backbeat_doubles_but_never_halves(ra):
    fps = 100.0
    every_beat = np.zeros(3000)
    every_beat[::int(fps * 60 / 70)] = 1.0  # the snare on every beat of a 70 BPM estimate
    assert ra.backbeat_tempo(70.0, every_beat, fps) == 140.0
    beat3 = np.zeros(3000)
    beat3[::int(fps * 4 * 60 / 140)] = 1.0  # a snare on beat 3 only
    assert ra.backbeat_tempo(140.0, beat3, fps) == 140.0
    assert ra.backbeat_tempo(100.0, every_beat[::2], fps / 2) == 100.0  # 200 would pass 180


def test_refine_tempo_finds_the_comb(ra):
    fps = 100.0
    env = np.zeros(4000)
    for t in np.arange(0.1, 39, 60 / 123.4):
        env[int(round(t * fps))] = 1.0
    assert ra.refine_tempo(env, fps, 123.0) == pytest.approx(123.4, abs=0.05)
    assert ra.refine_tempo(env[:500], fps, 123.0) == 123.0  # under 8 s keeps the tempo


def test_pick_onsets_threshold_and_wait(ra):
    fps = 100.0
    env = np.zeros(300)
    env[[50, 52, 150, 250]] = [1.0, 0.9, 0.5, 0.05]
    t, s = ra.pick_onsets(env, fps, rel=0.3, wait=0.05)
    assert list(np.round(t, 2)) == [0.5, 1.5] and s[0] == 1.0


def test_grid_from_beats(ra):
    beats = 0.3 + np.arange(64) * 0.5
    bpm, off, info = ra.grid_from_beats(beats, beats[::4], 120.0)
    assert off == pytest.approx(0.3, abs=0.07) and info["downbeat_agreement"] == 1.0
    bpm, _, info = ra.grid_from_beats(beats, beats[::4], 100.0)
    assert bpm == 120.0 and info["tempo_from"] == "beats"
    assert ra.grid_from_beats(beats, beats[::4], 100.0, keep_bpm=True)[0] == 100.0
    rng = np.random.default_rng(5)
    scattered = rng.choice(beats, 16, replace=False)
    _, off, info = ra.grid_from_beats(beats, scattered, 120.0)
    assert info["downbeat_agreement"] < 0.4 and off is None
    # a pickup of an eighth of a bar before the first full bar belongs to bar 1
    _, off, _ = ra.grid_from_beats(beats + 1.75, beats[::4] + 1.75, 120.0)
    assert off == pytest.approx(0.05, abs=0.07)


def test_tempo_map_change_and_meters(ra):
    rng = np.random.default_rng(1)
    b1 = 0.2 + np.arange(128) * 0.5
    b2 = b1[-1] + 60 / 128 * np.arange(1, 129)
    beats = np.concatenate([b1, b2]) + rng.normal(0, 0.003, 256)
    m = ra.tempo_map(beats, beats[::4], 120, beats[-1] + 1)
    assert m["changes"] and [s["bpm"] for s in m["segments"]] == [120.0, 128.0]
    assert [s["start_bar"] for s in m["segments"]] == [1, 33]
    steady = 0.1 + np.arange(200) * 0.5
    m3 = ra.tempo_map(steady, steady[::3], 120, 101)
    assert m3["meter"]["time_signature"] == "3/4" and not m3["changes"]
    fps = 100.0
    env = np.zeros(11000)
    for t in steady:  # every beat divided in three
        for k in range(3):
            env[int(round((t + k * 0.5 / 3) * fps))] = 1.0
    m9 = ra.tempo_map(steady, steady[::3], 120, 101, env, fps)
    assert m9["meter"]["ternary"] and m9["meter"]["time_signature"] == "9/8"
    assert ra.tempo_map(steady[:10], None, 120, 10) is None
    assert ra.meter_of(5, False, 210) == "5/8" and ra.meter_of(4, False, 120) == "4/4"


def test_section_feel_table(ra):
    cases = [("half-time", "........x......."), ("normal", "....x.......x..."),
             ("double-time", "x...x...x...x..."), (None, "x..............."),
             ("double-time", "..x...x...x...x.")]
    for want, row in cases:
        assert ra.section_feel([row] * 8, 1, 8) == want, row
    assert ra.section_feel(["................"] * 8, 1, 8) is None


def grid_beats(recipe, ra):
    g = recipe["grid"]
    if "bar_times" in g:
        bars = np.asarray(g["bar_times"])
        return np.concatenate([np.linspace(a, b, 5)[:-1] for a, b in zip(bars[:-1], bars[1:])])
    return g["offset_seconds"] + np.arange(g["bars"] * 4) * 60.0 / g["bpm"]


@pytest.mark.parametrize("bpm,pattern,swing", [(80, "standard", 0.0), (97, "standard", 0.0),
                                               (128, "floor", 0.0), (140, "standard", 0.33),
                                               (150, "standard", 0.0), (174, "floor", 0.0)])
def test_drum_loops_tempo_and_beats(ra, bpm, pattern, swing):
    pat = ss.FOUR_ON_FLOOR if pattern == "floor" else ss.STANDARD
    mix, parts, truth, bt = ss.drum_loop(bpm, 12, pattern=pat, swing=swing)
    r = ra.analyse({"drums": mix}, SR, drum_parts=parts)
    assert abs(r["tempo"]["bpm"] - bpm) <= 0.5, r["tempo"]
    f = mir_eval.beat.f_measure(bt[:-1], grid_beats(r, ra))
    assert f >= 0.95, (f, r["grid"]["offset_seconds"])


def test_tempo_change_followed_with_the_beat_tracker(ra):
    mix, parts, truth, bt = ss.drum_loop(120, 24, change=(12, 130))
    beats = {"beats": list(bt[:-1]), "downbeats": list(bt[:-1:4])}
    r = ra.analyse({"drums": mix}, SR, drum_parts=parts, beats=beats)
    assert r["tempo"]["source"].startswith("beat tracker tempo map")
    assert [s["bpm"] for s in r["tempo"]["map"]][:1] == [120.0]
    assert any(abs(s["bpm"] - 130) <= 0.5 for s in r["tempo"]["map"])
    assert mir_eval.beat.f_measure(bt[:-1], grid_beats(r, ra)) >= 0.95


def _steady_map(period, beats, jitter, seed=0):
    rng = np.random.default_rng(seed)
    bt = 0.5 + period * np.arange(beats + 1) + rng.uniform(-jitter, jitter, beats + 1)
    seg = {"start_bar": 1, "bars": beats // 4, "bpm": round(60.0 / period, 2), "end_bpm": round(60.0 / period, 2),
           "kind": "steady"}
    return {"segments": [seg], "beat_times": bt, "main_bpm": seg["bpm"], "offset": float(bt[0])}


@pytest.mark.parametrize("attack_period, strays, anchored", [(0.5 * 120 / 120.4, True, True),
                                                            (0.5 * 120 / 121.5, False, False)])
def test_anchor_beats_take_the_drums_line(ra, attack_period, strays, anchored):
    """Jittery tracker beats at 120.4 BPM; drum attacks on every 8th note (plus strays off the grid)
    replace them. Attacks at 121.5 BPM drift off the tracker's 16ths: only a minority of them lines up
    after the refits, too few to carry a line."""
    tracker = 0.5 * 120 / 120.4
    tmap = _steady_map(tracker, 64, 0.008)
    before = tmap["beat_times"].copy()
    truth = 0.5 + attack_period * np.arange(65)
    attacks = np.concatenate([0.5 + attack_period * np.arange(0, 64, 0.5), truth[5:40:7] + 0.011 if strays else []])
    ra.anchor_beats(tmap, attacks)
    if anchored:
        assert np.abs(tmap["beat_times"] - truth).max() < 0.001
        assert tmap["segments"][0]["bpm"] == pytest.approx(120.4, abs=0.01) == tmap["main_bpm"]
        [a] = tmap["anchored"]
        assert (a["start_bar"], a["bars"], a["tracker_bpm"]) == (1, 16, 120.4) and a["hits"] >= 128
    else:
        assert np.array_equal(tmap["beat_times"], before) and "anchored" not in tmap


@pytest.mark.parametrize("wander_ms, live", [(8.0, True), (0.0, False)])
def test_live_tracker_beats_win_over_a_straight_grid(ra, wander_ms, live):
    """A drummer wandering +-8 ms over 6 bars: the tracker's beats (smoothed) fit the hits better
    than any straight grid, so the live candidate wins; a steady drummer keeps the fitted grid."""
    i = np.arange(16 * 4 + 1)
    bt = 0.1 + 0.5 * i + wander_ms / 1000.0 * np.sin(2 * np.pi * i / 24)
    n = int((bt[-1] + 0.5) * SR)
    parts = {"kick": np.zeros(n), "snare": np.zeros(n)}
    for k, t in enumerate(bt[:-1]):
        ss._place(parts["kick" if k % 2 == 0 else "snare"], ss.kick(SR) if k % 2 == 0 else ss.snare(SR), t, SR)
    r = ra.analyse({"drums": parts["kick"] + parts["snare"]}, SR, drum_parts=parts,
                   beats={"beats": list(bt[:-1]), "downbeats": list(bt[:-1:4])})
    check = r["beats"]["grid_check"]
    assert check["tracker_live_ms"] is not None
    picked = r["tempo"]["source"] == "beat tracker beats (a live tempo), fitted on the drums' attacks"
    assert picked == live and bool(r["grid"]["alignment"].get("live")) == live
    if live:
        assert all(s.get("live") for s in r["tempo"]["map"])
        assert np.median(np.abs(grid_beats(r, ra)[:64] - bt[:64])) < 0.004
