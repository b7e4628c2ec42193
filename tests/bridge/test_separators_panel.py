"""The "separators" panel rows and the window's "separators" command."""

import json
import os
import time

import pytest

from conftest import command
from test_components import installed, setup_program, song, workers  # noqa: F401  (fixture)


def rows(native, key="separators"):
    return [line.split("\t") for line in native.panels[key].split("\n")]


def job_on_disk(native, jid, kind, status, started=1.0):
    folder = native.user_file("cache", "separations", jid)
    os.makedirs(folder)
    with open(os.path.join(folder, "job.json"), "w") as f:
        json.dump({"kind": kind, "folder": folder, "input": "C:\\Songs\\%s.wav" % jid[16:],
                   "started": started}, f)
    with open(os.path.join(folder, "status.json"), "w") as f:
        json.dump(dict({"updated": time.time()}, **status), f)
    return folder


def test_component_rows(bridge, native):
    installed(native, "transcriber", "vocalgen",
              transcriber={"device": "cuda", "gpu": "RTX 4070"}, vocalgen={"device": None})
    bridge._SEP_INSTALLS["vocalgen"] = {"action": "remove", "status": native.separators("s.json"),
                                        "log": "l", "handle": 0, "started": time.time()}
    with open(native.separators("s.json"), "w") as f:
        json.dump({"state": "running", "stage": "removing the\tpackages", "progress": 0.4217,
                   "updated": time.time()}, f)
    got = bridge.publish_separators_panel()
    assert got == rows(native)
    assert got == [
        ["component", "demucs", "Stem separator", "not_installed",
         "Splits a song into drums, bass, vocals, guitar, piano and the rest, and finds its beats",
         "-1.000", "about 6.2 GB", "", ""],
        ["component", "drumsep", "Drum splitter", "not_installed",
         "Splits the drums into kick, snare, toms, hi-hat, ride and crash", "-1.000", "about 0.5 GB",
         "Needs the Stem separator", ""],
        ["component", "transcriber", "MIDI transcriber", "installed",
         "Turns the bass, synth, keys and guitar parts into MIDI notes", "-1.000", "about 0.3 GB",
         "CUDA · RTX 4070", ""],
        ["component", "vocalgen", "Vocal generator", "removing", "Removing the packages", "0.422",
         "about 16 GB", "CPU", ""],
    ]


def test_failed_installs_and_update_hints(bridge, native):
    installed(native, "demucs", demucs={"packages": {"demucs": "4.0.1"}})
    status = native.separators("s.json")
    bridge._SEP_INSTALLS["drumsep"] = {"action": "install", "status": status, "log": "l", "handle": 0,
                                       "started": time.time()}
    with open(status, "w") as f:
        json.dump({"state": "failed", "error": "RuntimeError: download\tfailed\nline two"}, f)
    got = {r[1]: r for r in bridge.publish_separators_panel()}
    assert got["drumsep"][3:5] == ["failed", "Install failed: Download failed"]
    assert got["demucs"][3:5] == ["installed", "Install again to add BS-Roformer-SW stems and beat tracking"]
    installed(native, "demucs", demucs={"packages": {"beat-this": "1.0"}})
    demucs = bridge.publish_separators_panel()[0]
    assert demucs[4] == "Install again to add the lead/backing vocal split and dry stems"
    assert bridge.separators_status()["components"][0]["stem_model"] == "htdemucs_6s"


@pytest.mark.parametrize("kind,status,state,words,progress", [
    ("reference", {"state": "running", "stage": "Separating stems (BS-Roformer-SW, cuda)", "progress": 0.5},
     "running", "Separating stems", "0.500"),
    ("reference", {"state": "running", "stage": "GPU failed, separating on the CPU"}, "running",
     "Separating stems on the CPU (slower)", "0.000"),
    ("reference", {"state": "running", "stage": "measuring the room"}, "running", "Measuring the room", "0.000"),
    ("separate", {"state": "done", "result": {}}, "done", "Stems ready in the job folder", "-1.000"),
    ("reference", {"state": "done", "result": {"genre": {"matched": "trap", "top": []}},
                   "serum": {"state": "running", "phase": "improving", "progress": 0.456}},
     "done", "Recipe ready (Trap): recreate it in FL with your own sounds. Improving the Serum sounds in "
             "the background (46 %)", "-1.000"),
    ("reference", {"state": "done", "result": {}, "serum": {"state": "running", "progress": 0.1, "stage": ""}},
     "done", "Recipe ready: recreate it in FL with your own sounds. Matching Serum sounds (10 %)", "-1.000"),
    ("reference", {"state": "failed", "error": "ValueError: no\taudio\nTraceback"}, "failed",
     "Something went wrong: No audio", "-1.000"),
])
def test_job_rows(bridge, native, kind, status, state, words, progress):
    jid = "20260102-030405-Night"
    folder = job_on_disk(native, jid, kind, status)
    row = bridge.publish_separators_panel()[-1]
    assert row == ["job", jid, "Night.wav", state, words, progress, kind,
                   "ValueError: no audio Traceback" if state == "failed" else folder, "C:\\Songs\\Night.wav",
                   "", "", "", "-1.000", "", "", ""]
    assert rows(native)[-1] == row


