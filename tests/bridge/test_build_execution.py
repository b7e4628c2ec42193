"""The Recreate build's start, its step machine (waits, retries, the open
project check, resume after a reload, cancel) and its project-level steps."""

import json
import os
import time

import pytest

import _project
import bridge_loader

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "recipes")
JOB = "20261227-010000-song"


def write_json(path, doc):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)


def make_job(native, kind="reference", state="done", recipe=True, job=JOB):
    folder = native.user_file("cache", "separations", job)
    write_json(os.path.join(folder, "job.json"), {"kind": kind, "input": "/music/Song.mp3", "id": job,
                                                  "status": os.path.join(folder, "status.json")})
    write_json(os.path.join(folder, "status.json"), {"state": state, "result": {}})
    if recipe:
        with open(os.path.join(FIXTURES, "song_124.json"), encoding="utf-8") as f:
            write_json(os.path.join(folder, "recipe.json"), json.load(f))
    return folder


def saved_project(tmp_path, name="Mine.flp"):
    import _flp
    path = str(tmp_path / name)
    _project.PROJECT.path = path
    _project.PROJECT.markers.append(_project.Marker(0, "Old"))
    with open(path, "wb") as f:
        f.write(_flp.project_bytes(_project.PROJECT))
    _project.PROJECT.changed = False
    return path


def start_state(bridge, steps, target, original, in_place=False):
    """A running build over a plan of the given steps, as the start writes it."""
    plan = {"bpm": 124.0, "parts": [{"kind": "drum", "name": "Kick", "part": "kick"}], "steps": steps}
    write_json(os.path.join(bridge._job_folder(JOB), "plan.json"), plan)
    bridge._BUILD.clear()
    bridge._BUILD.update(job=JOB, song="Song.mp3", state="running", stage="Starting", progress=0.0, step=0,
                         sub={}, steps=len(steps), original=original, in_place=in_place, target=target,
                         warnings=[], parts={}, inserts=[], patterns=[], tries=0, gate={"pass": True})
    bridge._save_build()
    return plan


def run(bridge, limit=200):
    for _ in range(limit):
        reply = bridge.cmd_bg_step({})
        if not reply["more"]:
            return reply
    raise AssertionError("the build did not end: %s" % bridge.build_status())


# --- start ---------------------------------------------------------------------------

REFUSALS = [
    ({"mode": "remix"}, {}, "mode must be one of ['recreate', 'similar']"),
    ({}, {"running": True}, "already recreating Other.wav: wait for it or cancel it"),
    ({"verify": "slow"}, {}, "verify must be one of ['normal', 'quick', 'off']"),
    ({}, {"kind": "separate"}, "that job is not a finished reference analysis"),
    ({}, {"state": "running"}, "that job is not a finished reference analysis"),
    ({}, {"recipe": False}, "the job has no recipe.json; analyse the track again"),
    ({"genre": "polka"}, {}, "genre must be one of"),
    ({"drum_source": "borrowed"}, {}, "drum_source must be one of ['original', 'library', 'layer']"),
    ({}, {"offline": True}, "FL is exporting or recording: try again when it is done"),
    ({"synth_source": "piano"}, {}, "synth_source must be one of ['serum', 'stem', 'both']"),
    ({"stem_audio": "raw"}, {}, "stem_audio must be one of ['wet', 'dry']"),
    ({"synth_source": "stem"}, {}, "the job's"),
    ({}, {"untitled": True}, "save this project once first (File > Save as, any name)"),
    ({"save_first": False}, {"changed": True}, "the open project has unsaved changes: save it first"),
]


@pytest.mark.parametrize("args, setup, message", REFUSALS)
def test_start_refusals_in_order(bridge, native, tmp_path, args, setup, message):
    make_job(native, kind=setup.get("kind", "reference"), state=setup.get("state", "done"),
             recipe=setup.get("recipe", True))
    if not setup.get("untitled"):
        saved_project(tmp_path)
    if setup.get("changed"):
        _project.PROJECT.changed = True
    if setup.get("running"):
        bridge._BUILD.update(job="x", song="Other.wav", state="running")
    native.offline = setup.get("offline", False)
    with pytest.raises(Exception) as e:
        bridge.cmd_reference_build(dict({"job": JOB}, **args))
    assert message in str(e.value)
    assert not os.path.exists(str(tmp_path / "Song (PlivetFL).flp"))


