"""Sample names, keys and their fitting, ducking envelopes, the sidechain,
sample loading, mixer inserts, saving and opening."""
import json
import os
import sys

import pytest

from conftest import command


def ok(reply):
    assert reply["ok"], reply.get("error")
    return reply["result"]


@pytest.mark.parametrize("path, kind, key, bpm, loop", [
    ("Loops/Dark Pad Am 90bpm.wav", "other", "Am", 90, True),
    ("kick_808.wav", "808", None, None, False),
    ("Drums/Open Hat 03.wav", "open_hat", None, None, False),
    ("HH_closed_F#.wav", "hat", "F#", None, False),
    ("Keys/Rhodes C#min 128 bpm.wav", "chord", "C#min", 128, True),
    ("Vox/Chop (Gmaj).wav", "vocal", "Gmaj", None, False),
    ("fx/Riser 250.wav", "fx", None, None, False),
    ("Bass/Sub 55.wav", "bass", None, None, False),
    ("loop_kit/Perc Amazing.wav", "perc", None, None, True),
])
def test_sample_names(bridge, path, kind, key, bpm, loop):
    tag = bridge._tag_sample(path)
    assert (tag["type"], tag["key"], tag["bpm"], tag["loop"]) == (kind, key, bpm, loop)
    assert tag["name"] == os.path.splitext(os.path.basename(path))[0]


@pytest.mark.parametrize("text, expect", [
    ("Bb major", (10, False)), ("Dm", (2, True)), ("F# minor", (6, True)), ("c", (0, False)),
    ("Cb", (11, False)), ("A min", (9, True)), ("H minor", None), ("D mixolydian", None),
    ("D Minor", None),
])
def test_parse_key(bridge, text, expect):
    if expect is None:
        with pytest.raises(ValueError, match="^key must look like 'D minor', 'Dm' or 'F# major'"):
            bridge.parse_key(text)
    else:
        assert bridge.parse_key(text) == expect


@pytest.mark.parametrize("sample, key, shift", [
    ((5, False), "D minor", 0),      # F major is D minor's relative major
    ((0, True), "D minor", 2), ((0, True), "F minor", 5), ((0, True), "F# minor", 6),
    ((0, True), "G minor", -5), ((11, False), "C major", 1),
])
def test_key_shift_stays_within_minus_five_and_six(bridge, sample, key, shift):
    assert bridge.key_shift(sample[0], sample[1], key) == shift


def _tonal(bridge, path, key, chroma, **extra):
    info = dict({"seconds": 0.5, "tonality": 0.9, "key": key, "key_confidence": 0.9,
                 "chroma": chroma, "onset": 0, "hit": 0, "peak": 0, "end": 0.5}, **extra)
    bridge._INFO_CACHE[path] = info
    return bridge.sample_info(path)


C_MINOR = [1, 0, 0.2, 1, 0, 0.8, 0, 1, 0.5, 0, 0.6, 0]


def test_key_fit_plans(bridge, monkeypatch):
    info = _tonal(bridge, "/s/pluck.wav", "C minor", C_MINOR)
    plan = bridge.plan_key_fit("/s/pluck.wav", info, "D minor")
    assert (plan["shift"], plan["sample_key"], plan["source"], plan["kind"]) == \
        (2, "C minor", "detected", "one-shot")
    assert plan["scale"] == "natural_minor" and plan["fit"] > 0.75 and "warning" not in plan
    # Over the limit: left as is and the shift suggested.
    rules = {"max_shift": 4}
    monkeypatch.setattr(bridge, "rule_value",
                        lambda scope, rid, key, default=None: rules.get(key, default))
    far = bridge.plan_key_fit("/s/pluck.wav", info, "F minor")
    assert far["shift"] == 0 and far["suggested_shift"] == 5
    assert far["note"].startswith("needs +5 semitones, over the one-shot limit of 4: left as is")
    noise = _tonal(bridge, "/s/noise.wav", "C minor", C_MINOR, tonality=0.1)
    assert bridge.plan_key_fit("/s/noise.wav", noise, "D minor")["note"] == "not tonal: left as is"
    vague = _tonal(bridge, "/s/vague.wav", "C minor", C_MINOR, key_confidence=0.2)
    assert "no clear key" in bridge.plan_key_fit("/s/vague.wav", vague, "D minor")["note"]
    named = _tonal(bridge, "/s/pad F.wav", "C minor", C_MINOR, key_confidence=0.2)
    assert bridge.plan_key_fit("/s/pad F.wav", named, "D minor")["source"] == "file name"


