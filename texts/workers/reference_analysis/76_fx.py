# ---------------------------------------------------------------------------
# FX: risers, downlifters, impacts and their stand-ins
# ---------------------------------------------------------------------------
FX_N_FFT, FX_HOP = 4096, 1024
FX_MIDI = (76, 127)
FX_RES = 3
FX_SWEEP_SLOPES = (0.08, 0.12, 0.18, 0.25, 0.35, 0.5, 0.7, 1.0)
FX_SWEEP_STEMS = ("other", "guitar", "piano", "drums")
FX_NOISE_STEMS = ("other", "drums")
FX_HIT_STEMS = ("other",)
FX_MIN_SPAN = 12.0
FX_RIDGE_DB = 6.0
FX_MAX_WOBBLE = 0.4
FX_MIN_GLIDE = 0.4
FX_NOTE_SALIENCE_DB = 6.0
CANDY_STANDIN_KINDS = ("snare_roll", "reverse_808", "shaker", "rim", "foley")


def _db_floor(p):
    p = np.asarray(p, dtype=np.float64)
    return np.where(p > 1e-19, 10 * np.log10(np.maximum(p, 1e-30)), -120.0)


def fx_features(x, sr, grid):
    """Per 16th: band levels, the noise part of the highs, the centroid and a
    third-tone sweep map (16ths x bins, dB)."""
    x = to_mono(x)
    frames = _frames_view(x, FX_N_FFT, FX_HOP)
    win = np.hanning(FX_N_FFT)
    fr = np.fft.rfftfreq(FX_N_FFT, 1.0 / sr)
    n_steps = grid.bars * 16
    nb = (FX_MIDI[1] - FX_MIDI[0]) * FX_RES
    with np.errstate(divide="ignore"):
        midi = 69 + 12 * np.log2(np.maximum(fr, 1e-9) / 440.0)
    sweep_bin = np.floor((midi - FX_MIDI[0]) * FX_RES).astype(int)
    in_map = (sweep_bin >= 0) & (sweep_bin < nb)
    lvl_sel = (fr >= 150) & (fr <= 16000)
    hi_sel = (fr >= 1000) & (fr <= 16000)
    sub_sel = (fr >= 20) & (fr <= 100)
    acc = {k: np.zeros(n_steps) for k in ("level", "hi", "noise", "sub", "cent")}
    sweep = np.zeros((n_steps, nb))
    count = np.zeros(n_steps)
    times = np.arange(len(frames)) * FX_HOP / float(sr)
    steps = np.floor(np.asarray(grid.steps_at(times), dtype=np.float64)).astype(int)
    hi_idx = np.nonzero(hi_sel)[0]
    for i in range(0, len(frames), 512):
        p = np.abs(np.fft.rfft(frames[i:i + 512] * win, axis=1)) ** 2
        st = steps[i:i + 512]
        ok = (st >= 0) & (st < n_steps)
        if not ok.any():
            continue
        p, st = p[ok], st[ok]
        hdb = 10 * np.log10(np.maximum(p[:, hi_idx], 1e-30))
        local = np.apply_along_axis(lambda r: np.convolve(r, np.ones(49) / 49.0, mode="same"), 1, hdb)
        peaks = hdb > local + 10
        noise = np.where(peaks, 0.0, p[:, hi_idx]).sum(axis=1)
        lv = p[:, lvl_sel].sum(axis=1)
        cent = (p[:, lvl_sel] * fr[lvl_sel]).sum(axis=1) / np.maximum(lv, 1e-30)
        sw = np.zeros((len(p), nb))
        np.add.at(sw.T, sweep_bin[in_map], p[:, in_map].T)
        np.add.at(acc["level"], st, lv)
        np.add.at(acc["hi"], st, p[:, hi_sel].sum(axis=1))
        np.add.at(acc["noise"], st, noise)
        np.add.at(acc["sub"], st, p[:, sub_sel].sum(axis=1))
        np.add.at(acc["cent"], st, cent)
        np.add.at(sweep, st, sw)
        np.add.at(count, st, 1)
    c = np.maximum(count, 1)
    return {"level_db": _db_floor(acc["level"] / c), "hi_db": _db_floor(acc["hi"] / c),
            "noise_db": _db_floor(acc["noise"] / c), "sub_db": _db_floor(acc["sub"] / c),
            "centroid_hz": acc["cent"] / c, "sweep": _db_floor(sweep / c[:, None])}


