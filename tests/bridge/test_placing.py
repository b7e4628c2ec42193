"""Placing the planned parts: the sample choices, the clip makers, insert and
channel levels, and the step bodies over the simulated FL project."""

import json
import os
import struct
import time
import wave

import pytest

import _plugin_database
import channels
import mixer
import plugins


def write_wav(path, seconds, rate=44100):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<h", 1000) * int(seconds * rate))
    return path


@pytest.fixture
def database(bridge, native):
    native.fl_shared = native.root
    _plugin_database.write_database(native.root)


def sample(path, kind, loop=False):
    return {"path": path, "type": kind, "loop": loop}


# --- Sample choices -------------------------------------------------------------

def test_a_long_kick_loses_to_a_short_one_of_a_slightly_worse_name(bridge, native):
    long_kick = write_wav(os.path.join(native.root, "Kick Punch Tight.wav"), 1.2)
    short_kick = write_wav(os.path.join(native.root, "Kick Punch.wav"), 0.3)
    boom = write_wav(os.path.join(native.root, "Kick 808 Long.wav"), 0.3)
    pool = [sample(long_kick, "kick"), sample(short_kick, "kick"), sample(boom, "kick")]
    assert bridge.pick_drum_sample({"part": "kick"}, pool) == short_kick
    # unreadable lengths: the best name wins
    assert bridge.pick_drum_sample({"part": "kick"}, pool, length_of=lambda p: None) == long_kick
    assert bridge.pick_drum_sample({"part": "kick"}, pool, used={short_kick}) == boom


@pytest.mark.parametrize("part, names, want", [
    ("snare", [("Clap Hard.wav", "clap"), ("Snare Dusty.wav", "snare")], "Snare Dusty.wav"),
    ("clap", [("Clap Dusty.wav", "clap"), ("Snare Clap Tight.wav", "snare")], "Clap Dusty.wav"),
    ("hh", [("Hat Open 2.wav", "hat"), ("Closed Hat.wav", "hat")], "Closed Hat.wav"),
    ("oh", [("Hat 1.wav", "hat"), ("Open Hat.wav", "open_hat")], "Open Hat.wav"),
    ("perc", [("Perc Loop 120.wav", "perc"), ("Shaker 2.wav", "perc")], "Shaker 2.wav"),
    ("crash", [("Ride 1.wav", "cymbal"), ("Reverse Crash.wav", "cymbal"), ("Crash 1.wav", "cymbal")], "Crash 1.wav"),
    ("toms", [("Snare.wav", "snare")], None),
])
def test_drum_sample_by_type_and_words(bridge, part, names, want):
    pool = [sample("/s/" + n, k) for n, k in names]
    got = bridge.pick_drum_sample({"part": part}, pool)
    assert (os.path.basename(got) if got else None) == want


def test_loops_are_not_one_shots(bridge):
    pool = [sample("/s/Snare Loop.wav", "snare", loop=True), sample("/s/Snare.mp3", "snare")]
    assert bridge.pick_drum_sample({"part": "snare"}, pool) is None


def test_fx_samples_by_kind_noise_and_length(bridge):
    lengths = {"/fx/Riser White Noise 8 bars.wav": 16.0, "/fx/Riser Synth.wav": 4.0, "/fx/Uplifter.wav": 30.0,
               "/fx/Riser Down.wav": 4.0, "/fx/Impact Boom.wav": 2.0, "/fx/Hit Kick.wav": 1.0,
               "/fx/Impact Broken.wav": None}
    pool = sorted(lengths)
    riser = {"kind": "riser", "length_beats": 16, "noise": True}
    pick = lambda e, used=(): bridge.pick_fx_sample(e, pool, set(used), lengths.get, 0.5)  # noqa: E731
    # 8 s wanted: the noise riser (16 s) and the synth riser (4 s) are an octave off,
    # the synth riser's name disagrees with the noise flag, the uplifter is far too long
    assert pick(riser) == "/fx/Riser White Noise 8 bars.wav"
    assert pick(dict(riser, noise=False)) == "/fx/Riser Synth.wav"
    assert pick(riser, used=["/fx/Riser White Noise 8 bars.wav"]) == "/fx/Riser Synth.wav"
    assert pick({"kind": "impact", "length_beats": 4}) == "/fx/Impact Boom.wav"
    assert pick({"kind": "downlifter"}) is None
    # none readable: the first of the sorted pool
    assert bridge.pick_fx_sample({"kind": "impact"}, ["/fx/Impact Broken.wav"], set(), lambda p: None, 0.5) == \
        "/fx/Impact Broken.wav"


@pytest.mark.parametrize("hit, align", [(0.084, "hit"), (0.3, "start"), (0.001, "start"), (0.25, "hit"),
                                        (None, "start")])
