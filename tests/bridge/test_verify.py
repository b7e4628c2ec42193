"""Verify each part solo in the bridge over the simulated FL: the start's
refusals in order, the recordings of each group with its solo (the muted
original first), the worker run as a real process over the manifest, the
verdict, the level match after the build's own verify, the restores in every
ending, and the state file read back by a reloaded bridge."""

import json
import os
import time

import pytest

import _project
import bridge_loader
from compare_fixture import Clock, install_compare_worker, use_clock, write_json

JOB = "20261227-020000-song"
BPM = 120.0
# A small song: an intro and a drop of 4 bars each; the kick plays in both,
# the bass only in the drop; the original's own audio is a lead loop.
RECIPE = {"grid": {"bpm": BPM, "bar_seconds": 2.0, "offset_seconds": 0.0},
          "sections": [{"id": "A", "label": "intro", "start_bar": 1, "bars": 4},
                       {"id": "B", "label": "drop", "start_bar": 5, "bars": 4}]}
PARTS = [{"kind": "drum", "name": "Kick", "part": "kick", "hits": [[b, 0] for b in range(1, 9)]},
         {"kind": "synth", "name": "Bass", "stem": "bass", "role": "bass",
          "sections": [{"start_bar": 5, "bars": 4, "notes": [{"note": 40, "time": 4.0 * b, "length": 1.0}
                                                              for b in range(4)]}]},
         {"kind": "stem", "name": "Lead (original)", "stem": "other", "role": "lead",
          "sections": [{"start_bar": 1, "bars": 8}]}]
PLAN = {"bpm": BPM, "bars": 8, "parts": PARTS}
ORIGINAL_TRACK = len(PARTS) + 2
SOLO_TRACKS = [1, 2, 3, ORIGINAL_TRACK]
INSERTS = [2, 3, 4]


def make_job(native, kind="reference", state="done", plan=True):
    folder = native.user_file("cache", "separations", JOB)
    write_json(os.path.join(folder, "job.json"), {"kind": kind, "input": "/music/Song.mp3", "id": JOB,
                                                  "status": os.path.join(folder, "status.json")})
    write_json(os.path.join(folder, "status.json"), {"state": state, "result": {}})
    write_json(os.path.join(folder, "recipe.json"), RECIPE)
    if plan:
        write_json(os.path.join(folder, "plan.json"), PLAN)
    return folder


def built(bridge, tmp_path, job=JOB, inserts=INSERTS):
    """The recreated project open, as the build left it."""
    target = str(tmp_path / "Song (PlivetFL).flp")
    _project.PROJECT.path = target
    for i, p in enumerate(PARTS):
        bridge.playlist.setTrackName(i + 1, p["name"])
    bridge.playlist.setTrackName(ORIGINAL_TRACK, "Original (muted)")
    bridge.playlist.muteTrack(ORIGINAL_TRACK, 1)
    bridge._BUILD.clear()
    bridge._BUILD.update(job=job, song="Song.mp3", state="done", target=target, inserts=list(inserts),
                         parts={}, warnings=[])
    return target


@pytest.fixture
def verify(bridge, native, project, tmp_path, monkeypatch):
    """A job recreated in the open project, the worker installed, FL's clock ours."""
    clock = Clock()
    use_clock(bridge, clock)
    make_job(native)
    install_compare_worker(native, "scripted_verify_worker.py")
    built(bridge, tmp_path)
    return clock


def run(bridge, clock, limit_s=30.0, until=None):
    """Steps the verify as cmd_bg_step does, FL's clock a quarter second a step."""
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        reply = bridge.cmd_bg_step({})
        if until is not None and until():
            return reply
        if not reply["more"]:
            return reply
        clock.t += 0.25
        if "handle" in (bridge._VFY.get("sub") or {}):
            time.sleep(0.02)
    raise AssertionError("the verify did not end: %s" % bridge.verify_status())


