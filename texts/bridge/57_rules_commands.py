
# ---------------------------------------------------------------------------
# The rules and genres commands (MCP tools fl_rules and fl_genres, the
# window's "rules" and "genres" commands), the Activity list, and the text
# panels they publish: rows of tab-separated fields, the first naming the row.

ACTIVITY_MAX = 80
TOPIC_TITLES = {"workflow": "How PlivetFL works", "drums": "Drums", "bass": "Bass",
                "patterns": "Patterns", "sidechain": "Sidechain", "fx": "FX and ear candy",
                "vocals": "Vocals", "mix": "Mix checks"}
_RELOAD_NOTE = ("instructions apply to new MCP sessions; tool descriptions are regenerated "
                "(clients that cache tools/list should list again)")
_RULES_MSGS = {"disable": "Rule switched off", "enable": "Rule switched on",
               "reset": "Back to the defaults", "import": "Imported", "export": "Exported",
               "use": "Now in use", "reload": "Reloaded", "save_set": "Saved"}
_RULES_ACTIONS = ("action must be get, set, add, disable, enable, reset, export, import, list, "
                  "use, save_set, reload or status")
_OPEN_GENRE_MSG = ("Opened the genre file: save it, then PlivetFL reads it again when you come "
                   "back here")
_ERROR_PREFIXES = ("RuntimeError: ", "ValueError: ", "FileNotFoundError: ", "KeyError: ",
                   "OSError: ")

_RULES_DETAIL = {"kind": None, "id": None}
_ACTIVITY = []


def _publish_quietly(fn):
    try:
        fn()
    except Exception as e:
        _log("panel not published: %s: %s" % (type(e).__name__, e))


def _cell(value):
    text = "" if value is None else str(value)
    return text.replace("\r", " ").replace("\n", " ").replace("\t", " ")


def _panel_text(rows):
    return "\n".join("\t".join(_cell(f) for f in row) for row in rows)


def _publish(key, rows):
    fn = _native_fn("ui_panel")
    if fn is not None:
        fn(key, _panel_text(rows))


def _plain_error(e):
    text = str(e) if not isinstance(e, str) else e
    for prefix in _ERROR_PREFIXES:
        if text.startswith(prefix):
            text = text[len(prefix):]
    text = text.strip().split("\n")[0].strip() or "unknown error"
    return (text[:1].upper() + text[1:])[:160]


def _join(items):
    return ", ".join(str(i) for i in items if i not in (None, ""))


def _num(v):
    return "%g" % v if isinstance(v, (int, float)) and not isinstance(v, bool) else str(v)


# --- the rules panel --------------------------------------------------------

def _scope_row(scope):
    entry = _RULE_DEFAULTS[scope]
    label = "PlivetFL core rules" if scope == "core" else "%s rules" % (entry.get("title") or scope)
    source = ("error in built-in rules: " + entry["error"] if entry.get("error")
              else (_RULE_USER.get(scope) or {}).get("source", "default"))
    rules = scope_rules(scope, include_disabled=True)
    active = [r for r in rules if not r.get("disabled")]
    facts = sum(1 for r in active if r["kind"] == "fact")
    yours = sum(1 for r in rules if r.get("_origin") != "default")
    off = len(rules) - len(active)
    return ["scope", scope, label, source,
            "%d rules (%d facts, %d default style; %d yours, %d off)"
            % (len(active), facts, len(active) - facts, yours, off)]


def _rules_panel_rows():
    rows = [_scope_row(scope) for scope in _RULE_DEFAULTS]
    data = profile()["data"]
    rows.append(["profile", "active", "Profile: " + (data.get("name") or "(empty)"),
                 profile()["source"], "active, %d guidance, %d replaced"
                 % (len(profile_guidance()), len(profile_replaced_ids()))])
    rows += [["profile", n, "Profile: " + n, "saved", "Use to activate"]
             for n in _list_named("profiles")]
    rows += [["set", n, "Rule set: " + n, "saved", "Use to activate"]
             for n in _list_named("rules", "sets")]
    return rows