def test_drum_align_by_the_hit(bridge, hit, align):
    bridge._INFO_CACHE["/s/shaker.wav"] = {"seconds": 0.5, "hit": hit, "tonality": 0.0}
    assert bridge.drum_align("/s/shaker.wav") == align


def test_drum_align_of_an_unreadable_sample(bridge):
    assert bridge.drum_align("/no/such.wav") == "start"


def test_own_drum_sample(bridge, native):
    own = write_wav(os.path.join(native.root, "hits", "kick.wav"), 0.2)
    layer = write_wav(os.path.join(native.root, "hits", "kick.layer.wav"), 0.2)
    part = {"one_shot": {"file": own, "layer": layer}}
    assert bridge._own_drum_sample(native.root, part, "original") == own
    assert bridge._own_drum_sample(native.root, part, "layer") == layer
    assert bridge._own_drum_sample(native.root, part, "library") is None
    assert bridge._own_drum_sample(native.root, {"one_shot": {"file": "hits/kick.wav"}}, "original") == own
    assert bridge._own_drum_sample(native.root, {}, "original") is None


# --- Clip makers ----------------------------------------------------------------

def test_drum_clips_layers_offsets_and_choke(bridge):
    part = {"hits": [[1, 0], [1, 4], [2, 15], [1, 0]], "offsets": [-12, 0, 6, 0], "layer": [0, 1, 2, 1]}
    clips = bridge.drum_clips(part, [7, 8, None], "/s/hh.wav", 3, "hit", shift_beats=0.0)
    assert [(c["channel"], c["bar"], c["beat"]) for c in clips] == [(7, 1, 0.0), (8, 1, 1.0), (7, 2, 3.8125),
                                                                    (8, 1, 0.0)]
    assert all(c["choke_group"] == 7 and c["align"] == "hit" and c["track"] == 3 for c in clips)
    plain = bridge.drum_clips({"hits": [[3, 8]]}, [5], "/s/k.wav", 1, "start", shift_beats=-0.25)
    assert plain == [{"channel": 5, "sample": "/s/k.wav", "bar": 3, "beat": 1.75, "track": 1}]


def test_stem_clips_repeat_each_loop_from_its_section(bridge):
    part = {"sections": [{"start_bar": 1, "bars": 10, "loop_bars": 4}, {"start_bar": 11, "bars": 4, "loop_bars": 4}]}
    loops = [{"start_bar": 1, "loop_bars": 4, "offset_seconds": 0.0},
             {"start_bar": 11, "loop_bars": 4, "offset_seconds": 8.0}]
    clips = bridge.stem_clips(part, loops, 120.0, 2, "/s/other.wav", 4)
    assert [(c["bar"], c["ticks"], c.get("skip_seconds")) for c in clips] == [
        (1, 1536, None), (5, 1536, None), (9, 768, None), (11, 1536 + 1536, 8.0)]


def test_fx_trim_clips_leave_the_fx_out_of_the_stem(bridge):
    clip = {"channel": 2, "sample": "/s/other.wav", "bar": 1, "beat": 0.0, "track": 4, "ticks": 1536}
    events = [{"stem": "other", "start_beat": 8.0, "length_beats": 4.0}, {"stem": "bass", "start_beat": 0.0,
                                                                           "length_beats": 4.0}]
    got = bridge.fx_trim_clips([clip], events, "other", 120.0)
    # bars 1-2 as they were; bar 4 restarts 6 s (12 beats) into the file
    assert [(c["bar"], c["beat"], c["ticks"], c.get("skip_seconds")) for c in got] == [
        (1, 0.0, 768, None), (4, 0.0, 384 + 1152, 6.0)]


def test_fx_clips_play_from_the_slice_file(bridge):
    part = {"events": [{"start_beat": 30.0}, {"start_beat": 62.0}, {"start_beat": 70.0}]}
    meta = [{"offset_seconds": 0.0, "seconds": 2.0, "source": "stem"},
            {"offset_seconds": 2.0, "seconds": 0.001, "source": "generated"},
            {"offset_seconds": 2.001, "seconds": 1.0, "source": "generated"}]
    clips = bridge.fx_clips(part, meta, 120.0, 9, "/s/fx.wav", 6, skip={2})
    assert [(c["bar"], c["beat"], c["ticks"], c.get("skip_seconds")) for c in clips] == [
        (8, 2.0, 384, None), (16, 2.0, 1 + 384, 2.0)]


