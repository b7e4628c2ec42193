# ---------------------------------------------------------------------------
# Alignment check, gates and the build steps
# ---------------------------------------------------------------------------
ALIGN_MATCH_STEPS = 0.5
ALIGN_STRONG_DB = 12.0
ALIGN_OK_MS = 10.0
GATE_BLOCK_BARS = 16
GATE_MIN = 0.9
GATE_MIN_EVENTS = 8
GATE_SKIP_PARTS = ("ride", "crash")
GATE_BAR_F = 0.9
GATE_BAR_MIN_EVENTS = 2


def gate_drum_onsets(x, sr, grid):
    """A drum part's onsets: (every onset, the clear ones that must be placed)."""
    x = to_mono(x)
    hits = []
    drum_pattern(x, sr, grid, hits_out=hits)
    every = sorted(t for t, _ in hits)
    if not hits:
        return every, []
    p90 = _percentile([s for _, s in hits], 90)
    clear = [(t, s) for t, s in hits if s >= p90 * 10 ** (-ALIGN_STRONG_DB / 20)]
    clear, _ = drop_double_hits(clear, grid.step, x, sr)
    att = {t: hit_attack(x, sr, t) for t, _ in clear}
    loud = [att[t] for t, s in clear if s >= SOFT_LEVEL]
    typical = float(np.median(loud)) if loud else 0.0
    if typical >= ATTACK_MEASURABLE_DB:
        need = min(ATTACK_DB, max(ATTACK_MIN_DB, ATTACK_SHARE * typical))
        clear = [(t, s) for t, s in clear if s >= SOFT_LEVEL or att[t] >= need]
    return every, sorted(t for t, _ in clear)


def align_bars(placed, onsets, strengths, grid, strong=None):
    """Per bar the signed median error (placed - heard), missing and extra hits."""
    placed = sorted(float(t) for t in placed)
    on = np.asarray(onsets, dtype=np.float64)
    st = np.asarray(strengths, dtype=np.float64) if strengths is not None else np.ones(len(on))
    order = np.argsort(on, kind="stable")
    on, st = on[order], st[order]
    used = np.zeros(len(on), dtype=bool)
    floor = strong if strong is not None else _percentile(st, 75)
    rows = {}

    def row(t):
        b = int(math.floor(float(grid.steps_at(t)) / 16)) + 1
        return rows.setdefault(b, {"n": 0, "errs": [], "missing": 0, "extra": 0})

    for t in placed:
        r = row(t)
        r["n"] += 1
        half = ALIGN_MATCH_STEPS * _local_step_seconds(grid, t)
        d = np.abs(on - t)
        d[used] = np.inf
        i = int(np.argmin(d)) if len(d) else -1
        if i >= 0 and d[i] <= half:
            used[i] = True
            r["errs"].append((t - on[i]) * 1000.0)
        else:
            r["extra"] += 1
    song_end = float(grid.time_of(grid.bars * 16))
    for i in np.nonzero(~used)[0]:
        if st[i] >= floor and float(grid.time_of(0)) <= on[i] < song_end:
            row(on[i])["missing"] += 1
    bars, off, errs = {}, [], []
    missing = extra = 0
    for b in sorted(rows):
        r = rows[b]
        med = float(np.median(r["errs"])) if r["errs"] else None
        errs.extend(r["errs"])
        missing += r["missing"]
        extra += r["extra"]
        bars[str(b)] = {"n": r["n"], "err_ms": _r(med, 1) if med is not None else None,
                        "missing": r["missing"], "extra": r["extra"]}
        if r["missing"] or r["extra"] or (med is not None and abs(med) > ALIGN_OK_MS):
            off.append(b)
    summary = {"median_abs_err_ms": _r(np.median(np.abs(errs)), 1) if errs else None,
               "median_err_ms": _r(np.median(errs), 1) if errs else None,
               "missing": missing, "extra": extra, "bars": len(rows), "bars_off": off[:64]}
    return bars, summary


def _unique_starts(times):
    return sorted({round(float(t) / 0.005) * 0.005 for t in times})


def _near(a, b, tol):
    """Which of a lie within tol of any of b."""
    a = np.asarray(a, dtype=np.float64)
    b = np.sort(np.asarray(b, dtype=np.float64))
    if not len(a) or not len(b):
        return np.zeros(len(a), dtype=bool)
    i = np.clip(np.searchsorted(b, a), 1, len(b) - 1) if len(b) > 1 else np.zeros(len(a), dtype=int)
    d = np.minimum(np.abs(a - b[i]), np.abs(a - b[np.maximum(i - 1, 0)]))
    return d <= tol + 1e-9