def publish_rules_panel():
    _publish("rules", _rules_panel_rows())
    if _RULES_DETAIL.get("kind"):
        publish_rules_detail()


# --- the rules detail ------------------------------------------------------

def _topic_title(rule):
    topic = rule.get("topic")
    title = TOPIC_TITLES.get(topic) or (topic[:1].upper() + topic[1:] if topic else "General")
    return title + (": facts" if rule["kind"] == "fact" else ": default style")


def _text_row(line):
    return ["text", "", "", "", "", line]


def _scope_detail(scope):
    _scope_checked(scope)
    entry = _RULE_DEFAULTS[scope]
    rules = sorted(scope_rules(scope, include_disabled=True),
                   key=lambda r: (str(r.get("topic") or ""), r["kind"] != "fact",
                                  r.get("priority", 5)))
    facts = sum(1 for r in rules if r["kind"] == "fact")
    title = "PlivetFL rules" if scope == "core" else "%s rules" % (entry.get("title") or scope)
    rows = [["head", "scope", scope, title, "%d facts, %d default style: switch off what does "
             "not fit how you work" % (facts, len(rules) - facts)]]
    for r in rules:
        rows.append(["rule", r["id"], _topic_title(r), "0" if r.get("disabled") else "1",
                     rule_text(r, short=True), r.get("_origin", "default")])
    return rows


def _profile_detail(ident):
    if ident in (None, "", "active"):
        data, user = profile()["data"], profile()["user"]
    else:
        user = _read_json_file(_named_path(ident, "profiles"))
        if user is None:
            raise ValueError("no saved profile %r" % ident)
        data = _deep_merge(_profile_template(), user)
    guidance = [e for e in data.get("guidance") or [] if isinstance(e, dict) and e.get("text")]
    rows = [["head", "profile", ident or "active", data.get("name") or "Your profile",
             "Your style: it wins over the default style (%d guidance)" % len(guidance)]]
    for e in guidance:
        line = "Guidance: " + _guidance_text(e)
        if e.get("replaces"):
            line += " (instead of rule %s)" % e["replaces"]
        rows.append(_text_row(line))
    if data.get("rules_set"):
        rows.append(_text_row("Rule set: %s (used while this profile is active)" % data["rules_set"]))
    rows += [_text_row(p) for p in _profile_parts(data, user)]
    if len(rows) == 1:
        rows.append(_text_row("Your profile is empty. Edit it to tell PlivetFL how you work: "
                              "favourite plugins, colours, levels and workflow."))
    return rows


def _set_detail(name):
    gid = resolve_genre(name) if isinstance(name, str) and name.startswith("genre:") else None
    if gid:
        doc = genres()[gid]
        tempo = _genre_tempo(doc)
        sub = "Genre preset, %s-%s BPM" % (_num(tempo[0]), _num(tempo[1])) if tempo else "Genre preset"
        return [["head", "set", name, doc.get("name"), sub],
                _text_row(doc.get("note") or "Bass register, mix limits and loudness for this genre.")]
    return [["head", "set", name, name, "Your saved rule set"],
            _text_row("Use it to switch all rules to this saved set.")]


def rules_detail_rows(kind, ident):
    try:
        if kind == "profile":
            return _profile_detail(ident)
        if kind == "set":
            return _set_detail(ident)
        return _scope_detail(ident or "core")
    except Exception as e:
        return [_text_row("Could not show this entry: " + _plain_error(e))]


def publish_rules_detail():
    _publish("rules_detail", rules_detail_rows(_RULES_DETAIL.get("kind"), _RULES_DETAIL.get("id")))


# --- the genres panels -------------------------------------------------------

def _family_order(doc):
    family = doc.get("family")
    known = family in GENRE_FAMILIES
    return (0 if known else 1, GENRE_FAMILIES.index(family) if known else 0,
            "" if known else str(family or ""))


