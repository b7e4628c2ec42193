
# ---------------------------------------------------------------------------
# Compare with the original: what a compare runs and which bars its quick mode
# records. Pure: no call into FL.

CMP_TAIL_SECONDS = 1.5
PART_CHECKS_SHOWN = 12
CMP_QUICK_BARS = 4
CMP_QUICK_BARS_FEW = 8
CMP_QUICK_MAX_SECONDS = 24.0
CMP_QUICK_PREROLL_BEATS = 2
CMP_QUICK_END_MARGIN_MS = 150
CMP_MODES = ("quick", "full")
MAIN_SECTION_WORDS = ("drop", "chorus")


def _cmp_phases(apply=False, verify=False, render=None, balance_only=False):
    """The phases of one compare in order: a balance alone, else a recording
    (or the given render) and its analysis, then the balance and a second pass
    when asked."""
    if balance_only:
        return ["balance"] + (["record", "analyse"] if verify else [])
    phases = ["analyse"] if render else ["record", "analyse"]
    if apply:
        phases.append("balance")
        if verify:
            phases += ["record", "analyse"]
    return phases


def _bars_seconds(bars, bpm):
    return bars * 4 * 60.0 / bpm


def _song_sections(sections, song_bars):
    """Sections with bars, by start bar, clipped to the song, each with its key
    (id, else label, else "section <i>") and its label."""
    rows = [s for s in sections or [] if isinstance(s, dict) and s.get("bars") and s.get("start_bar")]
    rows.sort(key=lambda s: int(s["start_bar"]))
    out = []
    for i, s in enumerate(rows):
        start = int(s["start_bar"])
        bars = min(int(s["bars"]), int(song_bars) - start + 1)
        if start < 1 or bars < 1:
            continue
        key = s.get("id") or s.get("label") or "section %d" % (i + 1)
        out.append(dict(s, start_bar=start, bars=bars, key=str(key), label=s.get("label") or s.get("role") or str(key)))
    return out


def _section_keys(secs):
    """Per key in song order: its first section, weight (bars with that key) and
    mean energy (else level_db)."""
    keys = {}
    for s in secs:
        k = keys.setdefault(s["key"], {"first": s, "weight": 0, "levels": []})
        k["weight"] += s["bars"]
        level = s.get("energy") if s.get("energy") is not None else s.get("level_db")
        if isinstance(level, (int, float)) and math.isfinite(level):
            k["levels"].append(float(level))
    for k in keys.values():
        k["energy"] = sum(k["levels"]) / len(k["levels"]) if k["levels"] else 0.0
    return keys


def _is_main_label(label):
    words = str(label or "").lower().split()
    return bool(words) and words[0] in MAIN_SECTION_WORDS


def _cmp_excerpts(sections, song_bars, bpm, max_seconds=CMP_QUICK_MAX_SECONDS):
    """The quick compare's excerpts, in song order, or [] when the song is
    short enough (at most 1.5 x max_seconds) or has no sections: then it is
    recorded whole."""
    if not bpm or bpm <= 0 or not song_bars:
        return []
    secs = _song_sections(sections, song_bars)
    if not secs or _bars_seconds(int(song_bars), bpm) <= 1.5 * max_seconds:
        return []
    keys = _section_keys(secs)
    per = CMP_QUICK_BARS if len(keys) > 2 else CMP_QUICK_BARS_FEW
    order = list(keys)
    main = max(order, key=lambda k: (_is_main_label(keys[k]["first"]["label"]), keys[k]["energy"],
                                     keys[k]["weight"], -order.index(k)))
    chosen = []
    total = 0.0
    for k in [order[0], main] + sorted(order, key=lambda k: (-keys[k]["weight"], order.index(k))):
        if k in chosen:
            continue
        bars = min(per, keys[k]["first"]["bars"])
        seconds = _bars_seconds(bars, bpm)
        if k not in (order[0], main) and total + seconds > max_seconds + 1e-9:
            continue
        chosen.append(k)
        total += seconds
    out = []
    for k in sorted(chosen, key=order.index):
        s = keys[k]["first"]
        out.append({"id": k, "label": s["label"], "start_bar": s["start_bar"], "bars": min(per, s["bars"]),
                    "weight": keys[k]["weight"], "from_beat": max(0, (s["start_bar"] - 1) * 4 - CMP_QUICK_PREROLL_BEATS)})
    for i, e in enumerate(out):
        e["render"] = "excerpt-%d.wav" % (i + 1)
    return out
