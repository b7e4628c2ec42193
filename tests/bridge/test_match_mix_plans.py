"""Match the mix's plans from a comparison's result, without FL: fader moves
and their excess over the fader's top, the limiter over passes, the target
loudness, match EQ gains and the drum timing moves."""

import pytest

PLAN = {"parts": [
    {"kind": "drum", "part": "kick", "name": "Kick"},
    {"kind": "drum", "part": "snare", "name": "Snare"},
    {"kind": "synth", "name": "Bass", "stem": "bass", "role": "bass"},
    {"kind": "synth", "name": "Sub", "stem": "bass", "role": "bass", "sine": True},
    {"kind": "synth", "name": "Synth lead", "stem": "other", "role": "lead"},
    {"kind": "vocals", "name": "Vocals"},
]}
INSERTS = {0: 1, 1: 2, 2: 3, 3: 4, 4: 5, 5: 6}


def _faders(result):
    return {r["name"]: (r["db"], r["target_db"]) for r in result["faders"]}


def test_each_part_moves_by_its_difference_and_an_excess_lowers_them_all(bridge):
    # The kick reads 6 dB under the mix, the snare and the synths 1 dB over; no loudness known.
    result = {"part_db": {"kick": -6.0}, "group_db": {"drums": 1.0, "bass": 0.0, "synths": 1.0}}
    faders = {1: 2.0, 2: 0.0, 3: 0.0, 4: -3.0, 5: 0.0, 6: 0.0}
    plan = bridge.balance_plan(result, PLAN, INSERTS, faders, 0.0)
    # The kick would end at +8 dB: 2.4 dB over the fader's top, taken off every part.
    assert plan["over_db"] == 2.4 and plan["common_db"] == 0.0
    assert _faders(plan) == {"Kick": (3.6, 5.6), "Snare": (-3.4, -3.4), "Bass": (-2.4, -2.4),
                                     "Sub": (-2.4, -5.4), "Synth lead": (-3.4, -3.4)}
    assert plan["limiter"]["gain_db"] == 2.4 and not plan["limiter"]["capped"]
    assert plan["limiter"]["ceiling_db"] == -0.3
    # Small moves are left out, vocals never move.
    quiet = bridge.balance_plan({"group_db": {"drums": 0.2, "bass": 0.0, "synths": -0.1}}, PLAN, INSERTS, faders)
    assert quiet["faders"] == [] and quiet["over_db"] == 0.0


@pytest.mark.parametrize("previous, over, gain, capped", [
    (0.0, 2.4, 2.4, False),
    (2.4, 1.0, 3.4, False),     # the next pass builds on the last
    (11.0, 2.4, 12.0, True),    # 13.4 asked: at the top
    (11.5, 0.5, 12.0, False),   # 12.0 exactly is not capped
    (0.0, 0.0, 0.0, False),
])
def test_the_limiter_gain_over_passes_and_its_cap(bridge, previous, over, gain, capped):
    limiter = bridge.limiter_plan({}, None, over, previous)
    assert (limiter["gain_db"], limiter["capped"]) == (gain, capped)


def test_a_capped_limiter_and_a_squashed_recreation_leave_notes(bridge):
    result = {"part_db": {"kick": -12.0}, "group_db": {},
              "loudness": {"original_crest_db": 10.0, "recreation_crest_db": 7.5},
              "sections": [{"start_bar": 9, "bars": 8, "level_diff_db": 4.2}, {"start_bar": 17, "bars": 8,
                                                                                "level_diff_db": -2.0}]}
    plan = bridge.balance_plan(result, PLAN, INSERTS, {1: 5.0}, 11.0)
    assert plan["limiter"]["capped"]
    assert plan["notes"] == [
        "the recreation is already more compressed than the original: the limiter cannot add dynamics back; use "
        "less compression on the parts",
        "the limiter's gain is at its top (12 dB): raise the parts' levels (their channel volumes or synth outputs) "
        "to reach the original's loudness",
        "bars 9-16 are 4.2 dB too loud against the rest: a fader cannot fix one section (automate it or change its "
        "parts)"]


def test_the_common_move_reaches_the_target_and_the_limiter_keeps_the_original_s_crest(bridge):
    loudness = {"target_lufs": -9.0, "recreation_lufs": -14.0, "original_crest_db": 8.0,
                "recreation_rms_db": -17.0, "recreation_peak_db": -3.0, "recreation_crest_db": 11.0}
    result = {"group_db": {"drums": -3.0, "bass": 0.0, "synths": 0.0}, "loudness": loudness,
              "groups": {"drums": {"recreation_db": -20.0}, "bass": {"recreation_db": -20.0},
                         "synths": {"recreation_db": -20.0}}}
    plan = bridge.balance_plan(result, PLAN, INSERTS, {}, 0.0)
    # The drums 3 dB up raise the mix by 10 log10((10^0.3 + 2) / 3) = 1.24 dB; the rest is common.
    assert plan["mix_moved_db"] == 1.2
    assert plan["common_db"] == 3.8  # -9 - (-14 + 1.24)
    # The kick would reach +6.8 dB: 1.2 over the top, which every part and then the limiter take.
    assert plan["over_db"] == 1.2
    assert _faders(plan) == {"Kick": (5.6, 5.6), "Snare": (5.6, 5.6), "Bass": (2.6, 2.6), "Sub": (2.6, 2.6),
                                 "Synth lead": (2.6, 2.6)}
    limiter = plan["limiter"]
    assert limiter["ceiling_db"] == -4.0  # -9 + 8 - (-14 - -17)
    assert limiter["reduction_db"] == 6.0  # -3 + 5 - (-4)
    assert limiter["makeup_db"] == 0.6 and limiter["gain_db"] == 1.8  # 1.16 + 0.6


