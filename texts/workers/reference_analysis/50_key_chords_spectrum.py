# ---------------------------------------------------------------------------
# Key, chords, spectrum and bar levels
# ---------------------------------------------------------------------------
MAJOR_PROFILE = (6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88)
MINOR_PROFILE = (6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17)
BANDS = (("sub", 20, 45), ("low", 45, 110), ("bass", 60, 250), ("low_mid", 250, 500),
         ("mid", 500, 2000), ("high_mid", 2000, 6000), ("high", 6000, 20000))


def chroma(x, sr, n_fft=8192, hop=4096, fmin=55.0, fmax=2000.0):
    """12-bin chroma per frame (power summed per pitch class)."""
    mag = stft_mag(to_mono(x), n_fft, hop)
    fr = np.fft.rfftfreq(n_fft, 1.0 / sr)
    sel = np.nonzero((fr >= fmin) & (fr <= fmax))[0]
    pc = (np.round(12 * np.log2(fr[sel] / 440.0)).astype(int) + 9) % 12
    out = np.zeros((len(mag), 12))
    p = mag[:, sel].astype(np.float64) ** 2
    for c in range(12):
        out[:, c] = p[:, pc == c].sum(axis=1)
    return out


def _key_scores(v):
    v = np.asarray(v, dtype=np.float64)
    out = np.zeros(24)
    if not np.any(v) or np.ptp(v) == 0:
        return out
    for mode, prof in enumerate((MAJOR_PROFILE, MINOR_PROFILE)):
        for t in range(12):
            out[12 * mode + t] = float(np.corrcoef(v, np.roll(prof, t))[0, 1])
    return out


def detect_key(chroma_sum):
    """(tonic, mode, confidence) by the Krumhansl-Kessler profiles."""
    sc = _key_scores(chroma_sum)
    if not np.any(sc):
        return None, None, 0.0
    i = int(np.argmax(sc))
    return NOTE_NAMES[i % 12], ("major" if i < 12 else "minor"), _r(sc[i], 3)


def chords_per_bar(frames, frame_s, grid):
    """One triad per bar ("C", "Am", ...) or "-" for a silent bar."""
    frames = np.asarray(frames, dtype=np.float64)
    tmpl = []
    for q in (0, 1):
        for r in range(12):
            v = np.zeros(12)
            for iv in ((0, 4, 7) if q == 0 else (0, 3, 7)):
                v[(r + iv) % 12] = 1
            tmpl.append(v / np.linalg.norm(v))
    tmpl = np.array(tmpl)
    totals = frames.sum(axis=1) if len(frames) else np.zeros(0)
    ref = _percentile(totals, 90)
    out = []
    for b in range(grid.bars):
        a = int(float(grid.bar_time(b)) / frame_s)
        e = max(a + 1, int(float(grid.bar_time(b + 1)) / frame_s))
        seg = frames[max(0, a):max(0, e)]
        if not len(seg) or seg.sum(axis=1).mean() < 0.02 * ref or ref <= 0:
            out.append("-")
            continue
        v = seg.sum(axis=0)
        v = v / (np.linalg.norm(v) or 1.0)
        i = int(np.argmax(tmpl @ v))
        out.append(NOTE_NAMES[i % 12] + ("m" if i >= 12 else ""))
    return out


