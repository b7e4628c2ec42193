import pytest

from test_rules import override, write

HEAD = ("PlivetFL controls the running FL Studio. Full guide: plivetfl://guide/production; "
        "rules: fl_rules; profile: fl_profile.")


def guidance(native, bridge, entries, **profile):
    write(native, dict(profile, guidance=entries), "profile.json")
    bridge.reload_rules()


def test_forty_long_guidance_entries_drop_before_the_facts(bridge, native):
    entries = [{"text": ("Tip %02d: " % i) + "always sidechain the pads to the kick " * 7}
               for i in range(40)]
    guidance(native, bridge, entries, name="Mo", loudness_target_lufs=-9)
    text = bridge.server_instructions()
    assert len(text) <= 1500 and text.startswith(HEAD + "\n")
    facts = [bridge.rule_text(r, True) for r in bridge.scope_rules("core")
             if r.get("instruction") and r["kind"] == "fact"]
    for fact in facts:
        assert "- " + fact in text
    lines = text.split("\n")
    if not any(line.startswith("- Tip") for line in lines):
        assert bridge.GUIDANCE_HEAD not in text
    # The style lines went before the profile, the profile before guidance.
    assert bridge.STYLE_HEAD not in text and "Producer profile" not in text


def test_dropping_order_keeps_guidance_the_longest(bridge, native):
    entries = [{"text": "Tip %02d " % i + "x" * 40} for i in range(12)]
    guidance(native, bridge, entries, name="Mo")
    text = bridge.server_instructions()
    lines = text.split("\n")
    assert bridge.GUIDANCE_HEAD in lines and len(text) <= 1500
    tips = [line for line in lines if line.startswith("- Tip")]
    assert tips and tips == ["- " + e["text"] for e in entries[:len(tips)]]


def test_tool_rule_lines(bridge, native):
    guidance(native, bridge, [{"text": "a", "tools": ["fl_sidechain"]},
                              {"text": "b", "tools": ["fl_sidechain"]},
                              {"text": "c", "tools": ["fl_sidechain"]}])
    override(native, [{"id": "f%d" % i, "kind": "fact", "text": "fact %d" % i, "short": "F%d" % i,
                       "tools": ["fl_sidechain"]} for i in range(5)])
    bridge.reload_rules()
    lines = bridge.tool_rule_lines("fl_sidechain")
    assert lines.startswith(" Producer: a Producer: b Rule: ")
    # sidechain.after_comp is a built-in fact of fl_sidechain: four pieces at most.
    assert lines.count(" Rule: ") == 4 and "Producer: c" not in lines
    style = bridge.tool_rule_lines("fl_sample_info")
    assert style.startswith(" Default style: Tonal samples are fitted")
    described = {t["name"]: t["description"] for t in
                 [bridge.tool_schema(n) for n in ("fl_sidechain", "fl_ping")]}
    assert described["fl_sidechain"].endswith(lines) and described["fl_ping"] == \
        bridge.TOOLS["fl_ping"][1]


def test_disabled_and_replaced_rules(bridge, native):
    override(native, [{"id": "mix.loudness", "disabled": True}])
    guidance(native, bridge, [{"text": "My 808s are the sub", "replaces": "bass.sub_layer"}])
    guide = bridge.production_guide()
    text = bridge.server_instructions()
    for rid, short in (("mix.loudness", "Integrated loudness"), ("bass.sub_layer", "Every bass")):
        assert short not in text and short not in bridge.tool_rule_lines("fl_write_notes")
    assert "[mix.loudness]" not in guide
    replaced = guide.split("### replaced by the producer's guidance\n\n")[1]
    assert replaced.startswith("- (not used) Every bass needs a sub")
    assert [x for x in guide.split("\n") if x.endswith("[bass.sub_layer]")] == [
        replaced.split("\n")[0]]


def test_the_guide_layout(bridge, native):
    guidance(native, bridge, [{"text": "Keep it raw", "topic": "mix", "tools": ["fl_mix_check"],
                               "replaces": "mix.highs_wide"}], name="Mo")
    guide = bridge.production_guide().split("\n")
    assert guide[:2] == ["# PlivetFL production guide", ""]
    at = guide.index("## Producer guidance (goes first; wins over the default style)")
    assert guide[at + 2] == "- Keep it raw (mix; tools: fl_mix_check; replaces [mix.highs_wide])"
    assert guide[guide.index("## Producer profile") + 2].startswith(
        "Producer profile (wins over the default style): 'Mo'; plugins: auto (")
    core = guide.index("## PlivetFL (core)")
    topics = [line for line in guide[core:] if line.startswith("### ")]
    assert topics[:3] == ["### bass", "### drums", "### fx"]
    mix = guide.index("### mix")
    assert guide[mix + 2].startswith("- Fact: ")
    line = next(x for x in guide if x.endswith("[mix.loudness]"))
    assert line == ("- Default style: Aim the finished song's integrated loudness between -16 and "
                    "-4 LUFS: quieter sounds weak next to other songs, louder is over-compressed. "
                    "(min_lufs=-16, max_lufs=-4)  [mix.loudness]")


def test_an_extension_scope_gets_one_line(bridge):
    rules = [
        {"id": "ff.style", "text": "s", "short": "Prefer natural phase", "instruction": True,
         "priority": 1},
        {"id": "ff.fact", "kind": "fact", "text": "f", "short": "Pro-Q bands are 1-24",
         "instruction": True, "priority": 9},
        {"id": "ff.quiet", "text": "q", "short": "not in the instructions"}]
    doc = {"format": "plivetfl-rules", "schema": 2, "scope": "ff", "rules": rules}
    bridge.register_extension_rules("ff", "FabFilter", doc)
    last = bridge.server_instructions().split("\n")[-1]
    # Facts first, whatever their priority; the first style rule says what it is.
    assert last == "FabFilter: Pro-Q bands are 1-24 Default style: Prefer natural phase"
    long_fact = {"id": "ff.long", "kind": "fact", "text": "l", "short": "x" * 190,
                 "instruction": True, "priority": 9}
    bridge.register_extension_rules("ff", "FabFilter", dict(doc, rules=rules + [long_fact]))
    # A text that would pass 200 characters ends the section.
    assert bridge.server_instructions().split("\n")[-1] == "FabFilter: Pro-Q bands are 1-24"
    assert bridge.rule_value("ff", "ff.fact", "missing", 7) == 7
