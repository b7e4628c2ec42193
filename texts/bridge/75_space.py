
# ---------------------------------------------------------------------------
# Space: the pan, stereo separation and reverb and delay sends the analysis
# measured, given to the parts FL makes the sound of (Serum synths and drum
# samples). Stem loops and the original vocals already carry the original's
# space; the sine sub stays mono and dry.

SPACE_REVERB = ("Fruity Reeverb 2", "PlivetFL Reverb")
SPACE_DELAY = ("Fruity Delay 3", "PlivetFL Delay")
SPACE_SEND_CAP = {"kick": 0.0, "bass": 0.15, "hh": 0.35, "ride": 0.35, "crash": 0.35}
SPACE_WIDTH_SEP = {"mono": -1.0, "narrow": -0.5, "normal": 0.0, "wide": 0.25}
SPACE_MIN_PAN = 0.08
SPACE_REVERB_DB = (-24.0, 18.0)
SPACE_DELAY_DB = (-20.0, 12.0)
DELAY_BEATS = {"1/16": 0.25, "1/8": 0.5, "3/16": 0.75, "1/4": 1.0, "3/8": 1.5, "1/2": 2.0}
DELAY_TEXTS = {
    "1/16": ("1/16", "1:16", "1 step"),
    "1/8": ("1/8", "1:8", "2 steps"),
    "3/16": ("3/16", "3:16", "1/8.", "1/8d", "1/8 dotted", "dotted 1/8", "3 steps"),
    "1/4": ("1/4", "1:4", "4 steps", "1 beat"),
    "3/8": ("3/8", "3:8", "1/4.", "1/4d", "1/4 dotted", "dotted 1/4", "6 steps"),
    "1/2": ("1/2", "1:2", "8 steps", "2 beats"),
}
_CHOICE_STEPS = 256


def _space_key(part):
    return part.get("part") if part.get("kind") == "drum" else part.get("stem")


def _space_row(i, part, m, delay_time):
    key = _space_key(part)
    pan = _clamp(float(m.get("pan") or 0.0), -0.8, 0.8)
    pan = 0.0 if abs(pan) < SPACE_MIN_PAN else round(pan, 2)
    width = m.get("width")
    sep = SPACE_WIDTH_SEP.get(width, 0.0)
    if key == "kick":
        sep = -1.0
    elif key == "bass":
        sep = -1.0 if width in ("mono", "narrow") else min(sep, -0.5)
    wet = min(float(m.get("reverb_send") or 0.0), SPACE_SEND_CAP.get(key, 1.0))
    reverb_db = round(SPACE_REVERB_DB[0] + SPACE_REVERB_DB[1] * wet, 1) if wet >= 0.1 else None
    delay_db = None
    send = float(m.get("delay_send") or 0.0)
    if delay_time in DELAY_BEATS and m.get("delay_time") == delay_time and send > 0:
        delay_db = round(SPACE_DELAY_DB[0] + SPACE_DELAY_DB[1] * min(1.0, send), 1)
    return {"part": i, "name": part.get("name"), "key": key, "pan": pan, "sep": sep,
            "reverb_db": reverb_db, "delay_db": delay_db}


def space_plan(recipe, parts):
    space = recipe.get("space") or {}
    measured = space.get("parts") or {}
    if not measured:
        return None
    delay_time = (space.get("delay") or {}).get("time")
    rows = []
    for i, p in enumerate(parts):
        if p.get("kind") not in ("synth", "drum") or p.get("sine"):
            continue
        m = measured.get(_space_key(p))
        if m is None and p.get("kind") == "drum":
            m = measured.get("drums")
        if not isinstance(m, dict) or m.get("error") or m.get("failed"):
            continue
        rows.append(_space_row(i, p, m, delay_time))
    if not rows:
        return None
    decay = (space.get("reverb") or {}).get("decay_s")
    decay = 1.5 if decay is None else float(decay)
    plan = {"reverb": {"decay_s": round(decay, 2), "size_pct": int(round(_clamp(25 + 25 * decay, 20, 100)))},
            "delay": None, "parts": rows}
    if any(r["delay_db"] is not None for r in rows):
        fb = (space.get("delay") or {}).get("feedback")
        plan["delay"] = {"time": delay_time, "beats": DELAY_BEATS[delay_time],
                         "feedback": _clamp(float(0.3 if fb is None else fb), 0.0, 0.8)}
    return plan


# --- shared setters ----------------------------------------------------------------

def _send_level(db):
    if db <= -90.0:
        return 0.0
    return _clamp(FADER_UNITY * 10 ** (db / (20.0 * FADER_CURVE)), 0.0, 1.0)


def _has_send_levels():
    return hasattr(mixer, "setRouteToLevel")


