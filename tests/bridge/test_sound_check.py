"""The Serum sound check in the bridge over the simulated FL: its start
refusals in order, and the task queue (record, analyse, move, set) keeping or
setting back a move across a bridge reload, with a real worker process that
scores each round as scripted; mutes, loop mode and song position restored."""

import json
import os
import time

import pytest

import _plugin_database
import _project
import bridge_loader

JOB = "20261227-020000-song"

# Scores each round's recordings as SCRIPTED_SCORES says: {round: {part: similarity}}.
WORKER = r'''
import json, os, sys
a = sys.argv[1:]
get = lambda k: a[a.index(k) + 1]
out, status, manifest = get("--out"), get("--status"), get("--manifest")
rnd = os.path.basename(os.path.dirname(out)).split("-")[1]
scores = json.loads(os.environ["SCRIPTED_SCORES"])[rnd]
doc = json.load(open(manifest))
rows = [dict({k: p[k] for k in ("part", "name", "stem", "start_bar", "bars")}, similarity=scores[str(p["part"])],
             components={"spectrum": 0.5}, fine_shift_ms=0.0) for p in doc["parts"]]
json.dump({"format": "plivetfl.soundcheck.result", "measure": "scripted", "parts": rows}, open(out, "w"))
json.dump({"state": "done", "stage": "done", "progress": 1.0}, open(status, "w"))
'''


class Clock:
    def __init__(self):
        self.t = 1000.0

    def __call__(self):
        return self.t


def write_json(path, doc):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)


def _section(start, bars, notes):
    return {"start_bar": start, "bars": bars, "notes": [{"note": 45, "time": i * 0.5, "length": 0.4}
                                                         for i in range(notes)]}


def setup_job(bridge, native, project, tmp_path, kind="reference", state="done", plan=True, build="done",
              open_target=True, channel=True, build_job=JOB):
    """A recreated job: its plan (a kick and a Serum bass), the build's record and its project open."""
    folder = native.user_file("cache", "separations", JOB)
    write_json(os.path.join(folder, "job.json"), {"kind": kind, "input": "/music/Song.mp3", "id": JOB})
    write_json(os.path.join(folder, "status.json"), {"state": state, "result": {}})
    parts = [{"kind": "drum", "name": "Kick", "part": "kick"},
             {"kind": "synth", "name": "Bass", "stem": "bass", "role": "bass",
              "sections": [_section(1, 4, 8), _section(5, 4, 16)]},
             {"kind": "synth", "name": "Sub", "stem": "bass", "role": "sub", "sine": True,
              "sections": [_section(1, 4, 8)]}]
    if plan:
        write_json(os.path.join(folder, "plan.json"), {"bpm": 120.0, "parts": parts})
    target = str(tmp_path / "Song (PlivetFL).flp")
    project.path = target if open_target else str(tmp_path / "Other.flp")
    project.tempo = 120.0
    rows = {}
    if channel:
        native.fl_shared = native.root
        _plugin_database.write_database(native.root)
        made = bridge.cmd_add_instrument({"plugin": "Serum 2", "name": "Bass"})
        rows["1"] = {"channel": made["channel"], "sound": {"source": "recipe"}}
    bridge._BUILD.clear()
    bridge._BUILD.update(job=build_job, song="Song.mp3", state=build, target=target, parts=rows, warnings=[])
    return folder, target


def shown(bridge, channel, name):
    return bridge._snd_shown(channel)[name]


# --- start refusals, in their order ------------------------------------------------------

def _running(name):
    return lambda b, n, p: setattr(b, name, lambda: True)


def _other_compare(b, n, p):
    b._CMP = {"song": "Song.mp3"}
    b.compare_running = lambda: True