def ridge_map(S, t_half=16, f_half=18):
    from scipy.ndimage import median_filter
    S = np.asarray(S, dtype=np.float64)
    tm = median_filter(S, size=(2 * t_half + 1, 1), mode="nearest")
    fm = median_filter(S, size=(1, 2 * f_half + 1), mode="nearest")
    return np.clip(np.minimum(S - tm, S - fm), 0, 24)


def _ridge_hits(R):
    """Where the ridge (within +-1 bin) reaches FX_RIDGE_DB: steps x bins."""
    on = np.asarray(R) >= FX_RIDGE_DB
    h = on.copy()
    h[:, 1:] |= on[:, :-1]
    h[:, :-1] |= on[:, 1:]
    h[:, 0] = h[:, -1] = False  # a line at the map's edge is off the map
    return h


def _coverage(H, t0, n, b0s, slope_bins):
    """Share of n steps from t0 on which each straight line (one per b0) meets the ridge."""
    t = np.arange(n)
    b = np.round(np.asarray(b0s, dtype=np.float64)[:, None] + slope_bins * t[None, :]).astype(int)
    rows = t0 + t
    ok = (b >= 0) & (b < H.shape[1]) & (rows[None, :] < H.shape[0])
    hit = np.zeros(b.shape, dtype=bool)
    rr = np.broadcast_to(rows[None, :], b.shape)
    hit[ok] = H[rr[ok], b[ok]]
    return hit.mean(axis=1)


def find_sweeps(R, n=32, hop=8, slopes=FX_SWEEP_SLOPES, min_cov=0.8, min_lift=0.4, min_span=FX_MIN_SPAN):
    """Straight ridges of constant semitones per 16th: [{"t0", "t1", "b0", "b1", "coverage"}]."""
    R = np.asarray(R, dtype=np.float64)
    steps, nb = R.shape
    H = _ridge_hits(R)
    b0s = np.arange(nb)
    wins = []
    for w in range(0, max(1, steps - n + 1), hop):
        if not H[w:w + n].any():
            continue
        best, covs = None, []
        for sign in (1, -1):
            for sl in slopes:
                sb = sign * sl * FX_RES
                cov = _coverage(H, w, n, b0s, sb)
                covs.append(cov)
                k = int(np.argmax(cov))
                if best is None or cov[k] > best[0]:
                    best = (float(cov[k]), sign, sb, int(b0s[k]))
        if best and best[0] >= min_cov and best[0] - float(np.median(np.concatenate(covs))) >= min_lift:
            wins.append((w, best[1], best[2], best[3]))
    chains = []
    for w, sign, sb, b0 in wins:
        if chains:
            lw, lsign, lsb, lb0 = chains[-1][-1]
            if sign == lsign and w < lw + n and abs(lb0 + lsb * (w - lw) - b0) <= 2.5 * FX_RES:
                chains[-1].append((w, sign, sb, b0))
                continue
        chains.append([(w, sign, sb, b0)])
    out = []
    for c in chains:
        ts = np.concatenate([np.arange(w, w + n) for w, _, _, _ in c])
        bs = np.concatenate([b0 + sb * np.arange(n) for _, _, sb, b0 in c])
        slope, icpt = np.polyfit(ts, bs, 1)
        t0, t1 = int(ts.min()), int(ts.max())
        for direction in (-1, 1):
            gap, t = 0, (t0 if direction < 0 else t1) + direction
            while 0 <= t < steps and gap <= 4:
                if _coverage(H, t, 1, [icpt + slope * t], 0.0)[0] > 0:
                    gap = 0
                    if direction < 0:
                        t0 = t
                    else:
                        t1 = t
                else:
                    gap += 1
                t += direction
        b_start, b_end = icpt + slope * t0, icpt + slope * t1
        if abs(b_end - b_start) / FX_RES >= min_span and t1 - t0 + 1 >= n:
            cov = float(_coverage(H, t0, t1 - t0 + 1, [b_start], slope)[0])
            out.append({"t0": t0, "t1": t1, "b0": float(b_start), "b1": float(b_end), "coverage": cov})
    return out