def transport_state(bridge):
    tracks = range(1, ORIGINAL_TRACK + 1)
    return ([bool(bridge.playlist.isTrackMuted(t)) for t in tracks], bridge.transport.getLoopMode(),
            bridge.transport.getSongPos(bridge.SONGLENGTH_ABSTICKS), bool(bridge.transport.isPlaying()))


# --- start -----------------------------------------------------------------------------

REFUSALS = [
    ("no job", {"job": None}, lambda b, n: b._BUILD.clear(),
     "job is required (a reference job that was recreated in FL)"),
    ("mode", {"mode": "slow"}, None, "mode must be one of ['normal', 'quick']"),
    ("verifying", {}, lambda b, n: b._VFY.update(job="x", song="Other.wav", state="running"),
     "already verifying Other.wav: wait for it or cancel it"),
    ("building", {}, lambda b, n: b._BUILD.update(state="running"),
     "a track is being recreated: wait for it to finish"),
    ("comparing", {}, lambda b, n: setattr(b, "compare_running", lambda: True),
     "the song is being compared: wait for it to finish"),
    ("sound check", {}, lambda b, n: setattr(b, "sound_check_running", lambda: True),
     "the Serum sounds are being checked: wait for it or cancel it"),
    ("not reference", {}, lambda b, n: make_job(n, kind="separate"), "that job is not a finished reference analysis"),
    ("bad job id", {"job": "../../settings"}, None, "that job is not a finished reference analysis"),
    ("no plan", {}, lambda b, n: os.remove(os.path.join(b._job_folder(JOB), "plan.json")),
     "this track has no build plan: recreate it in FL first"),
    ("other build", {}, lambda b, n: b._BUILD.update(job="another"),
     "recreate this track in FL first (Recreate in FL), then verify it"),
    ("no target", {}, lambda b, n: b._BUILD.update(target=None),
     "recreate this track in FL first (Recreate in FL), then verify it"),
    ("not open", {}, lambda b, n: setattr(_project.PROJECT, "path", "/music/Other.flp"),
     "open the recreated project Song (PlivetFL).flp first: the verify plays each of its parts solo"),
    ("no component", {}, lambda b, n: os.remove(n.separators("components.json")),
     "the Stem separator is not installed: its Python compares the recordings"),
    ("exporting", {}, lambda b, n: setattr(n, "offline", True),
     "FL is exporting or recording: try again when it is done"),
    ("recording", {}, lambda b, n: n.__dict__.update(recorder="/tmp/take.wav"),
     "a master recording is already running (fl_record_stop first)"),
    ("no such part", {"parts": ["Piano"]}, None, "this recreation has no drum, bass or synth parts to verify named Piano"),
]


