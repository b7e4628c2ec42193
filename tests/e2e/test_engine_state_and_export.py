"""Automation clips, the rack filter, plugin state, FL's folders, its modal
windows and its export, driven through the test bridge in the running host
and read back through FL's modules, the files and real audio tools."""
import base64
import os
import struct
import subprocess
import sys
import time

import pytest

from native_bridge import BridgeCallError, NativeBridgeHost
from test_project_files import open_and_wait, retrying, save_result

HERE = os.path.dirname(__file__)
sys.path[:0] = [os.path.join(HERE, "..", "bridge"), os.path.join(HERE, "..", "..", "devhost", "fl")]
import fake_native  # noqa: E402


def answer_question(host, key):
    """FL's question before the open, read and answered with the key."""
    host.wait_until(lambda: host.call("dialog") is not None, "FL's question")
    texts = host.call("dialog", key)
    assert texts == "FL Studio | Save changes to song.flp? | &Yes | &No | Cancel"
    host.wait_until(lambda: retrying(host, lambda: host.call("dialog"), "the pipe") is None, "the question to close")


def test_channel_rack_filter_back_to_all():
    with NativeBridgeHost() as host:
        host.fl("_project.PROJECT.channels.append(_project.Channel('Snare'))")
        host.fl("setattr(_project.PROJECT.channels[-1], 'group', 'Drums')")
        host.fl("_project.set_channel_filter('Drums')")
        assert host.fl("[channels.channelCount(), channels.getChannelName(0)]") == [1, "Snare"]
        assert host.call("channel_filter_all") == -1
        every = host.fl("len(_project.PROJECT.channels)")
        assert host.fl("[channels.channelCount(), _project.PROJECT.channel_filter]") == [every, "All"]
        # Already All: nothing changes.
        assert host.call("channel_filter_all") == -1
        assert host.fl("channels.channelCount()") == every


def test_automation_clip_in_the_model_and_stale_after_a_project_load(tmp_path):
    song = str(tmp_path / "song.flp")
    with NativeBridgeHost(song) as host:
        channel = host.call("automation_create", 0x12345)
        assert host.fl("[channels.getChannelType(%d, True), channels.getChannelName(%d, True)]" % (channel, channel)) == [
            5, "Automation Clip"]
        points = [[0.0, 0.5, 0.0], [4.0, 1.0, 0.25], [2.0, 0.125, -0.5]]
        assert host.call("automation_points", channel, points) == 3
        assert host.fl("_project.PROJECT.channels[%d].automation_points" % channel) == points
        assert "automation clip created: channel %d" % channel in host.log()

        # A real project load frees FL's objects: the entry is found stale once, then forgotten.
        assert save_result(host, lambda: host.call("project_save_copy", song)) == ("saved", song)
        open_and_wait(host, song)
        errors = []
        for _ in range(2):
            try:
                host.call("automation_points", channel, points)
            except Exception as e:
                errors.append(str(e))
        assert errors == ["the automation clip created earlier no longer exists (deleted, or the project was reloaded)",
                          "not an automation channel created by the bridge in this session"]


def test_plugin_state_saved_changed_and_loaded_back():
    with NativeBridgeHost() as host:
        names = host.fl("[c.name for c in _project.PROJECT.channels]")
        pad, fruity = names.index("Pad"), names.index("Synth")
        for index, slot, get in ((pad, -1, "plugins.getParamValue(1, %d, -1, True)" % pad),
                                 (3, 0, "plugins.getParamValue(1, 3, 0)")):
            args = [index] if slot < 0 else [index, slot]
            saved = host.call("plugin_state_get", *args)
            whole = base64.b64decode(saved["bytes_b64"])
            assert struct.unpack_from("<I", whole)[0] == 12
            before = host.fl(get)
            host.fl(get.replace("getParamValue(", "setParamValue(0.9, "))
            assert host.fl(get) == 0.9
            assert host.call("plugin_state_set", index, saved, 0, slot) is None
            assert host.fl(get) == before
        assert host.call("plugin_describe", pad) == "holder TPluginHolder, plugin TGeneratorWrapper, inner TPluginInstance"
        with pytest.raises(BridgeCallError, match=r"channel %d does not host a wrapped VST/CLAP plugin \(TFruityPlugin\)" % fruity):
            host.call("plugin_state_get", fruity)
        with pytest.raises(BridgeCallError, match=r"mode must be 0 \(full blob\) or 2 \(plugin state only\)"):
            host.call("plugin_state_set", pad, saved, 1)
        log = host.log()
        assert "-> FL internal: SaveRestoreState(save) on channel %d" % pad in log
        assert "-> FL internal: SaveRestoreState(load, mode 0) on mixer track 3 slot 0" in log


def test_fl_paths_from_the_hosts_registry_file():
    with NativeBridgeHost() as host:
        install, shared, search, favorites = host.call("fl_paths")
        assert os.path.samefile(install, os.environ.get("PLIVETFL_BUILD", "build"))
        assert os.path.isdir(shared) and shared.startswith(host.env["XDG_DATA_HOME"])
        assert search == [shared + "/Samples", shared + "/Packs"]
        assert favorites == [shared + "/Projects", shared + "/Templates"]
        registry = os.path.join(host.env["XDG_CONFIG_HOME"], "PlivetFL", "registry.reg")
        with open(registry, encoding="utf-8") as f:
            assert f.readline() == "REGEDIT4\n"


