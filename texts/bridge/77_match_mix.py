
# ---------------------------------------------------------------------------
# Match the mix in FL: after a comparison, the faders, a 30 Hz high-pass, part
# and mix bus match EQs, stereo widths, a limiter on the mix bus and the drum
# parts that sit late or early. Every value changed is remembered once in the
# build state's balance record, so an undo puts it back exactly; the effects
# stay in their slots.

WIDTH_TOLERANCE_DB = 2.0
WIDTH_DB_PER_SEP = 12.0
WIDTH_STEP = 0.3
WIDTH_MONO_SIDE_DB = -40.0
WIDTH_MIN_CHANGE = 0.02
BALANCE_HISTORY = 8
HIGHPASS_HZ = 30.0
PROL_GAIN_DB = (0.0, 30.0)
PROL_OUTPUT_DB = (-30.0, 0.0)
_BAL_STOCK = {"eq": ("Fruity Parametric EQ 2", "peq2"), "limiter": ("Fruity Limiter", "fruity_limiter")}
_BAL_FABFILTER = {"eq": "proq", "limiter": "prol"}
_BAL_KIND = {"highpass": "eq", "part_eq": "eq", "match_eq": "eq", "limiter": "limiter"}
_PROQ_PART_BANDS = range(2, 9)
_PROQ_SHAPES = {"low_shelf": "Low Shelf", "peak": "Bell", "high_shelf": "High Shelf"}
_NOT_MATCHED = "the mix of this track was not matched (nothing to undo)"


# --- pure plans ---------------------------------------------------------------

def _bal_group(part):
    """The compared group whose numbers a part follows."""
    if part.get("kind") == "drum":
        return "drums"
    return "bass" if part.get("stem") == "bass" else "synths"


def _has_data(curve):
    return any(isinstance(p, dict) and p.get("diff_db") is not None for p in curve or [])


def part_eq_plan(result, plan, inserts):
    """One match EQ per part insert: a drum part its own curve when the drums
    were compared part by part, else the drums'; the bass stem the bass's;
    the rest the synths'. Vocals are left alone; curves without data too."""
    result = result or {}
    groups, drum_parts = result.get("eq_curves") or {}, result.get("part_eq_curves") or {}
    rows, seen = [], set()
    for index, part in enumerate((plan or {}).get("parts") or []):
        insert = inserts.get(index)
        if insert is None or insert in seen or part.get("kind") == "vocals":
            continue
        group = _bal_group(part)
        key, curve = group, groups.get(group)
        if part.get("kind") == "drum" and _has_data(drum_parts.get(part.get("part"))):
            key, curve = part.get("part"), drum_parts[part.get("part")]
        if not _has_data(curve):
            continue
        seen.add(insert)
        rows.append({"part": index, "name": part.get("name"), "insert": insert, "group": group, "curve_of": key,
                     "curve": curve})
    return rows


def bus_eq_curve(result, covered):
    """The mix bus curve: what the part EQs leave when every compared group got
    one, else the whole mix's."""
    result = result or {}
    compared = [g for g, d in (result.get("group_db") or {}).items() if d is not None]
    residual = result.get("residual_eq_curve")
    if compared and all(g in covered for g in compared) and _has_data(residual):
        return residual
    return result.get("eq_curve") or (result.get("eq_curves") or {}).get("mix") or []


def _width_row(result, part):
    widths, parts = result.get("width") or {}, result.get("part_width") or {}
    if part.get("kind") == "drum" and isinstance(parts.get(part.get("part")), dict):
        return parts[part.get("part")]
    return widths.get(_bal_group(part))