def test_action_and_job_are_checked(bridge):
    with pytest.raises(ValueError, match="action must be start, preview, status or cancel"):
        bridge.cmd_reference_build({"action": "go"})
    with pytest.raises(ValueError, match=r"job is required \(a finished fl_reference_analyse job\)"):
        bridge.cmd_reference_build({"action": "preview"})
    assert bridge.cmd_reference_build({}) == {"state": "idle"}
    with pytest.raises(RuntimeError, match="nothing is being recreated"):
        bridge.cmd_reference_build({"action": "cancel"})


def test_start_writes_the_plan_and_state_and_starts_the_steps(bridge, native, tmp_path):
    folder = make_job(native)
    original = saved_project(tmp_path)
    (tmp_path / "Song (PlivetFL).flp").write_bytes(b"taken")
    reply = bridge.cmd_reference_build({"job": JOB})
    assert reply["state"] == "running" and reply["stage"] == "Starting"
    assert reply["target"] == str(tmp_path / "Song (PlivetFL) 2.flp")
    assert reply["original"] == original
    assert reply["note"] == "runs in the background: call fl_reference_build (action status) to follow it"
    assert native.bg_starts >= 1
    with open(os.path.join(folder, "plan.json"), encoding="utf-8") as f:
        plan = json.load(f)
    with open(native.user_file("cache", "build.json"), encoding="utf-8") as f:
        saved = json.load(f)
    assert saved["steps"] == len(plan["steps"]) and saved["job"] == JOB and saved["updated"] > 0
    assert saved["audio_dir"] == str(tmp_path / "Song (PlivetFL) 2 audio")
    with pytest.raises(RuntimeError, match="already recreating Song.mp3: wait for it or cancel it"):
        bridge.cmd_reference_build({"job": JOB})
    preview = bridge.cmd_reference_build({"job": JOB, "action": "preview"})
    assert preview["steps"] == len(plan["steps"]) and preview["bpm"] == 124.0


@pytest.mark.parametrize("song, suffix, want", [
    ("Song.mp3", "", "Song (PlivetFL).flp"),
    ('a<b>c:d"e/f\\g|h?i*j.wav', "", "a b c d e f g h i j (PlivetFL).flp"),
    ("***.wav", "", "Reference (PlivetFL).flp"),
    ("Song.wav", "take:2", "Song (PlivetFL) take 2.flp"),
    ("x" * 80 + ".wav", "", "x" * 60 + " (PlivetFL).flp"),
])
def test_target_names(bridge, tmp_path, song, suffix, want):
    assert bridge._build_target(song, str(tmp_path / "Mine.flp"), suffix) == str(tmp_path / want)


# --- stepping ----------------------------------------------------------------------

def test_a_step_with_a_retry_word_is_retried_40_times_then_fails(bridge, native, tmp_path):
    target = saved_project(tmp_path)
    calls = []

    def flaky(step, plan, st):
        calls.append(1)
        raise RuntimeError("plugin still loading")
    bridge._BUILD_OPS["flaky"] = flaky
    start_state(bridge, [{"op": "flaky"}], target, target, in_place=True)
    for _ in range(40):
        assert bridge.cmd_bg_step({}) == {"more": True, "wait_ms": 400}
    assert bridge.build_status()["state"] == "running"
    assert bridge.cmd_bg_step({}) == {"more": False}
    status = bridge.build_status()
    assert len(calls) == 41
    assert (status["state"], status["stage"], status["error"]) == ("failed", "Stopped", "Plugin still loading")


def test_a_step_that_succeeds_resets_the_tries(bridge, native, tmp_path):
    target = saved_project(tmp_path)
    outcomes = ["fl is busy"] * 39 + [None, "fl is busy", None]

    def sometimes(step, plan, st):
        o = outcomes.pop(0)
        if o:
            raise RuntimeError(o)
        return True
    bridge._BUILD_OPS["sometimes"] = sometimes
    start_state(bridge, [{"op": "sometimes"}, {"op": "sometimes"}], target, target, in_place=True)
    assert run(bridge) == {"more": False}
    assert bridge.build_status()["state"] == "done"