def span_spectrum(x, sr, n_fft=4096, slope=4.5):
    """Average power spectrum in dB (full-scale sine = 0 dB) tilted by slope dB/oct."""
    mag = stft_mag(to_mono(x), n_fft, n_fft // 2).astype(np.float64)
    win_sum = np.hanning(n_fft).sum()
    p = np.mean((mag / (win_sum / 2)) ** 2, axis=0) if len(mag) else np.zeros(n_fft // 2 + 1)
    fr = np.fft.rfftfreq(n_fft, 1.0 / sr)
    lv = 10 * np.log10(np.maximum(p, 1e-24)) + slope * np.log2(np.maximum(fr, 1.0) / 1000.0)
    return fr, lv


def band_levels(freqs, level):
    out = {}
    for name, lo, hi in BANDS:
        sel = (freqs >= lo) & (freqs < hi)
        if sel.any():
            v = level[sel]
            out[name] = {"span_max_db": _r(v.max(), 1),
                         "mean_db": _r(10 * math.log10(float(np.mean(10 ** (v / 10)))), 1)}
    sel = (freqs >= 40) & (freqs <= 16000)
    tilt = 0.0
    if sel.sum() > 4:
        tilt = float(np.polyfit(np.log2(freqs[sel] / 1000.0), level[sel], 1)[0])
    out["tilt_db_per_oct"] = _r(tilt, 2)
    return out


def bar_levels(x, sr, grid):
    x = to_mono(x)
    out = []
    for b in range(grid.bars):
        seg = _seg(x, sr, float(grid.bar_time(b)), float(grid.bar_time(b + 1)))
        out.append(_r(db(_rms(seg)) if len(seg) else -120.0, 1))
    return out


def hz_to_mel(f):
    return 2595.0 * np.log10(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def mel_to_hz(m):
    return 700.0 * (10 ** (np.asarray(m, dtype=np.float64) / 2595.0) - 1.0)


def mel_filterbank(sr, n_fft, n_mels=40, fmin=30.0, fmax=None):
    """Triangular filters between mel points evenly spaced from fmin to fmax;
    a filter narrower than a bin becomes its nearest bin."""
    fmax = min(fmax or sr / 2.0, sr / 2.0)
    fr = np.fft.rfftfreq(n_fft, 1.0 / sr)
    pts = mel_to_hz(np.linspace(hz_to_mel(fmin), hz_to_mel(fmax), n_mels + 2))
    fb = np.zeros((n_mels, len(fr)))
    for i in range(n_mels):
        lo, c, hi = pts[i], pts[i + 1], pts[i + 2]
        up = (fr - lo) / max(c - lo, 1e-9)
        down = (hi - fr) / max(hi - c, 1e-9)
        fb[i] = np.maximum(0.0, np.minimum(up, down))
        if not fb[i].any():
            fb[i, int(np.argmin(np.abs(fr - c)))] = 1.0
    return fb


def log_mel(x, sr, n_fft=2048, hop=1024, n_mels=40, fmin=30.0, fmax=16000.0):
    """log10(1e-8 + mel power) per frame: (frames x mels, frames per second)."""
    mag = stft_mag(to_mono(x), n_fft, hop)
    fb = mel_filterbank(sr, n_fft, n_mels, fmin, fmax)
    out = np.empty((len(mag), n_mels))
    for i in range(0, len(mag), 2048):
        p = mag[i:i + 2048].astype(np.float64) ** 2
        out[i:i + 2048] = np.log10(1e-8 + p @ fb.T)
    return out, sr / float(hop)


def mfcc(logmel, n=13):
    """DCT-II (unscaled) of the log-mel bands."""
    lm = np.asarray(logmel, dtype=np.float64)
    m = lm.shape[1]
    k = np.arange(n)[:, None]
    basis = np.cos(np.pi * k * (np.arange(m)[None, :] + 0.5) / m)
    return lm @ basis.T


def per_bar(frames, fps, grid):
    """Mean of each bar's frames (at least one); zeros past the frames."""
    frames = np.asarray(frames, dtype=np.float64)
    width = frames.shape[1] if frames.ndim == 2 else 1
    out = np.zeros((grid.bars, width))
    for b in range(grid.bars):
        a = int(round(float(grid.bar_time(b)) * fps))
        e = max(a + 1, int(round(float(grid.bar_time(b + 1)) * fps)))
        a = max(0, a)
        if a < len(frames):
            out[b] = frames[a:max(a + 1, min(e, len(frames)))].reshape(-1, width).mean(axis=0)
    return out


def _key_label(i):
    return NOTE_NAMES[i % 12] + (" major" if i < 12 else " minor")


def key_timeline(chroma_bars, key, min_bars=8, margin=0.1, switch=4.0, window=2):
    """Key changes along the song: [{"start_bar", "bars", "key", "tonic", "mode", "confidence"}]."""
    cb = np.asarray(chroma_bars, dtype=np.float64)
    n = len(cb)
    if not n:
        return []
    tot = cb.sum(axis=1)
    sounding = tot > 0.02 * _percentile(tot, 90)
    emis = np.zeros((n, 24))
    for b in range(n):
        sel = [k for k in range(max(0, b - window), min(n, b + window + 1)) if sounding[k]]
        if sel:
            emis[b] = _key_scores(cb[sel].sum(axis=0))
    # Viterbi: a change costs `switch`, staying wins ties
    score = emis[0].copy()
    back = np.zeros((n, 24), dtype=int)
    for b in range(1, n):
        best_prev = int(np.argmax(score))
        stay = score
        move = score[best_prev] - switch
        back[b] = np.where(stay >= move, np.arange(24), best_prev)
        score = np.maximum(stay, move) + emis[b]
    path = [int(np.argmax(score))]
    for b in range(n - 1, 0, -1):
        path.append(int(back[b][path[-1]]))
    path = path[::-1]

    def fit(k, a, e):
        sel = [i for i in range(a, e) if sounding[i]]
        return float(_key_scores(cb[sel].sum(axis=0))[k]) if sel else 0.0

    runs = []
    for b, k in enumerate(path):
        if runs and runs[-1][2] == k:
            runs[-1][1] = b + 1
        else:
            runs.append([b, b + 1, k])
    changed = True
    while changed and len(runs) > 1:
        changed = False
        short = [i for i, r in enumerate(runs) if r[1] - r[0] < min_bars]
        if short:
            i = min(short, key=lambda j: (runs[j][1] - runs[j][0], j))
            nb = [j for j in (i - 1, i + 1) if 0 <= j < len(runs)]
            j = max(nb, key=lambda j: fit(runs[j][2], runs[i][0], runs[i][1]))
            a, e = min(runs[i][0], runs[j][0]), max(runs[i][1], runs[j][1])
            runs[min(i, j):max(i, j) + 1] = [[a, e, runs[j][2]]]
            changed = True
            continue
        for i in range(len(runs) - 1):
            ka, kb = runs[i][2], runs[i + 1][2]
            rel = (ka < 12 <= kb and (ka + 9) % 12 == kb - 12) or (kb < 12 <= ka and (kb + 9) % 12 == ka - 12)
            a0, a1, b1 = runs[i][0], runs[i][1], runs[i + 1][1]
            own_a = fit(ka, a0, a1) - fit(kb, a0, a1)
            own_b = fit(kb, a1, b1) - fit(ka, a1, b1)
            if ka == kb or rel or (own_a < margin and own_b < margin):
                k = ka if fit(ka, a0, b1) >= fit(kb, a0, b1) else kb
                runs[i:i + 2] = [[a0, b1, k]]
                changed = True
                break
    if len(runs) == 1:
        tonic, mode = key if key else (None, None)
        if tonic is not None:
            runs[0][2] = NOTE_NAMES.index(tonic) + (0 if mode == "major" else 12)
    for i in range(1, len(runs)):
        ka, kb = runs[i - 1][2], runs[i][2]
        c = runs[i][0]
        best, bc = -np.inf, c
        for cand in range(max(runs[i - 1][0] + 1, c - 2), min(runs[i][1] - 1, c + 2) + 1):
            v = sum(fit(ka, b, b + 1) for b in range(runs[i - 1][0], cand)) + \
                sum(fit(kb, b, b + 1) for b in range(cand, runs[i][1]))
            if v > best or (v == best and abs(cand - c) < abs(bc - c)):
                best, bc = v, cand
        runs[i - 1][1] = runs[i][0] = bc
    out = []
    for a, e, k in runs:
        out.append({"start_bar": a + 1, "bars": e - a, "key": _key_label(k), "tonic": NOTE_NAMES[k % 12],
                    "mode": "major" if k < 12 else "minor", "confidence": _r(fit(k, a, e), 3)})
    return out


def key_at(timeline, bar):
    for e in timeline or []:
        if e["start_bar"] <= bar < e["start_bar"] + e["bars"]:
            return e["key"]
    return None


def sections(mix_db, stem_db, phrase=4):
    """A simple energy map of the song in phrases."""
    bars = len(mix_db)
    if not bars:
        return []
    active = {}
    top = max(_percentile(v, 95, -120.0) for v in list(stem_db.values()) + [mix_db])
    for s, v in stem_db.items():
        p95 = _percentile(v, 95, -120.0)
        if p95 >= top - 30:
            thr = max(p95 - 20, -60)
            active[s] = [lv > thr for lv in v]
    blocks = []
    for a in range(0, bars, phrase):
        b = min(bars, a + phrase)
        playing = sorted(s for s, act in active.items() if sum(act[a:b]) > (b - a) / 2)
        lv = float(np.mean(mix_db[a:b]))
        if blocks and blocks[-1]["stems"] == playing and abs(lv - blocks[-1]["_mean"]) <= 3:
            bl = blocks[-1]
            bl["bars"] += b - a
            bl["_mean"] = float(np.mean(mix_db[bl["start_bar"] - 1:b]))
            continue
        blocks.append({"start_bar": a + 1, "bars": b - a, "stems": playing, "_mean": lv})
    lvls = [bl["_mean"] for bl in blocks]
    lo, hi = min(lvls), max(lvls)
    for i, bl in enumerate(blocks):
        e = 1.0 if hi - lo <= 1.5 else (bl["_mean"] - lo) / (hi - lo)
        bl["level_db"] = _r(bl.pop("_mean"), 1)
        bl["energy"] = _r(e, 2)
    for i, bl in enumerate(blocks):
        e = bl["energy"]
        if e >= 0.75:
            role = "drop / chorus"
        elif i == 0:
            role = "intro"
        elif i == len(blocks) - 1:
            role = "outro"
        elif i + 1 < len(blocks) and blocks[i + 1]["level_db"] > bl["level_db"] + 2:
            role = "build"
        else:
            role = "break / verse"
        bl["role"] = role
    return [{k: bl[k] for k in ("start_bar", "bars", "level_db", "energy", "stems", "role")} for bl in blocks]


