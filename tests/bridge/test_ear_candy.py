"""Ear candy: where the plan puts its sounds and moves (boundaries, phrase ends,
gaps between the words, sparse sections), how loud, and the build steps that
place them over the simulated FL project."""

import os

import pytest

import channels
import mixer
import plugins

from test_placing import build_state, database, write_wav  # noqa: F401  (the fixture)

BPM = 120.0


def section(start, bars, label, energy, level_db=-12.0, stems=("bass", "drums", "other")):
    return {"start_bar": start, "bars": bars, "label": label, "energy": energy, "level_db": level_db,
            "stems": list(stems)}


def recipe(sections, words=None, **extra):
    bars = sum(s["bars"] for s in sections)
    r = {"format": "plivetfl.reference", "schema": 2, "tempo": {"bpm": BPM}, "grid": {"bars": bars},
         "key": {"name": "A minor", "mode": "minor"}, "drums": {}, "melodic": {}, "quiet": [],
         "sections": sections, "fx": []}
    if words is not None:
        r["vocal_words"] = {"words": words, "threshold_db": -30.0, "source": "vocal stem level gate"}
    r.update(extra)
    return r


def drums_and_pad():
    pad = {"kind": "synth", "name": "Synth pad", "stem": "other", "role": "pad", "sections": [
        {"start_bar": 1, "bars": 8, "notes": [{"note": 57, "time": 24.0, "length": 8.0, "velocity": 0.8}]}]}
    return [{"kind": "drum", "part": "kick", "name": "Kick", "hits": [[1, 0]]},
            {"kind": "drum", "part": "hh", "name": "Hats", "hits": [[1, 2]]}, pad]


LEAD_VOCALS = {"kind": "vocals", "name": "Lead vocals (original)", "file": "stems/vocals_lead.wav"}
BUILD_DROP = [section(1, 8, "verse", 0.3), section(9, 8, "build", 0.5), section(17, 8, "drop", 1.0, -9.0)]


def plan_of(bridge, r, parts=None, amount="medium", genre="house", synth_source="serum"):
    return bridge.ear_candy_plan(r, drums_and_pad() if parts is None else parts, genre, amount, BPM, synth_source)


def sounds(plan):
    return [e for e in plan["events"] if e["kind"] not in ("move", "throw")]


# --- Amount, words and clear spans -----------------------------------------------

@pytest.mark.parametrize("value, mode, want", [(None, "recreate", "off"), (None, "similar", "medium"),
                                                ("auto", "similar", "medium"), ("off", "similar", "off"),
                                                ("HIGH", None, "high"), ("enhance", None, "medium")])
def test_amounts(bridge, value, mode, want):
    assert bridge.ear_candy_amount(value, mode) == want


def test_off_plans_nothing(bridge):
    assert plan_of(bridge, recipe(BUILD_DROP), amount="off") is None
    plan = bridge.reference_build_plan(recipe(BUILD_DROP), ear_candy="off")
    assert "ear_candy" not in plan and not any(s["op"].startswith("candy") for s in plan["steps"])


def test_words_from_the_word_timing_or_the_loud_vocal_bars(bridge):
    assert bridge.ear_candy_words(recipe(BUILD_DROP, [[1.0, 2.0], [1.5, 3.0], [5.0, 6.0]])) == \
        ([[1.0, 3.0], [5.0, 6.0]], True)
    quiet = recipe(BUILD_DROP, quiet=["vocals"], energy={"stem_bar_db": {"vocals": [-10.0] * 24}})
    assert bridge.ear_candy_words(quiet) == ([], True)
    levels = [-80.0] * 4 + [-12.0, -14.0] + [-80.0] * 18
    words, exact = bridge.ear_candy_words(recipe(BUILD_DROP, energy={"stem_bar_db": {"vocals": levels}}))
    assert (words, exact) == ([[16.0, 24.0]], False)
    assert bridge.ear_candy_words(recipe(BUILD_DROP)) == ([], True)


