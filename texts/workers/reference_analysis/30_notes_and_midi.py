# ---------------------------------------------------------------------------
# Pitch detection and notes on the grid
# ---------------------------------------------------------------------------
BASS_F0_RANGE = (23, 55)
BASS_LOWPASS_HZ = 700.0
SILENT_NOTE_DB = 50.0
ATTACK_SNAP_STEPS = 0.75
DROP_ATTACK_MAX_BEATS = 0.5
DROP_ATTACK_GAP_BEATS = 0.25
DROP_TARGET_MIN_BEATS = 1.0
DECIMATE_TARGET = 11025
MIN_ANALYSIS_RATE = 1000


def _cmnd(frames, max_lag):
    """Cumulative-mean-normalised difference of each row (lags 0..max_lag)."""
    frames = frames - frames.mean(axis=1, keepdims=True)
    n = frames.shape[1]
    w = n - max_lag
    nfft = 1 << int(math.ceil(math.log2(n + w)))
    a = np.fft.rfft(frames[:, :w], nfft)
    b = np.fft.rfft(frames, nfft)
    r = np.fft.irfft(np.conj(a) * b, nfft)[:, :max_lag + 1]
    sq = np.concatenate([np.zeros((len(frames), 1)), np.cumsum(frames * frames, axis=1)], axis=1)
    e0 = sq[:, w:w + 1]
    lags = np.arange(max_lag + 1)
    et = sq[:, lags + w] - sq[:, lags]
    d = np.maximum(e0 + et - 2 * r, 0.0)
    cm = np.cumsum(d[:, 1:], axis=1)
    out = np.ones_like(d)
    with np.errstate(divide="ignore", invalid="ignore"):
        out[:, 1:] = np.where(cm > 0, d[:, 1:] * lags[1:] / cm, 1.0)
    return out


def _yin_pick(dn, min_lag, max_lag, threshold, unvoiced_above):
    """The lag of one normalised difference row (fractional) or None."""
    seg = dn[min_lag:max_lag + 1]
    under = np.nonzero(seg < threshold)[0]
    if len(under):
        i = int(under[0]) + min_lag
        while i + 1 <= max_lag and dn[i + 1] < dn[i]:
            i += 1
    else:
        i = int(np.argmin(seg)) + min_lag
        if dn[i] > unvoiced_above:
            return None
    if 0 < i < len(dn) - 1:
        a, b, c = dn[i - 1], dn[i], dn[i + 1]
        den = a - 2 * b + c
        if den > 0:
            return i + float(np.clip(0.5 * (a - c) / den, -1.0, 1.0))
    return float(i)


