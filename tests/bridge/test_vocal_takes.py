"""AI vocal takes in the bridge: the argument checks, the GPU check, the export of the beat, the
worker run (a scripted vocal worker started as the vocal generator's Python) and the placement
of each take on a new playlist track and an empty insert."""

import json
import os
import struct
import time
import wave

import pytest

import _project

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "scripted_vocals.py"), encoding="ascii") as f:
    VOCAL_WORKER = f.read()


def installed(native, vocalgen=None, demucs=True):
    doc = {"vocalgen": dict({"installed": "2026-01-02 10:00", "device": "cuda", "gpu": "RTX 4070",
                             "vram_gb": 12.0}, **(vocalgen or {}))}
    if demucs:
        doc["demucs"] = {"installed": "2026-01-02 10:00", "device": "cuda"}
    os.makedirs(native.separators(), exist_ok=True)
    with open(native.separators("components.json"), "w") as f:
        json.dump(doc, f)


@pytest.fixture
def vocals(bridge, native, monkeypatch):
    """The vocal generator and the stem separator installed; its Python runs the scripted worker."""
    native.worker_texts["vocalgen_worker.py"] = VOCAL_WORKER
    scripts = native.separators("venv-vocalgen", "Scripts")
    os.makedirs(scripts)
    os.symlink("/usr/bin/python3", os.path.join(scripts, "python.exe"))
    installed(native)
    monkeypatch.setenv("SCRIPTED_VOCALS", "done")
    return native