@pytest.mark.parametrize("start, end, want", [
    (0.0, 4.0, 0.0),       # nothing in the way
    (8.0, 12.0, 10.125),   # a word 9..10 inside: the lead-in starts after it
    (8.0, 9.5, None),      # its end sits in the word
    (8.0, 8.9, None),      # ends 0.1 before the word: inside its pad
    (8.0, 8.875, 8.0),     # ends on the pad
])
def test_clear_start(bridge, start, end, want):
    assert bridge._clear_start(start, end, [[9.0, 10.0]]) == want


@pytest.mark.parametrize("start, end, want", [(0.0, 4.0, 4.0), (8.0, 12.0, 8.875), (9.5, 12.0, None),
                                              (10.125, 12.0, 12.0)])
def test_clear_end(bridge, start, end, want):
    assert bridge._clear_end(start, end, [[9.0, 10.0]]) == want


def test_busyness_from_the_stems_playing_and_the_energy(bridge):
    levels = {"drums": [-12.0] * 16, "bass": [-80.0] * 8 + [-12.0] * 8, "other": [-12.0] * 16,
              "mix": [-10.0] * 16}
    r = recipe([section(1, 8, "intro", 0.0), section(9, 8, "drop", 1.0)], energy={"stem_bar_db": levels})
    secs = r["sections"]
    assert bridge.section_busyness(r, secs) == [0.4, 1.0]
    # without stem levels: the section's stems over the most any section lists
    r = recipe([section(1, 8, "intro", None, stems=("drums",)), section(9, 8, "drop", 0.5)])
    assert bridge.section_busyness(r, r["sections"]) == [round(1 / 3.0, 3), 0.8]


@pytest.mark.parametrize("labels, energies, kinds", [
    (("verse", "chorus"), (0.5, 0.5), ["drop"]),
    (("chorus", "chorus"), (0.5, 0.6), ["flat"]),
    (("a", "b"), (0.1, 0.6), ["drop"]),
    (("a", "b"), (0.5, 0.7), ["up"]),
    (("a", "b"), (0.7, 0.5), ["down"]),
    (("a", "b"), (None, 0.95), ["drop"]),
])
def test_boundary_kinds(bridge, labels, energies, kinds):
    secs = [section(1, 8, labels[0], energies[0]), section(9, 8, labels[1], energies[1])]
    assert [b["kind"] for b in bridge.candy_boundaries(recipe(secs), secs)] == kinds


# --- The plan ---------------------------------------------------------------------

def test_no_candy_sound_plays_over_a_word_and_levels_sit_under_the_section(bridge):
    words = [[k * 2.0 + 0.5, k * 2.0 + 1.5] for k in range(48) if k % 4 != 3]
    for amount in ("low", "medium", "high"):
        plan = plan_of(bridge, recipe(BUILD_DROP, words), drums_and_pad() + [LEAD_VOCALS], amount, "pop")
        assert sounds(plan) and plan["exact_words"] and plan["words"] == len(words)
        for e in sounds(plan):
            a, b = e["start_beat"], e["start_beat"] + e["length_beats"]
            if e["kind"] == "reverse_vocal":
                b -= 0.125     # a swell ends on the word it leads into
            assert all(b <= ws - 0.125 + 1e-6 or a >= we + 0.125 - 1e-6 for ws, we in words), e
            mix = -9.0 if a >= 64 else -12.0
            assert e["level_db"] <= mix - 8.0 and e["peak_db"] == round(e["level_db"] + 10, 1)


def test_a_word_crossing_a_drop_turns_a_silence_into_a_filter_dip(bridge):
    r = recipe(BUILD_DROP, [[63.0, 64.5]])
    plan = plan_of(bridge, r, drums_and_pad() + [LEAD_VOCALS], genre="pop")     # pop's pre-drop is a silence
    assert "bar 17: silence would cut a word: a filter dip instead" in plan["skipped"]
    moves = [e for e in plan["events"] if e["kind"] == "move" and e["target"] == "bus"]
    assert [(m["candy"], m["start_beat"], m["length_beats"]) for m in moves] == [("filter_dip", 60.0, 4.0)]
    step = next(s for s in plan["steps"] if s["name"] == "Candy highpass")
    assert step["points"] == [[0.0, None], [60.0, None], [63.98, 600.0], [64.0, None], [96.0, None]]
    # without the word the drop gets its half beat of silence, and the lead-ins stop before it
    plan = plan_of(bridge, recipe(BUILD_DROP, []), genre="pop")
    silence = next(s for s in plan["steps"] if s["name"] == "Candy silence")
    assert silence["points"] == [[0.0, 0.0], [63.48, 0.0], [63.5, -60.0], [63.98, -60.0], [64.0, 0.0], [96.0, 0.0]]
    assert all(e["start_beat"] + e["length_beats"] <= 63.5 for e in sounds(plan) if e.get("into_bar") == 17)


