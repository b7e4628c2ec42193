"""Project files end to end: FL's writer saves the model, a copy without its
markers opens in the running host (a second host hands it over), and the
untitled and zipped projects refuse a save in place."""
import json
import os
import subprocess
import time
import zipfile

from native_bridge import BridgeCallError, NativeBridgeHost


def retrying(host, fn, what, timeout=30):
    """fn's value once the pipe answers again (it goes away while the instances are made again)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return fn()
        except BridgeCallError as e:
            if "try again" not in str(e) or time.monotonic() > deadline:
                raise
            time.sleep(0.1)
        except (json.JSONDecodeError, subprocess.TimeoutExpired):
            if time.monotonic() > deadline:
                raise AssertionError("no answer while waiting for " + what)
            time.sleep(0.1)


def save_result(host, start):
    assert start() == "scheduled"
    deadline = time.monotonic() + 20
    while True:
        state, message = host.call("project_save_status")
        if state != "pending":
            return state, message
        assert time.monotonic() < deadline, "the save stayed pending"
        time.sleep(0.05)


def open_and_wait(host, path):
    """Opens the project; when FL asks whether to save the open one's changes, the answer is no."""
    assert host.call("project_open", path) == path

    def opened():
        question = retrying(host, lambda: host.call("dialog"), "the pipe")
        if question and "Save changes to" in question:
            retrying(host, lambda: host.call("dialog", "no"), "the pipe")
        return retrying(host, lambda: host.fl("_project.PROJECT.path"), "the project") == path
    host.wait_until(opened, "the project to open", timeout=30)


def native_project_line(host):
    out = subprocess.run(["socat", "-", "UNIX-CONNECT:" + host.pipe], input='{"cmd":"native.project"}\n',
                         capture_output=True, text=True, timeout=30).stdout
    assert len(out.splitlines()) == 1
    return json.loads(out)["result"]


def test_save_copy_without_markers_and_open(tmp_path):
    song, copy, clean = (str(tmp_path / n) for n in ("song.flp", "no markers.flp", "clean.flp"))
    with NativeBridgeHost(song) as host:
        # No file yet: an empty project of that name.
        assert host.fl("(_project.PROJECT.path, len(_project.PROJECT.channels))") == [song, 0]
        assert host.call("project_path") == song
        line = native_project_line(host)
        assert line.startswith("writer=0x") and line.count("valid=1") == 2, line

        host.fl("_project.PROJECT.channels.append(_project.Channel('Lead', _project.CT_GEN_PLUG))")
        host.fl("arrangement.addAutoTimeMarker(384, 'Verse')")
        host.fl("arrangement.addAutoTimeMarker(0, 'Intro')")
        host.fl("_project.PROJECT.clips.append(_project.Clip(0, 0, 384, 3))")
        assert save_result(host, lambda: host.call("project_save")) == (
            "failed", "the current project file does not exist on disk: " + song)
        assert save_result(host, lambda: host.call("project_save_copy", song)) == ("saved", song)
        host.fl("playlist.setTrackName(3, 'Drums')")
        assert host.fl("general.getChangedFlag()") == 1
        assert save_result(host, lambda: host.call("project_save")) == ("saved", song)
        assert host.fl("general.getChangedFlag()") == 0
        with open(song, "rb") as f:
            assert f.read(4) == b"FLhd"

        # FL's writer reports success but leaves its temporary file.
        host.fl("setattr(_project.PROJECT, 'save_script', 'leave_temp')")
        assert save_result(host, lambda: host.call("project_save")) == (
            "failed", "FL left its temporary file " + song + "~ behind; check the save")
        os.remove(song + "~")
        host.fl("setattr(_project.PROJECT, 'save_script', '')")

        assert host.call("copy_project_file", song, copy, 1) == 2
        assert host.call("copy_project_file", song, clean, 2) == 2
        try:
            host.call("copy_project_file", song, copy, 0)
            raise AssertionError("an existing copy was overwritten")
        except BridgeCallError as e:
            assert str(e) == "the target exists (never overwritten): " + copy

        open_and_wait(host, copy)
        assert host.fl("[arrangement.getMarkerName(0), playlist.getTrackName(3), "
                       "[c.name for c in _project.PROJECT.channels], len(_project.PROJECT.clips)]") == [
            "", "Drums", ["Lead"], 1]
        assert host.call("project_path") == copy
        assert "opening " + copy in host.log()

        # The clean copy also leaves out the clips and the track names.
        open_and_wait(host, clean)
        assert host.fl("[arrangement.getMarkerName(0), playlist.getTrackName(3), "
                       "[c.name for c in _project.PROJECT.channels], len(_project.PROJECT.clips)]") == [
            "", "Track 3", ["Lead"], 0]
        assert host.log().count("instance created in host") == 3
        assert host.proc.poll() is None


def test_untitled_and_zipped_projects_refuse_a_save_in_place(tmp_path):
    with NativeBridgeHost() as host:
        assert host.call("project_path") == ""
        assert save_result(host, lambda: host.call("project_save")) == (
            "failed", "the project is untitled: use Save as in FL first")
        line = native_project_line(host)
        assert "valid=1 |" in line and line.endswith("valid=0 "), line

        # A zipped project: FL's path variable names the .zip.
        inner = str(tmp_path / "inner.flp")
        assert save_result(host, lambda: host.call("project_save_copy", inner)) == ("saved", inner)
        zipped = str(tmp_path / "song.zip")
        with zipfile.ZipFile(zipped, "w") as z:
            z.write(inner, "song.flp")
        with open(str(tmp_path / "song.flp"), "wb") as f:
            f.write(b"FLhd")
        subprocess.run([os.path.join(os.environ.get("PLIVETFL_BUILD", "build"), "plivetfl-host"), zipped],
                       env=host.env, check=True, timeout=30)
        host.wait_until(lambda: retrying(host, lambda: host.fl("_project.PROJECT.path"), "the project") == zipped,
                        "the zipped project to open")
        assert host.call("project_path") == ""
        assert save_result(host, lambda: host.call("project_save")) == (
            "failed", "the open project is not a plain .flp (zip/package): save it as .flp in FL first")
        try:
            host.call("project_open", str(tmp_path / "missing.flp"))
            raise AssertionError("a missing project was opened")
        except BridgeCallError as e:
            assert str(e) == "project not found: " + str(tmp_path / "missing.flp")