def _yin(seg, sr, fmin, fmax, threshold=0.15):
    """YIN f0 (Hz) of one segment, None when unvoiced."""
    seg = np.asarray(seg, dtype=np.float64)
    n = len(seg)
    min_lag = max(2, int(sr / fmax))
    max_lag = min(int(sr / fmin) + 2, n // 2)
    if max_lag <= min_lag + 1 or not np.any(seg):
        return None
    dn = _cmnd(seg[None, :], max_lag)[0]
    lag = _yin_pick(dn, min_lag, max_lag, threshold, 0.35)
    return sr / lag if lag else None


def _decimate(x, sr, target=DECIMATE_TARGET):
    """A copy near the target rate: (y, rate).  Rates under the target are
    resampled up to it (a factor of 0 would mean no signal at all)."""
    x = np.asarray(x, dtype=np.float64)
    if not (sr and math.isfinite(sr)) or sr < MIN_ANALYSIS_RATE:
        raise ValueError("sample rate too low for pitch analysis: %s Hz" % (sr,))
    factor = int(sr // target)
    if factor < 1:
        from fractions import Fraction
        fr = Fraction(int(target), int(round(sr))).limit_denominator(1000)
        try:
            from scipy.signal import resample_poly
            y = resample_poly(x, fr.numerator, fr.denominator)
        except Exception:  # noqa: BLE001 - no scipy: linear interpolation
            n = int(round(len(x) * fr.numerator / fr.denominator))
            y = np.interp(np.arange(n) * fr.denominator / fr.numerator, np.arange(len(x)), x)
        return y, sr * fr.numerator / fr.denominator
    if factor == 1:
        return x, float(sr)
    y = _moving_average(_moving_average(x, factor), factor)
    return y[::factor], sr / float(factor)


def _midi_of(f):
    return 69 + 12 * math.log2(f / 440.0)


def bass_steps(x, sr, grid, fmin=27, fmax=330, gate=-40.0):
    """MIDI (or None) per 16th of the bass stem."""
    y, rate = _decimate(to_mono(x), sr)
    n = grid.bars * 16
    edges = [int(round(float(grid.time_of(k)) * rate)) for k in range(n + 1)]
    rms = np.array([_rms(y[max(0, edges[k]):max(0, edges[k + 1])]) for k in range(n)])
    nz = rms[rms > 0]
    ref = _percentile(nz, 95) if len(nz) else 0.0
    win = max(int(round(grid.step * rate)), int(round(3 * rate / 27.0)))
    out = []
    for k in range(n):
        if ref <= 0 or rms[k] < ref * 10 ** (gate / 20) or edges[k] < 0:
            out.append(None)
            continue
        f = _yin(y[edges[k]:edges[k] + win], rate, fmin, fmax)
        out.append(int(round(_midi_of(f))) if f else None)
    return out


def _grid_note(start_step, end_step, midi, velocity=0.8, triplet=False):
    start_step = float(start_step)
    bar = int(math.floor(start_step / 16 + 1e-9))
    nd = 6 if triplet else 6
    step = start_step - 16 * bar + 1
    return {"bar": bar + 1, "step": _r(step, 4) if abs(step - round(step)) > 1e-9 else int(round(step)),
            "start_beat": _r(start_step / 4.0, nd), "length_beats": _r((end_step - start_step) / 4.0, 6),
            "midi": int(midi), "name": midi_name(midi), "velocity": _r(velocity, 2)}


def _note_steps(n):
    s = float(n["start_beat"]) * 4
    return s, s + float(n["length_beats"]) * 4


def _cut_overlaps(notes):
    """A monophonic line: one note per start, each cut at the next start."""
    res = []
    for n in sorted(notes, key=lambda n: n["start_beat"]):
        if res:
            p = res[-1]
            ps, pe = _note_steps(p)
            s, _ = _note_steps(n)
            if s <= ps + 1e-9:
                continue
            if pe > s:
                p["length_beats"] = _r((s - ps) / 4.0, 6)
        res.append(n)
    return [n for n in res if n["length_beats"] > 0]


def steps_to_notes(steps):
    """Runs of equal pitch per 16th as grid notes."""
    notes = []
    k = 0
    while k < len(steps):
        m = steps[k]
        if m is None:
            k += 1
            continue
        j = k
        while j + 1 < len(steps) and steps[j + 1] == m:
            j += 1
        notes.append(_grid_note(k, j + 1, m))
        k = j + 1
    return notes


def _lowpass_rolloff(x, sr, lo=BASS_LOWPASS_HZ, hi=910.0):
    f = np.fft.rfft(x)
    fr = np.fft.rfftfreq(len(x), 1.0 / sr)
    g = np.clip((hi - fr) / (hi - lo), 0.0, 1.0)
    return np.fft.irfft(f * g, len(x))


def note_f0(y, sr, t0, length):
    """The note's pitch from its body: (fractional MIDI or None, steady share)."""
    a = t0 + 0.02
    dur = max(length - 0.02, 3.0 / 27.0)
    seg = _seg(y, sr, a, a + dur)
    if len(seg) < 16 or not np.any(seg):
        return None, 0.0
    win = int(round(3 * sr / 27.0))
    pad = np.concatenate([np.zeros(win), seg, np.zeros(win)])
    lp = _lowpass_rolloff(pad, sr)[win:win + len(seg)]
    hop = int(round(0.03 * sr))
    vals = []
    frames = 0
    for s in range(0, max(1, len(lp) - win + 1), hop):
        frames += 1
        f = _yin(lp[s:s + win], sr, 27, 330)
        if f:
            vals.append(_midi_of(f))
    if not vals:
        return None, 0.0
    med = float(np.median(vals))
    share = sum(1 for v in vals if abs(v - med) <= 0.5) / float(max(frames, 1))
    return med, share


def check_bass_pitch(notes, x, sr, grid, agree=0.6):
    """Transcribed bass notes checked against the stem's own pitch."""
    x = to_mono(x)
    y, rate = _decimate(x, sr)
    stats = {k: 0 for k in ("checked", "confirmed", "octave", "other", "folded", "unvoiced", "silent")}
    peak = _percentile(np.abs(x), 99.5)
    kept = []
    lo, hi = BASS_F0_RANGE[0] - 0.5, BASS_F0_RANGE[1] + 0.5
    for n in notes:
        stats["checked"] += 1
        s, e = _note_steps(n)
        t0, t1 = float(grid.time_of(s)), float(grid.time_of(e))
        body = _seg(x, sr, t0, max(t1, t0 + 0.05))
        if peak > 0 and db(_rms(body)) < db(peak) - SILENT_NOTE_DB:
            stats["silent"] += 1
            continue
        f, share = note_f0(y, rate, t0, t1 - t0)
        if f is None:
            stats["unvoiced"] += 1
        elif share >= agree and lo <= f <= hi:
            m = int(round(f))
            n = dict(n)
            if m != n["midi"]:
                stats["octave" if (m - n["midi"]) % 12 == 0 else "other"] += 1
                n["transcribed_midi"] = n["midi"]
                n["midi"], n["name"] = m, midi_name(m)
            n["pitch_checked"] = True
            stats["confirmed"] += 1
        kept.append(n)
    conf = [n["midi"] for n in kept if n.get("pitch_checked")]
    if len(conf) >= 8:
        med = float(np.median(conf))
        for n in kept:
            if n.get("pitch_checked"):
                continue
            m = n["midi"]
            while m > med + 12 and m - 12 >= BASS_F0_RANGE[0]:
                m -= 12
            if m != n["midi"]:
                n.setdefault("transcribed_midi", n["midi"])
                n["midi"], n["name"] = m, midi_name(m)
                stats["folded"] += 1
    return kept, stats


def triplet_sections(attack_times, grid, sections=None):
    """The blocks (0-based bar ranges) whose attacks sit on 16th triplets."""
    out = []
    p = [float(grid.steps_at(t)) for t in attack_times]
    for a, b in _block_ranges(sections, grid.bars):
        ps = [v for v in p if a * 16 <= v < b * 16]
        trip = sum(1 for v in ps if _subgrid(v) == "3")
        straight = sum(1 for v in ps if abs(v - round(v)) <= SUBGRID_SNAP)
        if trip >= max(4, 0.25 * len(ps)) and trip >= 2 * straight:
            out.append((a, b))
    return out


def quantize_notes(raw, grid, mono=False, attacks=None, sections=None, audio=None):
    """Transcribed notes (seconds) to grid notes."""
    att = np.sort(np.asarray(attacks if attacks is not None else [], dtype=np.float64))
    trip = triplet_sections(att, grid, sections) if len(att) else []
    x, sr = audio if audio else (None, None)
    song_steps = grid.bars * 16
    out = []
    for n in raw:
        t0, t1 = float(n["start"]), float(n["end"])
        if len(att):
            i = int(np.argmin(np.abs(att - t0)))
            if abs(att[i] - t0) <= ATTACK_SNAP_STEPS * _local_step_seconds(grid, t0):
                t0 = float(att[i])
        s, e = float(grid.steps_at(t0)), float(grid.steps_at(t1))
        bar = int(math.floor(s / 16))
        in_trip = any(a <= bar < b for a, b in trip) and _subgrid(s) == "3"
        if in_trip:
            start = round(s * 1.5) / 1.5
            end = max(round((e - 0.3) * 1.5) / 1.5, start + 2 / 3.0)
        else:
            start = float(round(s))
            end = max(float(math.floor(e + 0.5 - 0.3)), start + 1)
        if end <= 0 or start >= song_steps:
            continue
        start = max(0.0, start)
        vel = n.get("velocity")
        g = _grid_note(start, end, int(n["midi"]) & 127, 0.8 if vel is None else vel, in_trip)
        for k in ("glide_ms", "glide_from", "drop_st", "drop_ms"):
            if k in n:
                g[k] = n[k]
        g["_t0"] = t0
        out.append(g)
    out.sort(key=lambda g: (g["start_beat"], -g["velocity"], g["midi"]))
    if mono:
        merged = []
        for g in out:
            if merged:
                p = merged[-1]
                if p["start_beat"] == g["start_beat"]:
                    continue
                ps, pe = _note_steps(p)
                gs, ge = _note_steps(g)
                if p["midi"] == g["midi"] and abs(pe - gs) < 1e-6:
                    t = float(grid.time_of(gs))
                    own = len(att) and np.min(np.abs(att - t)) <= 0.5 * _local_step_seconds(grid, t)
                    if not own and not (x is not None and _retriggered(x, sr, t, g["midi"])):
                        p["length_beats"] = _r((ge - ps) / 4.0, 6)
                        continue
            merged.append(g)
        out = _cut_overlaps(merged)
    for g in out:
        g.pop("_t0", None)
    return out


def absorb_drop_attacks(notes):
    """A short note right before a held note that drops into it is that
    note's attack: (notes, count)."""
    notes = sorted((dict(n) for n in notes), key=lambda n: n["start_beat"])
    count = 0
    i = len(notes) - 2
    while i >= 0:
        a, b = notes[i], notes[i + 1]
        gap = b["start_beat"] - (a["start_beat"] + a["length_beats"])
        drops = b.get("drop_st", 0) >= 0.8 or 1 <= a["midi"] - b["midi"] <= 3
        if a["length_beats"] <= DROP_ATTACK_MAX_BEATS and -0.01 <= gap <= DROP_ATTACK_GAP_BEATS \
                and b["length_beats"] >= DROP_TARGET_MIN_BEATS and drops:
            grow = b["start_beat"] - a["start_beat"]
            b["length_beats"] = _r(b["length_beats"] + grow, 6)
            b["start_beat"] = a["start_beat"]
            b["bar"], b["step"] = a["bar"], a["step"]
            b["absorbed_attack"] = [a["midi"]] + b.get("absorbed_attack", [])
            del notes[i]
            count += 1
        i -= 1
    return notes, count


# ---------------------------------------------------------------------------
# MIDI files, f0 tracks and glides
# ---------------------------------------------------------------------------
F0_HOP = 0.01
GLIDE_MS = (30.0, 500.0)
GLIDE_MIN_ST = 0.8
GLIDE_TOL_ST = 0.75
HELD_FRAMES, HELD_TOL_ST = 6, 0.2
HELD_MIN_S = 0.1
DROP_MIN_ST = 0.8
DROP_WINDOW_S = 0.15
GLIDE_SHARE_MIN = 0.08
F0_RANGE = {"bass": (30.0, 400.0), "toms": (30.0, 400.0), "other": (80.0, 1500.0)}


def _vlq(n):
    if n < 0:
        raise ValueError("MIDI delta time cannot be negative: %d" % n)
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def midi_bytes(notes, bpm, name="PlivetFL", ppq=96):
    """A type-0 Standard MIDI File of grid notes."""
    events = []
    for n in notes:
        raw_on = int(round(float(n["start_beat"]) * ppq))
        off = raw_on + max(1, int(round(float(n["length_beats"]) * ppq)))
        if off <= 0:
            continue
        on = max(0, raw_on)
        v = n.get("velocity")
        vel = 0.8 if v is None else float(v)
        vel = int(min(127, max(1, round(127 * vel))))
        key = int(n["midi"]) & 0x7F
        events.append((off, 0, bytes([0x80, key, 0])))
        events.append((on, 1, bytes([0x90, key, vel])))
    events.sort(key=lambda e: (e[0], e[1]))
    nm = (name if name is not None else "PlivetFL").encode("utf-8")[:120]
    track = bytearray()
    track += b"\x00\xff\x03" + _vlq(len(nm)) + nm
    us = int(round(60000000.0 / bpm))
    track += b"\x00\xff\x51\x03" + us.to_bytes(3, "big")
    track += b"\x00\xff\x58\x04\x04\x02\x18\x08"
    last = 0
    for tick, _, data in events:
        track += _vlq(tick - last) + data
        last = tick
    track += b"\x00\xff\x2f\x00"
    head = b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big") \
        + int(ppq).to_bytes(2, "big")
    return head + b"MTrk" + len(track).to_bytes(4, "big") + bytes(track)


def _yin_track(x, sr, fmin, fmax, hop=F0_HOP):
    """Vectorised YIN: fractional MIDI per frame (NaN unvoiced)."""
    rate_target = max(2000.0, 5.0 * fmax)
    factor = max(1, int(sr // rate_target))
    y = _moving_average(_moving_average(x, factor), factor)[::factor] if factor > 1 else x
    rate = sr / float(factor)
    win = int(round(max(2.0 / fmin, 0.02) * rate))
    min_lag = max(2, int(rate / fmax))
    max_lag = int(rate / fmin) + 2
    n = win + max_lag
    h = max(1, int(round(hop * rate)))
    count = 1 + len(y) // h
    pad = np.concatenate([np.zeros(n // 2), y, np.zeros(n + h)])
    frames = np.lib.stride_tricks.sliding_window_view(pad, n)[::h][:count]
    midi = np.full(count, np.nan)
    for c in range(0, count, 1024):
        fr = frames[c:c + 1024]
        dn = _cmnd(fr, max_lag)
        for k in range(len(fr)):
            if not np.any(fr[k]):
                continue
            lag = _yin_pick(dn[k], min_lag, max_lag, 0.15, 0.3)
            if lag:
                midi[c + k] = _midi_of(rate / lag)
    for k in range(1, count - 1):
        a, b, m = midi[k - 1], midi[k + 1], midi[k]
        if np.isfinite(a) and np.isfinite(b) and np.isfinite(m) and abs(a - b) <= 0.5 \
                and abs(m - a) > 3 and abs(m - b) > 3:
            midi[k] = (a + b) / 2
    return midi, h / rate


def f0_track(x, sr, fmin, fmax, hop=F0_HOP, method="auto", gate=-45.0):
    """Frame-wise f0 of a stem: {"midi", "voiced", "hop", "method"}."""
    x = to_mono(x)
    if method in ("auto", "pyin") and librosa is not None:
        factor = max(1, int(sr // 14700))
        y = _moving_average(_moving_average(x, factor), factor)[::factor] if factor > 1 else x
        rate = sr / float(factor)
        frame = 1 << int(round(math.log2(0.128 * rate)))
        hl = max(1, int(round(hop * rate)))
        f0, voiced, _ = librosa.pyin(y, fmin=fmin, fmax=fmax, sr=rate, frame_length=frame,
                                     hop_length=hl)
        f0 = np.asarray(f0, dtype=np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            midi = np.where(np.asarray(voiced, dtype=bool) & (f0 > 0), 69 + 12 * np.log2(f0 / 440.0), np.nan)
        step, used = hl / rate, "pyin"
    else:
        midi, step = _yin_track(x, sr, fmin, fmax, hop)
        used = "yin"
    n = int(round(step * sr))
    k = len(midi)
    rms = np.zeros(k)
    x2 = np.concatenate([[0.0], np.cumsum(x * x)])
    for i in range(k):
        a, b = max(0, i * n - n // 2), min(len(x), i * n + n // 2 + 1)
        if b > a:
            rms[i] = math.sqrt(max(0.0, (x2[b] - x2[a]) / (b - a)))
    ref = _percentile(rms[rms > 0], 95) if np.any(rms > 0) else 0.0
    if ref > 0:
        midi = np.where(rms < ref * 10 ** (gate / 20), np.nan, midi)
    return {"midi": midi, "voiced": np.isfinite(midi), "hop": step, "method": used}


def _track_slice(track, t0, t1):
    h = track["hop"]
    a = max(0, int(math.floor(t0 / h)))
    b = min(len(track["midi"]), int(math.ceil(t1 / h)))
    return track["midi"][a:b] if b > a else np.zeros(0)


def f0_tuning(raw, track):
    """The f0's offset (semitones) from the written notes, clamped to +-0.5."""
    diffs = []
    for n in raw:
        t0, t1 = float(n["start"]), float(n["end"])
        m = _track_slice(track, t0 + (t1 - t0) / 3, t1)
        d = m[np.isfinite(m)] - n["midi"]
        diffs.extend(d[np.abs(d) < 0.75])
    if len(diffs) < 20:
        return 0.0
    return float(np.clip(np.median(diffs), -0.5, 0.5))


def note_glides(raw, track, tuning=0.0):
    """Glide and drop flags per note of a monophonic line (list of dicts)."""
    h = track["hop"]
    midi = track["midi"] - tuning
    order = sorted(range(len(raw)), key=lambda i: raw[i]["start"])
    flags = [dict() for _ in raw]
    nfr = len(midi)
    for oi, i in enumerate(order):
        n = raw[i]
        s, e, p = float(n["start"]), float(n["end"]), float(n["midi"])
        prev = raw[order[oi - 1]] if oi > 0 else None
        if prev is not None and prev["midi"] == n["midi"] and s - float(prev["end"]) < 0.06:
            continue
        nxt = next((raw[j] for j in order[oi + 1:] if raw[j]["midi"] != n["midi"]), None)
        lo_t = s - 0.2
        if prev is not None:
            lo_t = max(lo_t, float(prev["start"]) + 3 * h)
        hi_t = min(max(e, s + 0.1), float(nxt["start"]) if nxt else np.inf, s + 0.5)
        a, b = max(0, int(math.ceil(lo_t / h))), min(nfr - 2, int(math.floor(hi_t / h)))
        settle = None
        for k in range(a, b):
            w = midi[k:k + 3]
            if len(w) == 3 and np.all(np.isfinite(w)) and np.all(np.abs(w - p) <= GLIDE_TOL_ST):
                settle = k
                break
        if settle is None:
            continue
        k = settle
        limit = settle - int(round(0.5 / h))
        direction = None
        while k - 1 >= max(0, limit) and np.isfinite(midi[k - 1]):
            step = midi[k] - midi[k - 1]
            if abs(step) >= 1.5:
                break
            d = np.sign(p - midi[k - 1])
            if direction is None and abs(midi[k - 1] - p) > GLIDE_TOL_ST:
                direction = d
            # moving towards the note (a wobble allowed)
            if direction is not None and step * direction < -0.15:
                break
            w = midi[max(0, k - 1 - HELD_FRAMES + 1):k]
            if len(w) == HELD_FRAMES and np.all(np.isfinite(w)) and np.ptp(w) <= HELD_TOL_ST \
                    and abs(midi[k - 1] - p) > GLIDE_TOL_ST:
                k -= 1
                break
            k -= 1
        start = k
        moved = abs(p - midi[start]) if np.isfinite(midi[start]) else 0.0
        frames = settle - start
        ms = frames * h * 1000.0
        w = midi[max(0, start - HELD_FRAMES + 1):start + 1]
        held = len(w) == HELD_FRAMES and np.all(np.isfinite(w)) and np.ptp(w) <= HELD_TOL_ST
        vb = 0
        while start - vb - 1 >= 0 and np.isfinite(midi[start - vb - 1]):
            vb += 1
        voiced_before = vb * h
        target = round(float(midi[start])) if np.isfinite(midi[start]) else None
        if held and voiced_before >= HELD_MIN_S and moved >= max(GLIDE_MIN_ST, 1 - GLIDE_TOL_ST) \
                and target is not None and target != round(p) and GLIDE_MS[0] <= ms <= GLIDE_MS[1]:
            frm = target
            if prev is not None and abs(float(prev["midi"]) - float(midi[start])) <= 0.5:
                frm = int(prev["midi"])
            flags[i]["glide"] = {"ms": _r(ms, 1), "from": int(frm), "st": _r(p - frm, 1)}
            t_move = start * h - 0.02
            for j in order:
                m = raw[j]
                if j != i and float(m["end"]) - float(m["start"]) < 0.15 and \
                        t_move <= float(m["start"]) < settle * h:
                    flags[j]["passing"] = True
        elif frames >= 2 and abs(start * h - s) <= DROP_WINDOW_S and moved >= DROP_MIN_ST:
            flags[i]["drop"] = {"st": _r(float(midi[start]) - p, 1), "ms": _r(ms, 1)}
    for f in flags:  # a passing note is part of the glide, not a move of its own
        if f.get("passing"):
            f.pop("glide", None)
            f.pop("drop", None)
    return flags


def glide_summary(flags, tuning=0.0, method=None, seconds=None):
    notes = len(flags)
    gl = [f["glide"] for f in flags if "glide" in f]
    dr = [f["drop"] for f in flags if "drop" in f]
    out = {"notes": notes, "glides": len(gl), "glide_share": _r(len(gl) / notes, 3) if notes else 0.0,
           "drops": len(dr), "drop_share": _r(len(dr) / notes, 3) if notes else 0.0,
           "passing": sum(1 for f in flags if f.get("passing")),
           "glide_ms": _r(np.median([g["ms"] for g in gl]), 1) if gl else None,
           "glide_st": _r(np.median([abs(g["st"]) for g in gl]), 1) if gl else None,
           "down_share": _r(np.mean([g["st"] < 0 for g in gl]), 2) if gl else None,
           "drop_st": _r(np.median([d["st"] for d in dr]), 1) if dr else None,
           "drop_ms": _r(np.median([d["ms"] for d in dr]), 1) if dr else None,
           "tuning_st": _r(tuning, 2), "f0": method, "seconds": seconds,
           "clean_glides": bool(notes and len(gl) / notes >= GLIDE_SHARE_MIN)}
    return out


def attach_glides(raw, track):
    """Glide flags set on the transcribed notes (in place); the summary."""
    tuning = f0_tuning(raw, track)
    order = sorted(range(len(raw)), key=lambda i: (raw[i]["start"], -raw[i].get("velocity", 0.8)))
    line = []
    for i in order:
        if line and abs(raw[i]["start"] - raw[line[-1]]["start"]) <= 0.02:
            continue
        line.append(i)
    sub = [raw[i] for i in line]
    flags = note_glides(sub, track, tuning)
    for i, f in zip(line, flags):
        n = raw[i]
        if "glide" in f:
            n["glide_ms"] = f["glide"]["ms"]
            n["glide_from"] = f["glide"]["from"]
        if "drop" in f:
            n["drop_st"] = f["drop"]["st"]
            n["drop_ms"] = f["drop"]["ms"]
        if f.get("passing"):
            n["passing"] = True
    return glide_summary(flags, tuning, track.get("method"),
                         _r(len(track["midi"]) * track["hop"], 2))


def grid_glides(notes, raw, grid):
    """Copies glide flags onto the grid note of the same pitch at that 16th (or one off)."""
    for r in raw:
        if not any(k in r for k in ("glide_ms", "drop_st")):
            continue
        k = int(round(float(grid.steps_at(r["start"]))))
        for n in notes:
            s, _ = _note_steps(n)
            if n["midi"] == int(r["midi"]) and abs(s - k) <= 1:
                for key in ("glide_ms", "glide_from", "drop_st", "drop_ms"):
                    if key in r:
                        n[key] = r[key]
                break
    return notes


def section_glides(clean, notes):
    """Glide marks of each loop note voted over the repetitions: count marked."""
    count = 0
    for sec in clean:
        loop = sec.get("notes") or []
        reps = [n for n in notes
                if sec["start_bar"] <= n["bar"] < sec["start_bar"] + sec["bars"]]
        lb = max(1, int(sec.get("loop_bars", 1)))
        chord_starts = {}
        for n in loop:
            chord_starts[n["start_beat"]] = chord_starts.get(n["start_beat"], 0) + 1
        ordered = sorted(loop, key=lambda n: n["start_beat"])
        # A loop that repeats inside its section follows its own last note and
        # its slots wrap; a section written once has nothing before its first note.
        repeats = lb < int(sec.get("bars", lb))
        period = lb * 16
        for idx, n in enumerate(ordered):
            slot = int(round(n["start_beat"] * 4))
            same = []
            for r in reps:
                rs = int(round((r["start_beat"] - (sec["start_bar"] - 1) * 4) * 4)) % period
                d = abs(rs - slot)
                if r["midi"] % 12 == n["midi"] % 12 and min(d, period - d if repeats else d) <= 1:
                    same.append(r)
            if not same:
                continue
            prev = ordered[idx - 1] if idx > 0 or (repeats and len(ordered) > 1) else None
            gl = [r for r in same if "glide_ms" in r]
            if len(gl) >= 0.5 * len(same) and prev is not None and prev["midi"] != n["midi"] \
                    and chord_starts[n["start_beat"]] == 1 and chord_starts[prev["start_beat"]] == 1:
                n["glide_ms"] = _r(np.median([r["glide_ms"] for r in gl]), 1)
                n["glide_from"] = prev["midi"]
                count += 1
                continue
            dr = [r for r in same if "drop_st" in r]
            if len(dr) >= 0.5 * len(same):
                n["drop_st"] = _r(np.median([r["drop_st"] for r in dr]), 1)
                n["drop_ms"] = _r(np.median([r["drop_ms"] for r in dr]), 1)
                count += 1
    return count


def part_glides(audio, sr, raw, stem, track_out=None):
    """(flagged copy of the transcribed notes, glide summary) of one stem."""
    lo, hi = F0_RANGE["bass"] if stem == "bass" else F0_RANGE["other"]
    track = f0_track(audio, sr, lo, hi)
    if track_out is not None:
        track_out.update(track)
    notes = [dict(n) for n in raw]
    summary = attach_glides(notes, track)
    return notes, summary


def pitched_glides(audio, sr, notes, hits, grid):
    """Slides and drops of a pitched drum lane's hits."""
    x = to_mono(audio)
    times = sorted(t for t, _ in hits)
    lo, hi = F0_RANGE["toms"]
    track = f0_track(x, sr, lo, hi)
    pitches = hit_pitches(x, sr, times)
    raw = []
    for i, (t, p) in enumerate(zip(times, pitches)):
        if p is None:
            continue
        end = min(times[i + 1], t + 1.5) if i + 1 < len(times) else t + 1.0
        raw.append({"start": t, "end": end, "midi": int(round(p)), "velocity": 0.8})
    summary = attach_glides(raw, track)
    gl, dr = [], []
    for r in raw:
        k = int(round(float(grid.steps_at(r["start"]))))
        if k < 0:
            continue
        if "glide_ms" in r:
            gl.append([k // 16 + 1, k % 16 + 1, r["glide_ms"], r["glide_from"]])
        if "drop_st" in r:
            dr.append([k // 16 + 1, k % 16 + 1, r["drop_st"], r["drop_ms"]])
    return {"glides": gl, "drops": dr, "glide": summary}


# ---------------------------------------------------------------------------
# Notes checked against their stem
# ---------------------------------------------------------------------------
ATTACK_HOP = 256
ATTACK_REL = 0.1
ATTACK_FLOOR = 0.5
ATTACK_RISE_DB = 6.0
CONFIDENT_ATTACK = 0.5
NOTE_SALIENCE_DB = 6.0
VOICED_SHARE = 0.5
STEADY_SHARE = 0.6
BASS_ATTACK_BAND = (30.0, 1000.0, 300.0)
MELODIC_ATTACK_BAND = (80.0, 8000.0, 2000.0)
RETRIGGER_RISE_DB = 10.0
ADD_STEADY_SHARE = 0.7
SILENT_PART_DB = 40.0
DUCK_DB = 12.0
DIP_ATTACK_DB, DIP_ATTACK_MS, DIP_ATTACK_LAG_S = 9.0, 45.0, 0.004
SOFT_RISE_DB = 3.0
OCTAVE_TRUST_S = 0.3
RETRIGGER_DIP_DB = 6.0
HELD_MIN_STEPS = 4
CLEANUP_KEYS = ("checked", "dropped", "repitched", "octave", "ducked", "held", "no_attack",
                "added", "split", "bleed", "held_added")


class _Level:
    """A stem's RMS level curve: windows of `win` seconds around any time.
    With t0 and t1 only that stretch of the stem is summed (per-note checks)."""

    def __init__(self, x, sr, win, t0=None, t1=None):
        self.sr = sr
        self.n = max(1, int(round(win * sr)))
        self.base = 0
        if t0 is not None:
            self.base = max(0, int(round(t0 * sr)) - self.n)
            x = x[self.base:min(len(x), int(round(t1 * sr)) + self.n + 1)]
        self.c = np.concatenate([[0.0], np.cumsum(np.asarray(x, dtype=np.float64) ** 2)])
        self.len = len(x)

    def at(self, starts):
        # centred windows: a level at t hears as much before t as after it
        a = np.round(np.asarray(starts) * self.sr).astype(int) - self.n // 2 - self.base
        a = np.clip(a, 0, self.len)
        b = np.clip(a + self.n, 0, self.len)
        return np.sqrt(np.maximum(0.0, (self.c[b] - self.c[a]) / self.n))

    def span(self, t0, t1, step=0.001):
        return self.at(np.arange(t0, t1 + 1e-9, step))


def _ldb(v):
    return 20 * np.log10(np.maximum(np.asarray(v, dtype=np.float64), 1e-10))


def _rise_time(lvl, t):
    """Where an attack is heard: halfway up from the lowest level of the 30 ms
    before to the highest of the 80 ms after."""
    after = np.arange(t, t + 0.08 + 1e-9, 0.001)
    va = lvl.at(after)
    t_hi = float(after[int(np.argmax(va))])
    hi = float(va.max())
    # the lowest level before the attack: a legato note's release can lie
    # between the flux peak and the sound's rise, so look up to the top
    before = np.arange(t - 0.03, t_hi + 1e-9, 0.001)
    vb = lvl.at(before)
    k = int(np.argmin(vb))
    lo = float(vb[k])
    half = (lo + hi) / 2
    ts = np.arange(max(t - 0.01, float(before[k])), t + 0.08 + 1e-9, 0.001)
    v = lvl.at(ts)
    i = np.nonzero(v >= half)[0]
    return float(ts[i[0]]) if len(i) else float(t)


def stem_attacks(x, sr, fmin, fmax, bright_hz):
    """The stem's attacks: (times, strengths, rises dB of the bright part)."""
    x = to_mono(x)
    env, fps = onset_envelope(x, sr, hop=ATTACK_HOP, n_fft=2048, fmin=fmin, fmax=fmax)
    if not len(env) or env.max() <= 0:
        return np.zeros(0), np.zeros(0), np.zeros(0)
    thr = np.maximum(1.5 * _local_mean(env, int(round(0.3 * fps))), ATTACK_REL * _percentile(env, 99.5))
    w = max(1, int(round(0.02 * fps)))
    cand = np.nonzero((env >= thr) & (env >= _local_max(env, w)) & (env > 0))[0]
    picked = []
    for i in cand:
        if picked and (i - picked[-1]) / fps < 0.03:
            continue
        picked.append(i)
    lvl = _Level(x, sr, 0.005)
    bright = _Level(highpass(x, sr, bright_hz), sr, 0.025)
    times, strengths, rises = [], [], []
    for i in picked:
        t = _rise_time(lvl, i / fps)
        lo = float(bright.span(t - 0.04, t).min())
        hi = float(bright.span(t, t + 0.06).max())
        times.append(t)
        strengths.append(float(env[i]))
        rises.append(float(_ldb(hi) - _ldb(lo)) if hi > 0 else 0.0)
    order = np.argsort(times, kind="stable")
    return np.asarray(times)[order], np.asarray(strengths)[order], np.asarray(rises)[order]


def dip_attacks(x, sr, attacks):
    """Adds re-triggers seen as level dips (strength 0, rise = the dip depth)."""
    x = to_mono(x)
    t, s, r = (np.asarray(a, dtype=np.float64) for a in attacks)
    lvl = _Level(x, sr, 0.01)
    curve = _ldb(lvl.at(np.arange(0, len(x) / sr, 0.001)))
    if not len(curve):
        return t, s, r
    peak = curve.max()
    w = int(round(DIP_ATTACK_MS / 2))
    new = []
    for i in range(w, len(curve) - w):
        c = curve[i]
        if c > curve[i - 1] or c > curve[i + 1]:
            continue
        left, right = curve[i - w:i].max(), curve[i + 1:i + w + 1].max()
        if min(left, right) > peak - 50 and min(left, right) - c >= DIP_ATTACK_DB:
            ti = i * 0.001 + DIP_ATTACK_LAG_S
            if (not len(t) or np.min(np.abs(t - ti)) > 0.03) and (not new or ti - new[-1][0] > 0.03):
                new.append((ti, 0.0, float(min(left, right) - c)))
    if not new:
        return t, s, r
    nt = np.concatenate([t, [a for a, _, _ in new]])
    ns = np.concatenate([s, [b for _, b, _ in new]])
    nr = np.concatenate([r, [c for _, _, c in new]])
    o = np.argsort(nt, kind="stable")
    return nt[o], ns[o], nr[o]


def real_attacks(attacks):
    t, s, r = (np.asarray(a, dtype=np.float64) for a in attacks)
    if not len(t):
        return t
    ref = _percentile(s[s > 0], 90) if np.any(s > 0) else 0.0
    keep = (s >= ATTACK_FLOOR * ref) & (r >= ATTACK_RISE_DB)
    return t[keep]


def _retriggered(x, sr, t, midi):
    """The stem dips between two notes: a repeated note played again."""
    f = 440.0 * 2 ** ((midi - 69) / 12.0)
    win = max(0.012, 1.2 / f)
    lv = _Level(x, sr, win, t - 0.02 - win, t + 0.02)
    ends = np.arange(t - 0.008, t + 0.008 + 1e-9, 0.001)
    low = float(lv.at(ends - win).min())
    before = _rms(_seg(x, sr, t - 0.035, t - 0.015))
    after = _rms(_seg(x, sr, t + 0.008, t + 0.028))
    if low <= 0:
        return before > 0 and after > 0
    return bool(_ldb(before) - _ldb(low) > RETRIGGER_DIP_DB and _ldb(after) - _ldb(low) > RETRIGGER_DIP_DB)


def _mean_power_spectrum(x, sr, t0, t1, n=4096, max_frames=64):
    seg = _seg(x, sr, t0, t1)
    if len(seg) < n:
        seg = np.concatenate([seg, np.zeros(n - len(seg))])
    starts = list(range(0, len(seg) - n + 1, n // 2))[:max_frames]
    win = np.hanning(n)
    p = np.zeros(n // 2 + 1)
    for a in starts:
        p += np.abs(np.fft.rfft(seg[a:a + n] * win)) ** 2
    return p / max(1, len(starts))


def note_salience(x, sr, t0, t1, midi):
    """How far (dB) the note's best harmonic stands out of its neighbourhood."""
    p = _mean_power_spectrum(to_mono(x), sr, t0, t1)
    fr = np.fft.rfftfreq(4096, 1.0 / sr)
    f0 = 440.0 * 2 ** ((midi - 69) / 12.0)
    best = -120.0
    for h in range(1, 5):
        f = h * f0
        if f >= 0.45 * sr:
            break
        semis = 12 * np.log2(np.maximum(fr, 1e-9) / f)
        peak = p[np.abs(semis) <= 0.5]
        around = p[(np.abs(semis) <= 6) & (np.abs(semis) > 1)]
        if not len(peak) or not len(around):
            continue
        med = float(np.median(around))
        val = 10 * math.log10(max(float(peak.max()), 1e-30) / max(med, 1e-30))
        best = max(best, val)
    return best


def _pitch_db(x, sr, t0, t1, midi):
    p = _mean_power_spectrum(x, sr, t0, t1)
    fr = np.fft.rfftfreq(4096, 1.0 / sr)
    f = 440.0 * 2 ** ((midi - 69) / 12.0)
    sel = np.abs(12 * np.log2(np.maximum(fr, 1e-9) / f)) <= 0.5
    return 10 * math.log10(max(float(p[sel].max()) if sel.any() else 0.0, 1e-30))


def _track_body(track, t0, t1, tuning):
    """(voiced share, steady pitch or None, steady share) of the f0 over a body."""
    m = _track_slice(track, t0, t1)
    if not len(m):
        return 0.0, None, 0.0
    v = m[np.isfinite(m)] - tuning
    voiced = len(v) / len(m)
    if not len(v):
        return voiced, None, 0.0
    med = float(np.median(v))
    steady = float(np.mean(np.abs(v - med) <= 0.5))
    return voiced, int(round(med)), steady


def _enters(x, sr, t, step_s, track, tuning, midi):
    before = _rms(_seg(x, sr, t - step_s, t))
    into = _rms(_seg(x, sr, t, t + step_s))
    if into > 0 and (before <= 0 or _ldb(into) - _ldb(before) >= SOFT_RISE_DB):
        return True
    if track is not None:
        vb, pb, _ = _track_body(track, t - step_s, t, tuning)
        va, pa, _ = _track_body(track, t, t + step_s, tuning)
        if va >= VOICED_SHARE and pa == midi and pb is not None and pb != midi:
            return True
    return False


def clean_against_stem(notes, x, sr, grid, attacks=None, track=None, mono=False, f0_range=None,
                       tuning=0.0, others=None, stats=None, log=None):
    """Grid notes checked against the stem they came from."""
    x = to_mono(x)
    stats = _stats(stats, CLEANUP_KEYS)
    lo_r, hi_r = f0_range if f0_range else (0, 127)
    at_t, at_s, at_r = (np.asarray(a, dtype=np.float64) for a in attacks) if attacks is not None \
        else (np.zeros(0), np.zeros(0), np.zeros(0))
    ns = sorted((dict(n) for n in notes), key=lambda n: (n["start_beat"], n["midi"]))

    def times(n):
        s, e = _note_steps(n)
        return float(grid.time_of(s)), float(grid.time_of(e))

    levels = []
    for n in ns:
        t0, t1 = times(n)
        levels.append(db(_rms(_seg(x, sr, t0, max(t1, t0 + 0.03)))))
    loud = _percentile(levels, 90, -120.0)
    out = []

    def drop(n, why):
        stats["dropped"] += 1
        if log is not None:
            log.append((n["start_beat"], n["midi"], why))

    for n, lv in zip(ns, levels):
        stats["checked"] += 1
        if lv < loud - SILENT_PART_DB:
            drop(n, "silent")
            continue
        t0, t1 = times(n)
        step_s = _local_step_seconds(grid, t0)
        # pitch
        ok = False
        if track is not None:
            voiced, pitch, steady = _track_body(track, t0 + 0.02, t1, tuning)
            if voiced >= VOICED_SHARE and steady >= STEADY_SHARE and pitch is not None:
                if pitch == n["midi"]:
                    ok = True
                elif mono and (pitch - n["midi"]) % 12 == 0 and t1 - t0 < OCTAVE_TRUST_S:
                    ok = note_salience(x, sr, t0, t1, pitch) < note_salience(x, sr, t0, t1, n["midi"]) + 3
                elif mono and lo_r <= pitch <= hi_r:
                    stats["octave" if (pitch - n["midi"]) % 12 == 0 else "repitched"] += 1
                    n.setdefault("transcribed_midi", n["midi"])
                    n["midi"], n["name"] = pitch, midi_name(pitch)
                    ok = True
        if not ok:
            sal = note_salience(x, sr, t0, t1, n["midi"])
            if sal >= NOTE_SALIENCE_DB:
                ok = True
            else:
                for alt in (n["midi"] - 12, n["midi"] + 12):
                    if lo_r <= alt <= hi_r and note_salience(x, sr, t0, t1, alt) >= max(NOTE_SALIENCE_DB, sal + 6):
                        stats["octave"] += 1
                        n.setdefault("transcribed_midi", n["midi"])
                        n["midi"], n["name"] = alt, midi_name(alt)
                        ok = True
                        break
        if not ok:
            drop(n, "pitch")
            continue
        # duck: the note's first 16th far under both sides
        first = _rms(_seg(x, sr, t0, t0 + step_s))
        before = _rms(_seg(x, sr, t0 - step_s / 2, t0))
        after = _rms(_seg(x, sr, t0 + step_s, t0 + 2 * step_s))
        if first > 0 and _ldb(before) - _ldb(first) >= DUCK_DB and _ldb(after) - _ldb(first) >= DUCK_DB:
            s, e = _note_steps(n)
            if e - s <= 1 + 1e-9:
                drop(n, "duck")
                continue
            n2 = _grid_note(s + 1, e, n["midi"], n["velocity"])
            for k in n:
                if k not in n2:
                    n2[k] = n[k]
            n = n2
            t0, t1 = times(n)
            stats["ducked"] += 1
        # attack
        near = np.nonzero(np.abs(at_t - t0) <= step_s / 2)[0] if len(at_t) else []
        if not len(near):
            prev = next((p for p in reversed(out) if p["midi"] == n["midi"]), None)
            if prev is not None:
                ps, pe = _note_steps(prev)
                s, e = _note_steps(n)
                if s - pe <= 1 + 1e-9 and not _retriggered(x, sr, t0, n["midi"]):
                    prev["length_beats"] = _r(max(pe, e) / 4.0 - prev["start_beat"], 6)
                    stats["held"] += 1
                    continue
            if not _retriggered(x, sr, t0, n["midi"]) and \
                    not _enters(x, sr, t0, step_s, track, tuning, n["midi"]):
                stats["no_attack"] += 1
                drop(n, "no_attack")
                continue
        # bleed from another stem
        if others:
            mine = _pitch_db(x, sr, t0, t1, n["midi"])
            bled = False
            for o in others:
                o = to_mono(o)
                theirs = _pitch_db(o, sr, t0, t1, n["midi"])
                if theirs >= mine + 6 and theirs > _pitch_db(o, sr, t0, t1, n["midi"] - 12):
                    bled = True
                    break
            if bled:
                stats["bleed"] += 1
                drop(n, "bleed")
                continue
        out.append(n)
    if track is not None:
        out = _add_missing(out, x, sr, grid, (at_t, at_s, at_r), track, mono, (lo_r, hi_r), tuning, stats)
        out = _add_held(out, grid, track, mono, (lo_r, hi_r), tuning, (at_t, at_s, at_r), stats)
    out.sort(key=lambda n: (n["start_beat"], n["midi"]))
    return _cut_overlaps(out) if mono else out


def _covering(notes, s):
    return [n for n in notes if _note_steps(n)[0] - 1e-9 <= s < _note_steps(n)[1] - 1e-9]


def _add_missing(notes, x, sr, grid, attacks, track, mono, rng, tuning, stats):
    at_t, at_s, at_r = attacks
    if not len(at_t):
        return notes
    starts = [float(grid.time_of(_note_steps(n)[0])) for n in notes]
    strong = []
    for t0 in starts:
        i = np.nonzero((np.abs(at_t - t0) <= 0.5 * _local_step_seconds(grid, t0)) & (at_s > 0))[0]
        if len(i):
            strong.append(float(at_s[i].max()))
    if not strong:
        return notes
    floor = 0.5 * float(np.median(strong))
    vel = _r(np.median([n["velocity"] for n in notes]), 2) if notes else 0.8
    for k, (t, s, r) in enumerate(zip(at_t, at_s, at_r)):
        if s < floor or s <= 0:
            continue
        step_s = _local_step_seconds(grid, t)
        if any(abs(st - t) <= step_s for st in starts):
            continue
        nxt = at_t[k + 1] if k + 1 < len(at_t) else t + 4 * step_s
        voiced, pitch, steady = _track_body(track, t + 0.02, min(nxt, t + 4 * step_s), tuning)
        if not (voiced >= VOICED_SHARE and steady >= ADD_STEADY_SHARE and pitch is not None
                and rng[0] <= pitch <= rng[1]):
            continue
        ps = int(round(float(grid.steps_at(t))))
        end = ps + 1
        while end < ps + 16:
            v, p, _ = _track_body(track, float(grid.time_of(end)), float(grid.time_of(end + 1)), tuning)
            if p != pitch:
                break
            end += 1
        later = [_note_steps(n)[0] for n in notes if _note_steps(n)[0] > ps]
        if later:
            end = min(end, int(math.floor(min(later))))
        if end <= ps:
            continue
        cover = _covering(notes, ps)
        if cover and not mono:
            continue
        if cover and mono:
            c = cover[0]
            if c["midi"] == pitch and r < RETRIGGER_RISE_DB:
                continue
            cs, _ = _note_steps(c)
            c["length_beats"] = _r((ps - cs) / 4.0, 6)
            stats["split"] += 1
        n = _grid_note(ps, end, pitch, vel)
        n["added"] = True
        notes.append(n)
        starts.append(float(t))
        stats["added"] += 1
    notes.sort(key=lambda n: (n["start_beat"], n["midi"]))
    return [n for n in notes if n["length_beats"] > 0]


def _add_held(notes, grid, track, mono, rng, tuning, attacks, stats):
    n_steps = grid.bars * 16
    per = []
    for k in range(n_steps):
        v, p, st = _track_body(track, float(grid.time_of(k)), float(grid.time_of(k + 1)), tuning)
        per.append(p if (v >= VOICED_SHARE and st >= ADD_STEADY_SHARE and p is not None
                         and rng[0] <= p <= rng[1]) else None)
    at_t = attacks[0]
    k = 0
    while k < n_steps:
        p = per[k]
        if p is None:
            k += 1
            continue
        cover = _covering(notes, k)
        covered = bool(cover) if mono else any(c["midi"] % 12 == p % 12 for c in cover)
        if covered:
            k += 1
            continue
        j = k
        while j + 1 < n_steps and per[j + 1] == p:
            c2 = _covering(notes, j + 1)
            if (bool(c2) if mono else any(c["midi"] % 12 == p % 12 for c in c2)):
                break
            j += 1
        ending = [n for n in notes if n["midi"] == p and abs(_note_steps(n)[1] - k) < 1e-6]
        if ending:
            e = ending[0]
            e["length_beats"] = _r((j + 1) / 4.0 - e["start_beat"], 6)
            stats["held_added"] += 1
        elif j + 1 - k >= HELD_MIN_STEPS:
            start = k
            for lead in (1, 2):
                if k - lead >= 0 and len(at_t):
                    tl = float(grid.time_of(k - lead))
                    if np.min(np.abs(at_t - tl)) <= 0.5 * grid.step and not _covering(notes, k - lead):
                        start = k - lead
                        break
            n = _grid_note(start, j + 1, p, 0.8)
            n["added"] = "held"
            notes.append(n)
            stats["held_added"] += 1
        k = j + 1
    notes.sort(key=lambda n: (n["start_beat"], n["midi"]))
    return notes


# Part descriptors ---------------------------------------------------------
def _slot_rows(notes, bars, chords):
    rows = [["."] * 16 for _ in range(bars)]
    starts = {}
    for n in sorted(notes, key=lambda n: (n["start_beat"], n["midi"])):
        s, e = _note_steps(n)
        k = int(round(s))
        if k < 0 or k >= bars * 16:
            continue
        starts.setdefault(k, []).append(n["name"])
        for h in range(k + 1, min(bars * 16, int(round(e)))):
            b, st = divmod(h, 16)
            if rows[b][st] == ".":
                rows[b][st] = "-"
    for k, names in starts.items():
        b, st = divmod(k, 16)
        rows[b][st] = "/".join(names) if chords else names[0]
    return [" ".join(r) for r in rows]


def bar_lines(notes, bars):
    return _slot_rows(notes, bars, False)


def loop_lines(notes, bars):
    return _slot_rows(notes, bars, True)


def melodic_role(notes):
    if not notes:
        return {"role": "lead", "chordal": 0.0, "median_length_beats": 0.0}
    starts = {}
    for n in notes:
        starts.setdefault(n["start_beat"], 0)
        starts[n["start_beat"]] += 1
    chordal = sum(1 for v in starts.values() if v >= 2) / len(starts)
    med = float(np.median([n["length_beats"] for n in notes]))
    rng = max(n["midi"] for n in notes) - min(n["midi"] for n in notes)
    bars_played = len({n["bar"] for n in notes})
    per_bar = len(starts) / max(1, bars_played)
    if med >= 2:
        role = "pad"
    elif chordal >= 0.4:
        role = "stab"
    elif med <= 0.25 and rng >= 12 and per_bar >= 6:
        role = "arp"
    elif med <= 0.75:
        role = "riff"
    else:
        role = "lead"
    return {"role": role, "chordal": _r(chordal, 2), "median_length_beats": _r(med, 3)}


NAME_ROLES = ((("pad", "string", "choir"), "pad"),
              (("chord", "stab", "keys", "keyboard", "piano"), "stab"),
              (("arp",), "arp"),
              (("pluck", "riff", "bell", "guitar"), "riff"),
              (("lead", "hook", "melody", "brass"), "lead"))


def name_role(name):
    low = (name or "").lower()
    for words, role in NAME_ROLES:
        if any(w in low for w in words):
            return role
    return None


def main_figure(notes, bars, span=1, min_sim=0.5):
    blocks = {}
    for n in notes:
        s, _ = _note_steps(n)
        b = int(s // (16 * span))
        blocks.setdefault(b, set()).add((int(round(s)) % (16 * span), n["midi"] % 12))
    keys = sorted(k for k, v in blocks.items() if len({s for s, _ in v}) >= 2)
    if len(keys) < 2:
        return {"bars": span, "figure": None, "repeats": 0, "at_bars": []}

    def sim(a, b):
        A, B = blocks[a], blocks[b]
        slots = {s for s, _ in A} | {s for s, _ in B}
        return len(A & B) / len(slots) if slots else 0.0
    best, group = None, []
    for a in keys:
        g = [b for b in keys if b == a or sim(a, b) >= min_sim]
        if len(g) > len(group):
            best, group = a, g
    if len(group) < 2:
        return {"bars": span, "figure": None, "repeats": 0, "at_bars": []}
    slots = [["."] * 16 for _ in range(span)]
    for s in range(16 * span):
        votes = {}
        for b in group:
            for ss, pc in blocks[b]:
                if ss == s:
                    votes[pc] = votes.get(pc, 0) + 1
        if votes:
            pc, c = max(sorted(votes.items()), key=lambda kv: kv[1])
            if c >= len(group) / 2:
                slots[s // 16][s % 16] = NOTE_NAMES[pc]
    return {"bars": span, "figure": " | ".join(" ".join(r) for r in slots), "repeats": len(group),
            "at_bars": [b * span + 1 for b in group][:32]}


def register(notes):
    if not notes:
        return {"lowest": None, "highest": None, "median": None, "median_midi": None}
    m = [n["midi"] for n in notes]
    med = int(round(float(np.median(m))))
    return {"lowest": midi_name(min(m)), "highest": midi_name(max(m)), "median": midi_name(med),
            "median_midi": med}


# ---------------------------------------------------------------------------
# Notes on the stem's own onsets
# ---------------------------------------------------------------------------
NOTE_ONSET_HOP = 128
NOTE_ONSET_MIN_GAP_S = 0.06
NOTE_ONSET_LOCAL_S, NOTE_ONSET_LOCAL_K = 0.5, 1.5
NOTE_ONSET_FLOOR = 0.4
NOTE_ONSET_GATE_DB = 30.0
NOTE_ONSET_SNAP_S = 0.03
NOTE_GRID_SNAP = 0.25
NOTE_GRID_SNAP_MS = 15.0
NOTE_SILENT_DB = 30.0
BASS_NOTE_MAX_BEATS = 2.0
BASS_NOTE_FADE_DB = 18.0
BASS_ONSET_SNAP_S = 0.03
BASS_SPLIT_GAP_S = 0.06
SPLIT_RISE_DB = 3.0
BASS_SPLIT_STRENGTH = 0.35
OCTAVE_UP_DB, OCTAVE_DOWN_DB = 15.0, 6.0
OCTAVE_MIN_S, OCTAVE_MAX_S = 0.05, 0.25
NOTE_ONSET_RISE_DB = 6.0
NOTE_ONSET_PITCH_ST = 0.75
NOTE_ONSET_NEW_S = 0.06
NOTE_ONSET_BRIGHT_HZ = 300.0
NOTE_ONSET_BRIGHT_FLOOR_DB = 15.0
ONSET_NOTE_MATCH_S = 0.07
ONSET_NOTE_MIN_S = 0.03
ONSET_FIRST_MARGIN = 0.02
ONSET_FIRST_RECALL = 0.9
PEAK_PITCH_DB = 15.0
GATE_TOL_S = 0.03
NOTE_ONSET_KEYS = ("snapped", "merged", "split", "added", "octave_fixed", "silent", "moved",
                   "matched", "rearticulated", "f0", "peak", "no_pitch")


def _onset_rise(lvl, t):
    """Where an onset is heard: a quarter of the way up from the lowest level
    around it (40 ms before to 60 ms after; the flux peaks while its window
    still reaches back into the last note, so the dip may come after t) to
    the highest level after that dip."""
    ts = np.arange(t - 0.04, t + 0.06 + 1e-9, 0.001)
    v = lvl.at(ts)
    i_lo = int(np.argmin(v))
    lo = float(v[i_lo])
    hi = float(v[i_lo:].max())
    k = np.nonzero(v[i_lo:] >= lo + 0.25 * (hi - lo))[0]
    return float(ts[i_lo + k[0]]) if len(k) else float(t)


def stem_onsets(x, sr, fmin=30.0, fmax=2000.0):
    """Note onsets of a stem: (times, strengths)."""
    x = to_mono(x)
    if len(x) < 4096:
        return np.zeros(0), np.zeros(0)
    flux, rms, _ = _band_flux(x, sr, 2048, NOTE_ONSET_HOP, fmin, fmax, 10.0, with_rms=True)
    fps = sr / float(NOTE_ONSET_HOP)
    med = _running_median(flux, int(round(NOTE_ONSET_LOCAL_S * fps)))
    thr = np.maximum.reduce([NOTE_ONSET_LOCAL_K * med, np.full(len(flux), np.median(flux)),
                             np.full(len(flux), NOTE_ONSET_FLOOR * _percentile(flux, 99))])
    rdb = _ldb(rms)
    gate = _percentile(rdb, 95) - NOTE_ONSET_GATE_DB
    plays = (rdb >= gate) | (np.concatenate([rdb[2:], [-200, -200]]) >= gate)
    locmax = flux >= _local_max(flux, 1)
    cand = np.nonzero((flux >= thr) & locmax & plays & (flux > 0))[0]
    picked = []
    for i in cand:
        t = (i * NOTE_ONSET_HOP - 512) / float(sr)
        if picked and t - picked[-1][0] < NOTE_ONSET_MIN_GAP_S:
            if flux[i] > picked[-1][1]:
                picked[-1] = (t, float(flux[i]))
            continue
        picked.append((t, float(flux[i])))
    lvl = _Level(x, sr, 0.005)
    moved = sorted((_onset_rise(lvl, max(0.0, t)), s) for t, s in picked)
    out = []
    for t, s in moved:
        if out and t - out[-1][0] < NOTE_ONSET_MIN_GAP_S:
            out[-1] = (out[-1][0], max(out[-1][1], s))
            continue
        out.append((t, s))
    return np.array([t for t, _ in out]), np.array([s for _, s in out])


def _place_step(grid, t, cap_ms=None):
    """The 16th when within NOTE_GRID_SNAP (and cap_ms), else the fractional step."""
    s = float(grid.steps_at(t))
    k = round(s)
    if abs(s - k) <= NOTE_GRID_SNAP:
        if cap_ms is None or abs(t - float(grid.time_of(k))) * 1000 <= cap_ms:
            return float(k)
    return _r(s, 3)


def _f0_after(track, t0, t1, tuning, rng):
    if track is None:
        return None
    m = _track_slice(track, t0, t1)
    m = m[np.isfinite(m)] - tuning
    if len(m) < 3:
        return None
    p = int(round(float(np.median(m))))
    return p if rng[0] <= p <= rng[1] else None


def harmonic_octave(x, sr, t0, t1, midi, f0_range=(23, 64)):
    """Fixes a short note's octave by the strength of its odd and even harmonics."""
    a = t0 + 0.01
    b = min(t1, t0 + OCTAVE_MAX_S)
    if b - a < OCTAVE_MIN_S:
        b = a + OCTAVE_MIN_S
    seg = _seg(x, sr, a, b)
    if len(seg) < 16:
        return midi
    nfft = 1 << int(math.ceil(math.log2(max(16384, 4 * len(seg)))))
    spectrum = np.abs(np.fft.rfft(seg * np.hanning(len(seg)), nfft))
    binhz = sr / float(nfft)

    def level(f, ks):
        vals = []
        for k in ks:
            c = int(round(k * f / binhz))
            if c + 2 >= len(spectrum):
                continue
            vals.append(spectrum[max(0, c - 2):c + 3].max())
        return 20 * math.log10(max(float(np.mean(vals)) if vals else 0.0, 1e-12))
    f = 440.0 * 2 ** ((midi - 69) / 12.0)
    odd, even = level(f, (1, 3, 5)), level(f, (2, 4, 6))
    if odd < even - OCTAVE_UP_DB and midi + 12 <= f0_range[1] + 12:
        return midi + 12
    half = level(f / 2, (1, 3))
    if abs(half - odd) <= OCTAVE_DOWN_DB and midi - 12 >= f0_range[0]:
        return midi - 12
    return midi


def onset_bass_notes(notes, x, sr, grid, track=None, tuning=0.0, f0_range=(23, 64), stats=None):
    """Transcribed bass notes (seconds) put on the stem's own onsets; grid notes."""
    x = to_mono(x)
    stats = _stats(stats, NOTE_ONSET_KEYS)
    ot, os_ = stem_onsets(x, sr, 30.0, 2000.0)
    ref90 = _percentile(os_, 90) if len(os_) else 0.0
    used = np.zeros(len(ot), dtype=bool)
    ns = sorted((dict(n) for n in notes), key=lambda n: n["start"])
    for n in ns:
        if not len(ot):
            break
        d = np.abs(ot - n["start"])
        d[used] = np.inf
        i = int(np.argmin(d))
        if d[i] <= BASS_ONSET_SNAP_S:
            if d[i] > 0.002:
                stats["snapped"] += 1
            n["start"] = float(ot[i])
            n["_onset"] = i
            used[i] = True
    merged = []
    for n in ns:
        if merged:
            p = merged[-1]
            i = n.get("_onset")
            clear = i is not None and os_[i] >= BASS_SPLIT_STRENGTH * ref90
            if not clear and p["midi"] == n["midi"] and n["start"] - p["end"] <= 0.02:
                t = n["start"]
                rise = _ldb(_rms(_seg(x, sr, t + 0.005, t + 0.035))) - _ldb(_rms(_seg(x, sr, t - 0.035, t - 0.005)))
                if rise < SPLIT_RISE_DB and not _retriggered(x, sr, t, n["midi"]):
                    p["end"] = max(p["end"], n["end"])
                    stats["merged"] += 1
                    continue
        merged.append(n)
    ns = merged
    med_s = float(np.median(os_)) if len(os_) else 0.0
    for i in np.nonzero(~used)[0]:
        t, s = float(ot[i]), float(os_[i])
        held = [n for n in ns if n["start"] + BASS_SPLIT_GAP_S < t < n["end"] - BASS_SPLIT_GAP_S]
        if held and s >= BASS_SPLIT_STRENGTH * ref90:
            h = held[0]
            nxt = [o for o in ot if o > t + 0.001]
            end = min(t + 0.15, nxt[0]) if nxt else t + 0.15
            p = _f0_after(track, t + 0.015, end, tuning, f0_range)
            new = dict(h)
            new.pop("_onset", None)
            new.update({"start": t, "midi": p if p is not None else h["midi"]})
            h["end"] = t
            ns.append(new)
            stats["split"] += 1
            continue
        if s < med_s or any(n["start"] - 0.03 <= t < n["end"] for n in ns):
            continue
        nxt = [o for o in ot if o > t + 0.001]
        p = _f0_after(track, t + 0.015, min(t + 0.15, nxt[0]) if nxt else t + 0.15, tuning, f0_range)
        if p is None:
            continue
        peak99 = _percentile(np.abs(x), 99)
        if db(_rms(_seg(x, sr, t, t + 0.1))) < db(peak99) - NOTE_SILENT_DB:
            continue
        later = [n["start"] for n in ns if n["start"] > t]
        end = min([t + 0.5] + later)
        ns.append({"start": t, "end": end, "midi": p, "velocity": 0.7, "added": True})
        stats["added"] += 1
    ns.sort(key=lambda n: n["start"])
    out = []
    for n in ns:
        s = _place_step(grid, n["start"])
        e = max(float(grid.steps_at(n["end"])), s + 0.25)
        g = _grid_note(s, e, int(n["midi"]), n.get("velocity", 0.8) if n.get("velocity") is not None else 0.8)
        for k in ("glide_ms", "glide_from", "drop_st", "drop_ms"):
            if k in n:
                g[k] = n[k]
        if n.get("added"):
            g["added"] = True
        out.append(g)
    return _fix_octaves(_cut_overlaps(out), x, sr, grid, f0_range, stats)


def _fix_octaves(notes, x, sr, grid, f0_range, stats):
    """Short notes of a monophonic line take the octave their harmonics say."""
    for n in notes:
        s, e = _note_steps(n)
        t0, t1 = float(grid.time_of(s)), float(grid.time_of(e))
        if t1 - t0 < OCTAVE_MAX_S:
            m = harmonic_octave(x, sr, t0, t1, n["midi"], f0_range)
            if m != n["midi"]:
                n["midi"], n["name"] = m, midi_name(m)
                stats["octave_fixed"] += 1
    return notes


def onset_melodic_notes(notes, x, sr, grid, stats=None):
    """Transcribed melodic notes (seconds) starting on the stem's onsets; grid notes."""
    x = to_mono(x)
    stats = _stats(stats, NOTE_ONSET_KEYS)
    ot, _ = stem_onsets(x, sr, 80.0, 8000.0)
    n50 = max(1, int(round(0.05 * sr)))
    sub = x[::4]
    lv = _Level(sub, sr / 4.0, 0.05).at(np.arange(0, len(sub) / (sr / 4.0), 0.05))
    loud = db(_percentile(lv, 95)) if len(lv) else -120.0
    out = []
    for n in sorted(notes, key=lambda n: n["start"]):
        t0, t1 = float(n["start"]), float(n["end"])
        if db(_rms(_seg(x, sr, t0, max(t1, t0 + n50 / sr)))) < loud - NOTE_SILENT_DB:
            stats["silent"] += 1
            continue
        if len(ot):
            i = int(np.argmin(np.abs(ot - t0)))
            if abs(ot[i] - t0) <= NOTE_ONSET_SNAP_S:
                if abs(ot[i] - t0) > 0.003:
                    stats["moved"] += 1
                t0 = float(ot[i])
        s = _place_step(grid, t0)
        e = max(float(grid.steps_at(t1)), s + 0.25)
        g = _grid_note(s, e, int(n["midi"]), n.get("velocity") if n.get("velocity") is not None else 0.8)
        out.append(g)
    return out


def _ducks(x, sr, t):
    base = _rms(_seg(x, sr, t - 0.02, t))
    if base <= 0:
        return False
    lvl = _Level(x, sr, 0.01, t, t + 0.31)
    low = lvl.span(t + 0.02, t + 0.1)
    if not len(low) or _ldb(base) - _ldb(low.min()) <= 6:
        return False
    back = lvl.span(t + 0.1, t + 0.3)
    return bool(len(back) and _ldb(back.max()) <= _ldb(base) + 3)


def note_onsets(x, sr, bass=False, notes=None, track=None, tuning=0.0, stats=None, bright=True):
    """The stem's onsets that start notes: (times, strengths)."""
    x = to_mono(x)
    stats = _stats(stats, ("rise", "bright", "transcribed", "pitch", "held"))
    ot, os_ = stem_onsets(x, sr, 30.0, 2000.0) if bass else stem_onsets(x, sr, 80.0, 8000.0)
    lvl = _Level(x, sr, 0.02 if bass else 0.01)
    hp = _Level(highpass(x, sr, NOTE_ONSET_BRIGHT_HZ), sr, 0.01) if (bass and bright) else None
    hp_ref = _ldb(_percentile(hp.at(np.arange(0, len(x) / sr, 0.01)), 95)) if hp else 0.0
    starts = np.array(sorted(float(n["start"]) for n in (notes or [])))
    keep_t, keep_s = [], []
    for t, s in zip(ot, os_):
        rise = _ldb(lvl.span(t, t + 0.06).max()) - _ldb(lvl.span(t - 0.04, t).min())
        why = None
        if rise >= NOTE_ONSET_RISE_DB:
            why = "rise"
        elif hp is not None:
            hr = _ldb(hp.span(t, t + 0.06).max()) - _ldb(hp.span(t - 0.04, t).min())
            if hr >= NOTE_ONSET_RISE_DB and _ldb(hp.span(t, t + 0.06).max()) >= hp_ref - NOTE_ONSET_BRIGHT_FLOOR_DB \
                    and not _ducks(x, sr, t):
                why = "bright"
        if why is None and len(starts) and np.min(np.abs(starts - t)) <= NOTE_ONSET_NEW_S:
            why = "transcribed"
        if why is None and track is not None:
            a = _track_slice(track, t - 0.08, t - 0.01)
            b = _track_slice(track, t + 0.02, t + 0.1)
            a, b = a[np.isfinite(a)], b[np.isfinite(b)]
            if len(a) and len(b) and abs(np.median(a) - np.median(b)) >= NOTE_ONSET_PITCH_ST:
                why = "pitch"
        if why is None:
            stats["held"] += 1
            continue
        stats[why] += 1
        keep_t.append(float(t))
        keep_s.append(float(s))
    return np.asarray(keep_t), np.asarray(keep_s)


def _f_measure(est, ref, tol=GATE_TOL_S):
    est, ref = sorted(est), sorted(ref)
    if not est or not ref:
        return 0.0, 0.0
    used = [False] * len(ref)
    hit = 0
    j0 = 0
    for e in est:
        while j0 < len(ref) and ref[j0] < e - tol:
            j0 += 1
        j = j0
        while j < len(ref) and ref[j] <= e + tol:
            if not used[j]:
                used[j] = True
                hit += 1
                break
            j += 1
    p, r = hit / len(est), hit / len(ref)
    return (2 * p * r / (p + r) if p + r else 0.0), r


def onset_first_choice(first, cleaned, x, sr, grid, bass=False):
    """Onset-first notes win on a clean stem only when clearly closer to its onsets."""
    ot, _ = note_onsets(x, sr, bass=bass, bright=False)
    lvl = _Level(to_mono(x), sr, 0.02 if bass else 0.01)
    clear = [float(t) for t in ot
             if _ldb(lvl.span(t, t + 0.06).max()) - _ldb(lvl.span(t - 0.04, t).min()) >= NOTE_ONSET_RISE_DB]

    def starts(notes):
        return sorted({round(float(grid.time_of(_note_steps(n)[0])) / 0.005) * 0.005 for n in notes})
    ff, _ = _f_measure(starts(first), clear)
    fc, rc = _f_measure(starts(cleaned), clear)
    return {"onset_first": bool(ff >= fc + ONSET_FIRST_MARGIN and rc < ONSET_FIRST_RECALL),
            "f_first": _r(ff, 3), "f_cleaned": _r(fc, 3), "recall_cleaned": _r(rc, 3)}


def _peak_pitch(x, sr, t0, t1, lo, hi):
    seg = _seg(x, sr, t0, t1)
    if len(seg) < 16:
        return None
    nfft = max(16384, 1 << int(math.ceil(math.log2(len(seg)))))
    spectrum = np.abs(np.fft.rfft(seg * np.hanning(len(seg)), nfft))
    fr = np.fft.rfftfreq(nfft, 1.0 / sr)
    f_lo = 440.0 * 2 ** ((max(24, lo) - 69) / 12.0)
    f_hi = 440.0 * 2 ** ((min(108, hi) - 69) / 12.0)
    band = np.nonzero((fr >= f_lo) & (fr <= f_hi))[0]
    if not len(band):
        return None
    k = int(band[np.argmax(spectrum[band])])
    med = float(np.median(spectrum[band]))
    if spectrum[k] <= 0 or 20 * math.log10(spectrum[k] / max(med, 1e-12)) < PEAK_PITCH_DB:
        return None
    return int(round(_midi_of(_parabolic(spectrum, k) * sr / nfft)))


def _note_end(x, sr, t0, t1):
    """Where the stem fades BASS_NOTE_FADE_DB under the note's first 100 ms peak."""
    lvl = _Level(x, sr, 0.01, t0, max(t1, t0 + 0.1))
    peak = float(lvl.span(t0, t0 + 0.1).max())
    if peak <= 0:
        return t1
    ts = np.arange(t0 + 0.02, t1, 0.005)
    v = lvl.at(ts)
    below = np.nonzero(_ldb(v) < _ldb(peak) - BASS_NOTE_FADE_DB)[0]
    return float(ts[below[0]]) if len(below) else t1


def onset_first_notes(raw, x, sr, grid, mono=False, track=None, tuning=0.0, f0_range=(0, 127),
                      stats=None, bass=False):
    """A clean stem's notes built onset first: every note onset is a note."""
    x = to_mono(x)
    stats = _stats(stats, NOTE_ONSET_KEYS)
    ot, _ = note_onsets(x, sr, bass=bass, notes=raw, track=track, tuning=tuning)
    lvl = _Level(x, sr, 0.02)
    loud = _ldb(_percentile(lvl.at(np.arange(0, len(x) / sr, 0.02)), 95))
    lo, hi = f0_range
    made = []
    for i, t in enumerate(ot):
        nxt = float(ot[i + 1]) if i + 1 < len(ot) else len(x) / sr
        near = [n for n in raw if abs(n["start"] - t) <= ONSET_NOTE_MATCH_S
                and not (i + 1 < len(ot) and abs(n["start"] - ot[i + 1]) < abs(n["start"] - t))]
        picks = []
        if near:
            stats["matched"] += 1
            if mono:
                p = _f0_after(track, t + 0.015, min(nxt, t + 0.15), tuning, (lo, hi))
                inr = [n for n in near if lo <= n["midi"] <= hi]
                src = min(inr, key=lambda n: n["midi"]) if inr else near[0]
                picks = [(p if p is not None else src["midi"], src)]
            else:
                picks = [(n["midi"], n) for n in near]
        else:
            held = [n for n in raw if n["start"] < t - ONSET_NOTE_MATCH_S and n["end"] > t + 0.03]
            if held and not mono:
                stats["rearticulated"] += 1
                picks = [(n["midi"], n) for n in held]
            else:
                p = _f0_after(track, t + 0.015, min(nxt, t + 0.15), tuning, (lo, hi))
                if p is not None:
                    stats["f0"] += 1
                    picks = [(p, None)]
                elif mono and held:
                    picks = [(held[0]["midi"], held[0])]
                else:
                    p = _peak_pitch(x, sr, t + 0.01, min(nxt, t + 0.2), lo, hi)
                    if p is None:
                        stats["no_pitch"] += 1
                        continue
                    stats["peak"] += 1
                    picks = [(p, None)]
        for midi, src in picks:
            if mono:
                end = nxt
            elif src is not None:
                end = max(float(src["end"]), t + ONSET_NOTE_MIN_S)
            else:
                end = nxt
            later_same = [float(o) for o in ot[i + 1:]]
            if later_same:
                end = min(end, later_same[0]) if mono else end
            end = _note_end(x, sr, t, end)
            end = max(end, t + ONSET_NOTE_MIN_S)
            if _ldb(lvl.span(t, t + 0.1).max()) < loud - NOTE_SILENT_DB:
                stats["silent"] += 1
                continue
            v = src.get("velocity") if src else None
            v = 0.7 if v is None else float(np.clip(v, 0.1, 1.0))
            made.append((float(t), end, int(midi), v))
    # never past the next onset of the same pitch
    made.sort()
    out = []
    for k, (t, end, midi, v) in enumerate(made):
        for t2, _, m2, _ in made[k + 1:]:
            if m2 == midi and t2 > t:
                end = min(end, t2)
                break
        s = _place_step(grid, t, NOTE_GRID_SNAP_MS)
        e = max(float(grid.steps_at(end)), s + 0.125)
        out.append(_grid_note(s, e, midi, v))
    if mono:
        out = _fix_octaves(_cut_overlaps(out), x, sr, grid, f0_range, stats)
    return out