def test_low_places_one_sound_per_boundary_and_only_into_drops(bridge):
    secs = [section(1, 8, "intro", 0.2), section(9, 8, "verse", 0.5), section(17, 8, "drop", 1.0),
            section(25, 8, "break", 0.3), section(33, 8, "chorus", 1.0)]
    plan = plan_of(bridge, recipe(secs, []), amount="low")
    placed = sounds(plan)
    assert sorted(e.get("into_bar") or e["start_bar"] for e in placed) == [17, 33]
    assert len(placed) == 2
    # the medium amount fills the same song more: two lead-ins and a landing into each drop
    medium = sounds(plan_of(bridge, recipe(secs, [])))
    assert len([e for e in medium if e.get("into_bar") == 17 or e["start_bar"] == 17]) == 3
    assert any(e["kind"] == "downlifter" for e in medium)


def test_the_biggest_drop_only_gets_the_pre_drop_move_at_low(bridge):
    secs = [section(1, 8, "intro", 0.2), section(9, 8, "drop", 0.7), section(17, 8, "break", 0.2),
            section(25, 8, "drop", 1.0)]
    moves = lambda p: [m["start_bar"] for m in p["events"] if m["kind"] == "move" and m["target"] == "bus"]
    assert moves(plan_of(bridge, recipe(secs, []), amount="low", genre="pop")) == [24]
    assert moves(plan_of(bridge, recipe(secs, []), amount="medium", genre="pop")) == [8, 24]


def test_the_originals_own_fx_keeps_its_boundary(bridge):
    r = recipe(BUILD_DROP, [], fx=[{"kind": "riser", "start_beat": 56.0, "length_beats": 8.0, "into_bar": 17}])
    plan = plan_of(bridge, r)
    assert "bar 17: the original has its own FX there" in plan["skipped"]
    assert not [e for e in sounds(plan) if e.get("into_bar") == 17 or e["start_bar"] == 17]


def test_an_instrumental_song_throws_delays_on_its_lead_synths_phrase_ends(bridge):
    lead_notes = [{"start_beat": float(b), "length_beats": 1.0, "midi": 69} for b in range(0, 96, 2)
                  if b % 32 not in (28, 30)]
    r = recipe(BUILD_DROP, None, melodic={"other": {"notes": lead_notes}}, space={"delay": {"time": "1/4"}})
    lead = {"kind": "synth", "name": "Lead", "stem": "other", "role": "lead", "sections": []}
    plan = plan_of(bridge, r, [drums_and_pad()[0], lead], genre="house")
    throws = [e for e in plan["events"] if e["kind"] == "throw"]
    # the last note of each 8-bar phrase (26..27) opens a throw 0.25 beats before it ends, for 4 beats after it
    assert [(t["start_beat"], t["length_beats"], t["target"]) for t in throws] == [
        (26.75, 4.25, 1), (58.75, 4.25, 1), (90.75, 4.25, 1)]
    step = next(s for s in plan["steps"] if s["kind"] == "throw")
    assert step["delay"] == {"time": "1/4", "feedback": 0.35, "cut_hz": 3500.0, "wet": 0.55}
    assert step["points"][:5] == [[0.0, 0.0], [26.75, 0.0], [26.77, 0.55], [30.98, 0.55], [31.0, 0.0]]