def gate_sections(placed, onsets, grid, tol=GATE_TOL_S, block=GATE_BLOCK_BARS, recall_onsets=None):
    """Per block of bars: the share of placed starts on an onset and of onsets placed."""
    p = np.asarray(_unique_starts(placed))
    on = np.asarray(_unique_starts(onsets))
    must = np.asarray(_unique_starts(recall_onsets if recall_onsets is not None else onsets))
    out = []
    for a in range(0, grid.bars, block):
        b = min(grid.bars, a + block)
        t0, t1 = float(grid.bar_time(a)), float(grid.bar_time(b))
        ps = p[(p >= t0) & (p < t1)]
        ms = must[(must >= t0) & (must < t1)]
        prec = float(np.mean(_near(ps, on, tol))) if len(ps) else None
        rec = float(np.mean(_near(ms, p, tol))) if len(ms) else None
        n_on = int(((on >= t0) & (on < t1)).sum())
        if n_on < GATE_MIN_EVENTS and len(ps) < GATE_MIN_EVENTS:
            ok = None
        else:
            ok = bool((prec or 0.0) >= GATE_MIN and (rec or 0.0) >= GATE_MIN)
        out.append({"bars": "%d-%d" % (a + 1, b), "placed": int(len(ps)), "onsets": n_on,
                    "precision": _r(prec, 3) if prec is not None else None,
                    "recall": _r(rec, 3) if rec is not None else None, "ok": ok})
    return out


def gate_bars(placed, onsets, grid, tol=GATE_TOL_S, recall_onsets=None):
    """Per bar (shifted 30 ms early) the F-measure of placed starts against onsets."""
    p = np.asarray(_unique_starts(placed))
    on = np.asarray(_unique_starts(onsets))
    must = np.asarray(_unique_starts(recall_onsets if recall_onsets is not None else onsets))
    f, failing, errs = {}, [], []
    judged = 0
    for b in range(grid.bars):
        t0 = float(grid.bar_time(b)) - tol
        t1 = float(grid.bar_time(b + 1)) - tol
        ps = p[(p >= t0) & (p < t1)]
        ms = must[(must >= t0) & (must < t1)]
        if max(len(ps), len(ms)) < GATE_BAR_MIN_EVENTS:
            continue
        judged += 1
        prec = float(np.mean(_near(ps, on, tol))) if len(ps) else 0.0
        rec = float(np.mean(_near(ms, p, tol))) if len(ms) else 0.0
        fm = 2 * prec * rec / (prec + rec) if prec + rec else 0.0
        f[str(b + 1)] = _r(fm, 3)
        if fm < GATE_BAR_F:
            failing.append(b + 1)
        for t in ps:
            d = np.abs(on - t)
            if len(d) and d.min() <= tol:
                errs.append(abs(float(t - on[int(np.argmin(d))])) * 1000)
    return {"judged": judged, "failing": failing, "f": f,
            "median_ms": _r(np.median(errs), 1) if errs else None}


def tonal_gate_onsets(x, sr, bass=False):
    """A tonal stem's onsets: (every stem onset, the note onsets by level alone)."""
    every, _ = stem_onsets(x, sr, 30.0, 2000.0) if bass else stem_onsets(x, sr, 80.0, 8000.0)
    notes, _ = note_onsets(x, sr, bass=bass, bright=False)
    return [float(t) for t in every], [float(t) for t in notes]


def bar_ranges(bars):
    """9, 10, 11, 12, 57 -> "9-12, 57"."""
    bars = sorted(set(int(b) for b in bars))
    out = []
    i = 0
    while i < len(bars):
        j = i
        while j + 1 < len(bars) and bars[j + 1] == bars[j] + 1:
            j += 1
        out.append(str(bars[i]) if i == j else "%d-%d" % (bars[i], bars[j]))
        i = j + 1
    return ", ".join(out)


def _placed_drum_times(entry, grid):
    if entry.get("grid_list"):
        return [float(grid.time_of((b - 1) * 16 + s - 1)) + off / 1000.0 for b, s, off, _ in entry["grid_list"]]
    out = []
    for b, row in enumerate(entry.get("bars") or []):
        out.extend(float(grid.time_of(b * 16 + k)) for k, c in enumerate(row) if c != ".")
    return out


def _note_times(notes, grid):
    return [float(grid.time_of(float(n["start_beat"]) * 4)) for n in notes or []]


