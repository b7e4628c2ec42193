
# ---------------------------------------------------------------------------
# The producer profile: one producer's style, plugins, guidance, numbers,
# workflow and colours. It shapes the instructions and wins over style rules;
# a profile may bring a saved rule set that follows it when producers switch.

PROFILE_FORMAT = "plivetfl-profile"
GUIDANCE_MAX = 40
GUIDANCE_FIELDS = ("text", "topic", "tools", "replaces")
PROFILE_FIELDS = ("format", "schema", "name", "genres", "mix", "vocals", "tricks", "guidance",
                  "rules_set", "plugins", "sample_packs", "loudness_target_lufs", "colors",
                  "workflow", "note")
PROFILE_PLUGIN_ROLES = ("eq", "comp", "limiter", "reverb", "delay", "deess", "saturation",
                        "multiband", "analyzer", "synth", "pitch")
PROFILE_ROLES = ("kick", "snare", "hats", "bass", "pads", "arp", "lead", "vocals", "fx", "sends",
                 "automation", "master")
PROFILE_WORKFLOW = {"samples": ("playlist", "channel_rack"),
                    "drums": ("playlist_clips", "channel_rack"),
                    "patterns": ("per_part", "per_section"),
                    "arrange": ("playlist_tracks_per_layer", "playlist_tracks_per_group")}
_MIX_NUMBERS = {"span_bass_limit_db": (-60, 0), "fx_offset_db": (-40, 0)}
_COLOR_RE = re.compile(r"^#[0-9A-Fa-f]{6}$")
_OWN_RULES_NAME = "your own rules (before a producer's rule set)"
_PROFILE_NOTE = "the profile shapes the instructions of new MCP sessions"

_PROFILE = {"data": {}, "user": None, "source": "template (empty)", "error": None,
            "loaded": False}


def _num_in(v, lo, hi):
    return (isinstance(v, (int, float)) and not isinstance(v, bool) and v == v
            and lo <= v <= hi)


def _deep_merge(base, top):
    out = dict(base)
    for key, value in (top or {}).items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = _deep_merge(out[key], value)
        else:
            out[key] = value
    return out


def _profile_template():
    try:
        doc = _builtin_json("profile.template.json")
    except ValueError:
        doc = None
    return doc if isinstance(doc, dict) else {"format": PROFILE_FORMAT, "schema": 1}


def _text_error(value, where, limit):
    if value is None or (isinstance(value, str) and len(value) <= limit):
        return []
    return ["%s must be text up to %d characters" % (where, limit)]


def _texts_error(value, where, count, limit):
    if value is None:
        return []
    if (not isinstance(value, list) or len(value) > count
            or not all(isinstance(v, str) and len(v) <= limit for v in value)):
        return [where + " must be a list of texts"]
    return []


def _object_errors(value, where, allowed):
    if value is None:
        return None, []
    if not isinstance(value, dict):
        return None, [where + " must be an object"]
    return value, ["%s: unknown field %r" % (where, k) for k in value if k not in allowed]


def _mix_errors(mix):
    mix, errors = _object_errors(mix, "mix", ("style", "width", "bass_register_hz")
                                 + tuple(_MIX_NUMBERS))
    if mix is None:
        return errors
    errors += _text_error(mix.get("style"), "mix.style", 500)
    for key, (lo, hi) in _MIX_NUMBERS.items():
        if mix.get(key) is not None and not _num_in(mix[key], lo, hi):
            errors.append("mix.%s must be a number in %d..%d" % (key, lo, hi))
    reg = mix.get("bass_register_hz")
    if reg is not None and not (isinstance(reg, list) and len(reg) == 2
                                and all(_num_in(v, 20, 2000) for v in reg) and reg[0] < reg[1]):
        errors.append("mix.bass_register_hz must be [low, high] in Hz (20..2000)")
    width = mix.get("width")
    if width is not None and (isinstance(width, bool) or not isinstance(width, (str, int, float))):
        errors.append("mix.width must be text or a number")
    return errors


