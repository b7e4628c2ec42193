# --- slices: the loops, FX and ear candy a build plays as audio ----------------

SLICE_FADE_SECONDS = 0.003
FX_FADE_SECONDS = 0.005
FX_CUT_STEMS = ["other", "guitar", "piano"]
CANDY_VOCAL_KINDS = ["reverse_vocal", "vocal_stutter", "vocal_tag"]
CANDY_REVERB_SECONDS = 1.6
CANDY_REVERB_DECAY_S = 0.3
CANDY_STUTTER_SLICE = 0.25
CANDY_LEVEL_DB = -20.0
CANDY_PEAK = 0.98
LOOP_BANDS = 8


def loop_features(x, sr, start_s, bars, bar_seconds):
    """L x 16 frames of 8 band log-magnitudes: one frame per 16th of the repetition."""
    frames = bars * 16
    n = int(round(bars * bar_seconds * sr))
    a = int(round(start_s * sr))
    seg = np.zeros(n, np.float64)
    if a < len(x) and a + n > 0:
        src = x[max(0, a):min(len(x), a + n)]
        seg[max(0, -a):max(0, -a) + len(src)] = src
    if n < LOOP_BANDS * frames:
        return np.zeros((frames, LOOP_BANDS))
    per = n // frames
    mags = np.abs(np.fft.rfft(seg[:per * frames].reshape(frames, per), axis=1))
    bands = np.array_split(mags, LOOP_BANDS, axis=1)
    return np.log10(np.stack([b.sum(axis=1) for b in bands], axis=1) + 1e-6)


