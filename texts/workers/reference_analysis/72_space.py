# ---------------------------------------------------------------------------
# Space: stereo image, reverb and delay per part
# ---------------------------------------------------------------------------
SPACE_BANDS = ((20.0, 150.0), (150.0, 1000.0), (1000.0, 5000.0), (5000.0, 20000.0))
DECAY_BANDS = ((250.0, 1000.0), (1000.0, 4000.0))
DELAY_BEATS = {"1/16": 0.25, "1/8": 0.5, "3/16": 0.75, "1/4": 1.0, "3/8": 1.5, "1/2": 2.0}
ECHO_MIN_HITS = 8
ECHO_SCORE = 0.35


def as_stereo(x):
    """frames x 2: mono to both sides, channels x frames transposed, the first two channels."""
    a = np.asarray(x, dtype=np.float64)
    if a.ndim == 1:
        return np.stack([a, a], axis=1)
    if a.shape[0] <= 8 and a.shape[0] < a.shape[1]:
        a = a.T
    if a.shape[1] == 1:
        return np.repeat(a, 2, axis=1)
    return a[:, :2]


def channel_lag(x, sr, max_ms=2.0, seconds=30.0, gain=1.3):
    """The right channel's lag behind the left (samples), 0 when none stands out."""
    s = as_stereo(x)
    n = min(len(s), int(seconds * sr))
    a = max(0, (len(s) - n) // 2)
    left, right = s[a:a + n, 0], s[a:a + n, 1]
    m = int(round(max_ms * sr / 1000.0))
    if n <= 2 * m + 1 or not np.any(left) or not np.any(right):
        return 0
    c = {lag: float(np.dot(left[m:n - m], right[m + lag:n - m + lag])) for lag in range(-m, m + 1)}
    best = max(sorted(c), key=lambda k: c[k])
    if best > 0 and c[best] > gain * c[0] and c[0] >= 0:
        return int(best)
    return 0


def stereo_image(x, sr, n_fft=4096, max_frames=3000, active_db=30.0, bands=SPACE_BANDS):
    s = as_stereo(x)
    lag = channel_lag(s, sr)
    if lag:
        s = np.stack([s[:-lag, 0], s[lag:, 1]], axis=1)
    starts = np.arange(0, max(1, len(s) - n_fft + 1), n_fft)
    if len(starts) > max_frames:
        starts = starts[np.linspace(0, len(starts) - 1, max_frames).astype(int)]
    win = np.hanning(n_fft)
    fr = np.fft.rfftfreq(n_fft, 1.0 / sr)
    energy = np.array([float(np.sum(s[a:a + n_fft] ** 2)) for a in starts])
    ok = energy >= _percentile(energy, 95) * 10 ** (-active_db / 10) if len(energy) else energy
    sums = np.zeros((len(bands), 5))
    use = starts[ok] if len(starts) else starts
    for i in range(0, len(use), 256):
        blk = np.array([np.pad(s[a:a + n_fft], ((0, max(0, n_fft - len(s[a:a + n_fft]))), (0, 0))) for a in use[i:i + 256]])
        if not len(blk):
            continue
        L = np.fft.rfft(blk[:, :, 0] * win, axis=1)
        R = np.fft.rfft(blk[:, :, 1] * win, axis=1)
        M, S = (L + R) / 2, (L - R) / 2
        for k, (lo, hi) in enumerate(bands):
            sel = (fr >= lo) & (fr < hi)
            sums[k] += [np.sum(np.abs(L[:, sel]) ** 2), np.sum(np.abs(R[:, sel]) ** 2),
                        np.sum(np.real(L[:, sel] * np.conj(R[:, sel]))), np.sum(np.abs(M[:, sel]) ** 2),
                        np.sum(np.abs(S[:, sel]) ** 2)]

    def image(v):
        ll, rr, lr, mm, ss_ = v
        side = -120.0 if ss_ <= 1e-12 * mm or mm <= 0 else 10 * math.log10(ss_ / mm)
        corr = 1.0 if ll <= 0 or rr <= 0 else lr / math.sqrt(ll * rr)
        return side, (ss_ / (mm + ss_) if mm + ss_ > 0 else 0.0), corr, ll, rr
    side, width, corr, ll, rr = image(sums.sum(axis=0))
    pan = math.atan2(math.sqrt(rr), math.sqrt(ll)) / (math.pi / 4) - 1 if ll + rr > 0 else 0.0
    band_rows = []
    for (lo, hi), v in zip(bands, sums):
        b_side, _, b_corr, _, _ = image(v)
        band_rows.append({"lo": lo, "hi": hi, "side_db": _r(b_side, 1), "correlation": _r(b_corr, 3)})
    above = image(sums[1:].sum(axis=0))[0]
    low_mono = band_rows[0]["side_db"] < -15 if band_rows else True
    return {"pan": _r(pan, 3), "side_db": _r(side, 1), "width": _r(width, 3), "correlation": _r(corr, 3),
            "bands": band_rows, "low_mono": bool(low_mono), "channel_lag_ms": _r(lag * 1000.0 / sr, 2),
            "side_db_above_150": _r(above, 1)}


def _band_levels_db(x, sr, bands, n_fft=1024, hop=256, smooth=1):
    mag = stft_mag(x, n_fft, hop).astype(np.float64) ** 2
    fr = np.fft.rfftfreq(n_fft, 1.0 / sr)
    out = []
    for lo, hi in bands:
        p = mag[:, (fr >= lo) & (fr < hi)].sum(axis=1)
        out.append(_moving_average(10 * np.log10(np.maximum(p, 1e-20)), smooth))
    return out, sr / float(hop)


def decay_time(x, sr, bands=DECAY_BANDS, min_gap=0.2, range_db=45.0, direct_db=8.0, fit_db=12.0):
    """A blind reverb decay from free decays of band levels."""
    x = to_mono(x)
    levels, fps = _band_levels_db(x, sr, bands, smooth=5)
    env, efps = onset_envelope(x, sr, hop=256, n_fft=1024, fmin=250.0)
    ons, _ = pick_onsets(env, efps, rel=0.2, wait=0.05)
    slopes, tails = [], []
    for lv in levels:
        top = lv.max() if len(lv) else -200
        ref = _percentile(lv[lv >= top - 80], 95) if len(lv) else -200
        floor = ref - range_db
        for i, t in enumerate(ons):
            nxt = ons[i + 1] if i + 1 < len(ons) else len(x) / sr
            if nxt - t < min_gap:
                continue
            a = int(round(t * fps))
            b = min(len(lv), int(round(nxt * fps)))
            if b - a < 8:
                continue
            pk_i = a + int(np.argmax(lv[a:min(b, a + int(0.06 * fps) + 1)]))
            pk = lv[pk_i]
            if pk < ref - 30:
                continue
            ti = pk_i + int(round(0.12 * fps))
            if ti < b:
                tails.append(float(lv[ti] - pk))
            j = pk_i
            while j < b and lv[j] > pk - direct_db:
                j += 1
            k, low = j, lv[j] if j < b else pk
            while k < b and lv[k] > floor and lv[k] < low + 3 and lv[k] > pk - direct_db - fit_db:
                low = min(low, lv[k])
                k += 1
            if k - j >= 6 and lv[j] - lv[k - 1] >= 4:
                sl = float(np.polyfit(np.arange(k - j) / fps, lv[j:k], 1)[0])
                if sl < -1:
                    slopes.append(sl)
    out = {"decay_s": None, "tail_db": _r(np.median(tails), 1) if tails else None, "runs": len(slopes)}
    if len(slopes) >= 5:
        s = np.sort(slopes)[len(slopes) // 2:]  # the slower half
        out["decay_s"] = _r(min(12.0, -60.0 / float(np.median(s))), 2)
    return out


def wet_level(stem, dry):
    s, d = to_mono(stem), to_mono(dry)
    n = min(len(s), len(d))
    if not n:
        return None
    dm = float(np.mean(d[:n] ** 2))
    wm = float(np.mean((s[:n] - d[:n]) ** 2))
    if dm <= 0 or wm <= 0:
        return None
    return _r(10 * math.log10(wm / dm), 1)


def echo_profile(x, sr, bpm, lags=DELAY_BEATS, hop=256, weaker=3.0, rise=3.0, dry=None):
    """A beat-synced delay: {"delay", "scores", "feedback"}."""
    x = to_mono(x)
    src = to_mono(dry) if dry is not None else x
    tgt = x - src[:len(x)] if dry is not None else x
    (ls,), fps = _band_levels_db(src, sr, ((300.0, 8000.0),), 1024, hop)
    (lt,), _ = _band_levels_db(tgt, sr, ((300.0, 8000.0),), 1024, hop)
    ls = np.maximum(ls, _percentile(ls, 95) - 50)
    lt = np.maximum(lt, _percentile(lt, 95) - 50)
    env, efps = onset_envelope(src, sr, hop=hop, n_fft=1024, fmin=300.0, fmax=8000.0)
    ons, _ = pick_onsets(env, efps, rel=0.3, wait=0.08)
    p95 = _percentile(ls, 95)
    hits = []
    for t in ons:
        f = int(round(t * fps))
        pk = float(ls[f:f + 5].max()) if f < len(ls) else -200
        if pk >= p95 - 25:
            hits.append((f, pk))
    beat = 60.0 / bpm

    def share(lag_s):
        L = int(round(lag_s * fps))
        tried = good = 0
        firsts = []
        for f, pk in hits:
            if f + L + 4 >= len(lt) or L < 2:
                continue
            c = float(lt[f + L - 1:f + L + 4].max())
            dip = float(lt[f + int(0.55 * L):f + L].min()) if L > 1 else c
            pre = float(lt[max(0, f + L - 3):f + L - 1].max()) if L > 2 else dip
            if c < pre + 1:
                c = dip
            if dry is None and abs(c - pk) <= weaker:
                continue
            tried += 1
            if c - dip >= rise and c >= pk - 30:
                good += 1
                firsts.append((pk, c))
        return (good / tried if tried >= ECHO_MIN_HITS else 0.0), firsts
    scores = {}
    for name, b in lags.items():
        s1, _ = share(b * beat)
        s2, _ = share(2 * b * beat)
        side = max(share(0.86 * b * beat)[0], share(1.14 * b * beat)[0])
        scores[name] = _r(max(0.0, min(s1, s2) - side), 3)
    best = max(sorted(scores), key=lambda k: (scores[k], -lags[k])) if scores else None
    if len(hits) < ECHO_MIN_HITS or best is None or scores[best] < ECHO_SCORE:
        return {"delay": None, "scores": scores, "feedback": None}
    L = int(round(lags[best] * beat * fps))
    med = float(np.median([pk for _, pk in hits]))
    e1, e2 = [], []
    for f, pk in hits:
        if pk >= med and f + 2 * L + 4 < len(lt):
            e1.append(float(lt[f + L - 1:f + L + 4].max()))
            e2.append(float(lt[f + 2 * L - 1:f + 2 * L + 4].max()))
    fb = float(np.clip(10 ** ((np.median(e2) - np.median(e1)) / 20.0), 0, 0.9)) if e1 else None
    return {"delay": best, "scores": scores, "feedback": _r(fb, 2) if fb is not None else None}


def _width_name(side):
    return "mono" if side < -20 else "narrow" if side < -12 else "normal" if side < -5 else "wide"


def space_part(x, sr, bpm, dry=None, echoes=True):
    img = stereo_image(x, sr)
    dec = decay_time(x, sr)
    wet = wet_level(x, dry) if dry is not None else None
    if wet is not None:
        wetness = float(np.clip((wet + 30) / 24.0, 0, 1))
    elif dec["decay_s"] is not None:
        wetness = float(np.clip((dec["decay_s"] - 0.5) / 2.0, 0, 1)) * min(1.0, dec["runs"] / 20.0)
        if dec["tail_db"] is not None and dec["tail_db"] < -30:
            wetness /= 2
    else:
        wetness = 0.0
    echo = echo_profile(x, sr, bpm, dry=dry) if echoes else {"delay": None, "scores": {}, "feedback": None}
    best = max(echo["scores"].values()) if echo["scores"] else 0.0
    return {"pan": img["pan"], "side_db": img["side_db"], "side_db_above_150": img["side_db_above_150"],
            "width": _width_name(img["side_db_above_150"]), "width_ratio": img["width"],
            "correlation": img["correlation"], "low_mono": img["low_mono"], "channel_lag_ms": img["channel_lag_ms"],
            "bands": img["bands"], "decay_s": dec["decay_s"], "tail_db": dec["tail_db"], "decay_runs": dec["runs"],
            "wet_db": wet, "wetness": _r(wetness, 2), "delay": echo["delay"], "delay_scores": echo["scores"],
            "delay_feedback": echo["feedback"], "reverb_send": _r(wetness, 2),
            "delay_send": _r(min(1.0, 0.25 + best), 2) if echo["delay"] else 0.0}


def space_profile(parts, sr, bpm, dry=None):
    """Every part's space and the song's reverb and delay. parts (and dry)
    may hold loaders, called one at a time, instead of arrays."""
    dry = dry or {}
    out = {}
    for name in sorted(parts):
        try:
            x = parts[name]() if callable(parts[name]) else parts[name]
            d = dry.get(name)
            d = d() if callable(d) else d
            out[name] = space_part(x, sr, bpm, d, echoes=name not in DRUM_PARTS and name != "drums")
        except Exception as e:  # noqa: BLE001 - one part's failure leaves the others
            out[name] = {"error": _err(e)}
    good = [p for p in out.values() if "error" not in p]
    wet = [p["decay_s"] for p in good if p["decay_s"] is not None and p["wetness"] >= 0.2]
    decs = wet or [p["decay_s"] for p in good if p["decay_s"] is not None]
    decay = float(np.clip(np.median(decs), 0.3, 6.0)) if decs else 1.5
    times = [p["delay"] for p in good if p["delay"]]
    delay = {"time": None}
    if times:
        vals, cnt = np.unique(times, return_counts=True)
        t = str(vals[int(np.argmax(cnt))])
        fbs = [p["delay_feedback"] for p in good if p["delay"] == t and p["delay_feedback"] is not None]
        delay = {"time": t, "feedback": _r(np.median(fbs), 2) if fbs else 0.3, "parts": int(cnt.max())}
    return {"parts": out, "reverb": {"decay_s": _r(decay, 2)}, "delay": delay}


def section_space(x, sr, sections, grid, dry=None, max_seconds=30.0):
    s = as_stereo(x)
    out = []
    for sec in sections:
        t0 = float(grid.bar_time(sec["start_bar"] - 1))
        t1 = float(grid.bar_time(sec["start_bar"] - 1 + sec["bars"]))
        mid = (t0 + t1) / 2
        half = min(max_seconds, t1 - t0) / 2
        a, b = int(round((mid - half) * sr)), int(round((mid + half) * sr))
        a, b = max(0, a), min(len(s), b)
        if b - a < sr // 2 or not np.any(s[a:b]):
            continue
        img = stereo_image(s[a:b], sr)
        row = {"start_bar": sec["start_bar"], "bars": sec["bars"], "side_db": img["side_db_above_150"],
               "width": img["width"]}
        if dry is not None:
            d = to_mono(dry)[a:b]
            row["wet_db"] = wet_level(s[a:b].mean(axis=1), d)
        out.append(row)
    return out