def width_plan(result, plan, inserts, separations):
    """New stereo separations for drum and synth parts whose side/mid level
    differs from the original's; separations: {insert: current}."""
    result = result or {}
    rows, seen = [], set()
    for index, part in enumerate((plan or {}).get("parts") or []):
        insert = inserts.get(index)
        if insert is None or insert in seen or part.get("kind") not in ("drum", "synth") or part.get("sine"):
            continue
        row = _width_row(result, part)
        diff = (row or {}).get("diff_db")
        if not isinstance(diff, (int, float)) or abs(diff) < WIDTH_TOLERANCE_DB:
            continue
        side = row.get("recreation_side_db")
        if diff > 0 and isinstance(side, (int, float)) and side < WIDTH_MONO_SIDE_DB:
            continue
        current = float(separations.get(insert, 0.0))
        new = _clamp(current + _clamp(diff / WIDTH_DB_PER_SEP, -WIDTH_STEP, WIDTH_STEP), -1.0, 1.0)
        if (part.get("kind") == "drum" and part.get("part") == "kick") or part.get("stem") == "bass":
            new = min(new, max(current, 0.0))
        if abs(new - current) < WIDTH_MIN_CHANGE:
            continue
        seen.add(insert)
        rows.append({"part": index, "name": part.get("name"), "insert": insert, "diff_db": diff,
                     "sep_before": round(current, 3), "sep": round(new, 3)})
    return rows


# --- plugins and their slots ----------------------------------------------------

def _bal_pick(role):
    """(plugin to load, adapter, reason): a FabFilter pick of the picker only
    with its raw-value adapter, else FL's own plugin."""
    stock, adapter = _BAL_STOCK[role]
    try:
        entry, picked, reason = pick_plugin(role, "instant")
    except Exception as e:
        return stock, adapter, "FL's own plugin (the plugin picker failed: %s)" % _plain_error(e)
    if entry and not entry.get("stock") and picked == _BAL_FABFILTER[role]:
        return entry.get("load") or entry["name"], picked, reason
    return stock, adapter, reason


def _first_param(track, slot, tests):
    """The first parameter whose lower-case name passes one of the tests, tried test by test."""
    names = [str(_p_name(p, track, slot)).lower() for p in range(_p_count(track, slot))]
    for test in tests:
        for p, name in enumerate(names):
            if name and test(name):
                return p
    return None


def _slot_name(track, slot):
    try:
        return plugins.getPluginName(track, slot) if plugins.isValid(track, slot) else ""
    except Exception:
        return ""


def _holds(track, slot, kind, plugin):
    """True while a slot still holds our effect of a kind: by the kind's word or the plugin's own name."""
    name = _fold(_slot_name(track, slot))
    return bool(name) and (kind in name or _fold(os.path.basename(str(plugin))) in name)


def _is_fabfilter(track, slot):
    return "pro-" in _slot_name(track, slot).lower()


def _where(track):
    return "the master" if track == 0 else "the PlivetFL Mix bus"


def _free_effect_slot(track, plugin, kind, warn):
    """The first free slot after the insert's last effect; on the master before
    this plug-in's slot, so that the recording hears it."""
    taken = [s for s in range(10) if plugins.isValid(track, s)]
    bridge = _bridge_slot() if track == 0 else None
    if bridge is not None:
        before = [s for s in taken if s < bridge]
        for s in [(max(before) + 1) if before else 0] + list(range(bridge)):
            if s < bridge and s not in taken:
                return s
        later = [s for s in range(bridge + 1, 10) if s not in taken]
        if later and kind == "limiter":
            warn("the master limiter sits after the PlivetFL bridge, so the next comparison does not hear it: "
                 "move the bridge to the master's last slot")
        if later:
            return later[0]
    else:
        after = (max(taken) + 1) if taken else 0
        for s in [after] + list(range(10)):
            if s <= 9 and s not in taken:
                return s
    warn("insert %d has no free effect slot for %s" % (track, os.path.basename(str(plugin))))
    return None


