"""FL access through the bridge: argument checks, the FL module stand-in's
conventions, and the core commands over the simulated project."""
import json
import math
import os
import sys
import struct
import time
import wave

import pytest

import _flp
import _plugin_database
import _project
import channels
import mixer
import plugins
from conftest import command


@pytest.fixture
def database(bridge, native):
    native.fl_shared = native.root
    _plugin_database.write_database(native.root)
    return os.path.join(native.root, "FL Studio", "Presets", "Plugin database")


def ok(reply):
    assert reply["ok"], reply.get("error")
    return reply["result"]


def error(reply):
    assert not reply["ok"], reply
    return reply["error"]


@pytest.mark.parametrize("value, kind, lo, hi, expect", [
    (True, int, None, None, "n must be an integer, got True"),
    (1.5, int, None, None, "n must be an integer, got 1.5"),
    ("x", int, None, None, "n must be an integer, got 'x'"),
    ("x", float, None, None, "n must be a number, got 'x'"),
    (float("nan"), float, None, None, "n must be a number, got NaN"),
    (float("inf"), int, None, None, "n must be an integer, got inf"),
    (2.0, int, None, None, 2),
    (7, int, 0, 5, "n must be in 0..5, got 7"),
    (-1, float, 0, None, "n must be in 0.., got -1.0"),
    (3, float, 0, 5, 3.0),
])
def test_number_checks(bridge, value, kind, lo, hi, expect):
    if isinstance(expect, str):
        with pytest.raises(ValueError) as e:
            bridge._number({"n": value}, "n", kind, lo, hi)
        assert str(e.value) == expect
    else:
        got = bridge._number({"n": value}, "n", kind, lo, hi)
        assert got == expect and type(got) is kind


def test_missing_numbers_take_the_default_or_are_required(bridge):
    assert bridge._int({"n": None}, "n", default=4) == 4
    with pytest.raises(ValueError, match="^n is required$"):
        bridge._float({}, "n")


def test_simulated_fl_conventions(bridge, project):
    # A rack filtered to one group: group indexes unless the global flag is set.
    project.channels[3].group = "Synths"
    project.channel_filter = "Synths"
    cases = [
        (lambda: channels.channelCount(), 1),
        (lambda: channels.channelCount(True), len(project.channels)),
        (lambda: channels.getChannelName(0), "Synth"),
        (lambda: channels.getChannelName(0, True), "Kick"),
        # Argument positions: pickupMode comes before useGlobalIndex.
        (lambda: (plugins.setParamValue(0.25, 1, 3, -1, 0, True),
                  plugins.getParamValueString(1, 3, -1, 0, True))[1], "112 Hz"),
        (lambda: plugins.getParamValue(1, 0), 0.25),
        # Pitch: cents clamp to the range, the range widens in mode 2.
        (lambda: (channels.setChannelPitch(3, 900, 1, 0, True),
                  channels.getChannelPitch(3, 1, True))[1], 200),
        (lambda: (channels.setChannelPitch(3, 12, 2, 0, True),
                  channels.setChannelPitch(3, -900, 1, 0, True),
                  channels.getChannelPitch(3, 1, True))[2], -900),
        (lambda: channels.getChannelPitch(3, 0, True), -0.75),
        (lambda: mixer.getTrackPluginId(3, 2), ((3 << 6) + 2) << 16),
    ]
    for i, (call, expect) in enumerate(cases):
        assert call() == expect, i


def test_compat_module_browses_the_plugin_database(bridge, database):
    names = command(bridge, "browser", {"path": "Plugin database/Installed/Effects/Fruity"})
    assert "Fruity Balance.fst" in ok(names)
    deep = ok(command(bridge, "browser", {"path": "plugin database", "recursive": 1}))
    assert os.path.join("Installed", "Generators", "VST3", "Serum 2.fst") in deep
    assert all(n.endswith(".fst") for n in deep)
    for path in ("Plugin database/../..", "Windows", "Packs/C:", "Scores/./x"):
        text = error(command(bridge, "browser", {"path": path}))
        assert "only these browser folders can be browsed here: Plugin database, Packs" in text