def beat_file(native, seconds=2.0):
    path = os.path.join(native.root, "beat.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(struct.pack("<hh", 0, 0) * int(seconds * 44100))
    return path


def steps(bridge, limit=20.0):
    """Runs the background steps as the plug-in's thread does, until there is no more."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        reply = bridge.cmd_bg_step({})
        if not reply.get("more"):
            return reply
        time.sleep(min(reply.get("wait_ms", 0), 50) / 1000.0)
    raise AssertionError("the vocal job did not end: %s" % bridge.vocals_status())


def start(bridge, **args):
    return bridge.cmd_generate_vocals(dict({"lyrics": "la la la"}, **args))


# --- argument checks ------------------------------------------------------------

@pytest.mark.parametrize("args, field, value", [
    ({"lyrics": "hello\r\nworld  "}, "lyrics", "[Verse]\nhello\nworld"),
    ({"lyrics": "[Chorus]\nhey"}, "lyrics", "[Chorus]\nhey"),
    ({"mode": "text", "bpm": 120}, "seconds", 32.0),
    ({"mode": "text", "bpm": 300}, "seconds", 12.8),
    ({"mode": "text", "bpm": 120, "start_bar": 5}, "end_bar", 21),
    ({"bpm": 120}, "end_bar", None),
    ({"bpm": 120, "start_bar": 3}, "seconds", None),
    ({"takes": 3, "seeds": [11]}, "seeds", [11]),
    ({"seeds": [0, 2147483647.0]}, "seeds", [0, 2147483647]),
    ({"key": " f#  MIN "}, "key", "F# minor"),
    ({"key": "b\u266d"}, "key", "Bb major"),
    ({"key": "Ebm"}, "key", "Eb minor"),
    ({"key": "a major"}, "key", "A major"),
    ({"language": "NL"}, "language", "nl"),
    ({"language": "unknown"}, "language", "unknown"),
    ({}, "bpm", 140.0),
    ({}, "takes", 3),
])
def test_vocal_spec_accepts(bridge, vocals, args, field, value):
    spec = bridge.vocal_spec(dict({"lyrics": "la"}, **args))
    assert spec[field] == value


@pytest.mark.parametrize("args, error", [
    ({"lyrics": " \r\n "}, "lyrics are required (use [Intro], [Verse], [Chorus], [Bridge], [Outro] tags for the parts)"),
    ({"lyrics": "x" * 4097}, "lyrics are 4097 characters; ACE-Step takes at most 4096"),
    ({"mode": "song"}, "mode must be over_beat (sing over the project's beat) or text (a new song from text)"),
    ({"takes": 9}, "takes must be in 1..8, got 9"),
    ({"style": "s" * 513}, "style is 513 characters; ACE-Step takes at most 512"),
    ({"language": "english"}, "language must be a two-letter code such as en, nl, de, es, ja (or unknown)"),
    ({"mode": "text", "bpm": 120, "end_bar": 5}, "bars 1 to 5 are 8.0 s at 120 BPM; ACE-Step makes 10 to 600 s: "
                                                 "choose another bar range"),
    ({"bpm": 120, "end_bar": 400}, "bars 1 to 400 are 798.0 s at 120 BPM"),
    ({"start_bar": 9, "end_bar": 9}, "end_bar (9) must be after start_bar (9)"),
    ({"takes": 2, "seeds": [1, 2, 3]}, "seeds must be a list of at most takes (2) whole numbers; missing ones are random"),
    ({"seeds": [True]}, "each seed must be a whole number from 0 to 2147483647 (got True)"),
    ({"seeds": [2 ** 31]}, "each seed must be a whole number from 0 to 2147483647 (got 2147483648)"),
    ({"seeds": [1.5]}, "each seed must be a whole number from 0 to 2147483647 (got 1.5)"),
    ({"key": "H minor"}, "key must be like 'C minor' or 'F# major' (got H minor)"),
    ({"mode": "text", "beat": "/x.wav"}, "beat is for mode over_beat"),
    ({"beat": "beat.wav"}, "path must be the absolute path of an audio file"),
    ({"strength": 0.01}, "strength must be in 0.05..1"),
])
def test_vocal_spec_refuses(bridge, vocals, args, error):
    with pytest.raises(Exception) as e:
        bridge.vocal_spec(dict({"lyrics": "la"}, **args))
    assert str(e.value).startswith(error), str(e.value)


def test_splitting_needs_the_stem_separator(bridge, vocals):
    installed(vocals, demucs=False)
    with pytest.raises(RuntimeError, match="splitting the vocal out of each take needs the Stem separator"):
        bridge.vocal_spec({"lyrics": "la"})
    assert bridge.vocal_spec({"lyrics": "la", "separate_vocals": False})["separate"] is False


@pytest.mark.parametrize("mode, record, allow_cpu, outcome", [
    ("over_beat", {"vram_gb": 7.6}, False, []),
    ("over_beat", {"vram_gb": 7.4}, False, "the GPU (RTX 4070) has 7.4 GB of memory; ACE-Step needs about 8 GB "
                                            "for mode over_beat. Pass allow_cpu=true to run it on the CPU (very slow)"),
    ("over_beat", {"vram_gb": 7.4}, True, ["the GPU has 7.4 GB: running on the CPU (very slow)"]),
    ("text", {"vram_gb": 11.6}, False, []),
    ("text", {"vram_gb": 11.4}, False, "the GPU (RTX 4070) has 11.4 GB of memory; ACE-Step needs about 12 GB"),
    ("text", {"device": "cpu", "vram_gb": None}, False, "the vocal generator was installed without a CUDA GPU"),
    ("text", {"device": "cpu", "vram_gb": None}, True, ["no CUDA GPU: running on the CPU (very slow)"]),
])
def test_gpu_check(bridge, vocals, mode, record, allow_cpu, outcome):
    installed(vocals, vocalgen=record)
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError) as e:
            bridge._vocal_gpu_check(mode, allow_cpu)
        assert str(e.value).startswith(outcome)
    else:
        assert bridge._vocal_gpu_check(mode, allow_cpu) == outcome


def test_refusals_make_no_folder(bridge, vocals):
    with pytest.raises(ValueError, match="lyrics are required"):
        bridge.cmd_generate_vocals({"lyrics": ""})
    installed(vocals, vocalgen={"device": "cpu"})
    with pytest.raises(RuntimeError, match="the vocal generator was installed without a CUDA GPU"):
        start(bridge, mode="text")
    assert not os.path.exists(vocals.user_file("cache", "vocals"))
    assert bridge.cmd_generate_vocals({"action": "status"})["state"] == "idle"
    with pytest.raises(ValueError, match="action must be start, status or cancel"):
        bridge.cmd_generate_vocals({"action": "stop"})
    with pytest.raises(RuntimeError, match="no vocal job is running"):
        bridge.cmd_generate_vocals({"action": "cancel"})


def test_not_installed(bridge, native):
    with pytest.raises(RuntimeError) as e:
        start(bridge)
    assert str(e.value) == ("the Vocal generator (ACE-Step 1.5) is not installed: install it in the plugin "
                            "window's Components screen (or fl_separators action=install component=vocalgen)")


# --- a whole job -------------------------------------------------------------------

def test_three_takes_over_a_given_beat_land_on_new_tracks_and_empty_inserts(bridge, vocals, project):
    project.inserts[6].slots[0] = _project.Plugin("Fruity Reeverb 2")   # an insert with a plugin
    project.inserts[7].name = "Vox Bus"                                  # an insert with a name of its own
    reply = start(bridge, beat=beat_file(vocals), start_bar=3, seeds=[11])
    assert reply["state"] == "generating" and reply["note"].startswith("started: call fl_generate_vocals")
    assert reply["output_folder"] == os.path.join(vocals.user_file("vocals"), reply["job"])
    assert bridge.vocals_busy() == reply["job"] and not bridge.vocals_exporting()
    with pytest.raises(RuntimeError, match="job %s is still running \\(one GPU job at a time\\)" % reply["job"]):
        start(bridge)
    steps(bridge)
    st = bridge.cmd_generate_vocals({"action": "status"})
    assert st["state"] == "done" and st["progress"] == 1.0 and st["warnings"] == [], st
    assert st["note"].startswith("each take is on its own playlist track and insert")
    placed = [t["placed"] for t in st["takes"]]
    assert [(p["track"], p["insert"], p["muted"]) for p in placed] == [(5, 8, False), (6, 9, True), (7, 10, True)]
    spec = json.load(open(os.path.join(vocals.user_file("cache", "vocals", reply["job"]), "spec.json")))
    assert spec["beat_start_s"] == pytest.approx(2 * 240 / 140.0, abs=1e-4)
    assert spec["beat_end_s"] == pytest.approx(spec["beat_start_s"] + 600, abs=1e-4)
    assert spec["names"] == ["Vocal Take 1", "Vocal Take 2", "Vocal Take 3"] and spec["seeds"] == [11]
    assert spec["separate"]["worker"].endswith(os.path.join("bin", "separator_worker.py"))
    import channels
    import mixer
    import playlist
    for n, p in enumerate(placed, 1):
        color = bridge.VOCAL_PURPLES[n - 1]
        assert playlist.getTrackName(p["track"]) == mixer.getTrackName(p["insert"]) == "Vocal Take %d" % n
        assert playlist.getTrackColor(p["track"]) == mixer.getTrackColor(p["insert"]) == color
        assert channels.getChannelColor(p["channel"], True) == color
        assert channels.getTargetFxTrack(p["channel"], True) == p["insert"]
        assert project.channels[p["channel"]].sample.endswith("Vocal Take %d vocals.wav" % n)
        assert bool(playlist.isTrackMuted(p["track"])) is p["muted"]
        clip = [c for c in project.clips if c.item == p["channel"]]
        assert [(c.track, c.pos) for c in clip] == [(p["track"], 2 * 384)]
    assert mixer.getTrackName(6) == "Insert 6" and mixer.getTrackName(7) == "Vox Bus"


def test_a_failed_take_is_skipped_and_a_failed_split_keeps_the_take(bridge, vocals, monkeypatch):
    monkeypatch.setenv("SCRIPTED_VOCALS", "fail_take 1")
    start(bridge, beat=beat_file(vocals))
    steps(bridge)
    st = bridge.vocals_status()
    assert st["state"] == "done" and [t.get("error") for t in st["takes"]] == ["RuntimeError: no audio", None, None]
    # Take 1 failed: take 2 is the first placed and plays, take 3 is muted.
    assert [t["placed"]["muted"] for t in st["takes"][1:]] == [False, True] and "placed" not in st["takes"][0]
    bridge._VOCALS.clear()
    monkeypatch.setenv("SCRIPTED_VOCALS", "split_fail 2")
    start(bridge, beat=beat_file(vocals), takes=2)
    steps(bridge)
    st = bridge.vocals_status()
    assert st["warnings"] == ["take 2: the vocal split failed (the stem separator failed (exit code 1): see "
                              "separator.log); the full take is used"]
    assert st["takes"][1]["placed"] and st["takes"][1]["vocals"] is None
    assert _project.PROJECT.channels[st["takes"][1]["placed"]["channel"]].sample.endswith("Vocal Take 2.wav")


def test_placement_waits_while_fl_plays(bridge, vocals):
    import transport
    start(bridge, beat=beat_file(vocals), takes=1, place=True)
    for _ in range(400):
        if bridge._VOCALS["phase"] == "place":
            break
        bridge.cmd_bg_step({})
        time.sleep(0.02)
    transport.start()
    assert bridge.cmd_bg_step({}) == {"more": True, "wait_ms": 500}
    assert bridge.vocals_status()["stage"] == "waiting for FL to be idle to place the takes"
    transport.stop()
    steps(bridge)
    assert bridge.vocals_status()["takes"][0]["placed"]["track"] == 5


class FakeExport:
    """FL's export as the native module reports it, the file written when the test says so."""

    def __init__(self, native):
        self.started, self.state = [], ("pending", "rendering", "")
        mod = __import__("plivetfl_native")
        mod.export_audio = lambda path, tag: self.started.append((path, tag)) or "scheduled"
        mod.export_status = lambda: self.state

    def finish(self):
        path = self.started[-1][0]
        with wave.open(path, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(44100)
            w.writeframes(b"\0\0\0\0" * 44100)
        self.state = ("done", "", "")


def test_the_beat_is_exported_first_and_other_changes_wait(bridge, vocals, rpc):
    fl = FakeExport(vocals)
    reply = start(bridge, start_bar=2, end_bar=10, bpm=120, separate_vocals=False)
    assert reply["state"] == "exporting_beat" and bridge.vocals_exporting()
    folder = vocals.user_file("cache", "vocals", reply["job"])
    assert fl.started == [(os.path.join(folder, "beat.wav"), 3)]
    assert bridge.cmd_bg_step({}) == {"more": True, "wait_ms": 500}
    assert bridge.vocals_status()["stage"] == "exporting the beat with FL (rendering)"
    is_error, text = rpc.tool("fl_playlist_clear", {})
    assert is_error and "PlivetFL is exporting the beat for the vocal takes" in text
    fl.finish()
    assert bridge.cmd_bg_step({}) == {"more": True, "wait_ms": 1000}
    spec = json.load(open(os.path.join(folder, "spec.json")))
    assert spec["beat"] == os.path.join(folder, "beat.wav") and "separate" not in spec
    assert (spec["beat_start_s"], spec["beat_end_s"]) == (2.0, 18.0)
    steps(bridge)
    assert bridge.vocals_status()["state"] == "done"


@pytest.mark.parametrize("state, error", [
    (("failed", "", "disk full"), "FL's export of the beat failed: disk full. Check FL (a dialog may be open) or pass "
                                  "beat=<an export of the song>"),
    (("done", "", ""), "FL's export of the beat wrote no file"),
])
def test_a_failed_export_fails_the_job(bridge, vocals, state, error):
    fl = FakeExport(vocals)
    start(bridge)
    fl.state = state
    assert bridge.cmd_bg_step({}) == {"more": False}
    st = bridge.vocals_status()
    assert st["state"] == "failed" and st["error"] == error and not bridge.vocals_busy()


def test_cancel_during_the_export_leaves_the_beat_unused(bridge, vocals):
    fl = FakeExport(vocals)
    start(bridge)
    reply = bridge.cmd_generate_vocals({"action": "cancel"})
    assert reply["cancelled"] is True and reply["worker_stopped"] is False and reply["placed"] == []
    assert reply["note"] == "FL finishes its export window by itself; the beat file is not used"
    fl.finish()
    assert bridge.cmd_bg_step({}) == {"more": False}
    assert vocals.children == {} and bridge.vocals_status()["state"] == "cancelled"


def test_cancel_stops_the_worker(bridge, vocals, monkeypatch):
    monkeypatch.setenv("SCRIPTED_VOCALS", "hang")
    start(bridge, beat=beat_file(vocals))
    reply = bridge.cmd_generate_vocals({"action": "cancel"})
    assert reply["worker_stopped"] is True and bridge.vocals_status()["state"] == "cancelled"
    assert bridge.cmd_bg_step({}) == {"more": False}
