# ---------------------------------------------------------------------------
# The vocal mix measurement
# ---------------------------------------------------------------------------
VOCAL_FRAME_S = 0.05
VOCAL_ACTIVE_DB = 30.0
VOCAL_F0_RANGE = (70.0, 1000.0)
VOCAL_HP_RANGE = (60.0, 250.0)
VOCAL_HP_FACTOR = 0.75
HARSH_BAND = (5000.0, 9000.0)
PRESENCE_BAND = (1000.0, 4000.0)
VOCAL_RES_RANGE = (200.0, 5000.0)
VOCAL_RES_MIN_DB = 3.0
VOCAL_RES_MAX = 3
VOCAL_TONE_MIN_DB = 1.5
VOCAL_TONE_MAX_DB = 4.0
VOCAL_TARGET_RANGE_DB = {"lead": 6.0, "backing": 5.0}
VOCAL_DUCK_MAX_DB = 4.0
VOCAL_DUCK_CLEAR_DB = 3.0
VOCAL_HARMONICS = 6
THIRD_OCTAVES = tuple(round(1000.0 * 2 ** (k / 3.0), 1) for k in range(-21, 15))


def _third_octaves(sr):
    """The third-octave centres the audio can hold: those under its Nyquist frequency."""
    return [f for f in THIRD_OCTAVES if f < sr / 2.0]


def third_octave_levels(power, freqs, centres):
    """dB per third-octave band of a power spectrum."""
    out = []
    for c in centres:
        sel = (freqs >= c / 2 ** (1 / 6.0)) & (freqs < c * 2 ** (1 / 6.0))
        out.append(10 * math.log10(max(float(power[sel].sum()), 1e-30)) if sel.any() else -300.0)
    return np.asarray(out)


def _sung_frames(x, sr):
    n = max(1, int(round(VOCAL_FRAME_S * sr)))
    k = len(x) // n
    if not k:
        return np.zeros(0), np.zeros(0, dtype=bool), 1.0 / VOCAL_FRAME_S
    lv = 10 * np.log10(np.maximum(np.mean(x[:k * n].reshape(k, n) ** 2, axis=1), 1e-20))
    sung = (lv > np.percentile(lv, 95) - VOCAL_ACTIVE_DB) & (lv > -80)
    return lv, sung, 1.0 / VOCAL_FRAME_S


