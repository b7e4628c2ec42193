# ---------------------------------------------------------------------------
# Drum sound features, one-shots and the synthesized kick
# ---------------------------------------------------------------------------
HIT_SECONDS = {"808": 0.6, "kick": 0.6, "snare": 0.5, "toms": 0.6, "hh": 0.3, "ride": 1.0,
               "crash": 2.0, "clap": 0.5}
FUNDAMENTAL_BAND = {"808": (30.0, 130.0), "kick": (40.0, 120.0), "snare": (120.0, 350.0),
                    "toms": (60.0, 400.0), "clap": (300.0, 2500.0)}
ONE_SHOT_HITS = 24
ONE_SHOT_PEAK_DB = -1.0
ONE_SHOT_FLOOR_DB = -60.0
ONE_SHOT_MIN_SECONDS = {"808": 1.0}
LAYER_UNDER_DB = -6.0
LAYER_EQ_DB = 12.0
ALIGN_LAG_S, ALIGN_SPAN_S = 0.008, 0.05
MEDOID_PARTS = ("kick", "snare", "clap")
MEDOID_FLOOR_DB, MEDOID_FADE_S, MEDOID_RERISE_DB = -36.0, 0.015, 6.0
KICK_BANDS = ((20, 60), (60, 120), (120, 250), (250, 800), (800, 2500), (2500, 6000), (6000, 16000))
KICK_SYNTH_SECONDS = 0.45
KICK_SYNTH_WINS = 0.85
KICK_SYNTH_EVALS = 420
KICK_SYNTH_RANGES = {"f_start": (45.0, 320.0), "f_end": (28.0, 95.0), "sweep_ms": (4.0, 90.0),
                     "hold_ms": (0.0, 80.0), "decay_ms": (25.0, 450.0), "drive": (0.0, 1.0),
                     "click_db": (-45.0, -3.0), "click_ms": (1.0, 12.0)}


def _as_channels(x):
    """samples x channels float64."""
    a = np.asarray(x, dtype=np.float64)
    if a.ndim == 1:
        return a[:, None]
    if a.shape[0] <= 8 and a.shape[0] < a.shape[1]:
        return a.T
    return a


def align_hits(x, sr, times, length, max_hits=64, starts_out=None):
    """Cut hits from their attack start: (hits [samples x ch], peaks), loudest first."""
    xc = _as_channels(x)
    mono = xc.mean(axis=1)
    n = int(round(length * sr))
    cands = list(times)[:4 * max_hits]
    rows = []
    for t in cands:
        st = _env_start(mono, sr, t)
        if st is None:
            continue
        a = int(round(st * sr))
        if a < 0 or a + n > len(mono):
            continue
        peak = float(np.max(np.abs(mono[a:a + int(round(0.051 * sr))])))
        rows.append((peak, a))
    rows.sort(key=lambda r: -r[0])
    rows = rows[:max_hits]
    if starts_out is not None:
        starts_out.extend(a / float(sr) for _, a in rows)
    return [xc[a:a + n].copy() for _, a in rows], [p for p, _ in rows]


def _zero_cross_hz(w, sr):
    s = np.signbit(w)
    c = np.count_nonzero(s[1:] != s[:-1])
    return c * sr / (2.0 * len(w)) if len(w) else 0.0


def _fundamental(w, sr, band):
    seg = w[int(0.02 * sr):int(0.2 * sr)]
    if len(seg) < 16 or not np.any(seg):
        return None
    nfft = max(16384, 1 << int(math.ceil(math.log2(len(seg)))))
    spectrum = np.abs(np.fft.rfft(seg * np.hanning(len(seg)), nfft))
    fr = np.fft.rfftfreq(nfft, 1.0 / sr)
    b = np.nonzero((fr >= band[0]) & (fr <= band[1]))[0]
    if not len(b):
        return None
    k = int(b[np.argmax(spectrum[b])])
    return _parabolic(spectrum, k) * sr / nfft


