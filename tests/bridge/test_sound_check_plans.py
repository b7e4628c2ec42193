"""The Serum sound check's plans, without FL: the bars a part plays, moving a
displayed value, the next move to try, and keeping or setting back a move."""

import pytest


def _section(start, bars, notes):
    return {"start_bar": start, "bars": bars, "notes": [{"note": 60, "time": i * 0.5} for i in range(notes)]}


@pytest.mark.parametrize("sections, bars, start, expected", [
    ([_section(1, 8, 8), _section(9, 8, 32), _section(17, 4, 16)], 4, None, {"start_bar": 9, "bars": 4}),
    ([_section(1, 8, 16), _section(9, 4, 8)], 4, None, {"start_bar": 1, "bars": 4}),  # equals: the earliest
    ([_section(5, 2, 8)], 4, None, {"start_bar": 5, "bars": 2}),
    ([_section(5, 2, 8)], 6, 33, {"start_bar": 33, "bars": 6}),
    ([_section(1, 8, 0)], 4, None, None),
    ([], 4, 9, None),
])
def test_the_excerpt_is_the_busiest_section(bridge, sections, bars, start, expected):
    assert bridge.sound_check_excerpt({"sections": sections}, bars, start) == expected


@pytest.mark.parametrize("text, factor, moved", [
    ("234 Hz", 0.7, "164 Hz"), ("2.72 s", 0.6, "1632.0 ms"), ("74 %", 0.6, "44 %"),
    ("1.2 kHz", 1.45, "1740 Hz"), ("19000 Hz", 1.45, "20000 Hz"), ("25 Hz", 0.7, "20 Hz"),
    ("12 ms", 2.0, "24.0 ms"), ("1.5 sec", 0.5, "750.0 ms"), ("80%", 1.6, "100 %"),
    ("0.25", 1.6, "0.4"), ("-6.5 dB", 0.6, "-3.9"), ("12 st", 0.5, "6"),
    ("0 %", 0.6, None), ("off", 1.6, None), ("", 0.7, None), ("nan Hz", 0.7, None), ("inf", 2.0, None),
])
def test_tweak_text(bridge, text, factor, moved):
    assert bridge.tweak_text(text, factor) == moved


SHOWN = {"Filter 1 Freq": "234 Hz", "Env 1 Decay": "2.72 s", "Env 1 Release": "off", "A Uni Detune": "0.25",
         "Filter 1 Res": "10 %"}


@pytest.mark.parametrize("tried, shown, move", [
    ([], SHOWN, ("Filter 1 Freq", 0.7, "164 Hz")),
    (["Filter 1 Freq x0.7"], SHOWN, ("Filter 1 Freq", 1.45, "339 Hz")),
    (["Filter 1 Freq x0.7", "Filter 1 Freq x1.45"], SHOWN, ("Env 1 Decay", 0.6, "1632.0 ms")),
    # A release that shows no number is skipped.
    (["Filter 1 Freq x0.7", "Filter 1 Freq x1.45", "Env 1 Decay x0.6", "Env 1 Decay x1.6"], SHOWN,
     ("A Uni Detune", 0.6, "0.15")),
    (["Filter 1 Freq x0.7", "Filter 1 Freq x1.45", "Env 1 Decay x0.6", "Env 1 Decay x1.6", "A Uni Detune x0.6",
      "A Uni Detune x1.6", "Filter 1 Res x0.6"], SHOWN, None),  # Filter 1 Drive is not shown
    ([], {"Osc A Level": "50 %"}, None),
])
def test_the_next_move(bridge, tried, shown, move):
    assert bridge.snd_next_move(tried, shown) == move


def _state(rows, pending=None, refine_left=2, target=80.0, parts=("0", "1")):
    return {"round": max((r["round"] for rs in rows.values() for r in rs), default=0), "results": rows,
            "pending": pending or {}, "refine_left": refine_left, "target_similarity": target,
            "parts": {p: {"name": "Part " + p} for p in parts}, "queue": [{"op": "record", "part": "9"}]}


MOVE = {"param": "Filter 1 Freq", "factor": 0.7, "old": "234 Hz", "new": "164 Hz"}


def test_refine_rounds_move_only_the_parts_under_the_target(bridge):
    st = _state({"0": [{"round": 0, "similarity": 85.0}], "1": [{"round": 0, "similarity": 60.0}]})
    tasks = bridge._snd_plan_next(st)
    assert tasks == [{"op": "move", "part": "1"}, {"op": "analyse"}]
    assert st["queue"][:2] == tasks and st["queue"][-1] == {"op": "record", "part": "9"}
    assert (st["round"], st["refine_left"]) == (1, 1)
    no_refine = _state({"0": [{"round": 0, "similarity": 60.0}]}, refine_left=0)
    assert bridge._snd_plan_next(no_refine) == [] and no_refine["round"] == 0


def test_a_move_that_raised_the_score_is_kept(bridge):
    st = _state({"1": [{"round": 0, "similarity": 60.0}, {"round": 1, "similarity": 66.5}]}, {"1": dict(MOVE)},
                parts=("1",))
    tasks = bridge._snd_plan_next(st)
    assert st["kept"] == {"1": ["Filter 1 Freq: 234 Hz -> 164 Hz (60.0 -> 66.5)"]}
    assert tasks == [{"op": "move", "part": "1"}, {"op": "analyse"}] and st["pending"] == {}


@pytest.mark.parametrize("now", [58.0, 60.0, None])
def test_a_move_that_did_not_raise_the_score_is_set_back_and_the_next_one_tried(bridge, now):
    rows = {"1": [{"round": 0, "similarity": 60.0}, {"round": 1, "similarity": now}]}
    st = _state(rows, {"1": dict(MOVE)}, parts=("1",))
    tasks = bridge._snd_plan_next(st)
    assert tasks[0] == {"op": "set", "part": "1", "values": {"Filter 1 Freq": "234 Hz"}}
    assert rows["1"][1]["reverted"] is True and "kept" not in st
    assert tasks[1:] == [{"op": "move", "part": "1"}, {"op": "analyse"}]


def test_rounds_end_when_every_part_ran_out_of_moves_or_has_no_score(bridge):
    st = _state({"0": [{"round": 0, "similarity": 50.0}], "1": [{"round": 0, "similarity": None}]})
    st["no_moves"] = ["0"]
    assert bridge._snd_plan_next(st) == [] and st["refine_left"] == 2
