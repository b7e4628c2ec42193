"""The compare's and the verify's plans, without FL: the phases of a compare,
the quick compare's excerpts, the verify's windows within its time budget, its
settings and the level match after it."""

import pytest

SONG = [  # 72 bars: intro A, verse B, drop C, verse B, drop C
    {"start_bar": 1, "bars": 8, "id": "A", "label": "intro", "energy": 0.3},
    {"start_bar": 9, "bars": 16, "id": "B", "label": "verse", "energy": 0.6},
    {"start_bar": 25, "bars": 16, "id": "C", "label": "drop", "energy": 1.0},
    {"start_bar": 41, "bars": 16, "id": "B", "label": "verse", "energy": 0.6},
    {"start_bar": 57, "bars": 16, "id": "C", "label": "drop", "energy": 1.0},
]


@pytest.mark.parametrize("args, phases", [
    ({}, ["record", "analyse"]),
    ({"apply": True, "verify": True}, ["record", "analyse", "balance", "record", "analyse"]),
    ({"apply": True}, ["record", "analyse", "balance"]),
    ({"render": "/songs/mine.wav"}, ["analyse"]),
    ({"render": "/songs/mine.wav", "apply": True}, ["analyse", "balance"]),
    ({"balance_only": True, "verify": True}, ["balance", "record", "analyse"]),
    ({"balance_only": True}, ["balance"]),
])
def test_compare_phases(bridge, args, phases):
    assert bridge._cmp_phases(**args) == phases


def _excerpts(bridge, sections, bars, bpm):
    return [(e["id"], e["start_bar"], e["bars"]) for e in bridge._cmp_excerpts(sections, bars, bpm)]


def test_a_short_song_or_one_without_sections_is_recorded_whole(bridge):
    assert bridge._cmp_excerpts([{"start_bar": 1, "bars": 8, "id": "A"}, {"start_bar": 9, "bars": 8, "id": "B"}],
                                16, 120) == []  # 32 s, under 36
    assert bridge._cmp_excerpts([], 72, 120) == []
    assert bridge._cmp_excerpts(SONG, 72, 0) == []


@pytest.mark.parametrize("name, sections, bars, bpm, expected", [
    ("three keys: 4 bars of each", SONG, 72, 120, [("A", 1, 4), ("B", 9, 4), ("C", 25, 4)]),
    ("two keys: 8 bars of each", [dict(s, id="B" if s["id"] == "A" else s["id"]) for s in SONG], 72, 120,
     [("B", 1, 8), ("C", 25, 8)]),
    # Six keys of 4 bars (8 s each): the first, the main (a drop) and the heaviest other, 24 s.
    ("the budget keeps the first, the main and the heaviest",
     [{"start_bar": 1 + 8 * i, "bars": 8 if i != 4 else 16, "id": "K%d" % i,
       "label": "drop" if i == 2 else "part", "energy": 0.5} for i in range(6)], 56, 120,
     [("K0", 1, 4), ("K2", 17, 4), ("K4", 33, 4)]),
    ("a chorus beats a louder verse for main",
     [{"start_bar": 1, "bars": 8, "id": "I", "label": "intro", "energy": 0.1},
      {"start_bar": 9, "bars": 8, "id": "V", "label": "verse", "energy": 0.9},
      {"start_bar": 17, "bars": 8, "id": "X", "label": "x", "energy": 0.8},
      {"start_bar": 25, "bars": 8, "id": "Y", "label": "y", "energy": 0.8},
      {"start_bar": 33, "bars": 8, "id": "H", "label": "chorus 1", "energy": 0.2}], 40, 150,
     [("I", 1, 4), ("V", 9, 4), ("H", 33, 4)]),  # 6.4 s each: room for three
    ("labels key sections without ids and a section past the end is clipped",
     [{"start_bar": 1, "bars": 2, "label": "intro"}, {"start_bar": 3, "bars": 30, "label": "verse"},
      {"start_bar": 33, "bars": 4, "label": "verse"}, {"start_bar": 37, "bars": 20, "label": "outro"}], 38, 100,
     [("intro", 1, 2), ("verse", 3, 4), ("outro", 37, 2)]),
])
def test_quick_compare_excerpts(bridge, name, sections, bars, bpm, expected):
    assert _excerpts(bridge, sections, bars, bpm) == expected, name


def test_excerpts_start_two_beats_early_and_name_their_files(bridge):
    out = bridge._cmp_excerpts(SONG, 72, 120)
    assert [(e["from_beat"], e["render"], e["label"], e["weight"]) for e in out] == [
        (0, "excerpt-1.wav", "intro", 8), (30, "excerpt-2.wav", "verse", 32), (94, "excerpt-3.wav", "drop", 32)]


def _notes(bar_offsets, length=1.0):
    return [{"note": 60, "time": 4.0 * b + t, "length": length, "velocity": 0.8} for b in bar_offsets
            for t in (0.0, 2.0)]


def _plan(parts, clean=()):
    return {"bpm": 120, "bars": 72, "parts": parts, "clean_stems": list(clean)}


