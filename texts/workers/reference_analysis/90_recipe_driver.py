# ---------------------------------------------------------------------------
# The recipe
# ---------------------------------------------------------------------------
NOT_MELODIC = ("drums", "bass", "mix", "fx", "vocals_lead", "vocals_backing")
BASS_SOURCE_MIDI = "MIDI transcriber (monophonic), cleaned up against the stem (attacks, f0, harmonics)"
BASS_SOURCE_YIN = "pitch tracking (YIN per 16th)"
BASS_SOURCE_ONSETS = "the stem's note onsets (a clean stem), pitched by the f0 and the MIDI transcriber"


def _plays(bar_db, below=20.0):
    """Bars where a stem plays: above max(its 95th percentile - below, -60)."""
    v = np.asarray(bar_db, dtype=np.float64)
    if not len(v):
        return []
    thr = max(float(np.percentile(v, 95)) - below, -60.0)
    return [bool(a > thr) for a in v]


def melodic_stems(names):
    """Melodic stems in their order: the separator's first, then a pack's own, sorted."""
    first = [n for n in ("other", "piano", "guitar", "vocals") if n in names]
    rest = sorted(n for n in names if n not in first and n not in NOT_MELODIC)
    return first + rest


def _err(e):
    return "%s: %s" % (type(e).__name__, e)


def _duration(mix, sr):
    a = np.abs(mix)
    above = np.nonzero(a > 10 ** (-70 / 20.0))[0]
    n = (int(above[-1]) + 1) if len(above) else len(mix)
    return _r(n / float(sr), 2)


def _sum_stems(stems):
    n = max(len(v) for v in stems.values())
    out = np.zeros(n)
    for v in stems.values():
        out[:len(v)] += v
    return out


def _tempo_stage(rhythm, drum_parts, stems, sr, bpm, beats, duration):
    """Tempo, bar 1 and the tempo map: (tempo dict, first grid, offset source, beat info, tmap)."""
    env, fps = onset_envelope(rhythm, sr)
    kick_src = drum_parts.get("kick", rhythm)
    snare_src = drum_parts.get("snare", rhythm)
    kick_env, _ = onset_envelope(kick_src, sr, fmax=150.0)
    snare_env, _ = onset_envelope(snare_src, sr, fmin=180.0, fmax=2500.0)
    tonal = None
    for name in melodic_stems(list(stems)):
        e, _ = onset_envelope(stems[name], sr, fmax=2000.0)
        tonal = e if tonal is None else tonal[:len(e)] + e[:len(tonal)]
    given = bpm is not None
    if given:
        tempo = {"bpm": float(bpm), "confidence": None, "source": "given"}
    else:
        est, score = estimate_tempo(env, fps)
        est = backbeat_tempo(est, snare_env, fps)
        kt, _ = pick_onsets(kick_env, fps, rel=0.3)
        fitted = fit_tempo(kt, est)
        source = "kick hits (line fit)"
        if fitted is None:
            env3, _ = onset_envelope(rhythm, sr, fmax=3000.0)
            fitted = refine_tempo(env3, fps, est)
            source = "onsets (comb)" if fitted != est else "onsets"
        tempo = {"bpm": float(fitted), "confidence": score, "source": source}
    info, offset, tmap = None, None, None
    b = d = None
    if beats:
        b, d = beats.get("beats") or [], beats.get("downbeats") or []
        new_bpm, offset, info = grid_from_beats(b, d, tempo["bpm"], keep_bpm=given)
        if info.get("tempo_from") == "beats":
            tempo["bpm"] = float(new_bpm)
            tempo["source"] = "beat tracker"
        elif info.get("tempo_agrees") and not given:
            tempo["source"] += ", confirmed by the beat tracker"
    lead = 0.25 * 2048 / sr
    onset_offset = max(0.0, beat_grid(env, fps, tempo["bpm"], kick_env, snare_env, tonal) + lead)
    if info is not None:
        info["onset_offset_seconds"] = _r(onset_offset, 4)
        try:
            tmap = tempo_map(b, d, tempo["bpm"], duration, env, fps)
        except Exception as e:  # noqa: BLE001 - the map is optional
            info["tempo_map_error"] = _err(e)
            tmap = None
    grid, osrc = None, None
    if tmap is not None and tmap["changes"] and not given:
        grid = TempoGrid(tmap["beat_times"], tmap["main_bpm"], duration, tmap["segments"])
        tempo["bpm"] = float(tmap["main_bpm"])
        tempo["source"] = "beat tracker tempo map"
        osrc = "beat tracker tempo map"
    elif tmap is not None and tmap["meter"]["beats_per_bar"] != 4:
        grid = Grid(tempo["bpm"], max(0.0, tmap["offset"]), duration)
        osrc = "beat tracker downbeats (" + tmap["meter"]["time_signature"] + ")"
    elif offset is not None:
        grid = Grid(tempo["bpm"], offset, duration)
        osrc = "beat tracker downbeats"
    else:
        grid = Grid(tempo["bpm"], onset_offset, duration)
        osrc = "onsets (kick/snare/chord changes)"
    return tempo, grid, osrc, info, tmap


