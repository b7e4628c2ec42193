"""The vocal generation worker over the ACE-Step stand-in: seeds, beat cut, GPU checks, takes and splits."""

import json
import os
import sys
import types

import numpy as np
import pytest
import soundfile as sf

ROOT = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PACKAGES = os.path.join(ROOT, "devhost", "components", "packages")
for pkg in ("ace-step", "safetensors"):
    if os.path.join(PACKAGES, pkg) not in sys.path:
        sys.path.insert(0, os.path.join(PACKAGES, pkg))
sys.path.insert(0, os.path.join(ROOT, "devhost", "components"))

import make_hub  # noqa: E402
import vocalgen_worker as vw  # noqa: E402


@pytest.mark.parametrize("strength, shift, level", [
    (0.7, 3.0, 0.875), (1.0, 3.0, 1.0), (0.05, 3.0, 0.1364), (0.0, 3.0, 0.0), (1.7, 3.0, 1.0), (-0.2, 3.0, 0.0),
    (0.5, 1.0, 0.5),
])
def test_noise_level(strength, shift, level):
    assert vw.noise_level(strength, shift) == pytest.approx(level, abs=1e-4)


def test_three_takes_with_one_seed_draw_the_others():
    seeds, names = vw.plan_takes({"takes": 3, "seeds": [11]})
    assert seeds[0] == 11 and len(seeds) == 3 and all(1 <= s <= 2 ** 31 - 2 for s in seeds)
    assert names == ["Vocal Take 1", "Vocal Take 2", "Vocal Take 3"]
    assert vw.plan_takes({"takes": 2, "seeds": [1, 2, 3], "names": ["A"]}) == ([1, 2], ["A", "Vocal Take 2"])


@pytest.mark.parametrize("mode, allow_cpu, cuda, vram, device, error", [
    ("over_beat", False, True, 7.6, "cuda", None),
    ("over_beat", False, True, 7.4, None, "the GPU (RTX) has 7.4 GB; ACE-Step needs about 8 GB for this mode"),
    ("over_beat", True, True, 7.4, "cpu", None),
    ("text", False, True, 11.6, "cuda", None),
    ("text", False, True, 11.4, None, "needs about 12 GB"),
    ("text", False, False, None, None, "no CUDA GPU: ACE-Step on the CPU takes minutes per second of audio"),
    ("text", True, False, None, "cpu", None),
])
def test_device_choice(mode, allow_cpu, cuda, vram, device, error):
    if error:
        with pytest.raises(RuntimeError) as e:
            vw.choose_device(mode, allow_cpu, cuda, "RTX", vram)
        assert error in str(e.value)
    else:
        assert vw.choose_device(mode, allow_cpu, cuda, "RTX", vram) == device


class Rec:
    def __init__(self):
        self.doc = {}
        self.stages = []

    def update(self, force=False, **f):
        self.doc.update(f)
        if "stage" in f:
            self.stages.append(f["stage"])


@pytest.fixture
def sep_root(tmp_path, monkeypatch):
    ckpt = tmp_path / "models" / "acestep" / "checkpoints"
    make_hub.acestep_parts(str(ckpt))
    monkeypatch.setattr(vw, "CHECKPOINTS", str(ckpt))
    monkeypatch.setattr(vw, "ACESTEP", str(tmp_path / "models" / "acestep"))
    monkeypatch.setattr(vw, "ROOT", str(tmp_path))
    monkeypatch.setattr(vw, "gpu_info", lambda: (False, None, None, None))
    monkeypatch.delenv("PLIVETFL_STANDIN_ACESTEP_FAIL_SEEDS", raising=False)
    return tmp_path


def beat(path, seconds=4.0, sr=44100, channels=1):
    t = np.arange(int(seconds * sr)) / sr
    x = 0.3 * np.sin(2 * np.pi * 55 * t) * (np.mod(t, 0.5) < 0.1)
    sf.write(str(path), np.repeat(x[:, None], channels, axis=1).astype(np.float32), sr)
    return str(path)