def _genre_tempo_text(doc):
    tempo = _genre_tempo(doc)
    if not tempo:
        return ""
    if tempo[0] == tempo[1]:
        return "%s BPM" % _num(tempo[0])
    return "%s-%s BPM" % (_num(tempo[0]), _num(tempo[1]))


def _genres_panel_rows():
    reload_genres()
    active = active_genre()
    doc = genres().get(active) if active else None
    rows = [["active", active or "", doc.get("name") if doc else "Auto"]]
    ordered = sorted(genres().items(), key=lambda kv: (
        _family_order(kv[1]), (_genre_tempo(kv[1]) or [0])[0], str(kv[1].get("name")).lower()))
    for gid, g in ordered:
        family = g.get("family") if g.get("family") in GENRE_FAMILIES else "Other"
        rows.append(["genre", gid, g.get("name"), family, _genre_tempo_text(g),
                     _GENRE_INFO[gid]["origin"], "1" if gid == active else "0"])
    rows += [["error", "", str(e)[:200]] for e in _GENRE_STATE["errors"]]
    return rows


def publish_genres_panel():
    try:
        rows = _genres_panel_rows()
    except Exception as e:
        rows = [["error", "", "Could not read the genres: " + _plain_error(e)]]
    _publish("genres", rows)
    if _GENRE_DETAIL.get("id") is not None:
        publish_genre_detail()


def _values(rule):
    return rule.get("values") or {}


def _rule_words(rule):
    v, rid = _values(rule), rule.get("id")
    if rule.get("disabled"):
        return "%s off" % rid
    try:
        if rid == "bass.register":
            return "Bass notes %s-%s Hz, nothing under %s Hz" % (
                _num(v["low_hz"]), _num(v["high_hz"]), _num(v["floor_hz"]))
        if rid == "bass.sub_layer":
            return "Sub layer down to %s Hz" % _num(v["floor_hz"])
        if rid == "mix.span_bass":
            return "SPAN bass band up to %s dB" % _num(v["max_db"])
        if rid == "mix.loudness":
            return "Loudness %s to %s LUFS" % (_num(v["min_lufs"]), _num(v["max_lufs"]))
        if rid == "fx.level":
            return "FX %s dB under the main parts" % _num(abs(v["offset_db"]))
        if rid == "fx.placement":
            scales = ", ".join(s.replace("_", " ") for s in v["scales"][:4])
            return "Key fit: %s; shift up to %s" % (scales, _num(v["max_shift"]))
        if rid == "mix.analyzer":
            return "Sub band %s-%s Hz" % (_num(v["sub"][0]), _num(v["sub"][1]))
        if rid == "mix.sub_present" and v.get("severity") == "info":
            return "A missing sub is only a note"
    except (KeyError, IndexError, TypeError):
        pass
    return "%s: %s" % (rid, ", ".join("%s=%s" % (k, _num(x)) for k, x in v.items()))


def _genre_model_installed():
    hook = globals().get("genre_model_installed")
    try:
        return bool(hook()) if hook else False
    except Exception:
        return False


def _auto_detail_rows():
    rows = [["head", "", "Auto", "Recreate uses the genre PlivetFL recognises in each song (or "
             "the tempo when it is not sure)", "auto", "0" if active_genre() else "1"],
            ["sec", "How it works"],
            ["text", "When a song is analysed, a music model (LAION CLAP) listens to it and names "
             "its genre. A known genre is used for Recreate's sounds; a genre PlivetFL does not "
             "know yet is learned: it appears in this list under Learned, with the tempo, groove, "
             "drums, bass and mix measured from the song."],
            ["text", "Choose a genre on the left and Use it to always build and mix in that genre."]]
    if not _genre_model_installed():
        rows.append(["text", "Genre recognition is not installed yet: install the Stem separator "
                     "(again) on the Components screen; it adds the LAION CLAP music model."])
    return rows


