"""The build plan of a recipe: its parts, their notes and loops, the glide and
genre decisions, the matched sounds of the job's "serum" folder and the order
of its steps."""

import copy
import json
import os

import pytest

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "recipes")


@pytest.fixture(scope="module")
def song():
    """A 16-bar song at 124 BPM analysed by the reference analysis (make_recipes.py)."""
    with open(os.path.join(FIXTURES, "song_124.json"), encoding="utf-8") as f:
        return json.load(f)


def note(bar, beat, midi, length=1.0, **extra):
    start = (bar - 1) * 4 + beat
    return dict({"bar": bar, "step": int(beat * 4) + 1, "start_beat": start, "length_beats": length,
                 "midi": midi, "velocity": 0.8}, **extra)


def recipe(**extra):
    base = {"format": "plivetfl.reference", "schema": 2, "tempo": {"bpm": 120.0}, "grid": {"bars": 8},
            "key": {"name": "A minor", "mode": "minor"}, "drums": {}, "melodic": {}, "quiet": [],
            "sections": [{"start_bar": 1, "bars": 8, "label": "verse", "stems": ["bass", "other", "drums"]}]}
    base.update(extra)
    return base


def test_golden_step_order_of_the_fixture_song(bridge, song):
    plan = bridge.reference_build_plan(song, vocals=True)
    assert [(p["kind"], p["name"]) for p in plan["parts"]] == [
        ("drum", "Kick"), ("drum", "Snare"), ("drum", "Hats"), ("synth", "Bass"), ("synth", "Synth pad"),
        ("vocals", "Vocals (original)")]
    steps = [(s["op"], s.get("part"), s.get("section")) for s in plan["steps"]]
    assert steps == [
        ("prepare", None, None), ("tempo", None, None), ("inserts", None, None), ("markers", None, None),
        ("drum", 0, None), ("drum", 1, None), ("drum", 2, None),
        ("synth", 3, None), ("patch", 3, None), ("pattern", 3, 0), ("pattern", 3, 1),
        ("synth", 4, None), ("patch", 4, None), ("pattern", 4, 0), ("pattern", 4, 1),
        ("vocals", 5, None),
        ("automation", 3, None), ("automation", 4, None),
        ("vocal_mix", None, None), ("reference", None, None), ("save", None, None), ("finish", None, None)]
    # the quiet first half is a level automation on the playlist tracks after the parts
    auto = [s for s in plan["steps"] if s["op"] == "automation"]
    assert [s["track"] for s in auto] == [7, 9] and auto[0]["points"][0][0] == 0.0 and auto[0]["points"][0][1] < -6
    assert plan["bpm"] == 124.0 and plan["bars"] == 16 and plan["genre_source"] in ("tempo", "active")
    kick = plan["parts"][0]
    assert len(kick["hits"]) == song["drum_hits"]["kick"]["hits"] and kick["hits"][0] == [1, 0]
    assert plan["parts"][3]["sections"][0]["notes"][0]["note"] == 38
    json.dumps(plan, allow_nan=False)


def test_the_fixture_song_with_stems_and_fx(bridge, song):
    r = copy.deepcopy(song)
    r["fx"] = [{"kind": "riser", "stem": "other", "start_bar": 7, "start_step": 1, "start_beat": 24.0,
                "length_beats": 8.0, "bars": 2.0, "level_db": -20.0, "peak_db": -8.0, "noise": True,
                "into_bar": 9, "rise_db": 12.0},
               {"kind": "sweep", "stem": "other", "start_beat": 0.0, "length_beats": 4.0}]
    plan = bridge.reference_build_plan(r, synth_source="both")
    kinds = [(p["kind"], p["name"]) for p in plan["parts"]]
    assert kinds[3:] == [("stem", "Bass (original)"), ("synth", "Bass"), ("stem", "Synth pad (original)"),
                         ("synth", "Synth pad"), ("fx", "FX")]
    ops = [s["op"] for s in plan["steps"]]
    assert ops[:4] == ["slices", "prepare", "tempo", "inserts"]
    assert ops.index("stem") < ops.index("synth") and ops[-4:] == ["automation", "reference", "save", "finish"]
    fx = plan["parts"][-1]
    assert fx["source"] == "stem" and [e["kind"] for e in fx["events"]] == ["riser"]
    assert "rise_db" not in fx["events"][0] and fx["bar_seconds"] == round(240 / 124.0, 6)
    assert plan["parts"][4]["layer_db"] == -10.0
    # the analysis found 1-bar loops of the bass in both 8-bar sections: cut as 4-bar loops
    assert [(s["start_bar"], s["loop_bars"]) for s in song["bass"]["sections"]] == [(1, 1), (9, 1)]
    assert plan["parts"][3]["sections"] == [{"start_bar": 1, "bars": 8, "loop_bars": 4},
                                           {"start_bar": 9, "bars": 8, "loop_bars": 4}]