def test_progress_inside_and_after_steps(bridge, native, tmp_path):
    target = saved_project(tmp_path)
    seen = []

    def slow(step, plan, st):
        st["sub"]["n"] = st["sub"].get("n", 0) + 1
        return st["sub"]["n"] > 1
    bridge._BUILD_OPS["slow"] = slow
    start_state(bridge, [{"op": "slow"}] * 10, target, target, in_place=True)
    bridge._BUILD["step"] = 3
    bridge.cmd_bg_step({})
    assert bridge.build_status()["progress"] == 0.35
    while bridge.build_running():
        bridge.cmd_bg_step({})
        seen.append(bridge.build_status()["progress"])
    assert max(seen[:-1]) <= 0.99 and seen[-1] == 1.0
    assert bridge.build_status()["stage"] == "Recreated in Mine.flp"


def test_a_dialog_an_export_and_a_fresh_load_hold_the_build(bridge, native, tmp_path):
    target = saved_project(tmp_path)
    calls = []
    bridge._BUILD_OPS["count"] = lambda step, plan, st: calls.append(1) or True
    start_state(bridge, [{"op": "count"}], target, target, in_place=True)
    native.dialog = "Save changes to Mine?\nYes No"
    assert bridge.cmd_bg_step({}) == {"more": True, "wait_ms": 400}
    assert bridge.build_status()["stage"] == "Waiting: answer FL's dialog (Save changes to Mine?)"
    native.dialog, native.offline = None, True
    bridge.cmd_bg_step({})
    assert bridge.build_status()["stage"] == "Waiting: FL is exporting"
    native.offline = False
    bridge._LOADED_AT = time.monotonic()
    bridge.cmd_bg_step({})
    assert bridge.build_status()["stage"] == "Waiting: FL is loading the project"
    assert calls == [] and bridge.build_status()["state"] == "running"
    bridge._LOADED_AT = time.monotonic() - 60
    run(bridge)
    assert calls == [1] and bridge.build_status()["state"] == "done"


def test_another_project_opened_mid_build_fails_the_next_step(bridge, native, tmp_path):
    target = saved_project(tmp_path, "Song (PlivetFL).flp")
    calls = []
    bridge._BUILD_OPS["count"] = lambda step, plan, st: calls.append(1) or True
    start_state(bridge, [{"op": "count"}, {"op": "count"}], target, str(tmp_path / "Mine.flp"))
    bridge.cmd_bg_step({})
    _project.PROJECT.path = str(tmp_path / "Other.flp")
    assert bridge.cmd_bg_step({}) == {"more": False}
    status = bridge.build_status()
    assert calls == [1] and status["state"] == "failed"
    assert status["error"] == "The open project is not the new copy any more (Other.flp); nothing more was changed"


def test_cancel_stops_the_build_and_keeps_what_it_made(bridge, native, tmp_path):
    target = saved_project(tmp_path)
    bridge._BUILD_OPS["count"] = lambda step, plan, st: True
    start_state(bridge, [{"op": "count"}] * 3, target, target, in_place=True)
    bridge.cmd_bg_step({})
    reply = bridge.cmd_reference_build({"action": "cancel"})
    assert (reply["state"], reply["stage"]) == ("cancelled", "Cancelled")
    assert bridge.cmd_bg_step({}) == {"more": False}
    assert bridge._BUILD["step"] == 1
    assert any(text == "Stopped recreating Song.mp3" and not ok for _, ok, text in bridge._ACTIVITY)


def test_a_build_right_after_a_cancelled_one_waits_for_the_save_fl_has_not_made_yet(bridge, native, tmp_path):
    original = saved_project(tmp_path)
    _project.PROJECT.changed = True     # unsaved changes: prepare saves them first
    native.save_polls = 3               # FL saves on a timer, a few polls later
    start_state(bridge, [{"op": "prepare"}], str(tmp_path / "Mine similar (PlivetFL).flp"), original)
    bridge._BUILD["save_first"] = True
    bridge.cmd_bg_step({})
    assert native.pending_save is not None
    bridge.cmd_reference_build({"action": "cancel"})
    start_state(bridge, [{"op": "prepare"}], str(tmp_path / "Mine (PlivetFL).flp"), original)
    bridge._BUILD["save_first"] = True
    for _ in range(20):
        bridge.cmd_bg_step({})
        if bridge._BUILD["state"] != "running" or bridge._BUILD["sub"].get("phase") != "save":
            break
    assert bridge._BUILD["state"] == "running", bridge._BUILD["error"]
    assert bridge._BUILD["sub"]["phase"] in ("copy", "open")
    assert native.saved == ("saved", original)