REFUSALS = [
    ("no job, no build", {}, dict(no_build=True), None, "job is required (a reference job that was recreated in FL)"),
    ("running", {}, {}, _running("sound_check_running"), "a sound check is already running"),
    ("verify", {}, {}, _running("verify_running"), "each part is being verified: wait for it or cancel it"),
    ("build", {}, dict(build="running"), None, "a track is being recreated: wait for it to finish"),
    ("compare", {}, {}, _other_compare, "the song is being compared: wait for it to finish"),
    ("not reference", {}, dict(kind="separate"), None, "that job is not a finished reference analysis"),
    ("not done", {}, dict(state="running"), None, "that job is not a finished reference analysis"),
    ("no plan", {}, dict(plan=False), None, "the job has no plan.json"),
    ("another build", {}, dict(build_job="20261227-030000-other"), None,
     "recreate this track in FL first (Recreate in FL), then check its sounds"),
    ("not open", {}, dict(open_target=False), None,
     "open the recreated project Song (PlivetFL).flp first: the sound check plays its Serum parts"),
    ("exporting", {}, {}, lambda b, n, p: setattr(n, "offline", True),
     "FL is exporting or recording: try again when it is done"),
    ("recorder", {}, {}, lambda b, n, p: setattr(n, "recorder", "/tmp/x.wav"),
     "a master recording is already running (fl_record_stop first)"),
    ("no parts", {}, dict(channel=False), None, "this recreation has no Serum parts to check"),
    ("named", {"parts": ["lead"]}, {}, None, "this recreation has no Serum parts to check named lead"),
    ("sine only", {"parts": ["sub"]}, {}, None, "this recreation has no Serum parts to check named sub"),
    ("bars", {"bars": 17}, {}, None, "bars must be an integer from 1 to 16"),
    ("target", {"target": 0}, {}, None, "target must be a similarity from 1 to 100"),
    ("action", {"action": "go"}, {}, None, "action must be start, status or cancel"),
]