def test_a_recipe_without_sections_plays_one_song_section(bridge):
    r = recipe(sections=[], bass={"notes": [note(1, 0, 40), note(6, 2, 43)]})
    plan = bridge.reference_build_plan(r)
    bass = plan["parts"][0]
    assert bass["sections"] == [{"start_bar": 1, "bars": 8, "notes": [
        {"note": 40, "time": 0.0, "length": 1.0, "velocity": 0.8},
        {"note": 43, "time": 22.0, "length": 1.0, "velocity": 0.8}]}]
    r["grid"] = {}
    assert bridge._recipe_sections(r) == [{"start_bar": 1, "bars": 1, "label": "song"}]


def test_nothing_but_vocals_makes_no_parts(bridge):
    r = recipe(melodic={"vocals": {"notes": [note(1, 0, 60)]}})
    plan = bridge.reference_build_plan(r, vocals=True)
    assert plan["parts"] == []
    assert [s["op"] for s in plan["steps"]] == ["prepare", "tempo", "inserts", "markers", "reference", "save",
                                                "finish"]


def test_melodic_names_roles_and_repeats(bridge):
    pad = {"notes": [note(1, 0, 60, 4.0)], "part": {"role": "pad"}}
    r = recipe(melodic={"other": pad, "piano": copy.deepcopy(pad), "guitar": {"notes": [note(1, 0, 64, 0.5)]},
                        "quiet_one": {"notes": [note(1, 0, 64)]}}, quiet=["quiet_one"],
               sections=[{"start_bar": 1, "bars": 8, "stems": ["other", "piano", "guitar", "quiet_one"]}])
    names = [p["name"] for p in bridge.reference_build_plan(r)["parts"]]
    # guitar has no role of its own while the others do: a riff
    assert names == ["Synth pad", "Synth pad 2", "Synth riff"]
    r = recipe(melodic={"other": {"notes": [note(1, 0, 60, 3.0)]}, "sax_solo": {"notes": [note(1, 0, 70, 0.5)]}},
               pack={"files": [{"file": "Sax Solo.wav", "kind": "melodic", "stem": "sax_solo"}]})
    parts = bridge.reference_build_plan(r)["parts"]
    assert [(p["name"], p["role"]) for p in parts] == [("Synth pad", "pad"), ("Sax Solo", "riff")]
    assert parts[0]["overrides"] == bridge.ROLE_SERUM["pad"]


@pytest.mark.parametrize("section_bars, loop_bars, want", [(8, 1, 4), (2, 1, 2), (8, 3, 6), (16, 8, 8), (3, 1, 2)])
def test_stem_loops_are_at_least_four_bars_where_they_fit(bridge, section_bars, loop_bars, want):
    entry = {"sections": [{"start_bar": 1, "bars": section_bars, "loop_bars": loop_bars, "notes": []}]}
    assert bridge._stem_sections(entry, recipe(sections=[]), "other")[0]["loop_bars"] == want


def test_stem_loops_fill_the_sections_where_the_stem_plays(bridge):
    entry = {"sections": [{"start_bar": 9, "bars": 8, "loop_bars": 2}]}
    r = recipe(sections=[{"start_bar": 1, "bars": 8, "stems": ["other"]}, {"start_bar": 9, "bars": 8, "stems": []},
                         {"start_bar": 17, "bars": 4, "stems": ["bass"]}])
    assert bridge._stem_sections(entry, r, "other") == [{"start_bar": 1, "bars": 8, "loop_bars": 4},
                                                        {"start_bar": 9, "bars": 8, "loop_bars": 4}]


