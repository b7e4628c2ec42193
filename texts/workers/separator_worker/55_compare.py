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


def compare_setup(args, status):
    """What both compare modes start from: the job's grid, stems and the original's audio."""
    job = norm_path(args.job)
    recipe = read_json(os.path.join(job, "recipe.json"))
    grid = recipe["grid"]
    bpm = float(args.bpm or grid["bpm"])
    vocal = ("vocals", "vocals_lead", "vocals_backing")
    stems = {n: p for n, p in _wavs(os.path.join(job, "stems")).items() if args.vocals or n not in vocal}
    target, what = compare_target(job, stems, args, status)
    out = norm_path(args.out)
    out_file = out if out.lower().endswith(".json") else os.path.join(out, "compare.json")
    source = recipe.get("source") or {}
    return {"job": job, "recipe": recipe, "grid": grid, "bpm": bpm,
            "offset": float(grid.get("offset_seconds") or 0.0),
            "bar_s": float(grid.get("bar_seconds") or 240.0 / bpm), "stems": stems, "target": target,
            "what": what, "rate": read_audio(target)[1], "out_file": out_file, "work": os.path.dirname(out_file),
            "engine": "demucs" if str(source.get("stem_model") or "").startswith("htdemucs") else "auto",
            "orig_parts": _wavs(os.path.join(job, "drums"))}


def separate_recording(ctx, aligned, args, status, fields):
    """The aligned recording's stems (and kit parts) made with the original's engine."""
    rec_stems, stem_model = separate_stems(aligned, ctx["work"], "stems4", status, ctx["engine"])
    rec_parts = {}
    if args.drums and ctx["orig_parts"] and os.path.exists(os.path.join(AS_MODELS, DRUMSEP_MODEL)) \
            and "drums" in rec_stems:
        rec_parts = _optional(status, fields, "drumsep", split_drums, rec_stems["drums"],
                              os.path.join(ctx["work"], "drums"), status) or {}
    return rec_stems, stem_model, rec_parts


def measure(ctx, m, status, fields, score_of):
    """Levels, EQ, width, part checks, the score and the stem scores of one original/recording pair.

    m holds the pair on one timeline: orig and rec (stereo), o_st/r_st (stems), o_dr/r_dr (kit parts),
    offset (the original's bar 1), bars, sections and weights (per bar, or None)."""
    import reference_compare as rc
    rate, bar_s, offset, bars = ctx["rate"], ctx["bar_s"], m["offset"], m["bars"]
    orig, rec, o_st, r_st, o_dr, r_dr = m["orig"], m["rec"], m["o_st"], m["r_st"], m["o_dr"], m["r_dr"]
    status.update(stage="comparing levels, sound and groove", progress=0.8)
    o_groups = dict(rc.groups_of(o_st), mix=mono(orig))
    r_groups = dict(rc.groups_of(r_st), mix=mono(rec))
    groups, mix_row = rc.compare_levels(o_groups, r_groups, rate, offset, bar_s, bars, weights=m["weights"])
    # The kit's parts against the same mix as the groups, so that one balance moves them alike.
    parts = rc.compare_levels(o_dr, r_dr, rate, offset, bar_s, bars, weights=m["weights"],
                              reference=(mix_row or {}).get("diff_db"))[0] if o_dr else {}
    cut_o = {k: rc._cut(v, rate, offset, bar_s, bars) for k, v in o_groups.items()}
    cut_r = {k: rc._cut(v, rate, 0.0, bar_s, bars) for k, v in r_groups.items()}
    curves = _optional(status, fields, "eq", rc.eq_curves, cut_o, cut_r, rate) or {}
    width = _optional(status, fields, "width", rc.width_compare, orig[int(round(offset * rate)):], rec, rate)
    problems = list(rc.level_problems(groups, parts))
    status.update(stage="checking each part's timing and notes", progress=0.85)
    checks = _optional(status, fields, "part_check", rc.part_checks, (o_dr, r_dr) if o_dr else None,
                       (o_st, r_st), rate, bar_s, bars, m["sections"], offset)
    extra = {}
    if checks:
        problems += rc.part_problems(checks.get("checks") or [])
        extra["part_checks"] = checks
    score = score_of(problems)
    status.update(stage="scoring each part against the original's", progress=0.9)
    extra["stem_scores"] = _optional(status, fields, "stem_score", rc.stem_scores, o_st, r_st, rate, bar_s, bars,
                                     m["sections"], offset, levels=(groups, parts), drums=(o_dr, r_dr),
                                     total=score.get("overall"))
    extra.update(eq_curves=curves, width=width)
    if "mix" in curves and any(k != "mix" for k in curves):
        extra["residual_eq_curve"] = rc.residual_curve(curves["mix"], rc.eq_curve(
            rc.sum_audio([v for k, v in cut_o.items() if k != "mix"]),
            rc.sum_audio([v for k, v in cut_r.items() if k != "mix"]), rate))
    return score, groups, parts, mix_row, extra