def pick_loop(x, sr, offset_s, bar_seconds, start_bar, bars, loop_bars):
    """The start bar of the repetition most like the others among the loud ones."""
    L = max(1, int(loop_bars))
    count = max(1, bars // L)
    starts = [start_bar + k * L for k in range(count)]
    if len(starts) == 1:
        return starts[0]
    feats = [loop_features(x, sr, offset_s + (b - 1) * bar_seconds, L, bar_seconds) for b in starts]
    loud = [float(f.mean()) for f in feats]
    top = max(loud)
    best, best_d = None, None
    for i, f in enumerate(feats):
        # 1.0 in log10 of the band sums: a repetition this much quieter is never taken.
        if loud[i] < top - 1.0:
            continue
        d = np.mean([np.mean(np.abs(f - g)) for j, g in enumerate(feats) if j != i])
        if best_d is None or d < best_d - 1e-12:
            best, best_d = i, d
    return starts[best]


def _fade(chunk, n_fade):
    if n_fade <= 0 or len(chunk) <= 2 * n_fade:
        return chunk
    ramp = np.linspace(0.0, 1.0, n_fade, endpoint=False)[:, None]
    chunk = chunk.copy()
    chunk[:n_fade] *= ramp
    chunk[-n_fade:] *= ramp[::-1]
    return chunk


def _cut(x, a, n):
    """n samples from a, silence where the audio has none (before its start too)."""
    out = np.zeros((n,) + x.shape[1:], np.float32)
    lo, hi = max(0, a), min(len(x), a + n)
    if lo < hi:
        out[lo - a:hi - a] = x[lo:hi]
    return out


def slice_spec(part):
    spec = {"stem": part["stem"], "offset_seconds": part.get("offset_seconds", 0.0),
            "bar_seconds": part["bar_seconds"],
            "sections": [[s["start_bar"], s["bars"], s.get("loop_bars", s["bars"])] for s in part["sections"]]}
    if part.get("audio") == "dry":
        spec["audio"] = "dry"
    return spec


def cut_loops(x, sr, spec):
    """The loops back to back, each on a bar of the file, and their sidecar rows."""
    mono_x = mono(x)
    offset, bar_s = float(spec["offset_seconds"]), float(spec["bar_seconds"])
    chunks, loops, placed_bars = [], [], 0.0
    length = 0
    for start_bar, bars, loop_bars in spec["sections"]:
        L = max(1, min(int(loop_bars), int(bars)))
        src_bar = pick_loop(mono_x, sr, offset, bar_s, start_bar, bars, L)
        n = int(round(L * bar_s * sr))
        a = int(round((offset + (src_bar - 1) * bar_s) * sr))
        chunk = _fade(_cut(x, a, n), int(round(SLICE_FADE_SECONDS * sr)))
        place = int(round(placed_bars * bar_s * sr))
        if place > length:
            chunks.append(np.zeros((place - length,) + x.shape[1:], np.float32))
            length = place
        loops.append({"start_bar": start_bar, "from_bar": src_bar, "loop_bars": L,
                      "offset_seconds": round(length / float(sr), 6)})
        chunks.append(chunk)
        length += n
        placed_bars += L
    data = np.concatenate(chunks) if chunks else np.zeros((0,) + x.shape[1:], np.float32)
    return data, loops


def _sidecar_current(path, spec):
    side = path + ".json"
    if not (os.path.exists(path) and os.path.exists(side)):
        return False
    try:
        with open(side, "r", encoding="utf-8") as f:
            return json.load(f).get("spec") == json.loads(json.dumps(spec))
    except (OSError, ValueError):
        return False


def _write_slice(path, data, sr, doc):
    write_wav_replace(path, data, sr)
    write_json_replace(path + ".json", dict(doc, sample_rate=int(sr), seconds=round(len(data) / float(sr), 4)))


def candy_vocal(kind, lead, sr, src_beat, length_s, beat_s, index, level_db=None):
    """A vocal candy event made from the lead vocal; (audio, source)."""
    n = max(64, int(round(length_s * sr)))
    if lead is None or src_beat is None:
        return np.zeros((n, 2), np.float32), "missing"
    v = mono(lead).astype(np.float64)
    a = int(round(src_beat * beat_s * sr))
    if kind == "reverse_vocal":
        word = _cut(v, a, int(round(beat_s * sr)))
        rng = np.random.default_rng(index)
        t = np.arange(int(CANDY_REVERB_SECONDS * sr)) / float(sr)
        ir = rng.standard_normal(len(t)) * np.exp(-t / CANDY_REVERB_DECAY_S)
        from scipy.signal import fftconvolve
        swell = fftconvolve(word, ir)[::-1]
        y = swell[-n:] if len(swell) >= n else np.concatenate([np.zeros(n - len(swell)), swell])
        y = y * np.linspace(0.2, 1.0, n) ** 2
    else:
        m = max(32, int(round(CANDY_STUTTER_SLICE * beat_s * sr)))
        piece = _cut(v, a, m).astype(np.float64)
        f = int(min(m / 4, max(2, round(0.003 * sr))))
        if f > 0:
            ramp = np.linspace(0.0, 1.0, f, endpoint=False)
            piece[:f] *= ramp
            piece[-f:] *= ramp[::-1]
        reps = int(math.ceil(n / float(m)))
        y = np.concatenate([piece * 0.85 ** r for r in range(reps)])[:n]
    y = np.diff(y, prepend=y[:1])
    rms = math.sqrt(float(np.mean(y * y))) if len(y) else 0.0
    if rms > 0:
        y = y * (10 ** ((CANDY_LEVEL_DB if level_db is None else level_db) / 20.0) / rms)
        peak = float(np.max(np.abs(y)))
        if peak > CANDY_PEAK:
            y *= CANDY_PEAK / peak
    return stereo(y.astype(np.float32)), "vocals"


def event_spec(part):
    evs = []
    for e in part.get("events") or []:
        row = [e.get("start_beat"), e.get("length_beats"), e.get("stem"), e.get("kind")]
        if e.get("src_beat") is not None:
            row.append(e["src_beat"])
        evs.append(row)
    return {"source": part.get("source"), "offset_seconds": part.get("offset_seconds", 0.0),
            "bar_seconds": part["bar_seconds"], "events": evs}


def render_events(job, part, spec):
    """The part's events back to back, cut from a melodic stem, made from the vocal or rendered."""
    ra = _ra()
    stems_dir = os.path.join(job, "stems")
    rate = 44100
    for s in ("other", "drums", "bass"):
        p = os.path.join(stems_dir, s + ".wav")
        if os.path.exists(p):
            import soundfile as sf
            rate = sf.info(p).samplerate
            break
    bar_s = float(spec["bar_seconds"])
    beat = bar_s / 4.0
    offset = float(spec["offset_seconds"])
    lead_path = next((os.path.join(stems_dir, f) for f in ("vocals_lead.wav", "vocals.wav")
                      if os.path.exists(os.path.join(stems_dir, f))), None)
    lead = None
    chunks, rows, at = [], [], 0
    for i, e in enumerate(part.get("events") or []):
        stem = e.get("stem")
        kind = e.get("kind")
        seconds = float(e.get("length_beats") or 0) * beat
        stem_path = os.path.join(stems_dir, "%s.wav" % stem)
        if part.get("source") == "stem" and stem in FX_CUT_STEMS and os.path.exists(stem_path):
            x, r = read_audio(stem_path)
            x = resample_linear(x, r, rate) if r != rate else x
            n = int(round(seconds * rate))
            chunk = _cut(x, int(round((offset + float(e["start_beat"]) * beat) * rate)), n)
            if n > 1:
                chunk = _fade(chunk, int(min(n / 4, FX_FADE_SECONDS * rate)))
            source = "stem"
        elif kind in CANDY_VOCAL_KINDS:
            if lead is None and lead_path:
                x, r = read_audio(lead_path)
                lead = resample_linear(x, r, rate) if r != rate else x
            src_beat = e.get("src_beat")
            src = None if src_beat is None else offset / beat + float(src_beat)
            chunk, source = candy_vocal(kind, lead, rate, src, seconds, beat, i, e.get("level_db"))
        else:
            chunk = stereo(np.asarray(ra.render_fx(e, rate, bar_s, seed=i), np.float32))
            source = "generated"
        chunks.append(chunk)
        rows.append({"offset_seconds": round(at / float(rate), 6), "seconds": round(len(chunk) / float(rate), 6),
                     "source": source})
        at += len(chunk)
    width = max((c.shape[1] if c.ndim == 2 else 1 for c in chunks), default=2)
    chunks = [stereo(c) if width == 2 else c for c in chunks]
    data = np.concatenate(chunks) if chunks else np.zeros((0, width), np.float32)
    return data, rows, rate


def slices(args, status):
    """The build's slice files from plan.json; unchanged specs keep their files."""
    job = norm_path(args.job)
    plan = read_json(os.path.join(job, "plan.json"))
    parts = plan.get("parts") or []
    stem_parts = [p for p in parts if p.get("kind") == "stem" and p.get("sections")]
    result = {}
    for idx, part in enumerate(stem_parts):
        status.update(stage="cutting the %s loops" % part["stem"], progress=round(idx / len(stem_parts), 4))
        spec = slice_spec(part)
        path = os.path.join(job, part.get("file") or os.path.join("slices", part["stem"] + ".wav"))
        result[part["stem"]] = path
        if _sidecar_current(path, spec):
            continue
        src = os.path.join(job, "stems", part["stem"] + ".wav")
        dry = os.path.join(job, "stems", "dry", part["stem"] + ".wav")
        if part.get("audio") == "dry" and os.path.exists(dry):
            src = dry
        x, sr = read_audio(src)
        data, loops = cut_loops(x, sr, spec)
        _write_slice(path, data, sr, {"spec": spec, "loops": loops})
    for kind in ("fx", "candy"):
        for part in parts:
            if part.get("kind") != kind or not part.get("events"):
                continue
            status.update(stage="cutting / rendering the FX" if kind == "fx" else "rendering the ear candy")
            spec = event_spec(part)
            key = "fx" if kind == "fx" else part.get("name") or "candy"
            path = os.path.join(job, part.get("file") or os.path.join("slices", key + ".wav"))
            result[key] = path
            if _sidecar_current(path, spec):
                continue
            data, rows, rate = render_events(job, part, spec)
            _write_slice(path, data, rate, {"spec": spec, "events": rows})
    return {"slices": result}