@pytest.mark.parametrize("case, args, job, prepare, text", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_start_refusals_in_order(bridge, native, project, tmp_path, case, args, job, prepare, text):
    no_build = job.pop("no_build", False)
    setup_job(bridge, native, project, tmp_path, **job)
    if no_build:
        bridge._BUILD.clear()
    if prepare:
        prepare(bridge, native, project)
    with pytest.raises((ValueError, RuntimeError)) as e:
        bridge.cmd_serum_sound_check(dict({"job": JOB} if not no_build else {}, **args))
    assert str(e.value).startswith(text)
    assert not bridge.sound_check_running() or case == "running"


def test_a_part_that_plays_no_notes_is_left_out_and_refine_is_clamped(bridge, native, project, tmp_path):
    setup_job(bridge, native, project, tmp_path)
    reply = bridge.cmd_serum_sound_check({"refine": 9, "bars": 2})   # the build's job by default
    assert reply["state"] == "running" and reply["refine"] == bridge.SND_MAX_REFINE
    assert [p["part"] for p in reply["parts"]] == ["Bass"] and reply["parts"][0]["bars"] == "5-6"
    assert "fl_serum_sound_check action=status" in reply["note"]
    assert bridge.sound_check_cancel()["state"] == "cancelled"
    with pytest.raises(RuntimeError, match="no sound check is running"):
        bridge.sound_check_cancel()


# --- the task queue over a reload ------------------------------------------------------

def reload_bridge(clock):
    b = bridge_loader.load_bridge(native="same", keep_project=True)
    b._LOADED_AT = time.monotonic() - 60
    b._take_now = clock
    return b


def run(bridge, clock, until=None, limit=4000):
    """Steps the sound check as the background steps do, the clock moving with
    the waits; stops early when until(bridge) holds."""
    for _ in range(limit):
        if until is not None and until(bridge):
            return None
        reply = bridge.cmd_bg_step({})
        if not reply["more"]:
            return reply
        clock.t += reply["wait_ms"] / 1000.0
        _project.idle()
        if (bridge._snd().get("current") or {}).get("op") == "analyse":
            time.sleep(0.01)   # the worker is a real process
    raise AssertionError("the sound check did not end: %s" % bridge.sound_check_status())


@pytest.fixture
def workers(bridge, native, project, monkeypatch):
    native.worker_texts["separator_worker.py"] = WORKER
    scripts = native.separators("venv", "Scripts")
    os.makedirs(scripts)
    os.symlink("/usr/bin/python3", os.path.join(scripts, "python.exe"))
    clock = Clock()
    project.clock = clock
    monkeypatch.setattr(bridge, "_take_now", clock)
    return clock


def test_a_worse_move_is_set_back_and_a_better_one_kept_across_a_reload(bridge, native, project, tmp_path,
                                                                          workers, monkeypatch):
    clock = workers
    folder, target = setup_job(bridge, native, project, tmp_path)
    channel = bridge._BUILD["parts"]["1"]["channel"]
    bridge._p_set(bridge._find_param(channel, -1, "filter 1 freq"), channel, -1, 0.3)
    for _ in range(10):
        _project.idle()
    before_freq = shown(bridge, channel, "Filter 1 Freq")
    for track, muted in ((1, 0), (2, 1), (3, 0), (4, 1)):
        bridge.playlist.muteTrack(track, muted)
    bridge.transport.setSongPos(480, bridge.SONGLENGTH_ABSTICKS)
    # Round 1 (Filter 1 Freq x0.7) scores worse, round 2 (x1.45) better.
    monkeypatch.setenv("SCRIPTED_SCORES", json.dumps({"0": {"1": 60.0}, "1": {"1": 55.0}, "2": {"1": 71.5}}))
    bridge.cmd_serum_sound_check({"job": JOB, "refine": 2})
    solo = []

    def moved_in_round_1(b):
        st = b._snd()
        if st.get("recording"):
            solo.append([bool(b.playlist.isTrackMuted(t)) for t in (1, 2, 3, 4)])
            if len(solo) == 1:
                with pytest.raises(RuntimeError, match="recording the Serum parts to check their sound"):
                    b.cmd_record_start({"path": str(tmp_path / "mine.wav")})
        return bool(st.get("pending")) and st.get("round") == 1
    assert run(bridge, clock, moved_in_round_1) is None
    moved = shown(bridge, channel, "Filter 1 Freq")
    assert bridge.tweak_text(before_freq, 0.7) == bridge._snd()["pending"]["1"]["new"]

    again = reload_bridge(clock)
    st = again._snd()
    assert st["state"] == "running" and st["pending"]["1"]["param"] == "Filter 1 Freq"
    assert run(again, clock)["more"] is False
    status = again.sound_check_status()
    assert status["state"] == "done", status
    part = status["parts"][0]
    assert part["similarity"] == 71.5 and part["first_similarity"] == 60.0 and not part["reaches_target"]
    assert part["kept_moves"] == ["Filter 1 Freq: %s -> %s (60.0 -> 71.5)" % (
        before_freq, again.tweak_text(before_freq, 1.45))]
    rows = again._snd()["results"]["1"]
    assert [(r["round"], r["similarity"], r["reverted"]) for r in rows] == [(0, 60.0, False), (1, 55.0, True),
                                                                            (2, 71.5, False)]
    assert again._snd()["tried"]["1"] == ["Filter 1 Freq x0.7", "Filter 1 Freq x1.45"]
    # Set back to the old text, then moved up from there.
    final = again._shown_number(shown(again, channel, "Filter 1 Freq"))
    want = again._shown_number(again.tweak_text(before_freq, 1.45))
    assert moved != before_freq and abs(final - want) / want < 0.03
    assert status["stage"] == "Sound check: Bass 71.5 %"
    # Only the bass played, its track unmuted; everything put back.
    assert solo and all(m == [True, False, True, True] for m in solo)
    assert [bool(again.playlist.isTrackMuted(t)) for t in (1, 2, 3, 4)] == [False, True, False, True]
    assert again.transport.getLoopMode() == 0 and not again.transport.isPlaying()
    assert again.transport.getSongPos(again.SONGLENGTH_ABSTICKS) == 480
    assert native.recorder is None
    manifest = json.load(open(os.path.join(folder, "soundcheck", "round-0", "soundcheck.json")))
    assert manifest["format"] == "plivetfl.soundcheck" and manifest["parts"][0]["start_bar"] == 5
    assert manifest["parts"][0]["render"].endswith(os.path.join("round-0", "bass.wav"))


def test_a_part_above_the_target_gets_no_move(bridge, native, project, tmp_path, workers, monkeypatch):
    setup_job(bridge, native, project, tmp_path)
    monkeypatch.setenv("SCRIPTED_SCORES", json.dumps({"0": {"1": 85.0}}))
    bridge.cmd_serum_sound_check({"job": JOB, "refine": 3})
    run(bridge, workers)
    st = bridge._snd()
    assert st["state"] == "done" and st["round"] == 0 and st.get("tried") == {}
    assert bridge.sound_check_status()["parts"][0]["reaches_target"] is True


@pytest.mark.parametrize("task, left", [
    ("move", "no move was tried on the Bass"),
    ("set", "the Bass's Filter 1 Freq was not set back"),
])
def test_moves_and_set_backs_change_nothing_in_another_project(bridge, native, project, tmp_path, workers,
                                                               monkeypatch, task, left):
    """The user opens another project while the worker scores a round: the
    next move or set back is not made, nothing there is unmuted or moved,
    and the job says so."""
    setup_job(bridge, native, project, tmp_path)
    channel = bridge._BUILD["parts"]["1"]["channel"]
    monkeypatch.setenv("SCRIPTED_SCORES", json.dumps({"0": {"1": 50.0}, "1": {"1": 40.0}}))
    bridge.cmd_serum_sound_check({"job": JOB, "refine": 1})
    rnd = 0 if task == "move" else 1
    run(bridge, workers, lambda b: (b._snd().get("current") or {}).get("op") == "analyse" and b._snd()["round"] == rnd)
    project.path = str(tmp_path / "Other.flp")
    freq = shown(bridge, channel, "Filter 1 Freq")
    bridge.playlist.muteTrack(1, 1)
    run(bridge, workers)
    st = bridge._snd()
    assert st["state"] == "done" and shown(bridge, channel, "Filter 1 Freq") == freq
    assert bridge.playlist.isTrackMuted(1) and bridge.transport.getLoopMode() == 1
    assert any(left in w for w in st["warnings"]), st["warnings"]
    assert bridge.TAKE_LEFT_TEXT in st["warnings"] and native.recorder is None


@pytest.mark.parametrize("how, state, text", [
    ("cancel", "cancelled", None),
    ("stop", "failed", "Playback stopped before the end of the Bass's bars; nothing was compared"),
    ("recorder", "failed", "The master recording stopped by itself (disk full or too long)"),
])
def test_a_take_that_ends_early_puts_everything_back(bridge, native, project, tmp_path, workers, monkeypatch,
                                                     how, state, text):
    setup_job(bridge, native, project, tmp_path)
    for track, muted in ((1, 0), (2, 1), (4, 1)):
        bridge.playlist.muteTrack(track, muted)
    bridge.transport.setSongPos(192, bridge.SONGLENGTH_ABSTICKS)
    monkeypatch.setenv("SCRIPTED_SCORES", json.dumps({"0": {"1": 50.0}}))
    bridge.cmd_serum_sound_check({"job": JOB})
    run(bridge, workers, lambda b: b.sound_check_playing() and b.transport.isPlaying()
        and b.transport.getSongPos(b.SONGLENGTH_ABSTICKS) > 20 * 96)
    if how == "cancel":
        assert bridge.cmd_serum_sound_check({"action": "cancel"})["stage"] == "Cancelled"
    else:
        if how == "stop":
            bridge.transport.stop()
        else:
            native.recorder = None
        run(bridge, workers)
    st = bridge._snd()
    assert st["state"] == state and st.get("error") == text
    assert [bool(bridge.playlist.isTrackMuted(t)) for t in (1, 2, 4)] == [False, True, True]
    assert bridge.transport.getLoopMode() == 0 and not bridge.transport.isPlaying()
    assert bridge.transport.getSongPos(bridge.SONGLENGTH_ABSTICKS) == 192
    assert native.recorder is None and not bridge.sound_check_playing()
