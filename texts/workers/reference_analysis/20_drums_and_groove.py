# ---------------------------------------------------------------------------
# Drum hits, bleed, double hits and drum classes
# ---------------------------------------------------------------------------
DRUM_PARTS = ("kick", "snare", "clap", "toms", "perc", "hh", "oh", "ride", "crash")
DRUM_BANDS = {"kick": (30.0, 150.0), "snare": (180.0, 2500.0), "hh": (7000.0, 16000.0)}
QUIET_DB = 30.0
BLEED_DB = 6.0
WEAK_BLEED = (3.0, 0.5)
TAIL_RISE_DB = 3.0
CYMBALS = ("ride", "crash")
CYMBAL_HZ = 4000.0
MIN_PART_HITS = 4
ROLL_GAP = 0.75
ROLL_EVEN = 0.25
PAIR_GAP = 0.9
ATTACK_DB = 8.0
ATTACK_LEAD_DB = 6.0
ATTACK_FLOOR_DB = 20.0
DOUBLE_CLOSE, DOUBLE_NEAR, DOUBLE_LEVEL, DOUBLE_STRONGER = 0.65, 0.8, 0.75, 1.5
REATTACK_DB = 4.0
LOW_TOM_HZ = 100.0
SPLIT_MIN_HITS = 8
SPLIT_SEPARATION = 2.5
CLAP_BODY_RATIO = 1.6
OPEN_HAT_RATIO = 2.0
OPEN_HAT_MIN_MS = 90.0
SPLIT_MIN_SHARE = 0.15
CLAP_BODY_MAX = 0.05
SPLIT_CLASSES = (("snare", "clap"), ("hh", "oh"))
DOUBLE_REASONS = ("glide_or_tail", "layered", "pre_echo", "double_kept", "reattack_kept", "spacing")


def _seg(x, sr, t0, t1):
    """Samples of [t0, t1) seconds, clipped to the file."""
    a = max(0, int(round(t0 * sr)))
    b = min(len(x), int(round(t1 * sr)))
    return x[a:b] if b > a else x[0:0]


def _peak(x, sr, t0, t1):
    s = _seg(x, sr, t0, t1)
    return float(np.max(np.abs(s))) if len(s) else 0.0


def _fast_len(n):
    return 1 << int(math.ceil(math.log2(max(2, n))))


def highpass(x, sr, hz):
    """Brick-wall FFT high pass (zero padded to a power of two: a song's
    length can be a slow FFT size)."""
    x = np.asarray(x, dtype=np.float64)
    if len(x) == 0:
        return x
    n = _fast_len(len(x))
    f = np.fft.rfft(x, n)
    f[np.fft.rfftfreq(n, 1.0 / sr) < hz] = 0
    return np.fft.irfft(f, n)[:len(x)]


def _band_energy(seg, sr, lo, hi):
    if len(seg) < 4:
        return 0.0
    spectrum = np.abs(np.fft.rfft(seg * np.hanning(len(seg)))) ** 2
    fr = np.fft.rfftfreq(len(seg), 1.0 / sr)
    return float(spectrum[(fr >= lo) & (fr <= hi)].sum())


def attack_db(x, sr, t, band=(2000.0, 10000.0)):
    """How much the band's energy jumps at t: the 12 ms from t against the
    12 ms that end 15 ms before, in dB."""
    if t < 0:
        return -120.0
    n = int(round(0.012 * sr))
    a = int(round(t * sr))
    now = x[a:a + n]
    b1 = a - int(round(0.015 * sr))
    b0 = b1 - n
    before = np.zeros(n)
    if b1 > 0:
        chunk = x[max(0, b0):b1]
        before[n - len(chunk):] = chunk
    e_now = _band_energy(now, sr, *band)
    e_before = _band_energy(before, sr, *band)
    if e_now <= 0:
        return -120.0
    return 10.0 * math.log10(e_now / max(e_before, 1e-12 * max(e_now, 1e-30)))


def _rms_curve(x, sr, t0, t1, win_s, step_s=0.001):
    """RMS of windows of win_s starting every step_s from t0 to t1: (starts, rms)."""
    n = max(1, int(round(win_s * sr)))
    starts = np.arange(t0, t1 + 1e-9, step_s)
    base = max(0, int(round(t0 * sr)))
    seg = np.asarray(x[base:min(len(x), int(round(t1 * sr)) + n + 1)], dtype=np.float64)
    x2 = np.concatenate([[0.0], np.cumsum(seg ** 2)])
    a = np.round(starts * sr).astype(int) - base
    a0 = np.clip(a, 0, len(seg))
    b0 = np.clip(a + n, 0, len(seg))
    return starts, np.sqrt(np.maximum(0.0, (x2[b0] - x2[a0]) / n))


def reattack_db(x, sr, t1, t2):
    """Loudest 20 ms window starting within 30 ms of t2 over the quietest
    one between t1 + 15 ms and t2, in dB."""
    _, loud = _rms_curve(x, sr, t2, t2 + 0.03, 0.02)
    lo_start = t1 + 0.015
    if lo_start > t2:
        lo_start = t2
    _, quiet = _rms_curve(x, sr, lo_start, t2, 0.02)
    hi, lo = float(loud.max()), float(quiet.min()) if len(quiet) else 0.0
    if hi <= 0:
        return -120.0
    return 20.0 * math.log10(hi / max(lo, 1e-9 * hi))


def drum_pattern(x, sr, grid, fmin=None, fmax=None, hop=256, hits_out=None):
    """Hits of one drum part and their bar patterns."""
    x = to_mono(x)
    env, _, mag = _band_flux(x, sr, 1024, hop, fmin, fmax, 1000.0, with_mag=True)
    fps = sr / float(hop)
    times, _ = pick_onsets(env, fps)
    hits = []
    if len(times):
        frames = np.round(times * fps).astype(int)
        peaks = np.array([mag[f:f + 4].max() if f < len(mag) else 0.0 for f in frames])
        ref = _percentile(peaks, 90)
        strength = np.minimum(1.0, peaks / ref) if ref > 0 else np.zeros(len(peaks))
        lead = 0.25 * 1024 / sr
        floor = 10 ** (-18 / 20.0)
        hits = [(float(t + lead), float(s)) for t, s in zip(times, strength) if s >= floor]
    if hits_out is not None:
        hits_out.extend(hits)
    level = db(_rms(x))
    return pattern_from_hits([h[0] for h in hits], [h[1] for h in hits], grid, level)