def test_cancel_stops_the_worker_cutting_the_loops(bridge, native, tmp_path, scripted_worker):
    scripted_worker("hang", knows="slices")
    target = saved_project(tmp_path)
    start_state(bridge, [{"op": "slices"}, {"op": "prepare"}], target, target, in_place=True)
    stem = {"kind": "stem", "name": "Bass (original)", "stem": "bass", "file": "slices/bass.wav",
            "sections": [{"start_bar": 1, "bars": 8, "loop_bars": 4}], "offset_seconds": 0.0, "bar_seconds": 2.0}
    bridge._build_plan()["parts"] = [stem]
    bridge._BUILD["folder"] = bridge._job_folder(JOB)
    bridge.cmd_bg_step({})
    handle = bridge._BUILD["sub"]["handle"]
    worker = native.children[handle][0]
    assert worker.poll() is None
    bridge.cmd_reference_build({"action": "cancel"})
    assert worker.wait(timeout=10) != 0 and native.children[handle][1] is True
    assert "handle" not in bridge._BUILD["sub"]


def test_the_busy_note_follows_fl(bridge, native):
    path = native.user_file("cache", "fl_busy.json")
    bridge.cmd_bg_step({})
    with open(path) as f:
        assert json.load(f)["busy"] is False
    native.offline = True
    bridge.cmd_bg_step({})
    with open(path) as f:
        note = json.load(f)
    assert (note["busy"], note["why"]) == (True, "exports")


def test_the_whole_new_project_flow_survives_the_bridge_reload(bridge, native, tmp_path):
    """prepare copies the open project, opens the copy (FL reloads the bridge),
    empties it; the reloaded bridge reads the build back and goes on."""
    original = saved_project(tmp_path)
    _project.PROJECT.changed = True
    target = str(tmp_path / "Song (PlivetFL).flp")
    start_state(bridge, [{"op": "prepare"}, {"op": "tempo"}, {"op": "inserts"}, {"op": "save"},
                         {"op": "finish"}], target, original)
    bridge._BUILD["save_first"] = True
    for _ in range(20):
        bridge.cmd_bg_step({})
        if native.opened_projects:
            break
    assert native.opened_projects == [target] and os.path.isfile(target)
    assert not _project.PROJECT.markers, "the copy leaves the playlist markers out"
    again = bridge_loader.load_bridge(native="same", keep_project=True)
    again._LOADED_AT = time.monotonic() - 60
    assert again.build_running() and again._build()["sub"]["phase"] == "open"
    while again.build_running():
        again.cmd_bg_step({})
    status = again.build_status()
    assert status["state"] == "done", status
    assert status["stage"] == "Recreated in Song (PlivetFL).flp"
    import mixer
    bus = again._BUILD["bus"]
    assert mixer.getTrackName(bus) == "PlivetFL Mix" and mixer.getRouteSendActive(bus, 0)
    kick = again._BUILD["inserts"][0]
    assert mixer.getTrackName(kick) == "Kick" and mixer.getRouteSendActive(kick, bus)
    assert not mixer.getRouteSendActive(kick, 0)
    assert _project.PROJECT.channels == [] and _project.PROJECT.clips == []
    assert not _project.PROJECT.changed, "the new project is saved"


def test_strip_empties_only_the_new_copy(bridge, native, tmp_path):
    original = saved_project(tmp_path)
    channels_before = len(_project.PROJECT.channels)
    target = str(tmp_path / "Song (PlivetFL).flp")
    start_state(bridge, [{"op": "prepare"}, {"op": "tempo"}], target, original)
    bridge._BUILD["sub"] = {"phase": "strip"}
    bridge._save_build()
    assert bridge.cmd_bg_step({}) == {"more": False}
    status = bridge.build_status()
    assert status["state"] == "failed"
    assert status["error"].startswith("The open project is not the new copy any more (Mine.flp)")
    assert len(_project.PROJECT.channels) == channels_before


def test_an_unknown_step_fails_plainly(bridge, native, tmp_path):
    target = saved_project(tmp_path)
    start_state(bridge, [{"op": "juggle"}], target, target, in_place=True)
    run(bridge)
    assert bridge.build_status()["error"] == "Unknown build step juggle"


