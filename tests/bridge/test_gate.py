import json
import ntpath
import os
import time

import pytest

BUSY_PLAYING = ("RuntimeError: FL is busy (FL is playing): PlivetFL does not change the project "
                "now. Stop playback (or wait for the export or load to finish) and try again; "
                "fl_ready shows when FL is ready.")
NOT_AVAILABLE = " is not available in this build yet"


def test_while_fl_plays(rpc, project):
    project.transport.play()
    # Read-only tools pass the gate.
    is_error, text = rpc.tool("fl_state")
    assert not is_error and json.loads(text)["playing"] is True
    assert rpc.tool("fl_write_notes", {"channel": 0, "pattern": 1, "notes": []}) == \
        (True, BUSY_PLAYING)
    assert project.transport.playing
    # The transport's own actions are never refused for playback.
    is_error, text = rpc.tool("fl_transport", {"action": "stop"})
    assert not is_error and json.loads(text)["playing"] is False


def test_stop_playback_stops_fl_before_a_change(rpc, project):
    project.transport.play()
    is_error, text = rpc.tool("fl_write_notes", {"channel": 0, "pattern": 1, "notes": [],
                                                 "stop_playback": True})
    assert not is_error and json.loads(text)["notes"] == 0, text
    assert not project.transport.playing
    # Not for read-only calls, and not while FL records.
    project.transport.play()
    rpc.tool("fl_state", {"stop_playback": True})
    assert project.transport.playing
    project.transport.recording = True
    assert "FL is playing" in rpc.tool("fl_save", {"stop_playback": True})[1]
    assert project.transport.playing


def test_while_fl_exports(bridge, rpc, native):
    native.offline = True
    for tool, arguments in (("fl_export", {"action": "status"}), ("fl_record_status", {}),
                            ("fl_ping", {})):
        assert bridge._busy_reason(tool, arguments) == ""
    assert bridge._busy_reason("fl_state", {}) == "FL is exporting"
    assert "FL is busy (FL is exporting)" in rpc.tool("fl_state")[1]
    ready = bridge._ready_report()
    assert ready["exporting"] is True and ready["busy"] == "FL is exporting"


def test_the_export_rule_is_skipped_without_its_native(bridge, native):
    import sys
    native.offline = True
    delattr(sys.modules["plivetfl_native"], "offline_render")
    assert bridge._busy_reason("fl_state", {}) == ""


def test_loading_warm_up(bridge, rpc):
    bridge._LOADED_AT = time.monotonic()
    assert bridge._busy_reason("fl_save", {}) == "FL is still loading"
    assert bridge._busy_reason("fl_state", {}) == ""
    ready = bridge._ready_report()
    assert ready["loading"] is True and ready["ready"] is False
    assert "FL is busy (FL is still loading)" in rpc.tool("fl_save")[1]


def test_an_open_dialog(bridge, native):
    native.dialog = "Save changes to Untitled? | " + "x" * 200
    reason = bridge._busy_reason("fl_save", {})
    assert reason == ("FL shows a dialog (" + native.dialog[:120] +
                      "); answer it in FL or with fl_dialog")
    assert bridge._busy_reason("fl_dialog", {"answer": "yes"}) == ""
    assert bridge._ready_report()["dialog"] == native.dialog
    assert native.answered == []     # reading the dialog never answers it


def test_recording(bridge, project):
    project.transport.recording = True
    assert bridge._busy_reason("fl_transport", {"action": "play"}) == "FL is recording"
    assert bridge._busy_reason("fl_save", {}) == "FL is recording"
    assert bridge._busy_reason("fl_record_stop", {}) == ""


JOBS = [
    ("vocals_exporting", "fl_generate_vocals", "exporting the beat for the vocal takes"),
    ("build_running", "fl_reference_build", "recreating a track in a new project"),
    ("compare_playing", "fl_reference_compare", "compare it with the original"),
    ("sound_check_running", "fl_serum_sound_check", "check their sound"),
    ("verify_running", "fl_reference_verify", "to verify it"),
]


