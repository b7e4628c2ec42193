# --- checks of a recreation: sound check, verify and the vocals' mix ------------

SOUNDCHECK_FLOOR_DB = 45.0
SOUNDCHECK_SPECTRUM_DB = 10.0
SOUNDCHECK_FRAMES_DB = 14.0
SOUNDCHECK_WEIGHTS = {"spectrum": 0.35, "frames": 0.3, "envelope": 0.2, "brightness": 0.15}


def _mel_db(x, sr):
    """Log-mel power in dB: 2048-sample frames, hop 512, 64 bands from 30 Hz."""
    ra = _ra()
    power = np.asarray(ra.stft_mag(x, 2048, 512), np.float64) ** 2
    mel = power @ ra.mel_filterbank(sr, 2048, 64, 30.0, min(16000.0, sr / 2.0)).T
    return 10 * np.log10(np.maximum(mel, 1e-12))


def sound_similarity_fallback(original, recreation, sr):
    """0-100 from log-mel frames, the long-term spectrum, the envelope and the brightness."""
    a, b = mono(original).astype(np.float64), mono(recreation).astype(np.float64)
    n = min(len(a), len(b))
    a, b = a[:n], b[:n]
    ra_, rb_ = (math.sqrt(float(np.mean(v * v))) if n else 0.0 for v in (a, b))
    if ra_ < 1e-6 or rb_ < 1e-6:
        return 0.0, {"silent": "original" if ra_ < 1e-6 else "recreation"}
    b = b * (ra_ / rb_)
    A, B = _mel_db(a, sr), _mel_db(b, sr)
    m = min(len(A), len(B))
    A, B = A[:m], B[:m]
    floor = np.maximum(A.max(axis=1), B.max(axis=1))[:, None] - SOUNDCHECK_FLOOR_DB
    frames_db = float(np.mean(np.abs(np.maximum(A, floor) - np.maximum(B, floor))))
    pa = 10 * np.log10(np.mean(10 ** (A / 10), axis=0))
    pb = 10 * np.log10(np.mean(10 ** (B / 10), axis=0))
    top = max(pa.max(), pb.max())
    use = (pa >= top - SOUNDCHECK_FLOOR_DB) | (pb >= top - SOUNDCHECK_FLOOR_DB)
    spectrum_db = float(np.mean(np.abs(pa[use] - pb[use])))
    ea = np.log10(np.sum(10 ** (A / 10), axis=1))
    eb = np.log10(np.sum(10 ** (B / 10), axis=1))
    if np.std(ea) == 0 or np.std(eb) == 0:
        envelope = 0.0
    else:
        envelope = max(0.0, float(np.corrcoef(ea, eb)[0, 1]))
    idx = np.arange(A.shape[1])
    wa, wb = 10 ** (pa / 10), 10 ** (pb / 10)
    ca, cb = float((idx * wa).sum() / wa.sum()), float((idx * wb).sum() / wb.sum())
    brightness = math.exp(-abs(ca - cb) / 6.0)
    comp = {"spectrum": math.exp(-spectrum_db / SOUNDCHECK_SPECTRUM_DB),
            "frames": math.exp(-frames_db / SOUNDCHECK_FRAMES_DB), "envelope": envelope,
            "brightness": brightness}
    score = round(100 * sum(SOUNDCHECK_WEIGHTS[k] * comp[k] for k in SOUNDCHECK_WEIGHTS), 1)
    out = {k: round(v, 3) for k, v in comp.items()}
    out.update(spectrum_db=round(spectrum_db, 2), frames_db=round(frames_db, 2))
    return score, out


def _bars_of(x, sr, start_s, seconds):
    return _cut(x, int(round(start_s * sr)), max(1, int(round(seconds * sr))))