def spec_file(tmp_path, **spec):
    base = {"mode": "over_beat", "lyrics": "[Verse]\nhold on to the night", "caption": "pop", "takes": 1,
            "bpm": 120.0, "key": "A minor", "allow_cpu": True, "strength": 0.7, "beat_lock": 0.0,
            "work": str(tmp_path / "work")}
    base.update(spec)
    p = tmp_path / "spec.json"
    p.write_text(json.dumps(base))
    return types.SimpleNamespace(spec=str(p), out=str(tmp_path / "out"))


def test_a_beat_range_under_a_second_is_refused_before_loading(sep_root, monkeypatch):
    monkeypatch.setattr(vw, "load_models", lambda *a: pytest.fail("the model loaded"))
    args = spec_file(sep_root, beat=beat(sep_root / "b.wav"), beat_start_s=0.7, beat_end_s=1.3)
    with pytest.raises(ValueError, match=r"the beat has 0.60 s between 0.70 s and 1.30 s: too short \(at least 1 s\)"):
        vw.generate(args, Rec())


def test_an_unready_model_and_a_bad_mode_are_refused(sep_root):
    with pytest.raises(ValueError, match="mode must be over_beat or text"):
        vw.generate(spec_file(sep_root, mode="karaoke"), Rec())
    os.remove(os.path.join(vw.CHECKPOINTS, "vae", "diffusion_pytorch_model.safetensors"))
    with pytest.raises(RuntimeError, match="the ACE-Step model is not downloaded"):
        vw.generate(spec_file(sep_root, mode="text"), Rec())


def test_three_takes_over_a_beat_with_one_failing(sep_root, monkeypatch):
    args = spec_file(sep_root, takes=3, seeds=[11, 12, 13], beat=beat(sep_root / "b.wav", channels=1),
                     beat_start_s=0.5, beat_end_s=None)
    monkeypatch.setenv("PLIVETFL_STANDIN_ACESTEP_FAIL_SEEDS", "12")
    st = Rec()
    res = vw.generate(args, st)
    rows = res["takes"]
    assert [r["seed"] for r in rows] == [11, 12, 13] and st.doc["seeds"] == [11, 12, 13]
    assert rows[1]["error"].startswith("RuntimeError: diffusion diverged for seed 12") and "mix" not in rows[1]
    for r in (rows[0], rows[2]):
        info = sf.info(r["mix"])
        assert info.samplerate == 48000 and info.subtype == "PCM_24" and r["seconds"] == pytest.approx(3.5, abs=1e-3)
    cut = sf.info(os.path.join(str(sep_root / "work"), "beat_cut.wav"))
    assert (cut.samplerate, cut.channels, cut.subtype) == (48000, 2, "PCM_16")
    assert st.doc["beat_seconds"] == 3.5
    assert "generating take 2 of 3 (seed 12)" in st.stages and res["device"] == "cpu" and res["peak_vram_gb"] is None


def test_takes_differ_by_seed_and_repeat_for_the_same_seed(sep_root):
    a = vw.generate(spec_file(sep_root, mode="text", duration=2.0, takes=2, seeds=[5, 5]), Rec())["takes"]
    b = vw.generate(spec_file(sep_root, mode="text", duration=2.0, takes=1, seeds=[6],
                              names=["Other"]), Rec())["takes"]
    x0, x1, y = (sf.read(r["mix"])[0] for r in (a[0], a[1], b[0]))
    assert np.allclose(x0, x1) and not np.allclose(x0, y)


def test_no_take_at_all_fails_the_job(sep_root, monkeypatch):
    monkeypatch.setenv("PLIVETFL_STANDIN_ACESTEP_FAIL_SEEDS", "1,2")
    with pytest.raises(RuntimeError, match="no take was generated: RuntimeError: diffusion diverged for seed 1; "):
        vw.generate(spec_file(sep_root, mode="text", duration=2.0, takes=2, seeds=[1, 2]), Rec())