def hit_features(hits, sr, part):
    """The typical hit's attack, decay, brightness, click, length and pitch."""
    mono = [h.mean(axis=1) if h.ndim == 2 else h for h in hits]
    mono = [m / np.max(np.abs(m)) for m in mono if np.max(np.abs(m)) > 0]
    if not mono:
        return None
    n = min(len(m) for m in mono)
    stack = np.array([m[:n] for m in mono])
    env = np.median(np.array([hilbert_env(m, sr) for m in stack]), axis=0)
    pk = float(env.max())
    ia = int(np.argmax(env >= 0.7 * pk))
    below = np.nonzero(env[ia:] <= pk * 10 ** (-30 / 20))[0]
    decay = (below[0] if len(below) else n - ia) / sr * 1000
    spectrum = np.median(np.array([np.abs(np.fft.rfft(m)) ** 2 for m in stack]), axis=0)
    fr = np.fft.rfftfreq(n, 1.0 / sr)
    centroid = float((fr * spectrum).sum() / spectrum.sum()) if spectrum.sum() > 0 else 0.0
    clicks = []
    m30 = int(0.03 * sr)
    win = np.ones(m30)
    fade = int(0.3 * m30)
    if fade:
        win[-fade:] = np.hanning(2 * fade)[fade:]
    for m in stack:
        whole = float(np.sum(m ** 2))
        head = m[:m30] * win[:len(m[:m30])]
        hf = highpass(head, sr, 2000.0)
        clicks.append(10 * math.log10(max(float(np.sum(hf ** 2)), 1e-20) / max(whole, 1e-20)))
    band = FUNDAMENTAL_BAND.get(part, (30.0, 400.0))
    med_wave = np.median(stack, axis=0)
    f0 = _fundamental(med_wave, sr, band)
    feat = {"attack_ms": _r(ia / sr * 1000, 2), "decay_ms": _r(decay, 1), "centroid_hz": _r(centroid, 1),
            "click_db": _r(np.median(clicks), 1), "length_ms": _r(n / sr * 1000, 1),
            "fundamental_hz": _r(f0, 1) if f0 else None,
            "fundamental_note": midi_name(_midi_of(f0)) if f0 else None,
            "start_hz": None, "pitch_drop_st": 0.0}
    if part in ("kick", "toms", "808") and f0:
        lp = _lowpass_rolloff(med_wave, sr, 3.5 * f0, 3.5 * f0 * 1.3)
        a = ia
        f_start = _zero_cross_hz(lp[a:a + int(0.03 * sr)], sr)
        f_end = _zero_cross_hz(lp[int(0.08 * sr):int(0.25 * sr)], sr)
        feat["start_hz"] = _r(f_start, 1) if f_start else None
        if f_start > 0 and f_end > 0 and f_start > f_end:
            feat["pitch_drop_st"] = _r(12 * math.log2(f_start / f_end), 2)
    return feat