KICK = {"kind": "drum", "part": "kick", "name": "Kick", "hits": [[b, 0] for b in range(1, 73)]}
CLAP = {"kind": "drum", "part": "clap", "name": "Clap", "hits": [[b, 4] for b in range(25, 41)], "audio_part": "snare"}
SNARE = {"kind": "drum", "part": "snare", "name": "Snare", "hits": [[b, 4] for b in range(9, 73)]}
LEAD = {"kind": "synth", "name": "Synth lead", "stem": "other", "role": "lead",
        "sections": [{"start_bar": 11, "bars": 14, "notes": _notes(range(14), 0.5)},
                     {"start_bar": 25, "bars": 16, "notes": _notes(range(16), 0.5)}]}
PAD = {"kind": "synth", "name": "Synth pad", "stem": "other", "role": "pad",
       "sections": [{"start_bar": 25, "bars": 16, "notes": _notes(range(16), 4.0)}]}
KEYS = {"kind": "synth", "name": "Synth keys", "stem": "piano", "role": "riff",
        "sections": [{"start_bar": 1, "bars": 8, "notes": _notes(range(8), 3.0)}]}
LOOP = {"kind": "stem", "name": "Synth lead (original)", "stem": "other", "role": "lead",
        "sections": [{"start_bar": 57, "bars": 16, "loop_bars": 4}]}
VOX = {"kind": "vocals", "name": "Vocals", "file": "stems/vocals.wav"}


def test_a_part_in_three_sections_gets_three_windows_and_one_in_quick_mode(bridge):
    plan = _plan([KICK, LEAD, VOX])
    normal = bridge.verify_windows(plan, SONG, 120)
    kick = normal["parts"][0]
    assert [(w["id"], w["start_bar"], w["bars"], w["main"]) for w in kick["windows"]] == [
        ("A", 1, 4, False), ("B", 9, 4, False), ("C", 25, 4, True)]
    # The lead starts two bars into the verse and plays to its end.
    lead = normal["parts"][1]
    assert [(w["id"], w["start_bar"], w["bars"]) for w in lead["windows"]] == [("B", 11, 4), ("C", 25, 4)]
    assert [p["name"] for p in normal["parts"]] == ["Kick", "Synth lead"]  # no vocals part
    assert normal["sync"] == {"id": "C", "label": "drop", "start_bar": 25, "bars": 4, "weight": 32}
    assert normal["seconds"] == 5 * 9.0 + 2 * 1.0 + 9.0 and normal["dropped"] == []
    quick = bridge.verify_windows(plan, SONG, 120, mode="quick")
    assert [[w["id"] for w in p["windows"]] for p in quick["parts"]] == [["C"], ["C"]]


def test_a_plan_over_the_budget_is_cut_to_two_bars_then_loses_its_lightest_windows(bridge):
    kicks = [dict(KICK, name="Kick %d" % i) for i in range(12)]
    out = bridge.verify_windows(_plan(kicks), SONG, 120)
    # 12 parts x 3 windows of 2 bars (5 s) + 12 s + the 2-bar sync: 197 s; each intro window less saves 5 s.
    assert out["sync"]["bars"] == 2
    assert all(w["bars"] == 2 for p in out["parts"] for w in p["windows"])
    assert out["dropped"] == ["Kick %d intro" % i for i in range(10)]
    assert out["seconds"] == 147.0 <= 150
    assert all(any(w["main"] for w in p["windows"]) for p in out["parts"])
    tight = bridge.verify_windows(_plan(kicks), SONG, 120, budget=100)
    assert len(tight["dropped"]) == 12 + 8 and sum(len(p["windows"]) for p in tight["parts"]) == 16
    assert tight["dropped"][12:] == ["Kick %d verse" % i for i in range(8)]


def test_part_fields_poly_shared_clean_and_wanted_names(bridge):
    plan = _plan([KICK, SNARE, CLAP, LEAD, PAD, KEYS, LOOP], clean=("piano", "kick"))
    out = {p["name"]: p for p in bridge.verify_windows(plan, SONG, 120)["parts"]}
    assert (out["Synth pad"]["poly"], out["Synth keys"]["poly"], out["Synth lead"]["poly"]) == (True, True, False)
    assert out["Synth lead"]["shared"] == 3 and out["Synth keys"]["shared"] == 1 and out["Kick"]["shared"] == 1
    assert (out["Kick"]["clean"], out["Synth keys"]["clean"], out["Synth lead"]["clean"]) == (True, True, False)
    assert out["Clap"]["audio_shared"] is True and out["Snare"]["audio_shared"] is False
    assert [(w["id"], w["start_bar"]) for w in out["Synth lead (original)"]["windows"]] == [("C", 57)]
    assert (out["Kick"]["track"], out["Synth lead"]["track"], out["Kick"]["key"]) == (1, 4, "0")
    named = bridge.verify_windows(plan, SONG, 120, wanted=["Synth Pad", "kick"])
    assert [p["name"] for p in named["parts"]] == ["Kick", "Synth pad"]
    skipped = bridge.verify_windows(plan, SONG, 120, skip={4})
    assert "Synth pad" not in [p["name"] for p in skipped["parts"]]


