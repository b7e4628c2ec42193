"""Extensions over the fake native module: loading and registering, the
ExtensionAPI's members and refusals, rules and roles, and the version rule."""
import json
import os

import pytest

import _project

MARKER = '{"plivetfl_again": true}'
RULES = {"format": "plivetfl-rules", "schema": 2,
         "rules": [{"id": "ext.width", "kind": "style", "text": "Keep it {w} wide",
                    "values": {"w": 3}}]}


def put_extension(native, ext_id, source, manifest=None, files=None):
    folder = native.user_file("extensions", ext_id)
    os.makedirs(folder, exist_ok=True)
    doc = {"id": ext_id, "version": "1.0"} if manifest is None else manifest
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        f.write(doc if isinstance(doc, str) else json.dumps(doc))
    with open(os.path.join(folder, "extension.py"), "w") as f:
        f.write(source)
    for rel, data in (files or {}).items():
        path = os.path.join(folder, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w" if isinstance(data, str) else "wb") as f:
            f.write(data)
    return folder


# The extension keeps the API it was given, so a test can call its members.
KEEP_API = "API = []\ndef register(api):\n    API.append(api)\n"


def api_of(bridge, native, manifest=None, files=None, ext_id="probe"):
    put_extension(native, ext_id, KEEP_API, manifest, files)
    bridge.load_extensions()
    assert bridge.EXTENSIONS[ext_id]["error"] is None, bridge.EXTENSIONS[ext_id]
    import sys
    return sys.modules["plivetfl_ext_" + ext_id.replace("-", "_")].API[-1]


def test_tools_rules_and_versions_are_registered_and_dropped_again(bridge, native, rpc):
    put_extension(native, "my-ext", (
        "def register(api):\n"
        "    api.tool('my_echo_list', lambda a: {'echo': a.get('x'), 'w': api.rule_value('ext.width', 'w')},\n"
        "             'Echo.', {'x': {'type': 'string'}})\n"),
        {"id": "my-ext", "name": "My Ext", "version": "1.10"}, {"data/rules.json": json.dumps(RULES)})
    bridge.load_extensions()
    assert bridge.EXTENSIONS["my-ext"] == {
        "folder": native.user_file("extensions", "my-ext"), "error": None, "name": "My Ext",
        "version": "1.10", "rules": 1, "rules_error": None, "roles": {}, "roles_error": None,
        "tools": ["my_echo_list"]}
    assert "my_echo_list" in [t["name"] for t in rpc("tools/list")["result"]["tools"]]
    assert rpc.tool("my_echo_list", {"x": "hi"}) == (False, json.dumps({"echo": "hi", "w": 3}, indent=1))
    uris = [r["uri"] for r in rpc("resources/list")["result"]["resources"]]
    assert "plivetfl://rules/my-ext" in uris
    assert rpc.tool("fl_extensions")[1] == json.dumps(
        {"api_version": 1, "extensions": bridge.EXTENSIONS}, indent=1)

    import shutil
    shutil.rmtree(native.user_file("extensions", "my-ext"))
    bridge.load_extensions()
    assert bridge.EXTENSIONS == {} and "my_echo_list" not in bridge.TOOLS
    assert "my-ext" not in bridge.rule_scopes()


@pytest.mark.parametrize("source, manifest, error", [
    ("def register(api): api.tool('x_list', print, 'x')", {"api_version": 2},
     "needs extension API 2; this bridge has 1"),
    ("def register(api): api.tool('fl_ping', print, 'x')", {},
     "ValueError: tool 'fl_ping' belongs to the core"),
    ("raise KeyError('boom')", {}, "'boom'"),
    ("def register(api:\n", {}, "'(' was never closed (extension.py, line 1)"),
    ("x = 1\n", {}, "AttributeError: extension.py has no register(api)"),
    ("def register(api): pass", "{not json", None),
])
def test_a_broken_extension_carries_its_error_and_adds_no_tool(bridge, native, source, manifest, error):
    put_extension(native, "broken", source, manifest)
    put_extension(native, "fine", "def register(api): api.tool('fine_list', lambda a: 1, 'ok')")
    bridge.load_extensions()
    info = bridge.EXTENSIONS["broken"]
    if error is None:
        assert info["error"].startswith("JSONDecodeError: ")
    else:
        assert info["error"].replace(native.user_file("extensions", "broken") + os.sep, "") == error
    assert info["tools"] == [] and bridge.EXTENSIONS["fine"]["tools"] == ["fine_list"]


def test_a_raising_register_keeps_the_tools_it_added_and_loses_its_roles(bridge, native):
    put_extension(native, "half", (
        "def register(api):\n"
        "    api.tool('half_list', lambda a: 1, 'one')\n"
        "    raise RuntimeError('second failed')\n"),
        {"roles": {"eq": [{"plugin": "Pro-Q 4", "adapter": "fabfilter_proq"}]}})
    bridge.load_extensions()
    info = bridge.EXTENSIONS["half"]
    assert info["error"] == "RuntimeError: second failed" and info["tools"] == ["half_list"]
    assert info["roles"]["eq"][0]["plugin"] == "Pro-Q 4"
    put_extension(native, "whole", "def register(api): pass",
                  {"roles": {"eq": [{"plugin": "Pro-Q 3", "adapter": "fabfilter_proq"}]}})
    bridge.load_extensions()
    sources = [(source, c["plugin"]) for source, c in bridge._role_candidates("eq")]
    assert ("whole", "Pro-Q 3") in sources and "half" not in [s for s, _ in sources]


def test_module_names_that_coincide_do_not_share_a_module(bridge, native):
    put_extension(native, "my-ext", "def register(api): api.tool('a_list', lambda a: 'a', 'a')")
    put_extension(native, "my_ext", "def register(api): api.tool('b_list', lambda a: 'b', 'b')")
    bridge.load_extensions()
    assert bridge.EXTENSIONS["my-ext"]["tools"] == ["a_list"]
    assert bridge.EXTENSIONS["my_ext"]["error"] == "module name plivetfl_ext_my_ext is taken by my-ext"
    assert "b_list" not in bridge.TOOLS


def test_read_only_marking(bridge, native):
    put_extension(native, "serum", (
        "def register(api):\n"
        "    for name in ('fl_serum_presets', 'fl_serum_preset_load', 'fl_serum_recipes'):\n"
        "        api.tool(name, lambda a: 1, name)\n"
        "    api.tool('fl_serum_write_list', lambda a: 1, 'w')\n"
        "    api.tool('fl_serum_render', lambda a: 1, 'r', readonly=True)\n"
        "    api.tool('fl_serum_state', lambda a: 1, 's', readonly=False)\n"))
    bridge.load_extensions()
    ro = {name: bridge._is_read_only(name, {}) for name in bridge.EXTENSIONS["serum"]["tools"]}
    assert ro == {"fl_serum_presets": True, "fl_serum_preset_load": False, "fl_serum_recipes": True,
                  "fl_serum_write_list": False, "fl_serum_render": True, "fl_serum_state": False}


@pytest.mark.parametrize("path", ["../x", "C:/x", "/x", "a\\..\\b", "data/../../x"])
def test_read_text_stays_inside_the_folder(bridge, native, path):
    api = api_of(bridge, native, files={"data/notes.txt": b"\xef\xbb\xbfhello"})
    assert api.read_text("data\\notes.txt") == "hello"
    with pytest.raises(ValueError, match="^extension files are relative paths inside the extension folder$"):
        api.read_text(path)
    with pytest.raises(FileNotFoundError, match="data/none.txt"):
        api.read_text("data/none.txt")


def test_read_file_and_read_config(bridge, native, tmp_path):
    local = native.local
    os.makedirs(os.path.join(local, "Xfer"), exist_ok=True)
    with open(os.path.join(local, "Xfer", "cfg.json"), "wb") as f:
        f.write(b"\xef\xbb\xbf{\"a\": 1}")
    preset = tmp_path / "Lead.SerumPreset"
    preset.write_bytes(b"XferJson\x00")
    api = api_of(bridge, native, {"file_types": [".SerumPreset"], "config_files": {
        "cfg": "{localappdata}/Xfer/cfg.json", "docs": "{documents}/x.json",
        "up": "{localappdata}/../x.json", "odd": "{nowhere}/x.json", "gone": "{localappdata}/none.json"}})
    assert api.read_file(str(preset).upper().replace(str(tmp_path).upper(), str(tmp_path))) is None
    assert api.read_file(str(preset)) == b"XferJson\x00"
    with pytest.raises(PermissionError, match="^probe may only read .serumpreset$"):
        api.read_file(str(tmp_path / "a.wav"))
    assert api.read_config("cfg") == '{"a": 1}'
    # documents is unknown to the fake; a leftover placeholder, ".." or a missing file: none.
    assert [api.read_config(n) for n in ("docs", "up", "odd", "gone")] == [None] * 4
    with pytest.raises(PermissionError, match="^probe declares no config file 'other'$"):
        api.read_config("other")


def test_call_tool_runs_only_core_one_shot_tools(bridge, native):
    api = api_of(bridge, native)
    api.tool("probe_list", lambda a: 1, "p")
    assert api.call_tool("fl_ping", {})["bridge"] == bridge.BRIDGE_VERSION
    for name in ("fl_nope", "probe_list", "fl_transport"):
        with pytest.raises(ValueError, match="^'%s' is not a core tool an extension can call$" % name):
            api.call_tool(name, {})


@pytest.mark.parametrize("rules, count, error", [
    (None, 0, None),
    ("{broken", 0, "data/rules.json: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    (json.dumps({"format": "plivetfl-rules", "schema": 2, "rules": [{"id": "x"}]}), 0, "rules[0]"),
    (json.dumps(RULES), 1, None),
])
def test_an_extensions_rules_file(bridge, native, rules, count, error):
    files = {} if rules is None else {"data/rules.json": rules}
    api = api_of(bridge, native, files=files)
    info = bridge.EXTENSIONS["probe"]
    assert info["rules"] == count
    if error is None:
        assert info["rules_error"] is None
    else:
        assert info["rules_error"].startswith(error), info["rules_error"]
    assert ("probe" in bridge.rule_scopes()) == (rules is not None)
    assert [r["id"] for r in api.rules()] == (["ext.width"] if count else [])
    if count:
        assert "_origin" not in api.rules()[0]
        assert api.rule_value("ext.width", "w") == 3 and api.rule_value("ext.width", "h", 7) == 7


def test_a_stepped_extension_tool_keeps_its_state_and_aborts_cleanly(bridge, native, rpc):
    put_extension(native, "steps", (
        "ABORTED = []\n"
        "def register(api):\n"
        "    def run(a):\n"
        "        if not a.get('_continue'):\n"
        "            api.step['n'] = 0\n"
        "            api.on_step_abort(lambda: ABORTED.append(api.step.get('n')))\n"
        "        api.step['n'] += 1\n"
        "        return {'done': api.step['n'] >= 3, 'n': api.step['n']}\n"
        "    api.tool('steps_run', run, 'three steps', stepped=True)\n"))
    bridge.load_extensions()
    body = rpc.call_body("steps_run", {})
    assert rpc.raw(body) == MARKER and rpc.raw(body) == MARKER
    assert json.loads(json.loads(rpc.raw(body))["result"]["content"][0]["text"]) == {"done": True, "n": 3}
    import sys
    assert rpc.raw(body) == MARKER
    rpc.tool("fl_ping")  # another call gives the running job up
    assert sys.modules["plivetfl_ext_steps"].ABORTED == [1]


def test_plugin_target(bridge, native, project):
    api = api_of(bridge, native)
    _project.engine_set_slot(2, 4, "Pro-Q 4")
    assert api.plugin_target({"track": 2, "slot": 4}, ["x"]) == (2, 4)
    assert api.plugin_target({}, ["Pro-Q*"]) == (2, 4)
    with pytest.raises(ValueError, match="holds no plugin"):
        api.plugin_target({"track": 2, "slot": 5}, ["x"])
    with pytest.raises(ValueError, match="^none of Serum 9 is loaded; add one with fl_mixer_add_effect or "
                                         "fl_add_instrument$"):
        api.plugin_target({}, ["Serum 9"])


@pytest.mark.parametrize("a, b, lower", [
    ("1.9", "1.10", True), ("1.10", "1.9", False), ("2.0-beta", "2.0.0", False),
    ("2.0.0", "2.0-beta", False), ("1.0", "1.0.1", True), ("1.x", "1.0", False),
    ("1.0+7", "1.0.8", True), (None, "0.1", True),
])
def test_versions_compare_as_numbers(bridge, a, b, lower):
    assert bridge.version_lower(a, b) is lower


def test_extension_sources_come_from_the_users_settings(bridge, native, rpc):
    is_error, text = rpc.tool("fl_extension_install", {"id": "fabfilter"})
    assert is_error and text == "ValueError: no download location for 'fabfilter'; pass url"
    path = native.user_file("settings", "extension_sources.json")
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        json.dump({"fabfilter": "https://example.invalid/fabfilter.pflx"}, f)
    assert bridge.extension_sources() == {"fabfilter": "https://example.invalid/fabfilter.pflx"}


def test_without_the_native_module_loading_reports_the_error(bridge):
    import sys
    native = sys.modules.pop("plivetfl_native")
    try:
        assert "error" in bridge.load_extensions()
        assert bridge.EXTENSIONS == {}
    finally:
        sys.modules["plivetfl_native"] = native