def compare_write(ctx, doc):
    write_json_replace(ctx["out_file"], doc, indent=1)
    result = {"compare": ctx["out_file"], "score": doc.get("score"), "problems": (doc.get("problems") or [])[:3]}
    if doc.get("mode") == "quick":
        result["mode"] = "quick"
    return result


def compare(args, status):
    """compare.json of a recording of the whole recreated song (full mode)."""
    import reference_compare as rc
    import reference_score as rs
    ctx = compare_setup(args, status)
    rate, offset, bar_s = ctx["rate"], ctx["offset"], ctx["bar_s"]
    status.update(stage="lining up the recording", progress=0.05)
    orig = _stereo_rate(ctx["target"], rate)
    rec = _stereo_rate(norm_path(args.render), rate)[int(round(float(args.trim or 0.0) * rate)):]
    lag = int(rc.align_shift(mono(orig[int(round(offset * rate)):]), mono(rec), rate, ctx["bpm"]))
    rec = rc.shift(rec, lag)
    aligned = os.path.join(ctx["work"], "render_aligned.wav")
    write_wav(aligned, rec, rate)
    fields = {}
    rec_stems, stem_model, rec_parts = separate_recording(ctx, aligned, args, status, fields)
    bars = rc.common_bars(rate, bar_s, [offset, 0.0], [orig, rec], ctx["grid"].get("bars"))
    if bars < 1:
        raise RuntimeError("the recording is shorter than one bar of the original's grid")
    m = {"orig": orig, "rec": rec, "offset": offset, "bars": bars, "weights": None,
         "sections": ctx["recipe"].get("sections") or [],
         "o_st": {n: _mono_rate(p, rate) for n, p in ctx["stems"].items() if n in rec_stems or n in ("guitar", "piano")},
         "r_st": {n: _mono_rate(p, rate) for n, p in rec_stems.items()},
         "o_dr": {p: _mono_rate(w, rate) for p, w in ctx["orig_parts"].items() if p in rec_parts},
         "r_dr": {p: _mono_rate(w, rate) for p, w in rec_parts.items()}}
    score, groups, parts, mix_row, extra = measure(
        ctx, m, status, fields,
        lambda problems: rs.score((orig.T, rate), (rec.T, rate), ctx["recipe"], extra_problems=problems))
    o_peak, o_rms = rc.peak_rms(orig)
    r_peak, r_rms = rc.peak_rms(rec)
    extra.update({"render": norm_path(args.render), "aligned": aligned, "stem_model": stem_model,
                  "original": ctx["target"]})
    extra.update(fields)
    doc = rc.summarize(score, groups, parts, mix_row,
                       {"original_peak_db": o_peak, "original_rms_db": o_rms, "recreation_peak_db": r_peak,
                        "recreation_rms_db": r_rms},
                       {"trim_seconds": float(args.trim or 0.0), "fine_shift_ms": round(1000.0 * lag / rate, 1)},
                       ctx["what"], extra)
    return compare_write(ctx, doc)


# --- the quick compare: recorded excerpts of the song ------------------------------

QUICK_SCORE_MARGIN_S = 0.1

def _samples(seconds, rate):
    return int(round(seconds * rate))


def _bar_samples(bars, bar_s, rate):
    """Samples of whole bars, one over so that the bars count whole again when divided back."""
    return int(math.ceil(bars * bar_s * rate)) + 1


def _piece(audio, start, n):
    """n samples of audio from start, silence where the audio has none."""
    out = np.zeros((n,) + audio.shape[1:], dtype=np.float64)
    lo, hi = max(0, start), min(len(audio), start + n)
    if hi > lo:
        out[lo - start:hi - start] = audio[lo:hi]
    return out