def _section(rows, title, body):
    if body:
        rows.append(["sec", title])
        rows.extend(body)


def _feel_rows(doc):
    tempo, feel, key = doc.get("tempo") or {}, doc.get("feel") or {}, doc.get("key") or {}
    body = []
    if tempo:
        body.append(["kv", "Tempo", "%s, typically %s" % (
            _genre_tempo_text(doc), _num(tempo.get("typical") or tempo.get("min")))])
    if feel:
        swing = feel.get("swing_16_pct")
        text = (feel.get("meter") or "4/4") + (", half-time" if feel.get("half_time") else "")
        text += (", swing %s%%" % _num(swing)) if _num_in(swing, 50.0001, 100) else ", straight"
        body.append(["kv", "Feel", text])
        if feel.get("notes"):
            body.append(["text", feel["notes"]])
    if key.get("modes"):
        text = ", ".join(key["modes"])
        if key.get("common"):
            text += " (often %s)" % ", ".join(key["common"])
        body.append(["kv", "Key", text])
    return body


def _drum_rows(doc):
    drums = doc.get("drums") or {}
    body = [["pat", label, drums[part]] for part, label in (
        ("kick", "Kick"), ("snare", "Snare/clap"), ("hat", "Hats"), ("open_hat", "Open hat"),
        ("ride", "Ride")) if isinstance(drums.get(part), str)]
    if drums.get("notes"):
        body.append(["text", drums["notes"]])
    return body


def _bass_rows(doc):
    bass, body = doc.get("bass") or {}, []
    if bass.get("style"):
        body.append(["kv", "Style", bass["style"]])
    reg = bass.get("register_hz")
    if isinstance(reg, list) and len(reg) == 2:
        text = "%s-%s Hz" % (_num(reg[0]), _num(reg[1])) + (", glides" if bass.get("glide") else "")
        if bass.get("sub"):
            text += ", sub: %s" % bass["sub"]
        body.append(["kv", "Register", text])
    return body


def _synth_rows(doc):
    synths, body = doc.get("synths") or {}, []
    if synths.get("roles"):
        body.append(["kv", "Roles", ", ".join(synths["roles"])])
    if synths.get("notes"):
        body.append(["text", synths["notes"]])
    if doc.get("serum_recipe"):
        body.append(["kv", "Serum 2", "%s recipe (bass and synth patches)"
                     % doc["serum_recipe"].replace("_", " ")])
    return body


def _mix_rows(doc):
    mix, body = doc.get("mix") or {}, []
    lufs = mix.get("lufs")
    if isinstance(lufs, list) and len(lufs) == 2:
        body.append(["kv", "Loudness", "%s to %s LUFS" % (_num(lufs[0]), _num(lufs[1]))])
    if "sidechain_db" in mix:
        sc = mix["sidechain_db"]
        body.append(["kv", "Sidechain", "%s dB ducking" % _num(sc) if sc else "none"])
    if mix.get("stereo"):
        text = mix["stereo"]
        if mix.get("low_mono_hz"):
            text += ", mono below %s Hz" % _num(mix["low_mono_hz"])
        body.append(["kv", "Stereo", text])
    return body


