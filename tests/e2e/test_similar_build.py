"""A Similar build in the development host, end to end: a new song like the
analysed reference (the real analysis' recipe of a synthetic 124 BPM song in
D major) is built by fl_reference_build mode "similar", exported by FL's
renderer and analysed again by the reference analysis, which must hear the
reference's tempo (in the whole mix) and key (in the pitched parts alone); the
same seed writes the same "similar.json"."""
import json
import os
import sys
import time

import numpy as np
import pytest
import soundfile

from devhost import DevHost
from test_mix_check import tool
from test_reference_build import JOB, build_in_new_project, call

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "texts", "workers"))


def poll(name, args, until, timeout):
    deadline = time.monotonic() + timeout
    while True:
        is_error, reply = tool(name, args)
        if not is_error and until(reply):
            return reply
        assert time.monotonic() < deadline, reply
        time.sleep(0.5)


def start_similar(seed):
    is_error, reply = tool("fl_reference_build", {"job": JOB, "mode": "similar", "seed": seed})
    assert not is_error, reply
    assert reply["state"] == "running" and reply["mode"] == "similar", reply
    return reply


def export(wav):
    is_error, reply = tool("fl_export", {"path": wav, "overwrite": True})
    assert not is_error, reply
    poll("fl_export", {"action": "status"}, lambda r: r.get("state") != "exporting", 240)
    return wav


def mono(path):
    audio, rate = soundfile.read(path)
    audio = audio.mean(axis=1) if audio.ndim > 1 else audio
    assert np.max(np.abs(audio)) > 0.01, "the export of %s is silent" % path
    return audio, rate


SCALES = {"major": (0, 2, 4, 5, 7, 9, 11), "minor": (0, 2, 3, 5, 7, 8, 10)}
NAMES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")


def scale_of(key):
    tonic, mode = key.split()
    return sorted((NAMES.index(tonic) + k) % 12 for k in SCALES[mode])


@pytest.fixture(scope="module")
def similar(tmp_path_factory):
    projects = str(tmp_path_factory.mktemp("projects"))
    with DevHost() as host:
        recipe, status = build_in_new_project(host, projects, {"mode": "similar", "seed": 7}, timeout=300)
        folder = os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL", "cache", "separations", JOB)
        first = open(os.path.join(folder, "similar.json"), "rb").read()
        wav = export(os.path.join(projects, "similar.wav"))
        # The analysis hears the key without the drums (it reads the harmony from the separated
        # stems): the pitched parts alone, with the drum inserts muted.
        with open(os.path.join(folder, "plan.json"), encoding="utf-8") as f:
            plan = json.load(f)
        inserts = {call("mixer", "getTrackName", i): i for i in range(1, 60)}
        for p in plan["parts"]:
            if p["kind"] == "drum":
                call("mixer", "muteTrack", inserts[p["name"]], 1)
        pitched = export(os.path.join(projects, "pitched.wav"))
        # The same seed again: the start writes the same files before anything is built.
        start_similar(7)
        second = open(os.path.join(folder, "similar.json"), "rb").read()
        tool("fl_reference_build", {"action": "cancel"})
        yield {"status": status, "recipe": recipe, "wav": wav, "pitched": pitched, "first": first, "second": second,
               "report": json.loads(first)}


def test_the_similar_build_finishes_with_originality_ok(similar):
    status = similar["status"]
    print("build:", status["state"], status["stage"], status["warnings"])
    assert status["state"] == "done" and status["mode"] == "similar" and status["seed"] == 7, status
    assert status["target"].endswith("Song 124 similar (PlivetFL).flp")
    assert similar["report"]["originality"]["ok"], similar["report"]["originality"]
    assert not any("stay close to the original" in w for w in status["warnings"])


def test_the_recording_has_the_reference_s_tempo_and_key(similar):
    import reference_analysis
    want = similar["recipe"]
    audio, rate = mono(similar["wav"])
    heard = reference_analysis.analyse({"mix": audio}, rate)
    audio, rate = mono(similar["pitched"])
    pitched = reference_analysis.analyse({"other": audio}, rate)
    print("heard: %s BPM, key %s (pitched parts alone: %s); the reference: %s BPM, %s" % (
        heard["tempo"]["bpm"], heard["key"]["name"], pitched["key"]["name"], want["tempo"]["bpm"],
        want["key"]["name"]))
    assert abs(heard["tempo"]["bpm"] - want["tempo"]["bpm"]) <= 0.5
    # The key's scale; a chroma cannot always tell a key from its relative minor or major.
    assert scale_of(pitched["key"]["name"]) == scale_of(want["key"]["name"])


def test_the_same_seed_writes_the_same_similar_json(similar):
    assert similar["first"] == similar["second"]
    assert similar["report"]["seed"] == 7