def test_a_built_job_shows_its_compare(bridge, native):
    jid = "20260102-030405-Night"
    job_on_disk(native, jid, "reference", {"state": "done", "result": {}})
    bridge._BUILD = {"job": jid, "state": "done", "target": "C:\\P\\Night (PlivetFL).flp",
                     "warnings": ["a", "b"], "balance": {"volumes": {"0": -3.0}}}
    bridge._CMP = {"job": jid, "state": "cancelled",
                   "results": [{"score": 40}, {"score": 71.6, "problems": ["bass | too loud", "kick late"],
                                               "part_checks": [{"detail": "snare misses bar 3"}],
                                               "stem_scores": {"groups": {"drums": {"score": 80.2, "sound": 66},
                                                                          "bass": {"score": 55}},
                                                               "parts": {"kick": {"score": 90}, "hh": {"score": 70},
                                                                         "ride": {}}}}]}
    row = bridge.publish_separators_panel()[-1]
    assert row[4:6] == ["Recreated in Night (PlivetFL).flp (2 notes in Activity)", "-1.000"]
    assert row[9:] == ["built", "compared", "Match with the original: 72 / 100", "-1.000",
                       "Bass / too loud|Kick late|Snare misses bar 3", "matched",
                       "Drums 80 (sound 66 %)|Bass 55|Drum parts: kick 90, hats 70"]
    bridge._CMP.update(state="running", stage="", progress=0.3)
    assert bridge.publish_separators_panel()[-1][9:] == ["built", "comparing", "Comparing", "0.300", "", "matched", ""]
    bridge._BUILD.update(state="running", stage="placing the drums", progress=0.25)
    assert bridge.publish_separators_panel()[-1][3:10] == ["done", "placing the drums", "0.250", "reference",
                                                           rows(native)[-1][7], rows(native)[-1][8], "building"]


def test_window_actions_publish_their_message(bridge, workers):
    installed(workers, "demucs")
    path = song(workers, "Night.wav")
    reply = command(bridge, "separators", {"action": "reference", "path": path, "stems": "stems4"})
    assert reply["ok"], reply
    assert workers.panels["separators_msg"] == "Analysing Night.wav: this runs in the background"
    assert workers.panels["activity"].split("\n")[-1].endswith("Started recreating Night.wav")
    assert rows(workers)[-1][:2] == ["job", reply["result"]["job"]]


@pytest.mark.parametrize("args,message", [
    ({"action": "build", "job": "x"}, "That job is not a finished reference analysis"),
    ({"action": "compare", "job": "x"}, "That job is not a finished reference analysis"),
    ({"action": "install", "component": "drumsep"},
     "Drum kit separator needs the Stem separator (BS-Roformer-SW, Demucs): install that first"),
    ({"action": "separate", "path": "/nowhere/a\tb.wav"}, "The Demucs stem separator is not installed: "
     "fl_separators action=install component=demucs (or the plugin window's Separators screen)"),
])
def test_refused_window_actions_publish_the_error_and_raise(bridge, native, args, message):
    before = time.time_ns()
    reply = command(bridge, "separators", args)
    assert reply["ok"] is False and message.lower() in reply["error"].lower()
    stamp, action, text = rows(native, "separators_error")[0]
    assert before <= int(stamp) <= time.time_ns()
    assert (action, text) == (args["action"], message[:160])
    assert native.panels["separators_msg"] == message[:160]
    assert native.panels["activity"].split("\n")[-1].split("\t")[1:] == ["0", message[:160]]
    assert rows(native)[0][0] == "component"


def test_install_from_the_window(bridge, workers):
    setup_program(workers, "sleep 600")
    assert command(bridge, "separators", {"action": "install", "component": "transcriber"})["ok"]
    assert workers.panels["separators_msg"] == "Installing the MIDI transcriber"
    assert rows(workers)[2][3:6] == ["installing", "Starting", "0.000"]
    assert command(bridge, "separators", {"action": "cancel", "component": "transcriber"})["ok"]
    assert workers.panels["separators_msg"] == "Cancelled"
    assert rows(workers)[2][3] == "not_installed"
