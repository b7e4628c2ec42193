
# ---------------------------------------------------------------------------
# Ear candy: the pure plan. Where the analysis leaves room (section
# boundaries, phrase ends, gaps between the lead's words, sparse sections),
# which small moves go there, how loud (under each section's own mix level)
# and which bus and part automations make the moves. Beats count from bar 1.

EAR_CANDY_HIGHPASS_HZ = 150.0
EAR_CANDY_PERC_HIGHPASS_HZ = 300.0
EAR_CANDY_WORD_PAD = 0.125
EAR_CANDY_MAX_DB = -8.0
EAR_CANDY_LEVEL_DB = {"riser": -13.0, "reverse_cymbal": -14.0, "reverse_vocal": -15.0, "impact": -10.0,
                      "downlifter": -14.0, "snare_roll": -14.0, "reverse_808": -12.0, "vocal_stutter": -16.0,
                      "vocal_tag": -14.0, "shaker": -22.0, "rim": -21.0, "foley": -22.0}
EAR_CANDY_OTHER_DB = -16.0
EAR_CANDY_MIN_BEATS = {"riser": 2.0, "reverse_cymbal": 1.0, "reverse_vocal": 1.0, "downlifter": 1.0,
                       "snare_roll": 2.0, "reverse_808": 1.0}
EAR_CANDY_LEAD_IN = ("riser", "noise_sweep", "reverse_cymbal", "reverse_vocal", "reverse_808", "snare_roll")
EAR_CANDY_FAMILY = {"riser": "sweep", "noise_sweep": "sweep", "reverse_cymbal": "reverse", "reverse_vocal": "reverse",
                    "reverse_808": "808", "snare_roll": "roll", "impact": "hit", "downlifter": "fall"}
EAR_CANDY_VOCAL_KINDS = ("reverse_vocal", "vocal_stutter", "vocal_tag")
EAR_CANDY_PERC_PAN = (-0.55, 0.55)
EAR_CANDY_DROP_LABELS = ("drop", "chorus")
EAR_CANDY_BUILD_LABELS = ("build", "pre")
EAR_CANDY_THROW = {"time": "3/16", "feedback": 0.35, "cut_hz": 3500.0, "wet": 0.55}
EAR_CANDY_HAT_LOWPASS = (2200.0, 16000.0)
EAR_CANDY_DIP_HZ = 600.0
EAR_CANDY_TAPE_HZ = 250.0
EAR_CANDY_SILENCE_DB = -60.0
EAR_CANDY_TAPE_DB = -30.0
EAR_CANDY_EDGE = 0.02
EAR_CANDY_AMOUNT = {
    "low": {"per_boundary": 1, "down": False, "flat": False, "throw_phrase": 8, "throw_sparse_phrase": 8,
            "throws_per_section": 1, "chop_bars": 0, "perc_bars": 0, "movement": ("hat_filter",),
            "pre_drop": "biggest", "silence_beats": 0.5, "rolls": False, "riser_bars": 2, "pan_depth": 0.0,
            "pitch_st": 0.0},
    "medium": {"per_boundary": 2, "down": True, "flat": False, "throw_phrase": 8, "throw_sparse_phrase": 4,
               "throws_per_section": 2, "chop_bars": 16, "perc_bars": 2,
               "movement": ("hat_filter", "auto_pan", "pitch_rise"), "pre_drop": "every", "silence_beats": 0.5,
               "rolls": True, "riser_bars": 2, "pan_depth": 0.25, "pitch_st": 1.0},
    "high": {"per_boundary": 3, "down": True, "flat": True, "throw_phrase": 4, "throw_sparse_phrase": 4,
             "throws_per_section": 4, "chop_bars": 8, "perc_bars": 1,
             "movement": ("hat_filter", "auto_pan", "pitch_rise"), "pre_drop": "every", "silence_beats": 1.0,
             "rolls": True, "riser_bars": 4, "pan_depth": 0.35, "pitch_st": 2.0},
}
EAR_CANDY_PERC_SPOTS = (3.5, 2.75, 1.5)
EAR_CANDY_PERC_BEATS = 0.25
EAR_CANDY_BEND_RANGE = 2.0
# The automation clips, in the order the build makes them: (name, target
# kind, kind, filter, neutral value).
_CANDY_CLIPS = (("Candy silence", "level", None, 0.0), ("Candy lowpass", "filter", "lowpass", None),
                ("Candy highpass", "filter", "highpass", None), ("Candy delay throws", "throw", None, 0.0),
                ("Candy perc pan", "pan", None, 0.0), ("Candy hat pan", "pan", None, 0.0),
                ("Candy hat filter", "filter", "lowpass", None), ("Candy pitch rise", "pitch", None, 0.0))