@pytest.mark.parametrize("parts, r, reason", [
    ([], recipe(BUILD_DROP, []), "no lead vocal or lead synth in the build: no delay throws"),
    ([LEAD_VOCALS], recipe(BUILD_DROP, None, energy={"stem_bar_db": {"vocals": [-10.0] * 24}}),
     "the analysis has no vocal word timing (analyse the track again): no delay throws"),
])
def test_no_throws_and_why(bridge, parts, r, reason):
    plan = plan_of(bridge, r, drums_and_pad() + parts)
    assert reason in plan["skipped"] and not [e for e in plan["events"] if e["kind"] == "throw"]


@pytest.mark.parametrize("amount, hits", [("medium", []), ("high", [1, 5])])
def test_a_section_of_busyness_half_gets_percussion_only_at_high(bridge, amount, hits):
    r = recipe([section(1, 8, "verse", 0.75, stems=("drums",)), section(9, 8, "drop", 1.0)], [])
    plan = plan_of(bridge, r, amount=amount)
    assert plan["busyness"][0] == 0.5
    perc = [e for e in plan["events"] if e.get("pan") is not None]
    assert [e["start_bar"] for e in perc] == hits
    if hits:
        assert [e["pan"] for e in perc] == [-0.55, 0.55] and [e["kind"] for e in perc] == ["shaker", "rim"]
        assert [e["start_beat"] for e in perc] == [3.5, 19.5] and plan["events"][-2:] == perc
        assert [p["name"] for p in plan["parts"]][-1] == "Candy perc"


def test_percussion_moves_to_an_off_beat_that_is_clear(bridge):
    r = recipe([section(1, 4, "intro", 0.0, stems=("drums",)), section(5, 4, "drop", 1.0)], [[3.25, 4.5]])
    plan = plan_of(bridge, r, amount="high", genre="afrobeats")
    perc = [e for e in plan["events"] if e.get("pan") is not None]
    assert perc[0]["start_beat"] == 2.75 and [e["kind"] for e in perc[:3]] == ["shaker", "rim", "foley"]
    assert "the genre synthwave has no candy percussion" in plan_of(bridge, r, amount="high",
                                                                     genre="synthwave")["skipped"]


def test_stutters_tags_and_reverse_vocals_from_the_lead_vocal(bridge):
    words = [[10.0, 12.0], [16.0, 17.0], [64.0, 66.0]]
    plan = plan_of(bridge, recipe(BUILD_DROP, words), drums_and_pad() + [LEAD_VOCALS], "medium", "future_bass")
    swell = next(e for e in sounds(plan) if e["kind"] == "reverse_vocal")
    assert (swell["start_beat"], swell["length_beats"], swell["src_beat"], swell["stem"]) == (63.0, 1.0, 64.0,
                                                                                                "vocals")
    # the gap after 17 is where the verse's throw opens: the only stutter follows the first word
    throw = next(e for e in plan["events"] if e["kind"] == "throw")
    assert (throw["start_beat"], throw["target"]) == (16.75, 3)
    stutters = [e for e in sounds(plan) if e["kind"] == "vocal_stutter"]
    assert [(e["start_beat"], e["src_beat"], e["length_beats"]) for e in stutters] == [(12.25, 10.0, 1.0)]
    # a tag at the song start; the one before the drop would cut the word on its downbeat
    tags = bridge.ear_candy_plan(recipe(BUILD_DROP, words), drums_and_pad() + [LEAD_VOCALS], "trap", "high", BPM)
    assert [(e["start_beat"], e["src_beat"]) for e in tags["events"] if e["kind"] == "vocal_tag"] == [(0.0, 10.0)]


def held_pad():
    pad = {"kind": "synth", "name": "Synth pad", "stem": "other", "role": "pad", "sections": [
        {"start_bar": 9, "bars": 8, "notes": [{"note": 57, "time": 24.0, "length": 8.0, "velocity": 0.8}]}]}
    return drums_and_pad()[:2] + [pad]


