import json

import pytest

import _plugin_database
from test_rules import write


@pytest.fixture
def database(bridge, native):
    native.fl_shared = native.root
    _plugin_database.write_database(native.root)
    return native


def test_the_ini_becomes_the_catalog(bridge):
    entries = bridge.parse_plugins_ini(_plugin_database.plugins_ini())
    rows = {(e["kind"], e["entry"]): e for e in entries}
    assert len(entries) == len(_plugin_database.PLUGINS)
    cases = [
        (("effect", "VST3/Pro-C 2"), "Pro-C 2", "FabFilter", "Dynamics"),
        (("effect", "VST/Pro-C 2"), "Pro-C 2", "", "Dynamics"),
        (("effect", "VST3/Pro-Q 3"), "Pro-Q 3", "FabFilter", "EQ"),
        (("generator", "VST3/Pro-Q 3"), "Pro-Q 3", "FabFilter", "EQ"),
        (("generator", "VST3/Serum 2"), "Serum 2", "Xfer Records", "Synth"),
        (("effect", "Fruity/Fruity Limiter"), "Fruity Limiter", "Image-Line", "Dynamics"),
    ]
    for key, name, vendor, category in cases:
        e = rows[key]
        assert (e["name"], e["vendor"], e["category"]) == (name, vendor, category), key
        assert e["format"] == key[1].split("/")[0]


def test_ini_parsing_rules(bridge):
    text = ("\ufeff[Effects\\VST3\\Sub\\Deep One]\nps_name=Deep One\nps_name=Second\n"
            "ps_file_filename_0=C:/Program Files/Common Files/VST3/Acme/Deep.vst3\n\n"
            "[Generators/CLAP/Synthy]\nps_file_vendorname_2=Beta\n"
            "[Effects\\VST]\nps_name=too short\n[Presets\\VST\\X]\nps_name=X\n"
            "[Effects\\VST\\Loose]\nps_file_filename_0=D:\\VstPlugins\\Loose.dll\n")
    entries = bridge.parse_plugins_ini(text)
    assert entries == [
        {"name": "Deep One", "kind": "effect", "format": "VST3", "vendor": "Acme", "category": "",
         "entry": "VST3/Sub/Deep One", "file": "C:/Program Files/Common Files/VST3/Acme/Deep.vst3"},
        {"name": "Synthy", "kind": "generator", "format": "CLAP", "vendor": "Beta", "category": "",
         "entry": "CLAP/Synthy", "file": ""},
        {"name": "Loose", "kind": "effect", "format": "VST", "vendor": "", "category": "",
         "entry": "VST/Loose", "file": "D:\\VstPlugins\\Loose.dll"}]


def test_without_fl_paths_the_catalog_reports_its_error(bridge):
    assert bridge.plugin_catalog() == []
    reply = bridge.cmd_plugins({})
    assert reply["count"] == 0 and reply["source"] == "folders"
    assert reply["error"].startswith("plugin database not readable (")
    # With no catalog, stock plugins are still picked and loaded by name.
    assert reply["roles"]["comp"]["plugin"] == "Fruity Compressor"


def test_vst3_wins_over_vst_and_stock_loads_by_name(bridge, database):
    row = bridge.pick_info("comp")
    # Pro-C 2 needs the FabFilter extension's tool, which is not loaded.
    assert row["plugin"] == "Fruity Compressor" and row["load"] == "Fruity Compressor"
    bridge.TOOLS["fl_fabfilter_set"] = bridge.TOOLS["fl_ping"]
    row = bridge.pick_info("comp")
    assert (row["plugin"], row["load"], row["format"], row["vendor"]) == (
        "Pro-C 2", "VST3/Pro-C 2", "VST3", "FabFilter")
    assert row["reason"] == "installed; PlivetFL's first choice for comp"
    # A FabFilter plugin listed as generator too is found as the effect.
    bridge.TOOLS["fl_fabfilter_set_raw"] = bridge.TOOLS["fl_ping"]
    eq = bridge.pick_info("eq")
    assert eq["entry"] == "VST3/Pro-Q 3" and eq["kind"] == "effect"


def test_the_profile_asks_for_a_plugin_it_cannot_set(bridge, database):
    write(database, {"plugins": {"comp": "Pro-C 2"}}, "profile.json")
    bridge.reload_rules()
    entry, adapter, reason = bridge.pick_plugin("comp")
    assert entry["plugin"] == "Fruity Compressor" and adapter == "fruity_comp"
    assert reason == (
        "FL's own plugin (skipped: Pro-C 2 (its adapter needs fl_fabfilter_set (the extension is "
        "not loaded))); profile plugins.comp = 'Pro-C 2': its adapter needs fl_fabfilter_set (the "
        "extension is not loaded): picked automatically")