def test_a_failed_split_keeps_the_take(sep_root):
    worker = sep_root / "fails.py"
    worker.write_text("import json, sys\n"
                      "st = sys.argv[sys.argv.index('--status') + 1]\n"
                      "json.dump({'state': 'failed', 'error': 'RuntimeError: out of memory'}, open(st, 'w'))\n"
                      "sys.exit(1)\n")
    sep = {"python": sys.executable, "worker": str(worker)}
    res = vw.generate(spec_file(sep_root, mode="text", duration=2.0, seeds=[3], separate=sep), Rec())
    row = res["takes"][0]
    assert os.path.exists(row["mix"]) and "vocals" not in row
    assert row["separate_error"] == "the stem separator failed (exit code 1): RuntimeError: out of memory"
    assert os.path.exists(sep_root / "work" / "sep1" / "separator.log")


def test_a_split_copies_the_vocal_stem_next_to_the_take(sep_root):
    worker = sep_root / "splits.py"
    worker.write_text("import json, os, shutil, sys\n"
                      "a = sys.argv\n"
                      "out = a[a.index('--out') + 1]\n"
                      "os.makedirs(os.path.join(out, 'stems'), exist_ok=True)\n"
                      "v = os.path.join(out, 'stems', 'vocals.wav')\n"
                      "shutil.copyfile(a[a.index('--input') + 1], v)\n"
                      "json.dump({'state': 'done', 'progress': 1.0, 'result': {'stems': {'vocals': v}}},"
                      " open(a[a.index('--status') + 1], 'w'))\n")
    sep = {"python": sys.executable, "worker": str(worker)}
    row = vw.generate(spec_file(sep_root, mode="text", duration=2.0, seeds=[4], separate=sep), Rec())["takes"][0]
    assert row["vocals"] == os.path.join(str(sep_root / "out"), "Vocal Take 1 vocals.wav")
    assert np.allclose(sf.read(row["vocals"])[0], sf.read(row["mix"])[0])


def run_vocal_worker(components, root, pins, *args):
    import subprocess
    import worker_bin
    worker_bin.write_bin(str(root), pins)
    env = dict(os.environ, PLIVETFL_SIM_HUB=components["hub"])
    return subprocess.run([components["python"], os.path.join(str(root), "bin", "vocalgen_worker.py")] + list(args),
                          capture_output=True, text=True, timeout=300, env=env, cwd=str(root))


def test_prefetch_from_the_pinned_revision_and_check(components, tmp_path):
    with open(os.path.join(components["hub"], "pins.json")) as f:
        pins = json.load(f)
    status = str(tmp_path / "st.json")
    r = run_vocal_worker(components, tmp_path, pins, "prefetch", "--status", status)
    doc = json.load(open(status))
    assert r.returncode == 0 and doc["state"] == "done" and doc["result"] == {"prefetched": "vocalgen"}
    assert doc["downloaded_mb"] >= 0.0 and doc["progress"] == 1.0
    assert vw.model_ready(str(tmp_path / "models" / "acestep" / "checkpoints"))
    check = run_vocal_worker(components, tmp_path, pins, "check")
    line = json.loads(check.stdout.strip().splitlines()[-1])
    assert line["model_ready"] is True and line["model"] == "%s@%s" % (pins["PLIVETFL_ACESTEP_REPO"],
                                                                       pins["PLIVETFL_ACESTEP_REVISION"][:8])
    assert line["packages"]["ace-step"] == "0.1.8" and line["warning"].startswith("no CUDA GPU")


@pytest.mark.parametrize("revision, error", [
    ("f" * 40, "RevisionNotFoundError"), ("", "the ACE-Step download place is not configured in this build")])
def test_prefetch_refuses_an_unknown_or_empty_pin(components, tmp_path, revision, error):
    pins = {"PLIVETFL_ACESTEP_REPO": "plivetfl-sim/Ace-Step1.5", "PLIVETFL_ACESTEP_REVISION": revision}
    status = str(tmp_path / "st.json")
    r = run_vocal_worker(components, tmp_path, pins, "prefetch", "--status", status)
    doc = json.load(open(status))
    assert r.returncode == 1 and doc["state"] == "failed" and error in doc["error"]
    assert not vw.model_ready(str(tmp_path / "models" / "acestep" / "checkpoints"))
