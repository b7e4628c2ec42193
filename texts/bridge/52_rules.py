
# ---------------------------------------------------------------------------
# Production rules: facts about FL and the plugins, and the default style.
# Each scope ("core", or an extension id) has built-in defaults; the user's
# override of a scope is merged on top by rule id; the producer profile wins
# over style rules. Every threshold a rule can change is read with rule_value.

RULES_FORMAT = "plivetfl-rules"
RULES_SCHEMA = 2
RULESET_FORMAT = "plivetfl-ruleset"
RULE_KINDS = ("fact", "style")
RULE_CHECKS = ("band_max", "sub_present", "band_relative", "clipping", "loudness", "stereo_low",
               "stereo_high", "insert_clipping", "fx_inserts")
RULE_FIELDS = {"id": str, "kind": str, "topic": str, "short": str, "text": str, "tools": list,
               "instruction": bool, "check": str, "values": dict, "disabled": bool,
               "priority": int}
RULES_FILE_KEYS = ("format", "schema", "scope", "title", "version", "rules", "name", "note")
RULESET_KEYS = ("format", "schema", "name", "version", "created", "scopes", "note")
RULE_ID_RE = re.compile(r"^[a-z0-9][a-z0-9_.\-]{0,63}$")
RULES_MAX = 500
_RULE_TEXT_LIMITS = (("topic", 40), ("short", 200), ("text", 500))
_TYPE_NAMES = {str: "text", list: "a list", bool: "true or false", dict: "an object",
               int: "a whole number"}
_VALUE_LIMIT = 1e6

# scope -> {"title", "version", "rules", "error"}; "core" first.
_RULE_DEFAULTS = {}
# scope -> {"rules": list or None, "source", "error"}
_RULE_USER = {}


def rule_kind(rule):
    return "fact" if isinstance(rule, dict) and rule.get("kind") == "fact" else "style"


def _strip(rule):
    return {k: v for k, v in rule.items() if not k.startswith("_")}


def _is_type(value, kind):
    if kind is int:
        return isinstance(value, int) and not isinstance(value, bool)
    return isinstance(value, kind)


def _check_scalar(value):
    """The error of one value item, or None."""
    if value is None or isinstance(value, bool):
        return None
    if isinstance(value, str):
        return "text longer than 300 characters" if len(value) > 300 else None
    if isinstance(value, (int, float)):
        if value != value or not -_VALUE_LIMIT <= value <= _VALUE_LIMIT:
            return "number %r out of range -1000000.0..1000000.0" % value
        return None
    return "must be a number, text or true/false"


def _value_errors(values):
    if len(values) > 40:
        return [": at most 40 values"]
    errors = []
    for k, v in values.items():
        if not isinstance(k, str) or not k or len(k) > 40:
            errors.append(": value names are short texts")
            continue
        items = v if isinstance(v, list) else [v]
        if isinstance(v, list) and len(v) > 64:
            errors.append(": values.%s has more than 64 items" % k)
            continue
        for item in items:
            problem = _check_scalar(item)
            if problem:
                errors.append(": values.%s: %s" % (k, problem))
                break
    return errors


def validate_rule(rule, where, known=(), partial=False):
    """The errors of one rule, each prefixed with where. In a partial (override)
    document a rule whose id is known needs no text."""
    if not isinstance(rule, dict):
        return [where + ": must be an object"]
    rid = rule.get("id")
    if not isinstance(rid, str) or not RULE_ID_RE.match(rid):
        return [where + ": id must be lowercase letters, digits and . _ - (max 64), got "
                + repr(rid)]
    errors = []
    for key in rule:
        if key not in RULE_FIELDS:
            errors.append(": unknown field %r (allowed: %s)" % (key, ", ".join(sorted(RULE_FIELDS))))
    for key, kind in RULE_FIELDS.items():
        if key in rule and not _is_type(rule[key], kind):
            errors.append(": %s must be %s" % (key, _TYPE_NAMES[kind]))
    if not (partial and rid in known) and not (isinstance(rule.get("text"), str)
                                               and rule["text"].strip()):
        errors.append(": text is required")
    for key, limit in _RULE_TEXT_LIMITS:
        if isinstance(rule.get(key), str) and len(rule[key]) > limit:
            errors.append(": %s longer than %d characters" % (key, limit))
    tools = rule.get("tools")
    if isinstance(tools, list) and (len(tools) > 30 or not all(
            isinstance(t, str) and 0 < len(t) <= 64 for t in tools)):
        errors.append(": tools must be up to 30 tool names")
    check = rule.get("check")
    if isinstance(check, str) and check not in RULE_CHECKS:
        errors.append(": unknown check %r (known: %s)" % (check, ", ".join(sorted(RULE_CHECKS))))
    kind = rule.get("kind")
    if isinstance(kind, str) and kind not in RULE_KINDS:
        errors.append(": kind must be 'fact' (how FL or a plugin behaves) or 'style' (a "
                      "producer's default taste), got " + repr(kind))
    priority = rule.get("priority")
    if _is_type(priority, int) and not 0 <= priority <= 9:
        errors.append(": priority must be 0..9")
    if isinstance(rule.get("values"), dict):
        errors.extend(_value_errors(rule["values"]))
    return [where + e for e in errors]