def glide_notes(count, glided, chords=0):
    out = []
    for i in range(count):
        extra = {"glide_ms": 90.0} if i < glided else {}
        out.append(note(1 + i // 4, (i % 4) * 1.0, 50 + (i % 3), 0.9, **extra))
    for i in range(chords):
        out.append(note(1 + i // 4, (i % 4) * 1.0, 57, 0.9))
    return out


@pytest.mark.parametrize("count, glided, chords, glides", [(20, 1, 0, False), (20, 2, 0, True),
                                                            (14, 2, 6, "poly")])
def test_glides(bridge, count, glided, chords, glides):
    r = recipe(melodic={"other": {"notes": glide_notes(count, glided, chords), "part": {"role": "lead"}}})
    part = bridge.reference_build_plan(r)["parts"][0]
    if glides is False:
        assert part["glide"] is None and "Legato" not in part["overrides"]
    elif glides == "poly":
        assert part["glide"]["skipped"] == "the part plays chords: left polyphonic"
        assert "Legato" not in part["overrides"]
    else:
        assert part["glide"]["porta_ms"] == 90.0
        assert part["overrides"]["Porta Time"] == "90.0 ms" and part["overrides"]["Mono Toggle"] == "On"


def test_legato_notes(bridge):
    notes = [{"note": 50, "time": 0.0, "length": 0.5}, {"note": 52, "time": 1.0, "length": 1.5, "glide": 80},
             {"note": 52, "time": 2.0, "length": 1.0}, {"note": 55, "time": 2.0, "length": 1.0}]
    got = bridge.legato_notes(notes)
    assert got[0]["length"] == 1.0625          # reaches into the note it glides to
    assert got[1]["length"] == 0.999           # cut by the note that starts inside it
    assert got[2]["length"] == got[3]["length"] == 1.0


def test_cleaned_sections_tile_their_loop_or_play_as_played(bridge):
    loop = [{"start_beat": 0.0, "length_beats": 2.0, "midi": 45, "velocity": 1.2},
            {"start_beat": 6.0, "length_beats": 4.0, "midi": 48}]
    own = [note(5, 0, 47, 2.0)]
    entry = {"notes": own, "sections": [{"start_bar": 1, "bars": 4, "loop_bars": 2, "notes": loop},
                                        {"start_bar": 5, "bars": 2, "loop_bars": 2, "as_played": True,
                                         "notes": loop}]}
    secs = bridge._clean_sections(entry, recipe(), "bass")
    assert [(n["note"], n["time"], n["length"]) for n in secs[0]["notes"]] == [
        (45, 0.0, 2.0), (48, 6.0, 4.0), (45, 8.0, 2.0), (48, 14.0, 2.0)]
    assert secs[0]["notes"][0]["velocity"] == 1.0
    assert secs[1]["as_played"] and [(n["note"], n["time"]) for n in secs[1]["notes"]] == [(47, 0.0)]
    # A section that is no whole number of loops plays the loop on to its end.
    entry["sections"][0]["bars"] = 5
    tiled = bridge._clean_sections(entry, recipe(), "bass")[0]["notes"]
    assert [(n["note"], n["time"], n["length"]) for n in tiled] == [
        (45, 0.0, 2.0), (48, 6.0, 4.0), (45, 8.0, 2.0), (48, 14.0, 4.0), (45, 16.0, 2.0)]


def test_toms_that_sit_on_the_kick_are_bleed(bridge):
    kick = {"bars": ["x...x...x...x..."] * 4}
    toms = {"bars": ["x...x..........."] * 4}
    r = recipe(drums={"kick": kick, "toms": toms})
    assert [p["name"] for p in bridge.reference_build_plan(r)["parts"]] == ["Kick"]
    r["drums"]["toms"]["bleed_dropped"] = 0
    assert [p["name"] for p in bridge.reference_build_plan(r)["parts"]] == ["Kick", "Toms"]


def test_pitched_toms_get_chunks_and_an_808_name(bridge):
    toms = {"bars": ["x.......x......."] * 8, "sound": "808", "median_midi": 36.0,
            "notes": [[b, s, 36 + (s > 1) * 3, 0.9] for b in range(1, 9) for s in (1, 9)],
            "grid_list": [[b, s, 0.0, 0.9] for b in range(1, 9) for s in (1, 9)], "glides": []}
    plan = bridge.reference_build_plan(recipe(drums={"toms": toms}))
    part = plan["parts"][0]
    assert part["name"] == "808" and "layers" not in part
    assert len(part["chunks"]) == 1 and part["chunks"][0]["at_bars"] == [1, 5]
    assert [s["op"] for s in plan["steps"] if s.get("part") == 0] == ["drum", "drum_notes"]


@pytest.mark.parametrize("bpm, mode, genre", [(90, "minor", "hip_hop_boom_bap"), (110, "minor", "pop"),
                                              (124, "minor", "house"), (130, "minor", "tech_house"),
                                              (140, "minor", "techno"), (174, "minor", "drum_and_bass"),
                                              (130, "major", "pop"), (170, "major", "drum_and_bass")])
def test_build_genre_by_tempo_and_key(bridge, bpm, mode, genre):
    assert bridge.build_genre(bpm, None, mode, {}) == genre


def test_build_genre_given_recognised_and_unknown(bridge):
    ids = sorted(bridge.genres())
    assert bridge.build_genre(120, ids[0], "minor", {}) == ids[0]
    assert bridge.build_genre(120, "genre:" + ids[0], "minor", {}) == ids[0]
    assert bridge.build_genre(120, "no such genre", "minor", {}) == "no such genre"
    assert bridge.build_genre(90, None, "minor", {"genre": {"matched": ids[-1]}}) == ids[-1]
    assert set(ids) <= set(bridge.build_genre_names())


def test_plan_refusals(bridge):
    with pytest.raises(ValueError, match=r"synth_source must be one of \['serum', 'stem', 'both'\]"):
        bridge.reference_build_plan(recipe(), synth_source="midi")
    with pytest.raises(ValueError, match="timing must be one of"):
        bridge.reference_build_plan(recipe(), timing="loose")
    assert bridge.reference_build_plan(recipe(), drum_source="odd")["drum_source"] == "original"


def test_key_timeline_and_tempo_map(bridge):
    r = recipe(bass={"notes": [note(1, 0, 40), note(5, 0, 42)]},
               sections=[{"start_bar": 1, "bars": 4, "stems": ["bass"]}, {"start_bar": 5, "bars": 4, "stems": ["bass"]}],
               key={"name": "A minor", "mode": "minor", "timeline": [
                   {"start_bar": 1, "bars": 4, "key": "A minor"}, {"start_bar": 5, "bars": 4, "key": "B minor"}]},
               tempo={"bpm": 120.0, "map": [{"start_bar": 1, "bars": 4, "bpm": 120.0, "end_bpm": 120.0,
                                             "kind": "steady"},
                                            {"start_bar": 5, "bars": 4, "bpm": 120.0, "end_bpm": 126.0,
                                             "kind": "ramp"}]},
               meter={"time_signature": "3/4"})
    plan = bridge.reference_build_plan(r)
    assert [s["key"] for s in plan["parts"][0]["sections"]] == ["A minor", "B minor"]
    assert [s["op"] for s in plan["steps"]][:5] == ["prepare", "tempo", "tempo_map", "inserts", "markers"]
    assert plan["start_bpm"] == 120.0 and len(plan["tempo_map"]) == 2 and plan["meter"] == "3/4"
    one = copy.deepcopy(r)
    one["tempo"]["map"] = one["tempo"]["map"][:1]
    assert "tempo_map" not in bridge.reference_build_plan(one)


def test_stem_fallback_by_sound_match_and_timing_gate(bridge):
    r = recipe(bass={"notes": [note(1, 0, 40)]}, melodic={"other": {"notes": [note(1, 0, 60, 4.0)]}},
               alignment={"other": {"gate": [{"bars": "1-8", "precision": 0.4, "ok": False},
                                             {"bars": "9-16", "precision": 0.9, "ok": True}]}})
    plan = bridge.reference_build_plan(r, stem_fallback=True, sound_matches={"bass": 55.0})
    assert [(p["kind"], p["name"], p.get("auto")) for p in plan["parts"]] == [
        ("stem", "Bass (original)", "sound match 55 %"), ("stem", "Synth pad (original)", "timing gate")]
    assert plan["stem_for_sound"] == ["Bass (original)".replace(" (original)", "") + " (55 %)"]
    assert plan["stem_for_timing"] == ["Synth pad"]
    assert [p["kind"] for p in bridge.reference_build_plan(r)["parts"]] == ["synth", "synth"]


def test_a_mid_bass_gets_its_sub_after_it(bridge):
    r = recipe(bass={"notes": [note(1, 0, 40, 2.0), note(1, 2, 43, 2.0)]})
    low_end = {"sub_vs_mid": {"serum_db": -2.0, "deficit_db": 7.0}, "sub_layer": {"gain_db": -6.0},
               "low": {"deficit_db": 2.0}}
    plan = bridge.reference_build_plan(r, bass_sound={"low_end": low_end, "transpose": 0, "source": "matched"})
    assert [p["name"] for p in plan["parts"]] == ["Bass", "Sub"]
    assert plan["sub_layer"]["add"] and plan["sub_layer"]["source"] == "matched"
    assert plan["parts"][1]["sub_layer"]["bass_highpass"] == \
        "none: the bass sound's 100-250 Hz is 2.0 dB short of the original's"
    assert ("pass_filter", 1, "lowpass") in [(s["op"], s.get("part"), s.get("kind")) for s in plan["steps"]]
    # a stem build has no Serum bass and so no sub
    assert bridge.reference_build_plan(r, synth_source="stem")["sub_layer"] is None


def test_sound_layers_replace_a_part(bridge):
    r = recipe(melodic={"other": {"notes": [note(1, 0, 60, 4.0)], "part": {"role": "lead"}}})
    doc = {"part": "Synth lead", "layers": [{"name": "Lead body", "level_db": -3.0}, {"level_db": -60.0,
                                                                                       "muted": True}]}
    parts = bridge.reference_build_plan(r, sound_layers={"Synth lead": doc})["parts"]
    assert [p["name"] for p in parts] == ["Lead body", "Synth lead 2"]
    assert [p["color"] for p in parts] == ["#55287F", "#7038A6"] and parts[0]["bus_color"] == "#3B1A5A"
    assert parts[1]["level_db"] == -40.0 and parts[1]["sound_layer"]["muted"] is True
    assert parts[0]["sound_layer"]["group"] == "Synth lead" and parts[0]["overrides"] == {}


def test_serum_match_documents(bridge, tmp_path):
    folder = str(tmp_path)
    serum = tmp_path / "serum"
    serum.mkdir()
    preset = tmp_path / "bass.SerumPreset"
    preset.write_bytes(b"x")
    (serum / "bass.json").write_text(json.dumps({
        "preset": {"path": str(preset)}, "stem": "bass", "similarity": 0.734,
        "params": [{"name": "Transpose", "display": "-12 st"}, {"name": "Empty", "display": ""}],
        "low_end": {"sub_vs_mid": {"deficit_db": 1.0}}}))
    (serum / "synth_pad.json").write_text(json.dumps({"recipe": {"genre": "house", "part": "lead_or_pad"},
                                                      "stem": "other", "score": 61.0, "usable": False}))
    (serum / "other.json").write_text(json.dumps({"preset": "nothing.fxp"}))
    got = bridge.read_serum_match(folder, {"name": "Bass", "stem": "bass", "role": "bass"})
    assert got["preset"] == str(preset) and got["similarity"] == 73.4
    assert got["overrides"] == {"Transpose": "-12 st"} and got["usable"] is True
    pad = bridge.read_serum_match(folder, {"name": "Synth pad", "stem": "other", "role": "pad"})
    assert pad["preset"] is None and pad["recipe"] == {"genre": "house", "part": "lead_or_pad"}
    assert pad["usable"] is False
    assert bridge.serum_match_keys({"name": "Synth pad 2", "stem": "other", "role": "pad"}) == \
        ["synth_pad_2", "other", "pad"]
    assert bridge.job_sound_matches(folder) == {"bass": 73.4, "other": 61.0}
    assert bridge.job_bass_sound(folder) == {"low_end": {"sub_vs_mid": {"deficit_db": 1.0}}, "transpose": -12,
                                             "source": "matched"}
    preset.unlink()
    assert bridge.job_bass_sound(folder) is None


def test_pack_coverage_and_old_analyses(bridge, song):
    r = copy.deepcopy(song)
    r["pack"] = {"files": [{"file": "Full Mix.wav", "kind": "skip", "name": "mix", "stem": None},
                           {"file": "Kick.wav", "kind": "drum", "name": "kick", "stem": "kick"},
                           {"file": "Lead.wav", "kind": "melodic", "name": "other", "stem": "other"},
                           {"file": "Vox.wav", "kind": "vocals", "name": "vocals", "stem": "vocals"},
                           {"file": "Noise.wav", "kind": "fx", "name": "fx", "stem": "fx"},
                           {"file": "Strings.wav", "kind": "melodic", "name": "strings", "stem": "strings"}]}
    plan = bridge.reference_build_plan(r)
    by_file = {row["file"]: row for row in plan["pack_coverage"]}
    assert by_file["Full Mix.wav"]["why"] == "a full mix, not a part"
    assert by_file["Kick.wav"]["parts"] == ["Kick"] and "why" not in by_file["Kick.wav"]
    assert by_file["Vox.wav"]["why"] == "no vocals in the analysis"
    assert by_file["Noise.wav"]["why"] == "FX: placed as FX audio, not a part"
    assert by_file["Strings.wav"]["why"] == "no notes found in it"
    assert bridge.old_analysis(song) == ["reverb and width"]   # the analysis ran without its space step
    old = {"drums": {"kick": {"bars": []}}, "bass": {"notes": []}}
    assert bridge.old_analysis(old) == ["drum timing and velocity", "sidechain depth", "reverb and width",
                                        "risers and impacts", "bass pitch check", "drum hits on the grid"]