def sweep_wobble(S, R, sw):
    """(semitones of wobble around a line, median move per step over the slope)."""
    pts = []
    slope = (sw["b1"] - sw["b0"]) / max(1, sw["t1"] - sw["t0"])
    for t in range(sw["t0"], sw["t1"] + 1):
        c = sw["b0"] + slope * (t - sw["t0"])
        lo, hi = int(max(0, math.floor(c - FX_RES))), int(min(S.shape[1] - 1, math.ceil(c + FX_RES)))
        if hi <= lo:
            continue
        k = lo + int(np.argmax(S[t, lo:hi + 1]))
        if R[t, k] >= FX_RIDGE_DB:
            pts.append((t, _parabolic(S[t], k) / FX_RES))
    if len(pts) < 4:
        return float("inf"), 0.0
    p = np.asarray(pts)
    co = np.polyfit(p[:, 0], p[:, 1], 1)
    wob = float(np.std(p[:, 1] - np.polyval(co, p[:, 0])))
    moves = np.abs(np.diff(p[:, 1])) / np.maximum(np.diff(p[:, 0]), 1)
    per = abs(co[0])
    return wob, float(np.median(moves) / per) if per > 0 else 0.0


def _rise_checks(y, need_db, rising=True):
    y = np.asarray(y, dtype=np.float64)
    if len(y) < 3 or np.ptp(y) == 0:
        return None
    t = np.arange(len(y))
    slope = np.polyfit(t, y, 1)[0]
    change = float(slope * (len(y) - 1))
    corr = float(np.corrcoef(t, y)[0, 1])
    d = np.diff(y) * (1 if rising else -1)
    total = abs(change)
    ok = ((change >= need_db if rising else change <= -need_db) and
          (corr >= 0.9 if rising else corr <= -0.9) and np.mean(d >= -1.0) >= 0.8 and
          (np.max(d) <= total / 2 if total > 0 else False))
    return change if ok else None


def _series(v, a, b, per):
    v = np.asarray(v[a:b], dtype=np.float64)
    k = len(v) // per
    if k < 2:
        return None
    return 10 * np.log10(np.mean(10 ** (v[:k * per].reshape(k, per) / 10.0), axis=1))


def _noisy(f, a, b):
    """The noise is at least half the hi band over steps a..b."""
    noise = np.mean(10 ** (np.asarray(f["noise_db"][a:b]) / 10))
    return bool(noise >= 0.5 * np.mean(10 ** (np.asarray(f["hi_db"][a:b]) / 10)))


def _noise_windows(f, boundaries, lengths, gaps, before, test):
    """Per boundary the longest window (before or after it) whose noise series
    passes `test`(a, b, L, series, p95) -> value or None: [(a, L, value)]."""
    noise = np.asarray(f["noise_db"])
    p95 = _percentile(noise, 95)
    nf = np.maximum(noise, p95 - 50)
    out = []
    for E in boundaries:
        best = None
        for g in gaps:
            for L in lengths:
                a, b = (E - g - L, E - g) if before else (E + g, E + g + L)
                if a < 0 or b > len(noise):
                    continue
                y = _series(nf, a, b, 2 if L == 16 else 4)
                val = test(a, b, L, y, p95) if y is not None else None
                if val is not None and (best is None or L > best[1]):
                    best = (a, L, val)
        if best:
            out.append(best)
    return out


def _centroid(f, a, b):
    return max(float(np.mean(f["centroid_hz"][a:b])), 1.0)


def noise_risers(f, boundaries, lengths=(16, 32, 64, 128), gaps=(0, 2, 4)):
    def test(a, b, L, y, p95):
        rise = _rise_checks(y, 9.0, True)
        if rise is None or y[-1] < p95 - 15 or not _noisy(f, b - 4, b):
            return None
        return rise
    out = []
    for a, L, rise in _noise_windows(f, boundaries, lengths, gaps, True, test):
        cent = _centroid(f, a + L - 4, a + L)
        kind = "reverse_cymbal" if L <= 32 and rise >= 12 and cent >= 4000 else "riser"
        out.append({"kind": kind, "t0": a, "len": L, "noise": True, "rise_db": _r(rise, 1),
                    "centroid_octaves": _r(math.log2(cent / _centroid(f, a, a + 4)), 2)})
    return out