def test_fitted_channels_get_their_pitch(bridge, project):
    fitted = {}
    _tonal(bridge, "/s/a.wav", "C minor", C_MINOR)
    plan = bridge._fit_key(0, "/s/a.wav", "F minor", fitted)
    assert plan["shift"] == 5
    assert "key_warning" in bridge._fit_key(0, "/s/a.wav", "G minor", fitted)
    bridge._apply_pitch(fitted)
    kick = project.channels[0]
    assert (kick.pitch_range, kick.pitch_cents, plan["pitch_cents"]) == (5, 500, 500)


@pytest.mark.parametrize("bars, release, hold", [(1, 0.7, 0.15), (2, 0.3, 0.5), (1, 5.0, 0.1),
                                                 (1, -1.0, 2.0)])
def test_ducking_points_add_up_to_the_bars(bridge, bars, release, hold):
    points = bridge.ducking_points(bars, 0.3, 1.0, release=release, hold=hold)
    assert len(points) == bars * 16 + 1
    assert all(p[0] >= 0 for p in points)
    assert abs(sum(p[0] for p in points) - bars * 4) < 1e-9


def test_ducking_on_hits(bridge):
    points = bridge.ducking_points_hits([2.5, 0, 0, 9], 4, 0.2, 1.0)
    assert points[0] == (0.0, 0.2, 0.0)
    times, t = [], 0.0
    for delta, value, tension in points:
        assert delta >= 0
        t += delta
        times.append(t)
    assert times[-1] == 4.0 and points[-1][1] == 1.0
    late = bridge.ducking_points_hits([1], 4, 0.2, 1.0, release=60)
    assert late[0] == (0.0, 1.0, 0.0) and abs(sum(p[0] for p in late) - 4) < 1e-9


def test_sidechain_needs_fl_stopped_and_a_parameter(bridge, project, rpc):
    project.inserts[1].slots[0] = None
    assert rpc.tool("fl_sidechain", {"track": 1})[1] == \
        "ValueError: mixer track 1 slot 0 holds no plugin"
    assert "has no parameter Volume; see fl_plugin_params" in \
        rpc.tool("fl_sidechain", {"track": 0})[1]
    assert "at_bars must be a list of bar numbers" in \
        rpc.tool("fl_sidechain", {"track": 0, "param": "Gain", "at_bars": 3})[1]
    project.transport.play()
    with pytest.raises(RuntimeError, match="stop playback before creating automation"):
        bridge.cmd_sidechain({"track": 0})


def test_free_slot(bridge, project):
    slots = project.inserts[5].slots
    assert bridge._free_slot(5) == 0
    slots[3] = slots[9] = object()
    assert bridge._free_slot(5) == 0
    slots[0] = object()
    assert bridge._free_slot(5) == 1
    slots[:] = [object()] * 10
    with pytest.raises(RuntimeError, match="^insert 5 has no free effect slot$"):
        bridge._free_slot(5)


def test_save_and_open_checks(bridge, project, native):
    assert "absolute path of a .flp" in command(bridge, "open", {"path": "song.flp"})["error"]
    project.path, project.changed = "/songs/a.flp", True
    assert "unsaved changes" in command(bridge, "open", {"path": "/songs/b.flp"})["error"]


def test_find_samples_filters(bridge, native, tmp_path):
    for name in ("Kick 01.wav", "Dark Pad Am 90bpm.wav", "Pad Am 140.wav", "snare.mp3",
                 "notes.txt"):
        (tmp_path / name).write_bytes(b"")
    root = str(tmp_path)
    cases = [({}, 4), ({"type": "kick"}, 1), ({"key": "a"}, 2), ({"bpm": 91}, 1),
             ({"bpm": 91, "bpm_range": 0}, 0), ({"loop": False}, 2), ({"text": "dark pad"}, 1),
             ({"limit": 1}, 4), ({"types": ".mp3"}, 1)]
    for args, total in cases:
        reply = ok(command(bridge, "find_samples", dict(args, root=root)))
        assert reply["total"] == total, args
        assert len(reply["samples"]) == min(total, args.get("limit", 50))
    (tmp_path / "Clap.wav").write_bytes(b"")
    assert ok(command(bridge, "find_samples", {"root": root}))["total"] == 4
    assert ok(command(bridge, "find_samples", {"root": root, "rescan": True}))["total"] == 5


def test_browser_folders_drop_nested_and_repeated(bridge, native, monkeypatch):
    native_module = sys.modules["plivetfl_native"]
    monkeypatch.setattr(native_module, "fl_paths", lambda: (
        "/opt/FL", "/data/Shared", ["/samples", "/samples/drums", "/samples/", "/other"],
        ["/data/Shared/fav", "/samplesX"]))
    assert bridge.browser_folders() == ["/other", "/samples", "/samplesX",
                                        "/data/Shared", "/opt/FL/Data/Patches/Packs"]
