"""The placement check, the gates and the build lines."""

import numpy as np
import pytest

import synth_signals as ss

SR = ss.SR


def test_bar_ranges(ra):
    assert ra.bar_ranges([9, 10, 11, 12, 57, 60, 61]) == "9-12, 57, 60-61"
    assert ra.bar_ranges([]) == "" and ra.bar_ranges([3, 3]) == "3"


def test_part_placed_a_16th_late_in_bars_9_to_12(ra):
    mix, parts, truth, bt = ss.drum_loop(120, 16)
    g = ra.Grid(120, bt[0], bt[-1])
    entry = ra.drum_pattern(parts["snare"], SR, g)
    rows = []
    for b in range(16):
        for k in (4, 12):
            rows.append([b + 1, k + 1 + (1 if 8 <= b <= 11 else 0), 0.0, 1.0])
    entry["grid_list"] = rows
    recipe = {"drums": {"snare": entry}}
    rep = ra.alignment_report(recipe, {"snare": parts["snare"]}, {}, SR, g)["snare"]
    assert rep["summary"]["bars_off"] == [9, 10, 11, 12]
    assert rep["gate_bars"]["failing"] == [9, 10, 11, 12]
    assert rep["bars"]["9"]["extra"] == 2 and rep["bars"]["9"]["missing"] == 2
    assert rep["bars"]["1"] == {"n": 2, "err_ms": rep["bars"]["1"]["err_ms"], "missing": 0, "extra": 0}
    assert [blk["ok"] for blk in rep["gate"]] == [False]
    assert rep["gate"][0]["precision"] == 0.75  # 8 of 32 starts a 16th late


def test_split_clap_is_judged_with_its_snare(ra):
    mix, parts, truth, bt = ss.drum_loop(120, 8)
    g = ra.Grid(120, bt[0], bt[-1])
    snare = ra.drum_pattern(parts["snare"], SR, g)
    hits = []
    ra.drum_pattern(parts["snare"], SR, g, hits_out=hits)
    first = [h for h in hits if int(round(float(g.steps_at(h[0])))) % 16 == 4]
    rest = [h for h in hits if h not in first]
    recipe = {"drums": {"snare": ra.pattern_from_hits([t for t, _ in rest], [1] * len(rest), g, -10),
                        "clap": dict(ra.pattern_from_hits([t for t, _ in first], [1] * len(first), g, -10),
                                     audio_part="snare")}}
    rep = ra.alignment_report(recipe, {"snare": parts["snare"]}, {}, SR, g)
    assert rep["snare"]["gate_with"] == ["clap", "snare"] and rep["clap"] is rep["snare"]
    assert rep["snare"]["summary"]["missing"] == 0 and rep["snare"]["summary"]["extra"] == 0
    assert snare["hits"] == 16


def test_gate_blocks_and_bars(ra):
    g = ra.Grid(120, 0.0, 64.0)
    onsets = [0.1, 0.6, 1.1, 1.6, 2.1]
    placed = [0.1, 0.6, 1.1, 1.61]
    blocks = ra.gate_sections(placed, onsets, g)
    assert blocks[0]["ok"] is None and blocks[0]["placed"] == 4 and blocks[0]["onsets"] == 5
    assert blocks[0]["precision"] == 1.0 and blocks[0]["recall"] == 0.8
    many = [0.1 + 0.25 * i for i in range(32)]
    ok = ra.gate_sections(many, many, g)
    assert ok[0]["ok"] is True and ok[1]["ok"] is None and len(ok) == 2
    late = ra.gate_sections([t + 0.05 for t in many], many, g)
    assert late[0]["ok"] is False and late[0]["precision"] == 0.0
    gb = ra.gate_bars([t + 0.01 for t in many], many, g)
    assert gb["failing"] == [] and gb["median_ms"] == 10.0 and gb["judged"] == 4
    # only the must-place onsets count for recall
    must = many[::2]
    assert ra.gate_sections(must, many, g, recall_onsets=must)[0]["ok"] is True


