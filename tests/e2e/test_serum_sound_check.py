"""The Serum sound check end to end in the development host: a recreated
bass whose Filter 1 Freq sits far under the original's plays solo, FL's
master is recorded, the separator worker (installed for real) scores it
against the original stem, and refine 2 keeps the Filter 1 Freq move that
raised the score; every mute, the loop mode and the song position are put
back and the recorder is stopped. Once on a small project of its own, once
on the fixture song's build."""
import json
import os
import sys
import time

import reference_fixture as rf
from test_components import start_host, settled
from test_mix_check import tool

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..")
BUILD = os.environ.get("PLIVETFL_BUILD") or os.path.join(SOURCE, "build")
for folder in (os.path.join(SOURCE, "devhost", "fl"), os.path.join(SOURCE, "texts", "workers"),
               os.path.join(SOURCE, "devhost", "pedalboard")):
    sys.path.insert(0, folder)
import _flp  # noqa: E402
import _project  # noqa: E402
import midi as fl_midi  # noqa: E402

JOB = "20261227-050000-night-drive"
BPM, BARS = 120.0, 4
BAR_S = 240.0 / BPM
ROOTS = (45, 41, 48, 43)
# Eighth notes on each bar's root: (bar from 0, beat in the bar).
NOTES = [{"note": root, "time": bar * 4 + k * 0.5, "length": 0.4, "velocity": 0.8}
         for bar, root in enumerate(ROOTS) for k in range(8)]
SOUND = {"A WT Pos": "1", "Filter 1 Res": "20%", "Env 1 Sustain": "-6.0 dB", "Env 1 Release": "37.0 ms",
         "Mono Toggle": "On"}
ORIGINAL_FREQ = "1.41 kHz"
# The same sound as raw knob values, with the cutoff at 262 Hz (the stand-in's laws).
RECREATED = {"A WT Pos": 0.0, "Filter 1 Res": 0.2, "Env 1 Sustain": 10 ** (-6 / 20.0), "Env 1 Release": 0.1,
             "Mono Toggle": 1.0, "Filter 1 Freq": 0.1}


def ok(name, args=None):
    failed, reply = tool(name, args or {})
    assert not failed, (name, reply)
    return reply


def call(module, function, *args):
    reply = ok("fl_call", {"module": module, "function": function, "args": list(args)})
    return reply["result"] if isinstance(reply, dict) and "result" in reply else reply


def wait_ready(timeout=30):
    deadline = time.monotonic() + timeout
    while not tool("fl_ready")[1]["ready"]:
        assert time.monotonic() < deadline, "FL never became ready"
        time.sleep(0.2)


def worker_libraries():
    """serum_match and separator_worker, imported without the models folders
    they set in the environment: a host started later (the fixture's) would
    inherit them and download its models into the source tree."""
    saved = dict(os.environ)
    try:
        import serum_match
        import separator_worker
    finally:
        os.environ.clear()
        os.environ.update(saved)
    return serum_match, separator_worker


def original_stem(path):
    """The original bass: the stand-in Serum 2 with the original's cutoff."""
    sm, sw = worker_libraries()
    host = sm.SerumHost(os.path.join(BUILD, "serum2", "Serum2.vst3"))
    host.reset_init()
    assert host.set_display(dict(SOUND, **{"Filter 1 Freq": ORIGINAL_FREQ})) == []
    seconds = [(n["time"] * 60.0 / BPM, n["length"] * 60.0 / BPM, n["note"], n["velocity"]) for n in NOTES]
    sw.write_wav(path, host.render(seconds, BARS * BAR_S + 1.0), sm.SR)


def write_json(path, doc):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)


def write_job(user, target, channel):
    """The analysed job, its plan and the build's record of the recreation in target."""
    folder = os.path.join(user, "cache", "separations", JOB)
    write_json(os.path.join(folder, "job.json"), {"kind": "reference", "input": "/music/Night Drive.wav", "id": JOB})
    write_json(os.path.join(folder, "status.json"), {"state": "done", "result": {}})
    write_json(os.path.join(folder, "recipe.json"), {"grid": {"bpm": BPM, "offset_seconds": 0.0, "bar_seconds": BAR_S,
                                                              "bars": BARS}})
    original_stem(os.path.join(folder, "stems", "bass.wav"))
    part = {"kind": "synth", "name": "Bass", "stem": "bass", "role": "bass",
            "sections": [{"start_bar": 1, "bars": BARS, "notes": NOTES}]}
    write_json(os.path.join(folder, "plan.json"), {"bpm": BPM, "parts": [part]})
    write_json(os.path.join(user, "cache", "build.json"), {
        "job": JOB, "song": "Night Drive.wav", "state": "done", "stage": "Recreated in Night Drive.flp",
        "target": target, "parts": {"0": {"channel": channel, "sound": {"source": "recipe"}}}, "warnings": []})
    return folder


def recreated_bass(projects):
    """A saved project whose Serum 2 bass plays the notes on track 1 with a low cutoff."""
    target = os.path.join(projects, "Night Drive.flp")
    with open(target, "wb") as f:
        f.write(_flp.project_bytes(_project.Project()))
    ok("fl_open", {"path": target, "save_first": False})
    time.sleep(1.0)
    wait_ready()
    call("transport", "stop")
    channel = ok("fl_add_instrument", {"plugin": "Serum 2", "name": "Bass"})["channel"]
    ok("fl_plugin_set_params", {"index": channel, "slot": -1, "values": RECREATED})
    pattern = ok("fl_new_pattern", {"name": "Bass", "bars": BARS})["pattern"]
    ok("fl_write_notes", {"channel": channel, "pattern": pattern, "notes": NOTES})
    ok("fl_playlist_add", {"pattern": pattern, "bar": 1, "bars": BARS, "track": 1})
    call("general", "processRECEvent", fl_midi.REC_Tempo, int(BPM * 1000), fl_midi.REC_Control)
    assert abs(call("mixer", "getCurrentTempo") / 1000.0 - BPM) < 0.01
    ok("fl_save")
    deadline = time.monotonic() + 30
    while ok("fl_save_status")["state"] == "pending":
        assert time.monotonic() < deadline
        time.sleep(0.2)
    return target, channel


