
# ---------------------------------------------------------------------------
# Genres: built-in ones, the user's edited copies and the genres learned from
# reference songs. One genre may be active: its rules replace the core
# overrides and Recreate builds with it; "auto" follows each song.

GENRE_FORMAT = "plivetfl-genre"
GENRE_ID_RE = re.compile(r"^[a-z0-9][a-z0-9_]{0,47}$")
SERUM_RECIPES = ("techno", "house", "tech_house", "drum_and_bass", "dubstep", "trap", "hip_hop",
                 "future_bass", "trance", "pop_edm")
GENRE_FAMILIES = ("Learned", "House", "Techno", "Trance", "Bass music", "EDM", "Hip-hop", "Pop",
                  "African", "Latin", "Club")
GENRE_FILES_MAX = 500
_AUTO_NOTE = ("Recreate uses the genre recognised in each song; the rules stay as they are "
              "(Rules & Profile: Reset to go back to the defaults)")

_GENRES = {}
_GENRE_INFO = {}
_GENRE_ALIASES = {}
_GENRE_STATE = {"loaded": False, "errors": []}
_GENRE_DETAIL = {"id": None}


def validate_genre(doc):
    if not isinstance(doc, dict) or doc.get("format") != GENRE_FORMAT:
        return ["not a PlivetFL genre (format 'plivetfl-genre')"]
    errors = []
    if not isinstance(doc.get("id"), str) or not GENRE_ID_RE.match(doc["id"]):
        errors.append("id must be lower-case letters, digits and _ (max 48)")
    if not isinstance(doc.get("name"), str) or not doc["name"].strip():
        errors.append("name is required")
    tempo = doc.get("tempo")
    if tempo is not None:
        numbers = [tempo.get(k) for k in ("min", "max")] if isinstance(tempo, dict) else []
        typical = tempo.get("typical") if isinstance(tempo, dict) else None
        if (len(numbers) != 2 or not all(_num_in(v, 30, 300) for v in numbers)
                or numbers[0] > numbers[1] or (typical is not None and not _num_in(typical, 30, 300))):
            errors.append("tempo must be {min, max, typical} BPM with 30 <= min <= max <= 300")
    if doc.get("serum_recipe") is not None and doc["serum_recipe"] not in SERUM_RECIPES:
        errors.append("serum_recipe must be one of [%s]" % ", ".join(SERUM_RECIPES))
    aliases = doc.get("aliases")
    if aliases is not None and not (isinstance(aliases, list)
                                    and all(isinstance(a, str) for a in aliases)):
        errors.append("aliases must be a list of names")
    rules = doc.get("rules")
    if rules is not None:
        if not isinstance(rules, dict):
            errors.append("rules must be an object: scope -> rules")
        else:
            errors += validate_ruleset(_genre_ruleset_doc(doc))[1]
    return errors


def _genre_user_dir():
    return _user_dir("genres")


def _genre_settings_path():
    return _user_dir("settings", "genre.json")


def _genre_file(gid):
    return os.path.join(_genre_user_dir(), gid + ".json")


def reload_genres():
    _GENRES.clear()
    _GENRE_INFO.clear()
    _GENRE_ALIASES.clear()
    errors = []
    for doc in _builtin_genre_docs():
        problems = validate_genre(doc)
        if problems:
            gid = doc.get("id") if isinstance(doc, dict) else None
            errors.append("built-in genre %r: %s" % (gid, "; ".join(problems[:2])))
            continue
        _GENRES[doc["id"]] = doc
        _GENRE_INFO[doc["id"]] = {"origin": "built-in", "path": None}
    built_in = set(_GENRES)
    if _has_user_dir():
        folder = _genre_user_dir()
        files = _native_value("list_files", [], folder, ".json", GENRE_FILES_MAX) or []
        for path in sorted(p for p in files
                           if os.path.dirname(os.path.normpath(p)) == os.path.normpath(folder)):
            _load_user_genre(path, built_in, errors)
    for gid, doc in _GENRES.items():
        for alias in doc.get("aliases") or []:
            key = alias.strip().lower()
            if key and key not in _GENRES and key not in _GENRE_ALIASES:
                _GENRE_ALIASES[key] = gid
    _GENRE_STATE.update(loaded=True, errors=errors)
    return _GENRES