def test_hat_movement_and_the_pitch_rise(bridge):
    secs = [section(1, 8, "verse", 0.3, stems=("drums", "other")), section(9, 8, "build", 0.5,
                                                                          stems=("drums", "other")),
            section(17, 8, "drop", 1.0, -9.0)]
    plan = plan_of(bridge, recipe(secs, []), held_pad(), genre="psytrance")
    names = [s["name"] for s in plan["steps"]]
    assert names == ["Candy highpass", "Candy hat pan", "Candy hat filter", "Candy pitch rise"]
    _, pan, ride, pitch = plan["steps"]
    assert pan["target"] == 1 and pan["kind"] == "pan" and pan["points"][2] == [1.0, round(0.25 * 0.7071068, 4)]
    assert ride["points"][:4] == [[0.0, None], [31.98, None], [32.0, 2200.0], [63.98, 16000.0]]
    # the pad holds a note over the 8 beats before the drop: it bends up a semitone into it
    assert pitch["target"] == 2 and pitch["bend_range"] == 2.0
    assert pitch["points"][1:4] == [[56.0, 0.0], [63.96, 1.0], [63.98, 0.0]]
    stem = plan_of(bridge, recipe(secs, []), held_pad(), genre="psytrance", synth_source="stem")
    assert "stem loops: no pitch rise (it needs a Serum part)" in stem["skipped"]
    nohats = plan_of(bridge, recipe(BUILD_DROP, []), [drums_and_pad()[0]], genre="psytrance")
    assert "no hats in the build: no hat movement" in nohats["skipped"]


@pytest.mark.parametrize("windows, neutral, want", [
    ([], 0.0, [[0.0, 0.0], [8.0, 0.0]]),
    ([[[2.0, -60.0], [3.0, -60.0]]], 0.0, [[0.0, 0.0], [1.98, 0.0], [2.0, -60.0], [3.0, -60.0], [3.0, 0.0],
                                          [8.0, 0.0]]),
    # a window that starts on neutral needs no hold; overlapping windows never go back in time
    ([[[4.0, 0.0], [5.0, 0.5]], [[4.5, 0.2], [6.0, 0.2]]], 0.0,
     [[0.0, 0.0], [4.0, 0.0], [5.0, 0.5], [5.0, 0.0], [5.0, 0.0], [5.0, 0.2], [6.0, 0.2], [6.0, 0.0], [8.0, 0.0]]),
])
def test_candy_points(bridge, windows, neutral, want):
    assert bridge._candy_points(windows, neutral, 8.0) == want


def test_the_build_plan_carries_the_candy_parts_and_steps(bridge):
    r = recipe(BUILD_DROP, [], drums={})
    plan = bridge.reference_build_plan(r, ear_candy="medium", genre="house")
    names = [p["name"] for p in plan["parts"]]
    assert names[-1] == "Ear candy" and plan["parts"][-1]["highpass_hz"] == 150.0
    assert set(plan["ear_candy"]) == {"amount", "genre", "exact_words", "events", "skipped"}
    k = len(names) - 1
    ops = [(s["op"], s.get("part"), s.get("kind")) for s in plan["steps"]]
    assert ops[0] == ("slices", None, None)
    assert ops.index(("candy", k, None)) + 1 == ops.index(("pass_filter", k, "highpass"))
    text = bridge.ear_candy_text(plan["ear_candy"])
    assert text.startswith("Ear candy (medium, house): ")


def test_auto_steps_take_the_playlist_tracks_after_every_other(bridge):
    plan = {"steps": [{"op": "candy_auto", "name": "Candy silence"}, {"op": "candy_auto", "name": "Candy hat pan"}]}
    assert [s["track"] for s in bridge.ear_candy_auto_steps(plan, [{"op": "automation", "track": 12}], 5)] == [13, 14]
    assert [s["track"] for s in bridge.ear_candy_auto_steps(plan, [], 5)] == [8, 9]


# --- The steps --------------------------------------------------------------------