# --- Words and clear spans ------------------------------------------------------

def _percentile(values, q):
    xs = sorted(values)
    if not xs:
        return None
    pos = (len(xs) - 1) * q / 100.0
    lo = int(math.floor(pos))
    hi = min(lo + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (pos - lo)


def _merge_spans(spans, join=0.0):
    out = []
    for a, b in sorted((float(a), float(b)) for a, b in spans if b > a):
        if out and a <= out[-1][1] + join:
            out[-1][1] = max(out[-1][1], b)
        else:
            out.append([a, b])
    return out


def _loud_floor(levels):
    """Where a stem plays: above its 95th-percentile level - 20 dB, never under -60 dB."""
    top = _percentile([v for v in levels if v is not None], 95)
    return None if top is None else max(top - 20.0, -60.0)


def ear_candy_words(recipe):
    """([start beat, end beat] where the lead sings, exact): the word timing when
    the analysis has it, else the loud bars of the vocal stem as long words."""
    words = recipe.get("vocal_words")
    if isinstance(words, dict):
        return _merge_spans([w[:2] for w in words.get("words") or [] if len(w) >= 2]), True
    if "vocals" in set(recipe.get("quiet") or ()):
        return [], True
    levels = ((recipe.get("energy") or {}).get("stem_bar_db") or {}).get("vocals") or []
    floor = _loud_floor(levels)
    if floor is None:
        return [], True
    return _merge_spans([[i * 4.0, (i + 1) * 4.0] for i, v in enumerate(levels) if v is not None and v > floor]), False


def _clear(a, b, words, pad=EAR_CANDY_WORD_PAD):
    return all(b <= ws - pad or a >= we + pad for ws, we in words)


def _clear_start(start, end, words, pad=EAR_CANDY_WORD_PAD):
    """A lead-in's start moved later past the words it would cross; None when its end sits in a word."""
    for ws, we in words:
        if end <= ws - pad or start >= we + pad:
            continue
        if end < we + pad:
            return None
        start = we + pad
    return start


def _clear_end(start, end, words, pad=EAR_CANDY_WORD_PAD):
    """A hit's end moved earlier before the first word it would cross; None when its start sits in a word."""
    for ws, we in words:
        if end <= ws - pad or start >= we + pad:
            continue
        if start > ws - pad:
            return None
        return ws - pad
    return end


# --- Sections -------------------------------------------------------------------

def _label_has(section, labels):
    label = str(section.get("label") or "").lower()
    return any(w in label for w in labels)


def _energy(section):
    e = section.get("energy")
    return 0.5 if e is None else float(e)


def section_busyness(recipe, sections):
    """Per section 0..1: how many of the song's stems play in it, with its energy."""
    quiet = set(recipe.get("quiet") or ())
    levels = {s: v for s, v in ((recipe.get("energy") or {}).get("stem_bar_db") or {}).items()
              if s != "mix" and s not in quiet and v}
    most = max([len(s.get("stems") or ()) for s in sections] + [1])
    out = []
    for sec in sections:
        a, b = int(sec["start_bar"]) - 1, int(sec["start_bar"]) - 1 + int(sec["bars"])
        if levels:
            playing = 0
            for v in levels.values():
                part = [x for x in v[a:b] if x is not None]
                floor = _loud_floor(v)
                if part and floor is not None and _median(part) > floor:
                    playing += 1
            share = playing / float(len(levels))
        else:
            share = len(sec.get("stems") or ()) / float(most)
        e = sec.get("energy")
        out.append(round(min(1.0, 0.6 * share + 0.4 * (share if e is None else float(e))), 3))
    return out


def _section_mix_db(recipe, sec):
    if sec.get("level_db") is not None:
        return float(sec["level_db"])
    bars = ((recipe.get("energy") or {}).get("bar_db") or [])[int(sec["start_bar"]) - 1:
                                                              int(sec["start_bar"]) - 1 + int(sec["bars"])]
    bars = [float(v) for v in bars if v is not None and v > -100.0]
    return sum(bars) / len(bars) if bars else -14.0


def candy_boundaries(recipe, sections):
    """The boundaries between consecutive sections: {index, beat, bar, kind
    (drop, up, down, flat), rise, has_fx}."""
    fx = recipe.get("fx") or []
    out = []
    for i in range(1, len(sections)):
        prev, cur = sections[i - 1], sections[i]
        bar = int(cur["start_bar"])
        beat = (bar - 1) * 4.0
        rise = _energy(cur) - _energy(prev)
        entering = _label_has(cur, EAR_CANDY_DROP_LABELS) and \
            str(prev.get("label") or "").lower() != str(cur.get("label") or "").lower()
        if entering or rise >= 0.4:
            kind = "drop"
        elif rise >= 0.12:
            kind = "up"
        elif rise <= -0.12:
            kind = "down"
        else:
            kind = "flat"
        has_fx = any(e.get("into_bar") == bar or abs(float(e.get("start_beat") or 0) - beat) <= 2.0 or
                     abs(float(e.get("start_beat") or 0) + float(e.get("length_beats") or 0) - beat) <= 2.0
                     for e in fx)
        out.append({"index": i, "beat": beat, "bar": bar, "kind": kind, "rise": round(rise, 3), "has_fx": has_fx})
    return out


# --- Events ---------------------------------------------------------------------

def _section_at(sections, beat):
    for k, s in enumerate(sections):
        if (s["start_bar"] - 1) * 4.0 <= beat < (s["start_bar"] - 1 + s["bars"]) * 4.0:
            return k
    return len(sections) - 1 if beat >= 0 else 0


def _candy_state(recipe, sections, profile):
    """What the plan collects while it runs: events, moves, skipped reasons and
    the automation windows {(clip name, target): [window points]}."""
    return {"recipe": recipe, "sections": sections, "profile": profile,
            "mix_db": [_section_mix_db(recipe, s) for s in sections], "events": [], "moves": [], "skipped": [],
            "windows": {}}


def _candy_event(cp, kind, start, length, why, candy=None, **extra):
    k = _section_at(cp["sections"], start)
    level = round(cp["mix_db"][k] + min(EAR_CANDY_MAX_DB, EAR_CANDY_LEVEL_DB.get(kind, EAR_CANDY_OTHER_DB)
                                        + float(cp["profile"].get("level_db") or 0.0)), 1)
    start = round(start, 4)
    e = {"kind": kind, "candy": candy or kind, "start_beat": start, "length_beats": round(length, 4),
         "start_bar": int(start // 4) + 1, "bars": round(length / 4.0, 3), "level_db": level,
         "peak_db": round(level + 10.0, 1), "why": why}
    if kind in EAR_CANDY_VOCAL_KINDS:
        e["stem"] = "vocals"
    e.update(extra)
    cp["events"].append(e)
    return e


def _candy_move(cp, kind, candy, start, length, why, target, clip=None, points=None):
    start = round(start, 4)
    cp["moves"].append({"kind": kind, "candy": candy, "start_beat": start, "length_beats": round(length, 4),
                        "start_bar": int(start // 4) + 1, "why": why, "target": target})
    if clip:
        _candy_window(cp, clip, target, points)


def _candy_window(cp, clip, target, points):
    cp["windows"].setdefault((clip, target), []).append([[round(b, 4), v] for b, v in points])


def _candy_skip(cp, text):
    if text not in cp["skipped"]:
        cp["skipped"].append(text)


def _biggest_drop(drops):
    return [max(drops, key=lambda b: (b["rise"], -b["beat"]))] if drops else []


def _pre_drops(cp, bounds, cfg, words):
    """The bus moves before the drops; -> {boundary beat: beats the lead-ins stop before it}."""
    kind = cp["profile"].get("pre_drop")
    drops = [b for b in bounds if b["kind"] == "drop"]
    gaps = {}
    if not kind or kind == "none":
        return gaps
    for b in (_biggest_drop(drops) if cfg["pre_drop"] == "biggest" else drops):
        at, k = b["beat"], kind
        span = cfg["silence_beats"] if k == "silence" else 1.0
        if k in ("silence", "tape_stop") and not _clear(at - span, at, words):
            _candy_skip(cp, "bar %d: %s would cut a word: a filter dip instead" % (b["bar"], k.replace("_", " ")))
            k = "filter_dip"
        e = EAR_CANDY_EDGE
        if k == "silence":
            s = at - span
            _candy_move(cp, "move", "silence", s, span, "pre-drop silence before the drop", "bus", "Candy silence",
                        [(s - e, 0.0), (s, EAR_CANDY_SILENCE_DB), (at - e, EAR_CANDY_SILENCE_DB), (at, 0.0)])
            gaps[at] = span
        elif k == "tape_stop":
            s = at - 1.0
            _candy_move(cp, "move", "tape_stop", s, 1.0, "pre-drop tape stop before the drop", "bus", "Candy lowpass",
                        [(s, None), (at - e, EAR_CANDY_TAPE_HZ), (at, None)])
            _candy_window(cp, "Candy silence", "bus", [(s, 0.0), (at - e, EAR_CANDY_TAPE_DB), (at, 0.0)])
            gaps[at] = 1.0
        else:
            s = at - 4.0
            _candy_move(cp, "move", "filter_dip", s, 4.0, "pre-drop filter dip before the drop", "bus",
                        "Candy highpass",
                        [(s, None), (at - e, EAR_CANDY_DIP_HZ), (at, None)])
    return gaps


def _candidates(cp, b, cfg, amount, drop_no, has_drums, vocal_ok, prev):
    profile = cp["profile"]
    if b["kind"] == "down":
        return ["downlifter"]
    if b["kind"] == "flat":
        return [k for k in ("reverse_cymbal", "reverse_vocal") if k in profile["transitions"]]
    kinds = [k for k in profile["transitions"] if k != "downlifter" and (k != "impact" or b["kind"] == "drop")]
    sweeps = [k for k in kinds if EAR_CANDY_FAMILY.get(k) == "sweep"]
    if len(sweeps) > 1:
        keep = sweeps[drop_no % len(sweeps)]
        kinds = [k for k in kinds if k not in sweeps or k == keep]
    if not vocal_ok:
        kinds = [k for k in kinds if k != "reverse_vocal"]
    leads = [k for k in kinds if k in EAR_CANDY_LEAD_IN]
    out = leads[:1]
    if b["kind"] == "drop":
        if "reverse_808" in (profile.get("specials") or ()):
            out.append("reverse_808")
        if profile.get("rolls") and cfg["rolls"] and has_drums and (
                _label_has(prev, EAR_CANDY_BUILD_LABELS) or amount == "high"):
            out.append("snare_roll")
    out += [k for k in leads[1:] if k not in out]
    out += [k for k in kinds if k not in out]
    return out


def _bass_root(recipe, beat):
    notes = (recipe.get("bass") or {}).get("notes") or []
    if not notes:
        return None
    n = min(notes, key=lambda n: (abs(float(n.get("start_beat") or 0) - beat), float(n.get("start_beat") or 0)))
    return int(n["midi"]) + 12 if n.get("midi") is not None else None


def _lead_in(cp, b, kind, cfg, amount, end, words, prev):
    """A lead-in event ending at end, or None with its reason."""
    bar = b["bar"]
    if kind == "reverse_vocal":
        word = next((w for w in words if b["beat"] <= w[0] <= b["beat"] + 1.0), None)
        if word is None:
            return None
        length = 2.0 if amount == "high" else 1.0
        start = _clear_start(word[0] - length, word[0], [w for w in words if w is not word])
        if start is None or word[0] - start < EAR_CANDY_MIN_BEATS[kind]:
            _candy_skip(cp, "bar %d: no room for a reverse vocal between the words" % bar)
            return None
        return _candy_event(cp, kind, start, word[0] - start, "a reverse vocal swell into bar %d" % bar, into_bar=bar,
                            src_beat=round(word[0], 4))
    length = {"riser": cfg["riser_bars"] * 4.0, "noise_sweep": cfg["riser_bars"] * 4.0, "reverse_cymbal": 2.0,
              "reverse_808": 1.0}.get(kind)
    if kind == "snare_roll":
        length = 8.0 if amount == "high" and _label_has(prev, EAR_CANDY_BUILD_LABELS) else 4.0
    length = min(length, prev["bars"] * 4.0)
    start = _clear_start(end - length, end, words)
    if start is None or end - start < EAR_CANDY_MIN_BEATS.get(kind, 1.0) - 1e-9:
        _candy_skip(cp, "bar %d: no room for a %s between the words" % (bar, kind.replace("_", " ")))
        return None
    extra = {"into_bar": bar}
    if kind in ("riser", "noise_sweep"):
        extra["noise"] = kind == "noise_sweep"
        return _candy_event(cp, "riser", start, end - start, "a %s into bar %d" % (kind.replace("_", " "), bar), kind,
                            **extra)
    if kind == "reverse_808":
        midi = _bass_root(cp["recipe"], b["beat"])
        if midi is not None:
            extra["midi"] = midi
    return _candy_event(cp, kind, start, end - start, "a %s into bar %d" % (kind.replace("_", " "), bar), **extra)


def _landing(cp, b, kind, words):
    reach = 4.0 if kind == "impact" else 8.0
    end = _clear_end(b["beat"], b["beat"] + reach, words)
    if end is None or end - b["beat"] < 0.5:
        _candy_skip(cp, "bar %d: a word starts on the downbeat: no %s" % (b["bar"], kind))
        return None
    why = "an impact on the downbeat of bar %d" if kind == "impact" else "a downlifter into the quieter bar %d"
    return _candy_event(cp, kind, b["beat"], end - b["beat"], why % b["bar"])


def _transitions(cp, bounds, cfg, amount, gaps, words, has_drums, vocal_ok, busy):
    drop_no = 0
    for b in bounds:
        kind = b["kind"]
        if (kind == "flat" and not cfg["flat"]) or (kind == "down" and not cfg["down"]) or \
                (kind == "up" and amount == "low"):
            continue
        if b["has_fx"]:
            _candy_skip(cp, "bar %d: the original has its own FX there" % b["bar"])
            if kind == "drop":
                drop_no += 1
            continue
        prev = cp["sections"][b["index"] - 1]
        end = b["beat"] - gaps.get(b["beat"], 0.0)
        if kind == "drop":
            want = cfg["per_boundary"]
        else:
            pb = busy[b["index"] - 1]
            scale = 1.0 if pb < 0.4 else (0.67 if pb < 0.7 else 0.5)
            want = max(1, int(round(cfg["per_boundary"] * scale)))
        if kind == "flat" or amount == "low":
            want = 1
        # lead-ins up to want, and from medium on one landing besides; low places one event in all
        families, placed, landed = set(), 0, False
        for k in _candidates(cp, b, cfg, amount, drop_no, has_drums, vocal_ok, prev):
            fam = EAR_CANDY_FAMILY.get(k, k)
            landing = k == "impact"
            if fam in families or (amount != "low" and (landed if landing else placed >= want)):
                continue
            if amount == "low" and (placed or landed):
                break
            e = _landing(cp, b, k, words) if k in ("impact", "downlifter") else \
                _lead_in(cp, b, k, cfg, amount, end, words, prev)
            if e is None:
                continue
            families.add(fam)
            if landing:
                landed = True
            else:
                placed += 1
        if kind == "drop":
            drop_no += 1


def _candy_part(name, file, highpass, events, recipe, bpm):
    return {"kind": "candy", "name": name, "file": file, "source": "library", "events": events,
            "highpass_hz": highpass, "offset_seconds": float((recipe.get("grid") or {}).get("offset_seconds") or 0.0),
            "bar_seconds": _bar_seconds(bpm)}


def ear_candy_plan(recipe, parts, genre, amount, bpm, synth_source="serum"):
    """The ear candy of a build, or None when it is off."""
    amount = ear_candy_amount(amount)
    if amount == "off":
        return None
    cfg = EAR_CANDY_AMOUNT[amount]
    profile = ear_candy_genre(genre)
    sections = _recipe_sections(recipe)
    total_bars = int((recipe.get("grid") or {}).get("bars") or 0) or sum(int(s["bars"]) for s in sections)
    words, exact = ear_candy_words(recipe)
    busy = section_busyness(recipe, sections)
    bounds = candy_boundaries(recipe, sections)
    has_drums = any(p.get("kind") == "drum" for p in parts)
    cp = _candy_state(recipe, sections, profile)
    gaps = _pre_drops(cp, bounds, cfg, words)
    vocal_ok = exact and bool(words) and _lead_vocals(parts) is not None
    _transitions(cp, bounds, cfg, amount, gaps, words, has_drums, vocal_ok, busy)
    _vocal_tags(cp, bounds, amount, words, exact)
    throw, opens = _throws(cp, parts, cfg, busy, words, exact, total_bars * 4.0)
    _stutters(cp, parts, cfg, busy, words, exact, opens)
    perc = _percussion(cp, cfg, amount, busy, words, has_drums, gaps)
    candy = sorted(cp["events"][:len(cp["events"]) - len(perc)], key=lambda e: (e["start_beat"], e["kind"]))
    out_parts = []
    if candy:
        out_parts.append(_candy_part("Ear candy", "slices/candy.wav", EAR_CANDY_HIGHPASS_HZ, candy, recipe, bpm))
    if perc:
        target = len(parts) + len(out_parts)
        out_parts.append(_candy_part("Candy perc", "slices/candy_perc.wav", EAR_CANDY_PERC_HIGHPASS_HZ, perc,
                                     recipe, bpm))
        for e in perc:
            t = e["start_beat"]
            _candy_window(cp, "Candy perc pan", target, [(t - 0.05, e["pan"]), (t + 0.25, e["pan"])])
    _hat_moves(cp, parts, cfg, amount, busy)
    _pitch_rise(cp, parts, cfg, bounds, synth_source)
    events = sorted(candy + cp["moves"], key=lambda e: (e["start_beat"], e["kind"])) + perc
    return {"amount": amount, "genre": profile.get("id"), "exact_words": exact, "words": len(words),
            "parts": out_parts, "steps": _candy_auto_plan(cp, total_bars * 4.0, throw), "events": events,
            "skipped": cp["skipped"], "busyness": busy}