def _load_user_genre(path, built_in, errors):
    name = os.path.basename(path)
    try:
        doc = _read_json_file(path)
    except Exception as e:
        errors.append(str(e))
        return
    if not isinstance(doc, dict) or doc.get("format") != GENRE_FORMAT:
        return
    if not doc.get("id"):
        doc = dict(doc, id=os.path.splitext(name)[0])
    problems = validate_genre(doc)
    if problems:
        errors.append("%s: %s" % (name, "; ".join(problems[:2])))
        return
    gid = doc["id"]
    origin = ("edited" if gid in built_in else "learned" if doc.get("learned") else "yours")
    _GENRES[gid] = doc
    _GENRE_INFO[gid] = {"origin": origin, "path": path}


def genres():
    if not _GENRE_STATE["loaded"]:
        reload_genres()
    return _GENRES


def resolve_genre(name):
    if not isinstance(name, str):
        return None
    key = name.strip()
    if key.startswith("genre:"):
        key = key[len("genre:"):]
    all_genres = genres()
    if key in all_genres:
        return key
    return _GENRE_ALIASES.get(key.lower())


_genre_id = resolve_genre


def genre_serum_recipe(gid):
    doc = genres().get(gid)
    if doc is None:
        return gid if gid in SERUM_RECIPES else "pop_edm"
    return doc.get("serum_recipe") or (gid if gid in SERUM_RECIPES else "pop_edm")


def _genre_ruleset_doc(doc):
    return {"format": RULESET_FORMAT, "schema": RULES_SCHEMA, "name": "genre:" + str(doc.get("id")),
            "version": "1", "note": doc.get("note") or doc.get("description") or "",
            "scopes": doc.get("rules") or {}}


def _genre_tempo(doc):
    tempo = doc.get("tempo") or {}
    return [tempo["min"], tempo["max"]] if "min" in tempo and "max" in tempo else []


def genre_sets():
    return {gid: {"name": d.get("name"), "tempo": _genre_tempo(d),
                  "note": d.get("note") or d.get("description") or "",
                  "scopes": d.get("rules") or {}} for gid, d in genres().items()}


def active_genre():
    if not _has_user_dir():
        return None
    try:
        doc = _read_json_file(_genre_settings_path())
    except Exception:
        return None
    value = doc.get("active") if isinstance(doc, dict) else None
    return resolve_genre(value) if value else None


def set_active_genre(gid):
    if gid in (None, "", "auto"):
        _write_json_file(_genre_settings_path(), {"active": None})
        _publish_quietly(publish_genres_panel)
        return {"active": None, "note": _AUTO_NOTE}
    resolved = resolve_genre(gid)
    if resolved is None:
        raise ValueError("no genre %r (fl_genres action=list)" % gid)
    doc = genres()[resolved]
    result = {}
    if doc.get("rules"):
        result = import_ruleset(_genre_ruleset_doc(doc), "replace", "core")
    _write_json_file(_genre_settings_path(), {"active": resolved})
    _publish_quietly(publish_genres_panel)
    result.update(active=resolved, name=doc.get("name"))
    return result


def genre_summary(gid):
    doc = genres()[gid]
    info = _GENRE_INFO.get(gid) or {}
    out = {"id": gid, "name": doc.get("name"), "family": doc.get("family"),
           "origin": info.get("origin"), "tempo": doc.get("tempo"),
           "serum_recipe": doc.get("serum_recipe"), "description": doc.get("description")}
    learned = doc.get("learned")
    if isinstance(learned, dict):
        out["learned_from"] = list(learned.get("from") or [])[-5:]
        out["songs"] = learned.get("songs")
    return out