def genre_detail_rows(gid):
    try:
        if not gid:
            return _auto_detail_rows()
        resolved = resolve_genre(gid)
        if resolved is None:
            raise ValueError("no genre %r (fl_genres action=list)" % gid)
        doc, info = genres()[resolved], _GENRE_INFO[resolved]
        rows = [["head", resolved, doc.get("name"), doc.get("description") or "", info["origin"],
                 "1" if active_genre() == resolved else "0"]]
        learned = doc.get("learned")
        if isinstance(learned, dict):
            _section(rows, "Learned", [
                ["kv", "From", ", ".join(str(s) for s in list(learned.get("from") or [])[-4:])],
                ["kv", "Songs", "%s (updated %s)" % (learned.get("songs"), learned.get("updated")
                                                    or learned.get("created") or "?")]])
        _section(rows, "Tempo and feel", _feel_rows(doc))
        _section(rows, "Drum pattern (one bar of 16ths)", _drum_rows(doc))
        _section(rows, "Bass", _bass_rows(doc))
        _section(rows, "Synths and sound", _synth_rows(doc))
        _section(rows, "Mix targets", _mix_rows(doc))
        _section(rows, "Arrangement", [["text", doc["arrangement"]]] if doc.get("arrangement") else [])
        core = [r for r in (doc.get("rules") or {}).get("core") or [] if isinstance(r, dict)]
        _section(rows, "Rules (when this genre is in use)", [["text", _rule_words(r)] for r in core])
        _section(rows, "Notes", [["text", doc["note"]]] if doc.get("note") else [])
        return rows
    except Exception as e:
        return [["text", "Could not show this genre: " + _plain_error(e)]]


def publish_genre_detail():
    _publish("genre_detail", genre_detail_rows(_GENRE_DETAIL.get("id")))


# --- fl_rules ------------------------------------------------------------------

def _rule_entry_out(r):
    out = dict(_strip(r), origin=r.get("_origin", "default"))
    if r.get("_replaced"):
        out["replaced_by_profile"] = True
    return out


def _rules_get(scope):
    scopes = [_scope_checked(scope)] if scope else list(_RULE_DEFAULTS)
    return {"scopes": {s: {"source": (_RULE_USER.get(s) or {}).get("source", "default"),
                           "error": _RULE_DEFAULTS[s].get("error"),
                           "rules": [_rule_entry_out(r) for r in scope_rules(s, True)]}
                       for s in scopes}}


def _rules_genre(action, gid, args):
    if action == "use":
        reply = set_active_genre(gid)
        reply.update(genre=gid, note="the genre's rules now replace your core rule changes; "
                                     "Recreate builds in this genre")
        return reply
    if action == "export":
        path = _abs_json_path(args.get("path"))
        _write_json_file(path, _genre_ruleset_doc(genres()[gid]))
        return {"exported": path}
    if action == "open":
        path = _genre_edit_path(gid)
        _shell_open(path)
        return {"opened": path}
    raise ValueError("genre:%s is a genre: Use it, Open it (its JSON) or Export it" % gid)


def _saved_set(path, name):
    doc = _read_json_file(path)
    if doc is None:
        raise ValueError("no rule set %r (fl_rules action=list)" % name)
    return doc


def _rules_set(action, name, args):
    path = _named_path(name, "rules", "sets")
    if action == "use":
        reply = import_ruleset(_saved_set(path, name), "replace")
        reply["set"] = name
        return reply
    if action == "save_set":
        _write_json_file(path, export_ruleset(name))
        return {"saved": path, "set": name}
    if action == "open":
        _saved_set(path, name)
        _shell_open(path)
        return {"opened": path}
    if action == "export":
        target = _abs_json_path(args.get("path"))
        _write_json_file(target, _saved_set(path, name))
        return {"exported": target}
    if action == "reset":
        return {"removed": path if _remove_json_file(path) else None, "set": name}
    if action == "import":
        source = _abs_json_path(args.get("path"))
        doc = _read_json_file(source)
        if doc is None:
            raise ValueError("file not found: " + source)
        errors = validate_ruleset(doc)[1]
        if errors:
            raise ValueError("invalid rule set: " + "; ".join(errors[:5]))
        _write_json_file(path, doc)
        return {"imported": source, "set": name}
    raise ValueError(_RULES_ACTIONS)


