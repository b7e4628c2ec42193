
# ---------------------------------------------------------------------------
# Ear candy: the moves between the words and on the parts (vocal tags, delay
# throws, vocal stutters, percussion in sparse sections, hat movement and the
# pitch rise), and the automation points and steps the plan hands the build.

def _vocal_tags(cp, bounds, amount, words, exact):
    if "vocal_tag" not in (cp["profile"].get("specials") or ()):
        return
    src = {"src_beat": round(words[0][0], 4)} if exact and words else {}
    drops = [b for b in bounds if b["kind"] == "drop"]
    spots = [(0.0, "a vocal tag at the song start")]
    spots += [(b["beat"] - 1.0, "a vocal tag before the drop at bar %d" % b["bar"])
              for b in (drops if amount == "high" else drops[:1])]
    for at, why in spots:
        if at >= 0 and _clear(at, at + 1.0, words):
            _candy_event(cp, "vocal_tag", at, 1.0, why, **src)


def _lead_vocals(parts):
    return next((i for i, p in enumerate(parts) if p.get("kind") == "vocals" and
                 p.get("name") != BACKING_VOCALS_NAME), None)


def _lead_line(recipe, parts):
    """(part index, its notes merged as words) of the best melodic stem's line, or (None, [])."""
    quiet = set(recipe.get("quiet") or ())
    for role in ("lead", "riff", "arp"):
        for i, p in enumerate(parts):
            if p.get("kind") in ("synth", "stem") and p.get("role") == role and p.get("stem") not in quiet \
                    and not p.get("sine"):
                notes = ((recipe.get("melodic") or {}).get(p.get("stem")) or {}).get("notes") or []
                spans = [[float(n["start_beat"]), float(n["start_beat"]) + float(n.get("length_beats") or 0)]
                         for n in notes if n.get("start_beat") is not None]
                if spans:
                    return i, _merge_spans(spans, 0.25)
    return None, []


def _throw_setting(recipe):
    throw = dict(EAR_CANDY_THROW)
    own = ((recipe.get("space") or {}).get("delay") or {}).get("time")
    if own in DELAY_BEATS and DELAY_BEATS[own] >= 0.5:
        throw["time"] = own
    return throw


def _throws(cp, parts, cfg, busy, words, exact, song_end):
    """Delay throws on the last word of each phrase; -> (the throw's setting, the open beats)."""
    lead = _lead_vocals(parts)
    if lead is not None and exact and words:
        target, line = lead, words
    else:
        target, line = _lead_line(cp["recipe"], parts)
    if target is None:
        _candy_skip(cp, "the analysis has no vocal word timing (analyse the track again): no delay throws"
                    if lead is not None and not exact else "no lead vocal or lead synth in the build: no delay throws")
        return None, []
    throw = _throw_setting(cp["recipe"])
    need = max(1.0, 2.0 * DELAY_BEATS.get(throw["time"], 0.75))
    thrown, opens = set(), []
    e = EAR_CANDY_EDGE
    for k, sec in enumerate(cp["sections"]):
        phrase = (cfg["throw_sparse_phrase"] if busy[k] < 0.45 else cfg["throw_phrase"]) * 4.0
        first, last = (sec["start_bar"] - 1) * 4.0, (sec["start_bar"] - 1 + sec["bars"]) * 4.0
        at, count = first + phrase, 0
        while at <= last + 1e-9 and count < cfg["throws_per_section"]:
            inside = [j for j, w in enumerate(line) if at - phrase < w[1] <= at + 0.5 and j not in thrown]
            at += phrase
            if not inside:
                continue
            j = inside[-1]
            end = line[j][1]
            opened = end - 0.25
            nxt = line[j + 1][0] - EAR_CANDY_WORD_PAD if j + 1 < len(line) else end + 4.0
            close = min(nxt, end + 4.0, song_end)
            if close - opened < need:
                continue
            thrown.add(j)
            count += 1
            opens.append((opened, close))
            _candy_move(cp, "throw", "delay_throw", opened, close - opened,
                        "a delay throw on the last word of the phrase",
                        target, "Candy delay throws",
                        [(opened, 0.0), (opened + e, throw["wet"]), (close - e, throw["wet"]), (close, 0.0)])
    return throw, opens


def _stutters(cp, parts, cfg, busy, words, exact, opens):
    if not cfg["chop_bars"] or not exact or _lead_vocals(parts) is None:
        return
    last = None
    for j in range(len(words) - 1):
        start = math.ceil((words[j][1] + EAR_CANDY_WORD_PAD) * 4.0 - 1e-9) / 4.0
        if words[j + 1][0] - EAR_CANDY_WORD_PAD - start < 1.0:
            continue
        if any(a < start + 1.0 and start < b for a, b in opens):
            continue
        if last is not None and start - last < cfg["chop_bars"] * 4.0:
            continue
        if busy[_section_at(cp["sections"], start)] >= 0.8:
            continue
        _candy_event(cp, "vocal_stutter", start, 1.0, "a vocal stutter between two words",
                     src_beat=round(words[j][0], 4))
        last = start