def test_a_song_without_sections_is_one_song_section(bridge):
    out = bridge.verify_windows(_plan([KICK]), [], 120)
    assert [(w["id"], w["label"], w["start_bar"], w["bars"]) for w in out["parts"][0]["windows"]] == [
        ("song", "Song", 1, 4)]


@pytest.mark.parametrize("value, choice", [
    (True, "normal"), ("true", "normal"), ("on", "normal"), ("1", "normal"), (False, "off"), ("false", "off"),
    ("0", "off"), ("none", "off"), ("quick", "quick"), ("normal", "normal"), ("off", "off"), ("Quick", "quick"),
    ("later", ValueError), (3, ValueError), (None, ValueError),
])
def test_the_after_recreate_setting(bridge, value, choice):
    if choice is ValueError:
        with pytest.raises(ValueError, match=r"^after_recreate must be one of \['normal', 'quick', 'off'\]$"):
            bridge.verify_after_value(value)
    else:
        assert bridge.verify_after_value(value) == choice


@pytest.mark.parametrize("doc, choice", [
    ({"after_recreate": "quick"}, "quick"), ({"after_recreate": "off"}, "off"), ({"after_recreate": "sometimes"}, "normal"),
    ({}, "normal"), (None, "normal"), ([], "normal"),
])
def test_the_stored_setting(bridge, doc, choice):
    assert bridge.verify_after_choice(doc) == choice


def test_a_part_s_level_is_the_median_of_its_sounding_windows(bridge):
    windows = [{"level_diff_db": 4.0}, {"level_diff_db": 8.0, "silent": "recording"}, {"level_diff_db": 5.0},
               {"level_diff_db": None}, {"level_diff_db": 9.0}]
    assert bridge.part_level_diff(windows) == 5.0
    assert bridge.part_level_diff([{"silent": "both"}]) is None


def test_the_bias_comes_from_the_original_s_own_parts(bridge):
    parts = [{"name": "Synth lead (original)", "kind": "stem", "diff": 6.0},
             {"name": "Vocals", "kind": "vocals", "diff": 6.4}, {"name": "Synth pad", "kind": "synth", "diff": 9.0}]
    assert bridge.level_match_bias(parts) == (6.2, None)
    assert bridge.level_match_bias(parts[2:]) == (0.0, None)
    spread = parts + [{"name": "Bass (original)", "kind": "synth", "diff": 2.5}]
    assert bridge.level_match_bias(spread) == (None, bridge.LEVEL_MATCH_SPREAD_TEXT)
    assert bridge.level_match_moves(spread, None, {0: 0.0}) == []


@pytest.mark.parametrize("diff, bias, before, after, line", [
    (9.0, 6.0, -2.0, -5.0, "Synth pad: 3.0 dB too loud, insert -2.0 -> -5.0 dB"),
    (2.0, 6.0, -2.0, 2.0, "Synth pad: 4.0 dB too quiet, insert -2.0 -> +2.0 dB"),
    (7.5, 6.0, -2.0, None, None),
    (30.0, 0.0, 0.0, -12.0, "Synth pad: 30.0 dB too loud, insert +0.0 -> -12.0 dB"),
    (-20.0, 0.0, -3.0, 9.0, "Synth pad: 20.0 dB too quiet, insert -3.0 -> +9.0 dB"),
])
def test_level_match_moves_back_by_the_excess_either_way(bridge, diff, bias, before, after, line):
    moves = bridge.level_match_moves([{"name": "Synth pad", "index": 4, "kind": "synth", "diff": diff}], bias,
                                     {4: before})
    if after is None:
        assert moves == []
    else:
        assert [(m["index"], m["before_db"], m["after_db"], m["line"]) for m in moves] == [(4, before, after, line)]


@pytest.mark.parametrize("track_name, sync_first", [("Original song", True), ("ORIGINAL (muted)", True),
                                                    ("Track 9", False), (None, False)])
def test_the_verify_records_the_original_first_when_the_project_has_it(bridge, track_name, sync_first):
    windows = bridge.verify_windows(_plan([KICK, LEAD]), SONG, 120)
    groups, warnings = bridge.verify_groups(windows, 2, track_name)
    assert [g["key"] for g in groups] == (["sync"] if sync_first else []) + ["0", "1"]
    if sync_first:
        assert groups[0]["name"] == "Original (reference)" and groups[0]["track"] == 4
        assert groups[0]["windows"] == [windows["sync"]] and warnings == []
    else:
        assert warnings == ["the original song's track is not in the project: the song position alone places "
                            "the recordings"]
    assert [g["track"] for g in groups if g["key"] != "sync"] == [1, 2]


def test_dropped_windows_are_named_in_a_warning(bridge):
    windows = bridge.verify_windows(_plan([dict(KICK, name="Kick %d" % i) for i in range(12)]), SONG, 120)
    _, warnings = bridge.verify_groups(windows, 12, "Original")
    assert warnings == ["left out to stay within the time budget: " + ", ".join("Kick %d intro" % i
                                                                                  for i in range(10))]