def pattern_from_hits(times, strengths, grid, level):
    """The drum entry of a part's hits on the 16th grid."""
    bars = grid.bars
    vel = np.zeros((bars, 16))
    hit = np.zeros((bars, 16), dtype=bool)
    offsets = []
    count = 0
    for t, s in zip(times, strengths):
        k = int(round(float(grid.steps_at(t))))
        b, st = divmod(k, 16)
        if b < 0 or b >= bars:
            continue
        count += 1
        hit[b, st] = True
        vel[b, st] = max(vel[b, st], float(s))
        offsets.append((float(t) - float(grid.time_of(k))) * 1000.0)
    rows = []
    for b in range(bars):
        rows.append("".join("x" if hit[b, k] and vel[b, k] >= 0.5 else ("o" if hit[b, k] else ".")
                            for k in range(16)))
    order, first, used = [], {}, {}
    for b, r in enumerate(rows):
        if "x" not in r and "o" not in r:
            continue
        if r not in first:
            first[r] = b
            order.append(r)
        used[r] = used.get(r, 0) + 1
    ranked = sorted(order, key=lambda r: (-used[r], first[r]))[:12]
    ids = {}
    patterns = []
    for i, r in enumerate(ranked):
        pid = chr(ord("A") + i) if i < 26 else "P%d" % i
        ids[r] = pid
        patterns.append({"id": pid, "steps": r, "bars": used[r], "first_bar": first[r] + 1})
    bar_patterns = "".join(ids.get(r, "?") if ("x" in r or "o" in r) else "-" for r in rows)
    return {"hits": int(count), "level_db": _r(level, 1), "patterns": patterns,
            "bar_patterns": bar_patterns, "bars": rows,
            "velocity": [[_r(v, 2) for v in row] for row in vel],
            "timing_ms": _r(np.mean(offsets), 1) if offsets else None}


def hit_level(x, sr, hits):
    """The 90th percentile of the hits' peaks over their first 50 ms, dB."""
    if not len(hits):
        return -120.0
    x = to_mono(x)
    peaks = [_peak(x, sr, h[0], h[0] + 0.05) for h in hits]
    return db(_percentile(peaks, 90))


def drop_bleed(x, others, sr, hits, margin_db, weak=None, highpass_hz=None):
    """The hits that are the part's own: not another part's bleed."""
    kept = []
    for t, s in hits:
        w0, w1 = t - 0.01, t + 0.05

        def level(sig):
            if highpass_hz:
                seg = highpass(_seg(sig, sr, w0 - 0.02 - 0.06, w1 + 0.02), sr, highpass_hz)
                a = int(round(0.02 * sr))
                pre = seg[:int(round(0.06 * sr))]
                body = seg[int(round(0.06 * sr)) + a:len(seg) - a]
                return (float(np.max(np.abs(body))) if len(body) else 0.0,
                        float(np.max(np.abs(pre))) if len(pre) else 0.0)
            return _peak(sig, sr, w0, w1), _peak(sig, sr, w0 - 0.06, w0)

        own, _ = level(x)
        if own <= 0:
            continue
        loudest = 0.0
        for o in others:
            pk, pre = level(o)
            if pk > 0 and 20 * math.log10(pk / max(pre, 1e-12)) > TAIL_RISE_DB:
                loudest = max(loudest, pk)
        if loudest > 0:
            under = 20 * math.log10(loudest / own)
            if under > margin_db:
                continue
            if weak and s < weak[1] and under > weak[0]:
                continue
        kept.append((t, s))
    return kept


def _rolls(times, step_s):
    """Flags of the hits in rolls: 3+ hits whose gaps are under ROLL_GAP of a
    16th and within ROLL_EVEN of the first gap."""
    n = len(times)
    flag = np.zeros(n, dtype=bool)
    i = 0
    while i < n - 2:
        g0 = times[i + 1] - times[i]
        if g0 >= ROLL_GAP * step_s:
            i += 1
            continue
        j = i + 1
        while j + 1 < n:
            g = times[j + 1] - times[j]
            if g < ROLL_GAP * step_s and abs(g - g0) <= ROLL_EVEN * g0:
                j += 1
            else:
                break
        if j - i >= 2:
            flag[i:j + 1] = True
            i = j
        else:
            i += 1
    return flag


def drop_double_hits(hits, step_s, x=None, sr=None, other_onsets=None, stats=None):
    """Merges double detections of one sound: (hits, number dropped)."""
    hits = sorted(hits)
    stats = _stats(stats, DOUBLE_REASONS)
    if len(hits) < 2:
        return hits, 0
    times = np.array([h[0] for h in hits])
    roll = _rolls(times, step_s)
    others = np.sort(np.asarray(other_onsets if other_onsets is not None else [], dtype=float))
    dropped = np.zeros(len(hits), dtype=bool)
    i = 0
    while i < len(hits) - 1:
        j = i + 1
        while j < len(hits) and dropped[j]:
            j += 1
        if j >= len(hits):
            break
        if dropped[i]:
            i += 1
            continue
        gap = times[j] - times[i]
        if gap >= PAIR_GAP * step_s or (roll[i] and roll[j]):
            i = j
            continue
        (t1, s1), (t2, s2) = hits[i], hits[j]
        if x is None:
            lose = None
            if gap >= DOUBLE_NEAR * step_s:
                pass
            elif gap >= DOUBLE_CLOSE * step_s and min(s1, s2) >= DOUBLE_LEVEL * max(s1, s2):
                pass
            else:
                lose = i if s2 > DOUBLE_STRONGER * s1 else j
                stats["spacing"] += 1
        else:
            a1, a2 = attack_db(x, sr, t1), attack_db(x, sr, t2)
            if a1 < a2 - ATTACK_FLOOR_DB:
                a1 = min(a1, 0.0)
            if a2 < a1 - ATTACK_FLOOR_DB:
                a2 = min(a2, 0.0)
            lose = None
            if a1 >= ATTACK_DB and a2 >= ATTACK_DB:
                stats["double_kept"] += 1
            elif a2 > a1 + ATTACK_LEAD_DB:
                lose = i
                stats["pre_echo"] += 1
            elif len(others) and np.min(np.abs(others - t2)) <= 0.04:
                lose = j
                stats["layered"] += 1
            elif reattack_db(x, sr, t1, t2) >= REATTACK_DB:
                stats["reattack_kept"] += 1
            else:
                lose = j
                stats["glide_or_tail"] += 1
        if lose is not None:
            dropped[lose] = True
            if lose == i:
                i = j
            continue
        i = j
    kept = [h for h, d in zip(hits, dropped) if not d]
    return kept, int(dropped.sum())


def hit_pitches(x, sr, times):
    """The body's (20-150 ms after the hit) strongest 40-500 Hz peak as a
    fractional MIDI number, None for a silent hit."""
    out = []
    x = to_mono(x)
    for t in times:
        seg = _seg(x, sr, t + 0.02, t + 0.15)
        if len(seg) < 8 or not np.any(seg):
            out.append(None)
            continue
        nfft = max(16384, 1 << int(math.ceil(math.log2(len(seg)))))
        spectrum = np.abs(np.fft.rfft(seg * np.hanning(len(seg)), nfft))
        fr = np.fft.rfftfreq(nfft, 1.0 / sr)
        band = np.nonzero((fr >= 40) & (fr <= 500))[0]
        if not len(band) or spectrum[band].max() <= 0:
            out.append(None)
            continue
        k = int(band[np.argmax(spectrum[band])])
        f = _parabolic(spectrum, k) * sr / nfft
        out.append(69 + 12 * math.log2(f / 440.0) if f > 0 else None)
    return out