def noise_downlifters(f, boundaries, lengths=(16, 32, 64), gaps=(0, 2)):
    def test(a, b, L, y, p95):
        fall = _rise_checks(y, 9.0, False)
        octs = math.log2(_centroid(f, b - 4, b) / _centroid(f, a, a + 4))
        if fall is None or octs > -1 or y[0] < p95 - 15 or not _noisy(f, a, a + 4):
            return None
        return fall, octs
    return [{"kind": "downlifter", "t0": a, "len": L, "noise": True, "rise_db": _r(v[0], 1),
             "centroid_octaves": _r(v[1], 2)}
            for a, L, v in _noise_windows(f, boundaries, lengths, gaps, False, test)]


def impacts(f, boundaries, max_beats=16):
    out = []
    for E in boundaries:
        if E - 5 < 0 or E + 8 > len(f["level_db"]):
            continue
        for kind, key in (("impact", "hi_db"), ("boom", "sub_db")):
            v = np.asarray(f[key], dtype=np.float64)
            p95 = _percentile(v, 95)
            before = 10 * math.log10(np.mean(10 ** (v[E - 5:E - 1] / 10)) + 1e-30)
            k = E + int(np.argmax(v[E:E + 2]))
            pk = v[k]
            if pk < before + 9 or pk < p95 - 3:
                continue
            if kind == "impact" and 10 ** ((f["noise_db"][k] - f["hi_db"][k]) / 10) < 0.4:
                continue
            if kind == "boom" and f["sub_db"][k] < f["level_db"][k] - 6:
                continue
            j, low = k, pk
            while j + 1 < min(len(v), k + 4 * max_beats) and v[j + 1] <= v[j] + 3 and v[j + 1] <= low + 3:
                j += 1
                low = min(low, v[j])
            if j - k >= 8 and pk - low >= 6:
                out.append({"kind": kind, "t0": k, "len": j - k + 1, "noise": kind == "impact",
                            "decay_db": _r(pk - low, 1)})
                break
    return out


def detect_fx(stems, sr, grid, sections):
    """FX events of the stems, in time order."""
    boundaries = [(s["start_bar"] - 1) * 16 for s in sections if s["start_bar"] > 1]
    found = []
    for name in sorted(stems):
        x = to_mono(stems[name])
        if name not in FX_SWEEP_STEMS and name not in FX_NOISE_STEMS and name not in FX_HIT_STEMS:
            continue
        f = fx_features(x, sr, grid)
        evs = []
        if name in FX_SWEEP_STEMS:
            R = ridge_map(f["sweep"])
            for sw in find_sweeps(R):
                wob, moves = sweep_wobble(f["sweep"], R, sw)
                if wob <= FX_MAX_WOBBLE and moves >= FX_MIN_GLIDE:
                    m0 = FX_MIDI[0] + sw["b0"] / FX_RES
                    m1 = FX_MIDI[0] + sw["b1"] / FX_RES
                    evs.append({"kind": "riser" if m1 > m0 else "downlifter", "t0": sw["t0"],
                                "len": sw["t1"] - sw["t0"] + 1, "noise": False, "from_midi": _r(m0, 1),
                                "to_midi": _r(m1, 1), "coverage": _r(sw["coverage"], 2), "wobble": _r(wob, 2)})
        if name in FX_NOISE_STEMS:
            evs += noise_risers(f, boundaries) + noise_downlifters(f, boundaries)
        if name in FX_HIT_STEMS:
            evs += impacts(f, boundaries)
        for e in evs:
            t0 = float(grid.time_of(e["t0"]))
            t1 = float(grid.time_of(e["t0"] + e["len"]))
            seg = _seg(x, sr, t0, t1)
            e.update({"stem": name, "level_db": _r(db(_rms(seg)), 1),
                      "peak_db": _r(db(float(np.max(np.abs(seg))) if len(seg) else 0.0), 1)})
            found.append(e)
    kept = []
    for e in sorted(found, key=lambda e: -e["level_db"]):
        if any(k["kind"] == e["kind"] and e["t0"] < k["t0"] + k["len"] and k["t0"] < e["t0"] + e["len"]
               for k in kept):
            continue
        kept.append(e)
    out = []
    for e in sorted(kept, key=lambda e: (e["t0"], e["kind"])):
        ev = {"kind": e["kind"], "stem": e["stem"], "start_bar": e["t0"] // 16 + 1, "start_step": e["t0"] % 16 + 1,
              "start_beat": _r(e["t0"] / 4.0, 3), "length_beats": _r(e["len"] / 4.0, 3),
              "bars": _r(e["len"] / 16.0, 2), "level_db": e["level_db"], "peak_db": e["peak_db"],
              "noise": bool(e["noise"])}
        if e["kind"] in ("riser", "reverse_cymbal"):
            end = e["t0"] + e["len"]
            into = [b for b in boundaries if end - 4 <= b <= end + 32]
            if into:
                ev["into_bar"] = into[0] // 16 + 1
        for k in ("from_midi", "to_midi", "coverage", "wobble", "rise_db", "centroid_octaves", "decay_db"):
            if k in e and e[k] is not None:
                ev[k] = e[k]
        out.append(ev)
    return out