def _balance_effect(bal, track, role, plugin, adapter, warn):
    """The slot of our effect of a role on an insert: reused while its slot
    still holds it, else an existing limiter before the bridge on the master,
    else loaded into a free slot. -> (slot, adapter) or (None, None)."""
    kind = _BAL_KIND[role]
    for e in bal.get("effects") or []:
        if e.get("track") == track and _BAL_KIND.get(e.get("role")) == kind \
                and _holds(track, e["slot"], kind, e.get("plugin")):
            return e["slot"], e.get("adapter") or _slot_adapter(kind, track, e["slot"])
    if track == 0 and kind == "limiter":
        bridge = _bridge_slot()
        for s in range(bridge if bridge is not None else 10):
            name = _slot_name(0, s)
            if "limiter" in name.lower() or "pro-l" in name.lower():
                found = _slot_adapter("limiter", 0, s)
                bal.setdefault("effects", []).append({"track": 0, "slot": s, "plugin": name, "role": role,
                                                      "adapter": found, "existing": True})
                return s, found
    slot = _free_effect_slot(track, plugin, kind, warn)
    if slot is None:
        return None, None
    _load_effect_safely(plugin, track, slot)
    bal.setdefault("effects", []).append({"track": track, "slot": slot, "plugin": os.path.basename(str(plugin)),
                                          "role": role, "adapter": adapter, "existing": False})
    return slot, adapter


# --- parameters, remembered once ---------------------------------------------------

def _remember_param(bal, track, slot, param):
    kept = bal.setdefault("params", [])
    if not any(t == track and s == slot and p == param for t, s, p, _ in kept):
        kept.append([track, slot, param, _p_value(param, track, slot)])


def _bal_set_text(bal, track, slot, param, targets):
    """Sets a parameter to the first target text it shows, its value before
    remembered; -> the text shown, or None with the value put back."""
    _remember_param(bal, track, slot, param)
    return _first_text_shown(track, slot, param, targets)


def _bal_set_param(bal, track, slot, tests, targets):
    param = _first_param(track, slot, tests)
    return None if param is None else _bal_set_text(bal, track, slot, param, targets)


def _band_param(track, slot, band, *words):
    prefix = "band %d " % band
    return _first_param(track, slot, [lambda n, w=w: n.startswith(prefix) and w in n for w in words])


def _peq_band_kind(track, slot, band):
    p = _band_param(track, slot, band, "type", "shape")
    text = str(_p_text(p, track, slot)).lower() if p is not None else ""
    if "pass" in text or "cut" in text:
        return "pass"
    return "low_shelf" if "low shelf" in text else "high_shelf" if "high shelf" in text else "peak"


def _peq_bands(track, slot):
    """The Parametric EQ 2's bands that are not passes: [{band, freq, type, gain}]."""
    out = []
    for band in range(1, 8):
        kind = _peq_band_kind(track, slot, band)
        freq, level = _band_param(track, slot, band, "freq"), _band_param(track, slot, band, "level", "gain")
        if kind == "pass" or freq is None or level is None:
            continue
        hz, db = _shown_number(_p_text(freq, track, slot)), _shown_number(_p_text(level, track, slot))
        out.append({"band": band, "freq": hz, "type": kind, "gain": db if db is not None and math.isfinite(db)
                    else 0.0, "freq_param": freq, "level_param": level})
    return out


def _spread(freqs, n):
    if n >= len(freqs):
        return list(freqs)[:n]
    return [freqs[int(round(i * (len(freqs) - 1) / float(max(1, n - 1))))] for i in range(n)]


def _peq_match(bal, track, slot, curve, new):
    """Band levels of a Parametric EQ 2 moved toward the original on top of
    the gains they have; a new EQ first gets its bands spread over the part
    EQ frequencies. -> {band: dB set}."""
    bands = _peq_bands(track, slot)
    if not bands:
        raise RuntimeError("the Parametric EQ 2 has no free bands")
    if new:
        for b, hz in zip(bands, _spread(PART_EQ_FREQS, len(bands))):
            shown = _bal_set_text(bal, track, slot, b["freq_param"], ["%d Hz" % hz])
            b["freq"] = _shown_number(shown) if shown else b["freq"]
    gains = match_eq_gains(curve, bands, [b["gain"] for b in bands])
    out = {}
    for b, gain in zip(bands, gains):
        if gain != b["gain"] and _bal_set_text(bal, track, slot, b["level_param"], _db_texts(gain)) is None:
            raise RuntimeError("band %d does not show %s" % (b["band"], _db_texts(gain)[0]))
        out[str(b["band"])] = gain
    return out