def validate_rules_doc(doc, known=None):
    """The errors of a rules document; known (the scope's built-in ids) makes it
    a partial document, as a user override is."""
    if not isinstance(doc, dict):
        return ["a rules file is a JSON object with a 'rules' list"]
    errors = ["unknown top-level field %r" % k for k in doc if k not in RULES_FILE_KEYS]
    if "format" in doc and doc["format"] != RULES_FORMAT:
        errors.append("format must be 'plivetfl-rules'")
    schema = doc.get("schema", RULES_SCHEMA)
    if _is_type(schema, int) and schema > RULES_SCHEMA:
        errors.append("schema %d is newer than this bridge (%d)" % (schema, RULES_SCHEMA))
    rules = doc.get("rules")
    if not isinstance(rules, list) or len(rules) > RULES_MAX:
        return errors + ["rules must be a list of up to 500 rules"]
    seen = set()
    for i, rule in enumerate(rules):
        errors.extend(validate_rule(rule, "rules[%d]" % i, known or (), known is not None))
        rid = rule.get("id") if isinstance(rule, dict) else None
        if isinstance(rid, str):
            if rid in seen:
                errors.append("rule %s: duplicate id" % rid)
            seen.add(rid)
    return errors


def _is_single_scope(doc):
    return isinstance(doc, dict) and (doc.get("format") == RULES_FORMAT
                                      or ("rules" in doc and "scopes" not in doc))


def validate_ruleset(doc):
    """(scope -> rules, errors) of a rule set or a single-scope rules file."""
    if _is_single_scope(doc):
        scope = doc.get("scope") if isinstance(doc.get("scope"), str) else "core"
        errors = validate_rules_doc(doc, _known_ids(scope))
        return ({scope: list(doc.get("rules") or [])} if not errors else {}), errors
    if not isinstance(doc, dict) or doc.get("format") != RULESET_FORMAT:
        return {}, ["not a PlivetFL rule set (format 'plivetfl-ruleset')"]
    errors = ["unknown top-level field %r" % k for k in doc if k not in RULESET_KEYS]
    scopes = doc.get("scopes")
    if not isinstance(scopes, dict):
        return {}, errors + ["scopes must be an object: scope -> rules"]
    for scope, rules in scopes.items():
        part = {"format": RULES_FORMAT, "schema": RULES_SCHEMA, "rules": rules}
        errors.extend("%s: %s" % (scope, e) for e in validate_rules_doc(part, _known_ids(scope)))
    return ({} if errors else {s: list(r) for s, r in scopes.items()}), errors


# --- loading -------------------------------------------------------------

def _defaults_entry(title, doc, error):
    entry = {"title": title, "version": "", "rules": [], "error": error}
    if error is None:
        errors = validate_rules_doc(doc)
        if errors:
            entry["error"] = "; ".join(errors[:3])
        else:
            entry["version"] = str(doc.get("version") or "")
            entry["rules"] = [dict(r) for r in doc["rules"]]
            if doc.get("schema") == 1:
                # The first schema had no facts: every rule was style.
                for r in entry["rules"]:
                    r["kind"] = "style"
    return entry


