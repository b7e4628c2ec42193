import json
import os
import re

import pytest

CORE_IDS = [
    "workflow.idle_only", "workflow.check_project", "workflow.verify_mix", "workflow.adjustable",
    "workflow.reference", "drums.clips_choke", "patterns.length_steps", "bass.register",
    "bass.sub_layer", "sidechain.after_comp", "fx.level", "fx.placement", "vocals.space",
    "mix.span_bass", "mix.sub_present", "mix.not_too_low", "mix.clipping", "mix.loudness",
    "mix.low_mono", "mix.highs_wide", "mix.insert_clipping", "mix.analyzer", "mix.insert_roles"]


def write(native, obj, *parts):
    path = native.user_file(*parts)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(obj if isinstance(obj, str) else json.dumps(obj))
    return path


def read(native, *parts):
    with open(native.user_file(*parts), encoding="utf-8") as f:
        return json.load(f)


def override(native, rules, scope="core"):
    return write(native, {"format": "plivetfl-rules", "schema": 2, "scope": scope, "rules": rules},
                 "rules", scope + ".json")


def active(bridge, rid, scope="core"):
    return bridge.rule(scope, rid)


# --- the built-in rules ------------------------------------------------------

def test_built_in_rules_are_the_core_document(bridge):
    doc = bridge._builtin_json("production_rules.json")
    assert {k: doc[k] for k in ("format", "schema", "scope", "title")} == {
        "format": "plivetfl-rules", "schema": 2, "scope": "core",
        "title": "PlivetFL production rules"}
    assert [r["id"] for r in doc["rules"]] == CORE_IDS
    assert bridge.validate_rules_doc(doc) == []
    assert bridge._RULE_DEFAULTS["core"]["error"] is None
    for r in doc["rules"]:
        assert r["topic"] == r["id"].split(".")[0], r["id"]
        assert set(r["tools"]) <= set(bridge.TOOLS), r["id"]
        for key in ("short", "text"):
            for name in re.findall(r"{(\w+)}", r[key]):
                assert name in r.get("values", {}), (r["id"], name)
    styles = {r["id"] for r in doc["rules"] if r["kind"] == "style"}
    assert {"mix.span_bass", "fx.level", "bass.register", "mix.loudness"} <= styles


def test_built_in_check_values(bridge):
    want = {
        "mix.span_bass": ("band_max", {"band": "bass", "max_db": -30}),
        "mix.sub_present": ("sub_present", {"band": "low", "min_db": -50, "bass_band": "bass",
                                            "bass_present_db": -60, "severity": "error"}),
        "mix.not_too_low": ("band_relative", {"band": "sub", "ref": "low", "max_rel_db": -3}),
        "mix.clipping": ("clipping", {"max_peak_db": -0.1}),
        "mix.loudness": ("loudness", {"min_lufs": -16, "max_lufs": -4}),
        "mix.low_mono": ("stereo_low", {"band": "low", "min_correlation": 0.8, "max_side_db": -12}),
        "mix.highs_wide": ("stereo_high", {"band": "high", "max_correlation": 0.95}),
        "mix.insert_clipping": ("insert_clipping", {"max_db": 0}),
        "fx.level": ("fx_inserts", {"offset_db": -12, "warn_above_db": -10, "low_cut_hz": 250}),
    }
    for rid, (check, values) in want.items():
        r = active(bridge, rid)
        assert r["check"] == check and r["values"] == values, rid
    analyzer = active(bridge, "mix.analyzer")["values"]
    assert analyzer["sub"] == [20, 45] and analyzer["high"] == [6000, 20000]
    assert analyzer["fft"] == 4096 and analyzer["slope_db_oct"] == 4.5
    assert active(bridge, "drums.clips_choke")["values"] == {
        "never_choke_types": ["fx", "vocal"], "choke_max_bars": 1, "hat_group": True}
    assert set(active(bridge, "fx.placement")["values"]) >= {
        "scales", "max_shift", "max_shift_loop", "max_shift_vocal", "min_key_confidence",
        "tonal_threshold"}


def test_empty_profile_instructions_keep_every_line(bridge):
    text = bridge.server_instructions()
    assert len(text) <= 1500
    assert text == bridge._render_instructions(bridge._instruction_lines())
    assert text.startswith("PlivetFL controls the running FL Studio. Full guide: "
                           "plivetfl://guide/production; rules: fl_rules; profile: fl_profile.")


# --- validation messages -------------------------------------------------------

