import json
import os

import pytest

from test_rules import active, override, read, write


def tool(rpc, **args):
    is_error, text = rpc.tool("fl_profile", args)
    return is_error, (text if is_error else json.loads(text))


def test_template_is_every_field_empty(bridge):
    template = bridge._builtin_json("profile.template.json")
    assert set(template) == set(bridge.PROFILE_FIELDS)
    assert bridge.validate_profile(template) == []
    assert template["colors"]["bass"] == "#8A4FE0" and template["colors"]["bus_darken"] == 0.4
    assert template["workflow"] == {"samples": "playlist", "drums": "playlist_clips",
                                    "patterns": "per_part", "arrange": "playlist_tracks_per_layer"}
    assert set(template["plugins"]) == set(bridge.PROFILE_PLUGIN_ROLES)
    assert bridge._profile_section() == ""


PROFILE_CASES = [
    ([], "a profile is a JSON object"),
    ({"colour": 1}, "unknown field 'colour'"),
    ({"format": "x"}, "format must be 'plivetfl-profile'"),
    ({"name": "x" * 81}, "name must be text up to 80 characters"),
    ({"genres": "trap"}, "genres must be a list of texts"),
    ({"mix": []}, "mix must be an object"),
    ({"mix": {"loud": 1}}, "mix: unknown field 'loud'"),
    ({"mix": {"fx_offset_db": 3}}, "mix.fx_offset_db must be a number in -40..0"),
    ({"mix": {"span_bass_limit_db": True}}, "mix.span_bass_limit_db must be a number in -60..0"),
    ({"mix": {"bass_register_hz": [100, 50]}},
     "mix.bass_register_hz must be [low, high] in Hz (20..2000)"),
    ({"mix": {"width": [1]}}, "mix.width must be text or a number"),
    ({"tricks": {}}, "tricks must be a list of {what, how}"),
    ({"tricks": [{"what": "x"}]}, "tricks[0] must be {'what': text, 'how': text}"),
    ({"guidance": [{}] * 41},
     "guidance must be a list of up to 40 entries {text, topic?, tools?, replaces?}"),
    ({"guidance": [{"text": " "}]}, "guidance[0]: text is required (up to 300 characters)"),
    ({"guidance": [{"text": "t", "replaces": "mix.clipping"}]},
     "guidance[0]: rule mix.clipping is a fact (how FL or a plugin behaves) and cannot be "
     "replaced by a profile; only style rules can (to switch a fact off anyway: fl_rules "
     "action=disable)"),
    ({"rules_set": "../x"}, "rules_set must be the name of a saved rule set (letters, digits, "
     "space . _ -, max 64)"),
    ({"loudness_target_lufs": 3}, "loudness_target_lufs must be a number in -30..0"),
    ({"colors": {"bus_darken": 1}}, "colors.bus_darken must be 0..0.9"),
    ({"colors": {"kick": "red"}}, "colors.kick must be '#RRGGBB'"),
    ({"workflow": {"drums": "piano_roll"}},
     "workflow.drums must be one of playlist_clips, channel_rack"),
]


@pytest.mark.parametrize("doc, message", PROFILE_CASES)
def test_profile_validation_messages(bridge, doc, message):
    assert bridge.validate_profile(doc) == [message]


def test_guidance_entry_messages(bridge):
    strict = [
        ({"text": "t", "tools": ["fl_nope"]}, "entry: unknown tool(s) fl_nope"),
        ({"text": "t", "replaces": "no.such"},
         "entry: no rule 'no.such' (fl_rules action=get lists the rule ids)"),
        ({"text": "t", "replaces": "Not An Id"},
         "entry: replaces must be a rule id like 'bass.sub_layer'"),
        ({"text": "t", "mood": 1},
         "entry: unknown field 'mood' (allowed: text, topic, tools, replaces)"),
        ("text", "entry must be an object {text, topic?, tools?, replaces?}"),
    ]
    for entry, message in strict:
        assert bridge.validate_guidance_entry(entry, "entry", strict=True) == [message]
    assert bridge.validate_guidance_entry({"text": "t", "tools": ["fl_nope"]}, "entry") == []


def test_a_profile_with_an_unknown_field_is_ignored_whole(bridge, native):
    write(native, {"name": "Mo", "loudness_target_lufs": -9, "mood": "dark"}, "profile.json")
    bridge.reload_rules()
    assert bridge.profile()["source"] == "error: unknown field 'mood' (template used)"
    assert bridge.profile()["data"]["name"] is None
    assert active(bridge, "mix.loudness")["values"]["min_lufs"] == -16
    rows = [r.split("\t") for r in native.panels["rules"].split("\n")]
    assert ["profile", "active", "Profile: (empty)",
            "error: unknown field 'mood' (template used)", "active, 0 guidance, 0 replaced"] in rows