def pitched_hits(times, strengths, pitches, grid):
    """Notes of a pitched drum lane (toms or an 808), strongest per position."""
    best = {}
    for t, s, p in zip(times, strengths, pitches):
        if p is None:
            continue
        pos = float(grid.steps_at(t))
        key = int(round(pos * 6))
        if key not in best or s > best[key][1]:
            best[key] = (pos, s, p)
    notes, pitch = [], []
    for key in sorted(best):
        pos, s, p = best[key]
        k = int(round(pos))
        if k < 0:
            continue
        bar, step = divmod(k, 16)
        row = [bar + 1, step + 1, int(round(p)), _r(s, 2)]
        if abs(pos - k) > 1e-6 and abs(pos - k) >= 0.05:
            row.append(_r(pos - k, 2))
        notes.append(row)
        pitch.append(p)
    if not pitch:
        return {"notes": [], "sound": "toms", "median_midi": None, "pitch_range": None}
    med = float(np.median(pitch))
    hz = 440.0 * 2 ** ((med - 69) / 12.0)
    return {"notes": notes, "sound": "808" if hz < LOW_TOM_HZ else "toms",
            "median_midi": _r(med, 1),
            "pitch_range": [int(round(min(pitch))), int(round(max(pitch)))]}


def toms_notes(entry, x, sr, hits, grid):
    """Pitched-drum notes of a toms lane with its slides and drops."""
    times = [h[0] for h in hits]
    pitches = hit_pitches(x, sr, times)
    entry.update(pitched_hits(times, [h[1] for h in hits], pitches, grid))
    try:
        entry.update(pitched_glides(x, sr, entry["notes"], hits, grid))
    except Exception as e:  # noqa: BLE001 - glides are optional
        entry["glide"] = {"error": "%s: %s" % (type(e).__name__, e)}
    return entry


def _redo_entry(old, hits, grid, keep=("bleed_dropped", "doubles_dropped", "double_check",
                                        "hit_db", "audio_part")):
    new = pattern_from_hits([h[0] for h in hits], [h[1] for h in hits], grid, old["level_db"])
    for k in keep:
        if k in old:
            new[k] = old[k]
    return new


BLEED_RULES = {
    "toms": (("kick", "snare"), BLEED_DB, None, None),
    "perc": (("kick", "snare"), BLEED_DB, None, None),
    "snare": (("kick",), 60.0, WEAK_BLEED, None),
    "kick": (("snare",), 60.0, WEAK_BLEED, None),
    "hh": (("kick", "snare"), 60.0, WEAK_BLEED, CYMBAL_HZ),
    "ride": (("kick", "snare", "hh", "crash"), BLEED_DB, WEAK_BLEED, CYMBAL_HZ),
    "crash": (("kick", "snare", "hh", "ride"), BLEED_DB, WEAK_BLEED, CYMBAL_HZ),
}


def separated_drum_hits(drum_parts, stems, sr, grid, clean=()):
    """Entries and own hits of each separated drum part: (entries, hits)."""
    parts = {p: to_mono(a) for p, a in drum_parts.items()}
    names = [p for p in DRUM_PARTS if p in parts] + sorted(p for p in parts if p not in DRUM_PARTS)
    entries, hits = {}, {}
    for p in names:
        h = []
        entries[p] = drum_pattern(parts[p], sr, grid, hits_out=h)
        hits[p] = h
    bass_onsets = []
    if stems and "bass" in stems:
        bh = []
        drum_pattern(to_mono(stems["bass"]), sr, grid, fmax=200.0, hits_out=bh)
        bass_onsets = [t for t, _ in bh]
    for p in names:
        own = hits[p]
        if p not in clean and p in BLEED_RULES:
            others, margin, weak, hp = BLEED_RULES[p]
            sigs = [parts[o] for o in others if o in parts]
            if sigs:
                before = len(own)
                own = drop_bleed(parts[p], sigs, sr, own, margin, weak, hp)
                entries[p] = _redo_entry(entries[p], own, grid)
                entries[p]["bleed_dropped"] = before - len(own)
        stats = {}
        layered = bass_onsets if (p in ("kick", "toms") and p not in clean) else None
        own2, dropped = drop_double_hits(own, grid.step, parts[p], sr, layered, stats)
        entries[p]["double_check"] = stats
        if dropped:
            entries[p] = _redo_entry(entries[p], own2, grid)
            entries[p]["doubles_dropped"] = dropped
        hits[p] = own2
    return entries, hits


def body_share(x, sr, t):
    """Energy share of 150-350 Hz within 150-8000 Hz over the hit's first 80 ms."""
    seg = _seg(x, sr, t, t + 0.08)
    if len(seg) < 64:
        return 0.0
    spectrum = np.abs(np.fft.rfft(seg * np.hanning(len(seg)))) ** 2
    fr = np.fft.rfftfreq(len(seg), 1.0 / sr)
    whole = spectrum[(fr >= 150) & (fr <= 8000)].sum()
    body = spectrum[(fr >= 150) & (fr <= 350)].sum()
    return float(body / whole) if whole > 0 else 0.0


def decay_ms(xh, sr, t):
    """How long a (5 kHz high-passed) hat rings: from its peak within the
    first 40 ms until 20 dB down, at most 0.5 s."""
    starts, lv = _rms_curve(xh, sr, t, t + 0.54, 0.005)
    if not len(lv) or lv.max() <= 0:
        return 0.0
    lvdb = 20 * np.log10(np.maximum(lv, 1e-12))
    n40 = max(1, int(round(0.04 / 0.001)))
    pk = int(np.argmax(lvdb[:n40]))
    below = np.nonzero(lvdb[pk:] <= lvdb[pk] - 20)[0]
    ms = (below[0] if len(below) else len(lvdb) - pk) * 1.0
    return float(min(500.0, ms))


def _two_groups(values, min_n):
    """Best split of the values into two groups: (separation, threshold)."""
    v = np.sort(np.asarray(values, dtype=np.float64))
    best, thr = 0.0, None
    for k in range(min_n, len(v) - min_n + 1):
        lo, hi = v[:k], v[k:]
        pooled = math.sqrt((lo.var() * len(lo) + hi.var() * len(hi)) / len(v))
        sep = (hi.mean() - lo.mean()) / (pooled + 1e-9)
        if sep > best:
            best, thr = sep, (lo[-1] + hi[0]) / 2
    return best, thr


def split_drum_classes(recipe, drum_parts, hits, sr, grid):
    """Claps out of a snare lane and open hats out of a hat lane."""
    drums = recipe["drums"]
    splits = {}
    for src, new in SPLIT_CLASSES:
        if src not in drums or src not in drum_parts or new in drums or new in drum_parts:
            continue
        h = hits.get(src) or []
        if len(h) < 16:
            continue
        x = to_mono(drum_parts[src])
        if new == "clap":
            feat = np.array([body_share(x, sr, t) for t, _ in h])
            if np.median(feat) < CLAP_BODY_MAX and np.mean(feat < CLAP_BODY_MAX) >= 0.85:
                drums[new] = drums.pop(src)
                drums[new]["audio_part"] = src
                hits[new] = hits.pop(src)
                splits[new] = {"from": src, "hits": len(h), "whole": True}
                continue
            min_n = max(SPLIT_MIN_HITS, int(math.ceil(SPLIT_MIN_SHARE * len(h))))
        else:
            xh = highpass(x, sr, 5000.0)
            feat = np.array([decay_ms(xh, sr, t) for t, _ in h])
            min_n = SPLIT_MIN_HITS
        sep, thr = _two_groups(feat, min_n)
        if thr is None or sep < SPLIT_SEPARATION:
            continue
        hi_idx = feat > thr
        lo_med = float(np.median(feat[~hi_idx]))
        hi_med = float(np.median(feat[hi_idx]))
        if new == "clap":
            # snares have the body, claps do not
            if hi_med < CLAP_BODY_RATIO * max(lo_med, 1e-6):
                continue
            new_sel = ~hi_idx
        else:
            if hi_med < max(OPEN_HAT_MIN_MS, OPEN_HAT_RATIO * lo_med):
                continue
            new_sel = hi_idx
        new_hits = [hh for hh, s in zip(h, new_sel) if s]
        old_hits = [hh for hh, s in zip(h, new_sel) if not s]
        old = drums[src]
        drums[src] = _redo_entry(old, old_hits, grid)
        entry = pattern_from_hits([a for a, _ in new_hits], [b for _, b in new_hits], grid,
                                  old.get("level_db", -20.0))
        entry["audio_part"] = src
        drums[new] = entry
        hits[src], hits[new] = old_hits, new_hits
        splits[new] = {"from": src, "hits": len(new_hits), "separation": _r(sep, 1)}
    return splits