def _send_to(src, dst, db):
    """Makes the route first (FL refuses the level of a route that does not
    exist), then sets its level when FL offers send levels."""
    mixer.setRouteTo(src, dst, True)
    if _has_send_levels():
        mixer.setRouteToLevel(src, dst, _send_level(db))


def _params_passing(track, slot, tests):
    return [p for p in range(_p_count(track, slot)) if tests(_p_name(p, track, slot).lower())]


def _space_param(track, slot, tests, targets, raw=None):
    """Sets the first parameter passing tests to the first target text it shows
    (putting the value back after each failed try), else to raw; -> the text
    shown, or None."""
    for p in _params_passing(track, slot, tests)[:1]:
        before = _p_value(p, track, slot)
        for text in targets:
            try:
                _, shown = _set_by_text(track, slot, p, text)
            except ValueError:
                shown = None
            if shown is not None and _same_text(shown, text):
                return shown
            _p_set(p, track, slot, before)
        if raw is not None:
            _p_set(p, track, slot, raw)
            return _p_text(p, track, slot)
    return None


def _unit(text):
    return re.sub(r"[^a-z%]", "", str(text).lower())


def _same_text(shown, text):
    """True when a display shows the target: the same text, or the same
    number (to its shown precision) in the same unit ("2.00 s" for "2.00 sec")."""
    a, b = "".join(str(shown).split()).lower(), "".join(str(text).split()).lower()
    if a == b:
        return True
    x, y = _shown_number(shown), _shown_number(text)
    if x is None or y is None or not (math.isfinite(x) and math.isfinite(y)):
        return False
    ua, ub = _unit(shown), _unit(text)
    return abs(x - y) <= max(0.006, 0.005 * abs(y)) and (ua.startswith(ub) or ub.startswith(ua))


def _space_choice(track, slot, tests, words):
    """Steps a parameter through 257 values and keeps the first whose text,
    without blanks and in lower case, is one of words."""
    wanted = {"".join(w.split()).lower() for w in words}
    for p in _params_passing(track, slot, tests)[:1]:
        before = _p_value(p, track, slot)
        for k in range(_CHOICE_STEPS + 1):
            _p_set(p, track, slot, k / float(_CHOICE_STEPS))
            shown = _p_text(p, track, slot)
            if "".join(str(shown).split()).lower() in wanted:
                return shown
        _p_set(p, track, slot, before)
    return None


# --- the step ---------------------------------------------------------------------

def _dry_off(track, slot, name, plugin):
    names = [_p_name(p, track, slot).lower() for p in range(_p_count(track, slot))]
    p = next((i for i, n in enumerate(names) if n == "dry"), None)
    if p is None:
        p = next((i for i, n in enumerate(names) if n.startswith("dry")), None)
    if p is None:
        _build_warn("%s: turn the dry signal of %s off yourself (it is a send)" % (name, plugin))
        return
    _p_set(p, track, slot, 0.0)


def _space_return(st, plugin, name, made):
    """The send insert: the first free insert the build does not use, named,
    at 0 dB, routed only to the mix bus, with plugin in slot 0."""
    taken = set(st.get("inserts") or []) | {st.get("bus")} | set((st.get("group_buses") or {}).values())
    taken |= {v["insert"] for v in made.values()}
    track = _free_inserts(1, taken)[0]
    mixer.setTrackName(track, name)
    _set_fader_db(track, 0.0)
    try:
        _route_only(track, st["bus"] if st.get("bus") is not None else 0)
    except Exception as e:
        _build_warn("%s: not routed to the PlivetFL Mix bus (%s)" % (name, e))
    try:
        _load_effect_safely(plugin, track, 0)
    except Exception as e:
        _build_warn("%s: %s could not be loaded (%s); no %s" % (name, plugin, e, name.split()[-1].lower()))
        return track, False
    if plugin in (SPACE_REVERB[0], SPACE_DELAY[0]):
        _dry_off(track, 0, name, plugin)     # a FabFilter return is set to a 100% mix instead
    return track, True


def _set_reverb(track, reverb):
    d = reverb["decay_s"]
    if _space_param(track, 0, lambda n: "decay" in n, ["%.1f s" % d, "%.2f sec" % d, "%.0f ms" % (d * 1000)]) \
            is None:
        _build_warn("PlivetFL Reverb: set the reverb's decay to %s s yourself" % d)
    size = reverb["size_pct"]
    _space_param(track, 0, lambda n: "size" in n, ["%d%%" % size, "%d" % size])


def _feedback_test(names):
    if "feedback" in names:
        return lambda n: n == "feedback"
    if any("feedback" in n and "level" in n for n in names):
        return lambda n: "feedback" in n and "level" in n
    return lambda n: "feedback" in n and "cut" not in n and "mode" not in n