def test_a_riser_leading_into_bar_17_ends_exactly_at_bar_17(bridge, native, project):
    project.tempo = 120.0
    riser = write_wav(os.path.join(native.root, "Riser.wav"), 8.0)
    bridge._INFO_CACHE[riser] = {"seconds": 8.0, "onset": 0.0, "hit": 8.0, "peak": 8.0, "end": 8.0, "tonality": 0.1}
    event = {"kind": "riser", "start_beat": 48.0, "length_beats": 16.0, "into_bar": 17}
    clip = bridge.fx_sample_clip(event, 0, riser, 7)
    assert clip == {"channel": 0, "sample": riser, "bar": 17, "beat": 0.0, "track": 7, "align": "peak"}
    bridge.cmd_playlist_add_many({"clips": [clip], "choke": False})
    placed = project.clips[-1]
    assert placed.pos + placed.length == 16 * 384
    impact = bridge.fx_sample_clip({"kind": "impact", "start_beat": 64.0}, 0, riser, 7)
    assert (impact["bar"], impact["beat"], "align" in impact) == (17, 0.0, False)


# --- Levels ---------------------------------------------------------------------

@pytest.mark.parametrize("db", [-6.0, 0.0, 3.0, -24.0, 5.6])
def test_insert_levels_read_what_was_asked(bridge, db):
    shown = bridge._set_insert_db(2, db)
    assert abs(shown - db) <= 0.5 and abs(mixer.getTrackVolume(2, 1) - db) <= 0.5


def test_zero_db_is_the_faders_unity(bridge):
    bridge._set_insert_db(2, 0.0)
    assert mixer.getTrackVolume(2, 1) == pytest.approx(0.0, abs=0.5)


def test_insert_level_by_the_fader_law_without_a_reading(bridge, monkeypatch):
    plain = mixer.getTrackVolume

    def no_db(index, mode=None):
        if mode is not None:
            raise TypeError("getTrackVolume() takes 1 argument")
        return plain(index)
    monkeypatch.setattr(mixer, "getTrackVolume", no_db)
    assert bridge._set_insert_db(3, -6.0) == -6.0
    assert plain(3) == pytest.approx(0.8 * 10 ** (-6 / (20 * 2.89)))
    assert bridge._fader_db(3) == pytest.approx(-6.0)
    assert bridge._set_fader_db(3, 9.0) == 5.6


def test_insert_level_that_fl_does_not_show_fails(bridge, monkeypatch):
    monkeypatch.setattr(mixer, "getTrackVolume", lambda index, mode=0: -30.0 if mode == 1 else 0.5)
    with pytest.raises(RuntimeError, match=r"insert 4 reads -30.0 dB instead of -6.0 dB \(set by the fader law\)"):
        bridge._set_insert_db(4, -6.0)


@pytest.mark.parametrize("db", [-6.0, -12.0, 0.0, -40.0])
def test_channel_levels(bridge, db):
    shown = bridge._set_channel_db(0, db)
    assert shown == pytest.approx(db, abs=0.1) and channels.getChannelVolume(0, 1, True) == pytest.approx(db, abs=0.1)


@pytest.mark.parametrize("db, forms", [(3.5, ["+3.5 dB", "3.5 dB", "+3.5dB", "3.5dB", "3.5"]),
                                       (-6.0, ["-6.0 dB", "-6.0dB", "-6.0"])])
def test_db_texts(bridge, db, forms):
    assert bridge._db_texts(db) == forms


def test_fader_db_set_and_read(bridge):
    assert bridge._set_fader_db(1, -12.0) == -12.0
    assert bridge._fader_db(1) == pytest.approx(-12.0, abs=0.05)
    assert bridge._set_fader_db(1, 12.0) == 5.6


def test_bridge_slot(bridge, project):
    # the demo project has a limiter, then the bridge on the master
    assert bridge._bridge_slot() == 1
    project.inserts[0].slots[1] = None
    assert bridge._bridge_slot() is None


# --- Step bodies ------------------------------------------------------------------

def build_state(plan, folder, inserts=None):
    return {"parts": {}, "inserts": inserts or [10 + i for i in range(len(plan["parts"]))], "warnings": [],
            "folder": folder, "sub": {}}


def run(bridge, plan, state, rounds=50):
    """Runs every step of the plan that placing owns, as the build does."""
    for step in plan["steps"]:
        body = bridge.PLACE_STEPS.get(step["op"])
        if body is None:
            continue
        state["sub"] = {}
        for _ in range(rounds):
            if body(plan, step, state):
                break
        else:
            raise AssertionError("step %s never finished" % step)