def _set_tempo_fields(recipe, grid, source=None):
    recipe["tempo"]["bpm"] = _r(grid.bpm, 3)
    if source:
        recipe["tempo"]["source"] = source
    if isinstance(grid, TempoGrid) and grid.tempo_map:
        recipe["tempo"]["changes"] = len(grid.tempo_map) > 1
        recipe["tempo"]["map"] = grid.tempo_map
    g = grid.as_dict()
    for k in ("offset_source", "alignment", "drums"):
        if k in recipe["grid"]:
            g[k] = recipe["grid"][k]
    recipe["grid"] = g


def _drum_stage(recipe, drum_parts, stems, sr, grid, clean, tmap, given, beat_info):
    entries, hits = separated_drum_hits(drum_parts, stems, sr, grid, clean)
    steady = given
    grid, report, entries, hits = fit_grid_rounds(drum_parts, stems, sr, grid, entries, hits,
                                                  clean=clean, steady=steady)
    source = None
    if report.get("bpm") is not None and report.get("bpm") != report.get("bpm_before"):
        if not given:
            source = "beat tracker tempo map, fitted on the drums' attacks" \
                if isinstance(grid, TempoGrid) and recipe["tempo"]["source"].startswith("beat tracker tempo map") \
                else None
    check = {"grid_ms": grid_offsets_ms(hits, grid)}
    if tmap is not None and not given:
        segs = tmap["segments"]
        if len(segs) == 1 and abs(segs[0]["bpm"] - grid.bpm) > 0.05:
            g2 = Grid(segs[0]["bpm"], max(0.0, tmap["offset"]), grid.duration)
            e2, h2 = separated_drum_hits(drum_parts, stems, sr, g2, clean)
            g2, r2, e2, h2 = fit_grid_rounds(drum_parts, stems, sr, g2, e2, h2, clean=clean)
            c2 = grid_offsets_ms(h2, g2)
            check["tracker_steady_ms"] = c2
            if c2 is not None and (check["grid_ms"] is None or c2 < check["grid_ms"]):
                grid, report, entries, hits = g2, r2, e2, h2
                check["grid_ms"] = c2
                source = "beat tracker tempo, fitted on the drums' attacks"
        live = tmap.get("live_beat_times")
        if live is not None and len(live) > 8:
            g3 = TempoGrid(live, tmap["main_bpm"], grid.duration, bar_tempos(live))
            _regrid(e3 := {k: dict(v) for k, v in entries.items()}, hits, g3)
            c3 = grid_offsets_ms(hits, g3)
            check["tracker_live_ms"] = c3
            cur = check["grid_ms"]
            if c3 is not None and cur is not None and cur >= LIVE_MIN_MS and c3 <= LIVE_CLOSER * cur:
                grid, entries = g3, e3
                report = dict(report, live=True)
                check["grid_ms"] = c3
                source = "beat tracker beats (a live tempo), fitted on the drums' attacks"
    if beat_info is not None:
        beat_info["grid_check"] = check
    recipe["drums"] = entries
    recipe["grid"]["alignment"] = report
    _set_tempo_fields(recipe, grid, source)
    splits = split_drum_classes(recipe, drum_parts, hits, sr, grid)
    if splits:
        recipe["drum_split"] = splits
    levels = {}
    for p, e in recipe["drums"].items():
        x = drum_parts.get(e.get("audio_part", p))
        levels[p] = _r(hit_level(x, sr, hits.get(p, [])), 1) if x is not None else -120.0
        e["hit_db"] = levels[p]
    recipe["drum_hits"] = {p: {"hits": len(hits.get(p, [])), "hit_db": levels[p]} for p in recipe["drums"]}
    top = max(levels.values()) if levels else -120.0
    quiet = [p for p in recipe["drums"] if levels[p] < top - QUIET_DB or len(hits.get(p, [])) < MIN_PART_HITS]
    recipe["drums_source"] = "drum separator"
    return grid, hits, quiet