RULE_CASES = [
    ("not an object", [], "rules[0]: must be an object"),
    ("bad id", {"id": "Bad Id", "text": "t"},
     "rules[0]: id must be lowercase letters, digits and . _ - (max 64), got 'Bad Id'"),
    ("unknown field", {"id": "a", "text": "t", "colour": 1},
     "rules[0]: unknown field 'colour' (allowed: check, disabled, id, instruction, kind, "
     "priority, short, text, tools, topic, values)"),
    ("wrong type", {"id": "a", "text": "t", "instruction": "yes"},
     "rules[0]: instruction must be true or false"),
    ("no text", {"id": "a"}, "rules[0]: text is required"),
    ("long short", {"id": "a", "text": "t", "short": "x" * 201},
     "rules[0]: short longer than 200 characters"),
    ("too many tools", {"id": "a", "text": "t", "tools": ["fl_ping"] * 31},
     "rules[0]: tools must be up to 30 tool names"),
    ("unknown check", {"id": "a", "text": "t", "check": "lufs"},
     "rules[0]: unknown check 'lufs' (known: band_max, band_relative, clipping, fx_inserts, "
     "insert_clipping, loudness, stereo_high, stereo_low, sub_present)"),
    ("bad kind", {"id": "a", "text": "t", "kind": "law"},
     "rules[0]: kind must be 'fact' (how FL or a plugin behaves) or 'style' (a producer's "
     "default taste), got 'law'"),
    ("priority", {"id": "a", "text": "t", "priority": 10}, "rules[0]: priority must be 0..9"),
    ("too many values", {"id": "a", "text": "t", "values": {"v%d" % i: i for i in range(41)}},
     "rules[0]: at most 40 values"),
    ("long value name", {"id": "a", "text": "t", "values": {"x" * 41: 1}},
     "rules[0]: value names are short texts"),
    ("long list", {"id": "a", "text": "t", "values": {"l": list(range(65))}},
     "rules[0]: values.l has more than 64 items"),
    ("long text value", {"id": "a", "text": "t", "values": {"s": "x" * 301}},
     "rules[0]: values.s: text longer than 300 characters"),
    ("number out of range", {"id": "a", "text": "t", "values": {"n": 2e6}},
     "rules[0]: values.n: number 2000000.0 out of range -1000000.0..1000000.0"),
    ("nan", {"id": "a", "text": "t", "values": {"n": float("nan")}},
     "rules[0]: values.n: number nan out of range -1000000.0..1000000.0"),
    ("object value", {"id": "a", "text": "t", "values": {"o": {"x": 1}}},
     "rules[0]: values.o: must be a number, text or true/false"),
]


@pytest.mark.parametrize("label, rule, message", RULE_CASES, ids=[c[0] for c in RULE_CASES])
def test_rule_validation_messages(bridge, label, rule, message):
    errors = bridge.validate_rules_doc({"format": "plivetfl-rules", "rules": [rule]})
    assert errors == [message]


DOC_CASES = [
    ([], ["a rules file is a JSON object with a 'rules' list"]),
    ({"rules": [], "colour": 1}, ["unknown top-level field 'colour'"]),
    ({"format": "other", "rules": []}, ["format must be 'plivetfl-rules'"]),
    ({"schema": 3, "rules": []}, ["schema 3 is newer than this bridge (2)"]),
    ({"rules": {}}, ["rules must be a list of up to 500 rules"]),
    ({"rules": [{"id": "a", "text": "t"}] * 501}, ["rules must be a list of up to 500 rules"]),
    ({"rules": [{"id": "a", "text": "t"}, {"id": "a", "text": "u"}]}, ["rule a: duplicate id"]),
]


@pytest.mark.parametrize("doc, errors", DOC_CASES)
def test_document_validation_messages(bridge, doc, errors):
    assert bridge.validate_rules_doc(doc) == errors


def test_partial_documents_need_no_text_for_known_ids(bridge):
    doc = {"rules": [{"id": "mix.loudness", "values": {"min_lufs": -12}}]}
    assert bridge.validate_rules_doc(doc, bridge._known_ids("core")) == []
    assert bridge.validate_rules_doc(doc) == ["rules[0]: text is required"]


def test_rule_set_messages(bridge):
    assert bridge.validate_ruleset({"format": "x"})[1] == [
        "not a PlivetFL rule set (format 'plivetfl-ruleset')"]
    assert bridge.validate_ruleset({"format": "plivetfl-ruleset", "scopes": []})[1] == [
        "scopes must be an object: scope -> rules"]
    assert bridge.validate_ruleset({"format": "plivetfl-ruleset",
                                    "scopes": {"core": [{"id": "new.one"}]}})[1] == [
        "core: rules[0]: text is required"]


