# --- compare: a recording of the recreated song against the original ------------

def _mono_rate(path, rate):
    a, r = read_audio(path)
    return mono(a if r == rate else resample_linear(a, r, rate)).astype(np.float64)


def _stereo_rate(path, rate):
    a, r = read_audio(path)
    return stereo(a if r == rate else resample_linear(a, r, rate)).astype(np.float64)


def compare_target(job, stems, args, status):
    """(path, what) of the original's audio the recording is compared with."""
    inst = os.path.join(job, "instrumental.wav")
    if not args.vocals and stems:
        if not os.path.exists(inst):
            status.update(stage="adding up the original's instrumental", progress=0.02)
            write_instrumental(stems, job)
        if os.path.exists(inst):
            return inst, "instrumental"
    for path in (os.path.join(job, "mix.wav"), args.original):
        if path and os.path.exists(path):
            return path, "mix"
    raise RuntimeError("the original's audio is missing in %s (mix.wav / instrumental.wav)" % job)


def compare(args, status):
    """compare.json of a recording of the whole recreated song (full mode)."""
    import reference_compare as rc
    import reference_score as rs
    job = norm_path(args.job)
    recipe = read_json(os.path.join(job, "recipe.json"))
    grid = recipe["grid"]
    bpm = float(args.bpm or grid["bpm"])
    offset = float(grid.get("offset_seconds") or 0.0)
    bar_s = float(grid.get("bar_seconds") or 240.0 / bpm)
    vocal = ("vocals", "vocals_lead", "vocals_backing")
    stems = {n: p for n, p in _wavs(os.path.join(job, "stems")).items() if args.vocals or n not in vocal}
    target, what = compare_target(job, stems, args, status)
    rate = read_audio(target)[1]
    out = norm_path(args.out)
    out_file = out if out.lower().endswith(".json") else os.path.join(out, "compare.json")
    work = os.path.dirname(out_file)
    status.update(stage="lining up the recording", progress=0.05)
    orig = _stereo_rate(target, rate)
    rec = _stereo_rate(norm_path(args.render), rate)[int(round(float(args.trim or 0.0) * rate)):]
    lag = int(rc.align_shift(mono(orig[int(round(offset * rate)):]), mono(rec), rate, bpm))
    rec = rc.shift(rec, lag)
    aligned = os.path.join(work, "render_aligned.wav")
    write_wav(aligned, rec, rate)
    fields = {}
    engine = "demucs" if str((recipe.get("source") or {}).get("stem_model") or "").startswith("htdemucs") else "auto"
    rec_stems, stem_model = separate_stems(aligned, work, "stems4", status, engine)
    orig_parts = _wavs(os.path.join(job, "drums"))
    rec_parts = {}
    if args.drums and orig_parts and os.path.exists(os.path.join(AS_MODELS, DRUMSEP_MODEL)) and "drums" in rec_stems:
        rec_parts = _optional(status, fields, "drumsep", split_drums, rec_stems["drums"],
                              os.path.join(work, "drums"), status) or {}
    status.update(stage="comparing levels, sound and groove", progress=0.8)
    bars = rc.common_bars(rate, bar_s, [offset, 0.0], [orig, rec], grid.get("bars"))
    if bars < 1:
        raise RuntimeError("the recording is shorter than one bar of the original's grid")
    o_st = {n: _mono_rate(p, rate) for n, p in stems.items() if n in rec_stems or n in ("guitar", "piano")}
    r_st = {n: _mono_rate(p, rate) for n, p in rec_stems.items()}
    o_dr = {p: _mono_rate(w, rate) for p, w in orig_parts.items() if p in rec_parts}
    r_dr = {p: _mono_rate(w, rate) for p, w in rec_parts.items()}
    o_groups = dict(rc.groups_of(o_st), mix=mono(orig))
    r_groups = dict(rc.groups_of(r_st), mix=mono(rec))
    groups, mix_row = rc.compare_levels(o_groups, r_groups, rate, offset, bar_s, bars)
    parts, _ = rc.compare_levels(o_dr, r_dr, rate, offset, bar_s, bars) if o_dr else ({}, None)
    cut_o = {k: rc._cut(v, rate, offset, bar_s, bars) for k, v in o_groups.items()}
    cut_r = {k: rc._cut(v, rate, 0.0, bar_s, bars) for k, v in r_groups.items()}
    curves = _optional(status, fields, "eq", rc.eq_curves, cut_o, cut_r, rate) or {}
    width = _optional(status, fields, "width", rc.width_compare, orig[int(round(offset * rate)):], rec, rate)
    sections = recipe.get("sections") or []
    problems = [p for p in rc.level_problems(groups, parts)]
    status.update(stage="checking each part's timing and notes", progress=0.85)
    checks = _optional(status, fields, "part_check", rc.part_checks, (o_dr, r_dr) if o_dr else None,
                       (o_st, r_st), rate, bar_s, bars, sections, offset)
    if checks:
        problems += rc.part_problems(checks.get("checks") or [])
        extra_checks = {"part_checks": checks}
    else:
        extra_checks = {}
    score = rs.score((orig.T, rate), (rec.T, rate), recipe, extra_problems=problems)
    status.update(stage="scoring each part against the original's", progress=0.9)
    stem_score = _optional(status, fields, "stem_score", rc.stem_scores, o_st, r_st, rate, bar_s, bars, sections,
                           offset, levels=(groups, parts), drums=(o_dr, r_dr), total=score.get("overall"))
    o_peak, o_rms = rc.peak_rms(orig)
    r_peak, r_rms = rc.peak_rms(rec)
    extra = {"render": norm_path(args.render), "aligned": aligned, "stem_model": stem_model, "original": target,
             "eq_curves": curves, "width": width, "stem_scores": stem_score}
    if "mix" in curves and any(k != "mix" for k in curves):
        extra["residual_eq_curve"] = rc.residual_curve(curves["mix"], rc.eq_curve(
            rc.sum_audio([v for k, v in cut_o.items() if k != "mix"]),
            rc.sum_audio([v for k, v in cut_r.items() if k != "mix"]), rate))
    extra.update(extra_checks)
    extra.update(fields)
    doc = rc.summarize(score, groups, parts, mix_row,
                       {"original_peak_db": o_peak, "original_rms_db": o_rms, "recreation_peak_db": r_peak,
                        "recreation_rms_db": r_rms},
                       {"trim_seconds": float(args.trim or 0.0), "fine_shift_ms": round(1000.0 * lag / rate, 1)},
                       what, extra)
    write_json_replace(out_file, doc, indent=1)
    return {"compare": out_file, "score": doc.get("score"), "problems": (doc.get("problems") or [])[:3]}


def compare_quick(args, status):
    raise RuntimeError("the quick compare of recorded excerpts is not available in this worker yet: "
                       "record the whole song and pass --render")
