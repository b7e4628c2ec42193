import json
import time

import pytest

from conftest import command
from bridge_loader import project_version

COMMAND_NAMES = [
    "rules", "genres", "bg_step", "separators", "calibration_rows", "call", "load_sample", "save",
    "open", "find_samples", "dialog", "sidechain", "add_instrument", "new_pattern", "write_notes",
    "add_effect_named", "plugin_params", "set_params", "playlist_list", "playlist_add",
    "playlist_remove", "playlist_add_many", "playlist_clear", "ping", "probe", "state", "browser",
    "add_channel", "add_effect", "run_pr_script"]


def test_the_30_commands(bridge):
    assert list(bridge.COMMANDS) == COMMAND_NAMES


def test_ping_echoes_the_id(bridge):
    line = bridge.dispatch('{"id": 7, "cmd": "ping"}')
    assert line.startswith('{"id": 7, "ok": true, "result": {')
    result = json.loads(line)["result"]
    assert result["bridge"] == project_version() and result["ready"] is True


@pytest.mark.parametrize("line, error_start", [
    ('{"cmd": "nope"}', "KeyError: \"unknown command 'nope'\""),
    ('{"args": {}}', "KeyError: 'unknown command None'"),
    ('{"cmd": ["ping"]}', "KeyError: \"unknown command ['ping']\""),
    ("not json", "JSONDecodeError: "),
    ("[1, 2]", "ValueError: a command must be a JSON object"),
    ('{"cmd": "ping", "args": [1]}', "ValueError: args must be an object"),
])
def test_errors_answer_ok_false_with_a_null_id(bridge, line, error_start):
    reply = json.loads(bridge.dispatch(line))
    assert reply["id"] is None and reply["ok"] is False
    assert reply["error"].startswith(error_start)


def test_the_id_survives_an_error(bridge):
    assert command(bridge, "nope", id="w1")["id"] == "w1"


def test_arguments_reach_the_handler_without_the_bridges_markers(bridge):
    seen = []
    bridge.COMMANDS["state"] = lambda args: seen.append(args) or {"n": 1}
    reply = command(bridge, "state", {"_continue": True, "a": 1, "expect_project": ""})
    assert reply == {"id": None, "ok": True, "result": {"n": 1}}
    assert seen == [{"a": 1, "_no_steps": True}]


def test_gate_applies_as_the_commands_tool(bridge, project, native):
    project.transport.play()
    assert command(bridge, "write_notes", {"channel": 0})["error"] == \
        "RuntimeError: FL is busy (FL is playing); try again when FL is idle"
    # No tool is named run_pr_script, so it gets the full gate of a change.
    assert "FL is busy (FL is playing)" in command(bridge, "run_pr_script")["error"]
    # Reading a plugin's parameters follows fl_plugin_params, which FL's playback allows.
    assert command(bridge, "plugin_params", {"index": 0, "slot": 0, "limit": 1})["result"][0][
        "name"] == "Gain"
    # The background steps count as fl_ping and are never refused.
    project.transport.recording = True
    native.offline = True
    native.dialog = "Are you sure?"
    bridge._LOADED_AT = time.monotonic()
    assert command(bridge, "bg_step", {}, quiet=True) == \
        {"id": None, "ok": True, "result": {"more": False}}


def test_expected_project_is_checked_first(bridge, project):
    project.path = "/songs/Other.flp"
    reply = command(bridge, "ping", {"expect_project": "MySong"})
    assert reply["ok"] is False and reply["error"].startswith("RuntimeError: wrong project")


def test_commands_not_in_this_build_say_so(bridge):
    pending = [(n, {}) for n in COMMAND_NAMES
               if bridge.COMMANDS[n].__name__.startswith("not_available_")]
    # The window's Recreate actions whose handlers have not landed.
    routes = {"build": "reference_build_start", "similar": "reference_build_start",
              "build_cancel": "reference_build_cancel", "compare": "reference_compare_start",
              "match": "reference_compare_start", "compare_cancel": "reference_compare_cancel",
              "match_undo": "undo_balance", "delete": "remove_job"}
    pending += [("separators", {"action": a, "job": "x"}) for a, fn in routes.items()
                if not hasattr(bridge, fn)]
    for name, args in pending:
        reply = command(bridge, name, args)
        assert reply["ok"] is False and reply["error"].endswith(
            " is not available in this build yet"), (name, args)
    # The routes whose handlers landed answer for themselves (here: refusing job "x").
    for a in [a for a, fn in routes.items() if hasattr(bridge, fn)]:
        reply = command(bridge, "separators", {"action": a, "job": "x"})
        assert not str(reply.get("error")).endswith(" is not available in this build yet"), a
