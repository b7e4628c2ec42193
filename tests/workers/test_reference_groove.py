"""Drum placement, the groove and the grid fit on the drums' attacks."""

import numpy as np
import pytest

import synth_signals as ss

SR = ss.SR


def hat_lane(ra, grid, steps_per_bar, bars, gains, sound=None, seconds=None):
    """Hats on the given 16ths of each bar: (audio, hits)."""
    sound = ss.hat(SR) if sound is None else sound
    x = np.zeros(int((seconds or grid.bar_time(bars) + 0.5) * SR))
    hits = []
    for b in range(bars):
        for k in steps_per_bar(b):
            t = float(grid.time_of(b * 16 + k))
            g = gains(b, k)
            ss._place(x, sound, t, SR, g)
            hits.append((t, g))
    return x, hits


def test_soft_hats_in_a_pattern_stay_and_a_lone_one_goes(ra):
    g = ra.Grid(120, 0.1, 0.1 + 8 * 2.0)
    every = lambda b: range(16)  # noqa: E731
    accents = lambda b, k: 1.0 if k % 4 == 0 else 0.3  # noqa: E731
    x, hits = hat_lane(ra, g, every, 8, accents)
    kept, left, check = ra.confident_hits(hits, g, x, SR, part="hh")
    assert len(kept) == len(hits) and check["soft_no_pattern"] == 0
    lone = lambda b: [0, 4, 8, 12] + ([6] if b == 3 else [])  # noqa: E731
    x, hits = hat_lane(ra, g, lone, 8, lambda b, k: 0.3 if k == 6 else 1.0)
    kept, left, check = ra.confident_hits(hits, g, x, SR, part="hh")
    assert check["soft_no_pattern"] == 1 and [h[3] for h in left] == ["soft_no_pattern"]
    assert len(kept) == 32


def test_echoes(ra):
    g = ra.Grid(120, 0.1, 0.1 + 8 * 2.0)
    snare = ss.snare(SR)
    # a delay 3/16 after each loud snare is left out
    x, hits = hat_lane(ra, g, lambda b: [4, 7, 12, 15], 8, lambda b, k: 1.0 if k in (4, 12) else 0.35,
                       sound=snare)
    kept, left, check = ra.confident_hits(hits, g, x, SR, part="snare")
    assert check["echo"] == 16 and len(kept) == 16
    assert check["echo_delay_ms"] == pytest.approx(375.0, abs=3)
    # on the hats a delay of exactly two 16ths in a pattern is an accent that stays
    x, hits = hat_lane(ra, g, lambda b: [0, 2, 8, 10], 8, lambda b, k: 1.0 if k in (0, 8) else 0.35)
    kept, left, check = ra.confident_hits(hits, g, x, SR, part="hh")
    assert check["echo"] == 0 and len(kept) == 32


