
# ---------------------------------------------------------------------------
# Serum sound check: which bars of a part it plays, the one-knob moves of its
# refine rounds and whether a move is kept or set back. Pure: no call into FL.

SND_BARS = 4
SND_PREROLL_BEATS = 2
SND_END_MARGIN_MS = 150
SND_MAX_REFINE = 6
SND_MOVES = (("Filter 1 Freq", 0.7), ("Filter 1 Freq", 1.45), ("Env 1 Decay", 0.6), ("Env 1 Decay", 1.6),
             ("Env 1 Release", 0.5), ("Env 1 Release", 2.0), ("A Uni Detune", 0.6), ("A Uni Detune", 1.6),
             ("Filter 1 Res", 0.6), ("Filter 1 Drive", 1.6))
SND_PARAMS = tuple(dict.fromkeys(p for p, _ in SND_MOVES))


def sound_check_excerpt(part, bars=SND_BARS, start_bar=None):
    """{start_bar, bars} the sound check plays of a part: the given start, else
    its busiest section (most notes per bar, the earliest of equals); None when
    the part plays no notes."""
    sections = [s for s in (part or {}).get("sections") or [] if s.get("notes") and int(s.get("bars") or 0) > 0]
    if not sections:
        return None
    if start_bar is not None:
        return {"start_bar": int(start_bar), "bars": int(bars)}
    best = max(sections, key=lambda s: (len(s["notes"]) / float(s["bars"]), -int(s.get("start_bar") or 1)))
    return {"start_bar": int(best.get("start_bar") or 1), "bars": min(int(bars), int(best["bars"]))}


def _leading_number(text):
    """The first number in a text and what follows it, or (None, "")."""
    digits = "0123456789"
    for i, ch in enumerate(text):
        if ch in digits or (ch in "+-." and i + 1 < len(text) and text[i + 1] in digits + "."):
            j = i + 1
            while j < len(text) and (text[j] in digits or text[j] in ".eE" or
                                     (text[j] in "+-" and text[j - 1] in "eE")):
                j += 1
            try:
                return float(text[i:j]), text[j:].strip()
            except ValueError:
                return None, ""
    return None, ""


def tweak_text(text, factor):
    """A displayed value moved by a factor, in the form FL's text entry takes;
    None when the text has no usable number."""
    value, unit = _leading_number(str(text or ""))
    if value is None or not math.isfinite(value) or value == 0:
        return None
    low = unit.lower()
    if low.startswith("khz"):
        value, low = value * 1000.0, "hz"
    if low.startswith("hz"):
        return "%.0f Hz" % max(20.0, min(20000.0, value * factor))
    if low.startswith("ms"):
        return "%.1f ms" % (value * factor)
    if low.split(" ")[0] in ("s", "sec", "secs", "second", "seconds"):
        return "%.1f ms" % (value * 1000.0 * factor)
    if low.startswith("%"):
        return "%.0f %%" % max(0.0, min(100.0, value * factor))
    return "%.3g" % (value * factor)


def snd_move_key(param, factor):
    return "%s x%s" % (param, factor)


def snd_next_move(tried, shown):
    """The first (parameter, factor, new text) of SND_MOVES not tried yet whose
    parameter the Serum shows ({name: display text}) and whose text can move."""
    for param, factor in SND_MOVES:
        if snd_move_key(param, factor) in (tried or ()) or param not in (shown or {}):
            continue
        new = tweak_text(shown[param], factor)
        if new is not None:
            return param, factor, new
    return None


def _snd_best(rows, before_round=None):
    values = [r["similarity"] for r in rows or [] if r.get("similarity") is not None
              and (before_round is None or r.get("round", 0) < before_round)]
    return max(values) if values else None


def _snd_plan_next(st):
    """After a round was scored: keep each pending move that raised its part's
    similarity, set the others back, then plan the next round's moves while
    refine rounds are left. Changes the state; the new tasks go first."""
    tasks = []
    rnd = st.get("round", 0)
    for part, move in sorted((st.get("pending") or {}).items()):
        rows = (st.get("results") or {}).get(part) or []
        now = next((r for r in reversed(rows) if r.get("round") == rnd), None)
        before = _snd_best(rows, rnd)
        if now is not None and now.get("similarity") is not None and (before is None or now["similarity"] > before):
            st.setdefault("kept", {}).setdefault(part, []).append("%s: %s -> %s (%.1f -> %.1f)" % (
                move["param"], move["old"], move["new"], before if before is not None else 0.0, now["similarity"]))
        else:
            tasks.append({"op": "set", "part": part, "values": {move["param"]: move["old"]}})
            if now is not None:
                now["reverted"] = True
    st["pending"] = {}
    if st.get("refine_left", 0) > 0:
        target = float(st.get("target_similarity", SERUM_TARGET_SIMILARITY))
        movers = [p for p in sorted(st.get("parts") or {}, key=lambda k: int(k) if str(k).isdigit() else 0)
                  if p not in (st.get("no_moves") or ())
                  and _snd_best((st.get("results") or {}).get(p)) is not None
                  and _snd_best(st["results"][p]) < target]
        if movers:
            st["refine_left"] -= 1
            st["round"] = rnd + 1
            tasks += [{"op": "move", "part": p} for p in movers] + [{"op": "analyse"}]
    st["queue"] = tasks + list(st.get("queue") or [])
    return tasks