def test_profile_colours(bridge, native):
    assert bridge.profile_color("bass") == 0x8A4FE0
    assert "#%06X" % bridge.profile_color("bass", True) == "#522F86"
    write(native, {"colors": {"bass": "#FFFFFF", "bus_darken": 0.5}}, "profile.json")
    bridge.reload_rules()
    assert "#%06X" % bridge.profile_color("bass", bus=True) == "#7F7F7F"
    assert bridge.profile_color("nobody") is None


def test_set_and_guidance(rpc, bridge, native):
    assert tool(rpc, action="set", path="mix.fx_offset_db", value=-8)[1] == {
        "set": "mix.fx_offset_db", "value": -8}
    assert active(bridge, "fx.level")["values"]["warn_above_db"] == -6
    is_error, text = tool(rpc, action="set", path="name.first", value="x")
    assert is_error and text.endswith("invalid profile: name must be text up to 80 characters")
    tool(rpc, action="set", path="name", value="Mo")
    is_error, text = tool(rpc, action="set", path="name.first", value="x")
    assert is_error and text.endswith("name.first: name is not an object")
    assert tool(rpc, action="set")[1].endswith(
        "path is a field path like 'mix.fx_offset_db' or 'workflow.samples'")
    added = tool(rpc, action="guidance_add", text="No sub layers, my 808s carry it",
                 replaces="bass.sub_layer", tools=["fl_write_notes"])[1]
    assert added["added"]["replaces"] == "bass.sub_layer"
    assert active(bridge, "bass.sub_layer") is None
    again = tool(rpc, action="guidance_add", text="other", replaces="bass.sub_layer")
    assert again[0] and again[1].endswith(
        "rule bass.sub_layer is already replaced by another guidance entry")
    fact = tool(rpc, action="guidance_add", text="t", replaces="mix.clipping")
    assert fact[0] and "rule mix.clipping is a fact" in fact[1]
    listed = tool(rpc, action="guidance_list")[1]
    assert listed["replaces"] == ["bass.sub_layer"] and listed["unknown_replaces"] is None
    assert listed["guidance"][0]["index"] == 0
    removed = tool(rpc, action="guidance_remove", replaces="bass.sub_layer")[1]
    assert removed["guidance"] == [] and active(bridge, "bass.sub_layer") is not None
    is_error, text = tool(rpc, action="guidance_remove", index=3)
    assert is_error and "guidance_remove needs index (0..-1)" in text
    saved = read(native, "profile.json")
    assert saved["mix"] == {"fx_offset_db": -8} and saved["guidance"] == []


def test_forty_guidance_entries_at_most(rpc, native, bridge):
    write(native, {"guidance": [{"text": "tip %d" % i} for i in range(40)]}, "profile.json")
    bridge.reload_rules()
    is_error, text = tool(rpc, action="guidance_add", text="one more")
    assert is_error and text.endswith("at most 40 guidance entries")


def test_named_profiles_pass_the_name_guard(rpc, native, bridge):
    victim = write(native, {"keep": True}, "settings", "verify.json")
    write(native, {"name": "../../settings/verify"}, "profile.json")
    bridge.reload_rules()
    for args in ({"action": "reset", "name": "../settings/verify"},
                 {"action": "use", "name": ".."},
                 {"action": "export", "name": "a/b"},
                 {"action": "open", "name": "..\\x"},
                 {"action": "save"}):
        is_error, text = tool(rpc, **args)
        assert is_error and "name must be letters, digits, space . _ - (max 64)" in text, args
    assert os.path.exists(victim)
    assert not os.path.exists(native.user_file("profiles"))


def test_saved_profiles(rpc, native, bridge):
    tool(rpc, action="set", path="name", value="Mo Beats")
    assert tool(rpc, action="save")[1] == {"saved": native.user_file("profiles", "Mo Beats.json")}
    assert tool(rpc, action="list")[1] == {"profiles": ["Mo Beats"], "active": "Mo Beats"}
    tool(rpc, action="reset")
    assert bridge.profile()["source"] == "template (empty)"
    used = tool(rpc, action="use", name="Mo Beats")[1]
    assert used["active"] == "Mo Beats" and bridge.profile()["data"]["name"] == "Mo Beats"
    assert tool(rpc, action="use", name="Nobody")[1].endswith(
        "no profile at " + native.user_file("profiles", "Nobody.json"))
    opened = tool(rpc, action="open", name="Fresh")[1]["opened"]
    assert native.opened == [opened] and read(native, "profiles", "Fresh.json")["format"] == \
        "plivetfl-profile"