@pytest.mark.parametrize("loudness, target", [
    ({"target_lufs": -8.5, "original_lufs": -7.0}, -8.5),
    ({"original_lufs": -10.0, "original_peak_db": 1.0}, -11.1),
    ({"original_lufs": -10.0, "original_peak_db": -3.0}, -10.0),
    ({"target_lufs": -200.0}, None),
    ({}, None),
])
def test_the_target_loudness(bridge, loudness, target):
    got = bridge.balance_target_lufs(loudness)
    assert (got if got is None else round(got, 2)) == target


def test_rumble_high_passes_the_kick_and_the_bass_but_not_the_sine_sub(bridge):
    plan = bridge.balance_plan({"rumble": True, "group_db": {}}, PLAN, INSERTS, {})
    assert plan["highpass"] == [1, 3]
    assert bridge.balance_plan({"rumble": False, "group_db": {}}, PLAN, INSERTS, {})["highpass"] == []


CURVE = [{"hz": 20.0, "diff_db": 12.0}, {"hz": 60.0, "diff_db": 4.0}, {"hz": 120.0, "diff_db": 2.0},
         {"hz": 900.0, "diff_db": -3.0}, {"hz": 1100.0, "diff_db": -5.0}, {"hz": 9000.0, "diff_db": 20.0},
         {"hz": 15000.0, "diff_db": None}, {"hz": 18000.0, "diff_db": -30.0}]
BANDS = [{"freq": 90, "type": "low_shelf"}, {"freq": 1000, "type": "peak"}, {"freq": 250, "type": "peak"},
         {"freq": 8000, "type": "high_shelf"}]


@pytest.mark.parametrize("previous, expected", [
    (None, [-2.1, 2.8, 0.0, -9.0]),          # 20 Hz and 18 kHz lie outside 30-16,000 Hz
    ([1.0, -1.0, 0.5, 0.0], [-1.1, 1.8, 0.5, -9.0]),   # the 250 Hz band has no points and keeps its gain
    ({"0": -8.0, 1: 8.0}, [-9.0, 9.0, 0.0, -9.0]),
])
def test_match_eq_gains(bridge, previous, expected):
    assert bridge.match_eq_gains(CURVE, BANDS, previous) == expected


def test_match_eq_strength(bridge):
    assert bridge.match_eq_gains(CURVE, BANDS[:2], None, strength=1.0, max_db=3.0) == [-3.0, 3.0]


TIMING_PLAN = {"parts": [
    {"kind": "drum", "part": "kick", "name": "Kick"}, {"kind": "drum", "part": "snare", "name": "Snare"},
    {"kind": "drum", "part": "hh", "name": "Hats"}, {"kind": "drum", "part": "toms", "name": "Toms",
                                                       "notes": [{"note": 45}]},
    {"kind": "drum", "part": "crash", "name": "Crash"}, {"kind": "drum", "part": "ride", "name": "Ride"},
    {"kind": "drum", "part": "clap", "name": "Clap"}]}
PLAYABLE = {i: {"channel": True, "sample": True} for i in range(6)}


def _row(ms, consistent=True, **more):
    return dict({"offset_ms": ms, "consistent": consistent, "hits": 40}, **more)


@pytest.mark.parametrize("drum, row, move, note", [
    ("kick", _row(20.0), -20.0, None),
    ("kick", _row(200.0), -150.0, None),
    ("snare", _row(-40.0), 40.0, None),
    ("snare", _row(12.0), None, None),
    ("kick", _row(5.0, relative_ms=-25.0), 25.0, None),
    ("hh", _row(30.0, consistent=False), None,
     "Hats: 30 ms late on average but not the same in every section: move its hits by hand where they are off"),
    ("crash", _row(40.0), None, "Crash: about 40 ms late (measured without the drum kit split): check it by ear"),
    ("kick", _row(-22.4, **{"from": "bands of the drum group"}), None,
     "Kick: about 22 ms early (measured without the drum kit split): check it by ear"),
    ("toms", _row(30.0), None, "Toms: 30 ms late: move its notes or clips 30 ms earlier yourself"),
    ("clap", _row(-30.0), None, "Clap: 30 ms early: move its notes or clips 30 ms later yourself"),
])
def test_timing_plan(bridge, drum, row, move, note):
    out = bridge.timing_plan({"file": "/c/pass-1/compare.json", "drum_timing": {drum: row}}, TIMING_PLAN, PLAYABLE)
    assert [m["shift_ms"] for m in out["moves"]] == ([] if move is None else [move])
    assert out["notes"] == ([] if note is None else [note])


def test_the_same_comparison_never_moves_twice_and_moves_add_up(bridge):
    result = {"file": "/c/pass-1/compare.json", "drum_timing": {"kick": _row(20.0)}}
    first = bridge.timing_plan(result, TIMING_PLAN, PLAYABLE, shifts={0: -10.0})
    assert [(m["part"], m["shift_ms"], m["total_ms"]) for m in first["moves"]] == [(0, -20.0, -30.0)]
    again = bridge.timing_plan(result, TIMING_PLAN, PLAYABLE, matched_key=first["key"])
    assert again["moves"] == []
    assert again["notes"] == ["the drum timing of this comparison was matched already: compare again to check it"]
    later = dict(result, file="/c/pass-2/compare.json")
    assert bridge.timing_plan(later, TIMING_PLAN, PLAYABLE, matched_key=first["key"])["moves"]