def _proq_bands(shapes):
    return [{"band": band, "freq": float(hz), "type": kind}
            for band, hz, kind in zip(_PROQ_PART_BANDS, PART_EQ_FREQS, shapes)]


def _proq_match(bal, track, slot, curve, previous):
    """Pro-Q bands 2-8: a low shelf, five bells and a high shelf at the part EQ frequencies."""
    bands = _proq_bands(["low_shelf"] + ["peak"] * 5 + ["high_shelf"])
    gains = match_eq_gains(curve, bands, [float((previous or {}).get(str(b["band"]), 0.0)) for b in bands])
    _ff_raw(bal, track, slot, _proq_raw_bands([(b["band"], _PROQ_SHAPES[b["type"]], b["freq"], g)
                                               for b, g in zip(bands, gains)]))
    return {str(b["band"]): g for b, g in zip(bands, gains)}


# --- the steps of one balance -----------------------------------------------------

class _Balance:
    """One balance under way: the build, its record, the plan and what its
    steps keep between them in sub (plain JSON, so a compare's state file
    holds it across a reload of the bridge)."""

    def __init__(self, st, sub):
        self.st, self.sub = st, sub
        self.result, self.plan = sub["result"], _build_plan(st)
        self.bal = st.setdefault("balance", {})
        self.inserts = _bal_inserts(st)
        self.bus = _bal_bus(st)
        self.eqs = sub.setdefault("eqs", {})
        self.applied = sub["applied"]

    def warn(self, text):
        if text not in self.applied["warnings"]:
            self.applied["warnings"].append(text)

    def pick(self, role):
        if role not in self.applied["plugins"]:
            plugin, adapter, reason = _bal_pick(role)
            self.applied["plugins"][role] = {"plugin": os.path.basename(str(plugin)), "reason": reason,
                                             "load": plugin, "adapter": adapter}
        p = self.applied["plugins"][role]
        return p["load"], p["adapter"]

    def bus_effect(self, role):
        """(slot, adapter) of our effect of a role on the mix bus, or (None, None)."""
        plugin, adapter = self.pick(_BAL_KIND[role])
        return _balance_effect(self.bal, self.bus, role, plugin, adapter, self.warn)

    def insert_eq(self, track, role):
        """The insert's one EQ, shared by the high-pass and the part EQ:
        [slot, adapter, new], or None when the insert has no free slot."""
        key = str(track)
        if key not in self.eqs:
            plugin, adapter = self.pick("eq")
            count = len(self.bal.get("effects") or [])
            slot, adapter = _balance_effect(self.bal, track, role, plugin, adapter, self.warn)
            new = len(self.bal.get("effects") or []) > count
            self.eqs[key] = None if slot is None else [slot, adapter, new]
        return self.eqs[key]


def _bal_inserts(st):
    return {k: t for k, t in enumerate(st.get("inserts") or []) if t is not None}


def _bal_bus(st):
    return st.get("bus") if st.get("bus") is not None else 0


def _remember_volumes(bal, tracks):
    volumes = bal.setdefault("volumes", {})
    for t in tracks:
        volumes.setdefault(str(t), mixer.getTrackVolume(t))


def _bal_faders(b, plan_rows):
    _remember_volumes(b.bal, [r["insert"] for r in plan_rows])
    for r in plan_rows:
        try:
            shown = _set_fader_db(r["insert"], r["target_db"])
            b.applied["faders"].append({"name": r["name"], "track": r["insert"], "change_db": r["db"],
                                        "fader_db": shown})
        except Exception as e:
            b.warn("%s: fader not set (%s)" % (r["name"], _plain_error(e)))


def _peq_highpass(bal, track, slot):
    kind = _band_param(track, slot, 1, "type", "shape")
    freq = _band_param(track, slot, 1, "freq")
    if kind is None or freq is None:
        return False
    if _bal_set_text(bal, track, slot, kind, PEQ_PASS["highpass"][1]) is None:
        return False
    return _bal_set_text(bal, track, slot, freq, ["%d Hz" % HIGHPASS_HZ]) is not None


