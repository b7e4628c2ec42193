"""Compare with the original in the bridge: the start's refusals in order, the
record, analyse and balance phases over the simulated FL with a worker that
writes a comparison, what the cleanup puts back (and where it must not), and
the state file a reloaded bridge reads."""

import json
import os
import time

import pytest

import _project
import bridge_loader
from compare_fixture import Clock, install_compare_worker, use_clock, write_json

JOB = "20261227-020000-song"
PARTS = [{"kind": "drum", "name": "Kick"}, {"kind": "synth", "name": "Bass"}, {"kind": "vocals", "name": "Vocals"}]
ORIGINAL_TRACK = len(PARTS) + 2
SECTIONS = [{"id": "A", "label": "intro", "start_bar": 1, "bars": 8}, {"id": "B", "label": "drop", "start_bar": 9, "bars": 8},
            {"id": "C", "label": "outro", "start_bar": 17, "bars": 16}]

@pytest.fixture
def setup(bridge, native, tmp_path):
    """A built job whose project is open: demucs installed, the worker ready,
    FL in pattern mode at bar 3, the user's own mute on the bass track."""
    folder = native.user_file("cache", "separations", JOB)
    write_json(os.path.join(folder, "job.json"), {"kind": "reference", "input": "/music/Song.mp3", "id": JOB,
                                                  "status": os.path.join(folder, "status.json")})
    write_json(os.path.join(folder, "status.json"), {"state": "done", "result": {}})
    write_json(os.path.join(folder, "recipe.json"), {"grid": {"bpm": 124.0, "bars": 32}, "sections": SECTIONS})
    write_json(os.path.join(folder, "plan.json"), {"bpm": 124.0, "bars": 32, "parts": PARTS})
    install_compare_worker(native)
    target = str(tmp_path / "Song (PlivetFL).flp")
    project = _project.PROJECT
    project.path, project.tempo = target, 124.0
    bridge._BUILD.clear()
    bridge._BUILD.update(job=JOB, state="done", target=target, in_place=False, original="")
    for i, p in enumerate(PARTS):
        bridge.playlist.setTrackName(i + 1, p["name"])
    bridge.playlist.setTrackName(ORIGINAL_TRACK, "Original: Song")
    bridge.playlist.muteTrack(2, 1)
    bridge.transport.setSongPos(2 * 384, bridge.SONGLENGTH_ABSTICKS)
    clock = Clock()
    use_clock(bridge, clock)
    return {"folder": folder, "target": target, "clock": clock}


def fl_as_it_was(bridge):
    return {"loop": bridge.transport.getLoopMode(), "pos": bridge.transport.getSongPos(bridge.SONGLENGTH_ABSTICKS),
            "muted": [t for t in range(1, ORIGINAL_TRACK + 1) if bridge.playlist.isTrackMuted(t)],
            "playing": bridge.transport.isPlaying()}


BEFORE = {"loop": 0, "pos": 768, "muted": [2], "playing": 0}


def step(bridge, clock):
    reply = bridge.cmd_bg_step({})
    clock.t += 0.5
    if bridge._CMP.get("phases", [None])[min(bridge._CMP.get("phase", 0), len(bridge._CMP["phases"]) - 1)] == "analyse":
        time.sleep(0.02)
    return reply