def test_without_shared_folder_the_database_is_reported_missing(bridge):
    assert "fl_paths" in error(command(bridge, "add_channel", {"plugin": "Serum 2"}))


@pytest.mark.parametrize("plugin, expect", [
    ("/usr/lib/Serum 2.fst", "not a path"),
    ("C:/Presets/Serum 2", "not a path"),
    ("C:Serum 2", "not a path"),
    ("VST3/../../../Serum 2", "not a path"),
    ("Serum 3", "Serum 3 is not in FL's plugin database (Installed/Generators)"),
    ("  ", "plugin is required"),
])
def test_client_instrument_names_stay_in_the_database(bridge, database, project, plugin, expect):
    before = len(project.channels)
    for cmd in ("add_channel", "add_instrument"):
        assert expect in error(command(bridge, cmd, {"plugin": plugin})), cmd
    assert len(bridge._channel_names()) == before


def test_instrument_pattern_notes_and_clip(bridge, database, project, native, rpc):
    c = len(project.channels)
    project.channel_filter = "Unsorted"   # FL switches the filter; the bridge shows all first
    made = ok(command(bridge, "add_instrument", {"plugin": "serum2", "name": "Lead"}))
    assert made == {"channel": c, "name": "Lead"}
    assert project.channels[c].plugin.name == "Serum 2" and c not in project.editors
    again = ok(command(bridge, "add_instrument", {"plugin": "VST3/Serum 2"}))
    assert again["channel"] == c + 1
    pattern = ok(command(bridge, "new_pattern", {"name": "Hook", "bars": 2}))
    assert pattern["pattern"] == 2 and pattern["name"] == "Hook"
    assert "cannot set a pattern length" in pattern["length_note"]
    notes = [{"note": 60 + i, "time": i * 0.5, "length": 0.25, "velocity": 1.0,
              "slide": i == 3} for i in range(4)]
    wrote = ok(command(bridge, "write_notes", {"channel": c, "pattern": 2, "notes": notes}))
    assert (wrote["notes"], wrote["selected_channel"], wrote["current_pattern"]) == (4, c, 2)
    written = project.patterns[2].notes[c]
    assert [(n.number, n.time, n.length, n.flags) for n in written] == [
        (60, 0, 24, 0), (61, 48, 24, 0), (62, 96, 24, 0), (63, 144, 24, 1)]
    counted = rpc.tool("fl_count_notes", {"channel": c, "pattern": 2})
    assert counted == (False, json.dumps({"fl_result": repr("PLIVETFL notes=4")}, indent=1))
    ok(command(bridge, "write_notes", {"channel": c, "pattern": 2, "clear": False,
                                       "notes": notes[:1]}))
    assert len(project.patterns[2].notes[c]) == 5
    assert project.undo[-1] == "PlivetFL notes"
    index = ok(command(bridge, "playlist_add", {"pattern": 2, "bar": 3, "beat": 1, "track": 7}))
    assert index == {"index": len(project.clips) - 1, "pos": 864, "length": 384}
    listed = ok(command(bridge, "playlist_list"))[-1]
    assert listed == {"index": index["index"], "bar": 3.25, "pos": 864, "length": 384,
                      "track": 7, "pattern": 2}
    assert native.refreshes >= 1


@pytest.mark.parametrize("notes, expect", [
    ("x", "notes must be a list"),
    ([1], "notes[0] must be an object"),
    ([{"note": 128, "time": 0, "length": 1}], "notes[0]: note must be in 0..127, got 128"),
    ([{"note": 60, "time": 0, "length": 0}], "notes[0]: length must be in 0.0001..100000"),
    ([{"note": 60, "time": 0, "length": 1}] * 20001, "at most 20000 notes per call"),
])
def test_note_checks(bridge, notes, expect):
    assert expect in error(command(bridge, "write_notes", {"channel": 3, "pattern": 1,
                                                           "notes": notes}))