def _bal_highpass(b, track):
    try:
        eq = b.insert_eq(track, "highpass")
        if eq is None:
            return
        slot, adapter, _ = eq
        if adapter == "proq":
            _ff_raw(b.bal, track, slot, _proq_raw_bands([(1, "Low Cut", HIGHPASS_HZ, None)]))
        elif not _peq_highpass(b.bal, track, slot):
            b.warn("insert %d: set a 30 Hz high-pass in its Parametric EQ 2 yourself" % track)
            return
        b.applied["highpass"].append({"track": track, "type": "low cut" if adapter == "proq" else "high pass",
                                      "freq": HIGHPASS_HZ})
    except Exception as e:
        b.warn("insert %d: no high-pass (%s)" % (track, _plain_error(e)))


def _bal_part_eq(b, row):
    track = row["insert"]
    records = b.bal.setdefault("part_eq", {})
    try:
        eq = b.insert_eq(track, "part_eq")
        if eq is None:
            return
        slot, adapter, new = eq
        before = records.get(str(track)) or {}
        previous = before.get("gains") if before.get("slot") == slot else None
        if adapter == "proq":
            gains = _proq_match(b.bal, track, slot, row["curve"], previous)
        else:
            gains = _peq_match(b.bal, track, slot, row["curve"], new)
        records[str(track)] = {"slot": slot, "gains": gains}
        if row["group"] not in b.sub["covered"]:
            b.sub["covered"].append(row["group"])
        b.applied["part_eq"].append({"name": row["name"], "track": track, "slot": slot, "curve": row["curve_of"],
                                     "gains": gains})
    except Exception as e:
        b.warn("insert %d: no match EQ (%s)" % (track, _plain_error(e)))


def _bal_width(b):
    try:
        seps = {t: mixer.getTrackStereoSep(t) for t in b.inserts.values()}
        kept = b.bal.setdefault("seps", {})
        for row in width_plan(b.result, b.plan, b.inserts, seps):
            kept.setdefault(str(row["insert"]), seps[row["insert"]])
            mixer.setTrackStereoSep(row["insert"], row["sep"])
            b.applied["width"].append(row)
    except Exception as e:
        b.warn("no stereo width match (%s)" % _plain_error(e))


def _bal_bus_eq(b):
    curve = bus_eq_curve(b.result, set(b.sub["covered"]))
    if not _has_data(curve):
        return
    track = b.bus
    try:
        slot, adapter = b.bus_effect("match_eq")
        if slot is None:
            return
        before = b.bal.get("match_eq") or {}
        if adapter == "proq":
            previous = before.get("gains") if (before.get("track"), before.get("slot")) == (track, slot) else None
            gains = _proq_match(b.bal, track, slot, curve, previous)
        else:
            gains = _peq_match(b.bal, track, slot, curve, False)
        b.bal["match_eq"] = {"track": track, "slot": slot, "gains": gains}
        b.applied["match_eq"] = {"track": track, "slot": slot, "bands": gains}
    except Exception as e:
        b.warn("no match EQ (%s)" % _plain_error(e))


def _our_limiter(bal, track):
    return next((e for e in bal.get("effects") or [] if e.get("role") == "limiter" and e.get("track") == track
                 and _holds(track, e["slot"], "limiter", e.get("plugin"))), None)


def _set_prol(b, track, slot, limiter):
    gain = limiter["gain_db"]
    if gain < 0:
        b.warn("Pro-L 2 has no negative gain: its gain is 0 dB (asked %.1f dB); turn the mix bus down instead"
               % gain)
    values = {"Gain": round(_clamp(gain, *PROL_GAIN_DB), 2),
              "Output Level": round(_clamp(limiter["ceiling_db"], *PROL_OUTPUT_DB), 2)}
    now = _ff_raw(b.bal, track, slot, values)
    return now.get("Gain", values["Gain"]), now.get("Output Level", values["Output Level"])


