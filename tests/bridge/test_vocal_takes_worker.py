"""fl_generate_vocals with the real vocal generation worker over the ACE-Step stand-in, in an
environment of the component stand-ins: three takes sung over a given beat on the CPU, each split
by the separator worker, placed on new tracks "Vocal Take 1" to "Vocal Take 3", takes 2 and 3 muted."""

import importlib.util
import json
import os
import sys
import time

import numpy as np
import pytest

import _project

ROOT = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WORKER_TESTS = os.path.join(ROOT, "tests", "workers")


def _workers_helpers():
    """The worker suites' helpers: the component stand-ins' environment and the worker folder."""
    spec = importlib.util.spec_from_file_location("worker_suite_conftest", os.path.join(WORKER_TESTS, "conftest.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    if WORKER_TESTS not in sys.path:
        sys.path.insert(0, WORKER_TESTS)
    import worker_bin
    return module, worker_bin


_SUITE, worker_bin = _workers_helpers()
components = _SUITE.components


def _python_of(native, venv, python):
    """The environment's Python at the place the plug-in starts it, running the stand-ins' venv."""
    scripts = native.separators(venv, "Scripts")
    os.makedirs(scripts)
    path = os.path.join(scripts, "python.exe")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec "%s" "$@"\n' % python)
    os.chmod(path, 0o755)


def test_three_takes_over_a_given_beat_on_the_cpu(bridge, native, components, monkeypatch):
    import soundfile as sf
    for folder in (os.path.join(ROOT, "devhost", "components", "packages", "safetensors"),
                   os.path.join(ROOT, "devhost", "components")):
        monkeypatch.syspath_prepend(folder)
    import make_hub
    worker_bin.write_bin(native.separators())
    for venv in ("venv", "venv-vocalgen"):
        _python_of(native, venv, components["python"])
    make_hub.acestep_parts(native.separators("models", "acestep", "checkpoints"))
    with open(native.separators("components.json"), "w") as f:
        json.dump({"demucs": {"installed": "2026-01-02 10:00", "device": "cpu"},
                   "vocalgen": {"installed": "2026-01-02 10:00", "device": "cpu", "vram_gb": None}}, f)
    monkeypatch.setenv("PLIVETFL_SIM_HUB", components["hub"])
    monkeypatch.delenv("PLIVETFL_STANDIN_ACESTEP_FAIL_SEEDS", raising=False)
    rate, seconds = 44100, 3.0
    t = np.arange(int(seconds * rate)) / rate
    beat = 0.3 * np.sin(2 * np.pi * 55 * t) * (np.mod(t, 60 / 140.0) < 0.1)
    beat_path = os.path.join(native.root, "beat.wav")
    sf.write(beat_path, np.stack([beat, beat], axis=1).astype(np.float32), rate)

    reply = bridge.cmd_generate_vocals({"lyrics": "hold on to the night", "style": "pop", "beat": beat_path,
                                        "allow_cpu": True, "seeds": [11, 12, 13], "key": "A minor"})
    assert reply["warnings"] == ["no CUDA GPU: running on the CPU (very slow)"]
    end = time.monotonic() + 300
    while bridge.cmd_bg_step({}).get("more"):
        assert time.monotonic() < end, bridge.vocals_status()
        time.sleep(0.05)
    st = bridge.cmd_generate_vocals({"action": "status"})
    assert st["state"] == "done", (st, open(st["log"]).read()[-3000:])
    assert [t["seed"] for t in st["takes"]] == [11, 12, 13] and st["result"]["device"] == "cpu"
    import playlist
    tracks = [t["placed"]["track"] for t in st["takes"]]
    assert [playlist.getTrackName(n) for n in tracks] == ["Vocal Take 1", "Vocal Take 2", "Vocal Take 3"]
    assert [bool(playlist.isTrackMuted(n)) for n in tracks] == [False, True, True]
    for take in st["takes"]:
        # The vocal stem of each take is what plays; it is as long as the take.
        assert take["vocals"].endswith(take["name"] + " vocals.wav")
        assert _project.PROJECT.channels[take["placed"]["channel"]].sample == take["vocals"]
        assert sf.info(take["vocals"]).duration == pytest.approx(take["seconds"], abs=0.01)
        assert sf.info(take["file"]).samplerate == 48000