def load_core_rules():
    error, doc = None, None
    try:
        doc = _builtin_json("production_rules.json")
        if doc is None:
            error = "built-in rules missing"
    except Exception as e:
        error = "built-in rules unreadable: " + str(e)
    others = [(s, e) for s, e in _RULE_DEFAULTS.items() if s != "core"]
    _RULE_DEFAULTS.clear()
    _RULE_DEFAULTS["core"] = _defaults_entry("PlivetFL", doc, error)
    _RULE_DEFAULTS.update(others)
    reload_rules()


def register_extension_rules(scope, title, doc):
    _RULE_DEFAULTS[scope] = _defaults_entry(title or scope, doc, None)
    _RULE_USER[scope] = _load_override(scope) if _has_user_dir() else _default_source()
    return _RULE_DEFAULTS[scope]["error"]


def _default_source():
    return {"rules": None, "source": "default", "error": None}


def _override_path(scope):
    return _user_dir("rules", scope + ".json")


def _known_ids(scope):
    entry = _RULE_DEFAULTS.get(scope)
    return {r["id"] for r in entry["rules"]} if entry else set()


def _load_override(scope):
    path = _override_path(scope)
    try:
        doc = _read_json_file(path)
    except Exception as e:
        return {"rules": None, "source": "error: %s (defaults used)" % e, "error": str(e)}
    if doc is None:
        return _default_source()
    errors = validate_rules_doc(doc, _known_ids(scope))
    if errors:
        text = "; ".join(errors[:3])
        return {"rules": None, "source": "error: %s (defaults used)" % text, "error": text}
    return {"rules": [dict(r) for r in doc["rules"]], "source": "user override", "error": None}


def reload_rules():
    has_folder = _has_user_dir()
    for scope in list(_RULE_USER):
        if scope not in _RULE_DEFAULTS:
            del _RULE_USER[scope]
    for scope in _RULE_DEFAULTS:
        _RULE_USER[scope] = _load_override(scope) if has_folder else _default_source()
    load_profile()
    _publish_quietly(publish_rules_panel)


def rule_scopes():
    return list(_RULE_DEFAULTS)


# --- the effective rules ------------------------------------------------

def merge_rules(defaults, overrides):
    out, index = [], {}
    for r in defaults or []:
        merged = dict(r, kind=rule_kind(r), _origin="default")
        index[merged["id"]] = len(out)
        out.append(merged)
    for o in overrides or []:
        rid = o.get("id")
        if rid in index:
            merged = out[index[rid]]
            for key, value in o.items():
                if key in ("id", "kind"):
                    continue    # a fact stays a fact
                if key == "values" and isinstance(value, dict):
                    merged["values"] = dict(merged.get("values") or {}, **value)
                else:
                    merged[key] = value
            merged["_origin"] = "changed"
        else:
            index[rid] = len(out)
            out.append(dict(o, kind=rule_kind(o), _origin="added"))
    return out


PROFILE_NUMBERS = (
    ("mix.span_bass_limit_db", "mix.span_bass", lambda v: {"max_db": _profile_number(v)}),
    ("mix.fx_offset_db", "fx.level",
     lambda v: {"offset_db": _profile_number(v), "warn_above_db": _profile_number(v) + 2}),
    ("mix.bass_register_hz", "bass.register",
     lambda v: {"low_hz": _profile_number(v[0]), "high_hz": _profile_number(v[1])}),
    ("loudness_target_lufs", "mix.loudness",
     lambda v: {"target_lufs": _profile_number(v), "min_lufs": _profile_number(v) - 3,
                "max_lufs": _profile_number(v) + 3}),
)


def _profile_number(v):
    if isinstance(v, bool) or not isinstance(v, (int, float)) or v != v:
        raise ValueError("not a number")
    return v


def _apply_profile_numbers(rules):
    by_id = {r["id"]: r for r in rules}
    for path, rid, transform in PROFILE_NUMBERS:
        value = _profile_get(path)
        target = by_id.get(rid)
        if value is None or target is None or rule_kind(target) == "fact":
            continue
        try:
            values = transform(value)
        except Exception:
            continue
        target["values"] = dict(target.get("values") or {}, **values)
        target["_profile"] = True


def _merged_scope(scope):
    entry = _RULE_DEFAULTS.get(scope)
    if entry is None:
        return []
    return merge_rules(entry["rules"], (_RULE_USER.get(scope) or {}).get("rules"))


