"""The optional components through the dev host: fl_separators installs,
cancels and removes them by the plug-in's setup process (the PowerShell
stand-in in the host's system folder, installing the stand-in packages for
real), and a separator job and a reference analysis run in the installed
environment."""
import json
import math
import os
import struct
import subprocess
import sys
import time
import wave

import pytest

from devhost import DevHost, environment
from test_mix_check import tool
from test_native_commands import commands

SOURCE = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("PLIVETFL_BUILD") or os.path.join(SOURCE, "build")
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))

from components_index import components_index  # noqa: E402

STAND_IN = os.path.join(SOURCE, "devhost", "components", "powershell.exe")


def start_host(**env):
    index = components_index(SOURCE, BUILD)
    settings = dict({"PLIVETFL_SIM_HUB": index["hub"], "PLIVETFL_COMPONENT_WHEELS": index["wheels"],
                     "PLIVETFL_SETUP_FAULT": ""}, **env)
    with environment(**settings):
        host = DevHost()
    deadline = time.monotonic() + 30
    while not tool("fl_ready")[1]["ready"]:
        assert time.monotonic() < deadline
        time.sleep(0.2)
    host.separators = os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL", "separators")
    return host


def component(cid):
    return next(c for c in tool("fl_separators")[1]["components"] if c["id"] == cid)


def settled(cid, timeout=240):
    deadline = time.monotonic() + timeout
    while True:
        row = component(cid)
        if (row.get("task") or {}).get("state") != "running":
            return row
        assert time.monotonic() < deadline, row
        time.sleep(0.5)


def job_done(name, jid, timeout=240):
    deadline = time.monotonic() + timeout
    while True:
        failed, st = tool(name, {"job": jid})
        assert not failed, st
        if st["state"] != "running":
            return st
        assert time.monotonic() < deadline, st
        time.sleep(0.5)


def group_members(pgid):
    members = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(entry))
    return members


def test_a_component_installs_and_is_removed_again():
    host = start_host()
    try:
        assert [c["id"] for c in tool("fl_separators")[1]["components"]] == \
            ["demucs", "drumsep", "transcriber", "vocalgen"]
        failed, started = tool("fl_separators", {"action": "install", "component": "transcriber"})
        assert not failed and started["started"] is True, started
        row = settled("transcriber")
        assert row["installed"] is True and row["task"]["stage"] == "installed (CPU)", row
        with open(os.path.join(host.separators, "components.json")) as f:
            record = json.load(f)["transcriber"]
        assert record["packages"]["basic-pitch"] == "0.4.0" and record["device"] == "cpu"
        assert record["torch"] is None and record["venv"] == os.path.join(host.separators, "venv-transcriber")
        with open(started["log"]) as f:
            log = f.read()
        for stage in ("installing Python 3.10 and a private environment",
                      "installing basic-pitch (audio to MIDI, ONNX runtime)", "downloading the transcriber models",
                      "checking the installation", "installed (CPU)"):
            assert "== " + stage + "\n" in log
        panel = commands(host, {"cmd": "separators", "args": {"action": "status"}, "id": 1})[0]
        assert panel["ok"], panel
        # This build pins no downloads: the script on disk carries the empty settings.
        with open(os.path.join(host.separators, "bin", "separator_setup.ps1")) as f:
            assert "\n$UvUrl = ''\n" in f.read()

        failed, removing = tool("fl_separators", {"action": "remove", "component": "transcriber"})
        assert not failed and removing["note"] == "removing"
        row = settled("transcriber")
        assert row["installed"] is False and row["task"]["stage"] == "removed"
        assert not os.path.exists(os.path.join(host.separators, "venv-transcriber"))
        with open(os.path.join(host.separators, "components.json")) as f:
            assert json.load(f) == {}
    finally:
        host.stop()


def test_a_cancelled_install_leaves_no_process_and_a_failed_one_says_why():
    host = start_host(PLIVETFL_SETUP_FAULT="slow:installing basic-pitch:300;fail:installing Python 3.12")
    try:
        tool("fl_separators", {"action": "install", "component": "transcriber"})
        status = os.path.join(host.separators, "status", "install-transcriber.json")
        deadline = time.monotonic() + 60
        while component("transcriber")["task"]["stage"] != "installing basic-pitch (audio to MIDI, ONNX runtime)":
            assert time.monotonic() < deadline
            time.sleep(0.2)
        with open(status) as f:
            leader = json.load(f)["pid"]
        assert len(group_members(leader)) >= 2, "the stand-in and its slow step"
        failed, cancel = tool("fl_separators", {"action": "cancel", "component": "transcriber"})
        assert not failed and cancel == {"component": "transcriber", "cancelled": True,
                                         "note": "install again to finish it later"}
        deadline = time.monotonic() + 10
        while group_members(leader):
            assert time.monotonic() < deadline, group_members(leader)
            time.sleep(0.05)
        row = component("transcriber")
        assert row["installed"] is False and row["task"]["state"] == "cancelled"

        tool("fl_separators", {"action": "install", "component": "vocalgen"})
        row = settled("vocalgen")
        assert row["task"]["state"] == "failed"
        assert row["task"]["error"] == "simulated failure at installing Python 3.12 and a private environment"
        panel = commands(host, {"cmd": "separators", "args": {"action": "status"}, "id": 1})[0]
        assert panel["ok"], panel
    finally:
        host.stop()


@pytest.mark.parametrize("argv", [
    [],
    ["-NoProfile", "-Command", "Remove-Item C:\\ -Recurse"],
    ["-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", "/tmp/other.ps1", "-Root", "/tmp",
     "-Component", "demucs", "-Status", "/tmp/s.json", "-Torch", "auto"],
])
def test_the_powershell_stand_in_runs_only_the_setup_script(argv):
    run = subprocess.run([STAND_IN] + argv, capture_output=True, text=True)
    assert run.returncode == 1 and "runs only PlivetFL's component setup script" in run.stderr


def song_wav(path, seconds=8):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        frames = []
        for i in range(44100 * seconds):
            beat = 1.0 if (i // 11025) % 2 else 0.3
            frames.append(struct.pack("<hh", int(8000 * math.sin(i * 0.05) * beat), int(8000 * math.sin(i * 0.031))))
        w.writeframes(b"".join(frames))


def test_with_the_stem_separator_a_song_separates_and_analyses():
    host = start_host()
    try:
        tool("fl_separators", {"action": "install", "component": "demucs"})
        row = settled("demucs")
        assert row["installed"] is True, row
        song = os.path.join(host.root, "Night Drive.wav")
        song_wav(song)

        failed, started = tool("fl_separate", {"path": song})
        assert not failed, started
        st = job_done("fl_separate", started["job"])
        assert st["state"] == "done", st
        for name, path in st["result"]["stems"].items():
            assert path.startswith(started["folder"]) and os.path.getsize(path) > 44, name

        failed, started = tool("fl_reference_analyse", {"path": song})
        assert not failed, started
        st = job_done("fl_reference_analyse", started["job"])
        assert st["state"] == "done", st
        assert st["recipe_file"] == os.path.join(started["folder"], "recipe.json")
        assert 100 < st["recipe"]["tempo"]["bpm"] < 140 and st["recipe"]["duration_seconds"] == 8.0
        jobs = tool("fl_separators")[1]["jobs"]
        assert [(j["kind"], j["state"]) for j in jobs] == [("reference", "done"), ("separate", "done")]
    finally:
        host.stop()
