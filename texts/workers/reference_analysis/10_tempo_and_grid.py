# ---------------------------------------------------------------------------
# Grids
# ---------------------------------------------------------------------------
class Grid:
    """The 16th-note grid: bar 1 at `offset`, 16 steps per 4-beat bar."""

    def __init__(self, bpm, offset, duration):
        self.bpm = float(bpm)
        self.offset = float(offset)
        self.duration = float(duration)
        self.step = 60.0 / self.bpm / 4.0
        self.bar = self.step * STEPS_PER_BAR
        self.bars = max(1, int(math.ceil((self.duration - self.offset) / self.bar - 0.05)))

    def steps_at(self, t):
        return (np.asarray(t, dtype=np.float64) - self.offset) / self.step

    def step_of(self, t):
        s = self.steps_at(t)
        return np.round(s).astype(int) if np.ndim(s) else int(round(float(s)))

    def time_of(self, step):
        return self.offset + np.asarray(step, dtype=np.float64) * self.step \
            if np.ndim(step) else self.offset + float(step) * self.step

    def bar_time(self, b):
        return self.time_of(b * STEPS_PER_BAR)

    def beat_times(self, extra_beats=0):
        n = self.bars * 4 + 1 + extra_beats
        return self.offset + np.arange(n) * self.step * 4

    def as_dict(self):
        return {"bpm": self.bpm, "offset_seconds": _r(self.offset, 4),
                "step_seconds": _r(self.step, 5), "bar_seconds": _r(self.bar, 4),
                "bars": int(self.bars), "steps_per_bar": STEPS_PER_BAR}


class TempoGrid(Grid):
    """A grid that follows a tempo map: one time per beat from bar 1 on."""

    def __init__(self, beat_times, bpm, duration, tempo_map=None):
        bt = np.asarray(beat_times, dtype=np.float64)
        if len(bt) < 2:
            raise ValueError("a tempo grid needs at least two beats")
        self.beats = bt
        self.tempo_map = tempo_map
        self.bpm = float(bpm)
        self.offset = float(bt[0])
        self.duration = float(duration)
        self.step = 60.0 / self.bpm / 4.0
        self.bar = self.step * STEPS_PER_BAR
        self.bars = max(1, int(math.ceil(float(self.beat_at(duration)) / 4.0 - 0.05)))

    def beat_at(self, t):
        bt = self.beats
        t = np.asarray(t, dtype=np.float64)
        idx = np.arange(len(bt), dtype=np.float64)
        out = np.interp(t, bt, idx)
        d0 = bt[1] - bt[0]
        d1 = bt[-1] - bt[-2]
        out = np.where(t < bt[0], (t - bt[0]) / d0, out)
        out = np.where(t > bt[-1], len(bt) - 1 + (t - bt[-1]) / d1, out)
        return out if out.ndim else float(out)

    def time_at_beat(self, b):
        bt = self.beats
        b = np.asarray(b, dtype=np.float64)
        idx = np.arange(len(bt), dtype=np.float64)
        out = np.interp(b, idx, bt)
        out = np.where(b < 0, bt[0] + b * (bt[1] - bt[0]), out)
        out = np.where(b > len(bt) - 1, bt[-1] + (b - len(bt) + 1) * (bt[-1] - bt[-2]), out)
        return out if out.ndim else float(out)

    def steps_at(self, t):
        return 4.0 * self.beat_at(t)

    def time_of(self, step):
        return self.time_at_beat(np.asarray(step, dtype=np.float64) / 4.0) \
            if np.ndim(step) else float(self.time_at_beat(float(step) / 4.0))

    def beat_times(self, extra_beats=0):
        n = self.bars * 4 + 1 + extra_beats
        return self.time_at_beat(np.arange(n, dtype=np.float64))

    def as_dict(self):
        d = Grid.as_dict(self)
        d["bar_times"] = [_r(t, 4) for t in self.time_at_beat(4.0 * np.arange(self.bars + 1))]
        if self.tempo_map:
            d["tempo_map"] = self.tempo_map
        return d


def _local_step_seconds(grid, t):
    """Length of a 16th at time t (tempo grids bend)."""
    s = float(grid.steps_at(t))
    return float(grid.time_of(s + 0.5) - grid.time_of(s - 0.5))