def sound_check(args, status):
    job = norm_path(args.job)
    manifest = read_json(norm_path(args.manifest))
    recipe = read_json(os.path.join(job, "recipe.json"))
    grid = recipe.get("grid") or {}
    offset = float(grid.get("offset_seconds") or 0.0)
    bar_s = float(grid.get("bar_seconds") or 240.0 / float(grid.get("bpm") or 120.0))
    rec_bar = 240.0 / float(manifest.get("bpm") or grid.get("bpm") or 120.0)
    out = norm_path(args.out)
    folder = os.path.dirname(out)
    try:
        import reference_score
        measure = getattr(reference_score, "sound_similarity", None)
    except Exception:  # noqa: BLE001 - the fallback measures alone
        measure = None
    try:
        import reference_compare
        align = reference_compare.align_shift
    except Exception:  # noqa: BLE001
        align = None
    parts = manifest.get("parts") or []
    rows = []
    for i, p in enumerate(parts):
        status.update(stage="comparing %s" % p.get("name", p.get("part")), progress=round(0.05 + 0.9 * i / len(parts), 4))
        row = {k: p.get(k) for k in ("part", "name", "stem", "start_bar", "bars")}
        stem_path = os.path.join(job, "stems", "%s.wav" % p.get("stem"))
        if not os.path.exists(stem_path):
            rows.append(dict(row, similarity=None, note="no original stem"))
            continue
        if not p.get("render") or not os.path.exists(p["render"]):
            rows.append(dict(row, similarity=None, note="no recording"))
            continue
        x, sr = read_audio(stem_path)
        y, r = read_audio(p["render"])
        y = resample_linear(y, r, sr) if r != sr else y
        seconds = int(p["bars"]) * bar_s
        orig = mono(_bars_of(x, sr, offset + (int(p["start_bar"]) - 1) * bar_s, seconds))
        start = (int(p["start_bar"]) - 1) * rec_bar - float(p.get("song_start_s") or 0.0)
        rec = mono(_bars_of(y, sr, start, seconds))
        shift_ms = 0.0
        if align is not None:
            try:
                shift = int(align(orig, rec, sr, 240.0 / bar_s))
                rec = mono(_bars_of(y, sr, start + shift / float(sr), seconds))
                shift_ms = round(1000.0 * shift / sr, 1)
            except Exception:  # noqa: BLE001 - unaligned is still comparable
                pass
        comps = None
        if measure is not None:
            got = measure(orig, rec, sr, detail=True)
            if isinstance(got, dict):   # reference_score's detail: the score and its components
                sim, comps = got.get("similarity"), got.get("components")
            else:
                sim, comps = got if isinstance(got, tuple) else (got, None)
            sim = float(sim) * 100 if 0 <= float(sim) <= 1 else float(sim)
        else:
            sim, comps = sound_similarity_fallback(orig, rec, sr)
        rows.append(dict(row, similarity=round(sim, 1), components=comps, fine_shift_ms=shift_ms))
        try:
            write_wav(os.path.join(folder, "part%d-original.wav" % (i + 1)), orig, sr)
            write_wav(os.path.join(folder, "part%d-recreation.wav" % (i + 1)), rec, sr)
        except Exception:  # noqa: BLE001 - the excerpts are only for listening
            pass
    doc = {"format": "plivetfl.soundcheck.result",
           "measure": "reference_score.sound_similarity" if measure else "soundcheck fallback (worker)",
           "parts": rows}
    write_json_replace(out, doc, indent=1)
    return {"parts": len(rows), "out": out}


def verify_job(args, status):
    import part_verify
    job = norm_path(args.job)
    manifest = read_json(norm_path(args.manifest))
    out = norm_path(args.out)

    def report(stage, progress):
        status.update(stage=stage, progress=progress)
    doc = part_verify.run(manifest, job, read_audio, report)
    write_json_replace(out, doc, indent=1)
    return {"verify": out, "off": doc.get("off"), "check": doc.get("check")}


def vocal_mix_job(args, status):
    ra = _ra()
    job = norm_path(args.job)
    recipe = read_json(os.path.join(job, "recipe.json"))
    status.update(stage="measuring the vocals for their mix", progress=0.1)
    stems = os.path.join(job, "stems")
    lead = next((os.path.join(stems, f) for f in ("vocals_lead.wav", "vocals.wav")
                 if os.path.exists(os.path.join(stems, f))), None)
    if lead is None:
        raise RuntimeError("the job has no vocal stems in %s" % stems)
    doc = measure_vocal_mix(ra, job, recipe, lead)
    path = os.path.join(job, VOCAL_MIX_FILE)
    write_json_replace(path, doc, indent=1)
    return {"vocal_mix": path}


def measure_vocal_mix(ra, job, recipe, lead_path):
    stems = os.path.join(job, "stems")
    lead, sr = read_audio(lead_path)

    def at_rate(path):
        if not os.path.exists(path):
            return None
        a, r = read_audio(path)
        return mono(resample_linear(a, r, sr) if r != sr else a)
    backing = at_rate(os.path.join(stems, "vocals_backing.wav")) if lead_path.endswith("vocals_lead.wav") else None
    synths = [s for s in (at_rate(os.path.join(stems, n + ".wav")) for n in VOCAL_SYNTH_STEMS) if s is not None]
    synth = None
    if synths:
        n = max(len(s) for s in synths)
        synth = sum(pad_to(s, n) for s in synths)
    doc = ra.vocal_mix_profile(mono(lead), sr, recipe.get("grid") or {}, recipe.get("sections"), backing=backing,
                               instrumental=at_rate(os.path.join(job, "instrumental.wav")),
                               mix=at_rate(os.path.join(job, "mix.wav")), synths=synth,
                               drums=at_rate(os.path.join(stems, "drums.wav")))
    doc["split"] = backing is not None
    return doc