def _band_drums(recipe, x, sr, grid, from_mix):
    hits = {}
    for p, (lo, hi) in DRUM_BANDS.items():
        h = []
        recipe["drums"][p] = drum_pattern(x, sr, grid, lo, hi, hits_out=h)
        hits[p] = h
    lv = {p: e["level_db"] for p, e in recipe["drums"].items()}
    top = max(lv.values())
    quiet = [p for p in recipe["drums"] if lv[p] < top - QUIET_DB]
    recipe["drums_source"] = "band split of the " + ("mix" if from_mix else "drum stem")
    return hits, quiet


def _tonal_sections(entry, notes, feat, grid, secs, key, chords, mono, plays, as_played, bar_db):
    clean = clean_part(notes, feat, secs, grid, key, chords, mono, plays, as_played)
    section_glides(clean, notes)
    entry["sections"] = clean
    entry["clean_notes"] = expand_sections(clean, _plays(bar_db, 30.0) if bar_db else None)


def _bass_entry(x, sr, grid, raw, clean_stem, key_name, secs=(), key=None, chords=None, bar_db=None):
    stats = {}
    if raw:
        try:
            flagged, glide = part_glides(x, sr, raw, "bass", track := {})
        except Exception as e:  # noqa: BLE001 - glides are optional
            flagged, glide, track = [dict(n) for n in raw], {"error": _err(e)}, None
        plain = [n for n in flagged if not n.get("passing")]
        lo, hi, br = BASS_ATTACK_BAND
        att = stem_attacks(x, sr, lo, hi, br)
        att = dip_attacks(x, sr, att)
        notes = quantize_notes(plain, grid, True, real_attacks(att), None, (x, sr))
        grid_glides(notes, plain, grid)
        notes, pc = check_bass_pitch(notes, x, sr, grid)
        notes, pc["drop_attacks"] = absorb_drop_attacks(notes)
        tuning = f0_tuning(plain, track) if track else 0.0
        notes = clean_against_stem(notes, x, sr, grid, att, track or None, True, BASS_F0_RANGE, tuning,
                                   None, stats)
        on = onset_bass_notes(plain, x, sr, grid, track or None, tuning, stats=stats)
        if on:
            notes = on
        source = BASS_SOURCE_MIDI
        if clean_stem:
            first = onset_first_notes(plain, x, sr, grid, True, track or None, tuning, (23, 64), bass=True)
            choice = onset_first_choice(first, notes, x, sr, grid, bass=True)
            pc["onset_first"] = choice
            if choice["onset_first"]:
                notes, source = first, BASS_SOURCE_ONSETS
    else:
        notes, pc, glide = steps_to_notes(bass_steps(x, sr, grid)), None, None
        source = BASS_SOURCE_YIN
    entry = {"source": source, "notes": notes, "register": register(notes), "pitch_check": pc,
             "bars": bar_lines(notes, grid.bars), "cleanup": stats, "glide": glide}
    if secs:
        feat = step_features(x, sr, grid, 30.0, 400.0, 8192)
        _tonal_sections(entry, notes, feat, grid, secs, key, chords, True, _plays(bar_db) if bar_db else None,
                        bool(raw), bar_db)
    return entry


