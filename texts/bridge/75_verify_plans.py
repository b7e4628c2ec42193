
# ---------------------------------------------------------------------------
# Verify each part solo: the settings, which bars of which part are recorded
# within the time budget, and the level match after the verify. Pure: no call
# into FL.

VFY_BARS = 4
VFY_BARS_MIN = 2
VFY_PREROLL_BEATS = 2
VFY_END_MARGIN_MS = 150
VFY_START_GRACE_S = 4.0
VFY_PART_OVERHEAD_S = 1.0
VFY_MODES = ("normal", "quick")
VFY_BUDGET_S = {"normal": 150.0, "quick": 50.0}
VFY_KINDS = ("drum", "synth", "stem")
VFY_AFTER_CHOICES = ("normal", "quick", "off")
VFY_AFTER_DEFAULT = "normal"
VFY_LINES_SHOWN = 8
LEVEL_MATCH_MIN_DB = 2.0
LEVEL_MATCH_TRUST_DB = 3.0
LEVEL_MATCH_MAX_DB = 12.0
LEVEL_MATCH_SPREAD_TEXT = ("the original's own stem parts read different levels in the recordings: "
                           "levels left as they are")


def verify_after_choice(doc):
    """The stored after_recreate of the settings file; anything unknown reads as the default."""
    value = doc.get("after_recreate") if isinstance(doc, dict) else None
    return value if value in VFY_AFTER_CHOICES else VFY_AFTER_DEFAULT


def verify_after_value(value):
    """What a user's after_recreate means: yes-words run the normal verify, no-words none."""
    if value is True or (isinstance(value, str) and value.strip().lower() in ("true", "on", "1")):
        return "normal"
    if value is False or (isinstance(value, str) and value.strip().lower() in ("false", "0", "none")):
        return "off"
    if isinstance(value, str) and value.strip().lower() in VFY_AFTER_CHOICES:
        return value.strip().lower()
    raise ValueError("after_recreate must be one of ['normal', 'quick', 'off']")


def _slug(text):
    out, blank = [], False
    for ch in str(text or "").lower():
        if "a" <= ch <= "z" or "0" <= ch <= "9":
            out.append(ch)
            blank = False
        elif not blank:
            out.append("_")
            blank = True
    return "".join(out).strip("_")


def _vfy_part_bars(part):
    """The song bars (from 1) in which a part plays."""
    kind = part.get("kind")
    if kind == "drum":
        return {int(h[0]) for h in part.get("hits") or [] if h}
    bars = set()
    for s in part.get("sections") or []:
        start, n = int(s.get("start_bar") or 1), int(s.get("bars") or 0)
        if kind == "stem":
            bars.update(range(start, start + n))
            continue
        for note in s.get("notes") or []:
            offset = int(math.floor(float(note.get("time") or 0.0) / 4.0))
            if 0 <= offset < n:
                bars.add(start + offset)
    return bars


def _vfy_poly(part):
    if part.get("kind") != "synth":
        return False
    if part.get("role") in ("pad", "stab"):
        return True
    notes = sorted(((int(s.get("start_bar") or 1) - 1) * 4 + float(n.get("time") or 0.0),
                    float(n.get("length") or 0.25)) for s in part.get("sections") or [] for n in s.get("notes") or [])
    pairs = list(zip(notes, notes[1:]))
    overlaps = sum(1 for (t0, l0), (t1, _) in pairs if t1 < t0 + l0 - 0.05)
    return bool(pairs) and overlaps / len(pairs) > 0.3


def _vfy_main_key(keys, order):
    return max(order, key=lambda k: (_is_main_label(keys[k]["first"]["label"]), keys[k]["weight"], -order.index(k)))


def _window_seconds(bars, bpm):
    return (bars * 4 + VFY_PREROLL_BEATS) * 60.0 / bpm


def _vfy_seconds(parts, sync, bpm):
    total = sum(_window_seconds(w["bars"], bpm) for p in parts for w in p["windows"])
    total += VFY_PART_OVERHEAD_S * len(parts)
    return total + (_window_seconds(sync["bars"], bpm) if sync else 0.0)


def _vfy_part_windows(part, secs, keys, order):
    bars = _vfy_part_bars(part)
    windows = []
    for k in order:
        for s in (x for x in secs if x["key"] == k):
            playing = sorted(b for b in bars if s["start_bar"] <= b < s["start_bar"] + s["bars"])
            if not playing:
                continue
            first = playing[0]
            left = s["start_bar"] + s["bars"] - first
            windows.append({"id": k, "label": s["label"], "start_bar": first, "bars": max(1, min(VFY_BARS, left)),
                            "weight": keys[k]["weight"], "main": False})
            break
    if windows:
        ranked = [w["id"] for w in windows]
        best = _vfy_main_key(keys, [k for k in order if k in ranked])
        for w in windows:
            w["main"] = w["id"] == best
    return windows


