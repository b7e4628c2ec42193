"""Similar builds: the plan of a new song like the reference (its tempo, key
and genre, new notes, no vocals, no copy of the original) and the build
start's Similar branch, whose two files are the same for the same seed in
every process."""

import json
import os
import subprocess
import sys

import pytest

import _project
import similar_fixture as fx

HERE = os.path.dirname(os.path.abspath(__file__))
JOB = "20261227-030000-like"

# Starts a Similar build in a fresh bridge and prints the two files it wrote.
STARTER = r"""
import hashlib, json, os, sys, time
sys.path.insert(0, sys.argv[1])
import bridge_loader, test_similar_build as t
b = bridge_loader.load_bridge()
b._LOADED_AT = time.monotonic() - 60
native = sys.modules["plivetfl_native"].state
folder = t.make_job(native)
t.saved_project(sys.argv[2])
b.cmd_reference_build({"job": t.JOB, "mode": "similar", "seed": 7})
print(json.dumps({n: open(os.path.join(folder, n), "rb").read().decode() for n in t.FILES}))
native.cleanup()
"""
FILES = ("similar_recipe.json", "similar.json")


def make_job(native, recipe=None):
    folder = native.user_file("cache", "separations", JOB)
    os.makedirs(folder, exist_ok=True)
    docs = {"job.json": {"kind": "reference", "input": "/music/Night Drive.wav", "id": JOB,
                         "status": os.path.join(folder, "status.json")},
            "status.json": {"state": "done", "result": {}}, "recipe.json": recipe or fx.recipe()}
    for name, doc in docs.items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            json.dump(doc, f)
    return folder


def saved_project(folder):
    import _flp
    path = os.path.join(str(folder), "Mine.flp")
    _project.PROJECT.path = path
    with open(path, "wb") as f:
        f.write(_flp.project_bytes(_project.PROJECT))
    _project.PROJECT.changed = False
    return path


def test_the_plan_keeps_tempo_key_and_genre_and_builds_new_notes_without_vocals(bridge):
    reference = fx.recipe()
    plan, new = bridge.similar_build_plan(reference, seed=7, variation=3.0)
    recreate = bridge.reference_build_plan(reference, vocals=True)
    assert plan["mode"] == "similar" and plan["synth_source"] == "serum"
    assert (plan["bpm"], plan["key"], plan["genre"]) == (recreate["bpm"], recreate["key"], recreate["genre"])
    assert "reference" not in [s["op"] for s in plan["steps"]]
    assert "reference" in [s["op"] for s in recreate["steps"]]
    assert not any(p["kind"] == "vocals" for p in plan["parts"])
    report = plan["similar"]
    assert report["seed"] == 7 and report["variation"] == 1.0
    assert new["similar"]["seed"] == 7 and new["bass"]["source"] == "similar"
    assert new["chords"] != reference["chords"]
    again, _ = bridge.similar_build_plan(reference, seed=7, variation=3.0)
    assert json.dumps(again, sort_keys=True) == json.dumps(plan, sort_keys=True)


def test_a_similar_start_writes_its_files_and_names_the_new_song(bridge, native, tmp_path):
    folder = make_job(native)
    saved_project(tmp_path)
    reply = bridge.cmd_reference_build({"job": JOB, "mode": "similar", "seed": 7})
    assert reply["state"] == "running" and reply["mode"] == "similar" and reply["seed"] == 7
    assert reply["target"] == str(tmp_path / "Night Drive similar (PlivetFL).flp")
    files = {n: open(os.path.join(folder, n), "rb").read() for n in FILES}
    report = json.loads(files["similar.json"])
    assert report["seed"] == 7 and report["originality"]["ok"] in (True, False)
    with open(os.path.join(folder, "plan.json"), encoding="utf-8") as f:
        assert json.load(f)["mode"] == "similar"
    line = "Making a new track like Night Drive.wav (seed 7, chords %s) in a new project" % " - ".join(
        report["progression"])
    assert line[:160] in [text for _, _, text in bridge._ACTIVITY]
    assert bridge._build()["gate"]["pass"] is True, "the reference's onset checks do not judge new notes"
    bridge.reference_build_cancel()
    bridge.cmd_reference_build({"job": JOB, "mode": "similar", "seed": 7})
    assert {n: open(os.path.join(folder, n), "rb").read() for n in FILES} == files
    preview = bridge.cmd_reference_build({"job": JOB, "mode": "similar", "seed": 7, "action": "preview"})
    assert preview["seed"] == 7 and preview["progression"] == report["progression"]
    assert preview["summary"][2].startswith("Originality: ")


def test_a_too_close_song_is_built_with_the_warning(bridge, native, tmp_path, monkeypatch):
    make_job(native)
    saved_project(tmp_path)
    real = bridge.similar_module().generate

    def too_close(*a, **k):
        new, report = real(*a, **k)
        report = dict(report, originality=dict(report["originality"], ok=False,
                                               reasons=["lead: 4 bars in a row like the reference",
                                                        "the chords follow the reference (60%)", "x", "y"]))
        return new, report
    monkeypatch.setattr(bridge.similar_module(), "generate", too_close)
    reply = bridge.cmd_reference_build({"job": JOB, "mode": "similar", "seed": 3})
    assert ("the new notes stay close to the original (lead: 4 bars in a row like the reference; the chords follow "
            "the reference (60%); x): try another seed or a higher variation") in reply["warnings"]


def test_two_processes_with_different_hash_seeds_start_the_same_song(tmp_path):
    outs = []
    for k, hashseed in enumerate(("1", "977")):
        folder = tmp_path / str(k)
        folder.mkdir()
        env = dict(os.environ, PYTHONHASHSEED=hashseed)
        run = subprocess.run([sys.executable, "-c", STARTER, HERE, str(folder)], env=env, capture_output=True,
                             text=True, timeout=300)
        assert run.returncode == 0, run.stderr[-3000:]
        outs.append(json.loads(run.stdout.strip().splitlines()[-1]))
    assert outs[0] == outs[1]


def test_the_window_s_similar_action_names_the_seed_the_start_chose(bridge, native, tmp_path, monkeypatch):
    make_job(native)
    saved_project(tmp_path)
    shown = []
    monkeypatch.setattr(bridge, "publish_separators_panel", lambda message=None: shown.append(message))
    monkeypatch.setattr(bridge.time, "time", lambda: 1767000123.456)
    reply = bridge.cmd_separators_pipe({"action": "similar", "job": JOB})
    assert reply["seed"] == 123456
    assert shown[-1].startswith("Making a new track like ") and shown[-1].endswith("(seed 123456)")