def _melodic_entry(name, x, sr, grid, raw, others, clean_stem, level, secs=(), key=None, chords=None,
                   bar_db=None):
    stats = {}
    source = "MIDI transcriber"
    if name == "vocals":
        notes = quantize_notes(raw, grid, False)
        glide = None
    else:
        try:
            flagged, glide = part_glides(x, sr, raw, name, track := {})
        except Exception as e:  # noqa: BLE001 - glides are optional
            flagged, glide, track = [dict(n) for n in raw], {"error": _err(e)}, None
        plain = [n for n in flagged if not n.get("passing")]
        lo, hi, br = MELODIC_ATTACK_BAND
        att = dip_attacks(x, sr, stem_attacks(x, sr, lo, hi, br))
        on = onset_melodic_notes(plain, x, sr, grid, stats)
        notes = clean_against_stem(on, x, sr, grid, att, track or None, False, None,
                                   f0_tuning(plain, track) if track else 0.0, others, stats)
        grid_glides(notes, plain, grid)
        source += ", cleaned up against the stem"
        if clean_stem:
            first = onset_first_notes(plain, x, sr, grid, False, track or None)
            if onset_first_choice(first, notes, x, sr, grid)["onset_first"]:
                notes, source = first, "MIDI transcriber, onset first on the clean stem"
    part = melodic_role(notes)
    role = name_role(name) if clean_stem else None
    feat = step_features(x, sr, grid) if secs else None
    if role:
        part["midi_role"], part["role"], part["role_from"] = part["role"], role, "name"
    elif feat is not None:
        active = [b for b, p in enumerate(_plays(bar_db) if bar_db else []) if p]
        ar = audio_role(feat, active)
        part["role_from"] = "audio"
        if ar["sustained"] and part["role"] != "pad":
            part["midi_role"], part["role"] = part["role"], "pad"
        elif part["role"] == "pad" and ar["dip_db"] > 12:
            part["midi_role"], part["role"] = "pad", ("stab" if part["chordal"] >= 0.4 else "riff")
        else:
            part["role_from"] = "midi_role"
    entry = {"source": source, "notes": notes, "register": register(notes), "level_db": level,
             "part": part, "main_figure": main_figure(notes, grid.bars), "cleanup": stats, "glide": glide}
    if feat is not None:
        _tonal_sections(entry, notes, feat, grid, secs, key, chords, False,
                        _plays(bar_db) if bar_db else None, name != "vocals", bar_db)
    return entry


def tonal_parts(recipe, stems, sr, grid, secs, transcriptions, quiet_stems, stem_level, plays, clean_stems):
    """The recipe's "bass" and "melodic" entries from the transcriptions and the
    stems (plays: each stem's bar levels in dB)."""
    key = (recipe["key"]["tonic"], recipe["key"]["mode"]) if recipe["key"]["tonic"] else None
    if "bass" in stems and "bass" not in quiet_stems:
        recipe["bass"] = _bass_entry(stems["bass"], sr, grid, transcriptions.get("bass") or [],
                                     "bass" in clean_stems, recipe["key"]["name"], secs, key, recipe["chords"],
                                     plays.get("bass"))
    tonal_names = [n for n in melodic_stems(list(stems)) if n not in quiet_stems]
    for n in tonal_names:
        raw = transcriptions.get(n)
        if not raw:
            continue
        others = [stems[o] for o in tonal_names + (["bass"] if "bass" in stems else []) if o != n]
        recipe["melodic"][n] = _melodic_entry(n, stems[n], sr, grid, raw, others, n in clean_stems,
                                              stem_level[n], secs, key, recipe["chords"], plays.get(n))