@pytest.mark.parametrize("event, peak, seconds, want", [
    # a 2-beat riser peaking 0.5 s into its 1 s file: it starts 1 beat into the event, stops 1/8 after it
    ({"kind": "riser", "start_beat": 4.0, "length_beats": 2.0}, 0.5, 1.0, (2, 1.0, 0.0, 108)),
    # a snare roll peaking 3 s in: it starts with the event, 1 s into the file
    ({"kind": "snare_roll", "start_beat": 4.0, "length_beats": 4.0}, 3.0, 3.2, (2, 0.0, 1.0, 396 + 192)),
    # a riser whose peak is unknown peaks at its file's end
    ({"kind": "riser", "start_beat": 4.0, "length_beats": 2.0}, None, 0.5, (2, 1.0, 0.0, 108)),
    # an impact starts with the event and stops at its end, or the file's
    ({"kind": "impact", "start_beat": 8.0, "length_beats": 4.0}, 0.01, 0.5, (3, 0.0, 0.0, 96)),
])
def test_candy_sample_clips(bridge, event, peak, seconds, want):
    clip = bridge.candy_sample_clip(event, 7, "s.wav", 9, 120.0, peak, seconds)
    assert (clip["bar"], clip["beat"], clip.get("skip_seconds", 0.0), clip["ticks"]) == want


def test_candy_samples_by_their_own_words(bridge):
    names = ["/k/Snare Roll Build.wav", "/k/Snare Hard.wav", "/k/Reverse 808.wav", "/k/Vocal Tag Hey.wav",
             "/k/Maraca Shake.wav", "/k/Shaker Loop.wav", "/k/Rimshot Side Stick.wav", "/k/Riser White Noise.wav"]
    pick = lambda kind, used=(): bridge.pick_candy_sample({"kind": kind, "length_beats": 2.0, "noise": True},
                                                           names, set(used), lambda p: 2.0, 0.5)
    assert [pick(k) for k in ("snare_roll", "reverse_808", "vocal_tag", "shaker", "rim", "riser")] == [
        names[0], names[2], names[3], names[4], names[6], names[7]]
    assert pick("reverse_vocal") is None and pick("vocal_stutter") is None


def _candy_sample(native, bridge, name, seconds, peak, peak_db):
    path = write_wav(os.path.join(native.root, "Samples", "Candy", name), seconds)
    bridge._INFO_CACHE[path] = {"seconds": seconds, "onset": 0.0, "hit": peak, "peak": peak, "end": seconds,
                                "peak_db": peak_db, "tonality": 0.0}
    return path


def test_build_candy_places_samples_and_the_rendered_slice(bridge, native, database, project):
    project.tempo = 120.0
    _candy_sample(native, bridge, "Snare Roll Build.wav", 2.0, 1.9, -3.0)
    job = os.path.join(native.root, "job")
    slice_wav = write_wav(os.path.join(job, "slices", "candy.wav"), 2.0)
    with open(slice_wav + ".json", "w") as f:
        f.write('{"events": [{"offset_seconds": 0, "seconds": 0}, {"offset_seconds": 0, "seconds": 0.5, '
                '"source": "vocals"}, {"offset_seconds": 0.5, "seconds": 0.5, "source": "missing"}]}')
    events = [{"kind": "snare_roll", "candy": "snare_roll", "start_beat": 60.0, "length_beats": 4.0,
               "peak_db": -20.0, "level_db": -30.0},
              {"kind": "vocal_stutter", "start_beat": 70.0, "length_beats": 1.0, "peak_db": -20.0, "stem": "vocals"},
              {"kind": "reverse_vocal", "start_beat": 62.0, "length_beats": 1.0, "peak_db": -20.0, "stem": "vocals"}]
    part = {"kind": "candy", "name": "Ear candy", "file": "slices/candy.wav", "events": events,
            "source": "library", "highpass_hz": 150.0, "offset_seconds": 0.0, "bar_seconds": 2.0}
    plan = {"bpm": 120.0, "parts": [part], "steps": [{"op": "candy", "part": 0}]}
    state = build_state(plan, job)
    mixer.setRouteTo(10, 0, False)
    mixer.setRouteTo(10, 20, True)
    assert bridge._build_candy(plan, plan["steps"][0], state) is True
    row = state["parts"]["0"]
    assert row["library"] == 1 and channels.getChannelName(row["channels"][0], True) == "Candy snare_roll"
    assert channels.getChannelName(row["channels"][1], True) == "Ear candy"
    # the roll's peak (-3 dB) comes down to the event's -20 dB on its channel
    assert channels.getChannelVolume(row["channels"][0], 1, True) == pytest.approx(-17.0, abs=0.2)
    assert mixer.getRouteSendActive(10, 0) and not mixer.getRouteSendActive(10, 20)
    assert state["warnings"] == ["Ear candy: 1 of 3 have no library sample and no stand-in: left out"]
    assert bridge.PLACE_STEPS.get("candy") is None and bridge._build_op("candy") is bridge._build_candy