def drop_fx_notes(raw, fx, x, sr, grid, stem, min_db=FX_NOTE_SALIENCE_DB):
    """Transcribed notes an FX caused are removed: (kept, removed)."""
    kept, removed = [], []
    for n in raw:
        t0, t1 = float(n["start"]), float(n["end"])
        dur = max(t1 - t0, 1e-6)
        drop = False
        for e in fx:
            e0 = float(grid.time_of(e["start_beat"] * 4))
            e1 = float(grid.time_of((e["start_beat"] + e["length_beats"]) * 4))
            inside = max(0.0, min(t1, e1) - max(t0, e0)) / dur
            if inside < 0.5:
                continue
            if e.get("stem") == stem and "from_midi" in e:
                mid = (max(t0, e0) + min(t1, e1)) / 2
                frac = (mid - e0) / max(e1 - e0, 1e-6)
                line = e["from_midi"] + (e["to_midi"] - e["from_midi"]) * frac
                if abs(n["midi"] - line) <= 1.5:
                    drop = True
                    break
            if note_salience(x, sr, t0, t1, n["midi"]) < min_db:
                drop = True
                break
        (removed if drop else kept).append(n)
    return kept, removed


def _svf_bandpass(x, sr, centres, q=0.7):
    """A Chamberlin state-variable band pass whose centre follows `centres`.
    q is the filter's damping term: with it and the centre held under
    0.18 x sr the recursion stays stable (2 sin(pi f / sr) < 2 - q)."""
    low = band = 0.0
    out = np.empty(len(x))
    damp = q
    for i in range(len(x)):
        f = 2 * math.sin(math.pi * min(centres[i], 0.18 * sr) / sr)
        low += f * band
        high = x[i] - low - damp * band
        band += f * high
        out[i] = band
    return out