def test_edits_on_a_profile_in_error_are_refused(rpc, native, bridge):
    path = write(native, '{"name": "Mo", "guidance": [', "profile.json")
    bridge.reload_rules()
    for args in ({"action": "set", "path": "name", "value": "x"},
                 {"action": "guidance_add", "text": "tip"},
                 {"action": "guidance_remove", "index": 0}):
        is_error, text = tool(rpc, **args)
        assert is_error and path in text and "is not valid JSON" in text, text
    assert open(path).read() == '{"name": "Mo", "guidance": ['
    write(native, {"name": "Other"}, "profiles", "Other.json")
    assert not tool(rpc, action="use", name="Other")[0]
    assert read(native, "profile.json") == {"name": "Other"}


def save_set(native, name, rules):
    write(native, {"format": "plivetfl-ruleset", "schema": 2, "name": name,
                   "scopes": {"core": rules}}, "rules", "sets", name + ".json")


def test_producer_switch_a_b_none(rpc, native, bridge):
    override(native, [{"id": "mix.highs_wide", "disabled": True}])     # the user's own
    save_set(native, "a", [{"id": "mix.loudness", "values": {"max_lufs": -8}}])
    save_set(native, "b", [{"id": "mix.low_mono", "disabled": True}])
    bridge.reload_rules()
    result = tool(rpc, action="set", path="rules_set", value="a")[1]
    assert result["rules"]["rules_set"] == "a" and result["rules"]["previous"] is None
    assert read(native, "settings", "rules_base.json")["scopes"] == {
        "core": [{"id": "mix.highs_wide", "disabled": True}]}
    assert active(bridge, "mix.highs_wide") is not None
    # A change made for producer A stays with A.
    rpc.tool("fl_rules", {"action": "disable", "rule_id": "mix.span_bass"})
    result = tool(rpc, action="set", path="rules_set", value="b")[1]["rules"]
    assert result["saved_back"] == "a" and result["previous"] == "a"
    assert {r["id"] for r in read(native, "rules", "sets", "a.json")["scopes"]["core"]} == {
        "mix.loudness", "mix.span_bass"}
    assert active(bridge, "mix.low_mono") is None and active(bridge, "mix.span_bass") is not None
    result = tool(rpc, action="set", path="rules_set", value="")[1]["rules"]
    assert result["restored"] == "your own rules"
    assert active(bridge, "mix.highs_wide") is None and active(bridge, "mix.low_mono") is not None
    assert not os.path.exists(native.user_file("settings", "rules_base.json"))
    assert read(native, "settings", "producer_rules.json") == {"rules_set": None}
    missing = tool(rpc, action="set", path="rules_set", value="c")
    assert missing[0] and "the profile's rules_set 'c' is not a saved rule set" in missing[1]


def test_kept_own_rules_survive_an_unreadable_producer_record(rpc, native, bridge):
    override(native, [{"id": "mix.highs_wide", "disabled": True}])
    save_set(native, "a", [{"id": "mix.loudness", "values": {"max_lufs": -8}}])
    bridge.reload_rules()
    tool(rpc, action="set", path="rules_set", value="a")
    kept = read(native, "settings", "rules_base.json")
    write(native, "{broken", "settings", "producer_rules.json")
    bridge.sync_producer_rules()
    assert read(native, "settings", "rules_base.json") == kept


def test_export_and_import_a_profile(rpc, native, bridge, tmp_path):
    tool(rpc, action="set", path="name", value="Mo")
    tool(rpc, action="set", path="genres", value=["house"])
    target = str(tmp_path / "mo.json")
    assert tool(rpc, action="export", path=target)[1] == {"exported": target}
    assert json.load(open(target)) == {"format": "plivetfl-profile", "schema": 1, "name": "Mo",
                                       "genres": ["house"]}
    with open(str(tmp_path / "other.json"), "w") as f:
        json.dump({"name": "Other", "loudness_target_lufs": -10}, f)
    merged = tool(rpc, action="import", path=str(tmp_path / "other.json"))[1]
    assert merged["note"] == "the profile shapes the instructions of new MCP sessions"
    user = read(native, "profile.json")
    assert (user["name"], user["genres"], user["loudness_target_lufs"]) == ("Other", ["house"], -10)
    tool(rpc, action="import", path=target, mode="replace")
    assert read(native, "profile.json").get("loudness_target_lufs") is None
    is_error, text = tool(rpc, action="export", path="mo.json")
    assert is_error and text.endswith("path must be an absolute path of a .json file")