# ---------------------------------------------------------------------------
# Drum placement on the grid and the groove
# ---------------------------------------------------------------------------
SNAP_STEPS = 0.25
SOFT_LEVEL = 0.5
PATTERN_SHARE = 0.5
PATTERN_BARS = 8
PATTERN_MIN_BARS = 3
RING_BEATS = 0.9
ATTACK_SHARE = 0.2
ATTACK_MIN_DB = 3.0
ATTACK_MEASURABLE_DB = 6.0
ECHO_MAX_BEATS = 1.5
ECHO_WEAKER_DB = 3.0
ECHO_TOL_S = 0.008
ECHO_SHARE = 0.4
ECHO_MIN = 4
ECHO_SYNCED = 0.1
ECHO_PATTERN_PARTS = ("hh", "ride", "crash")
TRIPLET_GAP = (0.55, 0.78)
THIRTYSECOND_GAP = (0.4, 0.55)
SUBGRID_SNAP = 0.08
SUBGRID_SHARE, SUBGRID_MIN = 0.25, 4
ATTACK_BROAD = (30.0, 20000.0)
FILL_RUN = 3
RECALL_PARTS = ("kick", "snare", "hh")
RECALL_SNAP, RECALL_LEVEL = 0.15, 0.35
RECALL_REASONS = ("no_attack", "soft_no_pattern")
PATTERN_RECALL_SHARE, PATTERN_RECALL_LEVEL, PATTERN_RECALL_SNAP = 0.6, 0.18, 0.3
TIMING_SNAP_MS = 8.0
TIMING_TYPICAL_MAD_MS = 4.0
TIMING_ON_GRID_MS = 4.0
TIMING_MIN_HITS = 4
SWING_MIN_PCT = 54.0
TRIPLET_TOL = 0.08
SWING_MAX_STEPS = 0.42
SWING_AGREE_STEPS = 0.15
GRID_CHECK_KEYS = ("before", "after", "off_grid", "no_attack", "echo", "soft_no_pattern",
                   "same_step", "fill")


def _subgrid(p):
    """"3" on a 16th-triplet position, "32" on a 32nd, None on a 16th or off."""
    if abs(p - round(p)) <= SUBGRID_SNAP:
        return None
    d3 = abs(p - round(p * 1.5) / 1.5)
    d32 = abs(p - round(p * 2) / 2)
    if d3 <= SUBGRID_SNAP and d3 < d32:
        return "3"
    if d32 <= SUBGRID_SNAP:
        return "32"
    return None


def _block_ranges(sections, bars):
    """(start, end) bars (0-based, end exclusive) of the sections or 8-bar blocks."""
    if sections:
        out = []
        for s in sections:
            a = int(s["start_bar"]) - 1
            out.append((a, a + int(s["bars"])))
        return out
    return [(a, min(bars, a + PATTERN_BARS)) for a in range(0, bars, PATTERN_BARS)]


def subgrids(positions, sections, bars):
    """Per block the finer grids ("3", "32") that hold enough of the hits."""
    out = []
    for a, b in _block_ranges(sections, bars):
        ps = [p for p in positions if a * 16 <= p < b * 16]
        found = set()
        for g in ("3", "32"):
            n = sum(1 for p in ps if _subgrid(p) == g)
            if ps and n >= SUBGRID_MIN and n >= SUBGRID_SHARE * len(ps):
                found.add(g)
        out.append((a, b, found))
    return out


def _subgrids_at(sg, p):
    for a, b, found in sg:
        if a * 16 <= p < b * 16:
            return found
    return set()


def grid_place(p, rg, swing, found, fine):
    """The grid position (fractional 16ths) a hit at fractional step p sits on."""
    if rg is not None and TRIPLET_GAP[0] <= rg < TRIPLET_GAP[1]:
        return round(p * 1.5) / 1.5
    if rg is not None and THIRTYSECOND_GAP[0] <= rg < THIRTYSECOND_GAP[1]:
        return round(p * 2) / 2
    k = int(round(p))
    g = _subgrid(p)
    if not swing and g and g in found:
        return round(p * 1.5) / 1.5 if g == "3" else round(p * 2) / 2
    base = k + (swing[k % 4] if swing else 0.0)
    if fine:
        cands = [base, round(p * 2) / 2, round(p * 1.5) / 1.5]
        return min(cands, key=lambda c: abs(p - c))
    return base


def hit_attack(x, sr, t):
    return max(attack_db(x, sr, t), attack_db(x, sr, t, ATTACK_BROAD))


def echo_delay(times, strengths, attack, beat_s, step_s):
    """The delay of a part's echoes: (delay s or None, echo flags)."""
    n = len(times)
    flags = np.zeros(n, dtype=bool)
    soft = [i for i in range(n) if attack[i] and strengths[i] < SOFT_LEVEL]
    pairs = []
    for i in soft:
        for j in range(i - 1, -1, -1):
            if times[i] - times[j] > ECHO_MAX_BEATS * beat_s:
                break
            if attack[j] and strengths[j] >= strengths[i] * 10 ** (ECHO_WEAKER_DB / 20):
                pairs.append((i, times[i] - times[j]))
                break
    if not pairs:
        return None, flags
    delays = np.array([d for _, d in pairs])
    counts = [(np.sum(np.abs(delays - d) <= ECHO_TOL_S), -k) for k, d in enumerate(delays)]
    k = -max(counts)[1]
    members = [(i, d) for i, d in pairs if abs(d - delays[k]) <= ECHO_TOL_S]
    positions = {int(round(times[i] / step_s)) % 16 for i, _ in members}
    if len(members) < max(ECHO_MIN, ECHO_SHARE * len(soft)) or len(positions) < 2:
        return None, flags
    for i, _ in members:
        flags[i] = True
    return float(np.median([d for _, d in members])), flags


def _pattern_share(marks, bar, k, a, b):
    """Share of the block's playing bars (at least 3) with a mark on 16th k,
    or of the 4-bar phrase when higher."""
    def share(lo, hi):
        play = [r for r in range(lo, hi) if marks.get(r)]
        if len(play) < PATTERN_MIN_BARS:
            return 0.0
        return sum(1 for r in play if k in marks[r]) / len(play)
    ph = bar - (bar - a) % 4
    return max(share(a, b), share(ph, min(b, ph + 4)))