# ---------------------------------------------------------------------------
# Tempo
# ---------------------------------------------------------------------------
def estimate_tempo(env, fps, lo=70, hi=180):
    """Autocorrelation tempo estimate: (bpm to 0.1, score to 3 decimals)."""
    env = np.asarray(env, dtype=np.float64)
    if len(env) < 8 or np.ptp(env) == 0:
        return 120.0, 0.0
    acf = _autocorr(env - env.mean())
    cands = np.arange(int(round(lo * 10)), int(round(hi * 10)) + 1) / 10.0
    p = 60.0 * fps / cands
    score = 0.5 * _interp_lag(acf, p / 2)
    for k in (1, 2, 4):
        score = score + _interp_lag(acf, k * p) / k
    score = score * np.exp(-0.5 * (np.log2(cands / 120.0) / 1.2) ** 2)
    i = int(np.argmax(score))
    bpm = float(cands[i])
    if abs(bpm - round(bpm)) <= 0.35:
        bpm = float(round(bpm))
    return _r(bpm, 1), _r(score[i], 3)


def backbeat_tempo(bpm, snare_env, fps):
    """Doubles a tempo whose beat the snare plays on every beat; never halves."""
    if snare_env is None:
        return bpm
    e = np.asarray(snare_env, dtype=np.float64)
    if len(e) < 8 or np.ptp(e) == 0:
        return bpm
    # a 3-frame smoothing keeps the peak whole when the period falls between frames
    e = _moving_average(e, 3)
    acf = _autocorr(e - e.mean())
    lo, hi = int(math.floor(0.25 * fps)), int(math.ceil(2.5 * fps))
    hi = min(hi, len(acf) - 2)
    if hi <= lo + 1:
        return bpm
    # the dominant period is the fundamental one: the first peak that stands
    # (almost) as high as the highest, not a multiple of it that frame
    # quantisation made a little higher
    seg = acf[lo:hi + 1]
    top = float(seg.max())
    peaks = [k for k in range(1, len(seg) - 1)
             if seg[k] >= seg[k - 1] and seg[k] >= seg[k + 1] and seg[k] >= 0.9 * top]
    i = lo + (peaks[0] if peaks else int(np.argmax(seg)))
    period = _parabolic(acf, i) / fps
    beat = 60.0 / bpm
    if abs(period - beat) <= 0.06 * beat and 2 * bpm <= 180:
        return bpm * 2
    return bpm


def _snap_room(n):
    return 0.008 + 3 * BEAT_SIGMA_FLOOR * math.sqrt(12.0 / max(4, n))


def _line_rms(idx, t, period):
    """RMS error of the best line through (idx, t) with a fixed period."""
    t0 = float(np.mean(t - idx * period))
    return float(np.sqrt(np.mean((t - t0 - idx * period) ** 2)))


def fit_tempo(times, bpm, min_hits=32):
    """Exact tempo from hit times near a tempo estimate, or None."""
    t = np.sort(np.asarray(times, dtype=np.float64))
    if len(t) < max(2, min_hits):
        return None
    period = 60.0 / bpm
    counts = np.maximum(1, np.round(np.diff(t) / period))
    idx = np.concatenate([[0.0], np.cumsum(counts)])
    if idx[-1] > 0:
        slope = float(np.polyfit(idx, t, 1)[0])
        if abs(slope / period - 1.0) <= 0.10:
            period = slope
    t0 = t[0]
    keep = None
    n = None
    for _ in range(5):
        ph = np.mod(t - t[0] + period / 2, period) - period / 2
        t0 = t[0] + float(np.median(ph))
        n = np.round((t - t0) / period)
        keep = np.abs(t - t0 - n * period) < period / 5
        if keep.sum() < 4 or np.ptp(n[keep]) == 0:
            return None
        period, t0 = (float(v) for v in np.polyfit(n[keep], t[keep], 1))
    if keep.sum() < 0.6 * len(t):
        return None
    fitted = 60.0 / period
    if abs(fitted / bpm - 1.0) > 0.05:
        return None
    nk, tk = n[keep], t[keep]
    covered = float(np.ptp(nk))
    whole = float(round(fitted))
    drift = covered * abs(60.0 / whole - period)
    if drift > _snap_room(covered):
        return _r(fitted, 3)
    if abs(fitted - whole) <= 0.03:
        return whole
    if abs(fitted - whole) <= TEMPO_SNAP_BPM:
        best = _line_rms(nk, tk, period)
        snapped = _line_rms(nk, tk, 60.0 / whole)
        if snapped <= 1.25 * best + 0.002:
            return whole
    return _r(fitted, 2)