def verify_windows(plan, sections, bpm, mode="normal", skip=(), wanted=None, budget=None):
    """Which bars of which parts the verify records, within the mode's time budget."""
    parts_in = [p for p in (plan or {}).get("parts") or [] if isinstance(p, dict)]
    song_bars = int((plan or {}).get("bars") or 0) or max(
        [int(s.get("start_bar") or 1) + int(s.get("bars") or 0) - 1 for s in sections or [] if isinstance(s, dict)]
        or [1])
    secs = _song_sections(sections, song_bars)
    if not secs:
        secs = [{"start_bar": 1, "bars": song_bars, "key": "song", "label": "Song"}]
    keys = _section_keys(secs)
    order = list(keys)
    main_key = _vfy_main_key(keys, order)
    clean = set((plan or {}).get("clean_stems") or [])
    wanted_slugs = {_slug(w) for w in wanted} if wanted else None
    drums = [p for p in parts_in if p.get("kind") == "drum"]
    parts = []
    for index, p in enumerate(parts_in):
        kind = p.get("kind")
        if kind not in VFY_KINDS or index in skip or p.get("name") in skip:
            continue
        names = {_slug(p.get(f)) for f in ("name", "part", "stem", "role") if p.get(f)}
        if wanted_slugs is not None and not names & wanted_slugs:
            continue
        windows = _vfy_part_windows(p, secs, keys, order)
        if mode == "quick":
            windows = [w for w in windows if w["main"]]
        if not windows:
            continue
        stem = p.get("part") if kind == "drum" else p.get("stem")
        audio_part = p.get("audio_part")
        parts.append({
            "key": str(index), "index": index, "name": p.get("name"), "kind": kind,
            "part_name": p.get("part") or p.get("name"), "stem": stem, "role": p.get("role"), "poly": _vfy_poly(p),
            "shared": 1 if kind == "drum" else sum(1 for q in parts_in if q.get("kind") in ("synth", "stem")
                                                     and q.get("stem") == p.get("stem")),
            "track": index + 1, "windows": windows, "clean": stem in clean, "audio_part": audio_part,
            "audio_shared": bool(audio_part) and any(q is not p and audio_part in (q.get("audio_part"), q.get("part"))
                                                     for q in drums)})
    first = keys[main_key]["first"]
    sync = {"id": main_key, "label": first["label"], "start_bar": first["start_bar"],
            "bars": min(VFY_BARS, first["bars"]), "weight": keys[main_key]["weight"]}
    limit = VFY_BUDGET_S.get(mode, VFY_BUDGET_S["normal"]) if budget is None else float(budget)
    dropped = []
    if _vfy_seconds(parts, sync, bpm) > limit:
        for w in [sync] + [w for p in parts for w in p["windows"]]:
            w["bars"] = min(w["bars"], VFY_BARS_MIN)
        extra = sorted(((p, w) for p in parts for w in p["windows"] if not w["main"]),
                       key=lambda pw: (pw[1]["weight"], -pw[1]["start_bar"]))
        for p, w in extra:
            if _vfy_seconds(parts, sync, bpm) <= limit:
                break
            p["windows"].remove(w)
            dropped.append("%s %s" % (p["name"], w["label"]))
    return {"parts": parts, "sync": sync, "seconds": round(_vfy_seconds(parts, sync, bpm), 1), "dropped": dropped}


def _median_of(values):
    v = sorted(values)
    if not v:
        return None
    mid = len(v) // 2
    return v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2.0


def part_level_diff(windows):
    """A verified part's level against the original: the median of its windows'
    differences (recreation minus original), silent windows skipped."""
    return _median_of([float(w["level_diff_db"]) for w in windows or []
                       if not w.get("silent") and isinstance(w.get("level_diff_db"), (int, float))])


def _is_original_audio(part):
    return str(part.get("name") or "").endswith(" (original)") or part.get("kind") in ("stem", "vocals")


def level_match_bias(parts):
    """(bias dB, refusal text or None) from [{name, kind, diff}]: the median of the
    parts that are the original's own audio, 0 without such parts."""
    own = [p["diff"] for p in parts if p.get("diff") is not None and _is_original_audio(p)]
    if not own:
        return 0.0, None
    if max(own) - min(own) > LEVEL_MATCH_TRUST_DB:
        return None, LEVEL_MATCH_SPREAD_TEXT
    return _median_of(own), None


def level_match_moves(parts, bias, fader_db):
    """The insert moves of the level match: every part whose difference from the
    bias is at least 2 dB either way is moved back by it (at most 12 dB), from
    its fader's current dB ({part index: dB})."""
    moves = []
    if bias is None:
        return moves
    for p in parts:
        if p.get("diff") is None or p.get("index") not in fader_db:
            continue
        excess = p["diff"] - bias
        if abs(excess) < LEVEL_MATCH_MIN_DB:
            continue
        before = float(fader_db[p["index"]])
        after = before + max(-LEVEL_MATCH_MAX_DB, min(LEVEL_MATCH_MAX_DB, -excess))
        moves.append({"name": p["name"], "index": p["index"], "excess_db": round(excess, 1), "before_db": before,
                      "after_db": after, "line": level_match_line(p["name"], excess, before, after)})
    return moves


def level_match_line(name, excess, before, after):
    return "%s: %.1f dB too %s, insert %+.1f -> %+.1f dB" % (
        name, abs(excess), "loud" if excess > 0 else "quiet", before, after)


def verify_groups(windows, part_count, original_track_name):
    """(groups, warnings): what the verify records in order, the muted
    original's track first (its sync) when the project has it, then each part."""
    groups, warnings = [], []
    original = part_count + 2
    sync = (windows or {}).get("sync")
    if sync and "original" in str(original_track_name or "").lower():
        groups.append({"key": "sync", "name": "Original (reference)", "track": original, "windows": [dict(sync)]})
    else:
        warnings.append("the original song's track is not in the project: the song position alone places the "
                        "recordings")
    for p in (windows or {}).get("parts") or []:
        groups.append({"key": p["key"], "name": p["name"], "track": p["track"], "windows": p["windows"]})
    if (windows or {}).get("dropped"):
        warnings.append("left out to stay within the time budget: " + ", ".join(windows["dropped"]))
    return groups, warnings
