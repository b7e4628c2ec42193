
# ---------------------------------------------------------------------------
# The plugin catalog (FL's plugin database) and the mixing roles: which
# installed plugin does a job, picked in the order profile, loaded extensions,
# PlivetFL's candidates, FL's own plugin.

PLUGIN_ROLE_NAMES = ("eq", "comp", "limiter", "reverb", "delay", "deess", "saturation",
                     "multiband", "synth")
_FF_TOOLS = ("fl_fabfilter_set",)
_BOTH = ("instant", "stepped")
ROLE_ADAPTERS = {
    "peq2": ((), _BOTH), "fruity_comp": ((), _BOTH), "fruity_limiter": ((), _BOTH),
    "reeverb2": ((), _BOTH), "delay3": ((), _BOTH), "soft_clipper": ((), _BOTH),
    "fruity_mbc": ((), _BOTH), "serum": ((), _BOTH),
    "proq": (("fl_fabfilter_set", "fl_fabfilter_set_raw"), _BOTH),
    "prol": (("fl_fabfilter_set", "fl_fabfilter_set_raw"), _BOTH),
    "proc": (_FF_TOOLS, ("stepped",)), "pror": (_FF_TOOLS, ("stepped",)),
    "timeless": (_FF_TOOLS, ("stepped",)), "prods": (_FF_TOOLS, ("stepped",)),
    "saturn": (_FF_TOOLS, ("stepped",)), "promb": (_FF_TOOLS, ("stepped",)),
}


def _stock_role(kind, plugin=None, adapter=None):
    candidates = [{"plugin": plugin, "adapter": adapter, "stock": True}] if plugin else []
    return {"kind": kind, "candidates": candidates}


_STOCK_ROLES = {
    "eq": _stock_role("effect", "Fruity Parametric EQ 2", "peq2"),
    "comp": _stock_role("effect", "Fruity Compressor", "fruity_comp"),
    "limiter": _stock_role("effect", "Fruity Limiter", "fruity_limiter"),
    "reverb": _stock_role("effect", "Fruity Reeverb 2", "reeverb2"),
    "delay": _stock_role("effect", "Fruity Delay 3", "delay3"),
    "deess": _stock_role("effect"),
    "saturation": _stock_role("effect", "Fruity Soft Clipper", "soft_clipper"),
    "multiband": _stock_role("effect", "Fruity Multiband Compressor", "fruity_mbc"),
    "synth": _stock_role("generator"),
}

_CATALOG = {"key": None, "entries": [], "source": None, "error": None}
_ROLES = {}


def _fold(text):
    return "".join(str(text or "").split()).lower()


def _ini_sections(text):
    sections, current = [], None
    for raw in text.splitlines():
        line = raw.strip().lstrip("\ufeff").strip()
        if line.startswith("[") and line.endswith("]"):
            current = (line[1:-1], {})
            sections.append(current)
        elif current is not None and "=" in line:
            key, value = line.split("=", 1)
            current[1].setdefault(key.strip(), value.strip())
    return sections


def _vendor_from_file(path):
    parts = path.replace("/", "\\").split("\\")
    for i, part in enumerate(parts[:-2]):
        if part.lower() in ("vst3", "vstplugins", "clap", "vst") and i + 2 < len(parts):
            nxt = parts[i + 1]
            return "" if nxt.lower().endswith((".vst3", ".dll", ".clap")) else nxt
    return ""


def parse_plugins_ini(text):
    entries = []
    for name, keys in _ini_sections(text):
        parts = [p for p in re.split(r"[\\/]", name) if p]
        if len(parts) < 3 or parts[0].lower() not in ("effects", "generators"):
            continue
        vendor = next((keys.get("ps_file_vendorname_%d" % i) for i in range(4)
                       if keys.get("ps_file_vendorname_%d" % i)), "")
        file = keys.get("ps_file_filename_0") or ""
        entries.append({"name": keys.get("ps_name") or parts[-1],
                        "kind": "effect" if parts[0].lower() == "effects" else "generator",
                        "format": parts[1], "vendor": vendor or _vendor_from_file(file),
                        "category": keys.get("ps_file_category_0") or "",
                        "entry": parts[1] + "/" + "/".join(parts[2:]), "file": file})
    return entries


def _plugin_database():
    # (install folder, shared data folder, search paths, favourite folders)
    shared = _native().fl_paths()[1]
    if not shared:
        raise RuntimeError("FL's shared data folder is unknown")
    return os.path.join(shared, "FL Studio", "Presets", "Plugin database")