def _percussion(cp, cfg, amount, busy, words, has_drums, gaps):
    kinds = list(cp["profile"].get("perc") or ())
    if not cfg["perc_bars"] or not has_drums:
        return []
    if not kinds:
        _candy_skip(cp, "the genre %s has no candy percussion" % cp["profile"].get("id"))
        return []
    # the candy goes past the mix bus: a hit would sound in a pre-drop silence
    quiet = _merge_spans(list(words) + [[at - gap, at] for at, gap in gaps.items()])
    hits = []
    for k, sec in enumerate(cp["sections"]):
        every = cfg["perc_bars"] if busy[k] < 0.45 else (4 if amount == "high" and busy[k] < 0.6 else 0)
        for bar in range(sec["start_bar"], sec["start_bar"] + sec["bars"], every) if every else ():
            for spot in EAR_CANDY_PERC_SPOTS:
                at = (bar - 1) * 4.0 + spot
                if _clear(at, at + EAR_CANDY_PERC_BEATS, quiet, 0.25):
                    n = len(hits)
                    hits.append(_candy_event(cp, kinds[n % len(kinds)], at, EAR_CANDY_PERC_BEATS,
                                             "a panned percussion hit in a sparse section",
                                             pan=EAR_CANDY_PERC_PAN[n % 2]))
                    break
    return hits


def _hat_part(parts):
    for key in ("hh", "ride"):
        k = next((i for i, p in enumerate(parts) if p.get("kind") == "drum" and p.get("part") == key), None)
        if k is not None:
            return k
    return None


def _moving(cfg, profile, kind):
    return kind in cfg["movement"] and kind in (profile.get("movement") or ())


def _hat_moves(cp, parts, cfg, amount, busy):
    pan = _moving(cfg, cp["profile"], "auto_pan") and cfg["pan_depth"] > 0
    ride = _moving(cfg, cp["profile"], "hat_filter")
    if not (pan or ride):
        return
    hat = _hat_part(parts)
    if hat is None:
        _candy_skip(cp, "no hats in the build: no hat movement")
        return
    rides = EAR_CANDY_BUILD_LABELS + (("intro", "break") if cp["profile"].get("filter_rides") and amount != "low"
                                      else ())
    for k, sec in enumerate(cp["sections"]):
        a, n = (sec["start_bar"] - 1) * 4.0, sec["bars"] * 4
        if pan and (amount == "high" or (not _label_has(sec, EAR_CANDY_DROP_LABELS) and busy[k] < 0.7)):
            depth = cfg["pan_depth"]
            _candy_move(cp, "move", "auto_pan", a, n, "the hats pan slowly from side to side", hat, "Candy hat pan",
                        [(a + t, round(depth * math.sin(2 * math.pi * t / 8.0), 4)) for t in range(n + 1)])
        if ride and _label_has(sec, rides):
            lo, hi = EAR_CANDY_HAT_LOWPASS
            _candy_move(cp, "move", "hat_filter", a, n, "the hats open up through the section", hat,
                        "Candy hat filter",
                        [(a, lo), (a + n - EAR_CANDY_EDGE, hi), (a + n - EAR_CANDY_EDGE, None)])


def _held_note(part, a, b):
    """The start of a note of at least 2 beats the part holds inside [a, b), or None."""
    for sec in part.get("sections") or []:
        base = (sec["start_bar"] - 1) * 4.0
        for n in sec.get("notes") or []:
            s, length = base + float(n["time"]), float(n.get("length") or 0)
            if length >= 2.0 and s < b and s + length > a and min(b, s + length) - max(a, s) >= 2.0:
                return max(a, s)
    return None


def _pitch_rise(cp, parts, cfg, bounds, synth_source):
    if not _moving(cfg, cp["profile"], "pitch_rise") or cfg["pitch_st"] <= 0:
        return
    if synth_source == "stem":
        _candy_skip(cp, "stem loops: no pitch rise (it needs a Serum part)")
        return
    for b in bounds:
        if b["kind"] != "drop":
            continue
        at = b["beat"]
        for i, p in enumerate(parts):
            if p.get("kind") != "synth" or p.get("sine") or p.get("role") not in ("pad", "lead"):
                continue
            s = _held_note(p, at - 8.0, at)
            if s is None:
                continue
            _candy_move(cp, "move", "pitch_rise", s, at - s, "the %s bends up into the drop" % p["name"].lower(), i,
                        "Candy pitch rise", [(s, 0.0), (at - 0.04, cfg["pitch_st"]), (at - EAR_CANDY_EDGE, 0.0)])
            break


def _candy_points(windows, neutral, end):
    """One clip's points over the song: neutral between the windows, each window's points in order."""
    pts = [[0.0, neutral]]
    for w in sorted(windows, key=lambda w: w[0][0]):
        if w[0][1] != neutral:
            pts.append([max(pts[-1][0], round(w[0][0] - EAR_CANDY_EDGE, 4)), neutral])
        for beat, value in w:
            pts.append([max(pts[-1][0], beat), value])
        if pts[-1][1] != neutral:
            pts.append([pts[-1][0], neutral])
    pts.append([max(pts[-1][0], round(end, 4)), neutral])
    return pts


def _candy_auto_plan(cp, total_beats, throw):
    steps = []
    for name, kind, flt, neutral in _CANDY_CLIPS:
        for (clip, target), windows in sorted(cp["windows"].items(), key=lambda kv: str(kv[0][1])):
            if clip != name:
                continue
            step = {"op": "candy_auto", "target": target, "kind": kind, "name": name,
                    "points": _candy_points(windows, neutral, total_beats)}
            if flt:
                step["filter"] = flt
            if kind == "throw":
                step["delay"] = dict(throw)
            if kind == "pitch":
                step["bend_range"] = EAR_CANDY_BEND_RANGE
            steps.append(step)
    return steps


def ear_candy_part_steps(index, part):
    return [{"op": "candy", "part": index},
            {"op": "pass_filter", "part": index, "kind": "highpass", "hz": part["highpass_hz"]}]


def ear_candy_auto_steps(plan, steps, parts_count):
    track = max([parts_count + 2] + [int(s.get("track") or 0) for s in steps])
    out = []
    for s in plan.get("steps") or []:
        track += 1
        out.append(dict(s, track=track))
    return out
