"""The compare's song in a dev host: the fixture song of
tests/fixtures/reference_song.py mixed down from its stem pack, analysed from
that mix by the separator worker (split by the demucs stand-in, so that a
recording split alike compares like with like), then built by
fl_reference_build in a new project next to an empty one.

    with compare_song.start_host() as host:
        job = host.job           # the analysed and built job
"""
import os
import subprocess
import sys
import time
import wave

import numpy as np

from devhost import BUILD, DevHost, environment
from test_mix_check import tool

SOURCE = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
sys.path.insert(0, os.path.join(SOURCE, "devhost", "fl"))

from components_index import components_index  # noqa: E402

SCRIPT = os.path.join(SOURCE, "tests", "fixtures", "reference_song.py")
SONG = "Night Drive 120 BPM A minor"
WAIT_S = 600


def wait_ready(timeout=60):
    deadline = time.monotonic() + timeout
    while not tool("fl_ready")[1]["ready"]:
        assert time.monotonic() < deadline, "FL never became ready"
        time.sleep(0.2)


def poll(what, fetch, timeout=WAIT_S):
    """fetch() until its state is no longer "running"; the last answer."""
    deadline = time.monotonic() + timeout
    while True:
        failed, st = fetch()
        assert not failed, st
        if st.get("state") != "running" and (st.get("task") or {}).get("state") != "running":
            return st
        assert time.monotonic() < deadline, "%s still running: %s" % (what, st)
        time.sleep(0.5)


def read_wav(path):
    with wave.open(path, "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0
        return data.reshape(-1, w.getnchannels()).mean(axis=1), w.getframerate()


def mix_down(pack, path):
    """The pack's stems summed into one 16-bit mono WAV, as the song plays."""
    stems = [read_wav(os.path.join(pack, name)) for name in sorted(os.listdir(pack)) if name.endswith(".wav")]
    rate = stems[0][1]
    mix = np.zeros(max(len(a) for a, _ in stems))
    for a, _ in stems:
        mix[:len(a)] += a
    mix *= 0.5 / max(1e-9, float(np.max(np.abs(mix))))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((mix * 32767).astype("<i2").tobytes())


def open_project(host, name="Mine.flp"):
    import _flp
    import _project
    projects = os.path.join(host.root, "projects")
    os.makedirs(projects, exist_ok=True)
    path = os.path.join(projects, name)
    with open(path, "wb") as f:
        f.write(_flp.project_bytes(_project.Project()))
    failed, reply = tool("fl_open", {"path": path, "save_first": False})
    assert not failed, reply
    time.sleep(1.0)
    wait_ready()
    return path


def start_host(*args):
    """A dev host with demucs installed and the song analysed from its mix and built."""
    index = components_index(SOURCE, BUILD)
    with environment(PLIVETFL_SIM_HUB=index["hub"], PLIVETFL_COMPONENT_WHEELS=index["wheels"],
                     PLIVETFL_SETUP_FAULT=""):
        host = DevHost(*args)
    try:
        kit = os.path.join(host.env["XDG_DATA_HOME"], "Image-Line", "FL Studio Shared", "Samples",
                           "PlivetFL Test Kit")
        host.wait_until(lambda: os.path.exists(os.path.join(kit, ".kit-v2")), "the sample kit", timeout=60)
        wait_ready()
        songs = os.path.join(host.root, "songs")
        subprocess.run([sys.executable, SCRIPT, songs, "--build", BUILD], check=True, capture_output=True,
                       timeout=300)
        mix = os.path.join(songs, SONG + ".wav")
        mix_down(os.path.join(songs, SONG), mix)
        failed, started = tool("fl_separators", {"action": "install", "component": "demucs"})
        assert not failed, started
        row = poll("the demucs install", lambda: (False, next(
            c for c in tool("fl_separators")[1]["components"] if c["id"] == "demucs")))
        assert row["installed"] is True, row
        failed, started = tool("fl_reference_analyse", {"path": mix})
        assert not failed, started
        host.job = started["job"]
        st = poll("the analysis", lambda: tool("fl_reference_analyse", {"job": host.job}))
        assert st["state"] == "done", st
        open_project(host)
        failed, reply = tool("fl_reference_build", {"job": host.job})
        assert not failed, reply
        host.build = poll("the build", lambda: tool("fl_reference_build", {"action": "status"}))
        # A build whose timing gate fails is still a recreation to compare.
        assert host.build["stage"].startswith("Recreated in"), host.build
        wait_ready()
    except BaseException:
        host.stop()
        raise
    host.user = os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL")
    return host