def _bal_limiter(b, limiter):
    track = b.bus
    try:
        slot, adapter = b.bus_effect("limiter")
        if slot is None:
            return
        if adapter == "prol":
            gain, ceiling = _set_prol(b, track, slot, limiter)
        else:
            ceiling = _bal_set_param(b.bal, track, slot, [lambda n: n == "ceiling", lambda n: "ceiling" in n],
                                     _db_texts(limiter["ceiling_db"]))
            gain = _bal_set_param(b.bal, track, slot, [lambda n: n == "gain", lambda n: "gain" in n],
                                  _db_texts(limiter["gain_db"]))
        if ceiling is None:
            b.warn("set the limiter's ceiling on %s to %.1f dB yourself" % (_where(track), limiter["ceiling_db"]))
        if gain is None and limiter["gain_db"] > 0.1:
            b.warn("set the limiter's gain on %s to +%.1f dB yourself" % (_where(track), limiter["gain_db"]))
        if gain is not None:
            b.bal["limiter_gain_db"] = limiter["gain_db"]
        b.applied["limiter"] = {"track": track, "slot": slot, "gain": gain, "ceiling": ceiling,
                                "gain_db": limiter["gain_db"], "ceiling_db": limiter["ceiling_db"],
                                "reduction_db": limiter["reduction_db"]}
    except Exception as e:
        b.warn("no limiter (%s)" % _plain_error(e))


# --- drum timing ---------------------------------------------------------------------

def _parts_info(st, plan):
    """What a drum part's clips are made of; a part a Sampler plays from notes has no clips to move."""
    info, parts = {}, plan.get("parts") or []
    for k, row in (st.get("parts") or {}).items():
        if isinstance(row, dict) and int(k) < len(parts):
            clips = row.get("channel") is not None and not parts[int(k)].get("chunks")
            info[int(k)] = {"channel": clips, "sample": bool(row.get("sample"))}
    return info


def _shift_beats(ms, bpm):
    return ms / 1000.0 * bpm / 60.0


def _place_drum(plan, st, k, ms):
    """Takes the part's clips off its track and places them again shifted by ms."""
    part, row = plan["parts"][k], st["parts"][str(k)]
    by_layer = row.get("by_layer") or [row["channel"]]
    chans = sorted({c for c in by_layer + [row["channel"]] if c is not None})
    cmd_playlist_remove_many({"tracks": [k + 1], "channels": chans})
    bpm = float(plan.get("bpm") or mixer.getCurrentTempo() / 1000.0)
    clips = drum_clips(part, by_layer, row["sample"], k + 1, row.get("align") or "start", _shift_beats(ms, bpm))
    for at in range(0, len(clips), DRUM_CLIPS_PER_CALL):
        cmd_playlist_add_many({"clips": clips[at:at + DRUM_CLIPS_PER_CALL], "choke": "auto"})


def _move_drum(plan, st, k, ms, before_ms):
    """Moves a drum part to a total shift; when that fails its clips go back
    to where they were, so the part never ends without clips. -> the error
    text, or None."""
    try:
        _place_drum(plan, st, k, ms)
        return None
    except Exception as e:
        error = _plain_error(e)
    try:
        _place_drum(plan, st, k, before_ms)
    except Exception as e:
        _log("balance: %s could not be placed back (%s)" % (plan["parts"][k].get("name"), e))
        return "%s; its clips could not be placed back either (%s): use FL's undo" % (error, _plain_error(e))
    return error


def _bal_timing_plan(b):
    shifts = b.bal.setdefault("drum_shifts", {})
    timing = timing_plan(b.result, b.plan, _parts_info(b.st, b.plan), b.bal.get("drum_shift_from"),
                         {int(k): v for k, v in shifts.items()})
    b.applied["timing"]["notes"] += timing["notes"]
    if timing["moves"]:
        b.bal["drum_shift_from"] = timing["key"]
    return timing


def _bal_move(b, m):
    shifts = b.bal.setdefault("drum_shifts", {})
    k = m["part"]
    error = _move_drum(b.plan, b.st, k, m["total_ms"], float(shifts.get(str(k), 0.0)))
    if error is None:
        shifts[str(k)] = m["total_ms"]
        b.applied["timing"]["moved"].append(m)
        return
    n = int(round(abs(m["offset_ms"])))
    b.applied["timing"]["notes"].append("%s: not moved (%s): move it %d ms %s yourself"
                                        % (m["name"], error, n, "earlier" if m["offset_ms"] > 0 else "later"))