def alignment_report(recipe, drum_parts, stems, sr, grid):
    """The placement of every part checked against what its audio plays."""
    out = {}
    groups = {}
    for part, e in (recipe.get("drums") or {}).items():
        src = e.get("audio_part", part)
        if part in GATE_SKIP_PARTS or src not in drum_parts:
            continue
        groups.setdefault(src, []).append(part)
    for src, mates in groups.items():
        try:
            x = to_mono(drum_parts[src])
            hits = []
            drum_pattern(x, sr, grid, hits_out=hits)
            placed = sorted(t for p in mates for t in _placed_drum_times(recipe["drums"][p], grid))
            st = [s for _, s in hits]
            strong = _percentile(st, 90) * 10 ** (-ALIGN_STRONG_DB / 20) if st else None
            bars, summary = align_bars(placed, [t for t, _ in hits], st, grid, strong)
            every, must = gate_drum_onsets(x, sr, grid)
            rep = {"summary": summary, "bars": bars,
                   "gate": gate_sections(placed, every, grid, recall_onsets=must),
                   "gate_bars": gate_bars(placed, every, grid, recall_onsets=must)}
            if len(mates) > 1:
                rep["gate_with"] = sorted(mates)
            for p in mates:
                out[p] = rep
        except Exception as e:  # noqa: BLE001 - a failing check leaves its error
            for p in mates:
                out[p] = {"error": _err(e)}
    tonal = []
    if recipe.get("bass") and "bass" in stems:
        tonal.append(("bass", recipe["bass"], True))
    for name, entry in (recipe.get("melodic") or {}).items():
        if name != "vocals" and name in stems:
            tonal.append((name, entry, False))
    for name, entry, is_bass in tonal:
        try:
            x = to_mono(stems[name])
            every, must = tonal_gate_onsets(x, sr, is_bass)
            rep = {"gate": gate_sections(_note_times(entry.get("notes"), grid), every, grid, recall_onsets=must),
                   "gate_bars": gate_bars(_note_times(entry.get("clean_notes") or entry.get("notes"), grid),
                                          every, grid, recall_onsets=must)}
            out[name] = rep
        except Exception as e:  # noqa: BLE001
            out[name] = {"error": _err(e)}
    return out


def _num(v, nd=2):
    f = float(v)
    return ("%d" % f) if f == int(f) else ("%." + str(nd) + "f") % f


def timing_steps(recipe):
    """The tempo map, meter, feel and key-change lines of the build."""
    lines = []
    tmap = (recipe.get("tempo") or {}).get("map")
    if tmap and len(tmap) > 1:
        parts = []
        for s in tmap:
            if s.get("kind") == "ramp":
                parts.append("bar %d ramp %s->%s BPM (%d bars)" % (s["start_bar"], _num(s["bpm"]), _num(s["end_bpm"]),
                                                                   s["bars"]))
            else:
                parts.append("bar %d %s BPM (%d bars)" % (s["start_bar"], _num(s["bpm"], 3), s["bars"]))
        lines.append("Tempo changes (FL tempo automation: the build adds it): " + "; ".join(parts))
    meter = recipe.get("meter")
    if meter and meter.get("time_signature") not in (None, "4/4"):
        lines.append("Meter %s (confidence %s): set FL's time signature by hand (FL's scripting API cannot); "
                     "the notes are on the right beats either way, the recipe's bars are 4 beats long."
                     % (meter["time_signature"], meter.get("confidence")))
    secs = recipe.get("sections") or []
    song_meter = (meter or {}).get("time_signature") or "4/4"
    other = [s for s in secs if s.get("meter") and s["meter"] != song_meter]
    if other:
        lines.append("Sections in another meter: " + "; ".join("bar %d %s" % (s["start_bar"], s["meter"])
                                                             for s in other))
    feel = [s for s in secs if s.get("feel") in ("half-time", "double-time")]
    if feel:
        lines.append("Drum feel (same tempo, the drum pattern per bar already has it): " +
                     "; ".join("bar %d %s %s" % (s["start_bar"], s.get("label", s.get("role", "")), s["feel"])
                               for s in feel))
    tl = (recipe.get("key") or {}).get("timeline") or []
    if len(tl) > 1:
        lines.append("Key changes: " + "; ".join("bar %d %s" % (e["start_bar"], e["key"]) for e in tl) +
                     " (write each section's notes in its own key; fit samples to the key of the bars they play in).")
    return lines


SAMPLE_TYPES = {"hh": "hat", "oh": "hat", "ride": "cymbal", "crash": "cymbal", "toms": "perc"}


def _glide_text(entry):
    g = (entry or {}).get("glide") or {}
    if not isinstance(g, dict) or g.get("error") or not g.get("notes"):
        return ""
    out = ""
    if g.get("glide_share", 0) >= 0.04 and g.get("glide_ms"):
        out += (" Glides: set Serum 2 to Mono and Legato with a portamento time of %s ms (fl_serum_glide); "
                "glided notes overlap the note before." % _num(g["glide_ms"], 0))
    if g.get("drop_share", 0) >= 0.08:
        out += " Pitch drops of %s semitones in %s ms: an envelope on the oscillator pitch." % (
            g.get("drop_st"), g.get("drop_ms"))
    return out