def _catalog_key():
    """What the cached catalog was built from. The native file functions
    cannot read a file's time or size, so an index is read again at most once
    a minute (or on refresh)."""
    minute = int(time.time() // 60)
    try:
        return ("ini", os.path.join(_plugin_database(), "Installed", ".Plugins.ini"), minute)
    except Exception:
        return ("folders", minute)


def _browser_entries(error):
    entries = []
    try:
        reach = globals().get("_ilmcp")
        if reach is None:
            raise RuntimeError("FL's browser is not reachable in this build yet")
        mcp = reach()
        for kind, folder in (("effect", "Effects"), ("generator", "Generators")):
            root = "Plugin database/Installed/" + folder
            for fmt in mcp.getBrowserNames(root) or []:
                if "/" in fmt or "\\" in fmt or fmt.lower().endswith((".fst", ".nfo")):
                    continue
                for name in mcp.getBrowserNames(root + "/" + fmt) or []:
                    if name.lower().endswith(".fst"):
                        entries.append({"name": name[:-4], "kind": kind, "format": fmt,
                                        "vendor": "", "category": "",
                                        "entry": fmt + "/" + name[:-4], "file": ""})
    except Exception as e:
        error = error or "plugin database not readable (%s)" % e
    return entries, error


def plugin_catalog(refresh=False):
    key = _catalog_key()
    if not refresh and key == _CATALOG["key"]:
        return _CATALOG["entries"]
    entries, error, source = [], None, ".Plugins.ini"
    if key[0] == "ini":
        try:
            data = _native().read_file(key[1])
            if data is None:
                raise RuntimeError("missing")
            entries = parse_plugins_ini(data.decode("utf-8", "replace").lstrip("\ufeff"))
        except Exception as e:
            error = ".Plugins.ini not readable (%s)" % e
    if not entries:
        entries, error = _browser_entries(error)
        source = "folders"
    _CATALOG.update(key=key, entries=entries, source=source, error=error)
    return entries


def plugin_roles():
    if not _ROLES:
        try:
            doc = _builtin_json("plugin_roles.json")
        except ValueError:
            doc = None
        roles = doc.get("roles") if isinstance(doc, dict) else None
        _ROLES.update(roles if isinstance(roles, dict) and roles else _STOCK_ROLES)
    return _ROLES


def extension_roles(manifest):
    roles = (manifest or {}).get("roles")
    if roles is None:
        return {}, []
    if not isinstance(roles, dict):
        return {}, ["roles must be an object {role: [candidates]}"]
    out, errors = {}, []
    for role, candidates in roles.items():
        if role not in PLUGIN_ROLE_NAMES:
            errors.append("roles.%s: unknown role (one of %s)" % (role, ", ".join(PLUGIN_ROLE_NAMES)))
            continue
        if not isinstance(candidates, list):
            errors.append("roles.%s must be a list" % role)
            continue
        for i, c in enumerate(candidates):
            if (not isinstance(c, dict) or not str(c.get("plugin") or "").strip()
                    or not str(c.get("adapter") or "").strip()
                    or not isinstance(c.get("plugin"), str) or not isinstance(c.get("adapter"), str)):
                errors.append("roles.%s[%d] needs plugin and adapter" % (role, i))
                continue
            out.setdefault(role, []).append({
                "plugin": c["plugin"].strip(), "adapter": c["adapter"].strip(),
                "aliases": [a.strip() for a in c.get("aliases") or [] if isinstance(a, str) and a.strip()],
                "vendor": c.get("vendor") if isinstance(c.get("vendor"), str) else ""})
    return out, errors


def _adapter_ready(adapter, need):
    spec = ROLE_ADAPTERS.get(adapter)
    if spec is None:
        return False, "PlivetFL has no adapter '%s'" % adapter
    tools, caps = spec
    missing = [t for t in tools if t not in TOOLS]
    if missing:
        return False, "its adapter needs %s (the extension is not loaded)" % missing[0]
    if need and need not in caps:
        if need == "instant":
            return False, "its adapter cannot apply settings in one call"
        return False, "its adapter cannot apply settings " + need
    return True, ""


def _format_rank(entry):
    fmt = entry.get("format")
    return _PLUGIN_FORMATS.index(fmt) if fmt in _PLUGIN_FORMATS else len(_PLUGIN_FORMATS)


def _catalog_find(names, kind, catalog, vendor=""):
    folded = {_fold(n) for n in names if n}
    found = [e for e in catalog if e.get("kind") == kind and (
        _fold(e.get("name")) in folded or _fold(str(e.get("entry")).split("/")[-1]) in folded)]
    if vendor:
        narrowed = [e for e in found if not e.get("vendor")
                    or vendor.lower() in e["vendor"].lower()]
        found = narrowed or found
    found.sort(key=_format_rank)
    return found[0] if found else None


def _candidate_names(c):
    return [c.get("plugin")] + list(c.get("aliases") or [])


def _role_candidates(role):
    pairs = []
    for ext_id, ext in (globals().get("EXTENSIONS") or {}).items():
        if ext.get("error"):
            continue
        for c in (ext.get("roles") or {}).get(role) or []:
            pairs.append((ext_id, c))
    for c in plugin_roles()[role].get("candidates") or []:
        pairs.append(("core", c))
    return pairs


def _pick_row(c, entry, kind, source, reason, warnings):
    stock = bool(c.get("stock"))
    return {"plugin": c.get("plugin"), "adapter": c.get("adapter"), "stock": stock, "kind": kind,
            "source": source,
            "load": entry["entry"] if entry and not stock else c.get("plugin"),
            "entry": entry["entry"] if entry else None,
            "format": entry["format"] if entry else None,
            "vendor": (entry or {}).get("vendor") or c.get("vendor") or "",
            "reason": reason, "warnings": warnings}


def _profile_pick(role, kind, catalog, candidates, need, warnings):
    want = str(_profile_get("plugins." + role) or "").strip()
    if not want:
        return None
    found = _catalog_find([want, "FabFilter " + want], kind, catalog)
    if found is None and catalog:
        warnings.append("profile plugins.%s = '%s' is not installed (FL's plugin database): "
                        "picked automatically" % (role, want))
        return None
    keys = {_fold(want)} | ({_fold(found["name"])} if found else set())
    matching = [(s, c) for s, c in candidates
                if any(k in _fold(n) for n in _candidate_names(c) for k in keys)]
    if not matching:
        warnings.append("profile plugins.%s = '%s': PlivetFL has no adapter for it (no loaded "
                        "extension declares it for %s): picked automatically" % (role, want, role))
        return None
    c = matching[0][1]
    ready, why = _adapter_ready(c.get("adapter"), need)
    if not ready:
        warnings.append("profile plugins.%s = '%s': %s: picked automatically" % (role, want, why))
        return None
    entry = found or _catalog_find(_candidate_names(c), kind, catalog)
    return _pick_row(c, entry, kind, "profile", "your profile asks for it (plugins.%s)" % role,
                     warnings)


def pick_info(role, need=None):
    roles = plugin_roles()
    if role not in roles:
        raise ValueError("unknown plugin role '%s' (one of %s)" % (role, ", ".join(roles)))
    spec = roles[role]
    kind = spec.get("kind") or "effect"
    try:
        catalog = plugin_catalog()
    except Exception:
        catalog = []
    candidates = _role_candidates(role)
    warnings = []
    row = _profile_pick(role, kind, catalog, candidates, need, warnings)
    if row:
        return row
    skipped = []
    for source, c in candidates:
        if c.get("stock"):
            continue
        entry = _catalog_find(_candidate_names(c), kind, catalog, c.get("vendor") or "")
        if entry is None:
            continue
        ready, why = _adapter_ready(c.get("adapter"), need)
        if not ready:
            skipped.append("%s (%s)" % (entry["name"], why))
            continue
        reason = ("installed; PlivetFL's first choice for %s" % role if source == "core"
                  else "installed; the %s extension declares it for %s" % (source, role))
        return _pick_row(c, entry, kind, source, reason, warnings)
    tail = " (skipped: " + "; ".join(skipped) + ")" if skipped else ""
    stock = next((c for _, c in candidates if c.get("stock")), None)
    if stock is None:
        reason = (spec.get("stock_note") or "no installed plugin can do %s" % role) + tail
        return {"plugin": None, "adapter": None, "stock": False, "kind": kind, "source": None,
                "load": None, "entry": None, "format": None, "vendor": "", "reason": reason,
                "warnings": warnings}
    entry = _catalog_find(_candidate_names(stock), kind, catalog)
    reason = "FL's own plugin" + (tail if skipped else ": no better-suited plugin is installed")
    return _pick_row(stock, entry, kind, "stock", reason, warnings)


def pick_plugin(role, need=None):
    row = pick_info(role, need)
    reason = "; ".join([row["reason"]] + list(row["warnings"]))
    if not row["plugin"]:
        return None, None, reason
    entry = {k: row[k] for k in ("plugin", "load", "entry", "format", "vendor", "kind", "stock",
                                 "source")}
    entry["name"] = row["plugin"]
    return entry, row["adapter"], reason


def plugin_picks(need=None):
    out = {}
    for role in plugin_roles():
        try:
            out[role] = pick_info(role, need)
        except Exception as e:
            out[role] = {"plugin": None, "reason": "%s: %s" % (type(e).__name__, e),
                         "warnings": []}
    return out


def _slot_adapter(role, track, slot):
    try:
        name = _fold(plugins.getPluginName(track, slot))
    except Exception:
        name = ""
    stock_adapter = None
    for _, c in _role_candidates(role):
        if c.get("stock") and stock_adapter is None:
            stock_adapter = c.get("adapter")
        names = [_fold(n) for n in _candidate_names(c)]
        if name and any(name in n or n.endswith(name) or name.endswith(n) for n in names):
            if _adapter_ready(c.get("adapter"), None)[0]:
                return c.get("adapter")
    return stock_adapter


def is_fabfilter_adapter(adapter):
    return "fl_fabfilter_set" in (ROLE_ADAPTERS.get(adapter) or ((), ()))[0]


def plugin_role_summary():
    picks = plugin_picks()
    return ", ".join("%s=%s" % (role, row["plugin"]) for role, row in picks.items()
                     if row.get("plugin"))


def _profile_plugin_picks():
    out = {}
    for role in plugin_roles():
        try:
            row = pick_info(role)
            out[role] = {k: row[k] for k in ("plugin", "adapter", "reason", "warnings")}
        except Exception as e:
            out[role] = {"error": "%s: %s" % (type(e).__name__, e)}
    return out


def _installed_test():
    """How to tell whether a profile's plugin is installed: against the
    catalog, else against the plugin database's files."""
    catalog = plugin_catalog()
    if catalog:
        names = {_fold(e.get("name")) for e in catalog}
        names |= {_fold(str(e.get("entry")).split("/")[-1]) for e in catalog}
        return lambda key, name: key in names
    listing = [p.lower() for p in _native().list_files(_plugin_database(), ".fst", 20000) or []]
    return lambda key, name: any(name.lower() in p for p in listing)


def _resolve_profile_plugins():
    named = {r: n.strip() for r, n in (_profile_get("plugins") or {}).items()
             if isinstance(n, str) and n.strip()}
    if not named:
        return {"plugins": {}, "note": "the profile names no plugins: every role is picked "
                                       "automatically", "auto": _profile_plugin_picks()}
    reply = {"plugins": {}}
    try:
        installed = _installed_test()
    except Exception as e:
        installed = None
        reply["note"] = "plugin database not readable here: %s" % e
    for role, name in named.items():
        key = _fold(name)
        if key.startswith("fabfilter"):
            key = key[len("fabfilter"):]
        reply["plugins"][role] = {"name": name,
                                  "installed": installed(key, name) if installed else None}
    reply["missing"] = sorted(r for r, v in reply["plugins"].items() if v["installed"] is False)
    reply["auto"] = _profile_plugin_picks()
    return reply


def cmd_plugins(args):
    role, kind = args.get("role"), args.get("kind")
    roles = plugin_roles()
    if role is not None and role not in roles:
        raise ValueError("role is one of " + ", ".join(roles))
    if kind is not None and kind not in ("effect", "generator"):
        raise ValueError("kind is effect or generator")
    limit = args.get("limit") or 200
    if not isinstance(limit, int) or not 1 <= limit <= 5000:
        raise ValueError("limit must be 1..5000")
    rows = plugin_catalog(bool(args.get("refresh")))
    if role is not None:
        names = {_fold(n) for _, c in _role_candidates(role) for n in _candidate_names(c)}
        rows = [e for e in rows if e["kind"] == (roles[role].get("kind") or "effect") and (
            _fold(e["name"]) in names or _fold(e["entry"].split("/")[-1]) in names)]
    if kind:
        rows = [e for e in rows if e["kind"] == kind]
    if args.get("vendor"):
        rows = [e for e in rows if str(args["vendor"]).lower() in (e.get("vendor") or "").lower()]
    if args.get("query"):
        q = _fold(args["query"])
        rows = [e for e in rows if q in _fold(e["name"]) or q in _fold(e["entry"])]
    picks = {role: pick_info(role)} if role else plugin_picks()
    reply = {"count": len(rows),
             "plugins": [{k: e.get(k) for k in ("name", "kind", "format", "vendor", "category",
                                                 "entry")} for e in rows[:limit]],
             "roles": {r: {k: p.get(k) for k in ("plugin", "adapter", "source", "entry", "reason",
                                                  "warnings")} for r, p in picks.items()},
             "source": _CATALOG["source"],
             "order": "profile plugins.<role> -> loaded extensions' candidates -> PlivetFL's "
                      "candidates -> FL's own"}
    if _CATALOG["error"]:
        reply["error"] = _CATALOG["error"]
    if len(rows) > limit:
        reply["truncated"] = True
    return reply