def test_needs_and_roles_without_candidates(bridge, database):
    bridge.TOOLS["fl_fabfilter_set"] = bridge.TOOLS["fl_ping"]
    assert bridge.pick_info("comp")["plugin"] == "Pro-C 2"
    instant = bridge.pick_info("comp", "instant")
    assert instant["plugin"] == "Fruity Compressor" and instant["reason"] == (
        "FL's own plugin (skipped: Pro-C 2 (its adapter cannot apply settings in one call))")
    deess = bridge.pick_info("deess")
    assert deess["plugin"] is None and deess["reason"] == (
        "FL has no de-esser: without one the vocal mix cuts the harsh band with a static EQ bell")
    synth = bridge.pick_info("synth")
    assert synth["plugin"] == "Serum 2" and synth["kind"] == "generator"
    assert synth["load"] == "VST3/Serum 2"
    with pytest.raises(ValueError, match="unknown plugin role 'pitch'"):
        bridge.pick_info("pitch")


def test_fl_plugins_filters(rpc, database):
    _, text = rpc.tool("fl_plugins", {"role": "comp"})
    reply = json.loads(text)
    assert reply["source"] == ".Plugins.ini" and "error" not in reply
    assert sorted(p["entry"] for p in reply["plugins"]) == [
        "Fruity/Fruity Compressor", "VST/Pro-C 2", "VST3/Pro-C 2"]
    assert list(reply["roles"]) == ["comp"]
    _, text = rpc.tool("fl_plugins", {"kind": "generator", "limit": 1})
    reply = json.loads(text)
    assert reply["count"] == 3 and reply["truncated"] is True
    for args, message in (({"role": "pitch"}, "role is one of eq, comp"),
                          ({"kind": "fx"}, "kind is effect or generator")):
        is_error, text = rpc.tool("fl_plugins", args)
        assert is_error and message in text


def test_extension_roles_are_checked(bridge):
    roles, errors = bridge.extension_roles({"roles": {
        "comp": [{"plugin": " Pro-C 2 ", "adapter": "proc", "aliases": ["", "FF C2"]},
                 {"plugin": "x"}],
        "pitch": [], "eq": "Pro-Q"}})
    assert roles == {"comp": [{"plugin": "Pro-C 2", "adapter": "proc", "aliases": ["FF C2"],
                               "vendor": ""}]}
    assert errors == [
        "roles.comp[1] needs plugin and adapter",
        "roles.pitch: unknown role (one of eq, comp, limiter, reverb, delay, deess, saturation, "
        "multiband, synth)",
        "roles.eq must be a list"]
    assert bridge.extension_roles({"roles": []})[1] == ["roles must be an object {role: [candidates]}"]


def test_the_profile_plugins_action(rpc, bridge, database):
    _, text = rpc.tool("fl_profile", {"action": "plugins"})
    reply = json.loads(text)
    assert reply["plugins"] == {} and reply["auto"]["limiter"]["plugin"] == "Fruity Limiter"
    write(database, {"plugins": {"comp": "FabFilter Pro-C 2", "reverb": "Valhalla Room"}},
          "profile.json")
    bridge.reload_rules()
    reply = json.loads(rpc.tool("fl_profile", {"action": "plugins"})[1])
    assert reply["plugins"] == {"comp": {"name": "FabFilter Pro-C 2", "installed": True},
                                "reverb": {"name": "Valhalla Room", "installed": False}}
    assert reply["missing"] == ["reverb"]
    assert reply["auto"]["reverb"]["warnings"] == [
        "profile plugins.reverb = 'Valhalla Room' is not installed (FL's plugin database): picked "
        "automatically"]


def test_the_index_matches_the_preset_files(bridge, database):
    import glob
    import os
    import _flp
    installed = os.path.join(_plugin_database.database_folder(database.root), "Installed")
    presets = {}
    for path in glob.glob(os.path.join(installed, "*", "*", "*.fst")):
        events = dict(_flp.events_of(open(path, "rb").read())[1])
        rel = os.path.relpath(path, installed)[:-4].replace(os.sep, "/")
        presets[rel] = events[201].decode("utf-16-le").rstrip("\0")
    with open(os.path.join(installed, ".Plugins.ini"), "rb") as f:
        entries = bridge.parse_plugins_ini(f.read().decode("utf-8"))
    indexed = {("Effects/" if e["kind"] == "effect" else "Generators/") + e["entry"]: e["name"]
               for e in entries}
    assert indexed == presets


def test_profile_plugins_without_a_database(rpc, bridge, native):
    write(native, {"plugins": {"comp": "Pro-C 2"}}, "profile.json")
    bridge.reload_rules()
    reply = json.loads(rpc.tool("fl_profile", {"action": "plugins"})[1])
    assert reply["plugins"] == {"comp": {"name": "Pro-C 2", "installed": None}}
    assert reply["note"] == ("plugin database not readable here: fl_paths is not available in "
                             "this build yet")
    assert reply["missing"] == []


def test_profile_plugins_from_the_preset_files_without_an_index(rpc, bridge, database):
    import os
    os.remove(os.path.join(_plugin_database.database_folder(database.root), "Installed",
                           ".Plugins.ini"))
    write(database, {"plugins": {"comp": "Pro-C 2", "eq": "Pro-Q 9"}}, "profile.json")
    bridge.reload_rules()
    reply = json.loads(rpc.tool("fl_profile", {"action": "plugins"})[1])
    assert reply["plugins"] == {"comp": {"name": "Pro-C 2", "installed": True},
                                "eq": {"name": "Pro-Q 9", "installed": False}}
    assert reply["missing"] == ["eq"]