def test_gate_drum_onsets_keep_clear_hits(ra):
    g = ra.Grid(120, 0.1, 8.1)
    x = np.zeros(int(9 * SR))
    k = ss.kick(SR)
    loud = [0.1 + i * 0.5 for i in range(16)]
    for t in loud:
        ss._place(x, k, t, SR)
    for t in loud[::2]:
        ss._place(x, k, t + 0.25, SR, 0.05)  # ghost hits 26 dB down
    every, must = ra.gate_drum_onsets(x, SR, g)
    assert len(every) >= 16 and len(must) == 16
    assert max(abs(a - b) for a, b in zip(must, loud)) < 0.03


def test_build_lines(ra):
    recipe = {"tempo": {"bpm": 128.0, "map": [{"start_bar": 1, "bars": 8, "bpm": 128.0, "end_bpm": 128.0,
                                               "kind": "steady"},
                                              {"start_bar": 9, "bars": 8, "bpm": 128.0, "end_bpm": 134.0,
                                               "kind": "ramp"}]},
              "grid": {"offset_seconds": 0.25, "offset_source": "beat tracker downbeats"},
              "key": {"name": "A minor", "timeline": [{"start_bar": 1, "key": "A minor"},
                                                       {"start_bar": 9, "key": "C major"}]},
              "meter": {"time_signature": "3/4", "confidence": 0.9},
              "sections": [{"start_bar": 1, "bars": 8, "label": "intro", "id": "A", "stems": ["drums"],
                            "feel": "half-time", "meter": "3/4"}],
              "chords": ["Am", "-"], "drums": {}, "melodic": {}}
    lines = ra.build_steps(recipe)
    assert lines[0] == "1. Set the tempo to 128 BPM; the song is in A minor. Bar 1 starts at 0.25 s of the original " \
                       "(beat tracker downbeats)."
    assert lines[1] == "2. Tempo changes (FL tempo automation: the build adds it): bar 1 128 BPM (8 bars); " \
                       "bar 9 ramp 128->134 BPM (8 bars)"
    assert lines[2].startswith("3. Meter 3/4 (confidence 0.9): set FL's time signature by hand")
    assert any("Drum feel" in ln and "bar 1 intro half-time" in ln for ln in lines)
    assert any(ln.endswith("fit samples to the key of the bars they play in).") for ln in lines)
    assert any("Chords per bar: Am -" in ln for ln in lines)
    assert lines[-1].endswith("to see what still differs.") and lines[-1].startswith("%d. " % len(lines))
    assert ra.build_steps({})[0].startswith("1. Set the tempo to 120 BPM; the song is in the detected key.")


KEYED = [{"start_bar": 1, "bars": 8, "label": "verse", "key": "A minor", "meter": "4/4"},
         {"start_bar": 9, "bars": 8, "label": "chorus", "key": "C major", "meter": "6/8", "feel": "double-time"},
         {"start_bar": 17, "bars": 8, "label": "verse", "key": "A minor"}]


@pytest.mark.parametrize("recipe, want", [
    ({"key": {"timeline": [{"start_bar": 1, "key": "A minor"}, {"start_bar": 9, "key": "C major"},
                           {"start_bar": 17, "key": "A minor"}]}, "sections": KEYED},
     ["Sections in another meter: bar 9 6/8",
      "Drum feel (same tempo, the drum pattern per bar already has it): bar 9 chorus double-time",
      "Key changes: bar 1 A minor; bar 9 C major; bar 17 A minor (write each section's notes in its own key; "
      "fit samples to the key of the bars they play in)."]),
    # a meter without a signature counts as 4/4: a 4/4 section is not "another meter"
    ({"meter": {"confidence": 0.4}, "key": {"timeline": [{"start_bar": 1, "key": "A minor"}]},
      "sections": [dict(KEYED[0])]}, []),
    ({"tempo": {"map": [{"start_bar": 1, "bars": 24, "bpm": 120.0, "kind": "steady"}]}, "sections": []}, []),
])
def test_timing_lines_of_sections_in_their_own_key(ra, recipe, want):
    assert ra.timing_steps(recipe) == want