def _snap_bpm(bpm, beats):
    """A steady piece's tempo: the whole BPM within 0.12 when its last beat
    moves at most TEMPO_SNAP_DRIFT_S, else 3 decimals."""
    whole = float(round(bpm))
    if abs(bpm - whole) <= 0.12 and whole > 0:
        if max(1.0, beats) * abs(60.0 / whole - 60.0 / bpm) <= TEMPO_SNAP_DRIFT_S:
            return whole
    return _r(bpm, 3)


def _comb_scores(env, fps, cands, phases):
    idx = np.arange(len(env), dtype=np.float64)
    out = np.empty(len(cands))
    for i, c in enumerate(cands):
        p = 60.0 * fps / c
        k = np.arange(int((len(env) - 1) // p) + 1) * p
        best = -np.inf
        for j in range(phases):
            pos = k + p * j / phases
            pos = pos[pos <= len(env) - 1]
            if len(pos):
                best = max(best, float(np.mean(np.interp(pos, idx, env))))
        out[i] = best
    return out


def refine_tempo(env, fps, bpm, span=0.8, step=0.005, phases=24):
    """Comb refinement of a tempo estimate around bpm."""
    env = np.asarray(env, dtype=np.float64)
    if len(env) / fps < 8:
        return bpm
    cands = bpm + np.arange(-int(round(span / step)), int(round(span / step)) + 1) * step
    cands = cands[cands > 0]
    sc = _comb_scores(env, fps, cands, phases)
    b = float(cands[int(np.argmax(sc))])
    fine = b + np.arange(-5, 6) * step / 5
    fsc = _comb_scores(env, fps, fine, phases)
    best = float(fine[int(np.argmax(fsc))])
    best_score = float(fsc.max())
    whole = float(round(best))
    if abs(whole - bpm) <= span:
        ws = float(_comb_scores(env, fps, [whole], phases)[0])
        if ws >= 0.985 * best_score:
            return whole
    return _r(best, 2)


def _norm99(env):
    if env is None:
        return None
    e = np.asarray(env, dtype=np.float64)
    p = _percentile(e, 99)
    return e / p if p > 0 else e * 0


def beat_grid(env, fps, bpm, kick_env=None, snare_env=None, tonal_env=None):
    """Bar 1 (seconds, before the caller's lead): the beat phase, then the
    downbeat of the four that best fits kick, snare and chord changes."""
    env = np.asarray(env, dtype=np.float64)
    p = 60.0 * fps / bpm
    if len(env) < 2:
        return 0.0
    idx = np.arange(len(env), dtype=np.float64)
    best_ph, best = 0.0, -np.inf
    for ph in np.arange(0.0, p, 0.25):
        pos = np.arange(ph, len(env) - 1, p)
        s = float(np.sum(np.interp(pos, idx, env))) if len(pos) else 0.0
        if s > best:
            best, best_ph = s, float(ph)
    kick, snare, tonal = _norm99(kick_env), _norm99(snare_env), _norm99(tonal_env)

    # every candidate is averaged over the same bars, so a symmetric pattern ties
    bars = max(1, int((len(env) - 1 - best_ph - 3 * p) // (4 * p)) + 1)

    def mean_at(e, start):
        if e is None:
            return 0.0
        pos = start + 4 * p * np.arange(bars)
        pos = pos[pos <= len(e) - 1]
        return float(np.mean(np.interp(pos, np.arange(len(e)), e))) if len(pos) else 0.0

    scores = []
    for d in range(4):
        b = [best_ph + (d + k) * p for k in range(4)]
        s = (mean_at(kick, b[0]) + 0.5 * mean_at(kick, b[2])
             + 0.5 * (mean_at(snare, b[1]) + mean_at(snare, b[3]))
             - 0.5 * (mean_at(snare, b[0]) + mean_at(snare, b[2]))
             + 0.5 * mean_at(tonal, b[0]))
        scores.append(s)
    d = int(np.argmax(scores))
    start = (best_ph + d * p) / fps
    beat, bar = 60.0 / bpm, 240.0 / bpm
    while start - bar >= -0.5 * beat:
        start -= bar
    return float(start)


def pick_onsets(env, fps, rel=0.3, wait=0.05):
    """Peaks over an adaptive threshold: (times, strengths / strongest)."""
    env = np.asarray(env, dtype=np.float64)
    if len(env) == 0 or env.max() <= 0:
        return np.zeros(0), np.zeros(0)
    mean = _local_mean(env, int(round(0.5 * fps)))
    thr = np.maximum(1.5 * mean, rel * _percentile(env, 99.5))
    w = max(1, int(round(0.03 * fps)))
    cand = np.nonzero((env >= thr) & (env >= _local_max(env, w)) & (env > 0))[0]
    times, strengths = [], []
    last = -np.inf
    for i in cand:
        t = i / fps
        if t - last >= wait:
            times.append(t)
            strengths.append(env[i])
            last = t
    s = np.asarray(strengths)
    if len(s):
        s = s / s.max()
    return np.asarray(times), s


def grid_from_beats(beats, downbeats, bpm, keep_bpm=False):
    """Cross-check with a beat tracker: (bpm, offset or None, info)."""
    b = np.sort(np.asarray(beats if beats is not None else [], dtype=np.float64))
    dn = np.sort(np.asarray(downbeats if downbeats is not None else [], dtype=np.float64))
    info = {"beats": int(len(b)), "downbeats": int(len(dn))}
    offset = None
    if len(b) >= 16:
        iv = np.diff(b)
        med = float(np.median(iv))
        tbpm = 60.0 / med
        regular = float(np.mean(np.abs(iv - med) <= 0.08 * med))
        agrees = abs(bpm / tbpm - 1.0) < 0.04
        info.update({"beats_bpm": _r(tbpm, 2), "beats_regular": _r(regular, 2),
                     "tempo_agrees": bool(agrees)})
        if not agrees and not keep_bpm and regular >= 0.8:
            fitted = fit_tempo(b, tbpm, 16)
            bpm = fitted if fitted is not None else _r(tbpm, 2)
            info["tempo_from"] = "beats"
    if len(dn) >= 4:
        bar = 240.0 / bpm
        ph = np.mod(dn, bar) / bar
        hist = np.zeros(32)
        bins = np.floor(ph * 32).astype(int) % 32
        for k in bins:
            hist[k] += 1
            hist[(k - 1) % 32] += 0.5
            hist[(k + 1) % 32] += 0.5
        peak = int(np.argmax(hist))
        centre = (peak + 0.5) / 32
        dist = np.mod(ph - centre + 0.5, 1.0) - 0.5
        near = np.abs(dist) <= 1.5 / 32
        agreement = float(np.mean(near))
        info["downbeat_agreement"] = _r(agreement, 2)
        if agreement >= 0.4:
            off = (centre + float(np.median(dist[near]))) * bar
            while off - bar >= -bar / 8:
                off -= bar
            offset = max(0.0, off)
    return bpm, offset, info


# ---------------------------------------------------------------------------
# Tempo map from a beat tracker
# ---------------------------------------------------------------------------
def regular_beats(beats, period):
    """Numbers every beat at the song's beat level.

    Returns (numbers, times, tracked, counts): filled-in beats are not
    tracked; counts are the beats per original interval."""
    bt = np.sort(np.asarray(beats, dtype=np.float64))
    nums, times, tracked, counts = [0], [float(bt[0])], [True], []
    for t in bt[1:]:
        tn = [(n, x) for n, x, tr in zip(nums[-16:], times[-16:], tracked[-16:]) if tr][-8:]
        slope = period
        if len(tn) >= 2:
            a = np.asarray(tn, dtype=np.float64)
            if np.ptp(a[:, 0]) > 0:
                s = float(np.polyfit(a[:, 0], a[:, 1], 1)[0])
                if 0.7 * period <= s <= 1.4 * period:
                    slope = s
        n_ref, t_ref = tn[-1] if tn else (nums[-1], times[-1])
        n = n_ref + int(round((t - t_ref) / slope))
        if n <= nums[-1]:
            line_t = t_ref + (nums[-1] - n_ref) * slope
            if tracked[-1] and abs(t - line_t) < abs(times[-1] - line_t):
                times[-1] = float(t)
            continue
        gap = n - nums[-1]
        counts.append(gap)
        t_last = times[-1]
        for k in range(1, gap):
            nums.append(nums[-1] + 1)
            times.append(t_last + (t - t_last) * k / gap)
            tracked.append(False)
        nums.append(n)
        times.append(float(t))
        tracked.append(True)
    return (np.asarray(nums), np.asarray(times), np.asarray(tracked, dtype=bool),
            np.asarray(counts, dtype=int))


def subdivision_ratio(env, fps, beat_times):
    """Mean envelope at the beat thirds over that at the quarters and half."""
    if env is None or len(beat_times) < 2:
        return 0.0
    env = np.asarray(env, dtype=np.float64)
    bt = np.asarray(beat_times, dtype=np.float64)
    d = np.diff(bt)
    idx = np.arange(len(env), dtype=np.float64)

    def at(fracs):
        pos = np.concatenate([(bt[:-1] + f * d) * fps for f in fracs])
        pos = pos[(pos >= 0) & (pos <= len(env) - 1)]
        return float(np.mean(np.interp(pos, idx, env))) if len(pos) else 0.0
    thirds = at((1 / 3, 2 / 3))
    quarters = at((0.25, 0.5, 0.75))
    if quarters <= 0:
        return 9.99 if thirds > 0 else 0.0
    return float(min(9.99, thirds / quarters))


def meter_of(beats_per_bar, ternary, bpm):
    n = int(beats_per_bar)
    if ternary and n in (2, 3, 4):
        return "%d/8" % (3 * n)
    if bpm > 200 and n >= 5:
        return "%d/8" % n
    return "%d/4" % n


def _piece_fit(n, t, kind):
    deg = 1 if kind == "steady" else 2
    if len(n) <= deg:
        deg = max(0, len(n) - 1)
    return np.polyfit(n, t, deg) if len(n) else np.array([0.0])


def _piece_tempos(coef, n0, n1):
    """(start bpm, end bpm) of a fitted piece between beat numbers n0 and n1."""
    d = np.polyder(coef) if len(coef) > 1 else np.array([0.0])
    p0, p1 = float(np.polyval(d, n0)), float(np.polyval(d, n1))
    return (60.0 / p0 if p0 > 0 else 0.0), (60.0 / p1 if p1 > 0 else 0.0)


def _segment_pieces(bars_x, resid, n_bars, sigma):
    """Dynamic programming over bar edges: pieces of at least
    TEMPO_MIN_SEGMENT_BARS, each a line ("steady") or parabola ("ramp")."""
    x = np.asarray(bars_x, dtype=np.float64)  # beat numbers from bar 1
    y = np.asarray(resid, dtype=np.float64)
    bar_of = np.floor(x / 4).astype(int)
    starts = np.searchsorted(bar_of, np.arange(n_bars + 1))
    cum = {}
    for k in range(5):
        cum["x%d" % k] = np.concatenate([[0.0], np.cumsum(x ** k)])
    for k in range(3):
        cum["xy%d" % k] = np.concatenate([[0.0], np.cumsum(y * x ** k)])
    cum["yy"] = np.concatenate([[0.0], np.cumsum(y * y)])

    def sse(i, j, deg):
        a, b = starts[i], starts[j]
        m = b - a
        if m <= deg + 1:
            return 0.0, m
        s = lambda key: cum[key][b] - cum[key][a]  # noqa: E731
        xtx = np.array([[s("x%d" % (r + c)) for c in range(deg + 1)] for r in range(deg + 1)])
        xty = np.array([s("xy%d" % r) for r in range(deg + 1)])
        try:
            beta = np.linalg.solve(xtx, xty)
        except np.linalg.LinAlgError:
            return s("yy"), m
        return max(0.0, s("yy") - float(beta @ xty)), m

    minb = TEMPO_MIN_SEGMENT_BARS
    best = np.full(n_bars + 1, np.inf)
    best[0] = 0.0
    back = [None] * (n_bars + 1)
    for j in range(minb, n_bars + 1):
        for i in range(0, j - minb + 1):
            if not np.isfinite(best[i]) or (i > 0 and i < minb):
                continue
            for kind, params in (("steady", 2), ("ramp", 3)):
                e, m = sse(i, j, params - 1)
                c = best[i] + e / sigma ** 2 + 2 * max(math.log(max(m, 1)), 4) * params
                if c < best[j]:
                    best[j] = c
                    back[j] = (i, kind)
    if not np.isfinite(best[n_bars]):
        return [(0, n_bars, "steady")]
    pieces, j = [], n_bars
    while j > 0:
        i, kind = back[j]
        pieces.append((i, j, kind))
        j = i
    return pieces[::-1]


def tempo_map(beats, downbeats, bpm, duration, env=None, fps=None):
    """A piecewise tempo map from a beat tracker's beats, or None."""
    b = np.sort(np.asarray(beats if beats is not None else [], dtype=np.float64))
    if len(b) < 16:
        return None
    period = float(np.median(np.diff(b)))
    if bpm:
        p_song = 60.0 / bpm
        if 0.7 <= period / p_song <= 1.4:
            period = p_song
    nums, times, tracked, counts = regular_beats(b, period)
    # Outliers: tracked beats far off a line through their neighbours.
    keep = np.ones(len(nums), dtype=bool)
    for i in np.nonzero(tracked)[0]:
        nb = (np.abs(nums - nums[i]) <= 8) & (np.arange(len(nums)) != i) & tracked
        if nb.sum() < 4:
            continue
        a, c, _ = _robust_line(nums[nb].astype(float), times[nb] * 1000.0)
        if abs(times[i] * 1000.0 - (a + c * nums[i])) > period * 1000.0 / 5:
            keep[i] = False
    if (keep & tracked).sum() < 16:
        return None
    nums, times, tracked = nums[keep], times[keep], tracked[keep]
    # Meter from the downbeats.
    dn = np.asarray(downbeats if downbeats is not None else [], dtype=np.float64)
    dnums = []
    for d in np.sort(dn):
        i = int(np.argmin(np.abs(times - d)))
        if abs(times[i] - d) <= period / 4:
            dnums.append(int(nums[i]))
    measures = [c for c in np.diff(dnums) if 2 <= c <= 7] if len(dnums) > 1 else []
    bpb, conf = 4, 0.0
    if len(measures) >= 4:
        vals, cnt = np.unique(measures, return_counts=True)
        top = int(np.argmax(cnt))
        share = cnt[top] / len(measures)
        if vals[top] != 4 and share >= 0.6 and cnt[top] >= 4:
            bpb, conf = int(vals[top]), float(share)
        else:
            conf = float(np.mean(np.asarray(measures) == 4))
    sub = subdivision_ratio(env, fps, times) if env is not None else 0.0
    ternary = sub > 1.3
    phase = 0
    if dnums:
        ph, cnt = np.unique(np.mod(dnums, bpb), return_counts=True)
        phase = int(ph[int(np.argmax(cnt))])
    first = int(nums[0]) + int(np.mod(phase - nums[0], bpb))
    # The grid's bars are always 4 beats: renumber from bar 1.
    x = (nums - first).astype(np.float64)
    # a pickup of up to half a beat belongs to bar 1
    sel = x >= -0.5
    x, tt, trk = x[sel], times[sel], tracked[sel]
    if len(x) < 16:
        return None
    tr = trk
    d2 = np.diff(tt[tr], 2) if tr.sum() >= 3 else np.zeros(0)
    if len(d2) >= 8:
        mad = float(np.median(np.abs(d2 - np.median(d2))))
        sigma = max(BEAT_SIGMA_FLOOR, 1.4826 * mad / math.sqrt(6))
    else:
        sigma = 0.012
    gcoef = np.polyfit(x, tt, 1)
    resid = tt - np.polyval(gcoef, x)
    n_bars = int(max(1, math.floor(x.max() / 4) + 1))
    pieces = _segment_pieces(x, resid, n_bars, sigma)
    segs = _clean_pieces(pieces, x, tt, trk)
    changes = len(segs) > 1 or any(s["kind"] == "ramp" for s in segs)
    beat_p = 60.0 / bpm if bpm else float(gcoef[0])
    end_beat = int(math.ceil((duration - float(np.polyval(gcoef, 0))) / beat_p)) + 4
    end_beat = max(end_beat, int(x.max()) + 1)
    allb = np.arange(0, end_beat + 1, dtype=np.float64)
    if changes:
        bts = np.empty(len(allb))
        for s in segs:
            lo, hi = (s["start_bar"] - 1) * 4, (s["start_bar"] - 1 + s["bars"]) * 4
            sel = (allb >= lo) & ((allb < hi) | (s is segs[-1]))
            bts[sel] = np.polyval(s["_coef"], allb[sel])
        beat_times = bts
    else:
        beat_times = np.polyval(gcoef, allb)
    # The live candidate: the global line plus the beats' running median residual.
    med = _running_median(resid, LIVE_SMOOTH_BEATS)
    live = np.polyval(gcoef, allb) + np.interp(allb, x, med)
    # Runs where the tracker followed a part at half speed.
    levels = []
    if len(counts):
        run = 0
        starts_n = np.cumsum(np.concatenate([[0], counts]))[:-1] + int(nums[0]) - first
        for k in range(len(counts) + 1):
            if k < len(counts) and counts[k] >= 2:
                run += 1
                continue
            if run:
                beats_run = int(np.sum(counts[k - run:k]))
                if beats_run >= 8:
                    sb = int(starts_n[k - run] // 4) + 1
                    levels.append({"start_bar": sb, "bars": int(math.ceil(beats_run / 4)),
                                   "factor": 2})
            run = 0
    longest = max(segs, key=lambda s: s["bars"])
    main_bpm = longest["bpm"]
    meas = []
    for k in range(len(dnums) - 1):
        i = int(np.nonzero(nums == dnums[k])[0][0]) if np.any(nums == dnums[k]) else None
        if i is not None:
            meas.append([_r(times[i], 3), int(dnums[k + 1] - dnums[k])])
    for s in segs:
        s.pop("_coef", None)
    return {"changes": bool(changes), "segments": segs, "main_bpm": main_bpm,
            "beat_times": beat_times, "live_beat_times": live,
            "offset": float(beat_times[0]), "sigma_ms": _r(sigma * 1000, 2),
            "meter": {"beats_per_bar": bpb, "time_signature": meter_of(bpb, ternary, main_bpm),
                      "confidence": _r(conf, 2), "ternary": bool(ternary),
                      "subdivision_ratio": _r(sub, 2), "measures": len(measures)},
            "tracker_levels": levels, "measures": meas}


def _piece_record(lo, hi, kind, x, t, trk):
    sel = (x >= lo * 4) & (x < hi * 4)
    n, tt = x[sel], t[sel]
    coef = _piece_fit(n, tt, kind)
    b0, b1 = _piece_tempos(coef, lo * 4, hi * 4)
    found = float(np.mean(trk[sel])) if sel.any() else 0.0
    return {"start_bar": lo + 1, "bars": hi - lo, "bpm": b0, "end_bpm": b1, "kind": kind,
            "_coef": coef, "_found": found}


def _same_tempo(a, b):
    return not (abs(a - b) >= TEMPO_CHANGE_BPM and abs(a - b) >= TEMPO_CHANGE_REL * max(a, b))


def _clean_pieces(pieces, x, t, trk):
    segs = [[lo, hi, kind] for lo, hi, kind in pieces]

    def rec(s):
        return _piece_record(s[0], s[1], s[2], x, t, trk)

    changed = True
    while changed and len(segs) > 0:
        changed = False
        recs = [rec(s) for s in segs]
        for i, (s, r) in enumerate(zip(segs, recs)):
            if s[2] == "ramp":
                bump = (0 < i < len(segs) - 1 and _same_tempo(recs[i - 1]["end_bpm"], recs[i + 1]["bpm"]))
                rel = abs(r["end_bpm"] - r["bpm"]) / max(1e-9, r["bpm"])
                if r["_found"] < 0.75 or rel < TEMPO_RAMP_REL or bump:
                    s[2] = "steady"
                    changed = True
                    break
        if changed:
            continue
        for i, r in enumerate(recs):
            if segs[i][2] == "steady" and r["_found"] < 0.5 and len(segs) > 1:
                j = i - 1 if i > 0 else i + 1
                _join(segs, i, j)
                changed = True
                break
        if changed:
            continue
        for i in range(len(segs) - 1):
            if segs[i][2] == segs[i + 1][2] == "steady" and _same_tempo(recs[i]["bpm"], recs[i + 1]["bpm"]):
                _join(segs, i, i + 1)
                changed = True
                break
        if changed:
            continue
        for i, r in enumerate(recs):
            if segs[i][2] == "steady" and segs[i][1] - segs[i][0] < TEMPO_MIN_BARS and len(segs) > 1:
                cands = [j for j in (i - 1, i + 1) if 0 <= j < len(segs)]
                j = min(cands, key=lambda k: abs(recs[k]["bpm"] - r["bpm"]))
                _join(segs, i, j)
                changed = True
                break
    out = []
    for s in segs:
        r = rec(s)
        if r["kind"] == "steady":
            r["bpm"] = r["end_bpm"] = _snap_bpm(r["bpm"], r["bars"] * 4)
        else:
            r["bpm"], r["end_bpm"] = _r(r["bpm"], 2), _r(r["end_bpm"], 2)
        r.pop("_found")
        out.append(r)
    return out


def _join(segs, i, j):
    a, b = sorted((i, j))
    kind = segs[j][2]
    segs[a:b + 1] = [[segs[a][0], segs[b][1], kind]]


def anchor_beats(tmap, attacks):
    """Steady pieces of at least ANCHOR_MIN_BARS take their beats from the
    drums' attacks (in place)."""
    if not tmap:
        return tmap
    att = np.sort(np.asarray(attacks, dtype=np.float64))
    bt = np.asarray(tmap["beat_times"], dtype=np.float64)
    anchored = []
    for s in tmap["segments"]:
        if s["kind"] != "steady" or s["bars"] < ANCHOR_MIN_BARS:
            continue
        lo, hi = (s["start_bar"] - 1) * 4, (s["start_bar"] - 1 + s["bars"]) * 4
        hi = min(hi, len(bt) - 1)
        if hi - lo < 2:
            continue
        nums = np.arange(lo, hi + 1, dtype=np.float64)
        tr = bt[lo:hi + 1]
        period = float(np.polyfit(nums, tr, 1)[0])
        sel = (att >= tr[0] - ANCHOR_TOL_S) & (att <= tr[-1] + ANCHOR_TOL_S)
        pts = []
        for a in att[sel]:
            beat = float(np.interp(a, tr, nums))
            q = round(beat * 4) / 4.0
            if abs(np.interp(q, nums, tr) - a) <= ANCHOR_TOL_S:
                pts.append((q * 4, a))
        if len(pts) < ANCHOR_MIN_HITS:
            continue
        p = np.asarray(pts)
        keep = np.ones(len(p), dtype=bool)
        coef = np.polyfit(p[:, 0], p[:, 1], 1)
        for _ in range(2):
            keep = np.abs(p[:, 1] - np.polyval(coef, p[:, 0])) <= 0.012
            if keep.sum() < 2:
                break
            coef = np.polyfit(p[keep, 0], p[keep, 1], 1)
        new_period = float(coef[0]) * 4
        # the line must rest on enough attacks after the refits, not only before
        if keep.sum() < ANCHOR_MIN_HITS or abs(new_period / period - 1) > 0.005:
            continue
        bt[lo:hi + 1] = np.polyval(coef, nums * 4)
        tracker_bpm = s["bpm"]
        s["bpm"] = s["end_bpm"] = _snap_bpm(60.0 / new_period, hi - lo)
        anchored.append({"start_bar": s["start_bar"], "bars": s["bars"], "tracker_bpm": tracker_bpm,
                         "bpm": s["bpm"], "hits": int(keep.sum())})
    tmap["beat_times"] = bt
    if anchored:
        tmap["anchored"] = anchored
        tmap["main_bpm"] = max(tmap["segments"], key=lambda s: s["bars"])["bpm"]
        tmap["offset"] = float(bt[0])
    return tmap


def section_meters(sections, tmap):
    """Each section's time signature: the song's unless most of its measures differ."""
    if not tmap:
        return
    song = tmap["meter"]["time_signature"]
    meas = tmap.get("measures") or []
    for sec in sections:
        t0 = sec.get("_t0")
        t1 = sec.get("_t1")
        counts = [m[1] for m in meas if t0 is not None and t0 <= m[0] < t1]
        sig = song
        if len(counts) >= 4:
            vals, cnt = np.unique(counts, return_counts=True)
            top = int(np.argmax(cnt))
            if vals[top] != tmap["meter"]["beats_per_bar"] and cnt[top] >= 4 \
                    and cnt[top] / len(counts) >= 0.6:
                sig = meter_of(int(vals[top]), tmap["meter"]["ternary"], tmap["main_bpm"])
        sec["meter"] = sig


def section_feel(snare_bars, start_bar, bars):
    """"half-time", "double-time", "normal" or None from the snare's bar patterns."""
    rows = [snare_bars[b] for b in range(start_bar - 1, start_bar - 1 + bars)
            if 0 <= b < len(snare_bars)]
    playing = [r for r in rows if any(c != "." for c in r)]
    if not rows or len(playing) < 0.5 * len(rows):
        return None
    r = [sum(1 for row in playing if row[k] != ".") / len(playing) for k in range(16)]
    back = (r[4] + r[12]) / 2
    if r[8] >= 0.6 and back <= 0.25:
        return "half-time"
    off8 = (r[2] + r[6] + r[10] + r[14]) / 4
    if all(r[k] >= 0.6 for k in (0, 4, 8, 12)) or (off8 >= 0.6 and back <= 0.5):
        return "double-time"
    if back >= 0.5:
        return "normal"
    return None


def _robust_line(q, d):
    """Least squares in up to 3 rounds without points whose residual exceeds
    max(3, 3 x MAD of the kept residuals); starts as the median, slope 0.
    Returns (intercept, slope, keep)."""
    q = np.asarray(q, dtype=np.float64)
    d = np.asarray(d, dtype=np.float64)
    keep = np.ones(len(q), dtype=bool)
    a, b = (float(np.median(d)) if len(d) else 0.0), 0.0
    for _ in range(3):
        res = d - (a + b * q)
        mad = float(np.median(np.abs(res[keep] - np.median(res[keep])))) if keep.any() else 0.0
        nk = np.abs(res) <= max(3.0, 3.0 * mad)
        if nk.sum() < 2:
            break
        keep = nk
        if np.ptp(q[keep]) > 0:
            b, a = (float(v) for v in np.polyfit(q[keep], d[keep], 1))
        else:
            a, b = float(np.median(d[keep])), 0.0
    return a, b, keep


