"""The worker's status file, exit codes, memory cap, stem engine, de-reverb and downbeat votes."""

import json
import os
import subprocess
import sys
import types

import numpy as np
import pytest

import separator_worker as sw
import worker_bin


def read(path):
    with open(path, "r", encoding="utf-8") as f:
        return json.load(f)


def flaky_replace(fails, real=os.replace):
    calls = {"n": 0}

    def replace(src, dst):
        calls["n"] += 1
        if calls["n"] <= fails:
            raise PermissionError(13, "held by a reader")
        return real(src, dst)
    return replace, calls


def test_a_held_status_file_is_retried_until_it_lands(tmp_path, monkeypatch):
    monkeypatch.setattr(sw.time, "sleep", lambda s: None)
    path = str(tmp_path / "status.json")
    st = sw.Status(path)
    replace, calls = flaky_replace(5)
    monkeypatch.setattr(sw.os, "replace", replace)
    st.update(force=True, stage="separating", progress=0.3)
    assert calls["n"] == 6 and read(path)["stage"] == "separating"


def test_a_running_update_that_cannot_land_is_skipped_but_a_final_one_raises(tmp_path, monkeypatch):
    monkeypatch.setattr(sw.time, "sleep", lambda s: None)
    path = str(tmp_path / "status.json")
    st = sw.Status(path)
    replace, calls = flaky_replace(10 ** 6)
    monkeypatch.setattr(sw.os, "replace", replace)
    st.update(force=True, stage="still going")
    assert calls["n"] == sw.STATUS_RETRIES and read(path)["stage"] == "starting"
    with pytest.raises(PermissionError):
        st.update(force=True, state="done", stage="done")
    assert calls["n"] == 2 * sw.STATUS_RETRIES + 1


def test_retry_sleeps_cycle_25_to_100_ms(tmp_path, monkeypatch):
    slept = []
    monkeypatch.setattr(sw.time, "sleep", slept.append)
    st = sw.Status(str(tmp_path / "s.json"))
    replace, _ = flaky_replace(6)
    monkeypatch.setattr(sw.os, "replace", replace)
    st.update(force=True, stage="x")
    assert slept == [0.025, 0.05, 0.075, 0.1, 0.025, 0.05]


def test_updates_are_throttled_but_always_printed(tmp_path, monkeypatch, capsys):
    now = {"t": 100.0}
    monkeypatch.setattr(sw.time, "monotonic", lambda: now["t"])
    path = str(tmp_path / "status.json")
    st = sw.Status(path)
    st.update(progress=0.1)
    now["t"] += 0.4
    st.update(progress=0.2)
    assert read(path)["progress"] == 0.0
    now["t"] += 0.2
    st.update(progress=0.3, result={"big": 1})
    assert read(path)["progress"] == 0.3 and read(path)["result"] == {"big": 1}
    lines = [json.loads(x) for x in capsys.readouterr().out.splitlines()]
    assert lines == [{"progress": 0.1}, {"progress": 0.2}, {"progress": 0.3}]


def test_no_status_path_writes_nothing(tmp_path, capsys):
    st = sw.Status(None)
    st.update(force=True, state="done")
    assert os.listdir(tmp_path) == [] and json.loads(capsys.readouterr().out) == {"state": "done"}


@pytest.fixture(scope="module")
def bin_dir(tmp_path_factory):
    return worker_bin.write_bin(str(tmp_path_factory.mktemp("separators")))


def run_worker(bin_dir, *args):
    return subprocess.run([sys.executable, os.path.join(bin_dir, "separator_worker.py")] + list(args),
                          capture_output=True, text=True, timeout=120)


def test_exit_codes_and_final_states(bin_dir, tmp_path):
    ok = run_worker(bin_dir, "check")
    assert ok.returncode == 0
    doc = json.loads(ok.stdout.strip().splitlines()[-1])
    assert doc["packages"]["numpy"] == np.__version__ and doc["stem_model"] == "htdemucs_6s"
    status = str(tmp_path / "st.json")
    bad = run_worker(bin_dir, "slices", "--job", str(tmp_path / "no-job"), "--status", status)
    assert bad.returncode == 1
    doc = read(status)
    assert doc["state"] == "failed" and doc["stage"] == "failed"
    assert doc["error"].startswith("RuntimeError: cannot read ") and "plan.json" in doc["error"]
    assert "Traceback" in doc["trace"] and len(doc["trace"]) <= 1500
    assert run_worker(bin_dir, "prefetch", "--what", "nothing", "--status", status).returncode == 1
    assert read(status)["error"] == "ValueError: unknown component 'nothing'"