@pytest.mark.parametrize("name, args, setup, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_start_refusals_in_order(bridge, native, verify, name, args, setup, message):
    if setup:
        setup(bridge, native)
    with pytest.raises(Exception) as e:
        bridge.reference_verify_start(**dict({"job": JOB}, **args))
    assert str(e.value) == message
    assert native.bg_starts == 0 or name == "verifying"


def test_actions_and_settings(bridge, native):
    with pytest.raises(ValueError, match=r"action must be start, status, cancel or settings"):
        bridge.cmd_reference_verify({"action": "go"})
    assert bridge.cmd_reference_verify({}) == {"state": "idle", "settings": {"after_recreate": "normal"}}
    with pytest.raises(RuntimeError, match="nothing is being verified"):
        bridge.cmd_reference_verify({"action": "cancel"})
    assert bridge.cmd_reference_verify({"action": "settings", "after_recreate": "false"}) == {
        "after_recreate": "off"}
    assert bridge.cmd_reference_verify({"action": "settings"}) == {"after_recreate": "off"}
    with pytest.raises(ValueError, match=r"after_recreate must be one of \['normal', 'quick', 'off'\]"):
        bridge.cmd_reference_verify({"action": "settings", "after_recreate": "loud"})


# --- a whole verify ----------------------------------------------------------------------

def test_a_verify_records_each_part_solo_and_puts_everything_back(bridge, native, verify, monkeypatch):
    monkeypatch.setenv("VERIFY_OFF", "Bass")
    bridge.playlist.muteTrack(3, 1)            # the user muted the lead loop
    bridge.transport.setSongPos(7 * 96, bridge.SONGLENGTH_ABSTICKS)
    before = transport_state(bridge)
    solos = []
    original = bridge._take_begin

    def begin(take, window, save):
        original(take, window, save)
        solos.append([t for t in SOLO_TRACKS if not bridge.playlist.isTrackMuted(t)])
    monkeypatch.setattr(bridge, "_take_begin", begin)
    reply = bridge.cmd_reference_verify({"job": JOB})
    assert reply["state"] == "running" and reply["note"].startswith("runs in the background")
    assert reply["plan"] == [{"part": "Original (reference)", "bars": ["5-8"]}, {"part": "Kick", "bars": ["1-4", "5-8"]},
                             {"part": "Bass", "bars": ["5-8"]}, {"part": "Lead (original)", "bars": ["1-4", "5-8"]}]
    assert native.bg_starts == 1
    run(bridge, verify)
    status = bridge.verify_status()
    assert status["state"] == "done", status
    assert status["stage"] == "Verified each part: 1 off (Bass)"
    assert status["lines"] == ["Bass: off (40 ms late)", "ok: Kick, Lead (original)"]
    assert bridge.verify_lines(JOB) == status["lines"] and bridge.verify_lines("other") == []
    # One solo per group: the original's track, then each part's own.
    assert solos == [[ORIGINAL_TRACK], [1], [1], [2], [3], [3]]
    # Each window from two beats before its bars (none before the song's start), plus 30 s.
    assert [r[1:] for r in native.recordings] == [(s + 30.0, 5, 1024) for s in (9.0, 8.0, 9.0, 9.0, 8.0, 9.0)]
    assert native.recorder is None
    assert transport_state(bridge) == before
    folder = os.path.join(bridge._job_folder(JOB), "verify")
    with open(os.path.join(folder, "manifest.json"), encoding="utf-8") as f:
        text = f.read()
    manifest = json.loads(text)
    assert text.startswith('{\n "format": "plivetfl.verify"'), "one-space indent"
    assert manifest["sync"]["render"] == os.path.join("verify", "rec", "original_reference-5.wav")
    kick = manifest["parts"][0]
    assert [w["render"] for w in kick["windows"]] == [os.path.join("verify", "rec", "kick-1.wav"),
                                                      os.path.join("verify", "rec", "kick-5.wav")]
    assert all(isinstance(w["song_start_s"], float) for w in kick["windows"])
    assert os.path.isfile(os.path.join(folder, "rec", "folder.json"))


def test_quick_mode_keeps_the_main_window_only(bridge, native, verify):
    reply = bridge.reference_verify_start(job=JOB, mode="quick", parts=["kick"])
    assert reply["plan"] == [{"part": "Original (reference)", "bars": ["5-8"]}, {"part": "Kick", "bars": ["5-8"]}]


def test_without_the_original_track_the_song_position_alone_places_the_recordings(bridge, native, verify):
    bridge.playlist.setTrackName(ORIGINAL_TRACK, "Track 5")
    reply = bridge.reference_verify_start(job=JOB, parts=["bass"])
    assert reply["plan"] == [{"part": "Bass", "bars": ["5-8"]}]
    assert reply["warnings"] == ["the original song's track is not in the project: the song position alone "
                                 "places the recordings"]


@pytest.mark.parametrize("case, message", [
    ("stopped", "Playback stopped before the end of the Kick's bars; nothing was verified"),
    ("worker", "The verify failed: no stems in the job folder"),
    ("cancel", None),
])
def test_every_ending_stops_the_recorder_and_restores(bridge, native, verify, monkeypatch, case, message):
    monkeypatch.setenv("VERIFY_WORKER", "fail" if case == "worker" else "hang")
    before = transport_state(bridge)
    bridge.reference_verify_start(job=JOB, parts=["kick"])
    if case == "worker":
        run(bridge, verify)
    else:
        run(bridge, verify, until=lambda: bridge._VFY["gi"] == 1 and native.recorder is not None and
            bridge._VFY["sub"]["window"].get("seen_s") is not None)
        assert bridge.verify_playing() and bridge.playlist.isTrackMuted(2)
        if case == "stopped":
            bridge.transport.stop()
            verify.t += 0.5
            run(bridge, verify)
        else:
            assert bridge.cmd_reference_verify({"action": "cancel"})["stage"] == "Cancelled"
    status = bridge.verify_status()
    assert status["state"] == ("cancelled" if case == "cancel" else "failed")
    assert status.get("error") == message
    assert native.recorder is None and transport_state(bridge) == before
    assert not bridge.verify_running()


def test_a_cancel_after_another_project_was_opened_changes_nothing_there(bridge, native, verify, monkeypatch,
                                                                          tmp_path):
    """The recorder still stops, but the mutes, loop mode and song position of the
    project now open are its own: the warning says they were left."""
    monkeypatch.setenv("VERIFY_WORKER", "hang")
    bridge.reference_verify_start(job=JOB, parts=["kick"])
    run(bridge, verify, until=lambda: bridge._VFY["gi"] == 1 and native.recorder is not None)
    _project.PROJECT.path = str(tmp_path / "Other.flp")
    bridge.transport.stop()
    left = transport_state(bridge)
    bridge.reference_verify_cancel()
    assert native.recorder is None and transport_state(bridge) == left
    assert bridge.TAKE_LEFT_TEXT in bridge.verify_status()["warnings"]


def test_a_cancel_while_the_worker_runs_ends_it(bridge, native, verify, monkeypatch):
    monkeypatch.setenv("VERIFY_WORKER", "hang")
    bridge.reference_verify_start(job=JOB, mode="quick", parts=["bass"])
    run(bridge, verify, until=lambda: "handle" in (bridge._VFY.get("sub") or {}))
    handle = bridge._VFY["sub"]["handle"]
    assert bridge.verify_status()["stage"] == "Comparing each part with the original's"
    bridge.reference_verify_cancel()
    deadline = time.monotonic() + 10
    while bridge._native().sep_poll(handle)[0] == 1:
        assert time.monotonic() < deadline, "the worker still runs"
        time.sleep(0.02)


def test_the_state_file_carries_a_verify_over_a_bridge_reload(bridge, native, verify, monkeypatch):
    """A reloaded bridge finds the recording verify in its file and puts back its mutes."""
    monkeypatch.setenv("VERIFY_WORKER", "hang")
    before = transport_state(bridge)
    bridge.reference_verify_start(job=JOB, parts=["bass"])
    run(bridge, verify, until=lambda: bridge._VFY["gi"] == 1 and native.recorder is not None)
    with open(bridge._vfy_state_path(), encoding="utf-8") as f:
        saved = json.load(f)
    assert saved["state"] == "running" and saved["recording"] and saved["muted"]
    again = bridge_loader.load_bridge(native="same", keep_project=True)
    again._LOADED_AT = time.monotonic() - 60
    assert again.verify_running() and again.verify_playing()
    assert again.verify_status()["stage"] == "Playing the Bass solo (drop bars 5-8)"
    again.reference_verify_cancel()
    assert native.recorder is None and transport_state(again) == before


# --- the level match ---------------------------------------------------------------------

def fader(bridge, insert):
    return round(bridge._fader_db(insert), 1)


@pytest.mark.parametrize("diffs, kick, bass, moved", [
    # The original's lead reads +6: the bass at +9 is 3 dB too loud, the kick at +6 is right.
    ({"Lead (original)": 6.0, "Bass": 9.0, "Kick": 6.0}, 0.0, -3.0,
     ["Bass: 3.0 dB too loud, insert +0.0 -> -3.0 dB"]),
    # A too-quiet part is raised.
    ({"Lead (original)": 0.0, "Bass": -4.0, "Kick": 1.0}, 0.0, 4.0,
     ["Bass: 4.0 dB too quiet, insert +0.0 -> +4.0 dB"]),
    # The most it moves is 12 dB.
    ({"Lead (original)": 0.0, "Bass": 20.0, "Kick": -1.5}, 0.0, -12.0,
     ["Bass: 20.0 dB too loud, insert +0.0 -> -12.0 dB"]),
])
def test_the_build_own_verify_moves_each_insert_to_the_originals_level(bridge, native, verify, monkeypatch,
                                                                      diffs, kick, bass, moved):
    monkeypatch.setenv("VERIFY_DIFFS", json.dumps(diffs))
    for insert in INSERTS:
        bridge._set_fader_db(insert, 0.0)
    bridge.reference_verify_start(job=JOB, mode="quick")
    run(bridge, verify)
    status = bridge.verify_status()
    assert status["state"] == "done", status
    assert status["level_match"]["moved"] == moved
    assert (fader(bridge, INSERTS[0]), fader(bridge, INSERTS[1])) == (kick, bass)
    assert "levels matched to the original stems after the verify: " + "; ".join(moved) in \
        bridge._BUILD["warnings"]


def test_the_level_match_leaves_another_open_project_alone(bridge, native, verify, monkeypatch, tmp_path):
    """The user opened another project while the worker compared: nothing moves, the warning says so."""
    monkeypatch.setenv("VERIFY_DIFFS", json.dumps({"Bass": 9.0}))
    bridge._set_fader_db(INSERTS[1], 0.0)
    bridge.reference_verify_start(job=JOB, mode="quick", parts=["bass"])
    run(bridge, verify, until=lambda: "handle" in (bridge._VFY.get("sub") or {}))
    _project.PROJECT.path = str(tmp_path / "Other.flp")
    bridge.playlist.muteTrack(1, 1)
    run(bridge, verify)
    status = bridge.verify_status()
    assert status["state"] == "done" and fader(bridge, INSERTS[1]) == 0.0
    assert bridge._VFY_LEFT_TEXT in status["warnings"]
    assert bridge.playlist.isTrackMuted(1), "the other project's mutes are its own"


def test_a_verify_of_another_job_leaves_the_levels(bridge, native, verify, monkeypatch):
    monkeypatch.setenv("VERIFY_DIFFS", json.dumps({"Bass": 9.0}))
    bridge.reference_verify_start(job=JOB, mode="quick", parts=["bass"])
    bridge._BUILD["inserts"] = []
    run(bridge, verify)
    assert bridge.verify_status()["level_match"] == {"note": "not the build's own verify: levels left as they are"}


# --- after a build -----------------------------------------------------------------------

@pytest.mark.parametrize("choice, setting, started", [
    (None, None, True), ("quick", None, True), ("off", None, False), (None, "off", False)])
def test_a_finished_build_starts_the_verify_it_asks_for(bridge, native, verify, choice, setting, started):
    if setting:
        bridge.verify_set_settings(setting)
    bridge._BUILD["verify"] = choice
    bridge._after_build_hooks(bridge._BUILD)
    assert bridge.verify_running() == started and bridge.verify_pending() == started
    if started:
        assert bridge._VFY["auto"] and bridge._VFY["mode"] == (choice or "normal")


def test_a_verify_that_cannot_start_after_the_build_is_a_build_warning(bridge, native, verify):
    _project.PROJECT.path = "/music/Other.flp"
    bridge._after_build_hooks(bridge._BUILD)
    assert not bridge.verify_running()
    assert bridge._BUILD["warnings"] == ["the parts were not verified in FL (open the recreated project "
                                         "Song (PlivetFL).flp first: the verify plays each of its parts solo)"]