def test_notes_wait_for_the_piano_roll_then_give_up(bridge, native, rpc):
    native.piano_roll = 0
    args = {"channel": 3, "pattern": 1, "notes": []}
    assert bridge.cmd_write_notes(dict(args)) == {"done": False}
    assert bridge.cmd_write_notes(dict(args, _continue=True)) == {"done": False}
    bridge._STEP["write_notes_t0"] -= bridge._PR_WAIT
    with pytest.raises(RuntimeError, match="^FL is not ready yet: the piano roll editor"):
        bridge.cmd_write_notes(dict(args, _continue=True))
    native.piano_roll = -1
    assert "not verified by PlivetFL" in error(command(bridge, "write_notes", args))
    native.piano_roll = 1
    assert not rpc.tool("fl_write_notes", args)[0]


def test_a_hidden_channel_is_refused(bridge, project, native):
    sys.modules["plivetfl_native"].channel_filter_all = lambda: 1   # FL kept its filter
    project.channels[3].group = "Other"
    project.channel_filter = "Drums"
    text = error(command(bridge, "write_notes", {"channel": 3, "pattern": 1, "notes": []}))
    assert text.endswith("channel 3 is hidden by the Channel Rack filter; set the filter to 'All'")


def test_choke_cuts_within_a_lane_and_open_hats_at_the_next_hat(bridge):
    specs = [[0, 0, 192, 1, -1], [0, 48, 192, 1, -1], [1, 96, 192, 1, -1], [0, 500, 192, 2, -1]]
    bridge._choke(specs, lambda i, s: True, lambda i, s: s[0])
    assert [s[2] for s in specs] == [48, 192, 192, 192]
    hats = [[0, 0, 192, 1, -1], [1, 48, 192, 2, -1], [2, 300, 192, 3, -1], [3, 300, 192, 3, -1]]
    bridge._choke_open_hats(hats, ["open_hat", "open_hat", "hat", "open_hat"])
    # Cut at the next later hit on any channel; a hit at the same position leaves it alone.
    assert [s[2] for s in hats] == [48, 192, 192, 192]


def _write_wav(path, seconds, peak_at=None, rate=44100):
    frames = int(seconds * rate)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<hh", 30000 if i == peak_at else 100, 100)
                               for i in range(frames)))
    return path


def test_clips_align_their_peak_and_start_into_the_sample(bridge, native, project):
    # At 120 bpm one beat is 0.5 s; the riser's peak is 2 beats in.
    project.tempo = 120.0
    riser = _write_wav(os.path.join(native.root, "riser.wav"), 1.5)
    bridge._INFO_CACHE[riser] = {"seconds": 1.5, "onset": 0.0, "hit": 1.0, "peak": 1.0,
                                 "end": 1.5, "tonality": 0.1}
    placed = ok(command(bridge, "playlist_add", {"channel": 0, "sample": riser, "bar": 1,
                                                 "beat": 1, "align": "peak", "track": 9}))
    assert placed == {"index": len(project.clips) - 1, "pos": 0, "length": 192,
                      "sample_start_ticks": 96}
    clip = project.clips[-1]
    assert (clip.start, clip.end) == (96.0, 288.0)
    early = error(command(bridge, "playlist_add", {"channel": 0, "sample": riser, "bar": 1,
                                                   "align": "peak", "peak_at": True,
                                                   "ticks": 10}))
    assert "would start before the song start" in early
    synth = error(command(bridge, "playlist_add", {"channel": 3, "ticks": 96}))
    assert "channel 3 (Synth) is not an audio clip or automation channel" in synth
    assert "need the clip's sample path" in error(command(bridge, "playlist_add", {
        "channel": 0, "ticks": 96, "align": "hit"}))