@pytest.mark.parametrize("physical_gib, env, cap_gib", [
    (16, {}, 16 * 0.35), (4, {}, 2.0), (128, {}, 24.0), (32, {"PLIVETFL_MEMORY_CAP_GB": "3.5"}, 3.5),
    (5.0, {}, 2.0), (64, {}, 22.4),
])
def test_memory_cap_arithmetic(physical_gib, env, cap_gib):
    got = sw.memory_cap_bytes(int(physical_gib * sw.GIB), env)
    assert abs(got / sw.GIB - cap_gib) < 1e-6


def test_memory_cap_is_windows_only_and_can_be_switched_off(monkeypatch, capsys):
    monkeypatch.setattr(sw.os, "name", "posix")
    assert sw.set_memory_cap() is None
    monkeypatch.setattr(sw.os, "name", "nt")
    monkeypatch.setenv("PLIVETFL_NO_MEMORY_CAP", "")
    assert sw.set_memory_cap() is None
    monkeypatch.delenv("PLIVETFL_NO_MEMORY_CAP")
    # Windows here without its kernel: the cap fails and the worker runs on.
    assert sw.set_memory_cap() is None
    assert capsys.readouterr().out.startswith("memory cap not set: ")
    assert sw.hidden_child_flags() == {"creationflags": 0x08000000}


def fake_torch(cuda):
    t = types.ModuleType("torch")
    t.cuda = types.SimpleNamespace(is_available=lambda: cuda, empty_cache=lambda: None)
    return t


@pytest.mark.parametrize("asked, checkpoint, package, cuda, engine", [
    ("roformer", False, False, False, "roformer"), ("demucs", True, True, True, "demucs"),
    ("auto", True, True, True, "roformer"), ("auto", False, True, True, "demucs"),
    ("auto", True, False, True, "demucs"), ("auto", True, True, False, "demucs"),
])
def test_stem_engine(tmp_path, monkeypatch, asked, checkpoint, package, cuda, engine):
    monkeypatch.setattr(sw, "AS_MODELS", str(tmp_path))
    if checkpoint:
        (tmp_path / sw.ROFORMER_MODEL).write_bytes(b"x")
    monkeypatch.setitem(sys.modules, "torch", fake_torch(cuda))
    monkeypatch.setattr(sw, "_importable", lambda name: package if name == "audio_separator" else True)
    assert sw.stem_engine(asked) == engine


class Rec:
    def __init__(self):
        self.fields = {}
        self.stages = []

    def update(self, force=False, **f):
        self.fields.update(f)
        if "stage" in f:
            self.stages.append(f["stage"])


def test_roformer_failing_under_auto_falls_back_to_demucs(monkeypatch):
    monkeypatch.setattr(sw, "stem_engine", lambda e: "roformer")
    monkeypatch.setattr(sw, "separate_roformer", lambda *a: (_ for _ in ()).throw(RuntimeError("CUDA out of memory")))
    monkeypatch.setattr(sw, "separate_demucs", lambda *a: ({"drums": "d.wav"}, "htdemucs_6s"))
    st = Rec()
    assert sw.separate_stems("in.wav", "out", "stems6", st, "auto") == ({"drums": "d.wav"}, "htdemucs_6s")
    assert st.fields["roformer_error"] == "RuntimeError: CUDA out of memory"
    assert "BS-Roformer-SW failed; separating with Demucs" in st.stages
    with pytest.raises(RuntimeError):
        sw.separate_stems("in.wav", "out", "stems6", Rec(), "roformer")


@pytest.mark.parametrize("loss_db, kept", [(14.0, False), (3.0, True), (5.9, True), (6.1, False)])
def test_dereverb_drops_a_dry_copy_that_lost_too_much(loss_db, kept):
    rng = np.random.default_rng(1)
    wet = rng.standard_normal(48000)
    dry = wet * 10 ** (-loss_db / 20.0)
    keep, loss = sw.keep_dry(wet, dry)
    assert keep is kept and abs(loss - loss_db) < 0.01
    assert sw.dereverb_loss_db(wet, np.zeros(100)) == 99.0