def _rules_edit(scope, args):
    rule_arg = args.get("rule")
    if not isinstance(rule_arg, dict) or not isinstance(rule_arg.get("id"), str):
        raise ValueError("rule must be an object with an id (and text for a new rule)")
    rid = rule_arg["id"]
    user = _editable_rules(scope)
    base = next((r for r in _RULE_DEFAULTS[scope]["rules"] if r["id"] == rid), None)
    if base is not None and "kind" in rule_arg and rule_arg["kind"] != rule_kind(base):
        raise ValueError("rule %s is a built-in %s: its kind cannot be changed (switch it off "
                         "with action=disable, or add your own rule)" % (rid, rule_kind(base)))
    known = _known_ids(scope) | {r.get("id") for r in user}
    errors = validate_rule(rule_arg, "rule " + rid, known, partial=True)
    if errors:
        raise ValueError("; ".join(errors))
    _save_override(scope, _upsert(user, rule_arg))
    effective = next((r for r in scope_rules(scope, True) if r["id"] == rid), None)
    return {"scope": scope, "rule": _rule_entry_out(effective) if effective else None}


def _rules_switch(scope, args, disabled):
    rule_arg = args.get("rule")
    rid = args.get("rule_id") or (rule_arg.get("id") if isinstance(rule_arg, dict) else None)
    if rid not in {r["id"] for r in _merged_scope(scope)}:
        raise ValueError("scope %s has no rule %r" % (scope, rid))
    _save_override(scope, _upsert(_editable_rules(scope), {"id": rid, "disabled": disabled}))
    return {"scope": scope, "rule_id": rid, "disabled": disabled}


def _rules_open(scope):
    path = _override_path(scope)
    if _native().read_file(path) is None:
        _write_json_file(path, {
            "format": RULES_FORMAT, "schema": RULES_SCHEMA, "scope": scope,
            "note": "Your changes to the %s rules: add a rule (id + text), change one (id + "
                    "fields) or switch one off (id + disabled: true). Defaults: fl_rules "
                    "action=get." % scope, "rules": []})
    _shell_open(path)
    return {"opened": path}


def cmd_rules(args):
    action = args.get("action") or "get"
    kind = args.get("kind") or "scope"
    if kind == "profile":
        forward = {k: v for k, v in args.items() if k not in ("kind", "id")}
        if args.get("id") not in (None, "active"):
            forward["name"] = args["id"]
        return cmd_profile(forward)
    if action == "reload":
        reload_rules()
        reply = {"reloaded": list(_RULE_DEFAULTS), "note": _RELOAD_NOTE}
        switched = sync_producer_rules()
        if switched:
            reply["producer_rules"] = switched
        return reply
    if action == "status":
        return {"rows": _rules_panel_rows()}
    if action == "list":
        return {"sets": _list_named("rules", "sets"), "scopes": list(_RULE_DEFAULTS),
                "genres": {g: {"name": d.get("name"), "tempo": _genre_tempo(d)}
                           for g, d in genres().items()}}
    name = args.get("name") or args.get("id")
    if (kind == "set" or action == "use") and isinstance(name, str):
        gid = resolve_genre(name)
        if gid and (name.startswith("genre:") or not SET_NAME_RE.match(name)
                    or name not in _list_named("rules", "sets")):
            return _rules_genre(action, gid, args)
    if kind == "set" or action in ("use", "save_set"):
        return _rules_set(action, name, args)
    scope = args.get("scope") or args.get("id")
    if action == "get":
        return _rules_get(scope)
    if action == "export":
        path = _abs_json_path(args.get("path"))
        doc = export_ruleset(args.get("name"), [_scope_checked(scope)] if scope else None)
        _write_json_file(path, doc)
        return {"exported": path, "scopes": sorted(doc["scopes"])}
    if action == "import":
        path = _abs_json_path(args.get("path"))
        doc = _read_json_file(path)
        if doc is None:
            raise ValueError("file not found: " + path)
        return import_ruleset(doc, args.get("mode") or "merge", scope)
    scope = _scope_checked(scope or "core")
    if action in ("add", "set"):
        return _rules_edit(scope, args)
    if action in ("disable", "enable"):
        return _rules_switch(scope, args, action == "disable")
    if action == "reset":
        _save_override(scope, [])
        return {"scope": scope, "reset": True}
    if action == "open":
        return _rules_open(scope)
    raise ValueError(_RULES_ACTIONS)