def test_playlist_add_many_checks_everything_before_adding(bridge, project):
    before = len(project.clips)
    text = error(command(bridge, "playlist_add_many", {"clips": [
        {"pattern": 1, "bar": 2}, {"pattern": 1000}]}))
    assert "pattern must be 1..999, got 1000" in text and len(project.clips) == before
    for clips in ([], "x", [{}] * 5001):
        assert "clips must be a list of 1..5000" in error(command(
            bridge, "playlist_add_many", {"clips": clips}))
    assert "choke must be" in error(command(bridge, "playlist_add_many", {
        "clips": [{"pattern": 1}], "choke": 3}))
    added = ok(command(bridge, "playlist_add_many", {"clips": [
        {"channel": 0, "ticks": 192, "bar": 20}, {"channel": 0, "ticks": 192, "bar": 20,
                                                  "beat": 1}], "choke": True}))
    assert added["added"] == 2 and added["lengths"] == [96, 192]
    assert project.undo[-1] == "PlivetFL playlist edit"


def test_remove_many_and_clear(bridge, project, rpc):
    project.clips = []
    for item, bar, track in ((0, 1, 1), (0, 4, 1), (0, 5, 1), (1, 4, 2), (0x5001, 4, 3)):
        _project.engine_add_clip(item, (bar - 1) * 384, 96, track, -1.0, -1.0)
    assert "give at least one of" in rpc.tool("fl_playlist_remove_many", {})[1]
    assert "no channel named Nope" in rpc.tool("fl_playlist_remove_many",
                                               {"channels": ["Nope"]})[1]
    removed = rpc.tool("fl_playlist_remove_many", {"channels": ["Kick"], "to_bar": 5})
    assert json.loads(removed[1]) == {"removed": 2}
    assert [(c.item, c.pos) for c in project.clips] == [(0, 1536), (1, 1152), (0x5001, 1152)]
    assert json.loads(rpc.tool("fl_playlist_remove_many", {"patterns": [1]})[1]) == {"removed": 1}
    assert ok(command(bridge, "playlist_clear", {"tracks": [2]})) == {"removed": 1}
    assert ok(command(bridge, "playlist_clear")) == {"removed": 1} and project.clips == []
    project.transport.play()
    # Past the gate (a job that holds FL), the edit itself still refuses.
    with pytest.raises(RuntimeError, match="stop playback before editing the playlist"):
        bridge.cmd_playlist_clear({})


def _effect_fst(database, name, generator):
    path = os.path.join(database, "Installed", "Effects", "VST3", name + ".fst")
    with open(path, "wb") as f:
        f.write(_flp.preset_bytes(name, generator))
    return path


def test_effects_load_only_as_effects(bridge, database, project):
    channels_before = len(project.channels)
    loaded = ok(command(bridge, "add_effect_named", {"plugin": "Fruity Balance", "track": 1}))
    assert loaded == {"track": 1, "slot": 0, "plugin": "Fruity Balance",
                      "entry": os.path.join("Fruity", "Fruity Balance")}
    assert "already holds Fruity Balance; pick an empty slot" in error(
        command(bridge, "add_effect_named", {"plugin": "Fruity Balance", "track": 1}))
    replaced = ok(command(bridge, "add_effect", {"plugin": "pro-q3", "track": 1,
                                                 "replace": True}))
    assert replaced["plugin"] == "Pro-Q 3"
    _effect_fst(database, "Odd Synth", True)
    text = error(command(bridge, "add_effect_named", {"plugin": "Odd Synth", "track": 2}))
    assert text.endswith("marks as an instrument (generator); it would become a Channel Rack "
                         "channel, so it was not loaded")
    cases = [("../Generators/VST3/Serum 2", "not a path"), ("/abs/Balance.fst", "not a path"),
             ("D:Balance", "not a path"), ("Generators/VST3/Serum 2", "Installed/Effects only"),
             ("Serum 2", "is not an effect in FL's plugin database"),
             ("Fruity Balance", "mixer track 0..126, slot 0..9")]
    for plugin, expect in cases:
        track = 300 if expect.startswith("mixer track") else 2
        assert expect in error(command(bridge, "add_effect_named",
                                       {"plugin": plugin, "track": track})), plugin
    assert project.inserts[2].slots[0] is None and len(project.channels) == channels_before