def scope_rules(scope, include_disabled=False):
    rules = _merged_scope(scope)
    if scope == "core":
        _apply_profile_numbers(rules)
    replaced = profile_replaced_ids()
    for r in rules:
        if r["kind"] == "style" and r["id"] in replaced and not r.get("disabled"):
            r["disabled"] = True
            r["_replaced"] = True
    return rules if include_disabled else [r for r in rules if not r.get("disabled")]


def rule(scope, rid):
    for r in scope_rules(scope):
        if r["id"] == rid:
            return r
    return None


def rule_value(scope, rid, key, default=None):
    r = rule(scope, rid)
    values = (r or {}).get("values") or {}
    return values[key] if key in values else default


class _Values(dict):
    def __missing__(self, key):
        return "{" + key + "}"


def rule_text(rule, short=False):
    text = (rule.get("short") if short and rule.get("short") else rule.get("text")) or ""
    try:
        return text.format_map(_Values(rule.get("values") or {}))
    except (ValueError, IndexError, KeyError, AttributeError, TypeError):
        return text


def _fact_ids():
    return {r["id"] for s in _RULE_DEFAULTS for r in _merged_scope(s) if r["kind"] == "fact"}


def _all_rule_ids():
    return {r["id"] for s in _RULE_DEFAULTS for r in _merged_scope(s)}


def _scope_checked(scope):
    if scope not in _RULE_DEFAULTS:
        raise ValueError("unknown rule scope %r (scopes: %s)" % (scope, ", ".join(_RULE_DEFAULTS)))
    return scope


# --- editing -------------------------------------------------------------

def _user_rules(scope):
    return [dict(r) for r in (_RULE_USER.get(scope) or {}).get("rules") or []]


def _editable_rules(scope):
    """The override rules an edit builds on. An override that failed to load is
    refused: writing over it would lose the user's own edits in it."""
    user = _RULE_USER.get(scope) or {}
    if user.get("error"):
        raise RuntimeError("%s could not be used (%s): fix the file, or reset the %s rules, "
                           "before changing them" % (_override_path(scope), user["error"], scope))
    return _user_rules(scope)


def _upsert(rules, entry):
    for r in rules:
        if r.get("id") == entry.get("id"):
            for key, value in entry.items():
                if key == "values" and isinstance(value, dict):
                    r["values"] = dict(r.get("values") or {}, **value)
                else:
                    r[key] = value
            return rules
    rules.append(dict(entry))
    return rules


def _save_override(scope, rules):
    doc = {"format": RULES_FORMAT, "schema": RULES_SCHEMA, "scope": scope,
           "rules": [_strip(r) for r in rules]}
    errors = validate_rules_doc(doc, _known_ids(scope))
    if errors:
        raise ValueError("invalid rules: " + "; ".join(errors[:5]))
    path = _override_path(scope)
    if doc["rules"]:
        _write_json_file(path, doc)
    else:
        _remove_json_file(path)
    reload_rules()


def export_ruleset(name=None, scopes=None):
    chosen = scopes or list(_RULE_DEFAULTS)
    own = {s: [_strip(r) for r in _user_rules(s)] for s in chosen}
    return {"format": RULESET_FORMAT, "schema": RULES_SCHEMA, "name": name or "PlivetFL rules",
            "version": "1", "created": time.strftime("%Y-%m-%d"),
            "scopes": {s: rules for s, rules in own.items() if rules}}


def import_ruleset(doc, mode="merge", only_scope=None):
    if mode not in ("merge", "replace"):
        raise ValueError("mode must be merge or replace")
    scopes, errors = validate_ruleset(doc)
    if errors:
        raise ValueError("invalid rule set: " + "; ".join(errors[:5]))
    if only_scope is not None:
        _scope_checked(only_scope)
        scopes = {only_scope: scopes[only_scope]} if only_scope in scopes else {}
        targets = [only_scope]
    else:
        targets = list(_RULE_DEFAULTS)
    for scope in targets:
        if mode == "merge" and scope not in scopes:
            continue
        rules = [] if mode == "replace" else _editable_rules(scope)
        for entry in scopes.get(scope) or []:
            _upsert(rules, entry)
        _save_override(scope, rules)
    return {"applied": sorted(s for s in scopes if s in _RULE_DEFAULTS), "mode": mode,
            "skipped_scopes": sorted(s for s in scopes if s not in _RULE_DEFAULTS)}