def test_five_thousand_hat_hits_go_in_three_calls(bridge, native, project, monkeypatch):
    project.tempo = 120.0
    hat = write_wav(os.path.join(native.root, "hits", "hh.wav"), 0.1)
    bridge._INFO_CACHE[hat] = {"seconds": 0.1, "hit": 0.0, "peak_db": -3.0, "tonality": 0.0}
    part = {"kind": "drum", "part": "hh", "name": "Hats", "hits": [[1 + k // 16, k % 16] for k in range(5000)],
            "one_shot": {"file": hat}}
    plan = {"bpm": 120.0, "parts": [part], "drum_source": "original", "steps": [{"op": "drum", "part": 0}]}
    calls, real = [], bridge.cmd_playlist_add_many
    monkeypatch.setattr(bridge, "cmd_playlist_add_many", lambda args: calls.append(len(args["clips"])) or real(args))
    state = build_state(plan, native.root)
    run(bridge, plan, state)
    assert calls == [2000, 2000, 1000]
    row = state["parts"]["0"]
    assert row["align"] == "start" and row["sample"] == hat
    assert channels.getChannelName(row["channel"], True) == "Hats"
    assert channels.getTargetFxTrack(row["channel"], True) == 10


def test_drum_levels_against_the_kick_and_velocity_layer_channels(bridge, native, project):
    project.tempo = 120.0
    kick = write_wav(os.path.join(native.root, "hits", "kick.wav"), 0.2)
    snare = write_wav(os.path.join(native.root, "hits", "snare.wav"), 0.2)
    bridge._INFO_CACHE[kick] = {"seconds": 0.2, "hit": 0.0, "peak_db": -1.0, "tonality": 0.0}
    bridge._INFO_CACHE[snare] = {"seconds": 0.2, "hit": 0.0, "peak_db": -3.0, "tonality": 0.0}
    parts = [{"kind": "drum", "part": "kick", "name": "Kick", "hits": [[1, 0]], "ref_peak_db": -2.0,
              "one_shot": {"file": kick}},
             {"kind": "drum", "part": "snare", "name": "Snare", "hits": [[1, 4], [1, 12]], "ref_peak_db": -10.0,
              "one_shot": {"file": snare}, "layer": [0, 1],
              "layers": [{"name": "", "gain_db": 0.0}, {"name": "(soft)", "gain_db": -6.0}]}]
    plan = {"bpm": 120.0, "parts": parts, "drum_source": "original",
            "steps": [{"op": "drum", "part": 0}, {"op": "drum", "part": 1}]}
    state = build_state(plan, native.root)
    run(bridge, plan, state)
    row = state["parts"]["1"]
    # (-10 - -2) - (-3 - -1) = -6 dB on the snare's insert
    assert row["insert_db"] == pytest.approx(-6.0, abs=0.5)
    assert mixer.getTrackVolume(11, 1) == pytest.approx(-6.0, abs=0.5)
    soft = row["layers"][1]
    assert channels.getChannelName(soft["channel"], True) == "Snare (soft)"
    assert soft["shows_db"] == pytest.approx(-6.0, abs=0.1) and row["by_layer"] == [row["channel"], soft["channel"]]


def test_a_drum_without_a_sample_warns(bridge, native):
    plan = {"bpm": 120.0, "parts": [{"kind": "drum", "part": "ride", "name": "Ride", "hits": [[1, 0]]}],
            "drum_source": "library", "steps": [{"op": "drum", "part": 0}]}
    state = build_state(plan, native.root)
    native.fl_shared = native.root
    run(bridge, plan, state)
    assert state["warnings"] == ["no ride sample found in your browser folders"]


def synth_plan(**part):
    p = dict({"kind": "synth", "name": "Bass", "stem": "bass", "role": "bass", "recipe_part": "bass",
              "overrides": {}, "sections": [{"start_bar": 1, "bars": 2, "notes": [
                  {"note": 40, "time": 0.0, "length": 1.0, "velocity": 0.8}]}]}, **part)
    return {"bpm": 120.0, "serum_recipe": "house", "parts": [p],
            "steps": [{"op": "synth", "part": 0}, {"op": "patch", "part": 0}, {"op": "pattern", "part": 0,
                                                                                 "section": 0}]}


def test_a_part_whose_serum_could_not_be_added_does_nothing_more(bridge, native, project, monkeypatch):
    def refuse(args):
        raise RuntimeError("FL did not add Serum 2; check the name with fl_browser")
    monkeypatch.setattr(bridge, "cmd_add_instrument", refuse)
    made = []
    monkeypatch.setattr(bridge, "cmd_new_pattern", lambda args: made.append(args))
    plan = synth_plan()
    state = build_state(plan, native.root)
    run(bridge, plan, state)
    assert state["parts"]["0"]["skip"] is True and made == []
    assert state["warnings"] == ["Bass: could not add Serum 2 (FL did not add Serum 2; check the name with fl_browser)"]
    assert "sound" not in state["parts"]["0"]


def test_a_matched_preset_whose_file_was_deleted_falls_back_to_the_recipe(bridge, native, database, monkeypatch):
    serum = os.path.join(native.root, "job", "serum")
    os.makedirs(serum)
    gone = os.path.join(native.root, "Bass match.SerumPreset")
    with open(os.path.join(serum, "bass.json"), "w") as f:
        json.dump({"preset": gone, "stem": "bass", "similarity": 88.0}, f)
    asked = []
    loads = []
    monkeypatch.setitem(bridge.TOOLS, "fl_serum_preset_load", (lambda a: loads.append(a), "", {}, []))
    monkeypatch.setitem(bridge.TOOLS, "fl_serum_recipe", (lambda a: asked.append(a) or {"name": "House bass"},
                                                          "", {}, []))
    monkeypatch.setattr(bridge, "_EXT_TOOLS", {"fl_serum_preset_load": "serum2", "fl_serum_recipe": "serum2"},
                        raising=False)
    plan = synth_plan()
    state = build_state(plan, os.path.join(native.root, "job"))
    monkeypatch.setattr(bridge, "cmd_write_notes", lambda args: {"done": True})
    run(bridge, plan, state)
    assert loads == []
    assert state["warnings"] == ["Bass: matched sound not used, its preset file is missing (%s): the genre recipe "
                                 "instead" % gone]
    assert asked[0]["genre"] == "house" and asked[0]["part"] == "bass"
    assert state["parts"]["0"]["sound"]["source"] == "recipe"
    assert state["parts"]["0"]["sound"]["fallback_reason"] == "its preset file is missing (%s)" % gone


def test_without_the_serum_extension_the_default_patch_stays(bridge, native, database, monkeypatch):
    plan = synth_plan()
    state = build_state(plan, native.root)
    monkeypatch.setattr(bridge, "cmd_write_notes", lambda args: {"done": True})
    run(bridge, plan, state)
    assert state["warnings"] == ["the Serum 2 extension is not installed: Serum keeps its default patch"]
    assert state["parts"]["0"]["sound"]["source"] == "default"
    pattern = state["patterns"][0]
    assert bridge.patterns.getPatternName(pattern) == "Bass 1"


def test_sidechain_on_the_kicks_most_common_bar(bridge, native, database, monkeypatch):
    asked = []
    monkeypatch.setattr(bridge, "cmd_sidechain", lambda args: asked.append(args))
    kick = {"kind": "drum", "part": "kick", "name": "Kick",
            "hits": [[b, s] for b in range(1, 5) for s in (0, 8)] + [[3, 14]]}
    bass = {"kind": "synth", "name": "Bass", "stem": "bass", "sections": [{"start_bar": 1, "bars": 4}]}
    plan = {"bpm": 120.0, "parts": [kick, bass], "steps": [
        {"op": "sidechain", "part": 1, "kick": 0, "track": 3},
        {"op": "sidechain", "part": 1, "kick": 0, "track": 4,
         "groups": [{"depth_db": 8.0, "hold": 0.1, "release": 0.4, "bars": [3, 4, 9]}]}]}
    state = build_state(plan, native.root)
    state["parts"]["0"] = {"channel": 0}
    run(bridge, plan, state)
    assert [(a["hits"], a["at_bars"], a.get("depth"), a.get("depth_db"), a["playlist_track"]) for a in asked] == [
        ([0.0, 2.0], [1, 2, 3, 4], 0.35, None, 3), ([0.0, 2.0, 3.5], [3, 4], None, 8.0, 4)]
    assert asked[0]["track_name"] == "Sidechain Bass" and plugins.getPluginName(11, 0) == "Fruity Balance"


def test_level_and_filter_automation_clips(bridge, native, database, project):
    synth = {"kind": "synth", "name": "Pad", "stem": "other", "sections": [{"start_bar": 1, "bars": 8}]}
    plan = {"bpm": 120.0, "parts": [synth], "steps": [
        {"op": "automation", "part": 0, "kind": "level", "points": [[0.0, -6.0], [15.98, -6.0], [16.0, 0.0],
                                                                      [32.0, 0.0]], "track": 3},
        {"op": "automation", "part": 0, "kind": "filter", "filter": "lowpass",
         "points": [[0.0, 400.0], [16.0, 8000.0], [16.0, None], [32.0, None]], "track": 4},
        {"op": "pass_filter", "part": 0, "kind": "highpass", "hz": 90}]}
    state = build_state(plan, native.root)
    run(bridge, plan, state)
    assert state["warnings"] == []
    assert [plugins.getPluginName(10, s) for s in range(3)] == ["Fruity Balance", "Fruity Parametric EQ 2",
                                                                  "Fruity Parametric EQ 2"]
    names = [bridge.playlist.getTrackName(t) for t in (3, 4)]
    assert names == ["Level Pad", "Filter Pad"]
    freq, kind = bridge._find_param(10, 2, "band 1", "freq"), bridge._find_param(10, 2, "band 1", "type")
    assert (plugins.getParamValueString(freq, 10, 2), plugins.getParamValueString(kind, 10, 2)) == ("90 Hz",
                                                                                                     "High pass")
    # the level clip's values give the planned gains: -6 dB under the Volume's unity
    level = [c for c in project.channels if c.kind == 5][0]
    assert [round(p[0], 2) for p in level.automation_points] == [0.0, 15.98, 0.02, 16.0]
    volume = bridge._volume_param(10, 0)
    shown = []
    for _, value, _ in level.automation_points[1:3]:
        plugins.setParamValue(value, volume, 10, 0)
        shown.append(plugins.getParamValueString(volume, 10, 0))
    assert shown == ["-6.0 dB", "0.0 dB"]


def test_stem_loops_missing_warn(bridge, native):
    part = {"kind": "stem", "name": "Synth pad (original)", "stem": "other", "file": "slices/other.wav",
            "sections": [{"start_bar": 1, "bars": 8, "loop_bars": 4}], "offset_seconds": 0.0, "bar_seconds": 2.0}
    plan = {"bpm": 120.0, "parts": [part], "steps": [{"op": "stem", "part": 0}]}
    state = build_state(plan, native.root)
    run(bridge, plan, state)
    path = os.path.join(native.root, "slices", "other.wav")
    assert state["warnings"] == ["Synth pad (original): the loops cut from the stem are missing (%s): left out" % path]


def test_stem_loops_placed_from_their_sidecar(bridge, native, project):
    project.tempo = 120.0
    part = {"kind": "stem", "name": "Synth pad (original)", "stem": "other", "file": "slices/other.wav",
            "sections": [{"start_bar": 1, "bars": 8, "loop_bars": 4}], "offset_seconds": 0.0, "bar_seconds": 2.0}
    path = write_wav(os.path.join(native.root, "slices", "other.wav"), 8.0)
    spec = {"stem": "other", "offset_seconds": 0.0, "bar_seconds": 2.0, "sections": [[1, 8, 4]]}
    with open(path + ".json", "w") as f:
        json.dump({"spec": spec, "loops": [{"start_bar": 1, "from_bar": 1, "loop_bars": 4, "offset_seconds": 0.0}]},
                  f)
    plan = {"bpm": 120.0, "parts": [part], "steps": [{"op": "stem", "part": 0}]}
    state = build_state(plan, native.root)
    before = len(project.clips)
    run(bridge, plan, state)
    assert state["warnings"] == [] and len(project.clips) == before + 2
    assert [(c.pos, c.length) for c in project.clips[-2:]] == [(0, 1536), (1536, 1536)]
    assert bridge._slices_current(plan, state) is True
    spec["sections"] = [[1, 8, 8]]
    part["sections"][0]["loop_bars"] = 8
    assert bridge._slices_current(plan, state) is False


def test_original_vocals_missing_warn(bridge, native):
    plan = {"bpm": 120.0, "parts": [{"kind": "vocals", "name": "Vocals (original)", "file": "stems/vocals.wav"}],
            "steps": [{"op": "vocals", "part": 0}]}
    state = build_state(plan, native.root)
    run(bridge, plan, state)
    assert state["warnings"] == ["the original vocals are missing in the job folder (%s): left out"
                                 % os.path.join(native.root, "stems", "vocals.wav")]


def test_pitched_drum_notes_play_from_the_samples_own_pitch(bridge, native, database, project):
    project.tempo = 120.0
    tom = write_wav(os.path.join(native.root, "job", "hits", "toms.wav"), 0.3)
    bridge._INFO_CACHE[tom] = {"seconds": 0.3, "hit": 0.0, "peak_db": -2.0, "tonality": 0.8}
    chunks = bridge._drum_chunks([[1, 1, 45, 0.9], [1, 9, 52, 0.7], [5, 1, 45, 0.9], [5, 9, 52, 0.7]])
    part = {"kind": "drum", "part": "toms", "name": "Toms", "hits": [[1, 0], [1, 8], [5, 0], [5, 8]],
            "one_shot": {"file": tom, "root_midi": 45}, "chunks": chunks, "median_midi": 48}
    plan = {"bpm": 120.0, "parts": [part], "drum_source": "original",
            "steps": [{"op": "drum", "part": 0}, {"op": "drum_notes", "part": 0, "chunk": 0}]}
    state = build_state(plan, os.path.join(native.root, "job"))
    before = len(project.clips)
    run(bridge, plan, state)
    row = state["parts"]["0"]
    assert row["sample_midi"] == 45 and channels.getChannelType(row["channel"], True) == 0
    pattern = state["patterns"][-1]
    assert bridge.patterns.getPatternName(pattern) == "Toms 1"
    notes = sorted(project.patterns[pattern].notes[row["channel"]], key=lambda n: n.time)
    # the sample's root 45 plays on note 60; ticks at 96 per beat
    assert [(n.number, n.time) for n in notes] == [(60, 0), (67, 192)]
    # one pattern clip per start bar of the chunk, on the part's track
    assert [(c.pos, c.track) for c in project.clips[before:]] == [(0, 1), (4 * 384, 1)]


def test_fx_from_the_library_and_the_ones_left_out(bridge, native, database, project):
    project.tempo = 120.0
    riser = write_wav(os.path.join(native.root, "Samples", "FX", "Riser White Noise.wav"), 8.0)
    bridge._INFO_CACHE[riser] = {"seconds": 8.0, "onset": 0.0, "hit": 8.0, "peak": 8.0, "end": 8.0,
                                 "peak_db": -6.0, "tonality": 0.0}
    events = [{"kind": "riser", "start_beat": 48.0, "length_beats": 16.0, "into_bar": 17, "noise": True,
               "peak_db": -9.0, "stem": "other"},
              {"kind": "downlifter", "start_beat": 64.0, "length_beats": 8.0, "peak_db": -12.0, "stem": "other"}]
    part = {"kind": "fx", "name": "FX", "file": "slices/fx.wav", "events": events, "source": "library",
            "offset_seconds": 0.0, "bar_seconds": 2.0}
    plan = {"bpm": 120.0, "parts": [part], "steps": [{"op": "fx", "part": 0}]}
    state = build_state(plan, os.path.join(native.root, "job"))
    before = len(project.clips)
    run(bridge, plan, state)
    row = state["parts"]["0"]
    assert row["library"] == 1 and channels.getChannelName(row["channels"][0], True) == "FX riser"
    clip = project.clips[before]
    assert clip.pos + clip.length == 16 * 384
    assert state["warnings"] == ["FX: 1 of 2 found in the song have no library sample (riser, impact, downlifter, "
                                 "reverse crash in the file name) and no stand-in: left out"]
    # not every event is a library sample: the insert keeps its level
    assert "insert_db" not in row
    events.pop()
    state = build_state(plan, os.path.join(native.root, "job"), inserts=[12])
    run(bridge, plan, state)
    assert state["parts"]["0"]["insert_db"] == pytest.approx(-3.0, abs=0.5)


def test_the_sine_sub_is_set_by_text_on_serum(bridge, native, database, project):
    import _project
    plan = synth_plan(name="Sub", sine=True, overrides={"Sub Enable": "On", "Sub Level": "100%",
                                                        "Env 1 Attack": "2.0 ms", "No Such Knob": "On"})
    plan["steps"] = plan["steps"][:2]
    state = build_state(plan, native.root)
    state["sub"] = {}
    assert bridge._step_synth(plan, plan["steps"][0], state)
    channel = state["parts"]["0"]["channel"]
    state["sub"] = {}
    for calls in range(1, 5000):
        done = bridge._step_patch(plan, plan["steps"][1], state)
        _project.idle()
        if done:
            break
    assert calls > 2 and state["parts"]["0"]["sound"] == {"part": "Sub", "source": "sine"}
    shown = {bridge._p_name(p, channel, -1): bridge._p_text(p, channel, -1)
             for p in range(bridge._p_count(channel, -1))}
    assert (shown["Sub Enable"], shown["Env 1 Attack"]) == ("On", "2.0 ms")
    assert bridge._text_matches(shown["Sub Level"], "100%")
    assert state["warnings"] == ["Sub: Serum does not show No Such Knob as asked: check that only the sub "
                                 "oscillator (sine) plays"]


def test_slices_already_cut_for_this_plan_are_not_cut_again(bridge, native):
    stem = {"kind": "stem", "name": "Bass (original)", "stem": "bass", "file": "slices/bass.wav",
            "sections": [{"start_bar": 1, "bars": 8, "loop_bars": 4}], "offset_seconds": 0.5, "bar_seconds": 2.0}
    fx = {"kind": "fx", "name": "FX", "file": "slices/fx.wav", "source": "stem", "offset_seconds": 0.5,
          "bar_seconds": 2.0, "events": [{"start_beat": 28.0, "length_beats": 4.0, "stem": "other",
                                          "kind": "riser"}]}
    plan = {"bpm": 120.0, "parts": [stem, fx], "steps": [{"op": "slices"}]}
    for name, spec in (("bass", {"stem": "bass", "offset_seconds": 0.5, "bar_seconds": 2.0,
                                 "sections": [[1, 8, 4]]}),
                       ("fx", {"source": "stem", "offset_seconds": 0.5, "bar_seconds": 2.0,
                               "events": [[28.0, 4.0, "other", "riser"]]})):
        path = write_wav(os.path.join(native.root, "slices", name + ".wav"), 1.0)
        with open(path + ".json", "w") as f:
            json.dump({"spec": spec}, f)
    state = build_state(plan, native.root)
    assert bridge._slices_step(plan, plan["steps"][0], state) is True
    assert "handle" not in state["sub"]
    stem["audio"] = "dry"   # another spec: these files are not the plan's any more
    assert bridge._slices_current(plan, state) is False


def test_the_slices_step_waits_for_a_worker_that_has_not_written_its_status_yet(bridge, native, scripted_worker):
    release = os.path.join(native.root, "release")
    scripted_worker("later " + release, knows="slices")
    stem = {"kind": "stem", "name": "Bass (original)", "stem": "bass", "file": "slices/bass.wav",
            "sections": [{"start_bar": 1, "bars": 8, "loop_bars": 4}], "offset_seconds": 0.5, "bar_seconds": 2.0}
    plan = {"bpm": 120.0, "parts": [stem], "steps": [{"op": "slices"}]}
    job = native.user_file("cache", "separations", "job1")
    state = build_state(plan, job)
    assert bridge._slices_step(plan, plan["steps"][0], state) is False
    assert "handle" in state["sub"] and not os.path.exists(state["sub"]["status"])
    assert bridge._slices_step(plan, plan["steps"][0], state) is False
    assert state["stage"] == "Cutting loops from the original stems"
    # the worker cuts the loop, then reports
    path = write_wav(os.path.join(job, "slices", "bass.wav"), 1.0)
    with open(path + ".json", "w") as f:
        json.dump({"spec": {"stem": "bass", "offset_seconds": 0.5, "bar_seconds": 2.0, "sections": [[1, 8, 4]]}}, f)
    open(release, "w").close()
    deadline = time.monotonic() + 30
    while not bridge._slices_step(plan, plan["steps"][0], state):
        assert time.monotonic() < deadline, state
        time.sleep(0.02)
    assert state["warnings"] == []


def test_the_analysis_pick_gives_a_pitched_drum_its_pitch(bridge, native, database, project):
    project.tempo = 120.0
    job = os.path.join(native.root, "job")
    pick = write_wav(os.path.join(native.root, "Samples", "Tom Low.wav"), 0.3)
    bridge._INFO_CACHE[pick] = {"seconds": 0.3, "hit": 0.0, "peak_db": -2.0, "tonality": 0.8}
    os.makedirs(job)
    with open(os.path.join(job, "drum_picks.json"), "w") as f:
        json.dump({"toms": {"path": pick, "type": "perc", "score": 0.9, "features": {"fundamental_hz": 110.0}}}, f,
                  indent=1)
    part = {"kind": "drum", "part": "toms", "name": "Toms", "hits": [[1, 0]], "median_midi": 50,
            "chunks": bridge._drum_chunks([[1, 1, 45, 0.9]])}
    plan = {"bpm": 120.0, "parts": [part], "drum_source": "original", "steps": [{"op": "drum", "part": 0}]}
    state = build_state(plan, job)
    run(bridge, plan, state)
    # 110 Hz is A2, MIDI 45
    assert state["parts"]["0"]["sample"] == pick and state["parts"]["0"]["sample_midi"] == 45


def test_a_serum_layer_on_its_insert_at_its_level_and_muted(bridge, native, database):
    plan = synth_plan(name="Lead body", layer_db=-10.0, color="#55287F", sound_layer={"muted": True})
    plan["steps"] = plan["steps"][:1]
    state = build_state(plan, native.root)
    run(bridge, plan, state)
    row = state["parts"]["0"]
    assert channels.getChannelName(row["channel"], True) == "Lead body"
    assert channels.getTargetFxTrack(row["channel"], True) == 10
    assert row["insert_db"] == pytest.approx(-10.0, abs=0.5) and mixer.getTrackVolume(10, 1) == \
        pytest.approx(-10.0, abs=0.5)
    assert row["muted"] == "channel" and channels.isChannelMuted(row["channel"], True)
    assert state["warnings"] == []


@pytest.mark.parametrize("serum, age, stage", [
    ({"state": "running", "phase": "initial", "progress": 0.4}, 0,
     "Waiting for the Serum sound match (40 %): it makes the bass and synth sounds"),
    ({"state": "running", "phase": "improving", "progress": 0.7}, 0, ""),     # its first sounds are written
    ({"state": "running", "phase": "initial", "progress": 0.4}, 600, ""),     # its worker is gone
    ({"state": "done", "progress": 1.0}, 0, ""),
    (None, 0, ""),
])
def test_the_patch_waits_for_the_jobs_running_serum_match(bridge, native, serum, age, stage):
    jid = "20261227-020000-song"
    folder = bridge._separations(jid)
    os.makedirs(folder)
    with open(os.path.join(folder, "job.json"), "w") as f:
        json.dump({"kind": "reference", "input": "/music/song.wav", "id": jid}, f)
    status = {"state": "done", "updated": time.time() - age}
    if serum is not None:
        status["serum"] = serum
    with open(os.path.join(folder, "status.json"), "w") as f:
        json.dump(status, f)
    state = {"folder": folder}
    assert bridge._serum_match_wait({}, state) == stage