def analyse(stems, sr, mix=None, drum_parts=None, transcriptions=None, bpm=None, beats=None,
            hits_out=None, clean=None):
    """The recipe of a reference song from its separated stems."""
    clean = set(clean or ())
    stems = {k: to_mono(v) for k, v in (stems or {}).items() if v is not None}
    if not stems:
        raise ValueError("the analysis needs at least one stem")
    if not sr or sr <= 0:
        raise ValueError("the sample rate must be positive")
    drum_parts = {k: to_mono(v) for k, v in (drum_parts or {}).items() if v is not None}
    transcriptions = transcriptions or {}
    mix = to_mono(mix) if mix is not None else _sum_stems(stems)
    duration = _duration(mix, sr)
    rhythm = stems.get("drums", mix)
    tempo, grid, osrc, beat_info, tmap = _tempo_stage(rhythm, drum_parts, stems, sr, bpm, beats, duration)
    harmonic_names = [n for n in stems if n not in ("drums", "mix")]
    harmonic = _sum_stems({n: stems[n] for n in harmonic_names}) if harmonic_names else mix
    ch = chroma(harmonic, sr)
    tonic, mode, conf = detect_key(ch.sum(axis=0) if len(ch) else np.zeros(12))
    recipe = {"format": RECIPE_FORMAT, "schema": RECIPE_SCHEMA, "duration_seconds": duration,
              "tempo": tempo, "grid": dict(grid.as_dict(), offset_source=osrc),
              "key": {"tonic": tonic, "mode": mode, "name": (tonic + " " + mode) if tonic else None,
                      "confidence": conf},
              "stems": sorted(stems), "drums": {}, "bass": None, "melodic": {}, "spectrum": {}}
    if beat_info is not None:
        recipe["beats"] = beat_info
    if tmap is not None:
        recipe["meter"] = dict(tmap["meter"], source="beat tracker downbeats")
    _set_tempo_fields(recipe, grid)
    # drums
    if drum_parts:
        if tmap is not None:
            try:
                kick_snare = []
                for p in ("kick", "snare"):
                    if p in drum_parts:
                        h = []
                        drum_pattern(drum_parts[p], sr, grid, hits_out=h)
                        kick_snare.extend(t for t, _ in h)
                anchor_beats(tmap, kick_snare)
            except Exception as e:  # noqa: BLE001 - anchoring is optional
                beat_info["anchor_error"] = _err(e)
        grid, hits, quiet = _drum_stage(recipe, drum_parts, stems, sr, grid, clean, tmap,
                                        bpm is not None, beat_info)
        drum_audio = dict(drum_parts)
    else:
        from_mix = "drums" not in stems
        hits, quiet = _band_drums(recipe, rhythm, sr, grid, from_mix)
        drum_audio = {p: rhythm for p in recipe["drums"]}
    for p in list(recipe["drums"]):
        if p in quiet or not recipe["drums"][p]["hits"]:
            del recipe["drums"][p]
    # chords, levels
    recipe["chords"] = chords_per_bar(ch, 4096.0 / sr, grid)
    stem_level = {n: (playing_level_db(v, sr) if n in clean else db(_rms(v))) for n, v in stems.items()}
    top = max(stem_level.values())
    quiet_stems = sorted(n for n, v in stem_level.items() if v < top - QUIET_DB)
    recipe["quiet"] = sorted(quiet, key=lambda p: DRUM_PARTS.index(p) if p in DRUM_PARTS else 99) + quiet_stems
    recipe["stem_level_db"] = {n: _r(v, 1) for n, v in sorted(stem_level.items())}
    # spectra
    if "mix" not in stems:
        f, lv = span_spectrum(mix, sr)
        recipe["spectrum"]["mix"] = band_levels(f, lv)
    for n in sorted(stems):
        f, lv = span_spectrum(stems[n], sr)
        recipe["spectrum"][n] = band_levels(f, lv)
    mix_db = bar_levels(mix, sr, grid)
    stem_db = {n: bar_levels(v, sr, grid) for n, v in sorted(stems.items()) if n != "mix"}
    recipe["energy"] = {"bar_db": mix_db, "stem_bar_db": stem_db}
    if "vocals" in stems and "vocals" not in quiet_stems:
        try:
            recipe["vocal_words"] = vocal_words(stems["vocals"], sr, grid)
        except Exception:  # noqa: BLE001 - an error leaves the words out
            pass
    loud_stems = {n: v for n, v in stem_db.items() if n not in quiet_stems}
    lm, lfps = log_mel(mix, sr)
    feats = bar_features(per_bar(ch, sr / 4096.0, grid), per_bar(mfcc(lm, 13), lfps, grid),
                         _activity(loud_stems), mix_db)
    secs = find_sections(mix_db, loud_stems, feats, bool(drum_parts) or "drums" in stems)
    # drum placement, sounds, groove
    swing = song_swing(hits, grid)
    fine = bool(clean)
    placed = place_drums(recipe, hits, grid, drum_audio, sr, secs, swing, clean, fine)
    for p, e in recipe["drums"].items():
        x = drum_audio.get(e.get("audio_part", p))
        ph = [(t, s) for t, s, _ in placed.get(p, [])]
        if x is not None and ph:
            rh = reference_hit(x, sr, ph, p, grid)
            if rh:
                e["reference_hit"] = rh["features"]
                e["step_velocity"] = rh["step_velocity"]
        if hits_out is not None:
            hits_out[p] = ph
    if placed:
        recipe["groove"] = drum_timing(recipe, placed, grid)
        kinds = "16th grid" + (" with the song's swing" if swing else "") + \
            ", triplet / 32nd rolls on their own grid"
        recipe["grid"]["drums"] = kinds
    try:
        cbars = per_bar(ch, sr / 4096.0, grid)
        tl = key_timeline(cbars, (recipe["key"]["tonic"], recipe["key"]["mode"]) if recipe["key"]["tonic"] else None)
        if tl:
            recipe["key"]["timeline"] = tl
            recipe["key"]["changes"] = len(tl) > 1
    except Exception as e:  # noqa: BLE001 - the timeline is optional
        recipe["key"]["timeline_error"] = _err(e)
        tl = []
    snare_rows = recipe["drums"].get("snare", {}).get("bars") or []
    for s in secs:
        mid = s["start_bar"] - 1 + s["bars"] // 2
        s["key"] = key_at(tl, mid + 1) or recipe["key"]["name"]
        feel = section_feel(snare_rows, s["start_bar"], s["bars"]) if snare_rows else None
        if feel:
            s["feel"] = feel
        s["_t0"], s["_t1"] = float(grid.bar_time(s["start_bar"] - 1)), float(grid.bar_time(s["start_bar"] - 1 + s["bars"]))
    if tmap is not None:
        section_meters(secs, tmap)
    for s in secs:
        s.pop("_t0", None)
        s.pop("_t1", None)
    recipe["sections"] = secs
    # FX and the notes they caused
    try:
        fx = detect_fx({n: v for n, v in stems.items() if n not in quiet_stems}, sr, grid, secs)
    except Exception:  # noqa: BLE001 - any error in the detection gives no FX
        fx = []
    recipe["fx"] = fx
    removed = {}
    transcriptions = dict(transcriptions)
    for n in melodic_stems(list(stems)):
        if fx and transcriptions.get(n):
            kept, gone = drop_fx_notes(transcriptions[n], fx, stems[n], sr, grid, n)
            if gone:
                transcriptions[n] = kept
                removed[n] = len(gone)
    recipe["fx_notes_removed"] = removed
    tonal_parts(recipe, stems, sr, grid, secs, transcriptions, quiet_stems, recipe["stem_level_db"], stem_db,
                clean)
    if clean:
        recipe["clean_stems"] = sorted(clean)
    tonal = {n: stems[n] for n in stems if n not in quiet_stems and n not in PUMP_PARTS_SKIP}
    kicks = [t for t, s in hits.get("kick", []) if s >= 0.5]
    try:
        recipe["pump"] = pump_analysis(tonal, sr, kicks, grid, secs)
    except Exception as e:  # noqa: BLE001 - optional measurement
        recipe["pump_error"] = _err(e)
    try:
        playing = {n: _plays(stem_db.get(n, [])) for n in tonal}
        recipe["automation"] = automation_analysis(tonal, sr, grid, secs, playing)
    except Exception as e:  # noqa: BLE001
        recipe["automation_error"] = _err(e)
    try:
        part_db = {n: v for n, v in stem_db.items()}
        for p in recipe["drums"]:
            src = recipe["drums"][p].get("audio_part", p)
            if src in drum_parts:
                part_db[p] = bar_levels(drum_parts[src], sr, grid)
        recipe["mix_sections"] = section_mix(part_db, mix_db, secs, band_bar_levels(mix, sr, grid))
    except Exception as e:  # noqa: BLE001
        recipe["mix_sections_error"] = _err(e)
    try:
        recipe["alignment"] = alignment_report(recipe, drum_parts, stems, sr, grid)
    except Exception as e:  # noqa: BLE001 - the check is optional
        recipe["alignment"] = {"error": _err(e)}
    recipe["build"] = build_steps(recipe)
    line = fx_text(recipe["fx"])
    if line:
        last = recipe["build"].pop()
        recipe["build"].append("%d. %s" % (len(recipe["build"]) + 1, line))
        recipe["build"].append("%d. %s" % (len(recipe["build"]) + 1, last.split(". ", 1)[1]))
    return _jsonable(recipe)


def _jsonable(v):
    """Plain JSON values (numpy scalars and arrays converted)."""
    if isinstance(v, dict):
        return {str(k): _jsonable(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_jsonable(x) for x in v]
    if isinstance(v, np.ndarray):
        return [_jsonable(x) for x in v.tolist()]
    if isinstance(v, (np.bool_,)):
        return bool(v)
    if isinstance(v, np.integer):
        return int(v)
    if isinstance(v, (float, np.floating)):
        f = float(v)
        return f if math.isfinite(f) else None
    return v