def _ltas(x, sr, sung, fps):
    """Mean power (sine-calibrated, dB) of Hann 4096 frames over the sung frames."""
    n_fft, hop = 4096, 2048
    frames = _frames_view(x, n_fft, hop)
    times = np.arange(len(frames)) * hop / float(sr)
    idx = np.minimum((times * fps).astype(int), max(0, len(sung) - 1))
    use = sung[idx] if len(sung) else np.ones(len(frames), dtype=bool)
    if use.sum() < 4:
        use = np.ones(len(frames), dtype=bool)
    win = np.hanning(n_fft)
    p = np.zeros(n_fft // 2 + 1)
    sel = np.nonzero(use)[0]
    for i in range(0, len(sel), 512):
        p += (np.abs(np.fft.rfft(frames[sel[i:i + 512]] * win, axis=1)) ** 2).sum(axis=0)
    p /= max(1, len(sel)) * (win.sum() / 2) ** 2
    return np.fft.rfftfreq(n_fft, 1.0 / sr), p


def _band_frames(x, sr, band, floor_ref=None):
    mag = stft_mag(x, 1024, 512).astype(np.float64) ** 2
    fr = np.fft.rfftfreq(1024, 1.0 / sr)
    lv = 10 * np.log10(np.maximum(mag[:, (fr >= band[0]) & (fr < band[1])].sum(axis=1), 1e-30))
    return lv, sr / 512.0


def vocal_harshness(x, sr, sung, fps, freqs, power, drums=None):
    cents = _third_octaves(sr)
    lv = third_octave_levels(power, freqs, cents)
    c = np.asarray(cents)
    ref = ((c >= 2000) & (c <= 4500)) | ((c >= 10000) & (c <= 14000))
    harsh = (c >= HARSH_BAND[0]) & (c <= HARSH_BAND[1])
    excess, center = 0.0, None
    if ref.sum() >= 2 and harsh.any():
        co = np.polyfit(np.log2(c[ref]), lv[ref], 1)
        over = lv[harsh] - np.polyval(co, np.log2(c[harsh]))
        excess = float(np.mean(over))
        center = float(c[harsh][int(np.argmax(over))])
    h, bfps = _band_frames(x, sr, HARSH_BAND)
    pr, _ = _band_frames(x, sr, PRESENCE_BAND)
    top = max(_percentile(h, 95), _percentile(pr, 95))
    h, pr = np.maximum(h, top - 80), np.maximum(pr, top - 80)
    idx = np.minimum((np.arange(len(h)) / bfps * fps).astype(int), max(0, len(sung) - 1))
    s = sung[idx] if len(sung) else np.ones(len(h), dtype=bool)
    d = (h - pr)[s]
    spread = float(np.percentile(d, 95) - np.median(d)) if len(d) else 0.0
    thr = float(np.percentile(h[s], 75)) - 10 * math.log10((np.hanning(1024).sum() / 2) ** 2) if s.any() else None
    rest = (~s) & (h >= _percentile(h, 95) - 60)
    bleed = float(np.median(h[rest]) - np.median(h[s])) if rest.any() and s.any() else None
    corr = None
    if drums is not None and rest.sum() >= 8:
        dh, _ = _band_frames(to_mono(drums), sr, HARSH_BAND)
        m = min(len(dh), len(h))
        r = rest[:m]
        if r.sum() >= 8 and np.ptp(dh[:m][r]) > 0 and np.ptp(h[:m][r]) > 0:
            corr = float(np.corrcoef(h[:m][r], dh[:m][r])[0, 1])
    rng = 0.5 * spread + max(0.0, excess) + (1.0 if corr is not None and corr > 0.5 else 0.0)
    rng = float(np.clip(rng, 2, 8))
    if 0.5 * spread + max(0.0, excess) + (1.0 if corr is not None and corr > 0.5 else 0.0) < 2:
        rng = 0.0
    if np.median(h) < np.median(pr) - 40:
        rng = 0.0
    return {"center_hz": center, "excess_db": _r(excess, 1), "spread_db": _r(spread, 1),
            "threshold_db": _r(thr, 1) if thr is not None else None, "bleed_db": _r(bleed, 1) if bleed is not None else None,
            "bleed_corr": _r(corr, 2) if corr is not None else None, "range_db": _r(rng, 1)}


def _log_spectrum(freqs, power, per_oct=48, lo=100.0, hi=10000.0):
    grid = lo * 2 ** (np.arange(int(per_oct * math.log2(hi / lo)) + 1) / per_oct)
    db_ = 10 * np.log10(np.maximum(np.interp(grid, freqs, power), 1e-30))
    return grid, db_


def _smooth_oct(v, per_oct, width):
    return _moving_average(v, max(1, int(round(per_oct * width))))


def vocal_resonances(freqs, power, threshold=VOCAL_RES_MIN_DB, most=VOCAL_RES_MAX, rng=VOCAL_RES_RANGE):
    g, d = _log_spectrum(freqs, power)
    diff = _smooth_oct(d, 48, 1 / 12.0) - _smooth_oct(d, 48, 0.5)
    peaks = [i for i in range(1, len(diff) - 1) if diff[i] >= diff[i - 1] and diff[i] >= diff[i + 1]
             and diff[i] >= threshold and rng[0] <= g[i] <= rng[1]]
    peaks.sort(key=lambda i: -diff[i])
    out = []
    for i in peaks:
        if any(abs(math.log2(g[i] / o["hz"])) < 1 / 3.0 for o in out):
            continue
        half = diff[i] / 2
        lo_i, hi_i = i, i
        while lo_i > 0 and diff[lo_i] > half:
            lo_i -= 1
        while hi_i < len(diff) - 1 and diff[hi_i] > half:
            hi_i += 1
        bw = max(1 / 24.0, (hi_i - lo_i) / 48.0)
        q = float(np.clip(math.sqrt(2 ** bw) / (2 ** bw - 1), 2, 12))
        out.append({"hz": _r(g[i], 1), "excess_db": _r(diff[i], 1), "q": _r(q, 2),
                    "cut_db": _r(-float(np.clip(0.6 * diff[i], 1.5, 5)), 1)})
        if len(out) >= most:
            break
    return out


def stable_resonances(x, sr, sung, fps, sung_notes=()):
    """Resonances that both halves of the song show, away from the sung notes' harmonics."""
    freqs, p = _ltas(x, sr, sung, fps)
    whole = vocal_resonances(freqs, p, most=20)
    harm = [h * 440.0 * 2 ** ((m - 69) / 12.0) for m in sung_notes for h in range(1, VOCAL_HARMONICS + 1)]
    whole = [r for r in whole if not any(abs(math.log2(r["hz"] / f)) < 1 / 24.0 for f in harm)]
    half = len(x) // 2
    halves = []
    for a, b in ((0, half), (half, len(x))):
        s = sung[int(a / sr * fps):int(b / sr * fps)] if len(sung) else sung
        f2, p2 = _ltas(x[a:b], sr, s, fps)
        halves.append(vocal_resonances(f2, p2, threshold=2.1, most=8))
    keep = [r for r in whole if all(any(abs(math.log2(r["hz"] / o["hz"])) <= 1 / 6.0 for o in hs) for hs in halves)]
    return keep[:VOCAL_RES_MAX]


VOCAL_CREST_FRAMES = 8  # 400 ms of 50 ms frames
VOCAL_CREST_MAX = 2000


def vocal_crest(x, sr, sung, fps):
    """Median peak-to-RMS dB of the 400 ms windows (one every 400 ms) that lie
    on sung frames, or None without any."""
    if x is None or not len(sung):
        return None
    x = np.asarray(x, dtype=np.float64)
    k = VOCAL_CREST_FRAMES
    n = int(round(k * sr / fps))
    vals = []
    for i in range(0, len(sung) - k + 1, k):
        if not sung[i:i + k].all():
            continue
        a = int(round(i * sr / fps))
        seg = x[a:a + n]
        r = _rms(seg)
        if len(seg) == n and r > 0:
            vals.append(20 * math.log10(float(np.max(np.abs(seg))) / r))
            if len(vals) >= VOCAL_CREST_MAX:
                break
    return float(np.median(vals)) if vals else None


def vocal_dynamics(lv, sung, kind, bpm, x=None, sr=None, fps=1.0 / VOCAL_FRAME_S):
    """Short-term range and crest of the sung frames and the compressor that
    matches them; the crest needs the (mono) audio x."""
    sl = lv[sung] if len(lv) else lv
    target = VOCAL_TARGET_RANGE_DB.get(kind, 6.0)
    release = float(np.clip(30000.0 / bpm, 50, 250)) if bpm else 120.0
    crest = vocal_crest(x, sr, sung, fps) if len(sl) >= 8 else None
    attack = float(np.clip(35 - 2 * ((12.0 if crest is None else crest) - 8), 3, 30))
    if len(sl) < 8:
        return {"range_db": None, "crest_db": None, "ratio": 1.5, "threshold_db": None,
                "attack_ms": _r(attack, 1), "release_ms": _r(release, 1), "makeup_db": 0.0}
    st = [10 * math.log10(np.mean(10 ** (sl[i:i + 8] / 10))) for i in range(0, len(sl) - 7, 4)]
    rng = float(np.percentile(st, 95) - np.percentile(st, 10)) if st else 0.0
    ratio = float(np.clip(round(2 * rng / target) / 2.0, 1.5, 4))
    thr = float(np.percentile(sl, 60))
    gr = np.maximum(0.0, (sl - thr) * (1 - 1 / ratio))
    return {"range_db": _r(rng, 1), "crest_db": _r(crest, 1) if crest is not None else None, "ratio": ratio,
            "threshold_db": _r(thr, 1), "attack_ms": _r(attack, 1), "release_ms": _r(release, 1),
            "makeup_db": _r(np.clip(gr.mean(), 0, 8), 1)}


def vocal_part_profile(x, sr, kind, bpm, drums=None):
    """(profile, frame levels, sung frames, frames per second) of one vocal stem."""
    st = as_stereo(x)
    m = st.mean(axis=1)
    lv, sung, fps = _sung_frames(m, sr)
    prof = {"kind": kind, "loud_db": _r(_percentile(lv, 95, -120.0), 1),
            "sung_share": _r(float(np.mean(sung)) if len(sung) else 0.0, 3), "silent": bool(sung.sum() < 8)}
    if prof["silent"]:
        return prof, lv, sung, fps
    tr = f0_track(m, sr, *VOCAL_F0_RANGE, method="yin", gate=-30.0)
    hz = 440.0 * 2 ** ((tr["midi"][np.isfinite(tr["midi"])] - 69) / 12.0)
    if len(hz) >= 20:
        lo = float(np.percentile(hz, 5))
        prof.update({"f0_low_hz": _r(lo, 1), "f0_median_hz": _r(np.median(hz), 1),
                     "highpass_hz": _r(np.clip(VOCAL_HP_FACTOR * lo, *VOCAL_HP_RANGE), 1)})
    else:
        prof.update({"f0_low_hz": None, "f0_median_hz": None, "highpass_hz": VOCAL_HP_RANGE[0]})
    freqs, power = _ltas(m, sr, sung, fps)
    prof["harsh"] = vocal_harshness(m, sr, sung, fps, freqs, power, drums)
    notes = tr["midi"][np.isfinite(tr["midi"])]
    common = []
    if len(notes):
        vals, cnt = np.unique(np.round(notes).astype(int), return_counts=True)
        common = [int(v) for v, c in zip(vals, cnt) if c >= 0.05 * len(notes)]
    prof["resonances"] = stable_resonances(m, sr, sung, fps, common)
    prof["dynamics"] = vocal_dynamics(lv, sung, kind, bpm, m, sr, fps)
    cents = [c for c in _third_octaves(sr) if PRESENCE_BAND[0] <= c <= PRESENCE_BAND[1]]
    tl = third_octave_levels(power, freqs, cents)
    w = 10 ** (tl / 10)
    prof["presence_hz"] = _r(float(np.exp(np.sum(w * np.log(cents)) / np.sum(w))), 1) if w.sum() > 0 else None
    if np.ndim(x) == 2 and min(np.shape(x)) >= 2:
        img = stereo_image(st, sr)
        prof["pan"], prof["side_db"] = img["pan"], img["side_db_above_150"]
    return prof, lv, sung, fps


def vocal_phrases(sung, fps, bpm, offset):
    beat = 60.0 / bpm
    n_beats = int(len(sung) / fps / beat) + 1
    b = []
    for k in range(n_beats):
        a, e = int((offset + k * beat) * fps), int((offset + (k + 1) * beat) * fps)
        seg = sung[max(0, a):max(0, e)]
        b.append(bool(len(seg) and np.mean(seg) >= 0.3))
    for k in range(1, len(b) - 1):
        if not b[k] and b[k - 1] and b[k + 1]:
            b[k] = True
    phrases, k = [], 0
    while k < len(b):
        if b[k]:
            j = k
            while j + 1 < len(b) and b[j + 1]:
                j += 1
            phrases.append([k, j + 1])
            k = j + 1
        else:
            k += 1
    ends = [e for s, e in phrases if e - s >= 4 and e < len(b) and not b[e]]
    return {"phrases": phrases, "ends": ends}


def vocal_masking(lead, synths, sr, sung_lead):
    lb, fps = _band_frames(to_mono(lead), sr, PRESENCE_BAND)
    sb, _ = _band_frames(to_mono(synths), sr, PRESENCE_BAND)
    m = min(len(lb), len(sb))
    lb, sb = lb[:m], sb[:m]
    sing = lb >= _percentile(lb, 95) - VOCAL_ACTIVE_DB
    play = sb >= _percentile(sb, 95) - 30
    both = sing & play
    alone = play & ~sing
    if both.sum() < 8:
        return {"masking_db": None, "original_dip_db": None, "depth_db": 0.0}
    masking = float(np.median(sb[both]) - np.median(lb[both]))
    dip = float(np.median(sb[alone]) - np.median(sb[both])) if alone.sum() >= 8 else 0.0
    depth = float(np.clip(max(masking + VOCAL_DUCK_CLEAR_DB, dip), 0, VOCAL_DUCK_MAX_DB))
    if depth < 1:
        depth = 0.0
    return {"masking_db": _r(masking, 1), "original_dip_db": _r(dip, 1), "depth_db": _r(depth, 1)}


def vocal_sections(lead, backing, instrumental, sr, sections, bar_s, offset):
    out = []
    for s in sections or []:
        a = offset + (s["start_bar"] - 1) * bar_s
        e = a + s["bars"] * bar_s
        ld = db(_rms(_seg(lead, sr, a, e)))
        bk = db(_rms(_seg(backing, sr, a, e))) if backing is not None else None
        voc = db(_rms(_seg(lead + (backing[:len(lead)] if backing is not None else 0), sr, a, e)))
        ins = db(_rms(_seg(instrumental, sr, a, e))) if instrumental is not None else None
        ratio = None
        if ins is not None and voc >= -60 and voc >= ins - 35:
            ratio = _r(voc - ins, 1)
        row = {"start_bar": s["start_bar"], "bars": s["bars"], "label": s.get("label"), "vocal_db": _r(voc, 1),
               "instrumental_db": _r(ins, 1) if ins is not None else None, "ratio_db": ratio, "lead_db": _r(ld, 1)}
        if bk is not None:
            row["backing_db"] = _r(bk, 1)
        out.append(row)
    return out


def vocal_tone(lead, backing, instrumental, mix, sr, sung, fps):
    if mix is None or instrumental is None or len(mix) < sr:
        return None
    n = min(len(mix), len(instrumental), len(lead))
    voc = lead[:n] + (backing[:n] if backing is not None else 0)
    resid = mix[:n] - instrumental[:n]
    if db(_rms(resid)) > db(_rms(voc)) + 3:
        return {"moves": [], "skipped": "the mix minus the instrumental is not mostly vocal"}
    cents = [c for c in _third_octaves(sr) if 125 <= c <= 12500]
    fr, pr = _ltas(resid, sr, sung, fps)
    _, pv = _ltas(voc, sr, sung, fps)
    d = third_octave_levels(pr, fr, cents) - third_octave_levels(pv, fr, cents)
    d = d - np.median(d)
    d = _moving_average(d, 3)
    moves = []
    for i in np.argsort(-np.abs(d)):
        if abs(d[i]) < VOCAL_TONE_MIN_DB or len(moves) >= 2:
            break
        if any(abs(math.log2(cents[i] / m["hz"])) < 1 for m in moves):
            continue
        moves.append({"hz": cents[i], "gain_db": _r(np.clip(d[i], -VOCAL_TONE_MAX_DB, VOCAL_TONE_MAX_DB), 1), "q": 0.7})
    return {"moves": moves, "curve": {("%g" % c): _r(v, 1) for c, v in zip(cents, d)}}


def vocal_mix_profile(lead, sr, grid, sections=None, backing=None, instrumental=None, mix=None, synths=None,
                      drums=None):
    """The vocal mix document ("plivetfl.vocal_mix", schema 1)."""
    bpm = float(grid.get("bpm") or 120.0)
    bar_s = float(grid.get("bar_seconds") or 240.0 / bpm)
    offset = float(grid.get("offset_seconds") or 0.0)
    doc = {"format": "plivetfl.vocal_mix", "schema": 1, "bpm": bpm}
    lp, llv, lsung, fps = vocal_part_profile(lead, sr, "lead", bpm, drums)
    doc["lead"] = lp
    bp = blv = bsung = None
    if backing is not None:
        bp, blv, bsung, _ = vocal_part_profile(backing, sr, "backing", bpm, drums)
        doc["backing"] = bp
    if lp["silent"]:
        return _jsonable(doc)
    if bp is not None and not bp["silent"]:
        doc["backing_vs_lead_db"] = _r(np.median(blv[bsung]) - np.median(llv[lsung]), 1)
    lm = to_mono(lead)
    bm = to_mono(backing) if backing is not None else None
    im = to_mono(instrumental) if instrumental is not None else None
    doc["phrases"] = vocal_phrases(lsung, fps, bpm, offset)
    doc["sections"] = vocal_sections(lm, bm, im, sr, sections, bar_s, offset)
    doc["tone"] = vocal_tone(lm, bm, im, to_mono(mix) if mix is not None else None, sr, lsung, fps)
    doc["masking"] = vocal_masking(lm, synths, sr, lsung) if synths is not None else None
    return _jsonable(doc)