def test_a_vocal_mix_without_a_measurement_warns_and_the_build_goes_on(bridge, native, tmp_path):
    target = saved_project(tmp_path)
    start_state(bridge, [{"op": "vocal_mix"}], target, target, in_place=True)
    run(bridge)
    status = bridge.build_status()
    assert status["state"] == "done"
    assert bridge.VOCAL_NOT_MEASURED in status["warnings"]


def test_a_failed_timing_gate_fails_a_finished_build(bridge, native, tmp_path):
    target = saved_project(tmp_path)
    start_state(bridge, [{"op": "tempo"}], target, target, in_place=True)
    bridge._BUILD["gate"] = {"pass": False, "failing": ["Kick 1-4: 40 % on onsets, 50 % of onsets "
                                                        "(8 placed / 16 onsets) FAIL"], "bars": []}
    run(bridge)
    status = bridge.build_status()
    assert status["state"] == "failed"
    assert status["stage"] == "Recreated in Mine.flp, but the timing gate failed"
    assert status["error"].startswith("timing gate failed in 1 blocks: Kick 1-4")


def test_gate_table_and_bar_ranges(bridge):
    assert bridge.bar_ranges([9, 10, 11, 12, 57, 60, 61]) == "9-12, 57, 60-61"
    assert bridge.bar_ranges(range(1, 40, 2)).endswith(", ...")
    recipe = {"alignment": {"kick": {"gate": [
        {"bars": "1-4", "placed": 16, "onsets": 16, "precision": 1.0, "recall": 1.0, "ok": True},
        {"bars": "5-8", "placed": 8, "onsets": 16, "precision": 0.5, "recall": 0.5, "ok": False},
        {"bars": "9-12", "placed": 0, "onsets": 0, "precision": 0, "recall": 0, "ok": None}],
        "gate_bars": {"judged": 12, "failing": [5, 6, 7], "median_ms": 31}}}}
    plan = {"parts": [{"kind": "drum", "part": "kick", "name": "Kick"}]}
    gate = bridge.gate_table(recipe, plan)
    assert gate["lines"] == ["Kick 1-4: 100 % on onsets, 100 % of onsets (16 placed / 16 onsets) ok",
                             "Kick 5-8: 50 % on onsets, 50 % of onsets (8 placed / 16 onsets) FAIL",
                             "Kick 9-12: 0 % on onsets, 0 % of onsets (0 placed / 0 onsets)"]
    assert gate["pass"] is False and gate["bars"] == ["Kick: 3 of 12 bars off (bars 5-7), median 31 ms"]


def test_job_audio_is_copied_into_the_projects_audio_folder_once(bridge, native, tmp_path):
    folder = make_job(native)
    wav = os.path.join(folder, "stems", "bass.wav")
    os.makedirs(os.path.dirname(wav))
    with open(wav, "wb") as f:
        f.write(b"RIFF....WAVE")
    bridge._BUILD.update(job=JOB, audio_dir=str(tmp_path / "Song (PlivetFL) audio"), kept_audio={}, warnings=[])
    copy = bridge._build_audio(wav)
    assert copy == str(tmp_path / "Song (PlivetFL) audio" / "stems" / "bass.wav") and os.path.isfile(copy)
    assert bridge._build_audio(wav) == copy
    outside = str(tmp_path / "mine.wav")
    assert bridge._build_audio(outside) == outside, "files outside the job folders load where they are"
    native.fail["sep_keep_audio"] = "disk full"
    other = os.path.join(folder, "mix.wav")
    assert bridge._build_audio(other) == other
    assert bridge.build_status()["warnings"] == [
        "mix.wav is used from PlivetFL's track folder (no copy in the project folder: disk full): keep the track "
        "in the Reference list"]


def test_remove_job_asks_first_and_never_while_the_track_is_built(bridge, native, tmp_path):
    with pytest.raises(RuntimeError, match=r"a track is only removed with the Remove button"):
        bridge.remove_job(JOB)
    with pytest.raises(RuntimeError, match=r"a track is only removed with the Remove button"):
        bridge.remove_job(JOB, confirmed=1)
    target = saved_project(tmp_path)
    start_state(bridge, [{"op": "tempo"}], target, target, in_place=True)
    with pytest.raises(RuntimeError, match="this track is being recreated right now: cancel that first"):
        bridge.remove_job(JOB, confirmed=True)