def test_windows_read_and_answered_with_dialog(tmp_path):
    song = str(tmp_path / "song.flp")
    fake = fake_native.make_native()  # the bridge tests' stand-in answers as the real one does
    with NativeBridgeHost(song) as host:
        assert host.call("dialog") is None and fake.dialog() is None
        host.fl("_project.host_show_window('Plugin error', [('Static', ''), ('Static', 'Could not load Pad'), "
                "('Button', 'OK')])")
        host.wait_until(lambda: host.call("dialog") is not None, "the window")
        fake.state.dialog = "Plugin error | Could not load Pad | OK"
        # Upper case is no key: the texts are read and nothing is sent.
        assert host.call("dialog", "OK") == fake.dialog("OK") == "Plugin error | Could not load Pad | OK"
        assert host.call("dialog") == fake.dialog() == "Plugin error | Could not load Pad | OK"
        assert host.call("dialog", "ok") == fake.dialog("ok") == "Plugin error | Could not load Pad | OK"
        host.wait_until(lambda: host.fl("_project.closed_windows") == [["Plugin error", 1]], "the window to close")
        assert host.call("dialog") is None and fake.dialog() is None

        # Opening over unsaved changes asks first; Cancel keeps the project, No lets the load go on.
        host.fl("setattr(_project.PROJECT, 'tempo', 99.0)")
        host.fl("_project.PROJECT.touch()")
        other = str(tmp_path / "other.flp")
        assert save_result(host, lambda: host.call("project_save_copy", other)) == ("saved", other)
        assert host.fl("_project.PROJECT.changed") is True
        assert host.call("project_open", other) == other
        answer_question(host, "escape")
        assert host.fl("[_project.PROJECT.path, _project.PROJECT.tempo]") == [song, 99.0]
        assert host.call("project_open", other) == other
        answer_question(host, "no")
        host.wait_until(lambda: retrying(host, lambda: host.fl("_project.PROJECT.path"), "the project") == other,
                        "the project to open", timeout=30)
        assert "dialog 'FL Studio | Save changes to song.flp? | &Yes | &No | Cancel' <- no" in host.log()


def exported(host, path, fmt):
    """The phases export_status showed, in order, and its last answer."""
    assert host.call("export_audio", path, fmt) == "scheduled"
    phases, deadline = [], time.monotonic() + 60
    while True:
        status = host.call("export_status")
        if not phases or phases[-1] != status[1]:
            phases.append(status[1])
        if status[0] != "pending":
            return phases, status
        assert time.monotonic() < deadline, "the export stayed pending: %r" % (phases,)
        time.sleep(0.02)


def tool(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout.strip()


def test_wav_and_mp3_exports_polled_while_they_run(tmp_path):
    song = str(tmp_path / "song.flp")
    with NativeBridgeHost("--tone", song) as host:
        host.fl("_project.PROJECT.clips.append(_project.Clip(0, 0, 768, 1))")  # two bars at 140 BPM
        seconds = 8 * 60 / 140
        wav = str(tmp_path / "mix.wav")
        phases, status = exported(host, wav, 3)
        assert status == ["done", "done", wav]
        assert [p for p in phases if p != "scheduled"] == ["save dialog", "render window", "rendering", "finishing", "done"]
        assert tool("soxi", "-c", wav) == "2"
        assert abs(float(tool("soxi", "-D", wav)) - seconds) <= 512 / 44100
        assert tool("ffprobe", "-v", "error", "-show_entries", "stream=channels", "-of", "csv=p=0", wav) == "2"
        assert host.call("offline_render") == 0

        mp3 = str(tmp_path / "mix.mp3")
        phases, status = exported(host, mp3, 4)
        assert status == ["done", "done", mp3]
        decoded = str(tmp_path / "decoded.wav")
        subprocess.run(["mpg123", "-q", "-w", decoded, mp3], check=True)
        assert tool("soxi", "-c", decoded) == "2"
        assert abs(float(tool("soxi", "-D", decoded)) - seconds) < 0.1

        # FL shows another window instead of the save dialog.
        host.fl("_project.PROJECT.export_script.update(save_dialog='other', other_title='Plugin manager')")
        assert host.call("export_audio", str(tmp_path / "other.wav"), 3) == "scheduled"
        host.wait_until(lambda: host.call("dialog") is not None, "the other window")
        assert host.call("export_status")[1] == "save dialog"
        with pytest.raises(BridgeCallError, match="an export is already running"):
            host.call("export_audio", str(tmp_path / "second.wav"), 3)
        assert "export: " + wav + " (tag 3)" in host.log()
        assert "export done: " + mp3 in host.log()
        # Closed before the driver gives up: FL's export returns without a file.
        assert host.call("dialog", "ok") == "Plugin manager | The audio device could not be opened. | OK"
        host.wait_until(lambda: host.call("export_status")[0] == "failed", "the export to end")
        assert host.call("export_status") == ["failed", "failed", "FL did not write %s (the export was cancelled or "
                                              "refused in FL)" % (tmp_path / "other.wav")]

        # FL raises its error while rendering: the export fails, FL's handler shows its message.
        host.fl("_project.PROJECT.export_script.update(save_dialog='normal', raise_error=True)")
        phases, status = exported(host, str(tmp_path / "raised.wav"), 3)
        assert status == ["failed", "failed", "FL raised an error during the export (see FL's message)"]
        host.wait_until(lambda: host.call("dialog") is not None, "FL's error window")
        assert host.call("dialog", "enter") == "FL Studio | Error while rendering: the output could not be written | OK"
        assert host.call("offline_render") == 0