def run(bridge, clock, until=None, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if until is not None and until():
            return
        if not step(bridge, clock).get("more"):
            return
    raise AssertionError("the compare did not finish: %s" % bridge._CMP.get("stage"))


# --- refusals -----------------------------------------------------------------

def _fault(name, bridge, native, setup, monkeypatch):
    folder = setup["folder"]
    if name == "running":
        bridge._CMP.update(job=JOB, song="Other.mp3", state="running")
    elif name == "verify":
        monkeypatch.setattr(bridge, "verify_running", lambda: True)
    elif name == "sound_check":
        monkeypatch.setattr(bridge, "sound_check_running", lambda: True)
    elif name == "build":
        bridge._BUILD["state"] = "running"
    elif name == "job":
        write_json(os.path.join(folder, "status.json"), {"state": "running"})
    elif name == "demucs":
        write_json(native.separators("components.json"), {})
    elif name == "plan":
        os.remove(os.path.join(folder, "plan.json"))
    elif name == "no_build":
        bridge._BUILD["job"] = "another-job"
    elif name == "other_project":
        _project.PROJECT.path = setup["target"].replace("Song (PlivetFL)", "Mine")
    elif name == "exporting":
        native.offline = True
    elif name == "recorder":
        native.recorder = "/tmp/x.wav"


CHAIN = [("mode", "mode must be quick or full"),
         ("running", "already comparing Other.mp3: wait for it or cancel it"),
         ("verify", "each part is being verified: wait for it or cancel it"),
         ("sound_check", "the Serum sounds are being checked: wait for it or cancel it"),
         ("build", "a track is being recreated: wait for it to finish"),
         ("job", "that job is not a finished reference analysis"),
         ("demucs", "the Stem separator is not installed: it separates the recording like the original"),
         ("plan", "this track has no build plan: recreate it in FL first"),
         ("no_build", "recreate this track in FL first (Recreate in FL), then compare it"),
         ("exporting", "FL is exporting or recording: try again when it is done"),
         ("recorder", "a master recording is already running (fl_record_stop first)")]
OPEN_CHAIN = [("other_project", "open the recreated project Song (PlivetFL).flp first: PlivetFL plays and records "
                                "it to compare it"), ("exporting", None), ("recorder", None)]


@pytest.mark.parametrize("chain, first", [(CHAIN, i) for i in range(len(CHAIN))]
                         + [(OPEN_CHAIN, 0)])
def test_start_refusals_in_order(bridge, native, setup, monkeypatch, chain, first):
    """Every fault from the first on is present; the first one is named."""
    for name, _ in chain[first:]:
        _fault(name, bridge, native, setup, monkeypatch)
    mode = "slow" if chain[first][0] == "mode" else "quick"
    with pytest.raises((RuntimeError, ValueError)) as e:
        bridge.reference_compare_start(JOB, mode=mode)
    assert str(e.value) == chain[first][1]
    assert native.recordings == []


@pytest.mark.parametrize("kwargs, fault, text", [
    ({"render": "song.wav"}, None, "render must be the absolute path of an audio file (.wav, .mp3, .flac, .ogg, .aif)"),
    ({"render": "/nowhere/song.wav"}, None, "render must be the absolute path of an audio file (.wav, .mp3, .flac, "
                                            ".ogg, .aif)"),
    ({"render": "REAL", "apply": True}, "other_project", "open the recreated project Song (PlivetFL).flp to match "
                                                          "its mix"),
    ({"balance_only": True}, None, "compare this track first: matching the mix needs the comparison"),
])
def test_render_and_balance_refusals(bridge, native, setup, monkeypatch, tmp_path, kwargs, fault, text):
    if kwargs.get("render") == "REAL":
        (tmp_path / "mix.wav").write_bytes(b"RIFF")
        kwargs = dict(kwargs, render=str(tmp_path / "mix.wav"))
    if fault:
        _fault(fault, bridge, native, setup, monkeypatch)
    with pytest.raises((RuntimeError, ValueError)) as e:
        bridge.reference_compare_start(JOB, **kwargs)
    assert str(e.value) == text


def test_the_tool_checks_its_action_and_job(bridge):
    for args, text in (({"action": "play"}, "action must be start, balance, status, cancel or undo"),
                       ({"action": "balance"}, "job is required (a reference job that was recreated in FL)")):
        with pytest.raises(ValueError, match="^" + "\\(".join(text.split("(")).replace(")", "\\)") + "$"):
            bridge.cmd_reference_compare(args)
    assert bridge.cmd_reference_compare({}) == {"state": "idle"}
    with pytest.raises(RuntimeError, match="^nothing is being compared$"):
        bridge.cmd_reference_compare({"action": "cancel"})


# --- the phases -----------------------------------------------------------------

def test_a_quick_compare_records_each_part_and_puts_fl_back(bridge, native, setup):
    assert fl_as_it_was(bridge) == BEFORE
    reply = bridge.cmd_reference_compare({"job": JOB})
    assert reply["state"] == "running" and "about half a minute per pass" in reply["note"]
    seen = {}

    def recording():
        if bridge.compare_playing():
            seen.setdefault("muted", fl_as_it_was(bridge)["muted"])
            seen["loop"] = bridge.transport.getLoopMode()
            with pytest.raises(RuntimeError, match="recording the song to compare it"):
                bridge.cmd_record_start({"path": "/tmp/mine.wav"})
        return False
    run(bridge, setup["clock"], until=recording)
    status = bridge.compare_status()
    assert status["state"] == "done", status
    assert status["stage"] == "Match with the original: 60 / 100"
    assert seen == {"muted": [2, 3, ORIGINAL_TRACK], "loop": 1}, "song mode, the original and vocals muted"
    assert fl_as_it_was(bridge) == BEFORE and native.recorder is None
    manifest = os.path.join(setup["folder"], "compare", "pass-1", "excerpts.json")
    doc = json.load(open(manifest))
    assert doc["format"] == "plivetfl.compare.excerpts" and doc["mode"] == "quick"
    assert [(e["label"], e["start_bar"], e["bars"], e["render"]) for e in doc["excerpts"]] == [
        ("intro", 1, 4, "excerpt-1.wav"), ("drop", 9, 4, "excerpt-2.wav"), ("outro", 17, 4, "excerpt-3.wav")]
    # Each recording starts where FL jumped to, two beats before its excerpt.
    starts = [max(0, (bar - 1) * 4 - 2) * 60 / 124.0 for bar in (1, 9, 17)]
    assert [e["song_start_s"] for e in doc["excerpts"]] == pytest.approx(starts, abs=1e-3), doc
    assert [r[0] for r in native.recordings] == [os.path.join(os.path.dirname(manifest), "excerpt-%d.wav" % k)
                                                 for k in (1, 2, 3)]
    argv = bridge._CMP["results"][0]["file"]
    result = json.load(open(argv))["argv"]
    assert result[result.index("--excerpts") + 1] == manifest
    assert result[result.index("--vocals") + 1] == "0" and result[result.index("--drums") + 1] == "0"
    assert status["stem_lines"] == ["Drums 70 (sound 81 %)", "Drum parts: kick 66"]
    assert status["part_checks"] == ["kick 12 ms late"] and status["score"] == 60.0
    assert bridge.compare_status(full=True)["result"]["drum_timing"] == {"kick": {"offset_ms": 12.0, "hits": 32}}
    saved = json.load(open(native.user_file("cache", "compare_state.json")))
    assert saved["state"] == "done" and saved["passes"] == 1


def test_apply_records_twice_around_the_balance(bridge, native, setup, monkeypatch):
    calls = []
    monkeypatch.setattr(bridge, "apply_balance", lambda job, result: calls.append((job, result["score"])) or
                        {"faders": [{"name": "Bass", "change_db": -3.0}]}, raising=False)
    write_json(os.path.join(setup["folder"], "plan.json"), {"bpm": 124.0, "bars": 16, "parts": PARTS})
    bridge.reference_compare_start(JOB, apply=True, mode="full")
    assert bridge._CMP["phases"] == ["record", "analyse", "balance", "record", "analyse"]
    run(bridge, setup["clock"])
    status = bridge.compare_status()
    assert status["stage"] == "Match with the original: 60 → 75 / 100", status
    assert status["score_before"] == 60.0 and calls == [(JOB, 60.0)]
    assert fl_as_it_was(bridge) == BEFORE and native.recorder is None
    first = json.load(open(bridge._CMP["results"][0]["file"]))["argv"]
    assert first[first.index("--render") + 1].endswith(os.path.join("pass-1", "render.wav"))
    assert float(first[first.index("--trim") + 1]) >= 0.0
    assert native.recordings[0][1] == pytest.approx(16 * 4 * 60 / 124.0 + 1.5 + 30)


def test_the_balance_is_missing_until_match_the_mix_lands(bridge, native, setup, monkeypatch):
    if callable(getattr(bridge, "apply_balance", None)):
        monkeypatch.delattr(bridge, "apply_balance")
    write_json(os.path.join(setup["folder"], "plan.json"), {"bpm": 124.0, "bars": 16, "parts": PARTS})
    bridge.reference_compare_start(JOB, apply=True, mode="full")
    run(bridge, setup["clock"])
    st = bridge._CMP
    assert st["state"] == "failed" and st["error"] == "Matching the mix is not available in this build yet"
    assert fl_as_it_was(bridge) == BEFORE


def test_a_silent_recording_fails_with_its_message(bridge, native, setup, monkeypatch):
    monkeypatch.setenv("COMPARE_LUFS", "-70")
    bridge.reference_compare_start(JOB)
    run(bridge, setup["clock"])
    st = bridge._CMP
    assert st["state"] == "failed" and st["stage"] == "Stopped"
    assert st["error"].startswith("The recording is silent: check that the recreated parts reach the master")
    assert fl_as_it_was(bridge) == BEFORE


def test_cancel_while_recording_puts_everything_back(bridge, native, setup):
    bridge.reference_compare_start(JOB)
    run(bridge, setup["clock"], until=bridge.compare_playing)
    assert native.recorder is not None and bridge.transport.isPlaying()
    status = bridge.reference_compare_cancel()
    assert status["state"] == "cancelled" and status["stage"] == "Cancelled"
    assert native.recorder is None and fl_as_it_was(bridge) == BEFORE
    assert bridge.compare_step() == {}


def test_cleanup_in_another_project_changes_nothing_there(bridge, native, setup):
    bridge.reference_compare_start(JOB)
    run(bridge, setup["clock"], until=bridge.compare_playing)
    bridge.transport.stop()
    _project.PROJECT.path = setup["target"].replace("Song (PlivetFL)", "Mine")
    changed = fl_as_it_was(bridge)
    bridge.reference_compare_cancel()
    assert native.recorder is None and fl_as_it_was(bridge) == changed
    assert bridge._CMP["warnings"] == [bridge.TAKE_LEFT_TEXT]


def test_a_reloaded_bridge_stops_the_recorder_and_records_again(bridge, native, setup):
    bridge.reference_compare_start(JOB)
    run(bridge, setup["clock"], until=bridge.compare_playing)
    first = native.recorder
    saved = json.load(open(native.user_file("cache", "compare_state.json")))
    assert saved["take"]["recording"] == first and saved["state"] == "running"
    again = bridge_loader.load_bridge(native="same", keep_project=True)
    again._LOADED_AT = time.monotonic() - 60
    use_clock(again, setup["clock"])
    bridge.transport.stop()
    assert again.compare_running() and native.recorder is None
    run(again, setup["clock"])
    assert again.compare_status()["stage"] == "Match with the original: 60 / 100"
    assert [r[0] for r in native.recordings].count(first) == 2
    assert fl_as_it_was(again) == BEFORE