@pytest.mark.parametrize("hook, own_tool, words", JOBS)
def test_another_job_running(bridge, hook, own_tool, words, project):
    setattr(bridge, hook, lambda: True)
    reason = bridge._busy_reason("fl_write_notes", {})
    assert reason.startswith("PlivetFL is ") and words in reason
    assert bridge._busy_reason(own_tool, {"job": "j", "action": "start"}) == ""
    assert bridge._busy_reason("fl_state", {}) == ""


def test_jobs_that_play_the_song_pass_while_fl_plays(bridge, project):
    project.transport.play()
    for tool in ("fl_reference_compare", "fl_serum_sound_check", "fl_reference_verify"):
        assert bridge._busy_reason(tool, {"job": "j"}) == ""
    assert bridge._busy_reason("fl_mix_check", {}) == "FL is playing"
    assert bridge._busy_reason("fl_mix_check", {"_continue": True}) == "FL is playing"
    # Its later steps may run while the playback it started itself goes on.
    bridge._STEP["mix"] = {"own_playback": True}
    assert bridge._busy_reason("fl_mix_check", {"_continue": True}) == ""
    assert bridge._busy_reason("fl_mix_check", {}) == "FL is playing"
    assert bridge._busy_reason("fl_vocal_mix", {"_continue": True}) == "FL is playing"


@pytest.mark.parametrize("expect, passes", [
    ("MySong", True), ("MySong.flp", True), ("  MySong.flp ", True), ("beats/MySong", True),
    ("beats\\MySong.flp", True), ("Song", True), ("", True), (None, True),
    ("Other.flp", False), ("mysong", False),
])
def test_expected_project(bridge, project, expect, passes):
    project.path = "/home/me/beats/MySong.flp"
    if passes:
        bridge.check_expected_project(expect)
        return
    with pytest.raises(RuntimeError) as e:
        bridge.check_expected_project(expect)
    assert str(e.value) == ("wrong project: expected " + repr(expect) + ", but 'MySong.flp' is "
                            "open (/home/me/beats/MySong.flp); nothing was changed. Open the right "
                            "project with fl_open first")


def test_expected_project_folds_case_where_the_file_system_does(bridge, project, monkeypatch):
    monkeypatch.setattr(os.path, "normcase", ntpath.normcase)
    project.path = "C:\\Users\\me\\Beats\\MySong.flp"
    for expect in ("mysong", "MYSONG.FLP", "beats/mysong.flp"):
        bridge.check_expected_project(expect)
    with pytest.raises(RuntimeError):
        bridge.check_expected_project("other")


def test_expected_project_untitled_or_unknown(bridge, project, native, rpc):
    with pytest.raises(RuntimeError, match="untitled"):
        bridge.check_expected_project("MySong")
    native.fail["project_path"] = "FL's project path routine was not found (FL version changed?)"
    with pytest.raises(RuntimeError) as e:
        bridge.check_expected_project("MySong")
    assert "cannot be read (FL's project path routine was not found" in str(e.value)
    # Through a tool call: refused before anything else runs.
    project.transport.play()
    is_error, text = rpc.tool("fl_save", {"expect_project": "MySong", "stop_playback": True})
    assert is_error and "cannot check the project" in text and project.transport.playing


def test_native_methods_this_build_lacks_do_not_break_the_gate(bridge, native, rpc):
    # The plug-in registers every method; those of later features raise.
    for name in ("dialog", "project_path", "piano_roll_ready"):
        native.fail[name] = name + " is not available in this build yet"
    assert bridge._busy_reason("fl_save", {}) == ""
    report = json.loads(rpc.tool("fl_ready")[1])
    assert report["ready"] is True and report["dialog"] is None and report["project"] is None
    assert report["piano_roll"] == "unknown FL build: note writing disabled"
    assert "native error: dialog is not available in this build yet" in native.log
