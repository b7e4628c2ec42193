import json

import jsonschema
import pytest

# What this build answers itself; every other tool is listed but says plainly
# that it is not available yet.
WORKING = {"fl_ping", "fl_ready", "fl_reload", "fl_rules", "fl_genres", "fl_profile",
           "fl_plugins"}
# Stepped tools of this build that start work and answer the again marker.
STARTING = {"fl_mix_check"}
MARKER = '{"plivetfl_again": true}'


def listed(rpc):
    return rpc("tools/list")["result"]["tools"]


def test_58_tools_in_table_order(rpc):
    tools = listed(rpc)
    names = [t["name"] for t in tools]
    assert len(names) == 58 and len(set(names)) == 58
    assert names[:3] == ["fl_ping", "fl_transport", "fl_mix_check"]
    assert names[-3:] == ["fl_browser", "fl_add_channel", "fl_add_effect"]
    assert all(set(t) == {"name", "description", "inputSchema"} and t["description"]
               for t in tools)


def test_every_input_schema_is_a_valid_json_schema(rpc):
    for tool in listed(rpc):
        schema = tool["inputSchema"]
        jsonschema.Draft7Validator.check_schema(schema)
        assert schema["type"] == "object"
        assert set(schema["required"]) <= set(schema["properties"]), tool["name"]
        for name, prop in schema["properties"].items():
            if "default" in prop:
                jsonschema.validate(prop["default"], prop)


@pytest.mark.parametrize("tool, expect_project, stop_playback", [
    ("fl_write_notes", True, True),
    ("fl_state", False, False),
    ("fl_reference_build", False, True),
    ("fl_transport", True, False),
    ("fl_call", True, True),
    ("fl_export", True, True),
    ("fl_dialog", False, False),
    ("fl_reference_compare", False, False),
    ("fl_record_start", False, False),
])
def test_gate_arguments_in_the_listing(rpc, tool, expect_project, stop_playback):
    props = {t["name"]: t["inputSchema"]["properties"] for t in listed(rpc)}[tool]
    assert ("expect_project" in props) == expect_project
    assert ("stop_playback" in props) == stop_playback


def test_every_tool_answers_honestly(rpc):
    for tool in listed(rpc):
        name = tool["name"]
        required = tool["inputSchema"]["required"]
        if name in STARTING:
            assert rpc.raw(rpc.call_body(name, {k: 1 for k in required})) == MARKER, name
            continue
        is_error, text = rpc.tool(name, {k: 1 for k in required})
        pending = rpc.bridge.TOOLS[name][0].__name__.startswith("not_available_")
        if name in WORKING:
            assert not is_error, (name, text)
        elif pending:
            assert is_error and text == "RuntimeError: " + name + \
                " is not available in this build yet", (name, text)
        else:
            assert text != "RuntimeError: " + name + " is not available in this build yet"


def test_fl_ready_reports_in_order(rpc, native, project):
    project.path = "/songs/A.flp"
    native.disabled = ["playlist add", "save"]
    is_error, text = rpc.tool("fl_ready")
    report = json.loads(text)
    assert not is_error
    assert list(report) == ["ready", "exporting", "project", "playing", "recording", "loading",
                            "dialog", "piano_roll", "disabled_after_fault", "advice"]
    assert report["ready"] is True and report["project"] == "/songs/A.flp"
    assert report["disabled_after_fault"] == "playlist add, save"


@pytest.mark.parametrize("state, text", [
    (1, "ready"), (0, "not created yet (opens on the next note write)"),
    (-1, "unknown FL build: note writing disabled"), (7, "?")])
def test_fl_ready_piano_roll_states(bridge, native, state, text):
    native.piano_roll = state
    assert bridge._ready_report()["piano_roll"] == text


def test_fl_ready_without_the_native_methods(bridge):
    import sys
    native = sys.modules["plivetfl_native"]
    for name in ("offline_render", "piano_roll_ready", "guard_disabled"):
        delattr(native, name)
    native.state.fail["project_path"] = "project path routine was not found"
    report = bridge._ready_report()
    assert report["exporting"] is None and report["project"] is None
    assert report["piano_roll"] == "unknown FL build: note writing disabled"
    assert "disabled_after_fault" not in report and report["ready"] is True


def test_bridge_runs_without_a_native_module():
    import time
    import bridge_loader
    b = bridge_loader.load_bridge(native=None)
    b._LOADED_AT = time.monotonic() - 60
    report = b._ready_report()
    assert report["ready"] is True and report["exporting"] is None and report["dialog"] is None
    assert "cannot be read" in b._error_text(_raises(b.check_expected_project, "A"))


def _raises(fn, *args):
    try:
        fn(*args)
    except Exception as e:
        return e
    raise AssertionError("did not raise")


@pytest.mark.parametrize("name, arguments, read_only", [
    ("fl_call", {"module": "transport", "function": "getSongPos"}, True),
    ("fl_call", {"module": "channels", "function": "isChannelMuted"}, True),
    ("fl_call", {"module": "mixer", "function": "trackCount"}, True),
    ("fl_call", {"module": "patterns", "function": "patternNumber"}, True),
    ("fl_call", {"module": "transport", "function": "stop"}, True),
    ("fl_call", {"module": "mixer", "function": "stop"}, False),
    ("fl_call", {"module": "mixer", "function": "setTrackVolume"}, False),
    ("fl_dialog", {}, True),
    ("fl_dialog", {"answer": "ok"}, False),
    ("fl_organise", {"dry_run": True}, True),
    ("fl_organise", {}, False),
    ("fl_reference_build", {}, True),
    ("fl_reference_build", {"job": "j1"}, False),
    ("fl_reference_build", {"job": "j1", "action": "status"}, True),
    ("fl_reference_compare", {"job": "j1"}, False),
    ("fl_reference_compare", {"action": "cancel"}, True),
    ("fl_serum_sound_check", {}, False),
    ("fl_serum_sound_check", {"action": "status"}, True),
    ("fl_reference_verify", {}, True),
    ("fl_reference_verify", {"job": "j1"}, False),
    ("fl_reference_verify", {"action": "settings"}, True),
    ("fl_vocal_mix", {"action": "plan"}, True),
    ("fl_vocal_mix", {}, False),
    ("fl_export", {"action": "status"}, True),
    ("fl_export", {}, False),
    ("fl_generate_vocals", {"action": "cancel"}, True),
    ("fl_generate_vocals", {}, False),
    ("fl_write_notes", {}, False),
    ("fl_ready_probe", {}, False),
])
def test_read_only_calls(bridge, name, arguments, read_only):
    assert bridge._is_read_only(name, arguments) is read_only


@pytest.mark.parametrize("name, flag, read_only", [
    ("fx_presets_list", None, True),
    ("fx_eq_state", None, True),
    ("fx_eq_set_list", None, False),
    ("fx_render_notes", None, False),
    ("fx_apply", None, False),
    ("fx_apply", True, True),
    ("fx_band_list", False, False),
])
def test_read_only_rule_for_extension_tools(bridge, name, flag, read_only):
    bridge.TOOLS[name] = (lambda a: None, "an extension tool", {}, [])
    if flag is True:
        bridge._EXT_READ_ONLY.add(name)
    elif flag is False:
        bridge._EXT_MUTATING.add(name)
    assert bridge._is_read_only(name, {}) is read_only
    # The name rule is for extension tools only: the same name unregistered changes FL.
    del bridge.TOOLS[name]
    bridge._EXT_READ_ONLY.discard(name)
    assert bridge._is_read_only(name, {}) is False