def _tricks_errors(tricks):
    if tricks is None:
        return []
    if not isinstance(tricks, list) or len(tricks) > 50:
        return ["tricks must be a list of {what, how}"]
    errors = []
    for i, t in enumerate(tricks):
        if (not isinstance(t, dict) or set(t) != {"what", "how"}
                or not all(isinstance(t[k], str) and len(t[k]) <= 300 for k in t)):
            errors.append("tricks[%d] must be {'what': text, 'how': text}" % i)
    return errors


def validate_guidance_entry(entry, where, strict=False):
    shape = "%s must be an object {text, topic?, tools?, replaces?}" % where
    if not isinstance(entry, dict):
        return [shape]
    errors = ["%s: unknown field %r (allowed: text, topic, tools, replaces)" % (where, k)
              for k in entry if k not in GUIDANCE_FIELDS]
    text = entry.get("text")
    if not isinstance(text, str) or not text.strip() or len(text) > 300:
        errors.append(where + ": text is required (up to 300 characters)")
    topic = entry.get("topic")
    if topic is not None and not (isinstance(topic, str) and len(topic) <= 40):
        errors.append(where + ": topic must be text up to 40 characters")
    tools = entry.get("tools")
    if tools is not None:
        if (not isinstance(tools, list) or len(tools) > 20
                or not all(isinstance(t, str) and 0 < len(t) <= 64 for t in tools)):
            errors.append(where + ": tools must be a list of up to 20 tool names")
        elif strict:
            unknown = [t for t in tools if t not in TOOLS]
            if unknown:
                errors.append(where + ": unknown tool(s) " + ", ".join(unknown))
    replaces = entry.get("replaces")
    if replaces is not None:
        if not isinstance(replaces, str) or not RULE_ID_RE.match(replaces):
            errors.append(where + ": replaces must be a rule id like 'bass.sub_layer'")
        elif replaces in _fact_ids():
            errors.append("%s: rule %s is a fact (how FL or a plugin behaves) and cannot be "
                          "replaced by a profile; only style rules can (to switch a fact off "
                          "anyway: fl_rules action=disable)" % (where, replaces))
        elif strict and replaces not in _all_rule_ids():
            errors.append("%s: no rule %r (fl_rules action=get lists the rule ids)"
                          % (where, replaces))
    return errors


def _guidance_errors(guidance):
    if guidance is None:
        return []
    if not isinstance(guidance, list) or len(guidance) > GUIDANCE_MAX:
        return ["guidance must be a list of up to 40 entries {text, topic?, tools?, replaces?}"]
    errors = []
    for i, entry in enumerate(guidance):
        errors += validate_guidance_entry(entry, "guidance[%d]" % i)
    return errors


def _plugin_errors(plugins):
    plugins, errors = _object_errors(plugins, "plugins", PROFILE_PLUGIN_ROLES)
    for role, name in (plugins or {}).items():
        if role in PROFILE_PLUGIN_ROLES:
            errors += _text_error(name, "plugins." + role, 120)
    return errors


def _color_errors(colors):
    colors, errors = _object_errors(colors, "colors", PROFILE_ROLES + ("bus_darken",))
    for key, value in (colors or {}).items():
        if key == "bus_darken":
            if value is not None and not _num_in(value, 0, 0.9):
                errors.append("colors.bus_darken must be 0..0.9")
        elif key in PROFILE_ROLES and value is not None and not (
                isinstance(value, str) and _COLOR_RE.match(value)):
            errors.append("colors.%s must be '#RRGGBB'" % key)
    return errors


def _workflow_errors(workflow):
    workflow, errors = _object_errors(workflow, "workflow", tuple(PROFILE_WORKFLOW))
    for key, value in (workflow or {}).items():
        options = PROFILE_WORKFLOW.get(key)
        if options and value is not None and value not in options:
            errors.append("workflow.%s must be one of %s" % (key, ", ".join(options)))
    return errors