def genres_for_worker():
    out = {}
    for gid, doc in genres().items():
        prompts = (doc.get("detect") or {}).get("prompts") or [doc.get("name")]
        out[gid] = {"name": doc.get("name"), "prompts": list(prompts),
                    "tempo": _genre_tempo(doc), "serum_recipe": genre_serum_recipe(gid),
                    "family": doc.get("family"), "aliases": list(doc.get("aliases") or []),
                    "learned": bool(doc.get("learned"))}
    return {"format": "plivetfl-genre-list", "genres": out}


_ANNOUNCED_JOBS = set()


def _job_genre_announce(rec, st):
    """Tells the Activity list, once per finished reference job, which genre
    the song turned out to be or which genre it taught."""
    job = (rec or {}).get("id") or (st or {}).get("job")
    if not job or job in _ANNOUNCED_JOBS or (st or {}).get("state") != "done":
        return None
    _ANNOUNCED_JOBS.add(job)
    found = (st or {}).get("genre") or {}
    song = found.get("song") or (rec or {}).get("song") or "the song"
    learned = found.get("learned")
    if isinstance(learned, dict) and learned.get("id"):
        reload_genres()
        doc = genres().get(learned["id"]) or {}
        name = doc.get("name") or learned.get("name") or learned["id"]
        songs = (doc.get("learned") or {}).get("songs") or learned.get("songs") or 1
        if learned.get("new", songs <= 1):
            text = "New genre learned: %s (from %s)" % (name, song)
        else:
            text = "Genre %s refined from %s (%d songs)" % (name, song, songs)
        activity(text)
        _publish_quietly(publish_genres_panel)
        return text
    matched = resolve_genre(found.get("id") or found.get("genre") or "")
    if matched:
        text = "%s: %s" % (song, genres()[matched].get("name"))
        activity(text)
        return text
    return None


def _genre_edit_path(gid):
    info = _GENRE_INFO[gid]
    if info.get("path"):
        return info["path"]
    path = _genre_file(gid)
    _write_json_file(path, genres()[gid])
    reload_genres()
    return path


def _genre_arg(args):
    for key in ("id", "name", "genre"):
        if args.get(key):
            return args[key]
    return None


def _known_genre(args):
    name = _genre_arg(args)
    gid = resolve_genre(name)
    if gid is None:
        raise ValueError("no genre %r (fl_genres action=list)" % name)
    return gid


def _genre_reset(args):
    gid = _known_genre(args)
    info = _GENRE_INFO[gid]
    if not info.get("path"):
        raise ValueError("%s is built in and not edited: nothing to reset"
                         % genres()[gid].get("name"))
    origin = info["origin"]
    was_active = active_genre() == gid
    _remove_json_file(info["path"])
    reload_genres()
    if was_active and origin != "edited":
        set_active_genre(None)
    return {"reset": gid, "removed": info["path"], "origin": origin}


def cmd_genres(args):
    action = args.get("action") or "list"
    if action == "list":
        reload_genres()
        folder = _genre_user_dir() if _has_user_dir() else None
        return {"active": active_genre(),
                "genres": [genre_summary(g) for g in sorted(genres())],
                "errors": _GENRE_STATE["errors"] or None, "folder": folder}
    if action == "reload":
        reload_genres()
        return {"genres": len(_GENRES), "errors": _GENRE_STATE["errors"]}
    if action == "active":
        gid = active_genre()
        return {"active": gid, "genre": genres().get(gid) if gid else None}
    if action == "use":
        return set_active_genre(_genre_arg(args))
    if action == "get":
        gid = _known_genre(args)
        return dict(genres()[gid], origin=_GENRE_INFO[gid]["origin"])
    if action == "open":
        path = _genre_edit_path(_known_genre(args))
        _shell_open(path)
        return {"opened": path}
    if action == "reset":
        return _genre_reset(args)
    raise ValueError("action must be list, get, use, active, open, reset or reload")