def confident_hits(hits, grid, x=None, sr=None, sections=None, swing=None, clean=False,
                   fine=False, part=""):
    """Keeps the hits that surely are the part's: (kept [(t, s, pos)],
    left out [(t, s, pos, reason)], check counts)."""
    hits = sorted(hits)
    check = {k: 0 for k in GRID_CHECK_KEYS}
    check["before"] = len(hits)
    if not hits:
        check.update({"typical_attack_db": None, "echo_delay_ms": None})
        return [], [], check
    times = np.array([h[0] for h in hits])
    strengths = np.array([h[1] for h in hits])
    step_s = grid.step
    beat_s = 4 * step_s
    roll = _rolls(times, step_s)
    p = np.asarray(grid.steps_at(times), dtype=np.float64)
    gaps = np.diff(p)
    sg = subgrids(list(p), sections, grid.bars)
    left, cand = [], []
    for i in range(len(hits)):
        rg = None
        if roll[i]:
            around = [gaps[j] for j in (i - 1, i) if 0 <= j < len(gaps)]
            rg = float(np.median(around)) if around else None
        pos = grid_place(p[i], rg, swing, _subgrids_at(sg, p[i]), clean or fine)
        if abs(p[i] - pos) > SNAP_STEPS or pos < 0 or pos >= grid.bars * 16:
            left.append((times[i], strengths[i], pos, "off_grid"))
            check["off_grid"] += 1
            continue
        cand.append((i, pos))
    # attacks
    att = np.ones(len(hits), dtype=bool)
    typical = None
    if x is not None:
        a = np.array([hit_attack(x, sr, times[i]) for i in range(len(hits))])
        loud = strengths >= SOFT_LEVEL
        typical = float(np.median(a[loud] if loud.any() else a))
        if typical >= ATTACK_MEASURABLE_DB:
            att = a >= min(ATTACK_DB, max(ATTACK_MIN_DB, ATTACK_SHARE * typical))
        else:
            last = -np.inf
            for i, _ in cand:
                att[i] = roll[i] or times[i] - last >= RING_BEATS * beat_s
                if att[i]:
                    last = times[i]
    # one hit per position
    by_key = {}
    for i, pos in cand:
        key = int(round(pos * 6))
        if key in by_key:
            j = by_key[key][0]
            better = (att[i], strengths[i]) > (att[j], strengths[j])
            loser = j if better else i
            left.append((times[loser], strengths[loser], pos, "same_step"))
            check["same_step"] += 1
            if better:
                by_key[key] = (i, pos)
        else:
            by_key[key] = (i, pos)
    cand = sorted(by_key.values())
    delay, echo = echo_delay(times, strengths, att, beat_s, step_s)
    synced = bool(delay is not None and part in ECHO_PATTERN_PARTS
                  and abs(delay / step_s - round(delay / step_s)) <= ECHO_SYNCED)
    marks = {}
    for i, pos in cand:
        if att[i] and (not echo[i] or synced):
            bar = int(pos // 16)
            marks.setdefault(bar, set()).add(int(round(pos)) % 16)
    blocks = _block_ranges(sections, grid.bars)

    def block_of(bar):
        for a, b in blocks:
            if a <= bar < b:
                return a, b
        return bar, bar + 1

    attacked = {int(round(pos)) for i, pos in cand if att[i]}
    fills = set()
    for k in sorted(attacked):
        if k - 1 not in attacked:
            run = [k]
            while run[-1] + 1 in attacked:
                run.append(run[-1] + 1)
            if len(run) >= FILL_RUN:
                fills.update(run)
    kept = []
    for i, pos in cand:
        bar = int(pos // 16)
        k16 = int(round(pos)) % 16
        a, b = block_of(bar)
        share = _pattern_share(marks, bar, k16, a, b)
        loud = strengths[i] >= SOFT_LEVEL
        reason = None
        if echo[i]:
            if not (synced and share >= PATTERN_SHARE):
                reason = "echo"
        elif not att[i]:
            if not (loud and share >= PATTERN_SHARE):
                reason = "no_attack"
        elif loud or roll[i] or clean:
            pass
        elif share >= PATTERN_SHARE:
            pass
        elif int(round(pos)) in fills:
            check["fill"] += 1
        else:
            reason = "soft_no_pattern"
        if reason:
            check[reason] += 1
            left.append((times[i], strengths[i], pos, reason))
        else:
            kept.append((float(times[i]), float(strengths[i]), float(pos)))
    check["after"] = len(kept)
    check["typical_attack_db"] = _r(typical, 1) if typical is not None else None
    check["echo_delay_ms"] = _r(delay * 1000, 1) if delay is not None else None
    return kept, left, check


def recover_hits(kept, left, grid):
    """Left-out hits of steady lanes back on free 16ths: (kept, number)."""
    if not kept and not left:
        return kept, 0
    ref = _percentile([s for _, s, _ in kept] + [h[1] for h in left], 90)
    taken = {int(round(pos)) for _, _, pos in kept}
    n = 0
    for t, s, pos, reason in sorted(left, key=lambda h: -h[1]):
        if reason not in RECALL_REASONS:
            continue
        p = float(grid.steps_at(t))
        k = int(round(p))
        if abs(p - k) <= RECALL_SNAP and s >= RECALL_LEVEL * ref and k not in taken:
            kept.append((float(t), float(s), float(k)))
            taken.add(k)
            n += 1
    kept.sort()
    return kept, n


def pattern_recall(kept, left, grid, sections):
    """Fills the holes of a steady pattern with the strongest left-out hit."""
    loud = _percentile([s for _, s, _ in kept], 90) if kept else 0.0
    n = 0
    by_bar = {}
    for _, _, pos in kept:
        by_bar.setdefault(int(pos // 16), set()).add(int(round(pos)) % 16)
    for a, b in _block_ranges(sections, grid.bars):
        play = [r for r in range(a, b) if by_bar.get(r)]
        if len(play) < PATTERN_MIN_BARS:
            continue
        for k in range(16):
            share = sum(1 for r in play if k in by_bar[r]) / len(play)
            if share < PATTERN_RECALL_SHARE:
                continue
            for r in play:
                if k in by_bar[r]:
                    continue
                target = r * 16 + k
                best = None
                for h in left:
                    if h[3] == "echo":
                        continue
                    p = float(grid.steps_at(h[0]))
                    if abs(p - target) <= PATTERN_RECALL_SNAP and h[1] >= PATTERN_RECALL_LEVEL * loud:
                        if best is None or h[1] > best[1]:
                            best = h
                if best is not None:
                    kept.append((float(best[0]), float(best[1]), float(target)))
                    by_bar[r].add(k)
                    left.remove(best)
                    n += 1
    kept.sort()
    return kept, n


def grid_list(placed, grid):
    """[[bar (1-based), step, offset ms of the position from its 16th, velocity]]."""
    out = []
    for _, s, pos in placed:
        k = int(math.floor(pos + 0.5))
        bar, st = divmod(k, 16)
        off = (float(grid.time_of(pos)) - float(grid.time_of(k))) * 1000.0
        out.append([bar + 1, st + 1, _r(off, 1), _r(s, 2)])
    return out


def place_drums(recipe, hits, grid, audio, sr, sections=None, swing=None, clean=(), fine=False):
    """Places each drum part's confident hits; returns {part: placed hits}."""
    drums = recipe["drums"]
    placed_all = {}
    for part in list(drums):
        entry = drums[part]
        x = audio.get(entry.get("audio_part", part)) if audio else None
        is_clean = part in clean
        kept, left, check = confident_hits(hits.get(part, []), grid, x, sr, sections, swing,
                                           is_clean, fine or is_clean, part)
        rec = pat = 0
        if part in RECALL_PARTS:
            kept, rec = recover_hits(kept, left, grid)
            kept, pat = pattern_recall(kept, left, grid, sections)
        check["recovered"] = rec
        check["pattern_recalled"] = pat
        if not kept:
            del drums[part]
            continue
        new = _redo_entry(entry, [(t, s) for t, s, _ in kept], grid)
        new["grid_check"] = check
        new["grid_list"] = grid_list(kept, grid)
        if part == "toms" and x is not None:
            toms_notes(new, x, sr, [(t, s) for t, s, _ in kept], grid)
        drums[part] = new
        placed_all[part] = kept
    return placed_all


def typical_offsets(rows):
    """Per 16th of the bar the median offset when steady enough, else None."""
    out = []
    for k in range(16):
        v = [o for st, o, _ in rows if st == k]
        if len(v) >= TIMING_MIN_HITS:
            m = float(np.median(v))
            if float(np.median(np.abs(np.asarray(v) - m))) <= TIMING_TYPICAL_MAD_MS:
                out.append(m)
                continue
        out.append(None)
    return out


def groove_summary(rows_by_part, step_ms):
    """Swing and timing feel from each part's (step, offset ms, strength) rows."""
    part_offset = {}
    per_q = {0: [], 1: [], 2: [], 3: []}
    trip = total = 0
    for part, rows in rows_by_part.items():
        if part == "crash" or not rows:
            continue
        part_offset[part] = _r(np.median([o for _, o, _ in rows]), 1)
        for st, o, _ in rows:
            off = o / step_ms
            per_q[st % 4].append(off)
            total += 1
            if abs(abs(off) - 1 / 3) <= TRIPLET_TOL:
                trip += 1

    def steady(q):
        v = np.asarray(per_q[q])
        if len(v) < 8:
            return None
        m = float(np.median(v))
        if np.mean(np.abs(v - m) * step_ms <= TIMING_SNAP_MS) >= 0.6:
            return m
        return None
    s = {q: steady(q) for q in range(4)}
    base = s[0] if s[0] is not None else 0.0
    q1, q3 = s[1], s[3]
    if q1 is not None and abs(q1 - base) > SWING_MAX_STEPS:
        q1 = None
    if q3 is not None and abs(q3 - base) > SWING_MAX_STEPS:
        q3 = None
    if q1 is not None and q3 is not None and abs(q1 - q3) > SWING_AGREE_STEPS:
        q1 = q3 = None
    odd = [v for v in (q1, q3) if v is not None]
    sw16 = 50 + 50 * float(np.clip(np.mean(odd) - base, -0.5, 0.5)) if odd else 50.0
    sw8 = 50 + 50 * float(np.clip((s[2] - base) / 2, -0.5, 0.5)) if s[2] is not None else 50.0
    sw16, sw8 = _r(sw16, 1), _r(sw8, 1)
    if sw16 >= SWING_MIN_PCT:
        feel = "16th triplet shuffle" if sw16 >= 62 else "16th swing"
    elif sw8 >= SWING_MIN_PCT:
        feel = "8th triplet shuffle" if sw8 >= 62 else "8th swing"
    else:
        feel = "straight"
    if feel != "straight":
        vals = [0.0] + [(v - base) if v is not None else 0.0 for v in (q1, s[2], q3)]
        nos = [_r(v, 3) for v in vals]
    else:
        nos = [0.0, 0.0, 0.0, 0.0]
    return {"feel": feel, "swing_16_pct": sw16, "swing_8_pct": sw8,
            "triplet_hits_pct": _r(100.0 * trip / total, 1) if total else 0.0,
            "part_offset_ms": part_offset, "note_offset_steps": nos}


def _timing_rows(hits, grid):
    rows = []
    for t, s in hits:
        k = int(round(float(grid.steps_at(t))))
        rows.append((k % 16, (float(t) - float(grid.time_of(k))) * 1000.0, float(s)))
    return rows


def song_swing(hits, grid):
    """The song's swing as offsets (16ths) per 16th of the beat, or None."""
    rows = {p: [r for r in _timing_rows(h, grid) if r[2] >= SOFT_LEVEL] for p, h in hits.items()}
    g = groove_summary(rows, grid.step * 1000.0)
    nos = g["note_offset_steps"]
    if g["feel"] == "straight" or not any(nos):
        return None
    return nos


def drum_timing(recipe, placed, grid):
    """Micro-timing of each placed hit and the song's groove."""
    rows = {p: _timing_rows([(t, s) for t, s, _ in h], grid) for p, h in placed.items()}
    on_beat = [o for p in ("kick", "snare") for st, o, _ in rows.get(p, [])
               if st % 4 == 0 and abs(o) <= grid.step * 250]
    if not on_beat:
        on_beat = [o for r in rows.values() for st, o, _ in r if st % 4 == 0]
    if not on_beat:
        on_beat = [o for r in rows.values() for st, o, _ in r if abs(o) <= grid.step * 250]
    bias = float(np.median(on_beat)) if on_beat else 0.0
    for part, r in rows.items():
        typ = typical_offsets(r)
        hl = []
        for (t, s, pos), (st, o, _) in zip(placed[part], r):
            if typ[st] is not None and abs(o - typ[st]) <= TIMING_SNAP_MS:
                o = typ[st]
            o -= bias
            if abs(o) < TIMING_ON_GRID_MS:
                o = 0.0
            k = int(round(float(grid.steps_at(t))))
            hl.append([k // 16 + 1, k % 16 + 1, _r(o, 1), _r(s, 2)])
        if part in recipe["drums"]:
            recipe["drums"][part]["hit_list"] = hl
            recipe["drums"][part]["typical_offset_ms"] = \
                [(_r(v, 1) if v is not None else None) for v in typ] if any(v is not None for v in typ) else None
    g = groove_summary(rows, grid.step * 1000.0)
    g["bias_ms"] = _r(bias, 1)
    return g


# ---------------------------------------------------------------------------
# Grid fit on the drums' attacks
# ---------------------------------------------------------------------------
GRID_FIT_MIN_HITS = 16
GRID_SHIFT_MS = 2.0
GRID_DRIFT_MS = 4.0
GRID_FIT_PARTS = ("kick", "snare")
GRID_LOCAL_MS = 6.0
GRID_LOCAL_BARS = 4
GRID_LOCAL_MIN_HITS = 6
GRID_FIT_ROUNDS = 3
GRID_LIVE_WINDOWS = 3
GRID_LIVE_SHARE = 0.25
GRID_BAR_HITS = 4
TEMPO_MERGE_BPM = 0.05
LIVE_CLOSER = 0.7
LIVE_MIN_MS = 4.0
COARSE_PHASE_MS = 10.0
COARSE_MIN_R = 0.6


def hilbert_env(x, sr, ms=1.0):
    """Magnitude of the analytic signal smoothed over `ms`."""
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    if n == 0:
        return x
    f = np.fft.fft(x)
    h = np.zeros(n)
    h[0] = 1
    if n % 2 == 0:
        h[n // 2] = 1
        h[1:n // 2] = 2
    else:
        h[1:(n + 1) // 2] = 2
    env = np.abs(np.fft.ifft(f * h))
    return _moving_average(env, max(1, int(round(ms * sr / 1000.0))))


def _env_start(x, sr, t):
    """First sample at 30 % of the envelope's peak in [t - 20 ms, t + 40 ms],
    minus 1 ms, as a time; None at the file's edges or when silent."""
    a = int(round((t - 0.02) * sr))
    b = int(round((t + 0.04) * sr))
    if a < 0 or b > len(x):
        return None
    w = x[a:b]
    m = len(w)
    env = hilbert_env(np.concatenate([np.zeros(m), w, np.zeros(m)]), sr)[m:2 * m]
    if not len(env) or env.max() <= 0:
        return None
    i = int(np.argmax(env >= 0.3 * env.max()))
    return (a + i) / float(sr) - 0.001


def attack_start(x, sr, t):
    return _env_start(to_mono(x), sr, t)


def _loud_fit_hits(hits):
    out = []
    for p in GRID_FIT_PARTS:
        out.extend((t, s) for t, s in hits.get(p, []) if s >= SOFT_LEVEL)
    return sorted(out)


def grid_offsets_ms(hits, grid):
    """Median distance (ms) of the loud kick and snare hits from their 16th."""
    h = _loud_fit_hits(hits)
    if len(h) < GRID_FIT_MIN_HITS:
        return None
    d = [abs(t - float(grid.time_of(int(round(float(grid.steps_at(t))))))) * 1000 for t, _ in h]
    return _r(np.median(d), 2)


def coarse_phase_ms(hits, grid):
    """Circular mean (ms) of the loud kick and snare hits within their 16th, or None."""
    h = _loud_fit_hits(hits)
    if len(h) < GRID_FIT_MIN_HITS:
        return None
    ph = 2 * np.pi * np.asarray([float(grid.steps_at(t)) for t, _ in h])
    c, s = np.mean(np.cos(ph)), np.mean(np.sin(ph))
    if math.hypot(c, s) < COARSE_MIN_R:
        return None
    return math.atan2(s, c) / (2 * np.pi) * grid.step * 1000.0


def shifted_grid(grid, seconds):
    if isinstance(grid, TempoGrid):
        return TempoGrid(grid.beats + seconds, grid.bpm, grid.duration, grid.tempo_map)
    return Grid(grid.bpm, grid.offset + seconds, grid.duration)


def bar_tempos(beat_times):
    """A tempo map of one-bar live pieces, neighbours within TEMPO_MERGE_BPM merged."""
    bt = np.asarray(beat_times, dtype=np.float64)
    segs = []
    for b in range((len(bt) - 1) // 4):
        bpm = _r(240.0 / (bt[4 * b + 4] - bt[4 * b]), 3)
        if segs and abs(segs[-1]["bpm"] - bpm) <= TEMPO_MERGE_BPM:
            segs[-1]["bars"] += 1
            continue
        segs.append({"start_bar": b + 1, "bars": 1, "bpm": bpm, "end_bpm": bpm,
                     "kind": "steady", "live": True})
    return segs


def _fit_points(drum_parts, hits, grid, sr, sections):
    q, d = [], []
    for p in GRID_FIT_PARTS:
        if p not in drum_parts or not hits.get(p):
            continue
        x = to_mono(drum_parts[p])
        kept, _, _ = confident_hits(hits[p], grid, x, sr, sections, part=p)
        for t, s, pos in kept:
            if s < SOFT_LEVEL or abs(pos - round(pos)) > 1e-9:
                continue
            a = _env_start(x, sr, t)
            if a is None:
                continue
            q.append(float(pos))
            d.append((a - float(grid.time_of(pos))) * 1000.0)
    order = np.argsort(q, kind="stable")
    return np.asarray(q)[order], np.asarray(d)[order]


def _grid_pieces(grid):
    """(start step, end step, kind, live) per tempo piece of the grid."""
    tm = getattr(grid, "tempo_map", None)
    if not isinstance(grid, TempoGrid) or not tm:
        return [(0, grid.bars * 16, "steady", False)]
    out = []
    for s in tm:
        a, b = (s["start_bar"] - 1) * 16, (s["start_bar"] - 1 + s["bars"]) * 16
        live = bool(s.get("live"))
        if out and live and out[-1][3]:
            out[-1] = (out[-1][0], b, "steady", True)
        else:
            out.append((a, b, s.get("kind", "steady"), live))
    return out


def phase_knots(q, d, grid):
    """Knots {step: ms} that move the grid onto the attacks, and a report."""
    tol = 0.35 * grid.step * 1000.0
    knots = {}
    pieces = []

    def put(step, val, prio):
        if step in knots:
            v, p = knots[step]
            if prio < p:
                return
            if prio == p:
                knots[step] = ((v + val) / 2, p)
                return
        knots[step] = (val, prio)

    for a, b, kind, was_live in _grid_pieces(grid):
        sel = (q >= a) & (q < b)
        pq, pd = q[sel], d[sel]
        if len(pd):
            near = np.abs(pd - np.median(pd)) <= 2 * tol
            pq, pd = pq[near], pd[near]
        rep = {"start_bar": a // 16 + 1, "bars": (b - a) // 16, "hits": int(len(pq))}
        if len(pq) < GRID_FIT_MIN_HITS:
            rep.update({"offset_ms": None, "drift_ms": None, "live": was_live,
                        "windows_off": [], "windows": 0})
            pieces.append(rep)
            continue
        i0, sl, keep = _robust_line(pq, pd)
        drift = sl * float(np.ptp(pq[keep]))
        if kind == "ramp" or abs(drift) < GRID_DRIFT_MS:
            i0, sl = float(np.median(pd[keep])), 0.0
        off, judged = [], 0
        for wa in range(a, b, GRID_LOCAL_BARS * 16):
            ws = (pq >= wa) & (pq < wa + GRID_LOCAL_BARS * 16)
            r = pd[ws] - (i0 + sl * pq[ws])
            r = r[np.abs(r) <= tol]
            if len(r) < GRID_LOCAL_MIN_HITS:
                continue
            judged += 1
            if abs(float(np.median(r))) >= GRID_LOCAL_MS:
                off.append([wa // 16 + 1, _r(np.median(r), 1)])
        live = was_live or (len(off) >= max(1, GRID_LIVE_SHARE * judged)
                            and (len(off) >= GRID_LIVE_WINDOWS or len(off) >= judged / 2.0))
        rep.update({"offset_ms": _r(np.median(pd[keep]), 2), "drift_ms": _r(drift, 2),
                    "live": bool(live), "windows_off": off, "windows": judged})
        pieces.append(rep)
        if not live:
            put(a, i0 + sl * a, 1)
            put(b, i0 + sl * b, 1)
            continue
        kq, kv = [], []
        for bl in range(a, b + 1, 16):
            if len(kq) >= 3:
                c = np.polyfit(kq[-4:], kv[-4:], 1)
                pred = float(np.polyval(c, bl))
            else:
                pred = i0 + sl * bl
            chosen = None
            for width in (1, 2, 4):
                ws = np.abs(pq - bl) <= width * 16
                ok = ws & ((np.abs(pd - pred) <= tol) | (np.abs(pd) <= tol / 2))
                if ok.sum() >= GRID_BAR_HITS:
                    chosen = ok
                    break
            if chosen is None:
                ws = (np.abs(pq - bl) <= 16) & (np.abs(pd - pred) <= tol)
                if ws.sum() < 2:
                    continue
                val = float(np.median(pd[ws]))
            else:
                la, lb, _ = _robust_line(pq[chosen] - bl, pd[chosen])
                val = la
                close = chosen & (np.abs(pq - bl) <= 1)
                if close.any():
                    val = (val + float(np.median(pd[close]))) / 2
            val = float(np.clip(val, pred - tol, pred + tol))
            kq.append(float(bl))
            kv.append(val)
            put(bl, val, 2)
    return {k: v for k, (v, _) in sorted(knots.items())}, pieces


def warped_grid(grid, knots, live_pieces=False):
    """The grid with knot offsets (ms, interpolated over the beats) added."""
    if not knots:
        return grid
    ks = np.array(sorted(knots), dtype=np.float64)
    vs = np.array([knots[k] for k in sorted(knots)], dtype=np.float64) / 1000.0
    if not isinstance(grid, TempoGrid) and np.ptp(vs) < 0.0005 and not live_pieces:
        return shifted_grid(grid, float(np.median(vs)))
    bt = grid.beat_times(9)
    beats = np.arange(len(bt), dtype=np.float64)
    nb = bt + np.interp(beats * 4, ks, vs)
    if live_pieces:
        return TempoGrid(nb, grid.bpm, grid.duration, bar_tempos(nb))
    if not isinstance(grid, TempoGrid):
        period = float(np.polyfit(beats, nb, 1)[0])
        bpm = _snap_bpm(60.0 / period, len(nb))
        return Grid(bpm, float(nb[0]), grid.duration)
    segs = []
    for s in grid.tempo_map or []:
        a = (s["start_bar"] - 1) * 4
        b = min(len(nb) - 1, a + s["bars"] * 4)
        if b - a < 1:
            continue
        period = float(np.polyfit(np.arange(a, b + 1), nb[a:b + 1], 1)[0])
        seg = dict(s)
        if s.get("kind") == "ramp":
            seg["bpm"] = _r(60.0 / (nb[a + 1] - nb[a]), 2)
            seg["end_bpm"] = _r(60.0 / (nb[b] - nb[b - 1]), 2)
        else:
            seg["bpm"] = seg["end_bpm"] = _snap_bpm(60.0 / period, b - a)
        segs.append(seg)
    main = max(segs, key=lambda s: s["bars"])["bpm"] if segs else grid.bpm
    return TempoGrid(nb, main, grid.duration, segs or grid.tempo_map)


def _section_residuals(q, d, sections, bars):
    out = []
    for a, b in _block_ranges(sections, bars):
        sel = (q >= a * 16) & (q < b * 16)
        if sel.sum() >= 4:
            out.append({"start_bar": a + 1, "bars": b - a, "hits": int(sel.sum()),
                        "offset_ms": _r(np.median(d[sel]), 2)})
    return out


def grid_fit(drum_parts, hits, grid, sr, sections=None, steady=False):
    """Moves the grid onto the loud kick and snare attacks: (grid, report)."""
    q, d = _fit_points(drum_parts, hits, grid, sr, sections)
    report = {"hits": int(len(q))}
    if len(q) < GRID_FIT_MIN_HITS:
        return grid, report
    _, sl, keep = _robust_line(q, d)
    report["offset_ms"] = _r(np.median(d[keep]), 2)
    report["drift_ms"] = _r(sl * float(np.ptp(q[keep])), 2)
    report["bpm_before"] = grid.bpm
    if steady:
        med = float(np.median(d[keep]))
        report["steady"] = True
        new = grid
        if abs(med) >= GRID_SHIFT_MS and grid.offset + med / 1000.0 >= 0:
            new = shifted_grid(grid, med / 1000.0)
            report["shift_ms"] = _r(med, 2)
        else:
            report["shift_ms"] = 0.0
            report["clamped"] = abs(med) >= GRID_SHIFT_MS
        report["bpm"] = new.bpm
        q2, d2 = _fit_points(drum_parts, hits, new, sr, sections)
        report["sections"] = _section_residuals(q2, d2, sections, new.bars)
        return new, report
    knots, pieces = phase_knots(q, d, grid)
    report["pieces"] = pieces
    live = any(p["live"] for p in pieces)
    first_beat = float(grid.time_of(0))
    if knots:
        k0 = sorted(knots)[0]
        if first_beat + knots[k0] / 1000.0 < 0:
            knots[k0] = -first_beat * 1000.0
            report["clamped"] = True
    vals = np.array(list(knots.values())) if knots else np.zeros(0)
    new = grid
    if len(vals) and (np.max(np.abs(vals)) >= GRID_SHIFT_MS or np.ptp(vals) >= GRID_SHIFT_MS):
        new = warped_grid(grid, knots, live)
        report["shift_ms"] = _r(np.median(vals), 2)
    else:
        report["shift_ms"] = 0.0
    report["bpm"] = new.bpm
    if new.bpm != grid.bpm or type(new) is not type(grid):
        if isinstance(new, TempoGrid):
            report["tempo_map"] = new.tempo_map
    report["live"] = bool(live)
    q2, d2 = _fit_points(drum_parts, hits, new, sr, sections)
    report["sections"] = _section_residuals(q2, d2, sections, new.bars)
    return new, report


def _regrid(drums, hits, grid):
    for p in list(drums):
        if p in hits:
            drums[p] = _redo_entry(drums[p], hits[p], grid)


def fit_grid_rounds(drum_parts, stems, sr, grid, drums, hits, rounds=GRID_FIT_ROUNDS,
                    clean=(), steady=False, sections=None):
    """Coarse phase shift, then up to `rounds` grid fits: (grid, report, drums, hits)."""
    coarse = coarse_phase_ms(hits, grid)
    report = None
    shift0 = 0.0
    if coarse is not None and abs(coarse) >= COARSE_PHASE_MS and \
            float(grid.time_of(0)) + coarse / 1000.0 >= 0:
        grid = shifted_grid(grid, coarse / 1000.0)
        shift0 = coarse
        _regrid(drums, hits, grid)
    first = None
    done = 0
    for r in range(rounds):
        new, rep = grid_fit(drum_parts, hits, grid, sr, sections, steady)
        done = r + 1
        if first is None:
            first = rep
        moved = new is not grid
        if moved:
            if abs(new.bpm - grid.bpm) > 1e-9:
                drums, hits = separated_drum_hits(drum_parts, stems, sr, new, clean)
            else:
                _regrid(drums, hits, new)
        grid = new
        if not moved:
            break
    report = dict(first)
    if shift0:
        report["coarse_shift_ms"] = _r(shift0, 2)
    if done > 1:
        report["rounds"] = done
        report["first"] = {k: first.get(k) for k in ("hits", "offset_ms", "drift_ms", "shift_ms",
                                                      "bpm", "bpm_before")}
    return grid, report, drums, hits