def _set_msg(key, text):
    _publish(key, [[str(text)[:400]]])


def cmd_rules_pipe(args):
    args = {k: v for k, v in args.items() if k != "_no_steps"}
    action = args.get("action") or "status"
    if action == "detail":
        _RULES_DETAIL.update(kind=args.get("kind") or "scope", id=args.get("id"))
        rows = rules_detail_rows(_RULES_DETAIL["kind"], _RULES_DETAIL["id"])
        _publish("rules_detail", rows)
        return {"rows": rows}
    try:
        result = cmd_rules(args)
    except Exception as e:
        _log("rules %s failed: %s" % (action, e))
        _set_msg("rules_msg", "Could not %s: %s" % (action or "do that", _plain_error(e)))
        _publish_quietly(publish_rules_panel)
        raise
    _log("rules %s: %s" % (action, _json(result)[:300]))
    if action not in ("status", "open"):
        _set_msg("rules_msg", _RULES_MSGS.get(action, "Done"))
    publish_rules_panel()
    return result


def _genres_folder():
    folder = _genre_user_dir()
    # The native side makes a missing folder only for a file it writes: one
    # written and removed again leaves the folder, so it can be opened.
    marker = os.path.join(folder, "_folder.json")
    _write_json_file(marker, {})
    _remove_json_file(marker)
    _native().sep_open_folder(folder)
    return {"opened": folder}


def _genres_pipe_action(action, args):
    if action == "folder":
        return _genres_folder()
    result = cmd_genres(args)
    if action == "use":
        name = (result.get("name") if result.get("active") else None)
        _set_msg("genres_msg", "%s is in use" % name if name else "Auto: each song's own genre")
        activity("Genre: %s" % name if name else "Genre: auto (per song)")
    elif action == "reset":
        _set_msg("genres_msg", "Removed the learned genre" if result.get("origin") != "edited"
                 else "Back to the built-in genre")
        if _GENRE_DETAIL.get("id") and resolve_genre(_GENRE_DETAIL["id"]) is None:
            _GENRE_DETAIL["id"] = None
    elif action == "open":
        _set_msg("genres_msg", _OPEN_GENRE_MSG)
    return result


def cmd_genres_pipe(args):
    args = {k: v for k, v in args.items() if k != "_no_steps"}
    action = args.get("action") or "status"
    if action == "detail":
        _GENRE_DETAIL["id"] = args.get("id") or None
        rows = genre_detail_rows(_GENRE_DETAIL["id"])
        _publish("genre_detail", rows)
        return {"rows": rows}
    if action == "status":
        publish_genres_panel()
        return {"rows": _genres_panel_rows()}
    try:
        result = _genres_pipe_action(action, args)
    except Exception as e:
        _log("genres %s failed: %s" % (action, e))
        _set_msg("genres_msg", "Could not %s: %s" % (action, _plain_error(e)))
        _publish_quietly(publish_genres_panel)
        raise
    _log("genres %s: %s" % (action, _json(result)[:300]))
    publish_genres_panel()
    if action == "use":
        publish_rules_panel()
    return result


# --- the Activity list --------------------------------------------------------

def activity(text, ok=True):
    clean = " ".join(str(text).replace("\t", " ").split())[:160]
    _ACTIVITY.append((int(time.time()), bool(ok), clean))
    del _ACTIVITY[:-ACTIVITY_MAX]
    _publish_quietly(lambda: _publish("activity", [[t, "1" if k else "0", s]
                                                   for t, k, s in _ACTIVITY]))


def _base_name(path):
    name = os.path.splitext(os.path.basename(str(path or "").replace("\\", "/")))[0]
    return name or "?"


_QUIET_ACTIONS = ("get", "list", "status", "plugins", "none", "")
_OWN_LINES = ("fl_reference_compare", "fl_serum_sound_check", "fl_reference_verify",
              "fl_generate_vocals")

