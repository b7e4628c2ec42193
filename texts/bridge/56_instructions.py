
# ---------------------------------------------------------------------------
# The texts the assistant learns the rules from: the MCP server instructions,
# the rule lines of each tool's description and the production guide. All
# three are made afresh from the effective rules and the profile every time.

INSTRUCTIONS_MAX = 1500
INSTRUCTIONS_HEAD = ("PlivetFL controls the running FL Studio. Full guide: "
                     "plivetfl://guide/production; rules: fl_rules; profile: fl_profile.")
GUIDANCE_HEAD = "Producer guidance (wins over the default style):"
FACTS_HEAD = "Facts (how FL and the plugins behave):"
STYLE_HEAD = "Default style (the producer may prefer otherwise; the producer's profile wins):"
_EXTENSION_SECTION_MAX = 200
_TOOL_RULES_MAX = 4
_TOOL_GUIDANCE_MAX = 2


def _by_priority(rules):
    return sorted(rules, key=lambda r: r.get("priority", 5) if _is_type(r.get("priority"), int) else 5)


def _group_lines(head, group, rank, texts):
    if not texts:
        return []
    return [(rank, group, head, True)] + [(rank, group, "- " + t, False) for t in texts]


def _extension_line(scope):
    rules = [r for r in scope_rules(scope) if r.get("instruction")]
    rules = ([r for r in _by_priority(rules) if r["kind"] == "fact"]
             + [r for r in _by_priority(rules) if r["kind"] == "style"])[:3]
    section, first_style = "", True
    for r in rules:
        text = rule_text(r, short=True)
        if r["kind"] == "style" and first_style:
            text, first_style = "Default style: " + text, False
        joined = (section + " " + text) if section else text
        if len(joined) > _EXTENSION_SECTION_MAX:
            break
        section = joined
    if not section:
        return None
    title = _RULE_DEFAULTS[scope].get("title") or scope
    return (5, None, "%s: %s" % (title, section), False)


def _instruction_lines():
    lines = [(0, None, INSTRUCTIONS_HEAD, False)]
    section = _profile_section()
    if section:
        lines.append((3, None, section, False))
    lines += _group_lines(GUIDANCE_HEAD, "guidance", 2,
                          [_guidance_text(e) for e in profile_guidance()])
    core = _by_priority([r for r in scope_rules("core") if r.get("instruction")])
    lines += _group_lines(FACTS_HEAD, "facts", 0,
                          [rule_text(r, True) for r in core if r["kind"] == "fact"])
    lines += _group_lines(STYLE_HEAD, "style", 4,
                          [rule_text(r, True) for r in core if r["kind"] == "style"])
    for scope in _RULE_DEFAULTS:
        if scope != "core":
            line = _extension_line(scope)
            if line:
                lines.append(line)
    return lines


def _render_instructions(lines):
    kept_groups = {g for _, g, _, head in lines if g and not head}
    return "\n".join(text for _, g, text, head in lines if not (head and g not in kept_groups))


def server_instructions():
    lines = _instruction_lines()
    text = _render_instructions(lines)
    while len(text) > INSTRUCTIONS_MAX:
        ranked = [i for i, (rank, _, _, head) in enumerate(lines) if rank > 0 and not head]
        if not ranked:
            break
        top = max(lines[i][0] for i in ranked)
        del lines[max(i for i in ranked if lines[i][0] == top)]
        text = _render_instructions(lines)
    return text[:INSTRUCTIONS_MAX]


def tool_rule_lines(tool):
    pieces = []
    for entry in profile_guidance():
        if tool in (entry.get("tools") or []) and len(pieces) < _TOOL_GUIDANCE_MAX:
            pieces.append(" Producer: " + _guidance_text(entry))
    count = 0
    for scope in _RULE_DEFAULTS:
        for r in scope_rules(scope):
            if count >= _TOOL_RULES_MAX:
                break
            if tool in (r.get("tools") or []):
                label = " Rule: " if r["kind"] == "fact" else " Default style: "
                pieces.append(label + rule_text(r, short=True))
                count += 1
    return "".join(pieces)


def production_guide_available():
    return True


def _guide_rule_line(r):
    values = r.get("values") or {}
    plain = ["%s=%s" % (k, v) for k, v in values.items() if not isinstance(v, list)]
    line = ("- Fact: " if r["kind"] == "fact" else "- Default style: ") + rule_text(r)
    if plain:
        line += " (" + ", ".join(plain) + ")"
    return line + "  [%s]" % r["id"]


def _guide_scope(scope):
    entry = _RULE_DEFAULTS[scope]
    lines = ["## %s (%s)" % (entry.get("title") or scope, scope), ""]
    rules = scope_rules(scope, include_disabled=True)
    active = sorted((r for r in rules if not r.get("disabled")),
                    key=lambda r: (str(r.get("topic") or ""), r["kind"] != "fact",
                                   r.get("priority", 5)))
    topic = lines   # no rule's topic
    for r in active:
        if r.get("topic") != topic:
            topic = r.get("topic")
            lines += ["", "### " + (topic or "general"), ""]
        lines.append(_guide_rule_line(r))
    replaced = [r for r in rules if r.get("_replaced")]
    if replaced:
        lines += ["", "### replaced by the producer's guidance", ""]
        lines += ["- (not used) %s  [%s]" % (rule_text(r), r["id"]) for r in replaced]
    return lines + [""]


def production_guide():
    lines = ["# PlivetFL production guide", "",
             "Facts say how FL Studio and the plugins behave: they are always true. Default "
             "style rules are PlivetFL's starting taste: a producer may prefer otherwise, so the "
             "producer profile, its guidance and its numbers win over them.", ""]
    guidance = profile_guidance()
    if guidance:
        lines += ["## Producer guidance (goes first; wins over the default style)", ""]
        for e in guidance:
            notes = []
            if e.get("topic"):
                notes.append(str(e["topic"]))
            if e.get("tools"):
                notes.append("tools: " + ", ".join(e["tools"]))
            if e.get("replaces"):
                notes.append("replaces [%s]" % e["replaces"])
            lines.append("- " + _guidance_text(e) + (" (" + "; ".join(notes) + ")" if notes else ""))
        lines.append("")
    section = _profile_section()
    if section:
        lines += ["## Producer profile", "", section, ""]
    for scope in _RULE_DEFAULTS:
        lines += _guide_scope(scope)
    return "\n".join(lines)