def validate_profile(doc):
    if not isinstance(doc, dict):
        return ["a profile is a JSON object"]
    errors = ["unknown field %r" % k for k in doc if k not in PROFILE_FIELDS]
    if doc.get("format") is not None and doc["format"] != PROFILE_FORMAT:
        errors.append("format must be 'plivetfl-profile'")
    errors += _text_error(doc.get("name"), "name", 80)
    errors += _texts_error(doc.get("genres"), "genres", 50, 200)
    errors += _mix_errors(doc.get("mix"))
    vocals, vocal_errors = _object_errors(doc.get("vocals"), "vocals", ("style", "chain"))
    errors += vocal_errors
    for key in ("style", "chain"):
        errors += _text_error((vocals or {}).get(key), "vocals." + key, 500)
    errors += _tricks_errors(doc.get("tricks"))
    errors += _guidance_errors(doc.get("guidance"))
    rules_set = doc.get("rules_set")
    if rules_set not in (None, "") and not (isinstance(rules_set, str)
                                            and SET_NAME_RE.match(rules_set)):
        errors.append("rules_set must be the name of a saved rule set (letters, digits, space "
                      ". _ -, max 64)")
    errors += _plugin_errors(doc.get("plugins"))
    errors += _texts_error(doc.get("sample_packs"), "sample_packs", 100, 10000)
    loud = doc.get("loudness_target_lufs")
    if loud is not None and not _num_in(loud, -30, 0):
        errors.append("loudness_target_lufs must be a number in -30..0")
    errors += _color_errors(doc.get("colors"))
    errors += _workflow_errors(doc.get("workflow"))
    return errors


# --- loading and reading ------------------------------------------------

def _profile_path():
    return _user_dir("profile.json")


def load_profile():
    user, source, error = None, "template (empty)", None
    if _has_user_dir():
        try:
            doc = _read_json_file(_profile_path())
        except Exception as e:
            error = str(e)
        else:
            if doc is not None:
                errors = validate_profile(doc)
                if errors:
                    error = "; ".join(errors[:3])
                else:
                    user, source = doc, "user profile"
        if error is not None:
            source = "error: %s (template used)" % error
    _PROFILE.update(data=_deep_merge(_profile_template(), user), user=user, source=source,
                    error=error, loaded=True)
    return _PROFILE


def profile():
    return _PROFILE if _PROFILE["loaded"] else load_profile()


def _profile_get(path):
    value = profile()["data"]
    for part in path.split("."):
        if not isinstance(value, dict):
            return None
        value = value.get(part)
    return value


def profile_guidance():
    entries = profile()["data"].get("guidance") or []
    return [e for e in entries if isinstance(e, dict) and isinstance(e.get("text"), str)
            and e["text"].strip()]


def profile_replaced_ids():
    return {e["replaces"] for e in profile_guidance() if isinstance(e.get("replaces"), str)}


def profile_workflow(key):
    options = PROFILE_WORKFLOW[key]
    value = _profile_get("workflow." + key)
    return value if value in options else options[0]