def test_candy_auto_on_the_bus_and_the_throw_delay(bridge, native, database, project):
    project.tempo = 120.0
    state = build_state({"parts": [{}]}, native.root)
    state["bus"] = 15
    level = {"op": "candy_auto", "target": "bus", "kind": "level", "name": "Candy silence", "track": 20,
             "points": [[0.0, 0.0], [31.48, 0.0], [31.5, -60.0], [31.98, -60.0], [32.0, 0.0], [64.0, 0.0]]}
    throw = {"op": "candy_auto", "target": 0, "kind": "throw", "name": "Candy delay throws", "track": 21,
             "delay": {"time": "3/16", "feedback": 0.35, "cut_hz": 3500.0, "wet": 0.55},
             "points": [[0.0, 0.0], [10.0, 0.0], [10.02, 0.55], [12.0, 0.55], [12.02, 0.0], [64.0, 0.0]]}
    for step in (level, throw):
        assert bridge._candy_auto({"bpm": 120.0, "parts": [{}]}, step, state) is True
    assert state["warnings"] == [] and state["stage"] == "Ear candy: delay throws"
    assert plugins.getPluginName(15, 0) == "Fruity Balance" and plugins.getPluginName(10, 0) == "Fruity Delay 3"
    shown = [plugins.getParamValueString(p, 10, 0) for p in range(3)]
    assert shown == ["1/8 dotted", "35 %", "3500 Hz"]
    assert [bridge.playlist.getTrackName(t) for t in (20, 21)] == ["Candy silence", "Candy delay throws"]
    clips = [c for c in project.channels if c.kind == 5]
    silence = [v for _, v, _ in clips[0].automation_points]
    volume = bridge._volume_param(15, 0)
    plugins.setParamValue(silence[2], volume, 15, 0)
    assert plugins.getParamValueString(volume, 15, 0) in ("-60.0 dB", "-60 dB")
    assert max(v for _, v, _ in clips[1].automation_points) == pytest.approx(0.55)


def test_candy_auto_failures_warn_and_go_on(bridge, native, project):
    state = build_state({"parts": [{}]}, native.root)
    pitch = {"op": "candy_auto", "target": 0, "kind": "pitch", "name": "Candy pitch rise", "track": 20,
             "bend_range": 2.0, "points": [[0.0, 0.0], [8.0, 1.0]]}
    assert bridge._candy_auto({"parts": [{}]}, pitch, state) is True
    assert state["warnings"] == ["ear candy: Candy pitch rise skipped (The synth has no channel)"]


def test_without_a_separator_worker_candy_plays_its_library_samples_and_stems_fail(bridge, native):
    # the worker's script is there, its Python environment is not: the native cannot start it
    native.worker_texts = {"separator_worker.py": "def slices(): pass  # event_spec"}
    candy = {"kind": "candy", "name": "Ear candy", "file": "slices/candy.wav", "source": "library",
             "offset_seconds": 0.0, "bar_seconds": 2.0, "events": [{"start_beat": 28.0, "length_beats": 4.0,
                                                                    "kind": "riser"}]}
    plan = {"bpm": 120.0, "parts": [candy], "steps": [{"op": "slices"}]}
    state = build_state(plan, native.root)
    assert bridge._slices_step(plan, plan["steps"][0], state) is True
    assert len(state["warnings"]) == 1 and state["warnings"][0].startswith("the FX could not be cut or rendered (")
    assert "python" in state["warnings"][0] and state["warnings"][0].endswith("): only library FX samples are used")
    stem = {"kind": "stem", "name": "Bass (original)", "stem": "bass", "file": "slices/bass.wav",
            "sections": [{"start_bar": 1, "bars": 8, "loop_bars": 4}], "offset_seconds": 0.0, "bar_seconds": 2.0}
    plan["parts"].append(stem)
    with pytest.raises(Exception, match="not installed"):
        bridge._slices_step(plan, plan["steps"][0], build_state(plan, native.root))