def reference_hit(x, sr, hits, part, grid=None):
    """The part's typical hit features and its accent per 16th."""
    if len(hits) < 2:
        return None
    times = np.array(sorted(t for t, _ in hits))
    strong = np.array(sorted(t for t, s in hits if s >= 0.5))
    use = strong if len(strong) >= 8 else times
    gaps = np.diff(use)
    length = HIT_SECONDS.get(part, 0.5)
    if len(gaps):
        length = min(length, max(0.05, 0.95 * float(np.percentile(gaps, 25))))
    cut, peaks = align_hits(x, sr, list(use), length)
    feat = hit_features(cut, sr, part) if cut else None
    if feat is not None:
        feat["hits_used"] = len(cut)
        feat["peak_db"] = _r(db(np.median(peaks)), 1)
    sv = None
    if grid is not None:
        mono = to_mono(x)
        pk = np.array([_peak(mono, sr, t - 0.01, t + 0.03) for t, _ in hits])
        ref = _percentile(pk, 90)
        vals = {}
        bars_played = set()
        for (t, _), p in zip(hits, pk):
            v = min(1.0, p / ref) if ref > 0 else 0.0
            k = int(round(float(grid.steps_at(t))))
            bars_played.add(k // 16)
            if v >= 0.12:
                vals.setdefault(k % 16, []).append(v)
        need = max(2, len(bars_played) / 4.0)
        sv = [(_r(np.median(vals[k]), 2) if len(vals.get(k, [])) >= need else None) for k in range(16)]
        if all(v is None for v in sv):
            sv = None
    return {"features": feat, "step_velocity": sv}


def refine_starts(hits, sr, lag=ALIGN_LAG_S, span=ALIGN_SPAN_S, x=None, starts=None):
    """Shifts each hit (within +-lag) so its first `span` best matches the loudest."""
    if not hits:
        return hits
    ref = hits[0].mean(axis=1)[:int(span * sr)]
    L = int(lag * sr)
    out = [hits[0]]
    for h in hits[1:]:
        m = h.mean(axis=1)
        best, bl = -np.inf, 0
        for d in range(-L, L + 1):
            a = max(0, d)
            seg = m[a:a + len(ref)]
            if len(seg) < len(ref):
                continue
            c = float(np.dot(seg, ref))
            if d < 0:
                seg = np.concatenate([np.zeros(-d), m[:len(ref) + d]])
                c = float(np.dot(seg, ref))
            if c > best:
                best, bl = c, d
        if bl > 0:
            h = np.concatenate([h[bl:], np.zeros((bl, h.shape[1]))])
        elif bl < 0:
            h = np.concatenate([np.zeros((-bl, h.shape[1])), h[:bl]])
        out.append(h)
    return out


def _band_dbs(w, sr):
    spectrum = np.abs(np.fft.rfft(w)) ** 2
    fr = np.fft.rfftfreq(len(w), 1.0 / sr)
    return [10 * math.log10(max(float(spectrum[(fr >= a) & (fr < b)].sum()), 1e-20)) for a, b in KICK_BANDS]


def kick_features(w, sr):
    """Band levels, decay and pitch of one hit (for grouping and the synth start)."""
    env = hilbert_env(w, sr)
    pk = float(env.max()) if len(env) else 0.0
    i = int(np.argmax(env)) if len(env) else 0
    below = np.nonzero(env[i:] <= pk * 0.1)[0] if pk > 0 else []
    decay = (below[0] if len(below) else len(w) - i) / sr * 1000
    f_body = _zero_cross_hz(_lowpass_rolloff(w, sr, 200, 260)[int(0.06 * sr):int(0.12 * sr)], sr)
    f_start = _zero_cross_hz(_lowpass_rolloff(w, sr, 400, 520)[i:i + int(0.02 * sr)], sr)
    head = w[:int(0.03 * sr)]
    click = 10 * math.log10(max(float(np.sum(highpass(head, sr, 2000) ** 2)), 1e-20)
                            / max(float(np.sum(w ** 2)), 1e-20))
    return {"bands": _band_dbs(w, sr), "decay_ms": max(1.0, decay), "body_hz": f_body,
            "start_hz": f_start, "click_db": click}


def _hit_vector(f):
    lp = [math.log(max(f["body_hz"], 1.0)) * 0.5, math.log(max(f["start_hz"], 1.0)) * 0.5]
    return np.array(list(f["bands"]) + [math.log(f["decay_ms"])] + lp + [0.3 * f["click_db"]])


def hit_typical(hits, sr, peaks):
    """Indices of the typical hits: the heaviest pitch group, its nearest half."""
    feats = [kick_features(h.mean(axis=1), sr) for h in hits]
    semis = [int(round(_midi_of(f["body_hz"]))) if f["body_hz"] > 0 else -1 for f in feats]
    weights = np.asarray(peaks, dtype=np.float64) ** 2
    groups = {}
    for s, w in zip(semis, weights):
        groups[s] = groups.get(s, 0.0) + w
    score = {s: groups[s] + 0.5 * (groups.get(s - 1, 0.0) + groups.get(s + 1, 0.0)) for s in groups}
    best = max(sorted(score), key=lambda s: score[s])
    idx = [i for i, s in enumerate(semis) if abs(s - best) <= 1]
    if len(idx) < 3:
        idx = list(range(len(hits)))
    vecs = np.array([_hit_vector(feats[i]) for i in idx])
    d = np.sqrt(((vecs[:, None, :] - vecs[None, :, :]) ** 2).sum(axis=2))
    half = max(3, len(idx) // 2)
    near = np.sort(d, axis=1)[:, 1:1 + half].mean(axis=1) if len(idx) > 1 else np.zeros(1)
    order = np.argsort(near, kind="stable")[:half]
    return [idx[i] for i in order], feats


def hit_medoid(hits, sr, peaks):
    """The one real hit that stands for the part: (index, typical indices, features)."""
    typ, feats = hit_typical(hits, sr, peaks)
    best, bi = np.inf, typ[0]
    for i in typ:
        m = hits[i].mean(axis=1)
        third = m[2 * len(m) // 3:]
        head = m[:int(0.05 * sr)]
        r = float(np.sum(third ** 2)) / max(float(np.sum(head ** 2)), 1e-20)
        if r < best:
            best, bi = r, i
    return bi, typ, feats


def synth_kick(knobs, sr, seconds=KICK_SYNTH_SECONDS, seed=7):
    """A kick from the synth knobs: pitch sweep, hold, decay, drive and click."""
    n = int(round(seconds * sr))
    t = np.arange(n) / float(sr)
    k = knobs
    f = k["f_end"] + (k["f_start"] - k["f_end"]) * np.exp(-t / (k["sweep_ms"] / 1000.0))
    hold = k["hold_ms"] / 1000.0
    amp = np.where(t < hold, 1.0, np.exp(-(t - hold) / (k["decay_ms"] / 1000.0 / 2.3)))
    amp *= np.minimum(1.0, t / 0.0015)
    y = np.sin(2 * np.pi * np.cumsum(f) / sr) * amp
    if k["drive"] > 0.01:
        g = 1 + 12 * k["drive"] ** 2
        y = np.tanh(g * y) / math.tanh(g)
    rng = np.random.default_rng(seed)
    noise = np.diff(np.concatenate([[0.0], rng.standard_normal(n)]))
    click = noise * np.exp(-t / (k["click_ms"] / 1000.0))
    cp = float(np.max(np.abs(click))) or 1.0
    y = y + click / cp * 10 ** (k["click_db"] / 20.0)
    fade = int(0.01 * sr)
    if fade and n > fade:
        y[-fade:] *= np.linspace(1, 0, fade)
    p = float(np.max(np.abs(y)))
    return y / p if p > 0 else y


def _kick_spec(w, sr):
    frames = _frames_view(w, 1024, 256)
    mag = np.abs(np.fft.rfft(frames * np.hanning(1024), axis=1)) ** 2
    fr = np.fft.rfftfreq(1024, 1.0 / sr)
    edges = np.geomspace(20.0, 16000.0, 49)
    out = np.zeros((len(frames), 48))
    for b in range(48):
        sel = (fr >= edges[b]) & (fr < edges[b + 1])
        if not sel.any():
            sel = np.argmin(np.abs(fr - np.sqrt(edges[b] * edges[b + 1])))
            out[:, b] = mag[:, sel]
        else:
            out[:, b] = mag[:, sel].mean(axis=1)
    return out


def kick_target(hits, sr, n):
    specs = [_kick_spec(h.mean(axis=1)[:n], sr) for h in hits]
    m = min(len(s) for s in specs)
    return np.mean([s[:m] for s in specs], axis=0)


def kick_loss(target, cand):
    """Mean absolute dB difference, weighted towards the loud part and the lows."""
    T = 10 * np.log10(np.maximum(target, 1e-20))
    m = min(len(target), len(cand))
    C = 10 * np.log10(np.maximum(cand[:m], 1e-20))
    T = T[:m]
    C = C + (T.max() - C.max())
    floor = T.max() - 60
    T, C = np.maximum(T, floor), np.maximum(C, floor)
    loud = np.nonzero(T.max(axis=1) >= T.max() - 40)[0]
    last = min(m, (int(loud[-1]) if len(loud) else m - 1) + 3)
    T, C = T[:last], C[:last]
    w = np.where(T >= T.max() - 30, 2.0, 1.0)
    centres = np.sqrt(np.geomspace(20.0, 16000.0, 49)[:-1] * np.geomspace(20.0, 16000.0, 49)[1:])
    w = w * np.where(centres < 2000, 2.0, 1.0)[None, :]
    return float((np.abs(T - C) * w).sum() / w.sum())


def _clamp_knobs(k):
    return {n: float(np.clip(k[n], lo, hi)) for n, (lo, hi) in KICK_SYNTH_RANGES.items()}


def fit_kick(target, sr, evals=KICK_SYNTH_EVALS, seed=3, start=None):
    """Local search for synth knobs whose kick matches the target spectrogram."""
    rng = np.random.default_rng(seed)
    names = list(KICK_SYNTH_RANGES)
    if start is None:
        start = {n: lo + (hi - lo) / 3 for n, (lo, hi) in KICK_SYNTH_RANGES.items()}
    best = _clamp_knobs(start)
    bl = kick_loss(target, _kick_spec(synth_kick(best, sr), sr))
    used = 1
    scale = 1.0
    while used < evals:
        for n in names:
            if used >= evals:
                break
            lo, hi = KICK_SYNTH_RANGES[n]
            cand = dict(best)
            cand[n] = best[n] + rng.choice((-1.0, 1.0)) * scale * 0.15 * (hi - lo)
            cand = _clamp_knobs(cand)
            loss = kick_loss(target, _kick_spec(synth_kick(cand, sr), sr))
            used += 1
            if loss < bl:
                best, bl = cand, loss
        scale = max(0.06, scale * 0.85)
    return best, bl


def _peak_normalise(w, sr):
    w = np.array(w, dtype=np.float64)
    if w.ndim == 1:
        w = w[:, None]
    n = len(w)
    fi = min(n, max(1, int(0.0005 * sr)))
    w[:fi] *= np.linspace(0, 1, fi)[:, None]
    fo = min(int(0.02 * sr), n // 4)
    if fo > 1:
        w[-fo:] *= (0.5 * (1 + np.cos(np.linspace(0, np.pi, fo))))[:, None]
    p = float(np.max(np.abs(w)))
    if p > 0:
        w *= 10 ** (ONE_SHOT_PEAK_DB / 20.0) / p
    return w.astype(np.float32)


def _trim_tail(w, sr):
    env = hilbert_env(np.abs(w).max(axis=1), sr, 5.0)
    pk = float(env.max())
    if pk <= 0:
        return w
    above = np.nonzero(env >= pk * 10 ** (ONE_SHOT_FLOOR_DB / 20.0))[0]
    end = min(len(w), int(above[-1]) + int(0.005 * sr)) if len(above) else len(w)
    return w[:max(end, int(0.02 * sr))]


def _medoid_end(w, sr):
    m = np.abs(w).max(axis=1)
    env = hilbert_env(m, sr)
    pk = float(env.max())
    end = len(w)
    if pk > 0:
        ip = int(np.argmax(env))
        under = np.nonzero(env[ip:] <= pk * 10 ** (MEDOID_FLOOR_DB / 20.0))[0]
        if len(under):
            end = ip + int(under[0])
    lvl = _Level(w.mean(axis=1), sr, 0.025)
    ts = np.arange(0.03, len(w) / sr - 0.025, 0.001)
    if len(ts):
        v = _ldb(lvl.at(ts))
        low = np.minimum.accumulate(v)
        rise = np.nonzero(v - low >= MEDOID_RERISE_DB)[0]
        if len(rise):
            k = int(rise[0])
            j = k
            while j > 0 and v[j - 1] < v[j]:
                j -= 1
            end = min(end, int(round(ts[j] * sr)))
    end = max(end, int(0.02 * sr))
    out = w[:end].copy()
    f = min(len(out), int(MEDOID_FADE_S * sr))
    if f > 1:
        out[-f:] *= np.linspace(1, 0, f)[:, None]
    return out


def one_shot(x, sr, hits, part, pitches=None, max_hits=ONE_SHOT_HITS, synth_kicks=True):
    """The part's one-shot cut from the song (or synthesized): (wave, info) or None."""
    hits = sorted(hits)
    info = {}
    if pitches is not None:
        pr = [int(round(p)) for p in pitches if p is not None]
        if pr:
            vals, cnt = np.unique(pr, return_counts=True)
            root = int(vals[int(np.argmax(cnt))])
            hits = [h for h, p in zip(hits, pitches) if p is not None and int(round(p)) == root]
            info.update({"root_midi": root, "root_note": midi_name(root)})
    if len(hits) < 1:
        return None
    times = [t for t, _ in hits]
    length = max(HIT_SECONDS.get(part, 0.5), ONE_SHOT_MIN_SECONDS.get(part, 0.0))
    gaps = np.diff(times + [len(to_mono(x)) / sr])
    if len(gaps) >= 6:
        room = 0.95 * float(np.sort(gaps)[-6])
        length = max(0.05, min(length, room))
    ring = [(t, s) for (t, s), g in zip(hits, gaps) if g * 0.95 >= length]
    ring = sorted(sorted(ring, key=lambda h: -h[1])[:48])
    cut, peaks = align_hits(x, sr, [t for t, _ in ring], length, max_hits)
    if not cut:
        return None
    cut = refine_starts(cut, sr)
    norm = [h / max(float(np.max(np.abs(h))), 1e-12) for h in cut]
    if len(norm) >= 4:
        med = np.median(np.array([h.mean(axis=1) for h in norm]), axis=0)
        cos = [float(np.dot(h.mean(axis=1), med) / (np.linalg.norm(h.mean(axis=1)) * np.linalg.norm(med) + 1e-12))
               for h in norm]
        keep = np.argsort(cos)[::-1][:len(norm) - len(norm) // 4]
        keep = sorted(keep)
        norm = [norm[i] for i in keep]
        peaks = [peaks[i] for i in keep]
    info["hits_used"] = len(norm)
    wave = None
    if part in MEDOID_PARTS and len(norm) >= 1:
        mi, typ, feats = hit_medoid(norm, sr, peaks)
        wave = norm[mi]
        info["source"] = "hit"
        if part == "kick" and synth_kicks and len(typ) >= 2:
            n = int(round(KICK_SYNTH_SECONDS * sr))
            others = [norm[i] for i in typ if i != mi]
            target = kick_target([norm[i] for i in typ], sr, n)
            f = feats[mi]
            start = {"f_start": f["start_hz"] * 1.3, "f_end": f["body_hz"] * 0.9, "sweep_ms": 30.0,
                     "hold_ms": 10.0, "decay_ms": f["decay_ms"], "drive": 0.2, "click_db": f["click_db"],
                     "click_ms": 4.0}
            knobs, sl = fit_kick(target, sr, start=start)
            hl = kick_loss(kick_target(others, sr, n), _kick_spec(wave.mean(axis=1)[:n], sr))
            info["synth"] = {"knobs": {k: _r(v, 3) for k, v in knobs.items()}, "synth_loss": _r(sl, 3),
                             "hit_loss": _r(hl, 3), "hits_averaged": len(typ)}
            if sl < KICK_SYNTH_WINS * hl:
                wave = synth_kick(knobs, sr)[:, None]
                info["source"] = "synth"
        if info["source"] == "hit":
            wave = _medoid_end(_trim_tail(wave, sr), sr)
    else:
        n = min(len(h) for h in norm)
        wave = np.median(np.array([h[:n] for h in norm]), axis=0)
        wave = _trim_tail(wave, sr)
    w = _peak_normalise(wave, sr)
    info["seconds"] = _r(len(w) / sr, 3)
    info["gain_db"] = _r(ONE_SHOT_PEAK_DB - db(float(np.median(peaks))) if peaks else 0.0, 1)
    return w, info


def layer_one_shot(orig, lib, sr, under_db=LAYER_UNDER_DB, eq_db=LAYER_EQ_DB):
    """A library sample matched to the song's one-shot and layered under it."""
    o = _as_channels(orig)
    lb = _as_channels(lib).mean(axis=1)
    if not len(lb) or not np.any(lb) or not len(o):
        return None
    pk = float(np.max(np.abs(lb)))
    first = int(np.argmax(np.abs(lb) >= pk * 10 ** (-40 / 20.0)))
    a = max(0, first - int(0.001 * sr))
    lb = lb[a:a + len(o)]
    if len(lb) < len(o):
        lb = np.concatenate([lb, np.zeros(len(o) - len(lb))])
    om = o.mean(axis=1)
    F = np.fft.rfft(lb)
    fr = np.fft.rfftfreq(len(lb), 1.0 / sr)
    Fo = np.abs(np.fft.rfft(om))
    centres, gains = [], []
    for k in range(-17, 14):
        c = 1000.0 * 2 ** (k / 3.0)
        if c >= sr / 2 / 2 ** (1 / 6.0):
            break
        sel = (fr >= c / 2 ** (1 / 6.0)) & (fr < c * 2 ** (1 / 6.0))
        if not sel.any():
            continue
        go = 10 * math.log10(max(float(np.mean(Fo[sel] ** 2)), 1e-20))
        gl = 10 * math.log10(max(float(np.mean(np.abs(F[sel]) ** 2)), 1e-20))
        centres.append(c)
        gains.append(float(np.clip(go - gl, -60, 60)))
    if centres:
        g = np.asarray(gains)
        g = np.clip(g - np.median(g), -eq_db, eq_db)
        curve = np.interp(np.log(np.maximum(fr, 1.0)), np.log(centres), g)
        lb = np.fft.irfft(F * 10 ** (curve / 20.0), len(lb))
    r_o, r_l = _rms(om), _rms(lb)
    if r_l <= 0:
        return None
    lb = lb * (r_o * 10 ** (under_db / 20.0) / r_l)
    return _peak_normalise(o + lb[:, None], sr)


def drum_one_shots(recipe, drum_audio, sr, hits):
    """One-shots of every drum part with audio and hits: {part: (wave, info)}."""
    out = {}
    for part, entry in (recipe.get("drums") or {}).items():
        src = entry.get("audio_part", part)
        if src not in drum_audio or not hits.get(part):
            continue
        x = drum_audio[src]
        kind = "808" if entry.get("sound") == "808" else part
        pitches = None
        if entry.get("notes"):
            pitches = hit_pitches(to_mono(x), sr, [t for t, _ in sorted(hits[part])])
        res = one_shot(x, sr, hits[part], kind, pitches)
        if res is not None:
            out[part] = res
    return out