def quick_excerpts(ctx, manifest, manifest_dir, orig, notes):
    """The usable excerpts, each with its original and recorded audio cut to whole bars of the grid."""
    import reference_compare as rc
    rate, bar_s, offset = ctx["rate"], ctx["bar_s"], ctx["offset"]
    rec_bar = 240.0 / float(manifest.get("bpm") or ctx["bpm"])
    song_s = len(orig) / float(rate)
    used, joined_bar = [], 1
    for ex in manifest.get("excerpts") or []:
        start_bar, bars = int(ex["start_bar"]), int(ex.get("bars") or 0)
        render = ex.get("render")
        path = render if render and os.path.isabs(render) else os.path.join(manifest_dir, render or "")
        o0 = offset + (start_bar - 1) * bar_s
        bars = min(bars, int((song_s - o0) // bar_s + 1e-9))
        if bars < 1:
            continue
        if not render or not os.path.isfile(path):
            notes.append("bars %d+ were not recorded" % start_bar)
            continue
        rec = _stereo_rate(path, rate)
        o_piece = _piece(orig, _samples(o0, rate), _bar_samples(bars, bar_s, rate))
        start = _samples((start_bar - 1) * rec_bar - float(ex.get("song_start_s") or 0.0), rate)
        lag = int(rc.align_shift(mono(o_piece), mono(_piece(rec, start, len(o_piece))), rate, ctx["bpm"]))
        start += lag
        first = start_bar
        if start < 0:
            # Bars the recording missed the start of are left out: silence against the song is no finding.
            notes.append("the recording of bars %d+ started %d ms late" % (start_bar, round(-1000.0 * start / rate)))
            skip = int(math.ceil(-start / (bar_s * rate)))
            first, bars, start = start_bar + skip, bars - skip, start + _samples(skip * bar_s, rate)
            o0 += skip * bar_s
        have = min(bars, int((len(rec) - start) / rate // bar_s + 1e-9))
        if have < 1:
            notes.append("bars %d+ were not recorded" % start_bar)
            continue
        n = _bar_samples(have, bar_s, rate)
        used.append({"id": ex.get("id"), "label": ex.get("label"), "start_bar": first, "bars": have,
                     "weight": float(ex.get("weight") or have), "song_start_s": ex.get("song_start_s"),
                     "fine_shift_ms": round(1000.0 * lag / rate, 1), "joined_bar": joined_bar,
                     "o_start": _samples(o0, rate), "n": n, "orig": _piece(orig, _samples(o0, rate), n),
                     "rec": _piece(rec, start, n),
                     # the score lines the excerpt up again by up to 60 ms, so it gets a little more
                     "rec_scored": _piece(rec, start, n + _samples(QUICK_SCORE_MARGIN_S, rate))})
        joined_bar += have
    if not used:
        raise RuntimeError("none of the recorded parts of the song is usable (too short or missing)")
    return used


def _joined(excerpts, audio):
    """The same bars of a whole-song array, laid end to end as the excerpts are."""
    return np.concatenate([_piece(audio, e["o_start"], e["n"]) for e in excerpts])


def _song_bars_text(excerpts):
    """Rewrites "bars a-b" of the joined timeline as the song's bars and the excerpt's label."""
    def song_bar(b):
        for e in excerpts:
            if e["joined_bar"] <= b < e["joined_bar"] + e["bars"]:
                return e, e["start_bar"] + b - e["joined_bar"]
        return None, b

    def rewrite(match):
        a, b = int(match.group(1)), int(match.group(2))
        ea, sa = song_bar(a)
        _, sb = song_bar(b)
        label = " (%s)" % ea["label"] if ea and ea.get("label") else ""
        return "bars %d-%d%s" % (sa, sb, label)
    return lambda text: re.sub(r"\bbars (\d+)-(\d+)", rewrite, text)


def _weighted(values_weights):
    pairs = [(v, w) for v, w in values_weights if v is not None and w > 0]
    total = sum(w for _, w in pairs)
    return sum(v * w for v, w in pairs) / total if total else None


def quick_score(ctx, excerpts, joined_recipe, orig_j, rec_j, problems):
    """The joined timeline's score whose overall and components are the excerpts' weighted means."""
    import reference_score as rs
    rate = ctx["rate"]
    score = rs.score((orig_j.T, rate), (rec_j.T, rate), joined_recipe, extra_problems=problems)
    for e in excerpts:
        grid = {"bpm": ctx["bpm"], "bar_seconds": ctx["bar_s"], "offset_seconds": 0.0, "bars": e["bars"]}
        one = dict(ctx["recipe"], grid=grid, sections=[{"start_bar": 1, "bars": e["bars"], "label": e["label"]}])
        try:
            s = rs.score((e["orig"].T, rate), (e["rec_scored"].T, rate), one)
            e["score"], e["components"] = s.get("overall"), s.get("components") or {}
        except Exception:  # noqa: BLE001 - an excerpt that cannot be scored does not count
            traceback.print_exc()
            e["score"], e["components"] = None, {}
    weight = [e["weight"] for e in excerpts]
    overall = _weighted(zip([e["score"] for e in excerpts], weight))
    if overall is not None:
        score["overall"] = round(overall, 1)
    keys = (score.get("components") or {}).keys()
    comps = {k: _weighted(zip([e["components"].get(k) for e in excerpts], weight)) for k in keys}
    score["components"] = {k: None if v is None else round(v, 3) for k, v in comps.items()}
    own = {text for _, text in problems}
    rewrite = _song_bars_text(excerpts)
    score["problems"] = [p if p in own else rewrite(p) for p in score.get("problems") or []]
    return score


def compare_quick(args, status):
    """compare.json of recorded excerpts of the recreated song, laid end to end (quick mode)."""
    import reference_compare as rc
    ctx = compare_setup(args, status)
    rate, bar_s = ctx["rate"], ctx["bar_s"]
    manifest_path = norm_path(args.excerpts)
    manifest = read_json(manifest_path)
    status.update(stage="lining up the recording", progress=0.05)
    orig = _stereo_rate(ctx["target"], rate)
    notes = []
    excerpts = quick_excerpts(ctx, manifest, os.path.dirname(manifest_path), orig, notes)
    orig_j = np.concatenate([e["orig"] for e in excerpts])
    rec_j = np.concatenate([e["rec"] for e in excerpts])
    aligned = os.path.join(ctx["work"], "render_aligned.wav")
    write_wav(aligned, rec_j, rate)
    fields = {}
    rec_stems, stem_model, rec_parts = separate_recording(ctx, aligned, args, status, fields)
    bars = sum(e["bars"] for e in excerpts)
    sections = [{"start_bar": e["joined_bar"], "bars": e["bars"], "label": e["label"], "id": e["id"],
                 "song_start_bar": e["start_bar"], "weight": e["weight"]} for e in excerpts]
    weights = np.concatenate([np.full(e["bars"], e["weight"] / e["bars"]) for e in excerpts])
    m = {"orig": orig_j, "rec": rec_j, "offset": 0.0, "bars": bars, "weights": weights, "sections": sections,
         "o_st": {n: _joined(excerpts, _mono_rate(p, rate)) for n, p in ctx["stems"].items()
                  if n in rec_stems or n in ("guitar", "piano")},
         "r_st": {n: _mono_rate(p, rate) for n, p in rec_stems.items()},
         "o_dr": {p: _joined(excerpts, _mono_rate(w, rate)) for p, w in ctx["orig_parts"].items() if p in rec_parts},
         "r_dr": {p: _mono_rate(w, rate) for p, w in rec_parts.items()}}
    grid = {"bpm": ctx["bpm"], "bar_seconds": bar_s, "offset_seconds": 0.0, "bars": bars}
    joined_recipe = dict(ctx["recipe"], grid=grid, sections=sections)
    score, groups, parts, mix_row, extra = measure(
        ctx, m, status, fields, lambda problems: quick_score(ctx, excerpts, joined_recipe, orig_j, rec_j, problems))
    o_peak = rc.peak_rms(orig)[0]
    o_rms = rc.peak_rms(orig_j)[1]
    r_peak, r_rms = rc.peak_rms(rec_j)
    extra.update({"render": [e.get("render") for e in manifest.get("excerpts") or []], "aligned": aligned,
                  "stem_model": stem_model, "original": ctx["target"], "mode": "quick",
                  "excerpts": [{k: e.get(k) for k in ("id", "label", "start_bar", "bars", "weight", "score",
                                                      "fine_shift_ms", "song_start_s")} for e in excerpts],
                  "song_bars_compared": round(sum(e["weight"] for e in excerpts), 3), "notes": notes})
    extra.update(fields)
    doc = rc.summarize(score, groups, parts, mix_row,
                       {"original_peak_db": o_peak, "original_rms_db": o_rms, "recreation_peak_db": r_peak,
                        "recreation_rms_db": r_rms},
                       {"trim_seconds": 0.0, "fine_shift_ms": [e["fine_shift_ms"] for e in excerpts]},
                       ctx["what"], extra)
    return compare_write(ctx, doc)