def test_rule_text_fills_known_placeholders_only(bridge):
    cases = [
        ({"text": "cut below {floor_hz} Hz", "values": {"floor_hz": 30}}, "cut below 30 Hz"),
        ({"text": "cut below {floor_hz} Hz"}, "cut below {floor_hz} Hz"),
        ({"text": "a {b} and {c}", "values": {"b": 1}}, "a 1 and {c}"),
        ({"text": "broken {", "values": {"b": 1}}, "broken {"),
        ({"text": "long", "short": "s {b}", "values": {"b": 2}}, "long"),
    ]
    for rule, text in cases:
        assert bridge.rule_text(rule) == text
    assert bridge.rule_text(cases[-1][0], short=True) == "s 2"


# --- precedence -------------------------------------------------------------------

def test_precedence_fact_profile_override_default(bridge, native):
    override(native, [
        {"id": "mix.loudness", "values": {"min_lufs": -20, "max_lufs": -2}},
        {"id": "mix.clipping", "kind": "style", "values": {"max_peak_db": -1}},
        {"id": "mix.span_bass", "values": {"max_db": -25}},
    ])
    write(native, {"loudness_target_lufs": -9, "mix": {"span_bass_limit_db": -33}}, "profile.json")
    bridge.reload_rules()
    loud = active(bridge, "mix.loudness")
    # The profile wins over the user's override of a style rule ...
    assert (loud["values"]["min_lufs"], loud["values"]["max_lufs"]) == (-12, -6)
    assert loud["values"]["target_lufs"] == -9
    assert active(bridge, "mix.span_bass")["values"]["max_db"] == -33
    # ... an override still changes a fact's values, but never its kind.
    clip = active(bridge, "mix.clipping")
    assert clip["kind"] == "fact" and clip["values"]["max_peak_db"] == -1
    assert clip["_origin"] == "changed"
    # Without either, the default holds.
    assert active(bridge, "mix.low_mono")["values"]["min_correlation"] == 0.8


def test_profile_numbers_skip_facts(bridge, native):
    override(native, [{"id": "new.fact", "kind": "fact", "text": "a fact"}])
    bridge._RULE_DEFAULTS["core"]["rules"] = [
        dict(r, kind="fact") if r["id"] == "mix.loudness" else r
        for r in bridge._RULE_DEFAULTS["core"]["rules"]]
    write(native, {"loudness_target_lufs": -9}, "profile.json")
    bridge.reload_rules()
    assert active(bridge, "mix.loudness")["values"] == {"min_lufs": -16, "max_lufs": -4}


def test_invalid_override_uses_the_defaults_and_names_the_error(bridge, native):
    override(native, [{"id": "mix.loudness", "values": {"min_lufs": -12}},
                      {"id": "mine.unknown", "values": {"x": 1}}])
    bridge.reload_rules()
    source = bridge._RULE_USER["core"]["source"]
    assert source == "error: rules[1]: text is required (defaults used)"
    assert active(bridge, "mix.loudness")["values"]["min_lufs"] == -16
    write(native, "{not json", "rules", "core.json")
    bridge.reload_rules()
    assert bridge._RULE_USER["core"]["source"].startswith("error: ")
    assert "core.json is not valid JSON" in bridge._RULE_USER["core"]["source"]


def test_loudness_target_through_the_tools(rpc, bridge):
    is_error, _ = rpc.tool("fl_profile", {"action": "set", "path": "loudness_target_lufs",
                                          "value": -9})
    assert not is_error
    _, text = rpc.tool("fl_rules", {"action": "get", "scope": "core"})
    rules = {r["id"]: r for r in json.loads(text)["scopes"]["core"]["rules"]}
    assert rules["mix.loudness"]["values"]["min_lufs"] == -12
    assert rules["mix.loudness"]["values"]["max_lufs"] == -6
    is_error, _ = rpc.tool("fl_genres", {"action": "use", "id": "trap"})
    assert not is_error
    values = active(bridge, "mix.loudness")["values"]
    assert (values["min_lufs"], values["max_lufs"]) == (-12, -6)
    # The genre's own rules are in the override underneath.
    assert active(bridge, "bass.register")["values"]["low_hz"] == 35


# --- editing ------------------------------------------------------------------------