def test_an_effect_that_fl_made_a_channel_is_removed(bridge, database, project, native):
    before = len(project.channels)
    # A preset whose flags FL does not show, which FL opens as an instrument.
    path = os.path.join(database, "Installed", "Effects", "VST3", "Sneaky.fst")
    with open(path, "wb") as f:
        f.write(_flp.preset_bytes("Sneaky")[:-25])
    assert bridge._fst_is_generator(path) is None
    sys.modules["plivetfl_native"].effect_load = lambda track, slot, p: _project.engine_add_channel(2, "", "Sneaky")
    text = error(command(bridge, "add_effect_named", {"plugin": "Sneaky", "track": 2}))
    assert "FL loaded Sneaky as an instrument in the Channel Rack" in text
    assert "the new channel was removed again (Sneaky)" in text
    assert len(project.channels) == before and project.inserts[2].slots[0] is None


def test_fst_generator_flag(bridge, native, tmp_path):
    cases = [(_flp.preset_bytes("X", True), True), (_flp.preset_bytes("X", False), False),
             (_flp.preset_bytes("X", True)[:-8], None), (b"RIFF0000", None), (b"", None)]
    for i, (data, expect) in enumerate(cases):
        path = str(tmp_path / ("%d.fst" % i))
        with open(path, "wb") as f:
            f.write(data)
        assert bridge._fst_is_generator(path) is expect, i


def test_remove_channel(bridge, project, rpc):
    is_error, text = rpc.tool("fl_remove_channel", {"channel": 1})
    assert json.loads(text) == {"removed": 1, "name": "Bass"}
    assert [c.name for c in project.channels][:3] == ["Kick", "Sub", "Synth"]
    n = len(project.channels)
    assert rpc.tool("fl_remove_channel", {"channel": n}) == (
        True, "ValueError: no channel %d (0..%d)" % (n, n - 1))


def test_call_transport_state_and_probe(bridge, project, rpc):
    assert ok(command(bridge, "call", {"module": "mixer", "function": "getTrackName",
                                       "args": [1]})) == "Kick"
    cases = [({"module": "os", "function": "getcwd"}, "module must be one of (arrangement"),
             ({"module": "mixer", "function": "_plugin"}, "mixer._plugin is not an FL API"),
             ({"module": "patterns", "function": "setPatternLength"},
              "patterns.setPatternLength needs FL API 45 (FL Studio 2026); this FL Studio "
              "version does not have it"),
             ({"module": "mixer", "function": "getTrackName", "args": [{"a": 1}]},
              "args must be a list of numbers, strings or booleans")]
    for args, expect in cases:
        assert expect in error(command(bridge, "call", args))
    assert json.loads(rpc.tool("fl_transport", {"action": "position", "bar": 3})[1]) == \
        {"playing": False, "recording": False, "bar": 3.0}
    assert "action must be one of" in rpc.tool("fl_transport", {"action": "jump"})[1]
    state = ok(command(bridge, "state"))
    assert state["tempo"] == 140.0 and state["channels"][3] == {
        "index": 3, "name": "Synth", "mixer_track": 4}
    assert len(state["playlist_tracks"]) == 10 and state["mixer_tracks"][0] == "Master"
    probe = ok(command(bridge, "probe"))
    assert "setParamValue" in probe["plugins"] and probe["ilmcp"].startswith("ModuleNotFoundError")