def test_downbeat_votes_pick_the_bar_phase():
    fps = sw.BEAT_FPS
    beats = [0.5 * i for i in range(16)]
    logits = np.full(8 * fps + 10, -8.0)
    for i, t in enumerate(beats):
        if i % 4 == 1:
            logits[int(round(t * fps)) + 2] = 4.0  # within the +-2 frame window
    phase, votes = sw.downbeat_phase(beats, logits)
    assert phase == 1
    assert votes[1] == round(4 * (1 / (1 + np.exp(-4.0))), 3)
    assert max(votes[0], votes[2], votes[3]) < 0.01
    assert sw.downbeat_phase(beats, np.array([]))[0] == 0


@pytest.mark.parametrize("elapsed, expected, shown", [(5, 10, 0.5), (7.9, 10, 0.79), (10, 10, 0.84), (0, 0, 0.84)])
def test_progress_ticker_fraction(elapsed, expected, shown):
    assert abs(sw.tick_fraction(elapsed, expected) - shown) < 1e-9


def test_transcription_rows_and_settings():
    rows = sw.note_rows([(1.23456, 1.5, 40, 1.7, []), (0.5, 0.9, 52, 0.51234, None)])
    assert rows == [{"start": 0.5, "end": 0.9, "midi": 52, "velocity": 0.512},
                    {"start": 1.2346, "end": 1.5, "midi": 40, "velocity": 1.0}]
    assert sw.TRANSCRIBE_SETTINGS["bass"] == {"minimum_note_length": 58.0, "minimum_frequency": 27.0,
                                              "maximum_frequency": 400.0}
    assert [s for s in ("bass", "other", "drums", "fx", "vocals_lead", "lead_2") if sw.is_transcribed(s)] == \
        ["bass", "other", "lead_2"]


def test_demucs_on_a_failing_gpu_runs_again_on_the_cpu(tmp_path, monkeypatch):
    import conftest
    import make_hub_path  # noqa: F401
    import make_hub
    import soundfile as sf
    conftest.standin_sources()
    hub = tmp_path / "hub"
    make_hub.demucs_models(str(hub / "demucs"))
    monkeypatch.setenv("PLIVETFL_SIM_HUB", str(hub))
    monkeypatch.setenv("TORCH_HOME", str(tmp_path / "torch"))
    monkeypatch.setattr(sw, "cuda_ok", lambda: True)
    import demucs.apply
    real = demucs.apply.apply_model
    devices = []

    def apply(model, mix, device=None, **kw):
        devices.append(device)
        if device == "cuda":
            raise RuntimeError("CUDA error: out of memory while separating")
        return real(model, mix, device="cpu", **kw)
    monkeypatch.setattr(demucs.apply, "apply_model", apply)
    src = str(tmp_path / "in.wav")
    sf.write(src, (0.1 * np.random.default_rng(0).standard_normal((44100, 2))).astype(np.float32), 44100)
    st = Rec()
    stems, name = sw.separate_demucs(src, str(tmp_path / "out"), "stems4", st)
    assert devices == ["cuda", "cpu"] and name == "htdemucs" and sorted(stems) == ["bass", "drums", "other", "vocals"]
    assert "GPU failed (CUDA error: out of memory while separating); separating with htdemucs on CPU" in st.stages
    assert st.stages[-1] == "separating with htdemucs on CPU" and st.fields["device"] == "cpu"


def test_serum_sounds_are_skipped_with_their_reason(bin_dir, tmp_path):
    job = tmp_path / "job"
    job.mkdir()
    status = str(tmp_path / "st.json")
    r = run_worker(bin_dir, "serum", "--job", str(job), "--status", status)
    doc = read(status)
    assert r.returncode == 0 and doc["state"] == "done"
    assert doc["serum"]["state"] == "skipped" and doc["result"]["state"] == "skipped"
    assert doc["serum"]["stage"].startswith("Serum sounds skipped: ")
    assert doc["serum"]["stage"].endswith(" is not installed (install the stem separator again to add it)")