def checked(host, args, timeout=400):
    """fl_serum_sound_check started with args, its status once it ended; asserts it ended done."""
    started = ok("fl_serum_sound_check", args)
    assert started["state"] == "running", started
    deadline = time.monotonic() + timeout
    while True:
        st = ok("fl_serum_sound_check", {"action": "status"})
        if st["state"] != "running":
            break
        assert time.monotonic() < deadline, st
        time.sleep(0.5)
    assert st["state"] == "done", (st.get("error"), [line for line in host.log().splitlines()
                                                     if "sound check" in line][-8:])
    return st


def assert_kept_filter_move(part, channel):
    """The part's score rose, a Filter 1 Freq move was kept and the bass's Serum shows it."""
    print("sound check: first %.1f, best %.1f, kept %s" % (part["first_similarity"], part["similarity"],
                                                            part.get("kept_moves")))
    assert part["similarity"] > part["first_similarity"], part
    assert any(line.startswith("Filter 1 Freq: ") for line in part.get("kept_moves") or []), part
    freq = ok("fl_plugin_params", {"index": channel, "slot": -1, "match": "filter 1 freq"})[0]["text"]
    kept = [line for line in part["kept_moves"] if line.startswith("Filter 1 Freq: ")][-1]
    kept = kept.split(" -> ")[1].split(" (")[0]
    assert freq.endswith(" Hz") and abs(float(freq[:-3]) / float(kept[:-3]) - 1) < 0.03, (freq, part)


def test_refine_keeps_the_filter_move_that_raises_the_similarity(tmp_path):
    host = start_host()
    try:
        ok("fl_separators", {"action": "install", "component": "demucs"})
        assert settled("demucs")["installed"] is True
        target, channel = recreated_bass(str(tmp_path))
        user = os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL")
        write_job(user, target, channel)
        try:
            tool("fl_reload")       # the reloaded bridge reads the build back; its reply is plain text
        except ValueError:
            pass
        wait_ready()
        assert ok("fl_reference_build", {"action": "status"})["job"] == JOB
        call("playlist", "muteTrack", 3, 1)            # the original's track, muted as the build leaves it
        call("transport", "setSongPos", 480, 2)        # bar 2, beat 2 (ticks): put back at the end
        loop, pos = call("transport", "getLoopMode"), call("transport", "getSongPos", 2)
        st = checked(host, {"job": JOB, "refine": 2})
        assert st["parts"][0]["part"] == "Bass", st
        assert_kept_filter_move(st["parts"][0], channel)
        assert [call("playlist", "isTrackMuted", t) for t in (1, 3)] == [False, True]
        assert call("transport", "getLoopMode") == loop and not call("transport", "isPlaying")
        assert call("transport", "getSongPos", 2) == pos == 480
        assert ok("fl_record_status")["active"] is False
    finally:
        host.stop()


def transport_state(tracks):
    return ([call("playlist", "isTrackMuted", t) for t in tracks], call("transport", "getLoopMode"),
            call("transport", "getSongPos", 2))


def test_on_the_fixture_song_refine_raises_the_built_bass_with_a_filter_move():
    host = rf.start_host()
    try:
        job = host.fixture["jobs"]["pack"]
        built = rf.build(host, job)
        assert str(built.get("stage")).startswith("Recreated in"), built
        plan = rf.read_plan(host, job)
        with open(os.path.join(host.user, "cache", "build.json"), encoding="utf-8") as f:
            rows = json.load(f)["parts"]
        bass = next(k for k, p in enumerate(plan["parts"]) if p["kind"] == "synth" and p.get("stem") == "bass")
        channel = rows[str(bass)]["channel"]
        # The cutoff far under the original bass's 1.06 kHz.
        ok("fl_plugin_set_params", {"index": channel, "slot": -1, "values": {"Filter 1 Freq": 0.1}})
        shown = {p["name"]: p["text"] for p in ok("fl_plugin_params", {"index": channel, "slot": -1, "limit": 5000})}
        assert shown["Filter 1 Freq"] == "262 Hz", shown["Filter 1 Freq"]
        tracks = range(1, len(plan["parts"]) + 3)
        call("transport", "setSongPos", 384 * 2, 2)
        before = transport_state(tracks)

        st = checked(host, {"job": job, "parts": ["bass"], "refine": 2}, timeout=rf.JOB_WAIT_S)

        assert [p["part"] for p in st["parts"]] == [plan["parts"][bass]["name"]], st
        part = st["parts"][0]
        assert_kept_filter_move(part, channel)
        # The moves that were not kept are set back; nothing else on the bass moved.
        kept = {line.split(":")[0] for line in part["kept_moves"]}
        now = {p["name"]: p["text"] for p in ok("fl_plugin_params", {"index": channel, "slot": -1, "limit": 5000})}
        assert {n: t for n, t in now.items() if n not in kept} == {n: t for n, t in shown.items() if n not in kept}
        assert transport_state(tracks) == before and not call("transport", "isPlaying")
        assert ok("fl_record_status")["active"] is False
    finally:
        host.stop()