def profile_color(role, bus=False):
    colors = profile()["data"].get("colors") or {}
    value = colors.get(role)
    if not isinstance(value, str) or len(value) != 7 or not _COLOR_RE.match(value):
        return None
    rgb = int(value[1:], 16)
    if not bus:
        return rgb
    darken = colors.get("bus_darken")
    factor = 1.0 - (darken if _num_in(darken, 0, 0.9) else 0.4)
    r, g, b = (rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255
    return (int(r * factor) << 16) | (int(g * factor) << 8) | int(b * factor)


def _guidance_text(entry):
    return " ".join(str(entry.get("text") or "").split())


def _guidance_list():
    entries = (profile()["user"] or {}).get("guidance") or []
    return [dict(e, index=i) for i, e in enumerate(entries) if isinstance(e, dict)]


def _profile_numbers_text(data):
    mix = data.get("mix") or {}
    numbers = []
    for key in ("span_bass_limit_db", "fx_offset_db", "bass_register_hz"):
        if mix.get(key) is not None:
            numbers.append("%s=%s" % (key, mix[key]))
    if data.get("loudness_target_lufs") is not None:
        numbers.append("loudness %s LUFS" % data["loudness_target_lufs"])
    return ", ".join(numbers)


def _profile_parts(data=None, user=None):
    """The profile section's parts, of the active profile unless another's
    merged data and user fields are given."""
    if data is None:
        data, user = profile()["data"], profile()["user"]
    user = user or {}
    parts = []
    if data.get("name"):
        parts.append("'%s'" % data["name"])
    if data.get("genres"):
        parts.append("genres " + ", ".join(data["genres"][:5]))
    style = (data.get("mix") or {}).get("style")
    if style:
        parts.append("mix: " + style[:120])
    numbers = _profile_numbers_text(data)
    if numbers:
        parts.append(numbers)
    if any(v is not None for v in (user.get("workflow") or {}).values()):
        chosen = user.get("workflow") or {}
        parts.append("workflow: " + ", ".join(
            "%s=%s" % (k, chosen[k] if chosen.get(k) in options else options[0])
            for k, options in PROFILE_WORKFLOW.items()))
    named = [(r, n) for r, n in (data.get("plugins") or {}).items()
             if r in PROFILE_PLUGIN_ROLES and isinstance(n, str) and n.strip()]
    if named:
        parts.append("plugins: " + ", ".join("%s=%s" % rn for rn in named[:9]))
    elif parts:
        try:
            summary = plugin_role_summary()
        except Exception:
            summary = ""
        parts.append("plugins: auto (%s)" % (summary or "FL's own"))
    tricks = [t for t in data.get("tricks") or [] if isinstance(t, dict)]
    if tricks:
        parts.append("tricks: " + "; ".join("%s -> %s" % (t.get("what"), t.get("how"))
                                            for t in tricks[:3]))
    return parts


def _profile_section():
    parts = _profile_parts()
    if not parts:
        return ""
    return "Producer profile (wins over the default style): " + "; ".join(parts)[:520] + "."


# --- producer switching ---------------------------------------------------

def _producer_state_path():
    return _user_dir("settings", "producer_rules.json")


def _producer_base_path():
    return _user_dir("settings", "rules_base.json")


def applied_producer_set():
    try:
        doc = _read_json_file(_producer_state_path())
    except Exception:
        return None
    value = doc.get("rules_set") if isinstance(doc, dict) else None
    return value if isinstance(value, str) and value else None


def _producer_set_doc(name):
    try:
        doc = _read_json_file(_named_path(name, "rules", "sets"))
    except ValueError as e:
        raise ValueError("rule set %r is invalid: %s" % (name, e))
    if doc is None:
        raise ValueError("the profile's rules_set %r is not a saved rule set (fl_rules "
                         "action=save_set name=%r saves the current rules under that name)"
                         % (name, name))
    errors = validate_ruleset(doc)[1]
    if errors:
        raise ValueError("rule set %r is invalid: %s" % (name, "; ".join(errors[:5])))
    return doc


def _kept_own_rules():
    try:
        doc = _read_json_file(_producer_base_path())
    except Exception:
        return None
    return doc if doc is not None and not validate_ruleset(doc)[1] else None


def sync_producer_rules():
    if not _has_user_dir():
        return None
    want = (profile()["user"] or {}).get("rules_set") or None
    applied = applied_producer_set()
    if want == applied:
        return None
    doc = _producer_set_doc(want) if want else None
    result = {"rules_set": want, "previous": applied}
    if applied:
        # The changes made for that producer stay with that producer.
        _write_json_file(_named_path(applied, "rules", "sets"), export_ruleset(applied))
        result["saved_back"] = applied
    elif _native().read_file(_producer_base_path()) is None:
        # Only when absent: a kept file must never be replaced by a producer's
        # rules when the record of the applied set could not be read.
        _write_json_file(_producer_base_path(), export_ruleset(_OWN_RULES_NAME))
    if doc is not None:
        result.update(import_ruleset(doc, "replace"))
    else:
        kept = _kept_own_rules()
        empty = {"format": RULESET_FORMAT, "schema": RULES_SCHEMA, "scopes": {}}
        result.update(import_ruleset(kept or empty, "replace"))
        result["restored"] = "your own rules" if kept else "defaults"
        _remove_json_file(_producer_base_path())
    _write_json_file(_producer_state_path(), {"rules_set": want})
    return result


# --- writing ---------------------------------------------------------------

def _editable_profile():
    """A copy of the user's fields to change. A profile.json that failed to
    load is refused: writing over it would lose what the user wrote there."""
    if profile()["error"] is not None:
        raise RuntimeError("%s could not be used (%s): fix the file, or reset the profile "
                           "(fl_profile action=reset), before changing it"
                           % (_profile_path(), profile()["error"]))
    return json.loads(json.dumps(profile()["user"] or {"format": PROFILE_FORMAT, "schema": 1}))


def _write_profile(user, check_set=True):
    errors = validate_profile(user)
    if errors:
        raise ValueError("invalid profile: " + "; ".join(errors[:5]))
    new_set = user.get("rules_set") or None
    if check_set and new_set and new_set != ((profile()["user"] or {}).get("rules_set") or None):
        _producer_set_doc(new_set)
    _write_json_file(_profile_path(), user)
    reload_rules()
    return sync_producer_rules()


def _with_rules(reply, switched):
    if switched:
        reply["rules"] = switched
    return reply


def _profile_target(args, allow_path):
    path = args.get("path")
    if allow_path and path:
        return _abs_json_path(path)
    name = args.get("name")
    if name is None:
        raise ValueError("name (a saved profile) or path (an absolute .json file) is required")
    return _named_path(name, "profiles")


def _guidance_entry_arg(args):
    for key in ("entry", "value"):
        if isinstance(args.get(key), dict):
            return dict(args[key])
    entry = {k: args[k] for k in GUIDANCE_FIELDS if args.get(k) is not None}
    if isinstance(args.get("value"), str) and "text" not in entry:
        entry["text"] = args["value"]
    return entry


def _profile_guidance_add(args):
    user = _editable_profile()
    entry = _guidance_entry_arg(args)
    errors = validate_guidance_entry(entry, "entry", strict=True)
    if errors:
        raise ValueError("; ".join(errors))
    guidance = user.get("guidance") or []
    if entry.get("replaces") and any(isinstance(e, dict) and e.get("replaces") == entry["replaces"]
                                     for e in guidance):
        raise ValueError("rule %s is already replaced by another guidance entry" % entry["replaces"])
    if len(guidance) >= GUIDANCE_MAX:
        raise ValueError("at most 40 guidance entries")
    user["guidance"] = guidance + [entry]
    _write_profile(user, check_set=False)
    return {"guidance": _guidance_list(), "added": entry}


def _profile_guidance_remove(args):
    user = _editable_profile()
    guidance = user.get("guidance") or []
    index, replaces = args.get("index"), args.get("replaces")
    at = None
    if isinstance(index, int) and not isinstance(index, bool) and 0 <= index < len(guidance):
        at = index
    elif isinstance(replaces, str):
        at = next((i for i, e in enumerate(guidance)
                   if isinstance(e, dict) and e.get("replaces") == replaces), None)
    if at is None:
        raise ValueError("guidance_remove needs index (0..%d) or replaces (a rule id an entry "
                         "replaces); fl_profile action=guidance_list shows them"
                         % (len(guidance) - 1))
    removed = guidance.pop(at)
    user["guidance"] = guidance
    _write_profile(user, check_set=False)
    return {"guidance": _guidance_list(), "removed": removed}


def _profile_set(args):
    path = args.get("path")
    if not isinstance(path, str) or not path.strip():
        raise ValueError("path is a field path like 'mix.fx_offset_db' or 'workflow.samples'")
    user = _editable_profile()
    parts = path.split(".")
    node = user
    for part in parts[:-1]:
        if node.get(part) is None:
            node[part] = {}
        if not isinstance(node[part], dict):
            raise ValueError("%s: %s is not an object" % (path, part))
        node = node[part]
    node[parts[-1]] = args.get("value")
    return _with_rules({"set": path, "value": args.get("value")}, _write_profile(user))


def _profile_use(args, action):
    path = _profile_target(args, action == "import")
    doc = _read_json_file(path)
    if doc is None:
        raise ValueError("no profile at " + path)
    errors = validate_profile(doc)
    if errors:
        raise ValueError("invalid profile: " + "; ".join(errors[:5]))
    if action == "import" and (args.get("mode") or "merge") == "merge":
        doc = _deep_merge(profile()["user"] or {}, doc)
    switched = _write_profile(doc)
    active = args.get("name") or path
    return _with_rules({"active": active, "note": _PROFILE_NOTE}, switched)


def _profile_reset(args):
    if args.get("name") is not None:
        path = _named_path(args["name"], "profiles")
        _remove_json_file(path)
        _publish_quietly(publish_rules_panel)
        return {"removed": path}
    path = _profile_path()
    _remove_json_file(path)
    reload_rules()
    return _with_rules({"removed": path}, sync_producer_rules())


def _profile_open(args):
    path = _named_path(args["name"], "profiles") if args.get("name") else _profile_path()
    if _native().read_file(path) is None:
        _write_json_file(path, _profile_template())
    _shell_open(path)
    return {"opened": path}


def cmd_profile(args):
    action = args.get("action") or "get"
    if action == "get":
        user = profile()["user"]
        return {"source": profile()["source"], "profile": profile()["data"],
                "user_fields": sorted(user) if user else [],
                "rules_set": {"profile": (user or {}).get("rules_set") or None,
                              "applied": applied_producer_set()}}
    if action == "guidance_list":
        replaces = sorted(profile_replaced_ids())
        unknown = [r for r in replaces if r not in _all_rule_ids()]
        return {"guidance": _guidance_list(), "replaces": replaces,
                "unknown_replaces": unknown or None,
                "note": "guidance goes first in the instructions and the named tools' "
                        "descriptions and wins over the default style; replaces switches "
                        "that style rule off while this profile is active"}
    if action == "guidance_add":
        return _profile_guidance_add(args)
    if action == "guidance_remove":
        return _profile_guidance_remove(args)
    if action == "list":
        return {"profiles": _list_named("profiles"),
                "active": (profile()["user"] or {}).get("name") or None}
    if action == "plugins":
        return _resolve_profile_plugins()
    if action == "set":
        return _profile_set(args)
    if action == "export":
        path = _profile_target(args, True)
        _write_json_file(path, profile()["user"] or _profile_template())
        return {"exported": path}
    if action == "save":
        name = args.get("name") or (profile()["user"] or {}).get("name")
        if not name:
            raise ValueError("save needs a name (or a profile with a name)")
        path = _named_path(name, "profiles")
        _write_json_file(path, profile()["user"] or _profile_template())
        _publish_quietly(publish_rules_panel)
        return {"saved": path}
    if action in ("use", "import"):
        return _profile_use(args, action)
    if action == "reset":
        return _profile_reset(args)
    if action == "open":
        return _profile_open(args)
    raise ValueError("action must be get, set, export, import, use, save, list, reset, plugins, "
                     "open, guidance_list, guidance_add or guidance_remove")