def test_edits_through_fl_rules(rpc, bridge, native):
    cases = [
        ({"action": "disable", "rule_id": "mix.highs_wide"}, False, None),
        ({"action": "set", "rule": {"id": "mix.loudness", "values": {"max_lufs": -5}}}, False, None),
        ({"action": "add", "rule": {"id": "my.rule", "text": "keep it {n}", "values": {"n": 1}}},
         False, None),
        ({"action": "set", "rule": {"id": "mix.clipping", "kind": "style"}}, True,
         "rule mix.clipping is a built-in fact: its kind cannot be changed (switch it off with "
         "action=disable, or add your own rule)"),
        ({"action": "add", "rule": {"id": "other.rule"}}, True, "rule other.rule: text is required"),
        ({"action": "disable", "rule_id": "no.such"}, True, "scope core has no rule 'no.such'"),
        ({"action": "add", "scope": "nope", "rule": {"id": "a", "text": "t"}}, True,
         "unknown rule scope 'nope' (scopes: core)"),
        ({"action": "frobnicate"}, True, "action must be get, set, add, disable, enable, reset, "
         "export, import, list, use, save_set, reload or status"),
    ]
    for args, failing, message in cases:
        is_error, text = rpc.tool("fl_rules", args)
        assert is_error == failing, (args, text)
        if message:
            assert text.endswith(message), text
    saved = {r["id"]: r for r in read(native, "rules", "core.json")["rules"]}
    assert saved["mix.highs_wide"] == {"id": "mix.highs_wide", "disabled": True}
    assert saved["mix.loudness"]["values"] == {"max_lufs": -5}
    assert active(bridge, "mix.highs_wide") is None
    assert active(bridge, "my.rule")["_origin"] == "added"
    assert active(bridge, "mix.loudness")["values"] == {"min_lufs": -16, "max_lufs": -5}
    rpc.tool("fl_rules", {"action": "reset"})
    assert not os.path.exists(native.user_file("rules", "core.json"))


def test_an_edit_on_an_override_in_error_is_refused(rpc, bridge, native):
    path = write(native, '{"rules": [{"id": "mine", "tex": 1}', "rules", "core.json")
    bridge.reload_rules()
    for args in ({"action": "disable", "rule_id": "mix.highs_wide"},
                 {"action": "set", "rule": {"id": "mix.loudness", "values": {"max_lufs": -5}}},
                 {"action": "enable", "rule_id": "mix.highs_wide"}):
        is_error, text = rpc.tool("fl_rules", args)
        assert is_error and path in text and "is not valid JSON" in text, text
    with open(path) as f:
        assert f.read() == '{"rules": [{"id": "mine", "tex": 1}'
    # Reset still replaces it.
    assert not rpc.tool("fl_rules", {"action": "reset"})[0]
    assert not os.path.exists(path)


def test_export_and_import_of_rule_sets(rpc, bridge, native, tmp_path):
    rpc.tool("fl_rules", {"action": "disable", "rule_id": "mix.highs_wide"})
    target = str(tmp_path / "mine.json")
    is_error, text = rpc.tool("fl_rules", {"action": "export", "path": target})
    assert not is_error and json.loads(text) == {"exported": target, "scopes": ["core"]}
    exported = json.load(open(target))
    assert exported["format"] == "plivetfl-ruleset" and exported["name"] == "PlivetFL rules"
    assert exported["scopes"] == {"core": [{"id": "mix.highs_wide", "disabled": True}]}
    rpc.tool("fl_rules", {"action": "reset"})
    is_error, text = rpc.tool("fl_rules", {"action": "import", "path": target})
    assert json.loads(text) == {"applied": ["core"], "mode": "merge", "skipped_scopes": []}
    assert active(bridge, "mix.highs_wide") is None
    for args, message in ((dict(action="export", path="relative.json"),
                           "path must be an absolute path of a .json file"),
                          (dict(action="import", path=str(tmp_path / "none.json")),
                           "file not found")):
        is_error, text = rpc.tool("fl_rules", args)
        assert is_error and message in text