def _set_delay(track, delay, bpm, prefix="PlivetFL Delay"):
    time_test = (lambda n: n == "time" or (n.startswith("time") and "mode" not in n and "sync" not in n))
    shown = _space_choice(track, 0, time_test, DELAY_TEXTS.get(delay["time"], (delay["time"],)))
    if shown is None:
        ms = delay["beats"] * 60000.0 / float(bpm or 120.0)
        shown = _space_param(track, 0, time_test, ["%.0f ms" % ms])
    if shown is None:
        _build_warn("%s: set the delay time to %s (tempo-synced) yourself" % (prefix, delay["time"]))
    names = [_p_name(p, track, 0).lower() for p in range(_p_count(track, 0))]
    fb = delay["feedback"] * 100
    _space_param(track, 0, _feedback_test(names), ["%.0f%%" % fb, "%.0f %%" % fb])


def _space_returns(plan, st, result, ff_jobs):
    rows = plan["parts"]
    wanted = [("reverb", SPACE_REVERB, any(r["reverb_db"] is not None for r in rows))]
    wanted.append(("delay", SPACE_DELAY, bool(plan.get("delay")) and any(r["delay_db"] is not None for r in rows)))
    for role, (stock, name), need in wanted:
        if not need:
            continue
        plugin, adapter, reason = stock, {"reverb": "reeverb2", "delay": "delay3"}[role], "stock"
        if ff_jobs is not None:
            entry, picked_adapter, why = pick_plugin(role)
            if entry and not entry.get("stock") and is_fabfilter_adapter(picked_adapter):
                plugin, adapter, reason = entry["name"], picked_adapter, why
        track, loaded = _space_return(st, plugin, name, result["returns"])
        result["returns"][role] = {"insert": track, "loaded": loaded}
        result[role] = track
        result["plugins"][role] = {"plugin": plugin, "load": loaded, "adapter": adapter, "reason": reason}
        if not loaded:
            continue
        if adapter not in ("reeverb2", "delay3") and ff_jobs is not None:
            bpm = plan.get("bpm") or mixer.getCurrentTempo() / 1000.0
            values = _ff_values_reverb({"decay": plan["reverb"]["decay_s"]}) if role == "reverb" else \
                _ff_values_delay(plan["delay"], bpm)
            ff_jobs.append({"track": track, "slot": 0, "role": role, "adapter": adapter, "label": name,
                            "values": values})
        elif role == "reverb":
            _set_reverb(track, plan["reverb"])
        else:
            _set_delay(track, plan["delay"], plan.get("bpm") or mixer.getCurrentTempo() / 1000.0)


def build_space(plan, parts_info, warn, ff_jobs=None):
    """Sets the plan in FL: pan and separation per part, then the reverb and
    delay send buses fed at the measured levels."""
    st = _build()
    result = {"parts": 0, "reverb": None, "delay": None, "plugins": {}, "returns": {}}
    inserts = st.get("inserts") or []
    rows = [r for r in plan["parts"] if r["part"] < len(inserts)
            and not (parts_info.get(str(r["part"])) or {}).get("skip")]
    for r in rows:
        track = inserts[r["part"]]
        try:
            mixer.setTrackPan(track, r["pan"])
            mixer.setTrackStereoSep(track, r["sep"])
            result["parts"] += 1
        except Exception as e:
            warn("%s: pan / stereo width not set (%s)" % (r["name"], e))
    _space_returns(dict(plan, parts=rows), st, result, ff_jobs)
    for r in rows:
        for role, key in (("reverb", "reverb_db"), ("delay", "delay_db")):
            ret = result["returns"].get(role)
            if r[key] is None or not ret:
                continue
            try:
                _send_to(inserts[r["part"]], ret["insert"], r[key])
            except Exception as e:
                warn("%s: no %s send (%s)" % (r["name"], role, e))
    if any(result["returns"].values()) and not _has_send_levels():
        warn("this FL cannot set send levels from a script: the reverb/delay sends are at 0 dB; turn them down")
    _routing_changed()
    return result


def _build_space_step(plan, step, st):
    """Sets the space once, then the FabFilter returns' values over the following calls."""
    st["stage"] = "Pan, stereo width, reverb and delay"
    space = plan.get("space")
    if not space:
        return True
    sub = st.setdefault("sub", {})
    if "ff" in sub:
        return _ff_queue_step(sub, "ff", _build_warn)
    jobs = []
    try:
        st["space"] = build_space(dict(space, bpm=plan.get("bpm")), st.get("parts") or {}, _build_warn, jobs)
    except Exception as e:
        _build_warn("pan, width, reverb and delay were not set (%s)" % e)
    sub["ff"] = jobs
    return not jobs