def _bal_finish(b):
    history = b.bal.setdefault("history", [])
    history.append({"at": time.time(), "plan": b.sub["plan"], "score": b.result.get("score")})
    del history[:-BALANCE_HISTORY]
    faders = len(b.applied["faders"])
    activity("Matched the mix of %s to the original (%d fader(s)%s)"
             % (b.st.get("song"), faders, ", master limiter" if b.applied["limiter"] else ""))
    _log("balance: %d fader(s), %d warning(s)" % (faders, len(b.applied["warnings"])))


def _kept(sub, key, make):
    """sub[key], made once: a stage plans its items on its first step only."""
    if key not in sub:
        sub[key] = make()
    return sub[key]


# The pieces of one balance in order, each small enough for one background
# step: (name, the items it works through, what one item does).
_BAL_STAGES = (
    ("faders", None, lambda b, _: _bal_faders(b, b.sub["plan"]["faders"])),
    ("highpass", lambda b: b.sub["plan"]["highpass"], _bal_highpass),
    ("part_eq", lambda b: _kept(b.sub, "part_eq_rows", lambda: part_eq_plan(b.result, b.plan, b.inserts)),
     _bal_part_eq),
    ("width", None, lambda b, _: _bal_width(b)),
    ("bus_eq", None, lambda b, _: _bal_bus_eq(b)),
    ("limiter", None, lambda b, _: _bal_limiter(b, b.sub["plan"]["limiter"])),
    ("timing", lambda b: _kept(b.sub, "timing", lambda: _bal_timing_plan(b))["moves"], _bal_move),
    ("finish", None, lambda b, _: _bal_finish(b)),
)


# --- apply and undo --------------------------------------------------------------------

def _open_is_build(st):
    """True when the open project is the one this build made (or built in)."""
    want = st.get("original") if st.get("in_place") else st.get("target")
    path = _native_value("project_path", "") or ""
    if st.get("in_place") and not want:
        return not path
    return _same_file(path, want)


def _balance_build(job):
    st = _build()
    if not job or st.get("job") != job or not [t for t in st.get("inserts") or [] if t is not None]:
        raise RuntimeError("the build of this track is unknown (recreate it in FL again)")
    return st


def _target_file(st):
    return os.path.basename(str(st.get("target") or st.get("original") or "")) or "untitled"


def _compare_result(result):
    """The comparison as the plans read it: a compare.json (or its path) or
    its summary; the worker keeps the drum timing beside the part checks."""
    if isinstance(result, str):
        doc = _read_json_file(result)
        if not isinstance(doc, dict):
            raise RuntimeError("nothing to match: the comparison has no result")
        result = dict(doc, file=doc.get("file") or result)
    result = dict(result or {})
    checks = result.get("part_checks")
    if isinstance(checks, dict) and not result.get("drum_timing"):
        result["drum_timing"] = checks.get("drum_timing") or {}
    return result


def _check_balance_target(st):
    if not _open_is_build(st):
        raise RuntimeError("open the recreated project %s to match its mix" % _target_file(st))


def balance_start(job, result):
    """Plans a balance of the recreated mix from one comparison's result and
    sets FL's undo point; -> the state its steps work through."""
    st = _balance_build(job)
    _check_balance_target(st)
    result = _compare_result(result)
    plan, inserts, bus = _build_plan(st), _bal_inserts(st), _bal_bus(st)
    bal = st.setdefault("balance", {})
    bal.pop("undone", None)
    previous_gain = float(bal.get("limiter_gain_db") or 0.0) if _our_limiter(bal, bus) else 0.0
    general.saveUndo("PlivetFL: match the mix", 0)
    bp = balance_plan(result, plan, inserts, {t: _fader_db(t) for t in inserts.values()}, previous_gain)
    applied = {"faders": [], "highpass": [], "part_eq": [], "width": [], "match_eq": None, "limiter": None,
               "timing": {"moved": [], "notes": []}, "notes": list(bp["notes"]), "warnings": [], "plugins": {},
               "common_db": bp["common_db"]}
    return {"job": job, "result": result, "plan": bp, "stage": 0, "item": 0, "applied": applied, "eqs": {},
            "covered": []}