def test_the_pitch_rise_automates_the_serum_channels_pitch_bend(bridge, native, project):
    import _project
    ch = _project.engine_add_channel(_project.CT_GEN_PLUG, "", "Serum 2")
    state = build_state({"parts": [{}]}, native.root)
    state["parts"]["0"] = {"channel": ch}
    step = {"op": "candy_auto", "target": 0, "kind": "pitch", "name": "Candy pitch rise", "track": 20,
            "bend_range": 2.0, "points": [[0.0, 0.0], [56.0, 0.0], [63.96, 1.0], [63.98, 0.0], [96.0, 0.0]]}
    assert bridge._candy_auto({"parts": [{}]}, step, state) is True and state["warnings"] == []
    auto = max(native.automation)
    names = [plugins.getParamName(p, ch, -1, True) for p in range(plugins.getParamCount(ch, -1, True))]
    assert native.automation[auto] == channels.getRecEventId(ch, True) + 0x8000 + names.index("Pitch Bend")
    # +1 semitone of a 2-semitone bend range is three quarters up the wheel
    values = [round(v, 4) for _, v, _ in project.channels[auto].automation_points]
    assert values == [0.5, 0.5, 0.75, 0.5, 0.5] and bridge.playlist.getTrackName(20) == "Candy pitch rise"


def test_over_many_songs_no_sound_crosses_a_word_and_no_clip_goes_back_in_time(bridge):
    import random
    rng = random.Random(7)
    labels = ["intro", "verse", "build", "pre", "chorus", "drop", "break", "outro"]
    genres = sorted(bridge.genres())
    for _ in range(60):
        secs, bar = [], 1
        for _ in range(rng.randint(1, 6)):
            bars = rng.choice([2, 4, 8, 16])
            secs.append(section(bar, bars, rng.choice(labels), rng.choice([None, rng.random()]),
                                stems=("drums", "bass", "other")[:rng.randint(0, 3)]))
            bar += bars
        words, t = [], rng.random() * 4
        while t < (bar - 1) * 4:
            length = rng.uniform(0.2, 3.0)
            words.append([round(t, 3), round(t + length, 3)])
            t += length + rng.uniform(0.1, 6.0)
        lead = {"kind": "synth", "name": "Lead", "stem": "other", "role": rng.choice(["lead", "pad"]), "sections": [
            {"start_bar": 1, "bars": bar - 1, "notes": [{"note": 60, "time": 0.0, "length": (bar - 1) * 4.0}]}]}
        parts = drums_and_pad()[:2] + [lead] + ([LEAD_VOCALS] if rng.random() < 0.5 else [])
        plan = plan_of(bridge, recipe(secs, words), parts, rng.choice(["low", "medium", "high"]), rng.choice(genres),
                       rng.choice(["serum", "stem", "both"]))
        for e in sounds(plan):
            a, b = e["start_beat"], e["start_beat"] + e["length_beats"] - (0.125 if e["kind"] == "reverse_vocal" else 0)
            assert e["length_beats"] > 0 and all(b <= ws - 0.125 + 1e-6 or a >= we + 0.125 - 1e-6
                                                 for ws, we in words), e
        for step in plan["steps"]:
            beats = [p[0] for p in step["points"]]
            assert beats == sorted(beats) and beats[-1] == (bar - 1) * 4.0, step["name"]


def test_percussion_keeps_out_of_the_pre_drop_silence(bridge):
    # the candy plays past the mix bus, so a hit in the half beat of silence before the drop would sound
    r = recipe([section(1, 8, "intro", 0.0, stems=("drums",)), section(9, 8, "drop", 1.0)], [])
    plan = plan_of(bridge, r, amount="high", genre="afrobeats")      # afrobeats: a silence before the drop
    silence = next(e for e in plan["events"] if e["candy"] == "silence")
    assert (silence["start_beat"], silence["length_beats"]) == (31.0, 1.0)
    last = [e for e in plan["events"] if e.get("pan") is not None and e["start_bar"] == 8]
    assert [e["start_beat"] for e in last] == [29.5]      # 31.5 and 30.75 are too close to it