def test_masked_kick_is_put_back_by_the_pattern(ra):
    g = ra.Grid(124, 0.1, 0.1 + 8 * 240 / 124.0)
    hits = [(float(g.time_of(b * 16 + k)), 1.0) for b in range(8) for k in (0, 4, 8, 12)]
    kick = ss.kick(SR)
    x = np.zeros(int((g.bar_time(8) + 0.5) * SR))
    masked = {(3, 8), (5, 4)}
    for b in range(8):
        for k in (0, 4, 8, 12):
            t = float(g.time_of(b * 16 + k))
            if (b, k) in masked:  # ducked under a sidechained bass: no attack of its own
                ss._place(x, np.sin(2 * np.pi * 50 * np.arange(int(0.2 * SR)) / SR) * 0.05, t - 0.05, SR)
            else:
                ss._place(x, kick, t, SR)
    recipe = {"drums": {"kick": ra.pattern_from_hits([t for t, _ in hits], [1] * len(hits), g, -6)}}
    soft = [(t, 0.3 if (int(round(float(g.steps_at(t)))) // 16, int(round(float(g.steps_at(t)))) % 16) in masked
             else 1.0) for t, _ in hits]
    placed = ra.place_drums(recipe, {"kick": soft}, g, {"kick": x}, SR)
    assert len(placed["kick"]) == 32
    check = recipe["drums"]["kick"]["grid_check"]
    assert check["no_attack"] + check["soft_no_pattern"] >= 2
    assert check["recovered"] + check["pattern_recalled"] == 2
    rows = recipe["drums"]["kick"]["bars"]
    assert all(rows[b][k] != "." for b in range(8) for k in (0, 4, 8, 12))


@pytest.mark.parametrize("swing,feel,pct", [(1 / 3, "16th triplet shuffle", 66.7), (0.14, "16th swing", 57.0),
                                            (0.0, "straight", 50.0)])
def test_groove_swing(ra, swing, feel, pct):
    g = ra.Grid(100, 0.1, 0.1 + 8 * 2.4)
    rows = []
    for b in range(8):
        for k in range(16):
            off = swing if k % 2 else 0.0
            rows.append((k, off * g.step * 1000, 1.0))
    gs = ra.groove_summary({"hh": rows}, g.step * 1000)
    assert gs["feel"] == feel and gs["swing_16_pct"] == pytest.approx(pct, abs=0.1)
    hits = {"hh": [(float(g.time_of(b * 16 + k + (swing if k % 2 else 0))), 1.0)
                   for b in range(8) for k in range(16)]}
    sw = ra.song_swing(hits, g)
    assert (sw is None) == (swing == 0.0)
    if sw:
        assert sw[1] == pytest.approx(swing, abs=0.01) and sw[2] == 0.0


def test_micro_timing_of_a_laid_back_snare(ra):
    mix, parts, truth, bt = ss.drum_loop(110, 8)
    late = 0.012
    parts["snare"] = np.roll(parts["snare"], int(late * SR))
    r = ra.analyse({"drums": sum(parts.values())}, SR, drum_parts=parts, bpm=110)
    gr = r["groove"]
    assert gr["part_offset_ms"]["snare"] - gr["part_offset_ms"]["kick"] == pytest.approx(12, abs=2)
    assert gr["feel"] == "straight"
    hl = r["drums"]["snare"]["hit_list"]
    assert all(row[2] == pytest.approx(hl[0][2], abs=1) for row in hl)


def loud_hits(ra, truth):
    return {p: [(float(t), 1.0) for t in truth[p]] for p in ("kick", "snare")}


def test_grid_30_ms_late_is_shifted_then_fitted(ra):
    mix, parts, truth, bt = ss.drum_loop(150, 16, offset=0.2)
    g = ra.Grid(150, 0.2 + 0.03, bt[-1])
    entries, hits = ra.separated_drum_hits(parts, {}, SR, g)
    g2, rep, _, _ = ra.fit_grid_rounds(parts, {}, SR, g, entries, hits)
    assert rep["coarse_shift_ms"] == pytest.approx(-30, abs=5)
    assert abs(g2.offset - (0.2 - 0.001)) <= 0.002


def test_drifting_tempo_gets_its_exact_tempo(ra):
    mix, parts, truth, bt = ss.drum_loop(150.032, 32)
    g = ra.Grid(150, bt[0], bt[-1])
    entries, hits = ra.separated_drum_hits(parts, {}, SR, g)
    g2, rep, _, _ = ra.fit_grid_rounds(parts, {}, SR, g, entries, hits)
    assert abs(rep["drift_ms"]) >= ra.GRID_DRIFT_MS
    assert g2.bpm == pytest.approx(150.032, abs=0.005)
    late = float(g2.time_of(31 * 16)) - bt[31 * 4]
    assert abs(late) < 0.003


def test_given_tempo_only_shifts_and_too_few_hits_leave_the_grid(ra):
    mix, parts, truth, bt = ss.drum_loop(150, 16)
    g = ra.Grid(150, bt[0] + 0.006, bt[-1])
    entries, hits = ra.separated_drum_hits(parts, {}, SR, g)
    g2, rep, _, _ = ra.fit_grid_rounds(parts, {}, SR, g, entries, hits, steady=True)
    assert g2.bpm == 150 and type(g2) is ra.Grid and rep["steady"]
    assert rep["shift_ms"] == pytest.approx(-7, abs=2) and abs(g2.offset - bt[0]) < 0.002
    few = {"kick": hits["kick"][:6], "snare": hits["snare"][:6]}
    g3, rep3 = ra.grid_fit(parts, few, g, SR)
    assert g3 is g and rep3 == {"hits": 12}


def test_live_drummer_gets_a_bar_by_bar_map(ra):
    bars = 24
    # the drummer pushes and drags: every 4-bar window sits 7-9 ms off the line
    windows = [0.008, -0.008, 0.009, -0.007, 0.008, -0.009, 0.0]
    drift = np.array([windows[b // 4] for b in range(bars + 1)])
    bt = []
    for b in range(bars):
        a, e = 0.1 + b * 2.0 + drift[b], 0.1 + (b + 1) * 2.0 + drift[b + 1]
        bt.extend(a + (e - a) * np.arange(4) / 4)
    bt.append(0.1 + bars * 2.0 + drift[bars])
    bt = np.asarray(bt)
    n = int((bt[-1] + 0.5) * SR)
    parts = {"kick": np.zeros(n), "snare": np.zeros(n)}
    for i, t in enumerate(bt[:-1]):
        ss._place(parts["kick" if i % 2 == 0 else "snare"], ss.kick(SR) if i % 2 == 0 else ss.snare(SR), t, SR)
    g = ra.Grid(120, 0.1, bt[-1])
    entries, hits = ra.separated_drum_hits(parts, {}, SR, g)
    g2, rep, _, _ = ra.fit_grid_rounds(parts, {}, SR, g, entries, hits)
    assert rep["live"] and isinstance(g2, ra.TempoGrid)
    assert all(s.get("live") for s in g2.tempo_map)
    err = [abs(float(g2.time_of(4 * i)) - bt[i]) for i in range(0, len(bt) - 1, 4)]
    assert np.median(err) < 0.004