def render_fx(ev, sr, bar_seconds, seed=0):
    """A simple stand-in for an FX or ear-candy event: mono float32."""
    rng = np.random.default_rng(seed)
    beats = ev.get("length_beats") or 4
    n = max(1, int(round(beats * bar_seconds / 4.0 * sr)))
    t = np.arange(n) / float(sr)
    frac = t / max(t[-1], 1e-9)
    kind = ev.get("kind", "riser")
    noise = bool(ev.get("noise"))
    if kind in ("riser", "downlifter") and not noise:
        m0 = ev.get("from_midi", 60 if kind == "riser" else 96)
        m1 = ev.get("to_midi", 96 if kind == "riser" else 60)
        f = 440.0 * 2 ** ((m0 + (m1 - m0) * frac - 69) / 12.0)
        ph = 2 * np.pi * np.cumsum(f) / sr
        y = np.sin(ph) + 0.3 * np.sin(2 * ph) + 0.15 * np.sin(3 * ph)
        g = 10 ** ((-18 + 18 * frac) / 20) if kind == "riser" else 10 ** ((-18 * frac) / 20)
        y = y * g
    elif kind in ("riser", "downlifter"):
        c = 400.0 * (9000.0 / 400.0) ** (frac if kind == "riser" else 1 - frac)
        y = _svf_bandpass(rng.standard_normal(n), sr, c)
        y *= 10 ** ((-24 + 24 * frac) / 20) if kind == "riser" else 10 ** ((-24 * frac) / 20)
    elif kind == "reverse_cymbal":
        y = np.diff(np.concatenate([[0.0], rng.standard_normal(n)])) * np.exp(5 * (frac - 1))
    elif kind == "impact":
        sub = np.sin(2 * np.pi * np.cumsum(80 - 40 * frac) / sr)
        y = (0.5 * rng.standard_normal(n) + sub) * np.exp(-t / 0.4)
    elif kind == "boom":
        y = np.sin(2 * np.pi * np.cumsum(77 - 45 * frac) / sr) * np.exp(-t / 0.6)
    elif kind == "snare_roll":
        y = np.zeros(n)
        beat = bar_seconds / 4.0
        pos = 0.0
        hit = (rng.standard_normal(int(0.08 * sr)) + np.sin(2 * np.pi * 200 * np.arange(int(0.08 * sr)) / sr)) * \
            np.exp(-np.arange(int(0.08 * sr)) / (0.02 * sr))
        total = beats * beat
        while pos < total:
            r = pos / total
            _place_into(y, hit * (0.25 + 0.75 * r), pos, sr)
            pos += beat / (2 if r < 0.5 else 4 if r < 0.8 else 8)
    elif kind == "reverse_808":
        m = ev.get("midi", 36)
        y = np.tanh(2 * np.sin(2 * np.pi * 440.0 * 2 ** ((m - 69) / 12.0) * t)) * np.exp(-t / 0.5)
        y = y[::-1].copy()
    elif kind == "shaker":
        y = highpass(rng.standard_normal(n), sr, min(5000.0, sr / 4.0)) * \
            (0.5 + 0.5 * np.abs(np.sin(np.pi * t * 8 / bar_seconds)))
    elif kind == "rim":
        m = min(n, int(0.1 * sr))
        y = np.zeros(n)
        tt = t[:m]
        y[:m] = (np.sin(2 * np.pi * 1700 * tt) + 0.6 * np.sin(2 * np.pi * 450 * tt)) * np.exp(-tt / 0.015)
        y[:min(m, 30)] += rng.standard_normal(min(m, 30))
    else:  # foley: one short hit
        m = min(n, int(0.25 * sr))
        y = np.zeros(n)
        y[:m] = rng.standard_normal(m) * np.exp(-t[:m] / 0.05)
    fo = min(n, int(0.004 * sr))
    if fo > 1:
        y[-fo:] *= np.linspace(1, 0, fo)
        if kind in ("impact", "boom"):
            y[:fo] *= np.linspace(0, 1, fo)
    r = _rms(y)
    if r > 0:
        y = y * (10 ** ((ev.get("level_db") if ev.get("level_db") is not None else -20.0) / 20.0) / r)
    p = float(np.max(np.abs(y))) if len(y) else 0.0
    if p > 0.98:
        y = y * (0.98 / p)
    return y.astype(np.float32)


def _place_into(y, sound, t, sr):
    i = int(round(t * sr))
    if i >= len(y):
        return
    m = min(len(sound), len(y) - i)
    y[i:i + m] += sound[:m]


def fx_text(fx):
    """The build line of the FX, or None without any."""
    if not fx:
        return None
    items = []
    for e in fx[:8]:
        s = "bar %d %s%s %s bars" % (e["start_bar"], e["kind"].replace("_", " "), " (noise)" if e.get("noise") else "",
                                     _num(e["bars"]))
        if e.get("into_bar"):
            s += " into bar %d" % e["into_bar"]
        s += " (%s, %s dB)" % (e["stem"], e["level_db"])
        items.append(s)
    return ("FX (recipe fx; the notes they caused are out of the transcription): " + "; ".join(items) +
            ". Place riser, impact, downlifter or reverse crash samples (fl_find_samples text=riser) with a riser's "
            "peak on its boundary, or cut them from the stem.")