def test_replace_import_of_a_core_only_set_resets_extension_scopes(bridge, native):
    ext = {"format": "plivetfl-rules", "schema": 2, "scope": "fabfilter",
           "rules": [{"id": "ff.one", "kind": "fact", "text": "FabFilter fact"}]}
    assert bridge.register_extension_rules("fabfilter", "FabFilter", ext) is None
    override(native, [{"id": "ff.one", "disabled": True}], "fabfilter")
    bridge.reload_rules()
    assert bridge.rule("fabfilter", "ff.one") is None
    core_only = {"format": "plivetfl-ruleset", "schema": 2,
                 "scopes": {"core": [{"id": "mix.low_mono", "disabled": True}],
                            "missing_ext": [{"id": "m.one", "text": "t"}]}}
    merged = bridge.import_ruleset(core_only, "merge")
    assert merged["skipped_scopes"] == ["missing_ext"]
    assert bridge.rule("fabfilter", "ff.one") is None
    result = bridge.import_ruleset(core_only, "replace")
    assert result == {"applied": ["core"], "mode": "replace", "skipped_scopes": ["missing_ext"]}
    assert bridge.rule("fabfilter", "ff.one") is not None
    assert not os.path.exists(native.user_file("rules", "fabfilter.json"))
    assert bridge.rule("core", "mix.low_mono") is None
    with pytest.raises(ValueError, match="mode must be merge or replace"):
        bridge.import_ruleset(core_only, "overwrite")


def test_saved_sets_and_genre_sets(rpc, bridge, native):
    rpc.tool("fl_rules", {"action": "disable", "rule_id": "mix.highs_wide"})
    is_error, text = rpc.tool("fl_rules", {"action": "save_set", "name": "Club night"})
    assert not is_error
    rpc.tool("fl_rules", {"action": "reset"})
    is_error, text = rpc.tool("fl_rules", {"action": "use", "name": "Club night"})
    assert not is_error and json.loads(text)["set"] == "Club night"
    assert active(bridge, "mix.highs_wide") is None
    listed = json.loads(rpc.tool("fl_rules", {"action": "list"})[1])
    assert listed["sets"] == ["Club night"] and listed["genres"]["trap"]["tempo"] == [130, 170]
    for args, message in (
            ({"action": "use", "name": "../escape"},
             "name must be letters, digits, space . _ - (max 64), got '../escape'"),
            ({"action": "use", "name": "Nothing"}, "no rule set 'Nothing' (fl_rules action=list)"),
            ({"action": "reset", "kind": "set", "name": "genre:trap"},
             "genre:trap is a genre: Use it, Open it (its JSON) or Export it")):
        is_error, text = rpc.tool("fl_rules", args)
        assert is_error and text.endswith(message), text
    is_error, text = rpc.tool("fl_rules", {"action": "use", "name": "genre:house"})
    assert json.loads(text)["genre"] == "house" and bridge.active_genre() == "house"


def test_rules_forwards_profiles_and_opens_overrides(rpc, bridge, native):
    write(native, {"name": "Saved one"}, "profiles", "Saved one.json")
    _, text = rpc.tool("fl_rules", {"kind": "profile", "action": "use", "id": "Saved one"})
    assert json.loads(text)["active"] == "Saved one"
    assert bridge.profile()["data"]["name"] == "Saved one"
    _, text = rpc.tool("fl_rules", {"action": "open", "scope": "core"})
    path = json.loads(text)["opened"]
    assert native.opened == [path]
    doc = read(native, "rules", "core.json")
    assert doc["rules"] == [] and doc["note"].startswith("Your changes to the core rules: ")
    # An empty override changes nothing: the defaults stay in use.
    bridge.reload_rules()
    assert bridge._RULE_USER["core"]["source"] == "user override"
    assert active(bridge, "mix.highs_wide")["_origin"] == "default"


@pytest.mark.parametrize("text, error", [
    (None, "built-in rules missing"),
    ("{broken", "built-in rules unreadable: "),
    (json.dumps({"format": "plivetfl-rules", "rules": [{"id": "A"}, {"id": "b"}, {"id": "c"},
                                                         {"id": "d"}]}),
     "rules[0]: id must be lowercase letters, digits and . _ - (max 64), got 'A'; "
     "rules[1]: text is required; rules[2]: text is required"),
])
def test_broken_built_in_rules_leave_the_core_empty(bridge, native, monkeypatch, text, error):
    import plivetfl_native
    monkeypatch.setattr(plivetfl_native, "builtin_data", lambda name: text)
    bridge.load_core_rules()
    entry = bridge._RULE_DEFAULTS["core"]
    assert entry["rules"] == [] and entry["error"].startswith(error)
    assert bridge.scope_rules("core") == []
    row = native.panels["rules"].split("\n")[0].split("\t")
    assert row[3] == "error in built-in rules: " + entry["error"]
    assert bridge.server_instructions().startswith("PlivetFL controls the running FL Studio.")