_TOOL_WORDS = {
    "fl_load_sample": lambda a: "Loaded sample " + _base_name(a.get("sample")),
    "fl_add_instrument": lambda a: "Added %s" % a.get("plugin"),
    "fl_add_channel": lambda a: "Added %s" % a.get("plugin"),
    "fl_mixer_add_effect": lambda a: "Added %s on mixer insert %s" % (a.get("plugin"), a.get("track")),
    "fl_add_effect": lambda a: "Added %s on mixer insert %s" % (a.get("plugin"), a.get("track")),
    "fl_write_notes": lambda a: "Wrote %d notes" % len(a.get("notes") or []),
    "fl_playlist_add": lambda a: "Placed a clip in the playlist",
    "fl_playlist_add_many": lambda a: "Placed %d clips in the playlist" % len(a.get("clips") or []),
    "fl_playlist_clear": lambda a: "Cleared playlist clips",
    "fl_playlist_remove": lambda a: "Removed a playlist clip",
    "fl_playlist_remove_many": lambda a: "Removed playlist clips",
    "fl_new_pattern": lambda a: " ".join(
        ["Made pattern"] + [str(v) for v in (a.get("name") or a.get("pattern"),) if v not in (None, "")]),
    "fl_plugin_set_text": lambda a: "Changed plugin settings",
    "fl_plugin_set_params": lambda a: "Changed plugin settings",
    "fl_plugin_set_params_text": lambda a: "Changed plugin settings",
    "fl_sidechain": lambda a: "Added sidechain ducking",
    "fl_mix_check": lambda a: "Checked the mix",
    "fl_save": lambda a: "Saved the project",
    "fl_open": lambda a: "Opened " + _base_name(a.get("path")),
    "fl_organise": lambda a: "Organised and coloured the project",
    "fl_mixer_add_track": lambda a: "Added mixer inserts",
    "fl_remove_channel": lambda a: "Removed a channel",
    "fl_call": lambda a: "Ran %s.%s" % (a.get("module"), a.get("function")),
    "fl_rules": lambda a: "Updated the rules",
    "fl_genres": lambda a: ("Genre: %s" % (a.get("id") or a.get("name") or a.get("genre") or "auto")
                            if a.get("action") == "use" else "Updated a genre"),
    "fl_profile": lambda a: "Updated your profile",
    "fl_reference_analyse": lambda a: "Started recreating " + _base_name(a.get("path") or a.get("stem_pack")),
    "fl_separate": lambda a: "Started separating " + _base_name(a.get("path")),
    "fl_separators": lambda a: "%s %s" % (str(a.get("action") or "")[:1].upper()
                                          + str(a.get("action") or "")[1:],
                                          a.get("component") or a.get("job") or ""),
    "fl_extension_install": lambda a: "Installed extension %s" % (a.get("id") or a.get("url")),
    "fl_record_start": lambda a: "Started recording the master",
    "fl_export": lambda a: "Exported the song (%s)" % (a.get("format") or "wav"),
    "fl_vocal_mix": lambda a: "Mixed the vocals",
}


def _activity_text(tool, args):
    args = args or {}
    action = args.get("action")
    if tool in ("fl_rules", "fl_profile", "fl_separators", "fl_genres") and (
            action in _QUIET_ACTIONS or action is None):
        return None
    if tool in ("fl_reference_analyse", "fl_separate") and args.get("job"):
        return None
    if tool in _OWN_LINES:
        return None
    if tool == "fl_vocal_mix" and action == "plan":
        return None
    if tool == "fl_export" and action == "status":
        return None
    words = _TOOL_WORDS.get(tool)
    if words is not None:
        return words(args).strip()
    if _is_read_only(tool, args):
        return None
    return "Ran " + tool[3:].replace("_", " ") if tool.startswith("fl_") else "Ran " + tool
