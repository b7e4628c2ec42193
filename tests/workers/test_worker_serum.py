"""The separator worker's Serum steps on the stand-in Serum 2: why they are skipped, the first sounds
then the improved ones in the run's status, and the preset matcher when the designer fails."""

import argparse
import json
import os

import pytest

import serum_support as sup
import serum_fixture
import separator_worker as sw
import serum_design as sd


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("worker_serum"))
    return serum_fixture.build(folder)


@pytest.fixture
def worker(world, tmp_path, monkeypatch):
    """The worker's cache in a private folder, small search budgets, one render process."""
    cache = str(tmp_path / "cache")
    monkeypatch.setattr(sw, "CACHE", cache)
    monkeypatch.setattr(sw, "SERUM_DESIGN_CACHE", os.path.join(cache, "serum_design"))
    monkeypatch.setattr(sw, "SERUM_FEATURES_CACHE", os.path.join(cache, "serum_features.json"))
    monkeypatch.setattr(sw, "SERUM_DESIGN_EVALS", 6)
    with sup.home_of(world["home"]):
        os.environ["PLIVETFL_SERUM_WORKERS"] = "1"
        yield cache


def serum_args(job, **kw):
    return argparse.Namespace(job=job, parts=kw.get("parts"), evals=kw.get("evals", 12), starts=kw.get("starts", 1))


def printed_serum_states(capsys):
    """Every serum state the run printed, in order."""
    out = []
    for line in capsys.readouterr().out.splitlines():
        try:
            doc = json.loads(line)
        except ValueError:
            continue
        if isinstance(doc, dict) and "serum" in doc:
            out.append(doc["serum"])
    return out


@pytest.mark.parametrize("what, expected", [
    ("pedalboard", "pedalboard is not installed (install the stem separator again to add it)"),
    ("serum2", "Serum 2 is not installed (no Serum2.vst3 in the VST3 folders)"),
    ("presets", "Serum 2's preset folder was not found"),
])
def test_a_missing_piece_skips_the_serum_sounds_with_its_reason(world, tmp_path, monkeypatch, what, expected):
    home = world["home"]
    if what != "pedalboard":
        home = str(tmp_path / "home")
        os.makedirs(os.path.join(home, ".vst3"))
        if what == "presets":
            os.symlink(serum_fixture.BUNDLE, os.path.join(home, ".vst3", "Serum2.vst3"))
    real = sw._importable
    monkeypatch.setattr(sw, "_importable", lambda name: name != what and real(name))
    status_path = str(tmp_path / "status.json")
    with sup.home_of(home):
        state = sw.serum_command(serum_args(world["job"]), sw.Status(status_path))
    assert state["state"] == "skipped" and state["stage"] == "Serum sounds skipped: " + expected
    assert json.load(open(status_path))["serum"] == state


def test_a_job_without_synth_parts_is_skipped(world, worker, tmp_path):
    job = str(tmp_path / "job")
    os.makedirs(job)
    with open(os.path.join(job, "recipe.json"), "w") as f:
        json.dump({"tempo": {"bpm": 120}, "grid": {"bpm": 120}, "bass": {"notes": []}, "melodic": {}}, f)
    state = sw.serum_command(serum_args(job), sw.Status(None))
    assert state["state"] == "skipped" and state["stage"] == "Serum sounds skipped: no synth parts"


def test_first_sounds_then_improved_ones(world, worker, tmp_path, capsys):
    status_path = str(tmp_path / "status.json")
    status = sw.Status(status_path)
    state = sw.serum_command(serum_args(world["job"], parts="Synth riff"), status)
    assert state["state"] == "done", state
    assert state["stage"] == "Serum sounds matched for 1 of 1 part(s)" and state["progress"] == 1.0
    assert state["seconds"] >= 0 and state["parts"]["Synth riff"]["similarity"] > 0
    states = printed_serum_states(capsys)
    phases = [s.get("phase") for s in states]
    first_done = [s for s in states if s.get("stage") == "first Serum 2 sounds ready, improving them next"]
    assert first_done and first_done[0]["parts"]["Synth riff"]["stage"] == "initial"
    assert phases.index("initial") < phases.index("improving")
    assert {s["stage"] for s in states if s.get("phase") == "improving"} >= \
        {"improving the Serum 2 sounds of 1 part(s)"}
    doc = json.load(open(os.path.join(world["job"], "serum", "synth_riff.json")))
    assert doc["engine"] == "serum_design" and doc["stage"] == "final"
    assert state["parts"]["Synth riff"]["preset_name"] == doc["preset_name"]
    assert os.path.isdir(os.path.join(worker, "serum_design"))
    assert json.load(open(status_path))["serum"]["state"] == "done"


def test_the_preset_matcher_stands_in_when_the_designer_fails(world, worker, tmp_path, monkeypatch):
    def broken(*a, **kw):
        raise RuntimeError("the designer broke")
    monkeypatch.setattr(sd, "design_job", broken)
    monkeypatch.setattr(sd, "initial_job", broken)
    state = sw.serum_command(serum_args(world["job"], parts="Bass", evals=8, starts=1), sw.Status(None))
    assert state["state"] == "done" and state["stage"] == "Serum sounds matched for 1 of 1 part(s)", state
    assert os.path.exists(os.path.join(worker, "serum_features.json"))
    doc = json.load(open(os.path.join(world["job"], "serum", "bass.json")))
    assert doc.get("engine") != "serum_design" and state["parts"]["Bass"]["similarity"] == doc["similarity"]


def test_a_failing_matcher_leaves_the_serum_state_failed(world, worker, tmp_path, monkeypatch):
    import serum_match as sm

    def broken(*a, **kw):
        raise RuntimeError("nothing works")
    monkeypatch.setattr(sd, "design_job", broken)
    monkeypatch.setattr(sm, "match_job", broken)
    state = sw.serum_command(serum_args(world["job"], parts="Bass"), sw.Status(None))
    assert state["state"] == "failed" and state["stage"] == "Serum sounds failed"
    assert state["error"] == "RuntimeError: nothing works"