def balance_step(sub):
    """One piece of a balance (balance_start's state); True once it is done,
    its reply then in sub["applied"]. The build state is saved after each, so
    what was changed is remembered for the undo."""
    st = _balance_build(sub["job"])
    _check_balance_target(st)
    b = _Balance(st, sub)
    while sub["stage"] < len(_BAL_STAGES):
        _, items_of, do = _BAL_STAGES[sub["stage"]]
        items = items_of(b) if items_of else [None]
        worked = sub["item"] < len(items)
        if worked:
            do(b, items[sub["item"]])
            sub["item"] += 1
        if sub["item"] >= len(items):
            sub["stage"], sub["item"] = sub["stage"] + 1, 0
        if worked:
            break
    _save_build()
    return sub["stage"] >= len(_BAL_STAGES)


def apply_balance(job, result):
    """Matches the recreated mix to the original from one comparison's result, in one call."""
    sub = balance_start(job, result)
    while not balance_step(sub):
        pass
    return sub["applied"]


# The compare runs a balance by these pieces, one per background step.
apply_balance.by_steps = (balance_start, balance_step)


def _compare_is_running():
    fn = globals().get("compare_running")
    return bool(fn()) if callable(fn) else False


def _has_balance(bal):
    return any(bal.get(k) for k in ("volumes", "params", "seps")) or \
        any(v for v in (bal.get("drum_shifts") or {}).values())


def undo_balance(job=None):
    """Puts the faders, parameters and widths back as they were before the
    first balance and the shifted drum parts back in place; the effects stay."""
    st = _build()
    bal = st.get("balance") or {}
    if not st.get("job") or (job and st.get("job") != job) or bal.get("undone") or not _has_balance(bal):
        raise RuntimeError(_NOT_MATCHED)
    if not _open_is_build(st):
        raise RuntimeError("open the recreated project %s first" % _target_file(st))
    if _compare_is_running():
        raise RuntimeError("a comparison is running: cancel it first")
    general.saveUndo("PlivetFL: undo match the mix", 0)
    warnings, reply = [], {"faders": 0, "params": 0, "widths": 0, "drum_parts_moved_back": []}
    for track, value in (bal.get("volumes") or {}).items():
        mixer.setTrackVolume(int(track), value)
        reply["faders"] += 1
    for track, slot, param, value in bal.get("params") or []:
        try:
            _p_set(param, track, slot, value)
            if abs(_p_value(param, track, slot) - value) > 1e-6:
                raise RuntimeError("the plugin did not take the value")
            reply["params"] += 1
        except Exception as e:
            warnings.append("insert %d slot %d: parameter %d not set back (%s)" % (track, slot, param,
                                                                                 _plain_error(e)))
    for track, value in (bal.get("seps") or {}).items():
        mixer.setTrackStereoSep(int(track), value)
        reply["widths"] += 1
    left = {}
    plan = _build_plan(st) if bal.get("drum_shifts") else {}
    for k, ms in (bal.get("drum_shifts") or {}).items():
        if not ms:
            continue
        name = plan["parts"][int(k)].get("name")
        error = _move_drum(plan, st, int(k), 0.0, float(ms))
        if error is None:
            reply["drum_parts_moved_back"].append(name)
        else:
            left[k] = ms
            warnings.append("%s: not moved back (%s): move it %d ms %s yourself"
                            % (name, error, abs(round(ms)), "later" if ms < 0 else "earlier"))
    st["balance"] = {"effects": list(bal.get("effects") or []), "undone": True}
    if left:
        st["balance"]["drum_shifts"] = left
    _save_build()
    activity("Put the mix of %s back as it was" % st.get("song"))
    reply["note"] = "the effects stay in their slots, set back to how they were"
    if warnings:
        reply["warnings"] = warnings
    return reply