def _loops_text(entry):
    secs = (entry or {}).get("sections") or []
    seen, out = set(), []
    for s in secs:
        key = s.get("pattern") and tuple(s["pattern"][:2])
        if key in seen:
            continue
        seen.add(key)
        kind = "every bar as played" if s.get("as_played") else "%d-bar loop" % s.get("loop_bars", 1)
        out.append("bars %d-%d (%s %s): %s, confidence %s: %s" % (
            s["start_bar"], s["start_bar"] + s["bars"] - 1, s.get("label", ""), s.get("id", ""), kind,
            s.get("confidence"), " | ".join((s.get("pattern") or [])[:2])))
        if len(out) == 4:
            break
    return out


def build_steps(recipe):
    """Numbered plain-text instructions for rebuilding the song with the MCP tools."""
    lines = []
    t = recipe.get("tempo") or {}
    g = recipe.get("grid") or {}
    key = (recipe.get("key") or {}).get("name") or "the detected key"
    lines.append("Set the tempo to %s BPM; the song is in %s. Bar 1 starts at %s s of the original (%s)." % (
        _num(t.get("bpm", 120), 3), key, g.get("offset_seconds", 0), g.get("offset_source", "onsets")))
    lines.extend(timing_steps(recipe))
    for part, e in (recipe.get("drums") or {}).items():
        pats = e.get("patterns") or []
        main = pats[0]["steps"] if pats else "-"
        rh = e.get("reference_hit") or {}
        lines.append("Drums %s: find a %s sample with fl_find_samples and load it with fl_load_sample; main pattern %s, "
                     "bar order %s; typical hit: fundamental %s Hz, pitch drop %s st, decay %s ms, centroid %s Hz, "
                     "click %s dB." % (part, SAMPLE_TYPES.get(part, part), main, (e.get("bar_patterns") or "")[:32],
                                      rh.get("fundamental_hz"), rh.get("pitch_drop_st"), rh.get("decay_ms"),
                                      rh.get("centroid_hz"), rh.get("click_db")))
    gr = recipe.get("groove")
    if gr:
        lines.append("Groove: %s (16th swing %s %%, 8th swing %s %%, triplet hits %s %%); each hit's offset and "
                     "velocity are in drums.<part>.hit_list." % (gr["feel"], gr["swing_16_pct"], gr["swing_8_pct"],
                                                                  gr["triplet_hits_pct"]))
    b = recipe.get("bass")
    if b:
        reg = b.get("register") or {}
        loops = _loops_text(b)
        lines.append("Bass: a Serum 2 bass (fl_add_instrument), register %s-%s; write the clean loops with "
                     "fl_write_notes%s.%s" % (reg.get("lowest"), reg.get("highest"),
                                              (": " + "; ".join(loops)) if loops else "", _glide_text(b)))
    for name, e in (recipe.get("melodic") or {}).items():
        reg = e.get("register") or {}
        vocal = name.startswith("vocal")
        role = (e.get("part") or {}).get("role", "lead")
        what = "a vocal sample or chop" if vocal else "a Serum 2 %s patch (fl_serum_recipe)" % role
        loops = _loops_text(e)
        body = ("loops: " + "; ".join(loops)) if loops else (
            "notes as played (%d), main figure %s" % (len(e.get("notes") or []), (e.get("main_figure") or {}).get("figure")))
        lines.append("%s: %s, register %s-%s, level %s dB; %s.%s" % (
            name, what, reg.get("lowest"), reg.get("highest"), e.get("level_db"), body, _glide_text(e)))
    ch = recipe.get("chords") or []
    if any(c != "-" for c in ch):
        lines.append("Chords per bar: " + " ".join(ch[:16]))
    mix = (recipe.get("spectrum") or {}).get("mix")
    if mix:
        lines.append("Balance: match the mix's band maxima (%s) and tilt %s dB/oct with an equaliser; check with "
                     "fl_mix_check." % (", ".join("%s %s dB" % (k, v["span_max_db"]) for k, v in mix.items()
                                                   if isinstance(v, dict)), mix.get("tilt_db_per_oct")))
    secs = recipe.get("sections") or []
    if secs:
        lines.append("Arrangement: " + "; ".join("bar %d %s %s (%d bars: %s)" % (
            s["start_bar"], s.get("label", s.get("role", "")), s.get("id", ""), s["bars"], ", ".join(s.get("stems", [])))
            for s in secs[:16]))
    lines.append("Afterwards: export the recreation from bar 1 and compare it with the original "
                 "(reference_score.py original.wav recreation.wav recipe.json) to see what still differs.")
    return ["%d. %s" % (i + 1, ln) for i, ln in enumerate(lines)]


