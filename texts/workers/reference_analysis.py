"""Reference analysis: turns a song's separated stems into the recreate recipe.

Runs in the separator's own Python environment (numpy, scipy where present,
librosa optional).  Everything here is deterministic: every random choice uses
a fixed seed, so the same stems always give the same recipe.
"""

import math

import numpy as np

try:  # optional: its probabilistic YIN is the better f0 tracker
    import librosa
except Exception:  # noqa: BLE001 - any import failure means "not installed"
    librosa = None

RECIPE_FORMAT = "plivetfl.reference"
RECIPE_SCHEMA = 2

# ---------------------------------------------------------------------------
# Tempo and grid constants
# ---------------------------------------------------------------------------
STEPS_PER_BAR = 16
TEMPO_SNAP_BPM = 0.3
TEMPO_CHANGE_REL = 0.015
TEMPO_CHANGE_BPM = 1.0
TEMPO_MIN_BARS = 8
TEMPO_RAMP_REL = 0.03
TEMPO_MIN_SEGMENT_BARS = 4
BEAT_SIGMA_FLOOR = 0.006
LIVE_SMOOTH_BEATS = 9
TEMPO_SNAP_DRIFT_S = 0.008
ANCHOR_MIN_BARS = 16
ANCHOR_TOL_S = 0.03
ANCHOR_MIN_HITS = 32

NOTE_NAMES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")


# ---------------------------------------------------------------------------
# General helpers
# ---------------------------------------------------------------------------
def to_mono(x):
    """A 1-D array unchanged; channels x frames or frames x channels averaged."""
    a = np.asarray(x, dtype=np.float64)
    if a.ndim == 1:
        return a
    if a.ndim == 2:
        if a.shape[0] <= 8 and a.shape[0] < a.shape[1]:
            return a.mean(axis=0)
        return a.mean(axis=1)
    return a.reshape(-1)


def db(x, floor=-120.0):
    x = float(x)
    if not x > 0:
        return float(floor)
    return max(float(floor), 20.0 * math.log10(x))


def midi_name(m):
    m = int(round(m))
    return NOTE_NAMES[m % 12] + str(m // 12 - 1)


def _rms(x):
    x = np.asarray(x, dtype=np.float64)
    if x.size == 0:
        return 0.0
    return float(np.sqrt(np.mean(x * x)))


def _frames_view(x, n_fft, hop):
    """Frames centred on sample i*hop (zero padded by n_fft/2), 1 + len//hop of them."""
    x = np.asarray(x, dtype=np.float64)
    n = 1 + len(x) // hop
    pad = np.zeros(n_fft // 2 + len(x) + n_fft, dtype=np.float64)
    pad[n_fft // 2:n_fft // 2 + len(x)] = x
    view = np.lib.stride_tricks.sliding_window_view(pad, n_fft)[::hop]
    return view[:n]


def stft_mag(x, n_fft=2048, hop=512, chunk=2048):
    """|STFT| as 32-bit floats, Hann window, computed `chunk` frames at a time."""
    frames = _frames_view(x, n_fft, hop)
    win = np.hanning(n_fft)
    out = np.empty((len(frames), n_fft // 2 + 1), dtype=np.float32)
    for i in range(0, len(frames), chunk):
        out[i:i + chunk] = np.abs(np.fft.rfft(frames[i:i + chunk] * win, axis=1))
    return out


def _band_bins(sr, n_fft, fmin, fmax):
    freqs = np.fft.rfftfreq(n_fft, 1.0 / sr)
    sel = np.ones(len(freqs), dtype=bool)
    if fmin is not None:
        sel &= freqs >= fmin
    if fmax is not None:
        sel &= freqs <= fmax
    return np.nonzero(sel)[0]


def _band_flux(x, sr, n_fft, hop, fmin, fmax, scale, with_rms=False, with_mag=False,
               chunk=2048):
    """Half-wave rectified flux of log(1 + scale*|X|) over a band (the first
    frame against zeros); optionally each frame's RMS and band magnitude."""
    frames = _frames_view(x, n_fft, hop)
    win = np.hanning(n_fft)
    lo_hi = _band_bins(sr, n_fft, fmin, fmax)
    b0, b1 = (int(lo_hi[0]), int(lo_hi[-1]) + 1) if len(lo_hi) else (0, 0)
    flux = np.zeros(len(frames))
    rms = np.zeros(len(frames)) if with_rms else None
    mag = np.zeros(len(frames)) if with_mag else None
    prev = np.zeros(b1 - b0)
    for i in range(0, len(frames), chunk):
        fr = frames[i:i + chunk]
        if with_rms:
            rms[i:i + len(fr)] = np.sqrt(np.mean(fr * fr, axis=1))
        spectrum = np.abs(np.fft.rfft(fr * win, axis=1))[:, b0:b1]
        if with_mag:
            mag[i:i + len(fr)] = spectrum.sum(axis=1)
        lg = np.log1p(scale * spectrum)
        d = np.diff(np.vstack([prev[None, :], lg]), axis=0)
        flux[i:i + len(fr)] = np.maximum(d, 0.0).sum(axis=1)
        if len(lg):
            prev = lg[-1]
    return flux, rms, mag


def onset_envelope(x, sr, hop=512, n_fft=2048, fmin=None, fmax=None):
    """Spectral flux onset envelope and its frame rate."""
    env, _, _ = _band_flux(to_mono(x), sr, n_fft, hop, fmin, fmax, 1000.0)
    return env, sr / float(hop)


def playing_level_db(x, sr, window=0.4):
    """The second loudest 0.4 s window's RMS in dB: how loud the part plays."""
    x = to_mono(x)
    if x.size == 0:
        return -120.0
    n = int(round(window * sr))
    if n <= 0 or len(x) < n:
        return db(_rms(x))
    k = len(x) // n
    levels = np.sort(np.sqrt(np.mean(x[:k * n].reshape(k, n) ** 2, axis=1)))
    return db(levels[-2] if k > 1 else levels[-1])


def _moving_average(x, n):
    n = max(1, int(n))
    if n == 1:
        return np.asarray(x, dtype=np.float64)
    c = np.cumsum(np.concatenate([[0.0], np.asarray(x, dtype=np.float64)]))
    out = (c[n:] - c[:-n]) / n
    # same length as x, window centred
    left = (n - 1) // 2
    res = np.empty(len(x))
    res[:] = out[-1] if len(out) else 0.0
    if len(out):
        res[left:left + len(out)] = out
        res[:left] = out[0]
    return res


def _local_mean(x, n):
    n = max(3, int(n) | 1)
    pad = n // 2
    xp = np.pad(np.asarray(x, dtype=np.float64), pad, mode="edge")
    c = np.cumsum(np.concatenate([[0.0], xp]))
    return (c[n:] - c[:-n]) / n


def _local_max(x, w):
    """Each frame's maximum within +-w frames."""
    w = max(0, int(w))
    if w == 0:
        return np.asarray(x, dtype=np.float64)
    xp = np.pad(np.asarray(x, dtype=np.float64), w, mode="constant", constant_values=-np.inf)
    view = np.lib.stride_tricks.sliding_window_view(xp, 2 * w + 1)
    return view.max(axis=1)


def _running_median(x, n):
    # Mirrored at the ends: repeating the edge frame would let an onset in the
    # very first frame make up half of its own window and hide itself.
    n = max(3, int(n) | 1)
    x = np.asarray(x, dtype=np.float64)
    try:
        from scipy.ndimage import median_filter
        return median_filter(x, size=n, mode="mirror")
    except Exception:  # noqa: BLE001 - scipy missing: a running mean stands in
        return _local_mean(x, n)


def _autocorr(e):
    """Autocorrelation by FFT (next power of two >= 2n), normalised to lag 0."""
    e = np.asarray(e, dtype=np.float64)
    n = len(e)
    nfft = 1 << int(math.ceil(math.log2(max(2, 2 * n))))
    f = np.fft.rfft(e, nfft)
    ac = np.fft.irfft(f * np.conj(f), nfft)[:n]
    return ac / ac[0] if ac[0] > 0 else ac


def _interp_lag(acf, lag):
    return np.interp(lag, np.arange(len(acf)), acf, right=0.0)


def _parabolic(y, i):
    """Fractional peak position around index i (+-0.5)."""
    if i <= 0 or i >= len(y) - 1:
        return float(i)
    a, b, c = y[i - 1], y[i], y[i + 1]
    den = a - 2 * b + c
    if den == 0:
        return float(i)
    return float(i) + float(np.clip(0.5 * (a - c) / den, -0.5, 0.5))


def _median(v, default=None):
    v = [float(a) for a in v]
    if not v:
        return default
    return float(np.median(v))


def _percentile(v, q, default=0.0):
    v = np.asarray(v, dtype=np.float64)
    if v.size == 0:
        return default
    return float(np.percentile(v, q))


def _stats(stats, keys):
    """The counter dict a stage reports into, every key present."""
    if stats is None:
        stats = {}
    for k in keys:
        stats.setdefault(k, 0)
    return stats


def _r(v, n):
    """Rounded plain float (JSON friendly)."""
    return float(round(float(v), n))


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


# ---------------------------------------------------------------------------
# Sections
# ---------------------------------------------------------------------------
SECTION_ROLE = {"intro": "intro", "outro": "outro", "verse": "break / verse", "break": "break / verse",
                "bridge": "break / verse", "pre": "build", "build": "build", "chorus": "drop / chorus",
                "drop": "drop / chorus"}
SCALES = {"major": (0, 2, 4, 5, 7, 9, 11), "minor": (0, 2, 3, 5, 7, 8, 10)}
REPEAT_AUDIO = 0.9
REPEAT_NOTES = 0.8
SAME_AUDIO = 0.95
OWN_LOOP_CONTAINED = 0.95
SILENT_BAR_DB = 30.0


def _activity(stem_db):
    """Per stem and bar 0..1: how far over (95th percentile - 30 dB) it plays."""
    out = {}
    for s, v in stem_db.items():
        v = np.asarray(v, dtype=np.float64)
        if not len(v):
            continue
        p95 = float(np.percentile(v, 95))
        out[s] = np.clip((v - (p95 - 30.0)) / 30.0, 0.0, 1.0)
    return out


def bar_features(chroma_bar, mfcc_bar, activity, loudness):
    """Rows of per-bar features for the self-similarity of the sections."""
    cb = np.asarray(chroma_bar, dtype=np.float64)
    n = len(cb)
    parts = []
    norm = np.linalg.norm(cb, axis=1, keepdims=True)
    parts.append(np.where(norm > 0, cb / np.maximum(norm, 1e-12), 0.0))
    if mfcc_bar is not None and len(mfcc_bar):
        m = np.asarray(mfcc_bar, dtype=np.float64)[:n, 1:13]
        sd = m.std(axis=0)
        m = (m - m.mean(axis=0)) / np.where(sd > 0, sd, 1.0)
        parts.append(0.8 * m / math.sqrt(12))
    if activity:
        a = np.array([activity[k][:n] for k in sorted(activity)]).T
        parts.append(1.5 * a / math.sqrt(a.shape[1]))
    ld = np.asarray(loudness, dtype=np.float64)[:n]
    lo, hi = (float(np.percentile(ld, 5)), float(np.percentile(ld, 95))) if len(ld) else (0.0, 1.0)
    parts.append(1.0 * np.clip((ld - lo) / (hi - lo if hi > lo else 1.0), 0, 1)[:, None])
    return np.hstack(parts)


def segment_bars(feats, phrase=4, penalty=2.0, max_bars=16, origin=None):
    """Cut the bars into sections on phrase lines: [(start, end)] (0-based, end exclusive)."""
    f = np.asarray(feats, dtype=np.float64)
    n = len(f)
    if n <= phrase:
        return [(0, n)]
    if origin is None:
        nov = np.zeros(n)
        for b in range(phrase, n - phrase + 1):
            nov[b] = float(np.linalg.norm(f[b - phrase:b].mean(axis=0) - f[b:b + phrase].mean(axis=0)))
        means = [float(np.mean(nov[o::phrase])) if len(nov[o::phrase]) else 0.0 for o in range(phrase)]
        best = int(np.argmax(means))
        origin = best if means[best] > 1.2 * means[0] else 0
    cuts = sorted(set([0, n] + list(range(origin, n, phrase))))
    c1 = np.concatenate([np.zeros((1, f.shape[1])), np.cumsum(f, axis=0)])
    c2 = np.concatenate([[0.0], np.cumsum((f * f).sum(axis=1))])

    def cost(i, j):
        m = j - i
        s = c1[j] - c1[i]
        return float(c2[j] - c2[i] - (s * s).sum() / m)
    steps = np.sum(np.diff(f, axis=0) ** 2, axis=1)
    lam = penalty * max(float(np.median(steps)) if len(steps) else 0.0, 1e-6) * phrase
    best = {0: (0.0, None)}
    for jj, j in enumerate(cuts[1:], 1):
        cand = None
        for ii in range(jj):
            i = cuts[ii]
            if i not in best:
                continue
            if j - i > max_bars and jj - ii > 1:
                continue
            c = best[i][0] + cost(i, j) + lam
            if j - i < 8 and i != 0 and j != n:
                c += 0.5 * lam
            if cand is None or c < cand[0]:
                cand = (c, i)
        best[j] = cand
    segs, j = [], n
    while j:
        i = best[j][1]
        segs.append((i, j))
        j = i
    return segs[::-1]


def section_ids(feats, segs, same=0.62):
    """An id ("A", "B", ...) per section; repeated sections share one."""
    f = np.asarray(feats, dtype=np.float64)
    n = len(f)
    rng = np.random.default_rng(0)
    if n >= 2:
        a = rng.integers(0, n, 4000)
        b = rng.integers(0, n, 4000)
        keep = a != b
        d = np.linalg.norm(f[a[keep]] - f[b[keep]], axis=1)
        typical = float(np.median(d)) if len(d) else 1.0
    else:
        typical = 1.0
    reps, ids = [], []
    for s, e in segs:
        best, bid = None, None
        for (rs, re_), rid in reps:
            m = min(e - s, re_ - rs)
            dist = float(np.mean(np.linalg.norm(f[s:s + m] - f[rs:rs + m], axis=1)))
            if dist < same * typical and (best is None or dist < best):
                best, bid = dist, rid
        if bid is None:
            k = len(reps)
            bid = chr(ord("A") + k) if k < 26 else "S%d" % (k - 25)
            reps.append(((s, e), bid))
        ids.append(bid)
    return ids


def find_sections(mix_db, stem_db, feats, has_drums, phrase=4):
    """The song's sections with their ids, labels and roles."""
    bars = len(mix_db)
    if not bars:
        return []
    segs = segment_bars(feats, phrase)
    ids = section_ids(feats, segs)
    mix = np.asarray(mix_db, dtype=np.float64)
    top = max([_percentile(v, 95, -120.0) for v in stem_db.values()] + [_percentile(mix, 95, -120.0)])
    active = {}
    for s, v in stem_db.items():
        p95 = _percentile(v, 95, -120.0)
        if p95 >= top - 30:
            thr = max(p95 - 20, -60)
            active[s] = np.asarray(v) > thr
    out = []
    for (a, e), sid in zip(segs, ids):
        playing = sorted(s for s, act in active.items() if act[a:e].sum() > (e - a) / 2)
        out.append({"start_bar": a + 1, "bars": e - a, "level_db": _r(np.mean(mix[a:e]), 1), "stems": playing,
                    "id": sid, "_share": {k: float(active[k][a:e].mean()) if k in active else None
                                          for k in ("drums", "vocals", "bass")}})
    lv = [s["level_db"] for s in out]
    lo, hi = min(lv), max(lv)
    for s in out:
        s["energy"] = _r(1.0 if hi - lo <= 1.5 else (s["level_db"] - lo) / (hi - lo), 2)

    def share(s, k):
        v = s["_share"][k]
        if v is None:
            return 1.0 if (k == "drums" and has_drums) or k == "bass" else 0.0
        return v
    counts = {}
    for s in out:
        counts.setdefault(s["id"], []).append(s["energy"])
    hooks = [i for i, v in counts.items() if len(v) >= 2 and np.mean(v) >= 0.6]
    hook_id = max(hooks, key=lambda i: (np.mean(counts[i]), -ord(i[0]))) if hooks else None
    is_hook = [s["id"] == hook_id or (s["energy"] >= 0.8 and share(s, "drums") > 0.5 and share(s, "bass") > 0.5)
               for s in out]
    for i, s in enumerate(out):
        if is_hook[i]:
            label = "chorus" if share(s, "vocals") > 0.5 else "drop"
        elif i == 0:
            label = "intro"
        elif i == len(out) - 1 and s["energy"] < 0.7:
            label = "outro"
        elif i + 1 < len(out) and is_hook[i + 1] and s["level_db"] < out[i + 1]["level_db"] and s["bars"] <= 8:
            label = "pre" if share(s, "vocals") > 0.5 and share(s, "drums") > 0.5 else "build"
        elif s["energy"] < 0.45 or share(s, "drums") < 0.5:
            label = "break"
        else:
            once = sum(1 for o in out if o["id"] == s["id"]) == 1
            before = sum(1 for k in range(i) if is_hook[k])
            between = any(is_hook[k] for k in range(i + 1, len(out)))
            label = "bridge" if once and before >= 2 and between else "verse"
        s["label"] = label
        s["role"] = SECTION_ROLE[label]
    return [{k: s[k] for k in ("start_bar", "bars", "level_db", "energy", "stems", "role", "label", "id")}
            for s in out]


def step_features(x, sr, grid, fmin=60.0, fmax=4000.0, n_fft=4096, hop=1024):
    """Per 16th: the chroma sum, the mean power (dB) and the flux maximum."""
    x = to_mono(x)
    frames = _frames_view(x, n_fft, hop)
    win = np.hanning(n_fft)
    fr = np.fft.rfftfreq(n_fft, 1.0 / sr)
    sel = np.nonzero((fr >= fmin) & (fr <= fmax))[0]
    pc = (np.round(12 * np.log2(fr[sel] / 440.0)).astype(int) + 9) % 12
    n_steps = grid.bars * 16
    chroma_s = np.zeros((n_steps, 12))
    power = np.zeros(n_steps)
    count = np.zeros(n_steps)
    flux = np.zeros(len(frames))
    prev = None
    times = np.arange(len(frames)) * hop / float(sr)
    steps = np.floor(np.asarray(grid.steps_at(times), dtype=np.float64)).astype(int)
    for i in range(0, len(frames), 1024):
        mag = np.abs(np.fft.rfft(frames[i:i + 1024] * win, axis=1))
        lg = np.log1p(1000 * mag[:, sel])
        d = np.diff(np.vstack([lg[:1] * 0 if prev is None else prev[None, :], lg]), axis=0)
        flux[i:i + len(mag)] = np.maximum(d, 0).sum(axis=1)
        prev = lg[-1]
        p = mag[:, sel] ** 2
        st = steps[i:i + len(mag)]
        ok = (st >= 0) & (st < n_steps)
        cp = np.zeros((ok.sum(), 12))
        for c in range(12):
            cp[:, c] = p[ok][:, pc == c].sum(axis=1)
        np.add.at(chroma_s, st[ok], cp)
        np.add.at(power, st[ok], p[ok].sum(axis=1) / (win.sum() / 2) ** 2)
        np.add.at(count, st[ok], 1)
    onset = np.zeros(n_steps)
    fps = sr / float(hop)
    for k in range(n_steps):
        a = int(math.floor((float(grid.time_of(k)) - n_fft / 4.0 / sr) * fps))
        b = int(math.floor(float(grid.time_of(k)) * fps)) + 2
        seg = flux[max(0, a):max(0, b) + 1]
        onset[k] = float(seg.max()) if len(seg) else 0.0
    level = np.where(count > 0, 10 * np.log10(np.maximum(power / np.maximum(count, 1), 1e-30)), -120.0)
    level = np.where(power > 0, level, -120.0)
    return {"chroma": chroma_s, "level_db": level, "onset": onset}


def audio_role(feat, active_bars):
    """A part's sound in its playing bars: in-bar dips and rises per 16th."""
    dips, rises = [], []
    lv = np.asarray(feat["level_db"])
    for b in active_bars:
        v = lv[b * 16:(b + 1) * 16]
        if len(v) < 16:
            continue
        dips.append(float(v.max() - np.percentile(v, 10)))
        rises.append(float(np.mean(np.maximum(np.diff(v), 0))))
    dip = float(np.median(dips)) if dips else 0.0
    rise = float(np.median(rises)) if rises else 0.0
    return {"dip_db": _r(dip, 1), "rise_db": _r(rise, 2), "sustained": bool(dips and dip < 6 and rise < 1.2)}


def _step_notes(notes):
    out = []
    for n in notes:
        s, e = _note_steps(n)
        out.append({"s": s, "len": max(1.0, e - s), "midi": int(n["midi"]), "vel": float(n.get("velocity", 0.8)),
                    "extra": {k: n[k] for k in ("glide_ms", "glide_from", "drop_st", "drop_ms") if k in n}})
    return out


def _block_matrix(feat, a, L):
    ch = np.asarray(feat["chroma"][a:a + 16 * L], dtype=np.float64)
    if len(ch) < 16 * L:
        return None
    nrm = np.linalg.norm(ch, axis=1, keepdims=True)
    ch = np.where(nrm > 0, ch / np.maximum(nrm, 1e-12), 0.0)
    on = np.asarray(feat["onset"], dtype=np.float64)
    p99 = _percentile(on, 99) or 1.0
    o = 0.5 * np.minimum(on[a:a + 16 * L] / p99, 2.0)
    return np.hstack([ch, o[:, None]]).ravel()


def _note_matrix(sn, a, L):
    m = np.zeros((12, 16 * L))
    for n in sn:
        k = int(round(n["s"])) - a
        if 0 <= k < 16 * L:
            m[n["midi"] % 12, k] += n["vel"]
    return m.ravel()


def _cos(u, v):
    nu, nv = np.linalg.norm(u), np.linalg.norm(v)
    return float(np.dot(u, v) / (nu * nv)) if nu > 0 and nv > 0 else 0.0


def loop_length(feat, sn, ranges, lengths=(1, 2, 4, 8)):
    """The loop length (bars) of a part over its sections' ranges: (bars, similarities)."""
    sims = {}
    for L in lengths:
        aud, nts = [], []
        for a, b in ranges:
            starts = list(range(a * 16, b * 16 - 16 * L + 1, 16 * L))
            for s0, s1 in zip(starts[:-1], starts[1:]):
                u, v = _block_matrix(feat, s0, L), _block_matrix(feat, s1, L)
                if u is not None and v is not None:
                    aud.append(_cos(u, v))
                    nts.append(_cos(_note_matrix(sn, s0, L), _note_matrix(sn, s1, L)))
        if aud:
            sims[L] = 0.6 * float(np.mean(aud)) + 0.4 * float(np.mean(nts))
    if not sims:
        return 1, {}
    best = max(sims.values())
    bars = min(L for L, v in sims.items() if v >= best - 0.04)
    return bars, {str(k): _r(v, 3) for k, v in sims.items()}


def _allowed_pcs(scale, chord_pcs):
    tonic, mode = scale if scale else (None, None)
    allowed = set(chord_pcs or ())
    if tonic is not None:
        t = NOTE_NAMES.index(tonic)
        allowed |= {(t + iv) % 12 for iv in SCALES.get(mode, SCALES["major"])}
        if mode == "minor":
            allowed.add((t + 11) % 12)
    return allowed


def consensus_loop(sn, reps, L, mono, feat, scale=None, chord_pcs=None, frac=0.4):
    """The part's loop of L bars voted over its repetitions: (loop notes, agreement)."""
    R = len(reps)
    n_slots = 16 * L
    thr = 1 if R == 1 else max(2, int(math.ceil(frac * R)))
    votes_m, votes_pc, starts_slot = {}, {}, {}
    info = {}
    all_starts = 0
    for r, a in enumerate(reps):
        seen_m, seen_pc, seen_slot = set(), set(), set()
        for n in sn:
            k = int(round(n["s"])) - a
            if not 0 <= k < n_slots:
                continue
            all_starts += 1
            info.setdefault((k, n["midi"]), []).append(n)
            if (k, n["midi"]) not in seen_m:
                seen_m.add((k, n["midi"]))
                votes_m[(k, n["midi"])] = votes_m.get((k, n["midi"]), 0) + 1
            if (k, n["midi"] % 12) not in seen_pc:
                seen_pc.add((k, n["midi"] % 12))
                votes_pc[(k, n["midi"] % 12)] = votes_pc.get((k, n["midi"] % 12), 0) + 1
            if k not in seen_slot:
                seen_slot.add(k)
                starts_slot[k] = starts_slot.get(k, 0) + 1
    # timing jitter: a pitch class split between two neighbouring slots
    for (k, pc) in sorted(list(votes_pc)):
        v0, v1 = votes_pc.get((k, pc), 0), votes_pc.get((k + 1, pc), 0)
        if 0 < v0 < thr and 0 < v1 < thr and v0 + v1 >= thr and votes_pc.get((k - 1, pc), 0) < thr \
                and votes_pc.get((k + 2, pc), 0) < thr:
            src, dst = (k, k + 1) if v1 > v0 else (k + 1, k)
            votes_pc[(dst, pc)] = v0 + v1
            votes_pc.pop((src, pc), None)
            for (kk, m) in list(votes_m):
                if kk == src and m % 12 == pc:
                    votes_m[(dst, m)] = votes_m.get((dst, m), 0) + votes_m.pop((kk, m))
                    info.setdefault((dst, m), []).extend(info.pop((kk, m), []))
            if mono:
                starts_slot[dst] = starts_slot.get(dst, 0) + starts_slot.pop(src, 0)
    med = float(np.median([n["midi"] for n in sn])) if sn else 60.0

    def note_for(k, pc):
        cands = [(m, v) for (kk, m), v in votes_m.items() if kk == k and m % 12 == pc]
        if not cands:
            return None
        top = max(v for _, v in cands)
        m = min((m for m, v in cands if v >= 0.6 * top), key=lambda m: (abs(m - med), m))
        src = [n for mm in [m] for n in info.get((k, mm), [])]
        vel = float(np.mean([n["vel"] for n in src])) if src else 0.8
        ln = float(np.median([n["len"] for n in src])) if src else 1.0
        extra = src[0]["extra"] if src else {}
        return {"k": k, "midi": m, "vel": vel, "len": ln, "votes": votes_pc[(k, pc)], "extra": extra}
    loop = []
    for k in range(n_slots):
        pcs = {pc: v for (kk, pc), v in votes_pc.items() if kk == k}
        if not pcs:
            continue
        if mono:
            if starts_slot.get(k, 0) < thr:
                continue
            top = max(pcs.values())
            pc = min((p for p, v in pcs.items() if v == top), key=lambda p: (min((p - med) % 12, (med - p) % 12), p))
            nt = note_for(k, pc)
            if nt:
                loop.append(nt)
        else:
            top = max(pcs.values())
            chosen = [note_for(k, pc) for pc, v in sorted(pcs.items()) if v >= thr and v >= 0.5 * top]
            chosen = [c for c in chosen if c]
            keep = []
            for c in sorted(chosen, key=lambda c: -c["votes"]):
                over = any(c["midi"] - o["midi"] in (7, 12, 19, 24) and o["votes"] >= 1.5 * c["votes"] for o in chosen)
                if not over and len(keep) < 4:
                    keep.append(c)
            loop.extend(sorted(keep, key=lambda c: c["midi"]))
    # off-key notes move to the scale unless consistently played
    for c in loop:
        bar = c["k"] // 16
        allowed = _allowed_pcs(scale, (chord_pcs or {}).get(bar) if isinstance(chord_pcs, dict) else chord_pcs)
        pc = c["midi"] % 12
        if allowed and pc not in allowed and c["votes"] < 0.75 * R:
            opts = [d for d in (-1, 1) if (pc + d) % 12 in allowed]
            if opts:
                d = opts[0]
                if len(opts) == 2 and feat is not None:
                    ch = np.zeros(12)
                    for a in reps:
                        if a + c["k"] < len(feat["chroma"]):
                            ch += feat["chroma"][a + c["k"]]
                    d = -1 if ch[(pc - 1) % 12] >= ch[(pc + 1) % 12] else 1
                c["midi"] += d
    # weak repeats of a held pitch merge into it
    onset = np.asarray(feat["onset"]) if feat is not None else None
    strength = {}
    if onset is not None:
        vals = {k: float(np.median([onset[a + k] for a in reps if a + k < len(onset)] or [0.0]))
                for k in range(n_slots)}
        top = max(vals.values()) or 1.0
        strength = {k: v / top for k, v in vals.items()}
    loop.sort(key=lambda c: (c["k"], c["midi"]))
    merged = []
    for c in loop:
        prev = next((p for p in reversed(merged) if p["midi"] == c["midi"]), None)
        if prev is not None and prev["k"] + prev["len"] >= c["k"] and strength.get(c["k"], 1.0) < 0.3 \
                and c["votes"] < 0.75 * R:
            prev["len"] = max(prev["len"], c["k"] + c["len"] - prev["k"])
            continue
        merged.append(c)
    starts = sorted({c["k"] for c in merged})
    for c in merged:
        later = [s for s in starts if s > c["k"]] if mono else \
            [o["k"] for o in merged if o["midi"] == c["midi"] and o["k"] > c["k"]]
        end = min(later) if later else n_slots
        c["len"] = max(1.0, min(c["len"], end - c["k"]) if not mono else end - c["k"])
    share = float(np.mean([c["votes"] / R for c in merged])) if merged else 0.0
    coverage = sum(c["votes"] for c in merged) / all_starts if all_starts else 0.0
    return merged, 0.6 * share + 0.4 * min(1.0, coverage)


def _loop_notes(loop):
    out = []
    for c in loop:
        n = {"start_beat": _r(c["k"] / 4.0, 6), "length_beats": _r(c["len"] / 4.0, 6), "midi": int(c["midi"]),
             "name": midi_name(c["midi"]), "velocity": _r(c["vel"], 2)}
        n.update(c.get("extra") or {})
        out.append(n)
    return out


def loop_repeats(feat, sn, reps, L, loop):
    """(lowest audio cosine of a repetition to their mean, lowest notes F of the loop)."""
    if len(reps) < 2:
        return 0.0, 0.0
    mats = [m for m in (_block_matrix(feat, a, L) for a in reps) if m is not None]
    if len(mats) < 2:
        return 0.0, 0.0
    avg = np.mean(mats, axis=0)
    audio = min(_cos(m, avg) for m in mats)
    want = {(c["k"], c["midi"] % 12) for c in loop}
    fs = []
    for a in reps:
        got = {(int(round(n["s"])) - a, n["midi"] % 12) for n in sn if 0 <= int(round(n["s"])) - a < 16 * L}
        hit = len(want & got)
        p = hit / len(got) if got else 0.0
        r = hit / len(want) if want else 0.0
        fs.append(2 * p * r / (p + r) if p + r else 0.0)
    return audio, min(fs)


def clean_part(notes, feat, sections, grid, key=None, chords=None, mono=False, active=None, as_played=False):
    """Each section of a tonal part as a clean loop voted over its repetitions."""
    sn = _step_notes(notes)
    by_bar = {}
    for n in sn:
        by_bar.setdefault(int(n["s"] // 16), []).append(n)

    def plays(b):
        return b in by_bar and (active is None or (b < len(active) and active[b]))
    groups = {}
    for s in sections:
        a, e = s["start_bar"] - 1, s["start_bar"] - 1 + s["bars"]
        if sum(1 for b in range(a, e) if plays(b)) >= (e - a) / 2.0:
            groups.setdefault(s.get("id", str(a)), []).append(s)
    out = []
    for sid, secs in groups.items():
        ranges = [(s["start_bar"] - 1, s["start_bar"] - 1 + s["bars"]) for s in secs]
        L, sims = loop_length(feat, sn, ranges)
        reps = [a * 16 + k * 16 * L for a, e in ranges for k in range((e - a) // L)
                if any(plays(b) for b in range(a + k * L, a + (k + 1) * L))]
        scale = key
        if secs[0].get("key"):
            t, m = secs[0]["key"].split(" ", 1) if " " in secs[0]["key"] else (None, None)
            scale = (t, m) if t else key
        chord_pcs = None
        if chords:
            chord_pcs = {}
            for lb in range(L):
                names = [chords[a // 16 + lb] for a in reps if a // 16 + lb < len(chords)]
                names = [c for c in names if c != "-"]
                if names:
                    vals, cnt = np.unique(names, return_counts=True)
                    c = str(vals[int(np.argmax(cnt))])
                    root = NOTE_NAMES.index(c.rstrip("m"))
                    chord_pcs[lb] = {root, (root + (3 if c.endswith("m") else 4)) % 12, (root + 7) % 12}
        loop, agree = consensus_loop(sn, reps, L, mono, feat, scale, chord_pcs)
        sim = float(sims.get(str(L), 0.0))
        conf = 0.5 * agree + 0.5 * sim
        if len(reps) < 2:
            conf /= 2
        for s in secs:
            a, e = s["start_bar"] - 1, s["start_bar"] - 1 + s["bars"]
            own = [r for r in reps if a * 16 <= r < e * 16]
            sec_loop, sec_conf = loop, conf
            if len(secs) > 1 and len(own) >= 2:
                mine, ag = consensus_loop(sn, own, L, mono, feat, scale, chord_pcs)
                pooled = {(c["k"], c["midi"]) for c in loop}
                if mine and sum(1 for c in mine if (c["k"], c["midi"]) in pooled) / len(mine) < OWN_LOOP_CONTAINED:
                    sec_loop, sec_conf = mine, 0.5 * ag + 0.5 * sim
            entry = {"start_bar": s["start_bar"], "bars": s["bars"], "loop_bars": L, "notes": _loop_notes(sec_loop),
                     "confidence": _r(sec_conf, 3), "repetitions": len(own), "label": s.get("label"),
                     "id": s.get("id")}
            if as_played:
                audio, nf = loop_repeats(feat, sn, own, L, sec_loop)
                frac_starts = any(abs(n["s"] - round(n["s"])) > 1e-6 for n in sn if a * 16 <= n["s"] < e * 16)
                repeats = audio >= SAME_AUDIO or (audio >= REPEAT_AUDIO and nf >= REPEAT_NOTES)
                entry["repeat"] = {"loop_bars": L, "audio": _r(audio, 3), "notes": _r(nf, 3)}
                if frac_starts or not repeats:
                    played = [dict(n, s=n["s"] - a * 16) for n in sn if a * 16 <= n["s"] < e * 16]
                    entry.update({"loop_bars": s["bars"], "repetitions": 1, "as_played": True,
                                  "notes": _loop_notes([{"k": n["s"], "midi": n["midi"], "vel": n["vel"],
                                                         "len": n["len"], "extra": n["extra"]} for n in played])})
            entry["pattern"] = loop_lines([dict(n, start_beat=n["start_beat"]) for n in entry["notes"]],
                                          entry["loop_bars"])
            out.append(entry)
    return sorted(out, key=lambda s: s["start_bar"])


def expand_sections(clean, active=None):
    """The clean loops written out over their sections (grid notes from bar 1)."""
    out = []
    for s in clean:
        a = (s["start_bar"] - 1) * 16
        end = a + s["bars"] * 16
        lb = s["loop_bars"] * 16
        for rep in range(a, end, lb):
            if active is not None and not any(active[b] for b in range(rep // 16, min(len(active), (rep + lb) // 16))
                                              if b < len(active)):
                continue
            for n in s["notes"]:
                st = rep + float(n["start_beat"]) * 4
                if st >= end:
                    continue
                bar = int(st // 16)
                if active is not None and (bar >= len(active) or not active[bar]):
                    continue
                ln = min(float(n["length_beats"]) * 4, end - st)
                g = _grid_note(st, st + ln, n["midi"], n["velocity"])
                for k in ("glide_ms", "glide_from", "drop_st", "drop_ms"):
                    if k in n:
                        g[k] = n[k]
                out.append(g)
    return sorted(out, key=lambda n: (n["start_beat"], n["midi"]))


# ---------------------------------------------------------------------------
# Sidechain pump, automation and the mix per section
# ---------------------------------------------------------------------------
PUMP_MIN_DB = 4.0
PUMP_MIN_HITS = 8
PUMP_FLOOR_DB = 35.0
PUMP_PRE_DB = 4.5
PUMP_ON_BEAT = 0.12
PUMP_PRE_S = 0.04
PUMP_HIT_DB = 3.0
PUMP_SHARE = 0.6
PUMP_SHARE_MARGIN = 0.25
PUMP_MAX_ATTACK = 0.3
PUMP_PARTS_SKIP = ("drums", "mix", "vocals")
SWEEP_MIN_OCT = 1.0
SWEEP_MIN_BARS = 4
RAMP_MIN_DB = 6.0
RAMP_MIN_BARS = 4
SWEEP_R2 = 0.7
RAMP_R2 = 0.75
LEVEL_STEP_DB = 3.0
LEVEL_MAX_CUT_DB = 24.0
LEVEL_PHRASE_BARS = 4
LEVEL_PHRASE_DB = 3.0
TONE_BANDS = (("low", 20.0, 250.0), ("mid", 250.0, 4000.0), ("high", 4000.0, 20000.0))
MIX_SILENT_DB = 30.0
TONE_SONG_DB = 12.0


def level_env(x, sr, win=0.01, hop=0.005):
    """RMS over `win` every `hop` seconds, in dB: (levels, frames per second)."""
    x = to_mono(x)
    lv = _Level(x, sr, win)
    t = np.arange(0.0, len(x) / float(sr), hop) + win / 2
    return _ldb(lv.at(t)), 1.0 / hop


def _power_mean_db(v):
    v = np.asarray([a for a in v if a is not None and np.isfinite(a)], dtype=np.float64)
    if not len(v):
        return -120.0
    return float(10 * np.log10(np.mean(10 ** (v / 10.0))))


def pump_shape(curve, fps, pre):
    """Depth, attack, release and pre-kick level of a median pump window."""
    after = np.asarray(curve[pre:], dtype=np.float64)
    n = len(after)
    rec = float(np.median(after[int(0.7 * n):max(int(0.7 * n) + 1, int(0.95 * n))]))
    head = after[:max(1, int(0.6 * n))]
    i = int(np.argmin(head))
    depth = rec - float(head[i])
    j = i
    while j < n and after[j] < rec - 0.1 * depth:
        j += 1
    pre_db = float(np.median(curve[:max(1, pre // 2)])) - rec
    return {"depth_db": depth, "attack_ms": i / fps * 1000.0, "release_ms": (j - i) / fps * 1000.0,
            "pre_db": pre_db}


def pump_kicks(kicks, grid):
    """Kicks on a beat that ring for (almost) a beat before the next one."""
    on = []
    for t in sorted(kicks):
        b = float(grid.steps_at(t)) / 4.0
        if abs(b - round(b)) <= PUMP_ON_BEAT:
            on.append(float(t))
    out = []
    for i, t in enumerate(on):
        beat = 4 * _local_step_seconds(grid, t)
        if i + 1 >= len(on) or on[i + 1] - t >= 0.9 * beat:
            out.append(t)
    return out


def _hit_dip(sm, fps, t, beat):
    a = int(round((t + 0.3 * beat) * fps))
    b = int(round((t + 0.45 * beat) * fps))
    c = int(round((t + 0.02) * fps))
    d = int(round((t + 0.25 * beat) * fps))
    if c < 0 or b >= len(sm) or d <= c or b <= a:
        return float("nan")
    return float(np.median(sm[a:b]) - np.min(sm[c:d]))


def kick_pump(x, sr, kicks, grid, sections, min_db=PUMP_MIN_DB, min_hits=PUMP_MIN_HITS):
    """How a tonal part ducks under the kick, per section and for the song."""
    curve, fps = level_env(x, sr)
    top = _percentile(curve, 99)
    sm = _moving_average(curve, max(1, int(round(0.02 * fps))))
    ks = pump_kicks(kicks, grid)
    pre = int(round(PUMP_PRE_S * fps))
    secs = []
    for a, b in _block_ranges(sections, grid.bars):
        t0, t1 = float(grid.bar_time(a)), float(grid.bar_time(b))
        wins, dips, ctrl = [], [], []
        for t in ks:
            if not t0 <= t < t1:
                continue
            beat = 4 * _local_step_seconds(grid, t)
            i0 = int(round((t - PUMP_PRE_S) * fps))
            i1 = int(round((t + 0.95 * beat) * fps))
            if i0 < 0 or i1 > len(curve):
                continue
            w = curve[i0:i1]
            ref = float(np.percentile(w, 90))
            if ref < top - PUMP_FLOOR_DB:
                continue
            wins.append(w - ref)
            dips.append(_hit_dip(sm, fps, t, beat))
            ctrl.append(_hit_dip(sm, fps, t + beat / 2, beat))
        rec = {"start_bar": a + 1, "bars": b - a, "hits": len(wins), "pumps": False}
        if len(wins) >= min_hits:
            m = min(len(w) for w in wins)
            shape = pump_shape(np.median(np.array([w[:m] for w in wins]), axis=0), fps, pre)
            d = np.asarray(dips)
            c = np.asarray(ctrl)
            share = float(np.mean(d[np.isfinite(d)] >= PUMP_HIT_DB)) if np.isfinite(d).any() else 0.0
            cshare = float(np.mean(c[np.isfinite(c)] >= PUMP_HIT_DB)) if np.isfinite(c).any() else 0.0
            beat = 4 * grid.step
            gaps = shape["pre_db"] < -PUMP_PRE_DB
            pumps = (shape["depth_db"] >= min_db and not gaps and share >= PUMP_SHARE
                     and share - cshare >= PUMP_SHARE_MARGIN and shape["attack_ms"] <= PUMP_MAX_ATTACK * beat * 1000)
            rec.update({"pumps": bool(pumps), "depth_db": _r(shape["depth_db"], 1),
                        "attack_ms": int(round(shape["attack_ms"])), "release_ms": int(round(shape["release_ms"])),
                        "pre_db": _r(shape["pre_db"], 1), "hit_share": _r(share, 2), "offbeat_share": _r(cshare, 2),
                        "gaps": bool(gaps)})
        secs.append(rec)
    pumping = [s for s in secs if s["pumps"]]

    def wmed(key):
        vals = np.repeat([s[key] for s in pumping], [s["hits"] for s in pumping])
        return float(np.median(vals))
    out = {"pumps": bool(pumping), "sections": secs}
    if pumping:
        out.update({"depth_db": _r(wmed("depth_db"), 1), "attack_ms": int(round(wmed("attack_ms"))),
                    "release_ms": int(round(wmed("release_ms")))})
    else:
        out.update({"depth_db": None, "attack_ms": None, "release_ms": None})
    return out


def pump_analysis(stems, sr, kick_times, grid, sections):
    return {n: kick_pump(x, sr, kick_times, grid, sections) for n, x in stems.items()
            if n not in PUMP_PARTS_SKIP}


def beat_features(x, sr, grid, n_fft=4096, hop=1024):
    """Per beat from bar 1: level (dB), 85 % roll-off and 15 % low edge (Hz)."""
    mag = stft_mag(to_mono(x), n_fft, hop).astype(np.float64) ** 2
    fr = np.fft.rfftfreq(n_fft, 1.0 / sr)
    tot = mag.sum(axis=1)
    cum = np.cumsum(mag, axis=1)
    roll = fr[np.minimum(np.argmax(cum >= 0.85 * tot[:, None], axis=1), len(fr) - 1)]
    low = fr[np.minimum(np.argmax(cum >= 0.15 * tot[:, None], axis=1), len(fr) - 1)]
    fps = sr / float(hop)
    beat = 60.0 / grid.bpm
    out = []
    for k in range(grid.bars * 4):
        a = int(round((grid.offset + k * beat) * fps))
        b = max(a + 1, int(round((grid.offset + (k + 1) * beat) * fps)))
        p = tot[max(0, a):b]
        if not len(p) or p.sum() <= 0:
            out.append({"level_db": float("nan"), "rolloff_hz": float("nan"), "lowedge_hz": float("nan")})
            continue
        w = p / p.sum()
        out.append({"level_db": 10 * math.log10(float(p.mean()) / (np.hanning(n_fft).sum() / 2) ** 2 + 1e-30),
                    "rolloff_hz": float(np.exp(np.sum(w * np.log(np.maximum(roll[max(0, a):b], 20.0))))),
                    "lowedge_hz": float(np.exp(np.sum(w * np.log(np.maximum(low[max(0, a):b], 20.0)))))})
    return out


def _trend(y):
    y = np.asarray(y, dtype=np.float64)
    x = np.arange(len(y), dtype=np.float64)
    if len(y) < 2 or np.ptp(y) == 0:
        return 0.0, 0.0, (float(y[0]) if len(y) else 0.0)
    sl, ic = np.polyfit(x, y, 1)
    res = y - (ic + sl * x)
    r2 = 1 - float(np.sum(res ** 2)) / float(np.sum((y - y.mean()) ** 2))
    return float(sl * (len(y) - 1)), max(0.0, r2), float(ic)


def part_automation(feat, sections, playing, energies=None):
    """Filter sweeps, volume ramps and levels of one part per section."""
    events, units = [], []
    secs = sections or []
    for si, s in enumerate(secs):
        a, b = s["start_bar"] - 1, s["start_bar"] - 1 + s["bars"]
        play = [k for k in range(a, b) if k < len(playing) and playing[k]]
        if len(play) < (b - a) / 2.0:
            continue
        beats = [feat[k] for k in range(4 * a, min(len(feat), 4 * b))]
        lv = [f["level_db"] for f in beats if np.isfinite(f["level_db"])]
        sec_level = _power_mean_db(lv)
        phrases = []
        for p in range(a, b, LEVEL_PHRASE_BARS):
            pl = [feat[k]["level_db"] for k in range(4 * p, min(len(feat), 4 * min(b, p + LEVEL_PHRASE_BARS)))
                  if np.isfinite(feat[k]["level_db"])]
            if pl:
                phrases.append((p, min(b, p + LEVEL_PHRASE_BARS), _power_mean_db(pl)))
        best = {}
        windows = [(a, b)]
        for w in (2, 4, 8):
            if w < b - a:
                windows += [(a, a + w), (b - w, b)]
        for wa, wb in windows:
            if not all(k < len(playing) and playing[k] for k in range(wa, wb)):
                continue
            fs = [feat[k] for k in range(4 * wa, min(len(feat), 4 * wb))]
            if len(fs) < 2 or not all(np.isfinite(f["level_db"]) for f in fs):
                continue
            for kind, key, need, r2min, minb in (("lowpass", "rolloff_hz", SWEEP_MIN_OCT, SWEEP_R2, SWEEP_MIN_BARS),
                                                 ("highpass", "lowedge_hz", SWEEP_MIN_OCT, SWEEP_R2, SWEEP_MIN_BARS),
                                                 ("volume", "level_db", RAMP_MIN_DB, RAMP_R2, RAMP_MIN_BARS)):
                y = [f[key] for f in fs]
                y = np.log2(y) if kind != "volume" else np.asarray(y)
                ch, r2, ic = _trend(y)
                if wb - wa >= minb and abs(ch) >= need and r2 >= r2min:
                    score = abs(ch) * r2
                    if kind not in best or score > best[kind][0]:
                        best[kind] = (score, wa, wb, ch, r2, ic)
        if "lowpass" in best and "highpass" in best:
            drop = "highpass" if best["lowpass"][0] >= best["highpass"][0] else "lowpass"
            del best[drop]
        nxt = secs[si + 1] if si + 1 < len(secs) else None
        for kind, (score, wa, wb, ch, r2, ic) in sorted(best.items()):
            build = bool(nxt is not None and nxt.get("energy", 0) > s.get("energy", 0) + 0.15
                         and wb == b and ch > 0)
            ev = {"type": "volume" if kind == "volume" else "filter", "start_bar": wa + 1, "bars": wb - wa,
                  "r2": _r(r2, 2), "build": build}
            if kind == "volume":
                ev.update({"from": 0.0, "to": _r(ch, 1)})
            else:
                ev.update({"filter": kind, "from": _r(2 ** ic, 0), "to": _r(2 ** (ic + ch), 0)})
            events.append(ev)
        if "volume" not in best and phrases and any(abs(p[2] - sec_level) >= LEVEL_PHRASE_DB for p in phrases):
            units.extend(phrases)
        else:
            units.append((a, b, sec_level))
    levels = []
    if units:
        top = max(u[2] for u in units)
        for a, b, lv in units:
            if lv < top - LEVEL_STEP_DB:
                levels.append({"start_bar": a + 1, "bars": b - a, "db": _r(max(-LEVEL_MAX_CUT_DB, lv - top), 1)})
    return {"events": events, "levels": levels}


def automation_analysis(stems, sr, grid, sections, playing):
    out = {}
    for n, x in stems.items():
        if n in PUMP_PARTS_SKIP:
            continue
        res = part_automation(beat_features(x, sr, grid), sections, playing.get(n, []))
        if res["events"] or res["levels"]:
            out[n] = res
    return out


def band_bar_levels(x, sr, grid, bands=TONE_BANDS, n_fft=4096, hop=2048):
    """Mean band power per bar in dB: {band: [dB per bar]}."""
    mag = stft_mag(to_mono(x), n_fft, hop).astype(np.float64) ** 2
    fr = np.fft.rfftfreq(n_fft, 1.0 / sr)
    fps = sr / float(hop)
    out = {}
    for name, lo, hi in bands:
        p = mag[:, (fr >= lo) & (fr < hi)].sum(axis=1)
        vals = []
        for b in range(grid.bars):
            a = int(round(float(grid.bar_time(b)) * fps))
            e = max(a + 1, int(round(float(grid.bar_time(b + 1)) * fps)))
            seg = p[max(0, a):e]
            m = float(seg.mean()) if len(seg) else 0.0
            vals.append(10 * math.log10(m) if m > 1e-20 else -120.0)
        out[name] = vals
    return out


def section_mix(part_bar_db, mix_bar_db, sections, mix_band_db):
    """Each part's level per section against the mix and its loudest section,
    and the section's tone against the song's."""
    secs = []
    levels = {p: [] for p in part_bar_db}
    mix_lv = []
    for s in sections:
        a, b = s["start_bar"] - 1, s["start_bar"] - 1 + s["bars"]
        mix_lv.append(_power_mean_db(mix_bar_db[a:b]))
        for p, v in part_bar_db.items():
            levels[p].append(_power_mean_db(v[a:b]))
    top_mix = max(mix_lv) if mix_lv else -120.0
    song = [i for i, m in enumerate(mix_lv) if m >= top_mix - TONE_SONG_DB]
    song_mix = _power_mean_db([mix_lv[i] for i in song])
    song_band = {}
    for band, v in mix_band_db.items():
        bars = [v[k] for i in song for k in range(sections[i]["start_bar"] - 1,
                                                   sections[i]["start_bar"] - 1 + sections[i]["bars"]) if k < len(v)]
        song_band[band] = _power_mean_db(bars)
    for i, s in enumerate(sections):
        a, b = s["start_bar"] - 1, s["start_bar"] - 1 + s["bars"]
        parts = {}
        for p, lv in levels.items():
            top = max(lv)
            if lv[i] >= top - MIX_SILENT_DB and lv[i] > -100:
                parts[p] = {"db_vs_mix": _r(lv[i] - mix_lv[i], 1), "db": _r(lv[i] - top, 1)}
        tone = {band: _r((_power_mean_db(v[a:b]) - song_band[band]) - (mix_lv[i] - song_mix), 1)
                for band, v in mix_band_db.items()}
        secs.append({"start_bar": s["start_bar"], "bars": s["bars"], "label": s.get("label"),
                     "mix_db": _r(mix_lv[i], 1), "parts": parts, "tone": tone})
    return {"sections": secs}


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


# ---------------------------------------------------------------------------
# Vocal words
# ---------------------------------------------------------------------------
VOCAL_WORD_HOP = 0.01
VOCAL_WORD_RANGE_DB = 24.0
VOCAL_WORD_HYST_DB = 6.0
VOCAL_WORD_GAP = 0.12
VOCAL_WORD_MIN = 0.06


def vocal_words(x, sr, grid):
    """Where the lead sings, as [start beat, end beat] spans from bar 1."""
    x = to_mono(x)
    n = max(1, int(round(VOCAL_WORD_HOP * sr)))
    k = len(x) // n
    out = {"words": [], "threshold_db": None, "source": "vocal stem level gate"}
    if k < 4:
        return out
    lv = 10 * np.log10(np.maximum(np.mean(x[:k * n].reshape(k, n) ** 2, axis=1), 1e-20))
    loud_frames = lv[lv > -90]
    if not len(loud_frames):
        return out
    loud = float(np.percentile(loud_frames, 95))
    on, off = loud - VOCAL_WORD_RANGE_DB, loud - VOCAL_WORD_RANGE_DB - VOCAL_WORD_HYST_DB
    spans, start = [], None
    for i, v in enumerate(lv):
        if start is None and v >= on:
            start = i
        elif start is not None and v < off:
            spans.append([start, i])
            start = None
    if start is not None:
        spans.append([start, k])
    joined = []
    for s in spans:
        if joined and (s[0] - joined[-1][1]) * VOCAL_WORD_HOP < VOCAL_WORD_GAP:
            joined[-1][1] = s[1]
        else:
            joined.append(s)
    words = []
    for a, b in joined:
        if (b - a) * VOCAL_WORD_HOP < VOCAL_WORD_MIN:
            continue
        b0 = float(grid.steps_at(a * VOCAL_WORD_HOP)) / 4.0
        b1 = float(grid.steps_at(b * VOCAL_WORD_HOP)) / 4.0
        if b1 <= 0:
            continue
        words.append([_r(max(0.0, b0), 3), _r(b1, 3)])
    out["words"] = words
    out["threshold_db"] = _r(on, 1)
    return out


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


# ---------------------------------------------------------------------------
# Alignment check, gates and the build steps
# ---------------------------------------------------------------------------
ALIGN_MATCH_STEPS = 0.5
ALIGN_STRONG_DB = 12.0
ALIGN_OK_MS = 10.0
GATE_BLOCK_BARS = 16
GATE_MIN = 0.9
GATE_MIN_EVENTS = 8
GATE_SKIP_PARTS = ("ride", "crash")
GATE_BAR_F = 0.9
GATE_BAR_MIN_EVENTS = 2


def gate_drum_onsets(x, sr, grid):
    """A drum part's onsets: (every onset, the clear ones that must be placed)."""
    x = to_mono(x)
    hits = []
    drum_pattern(x, sr, grid, hits_out=hits)
    every = sorted(t for t, _ in hits)
    if not hits:
        return every, []
    p90 = _percentile([s for _, s in hits], 90)
    clear = [(t, s) for t, s in hits if s >= p90 * 10 ** (-ALIGN_STRONG_DB / 20)]
    clear, _ = drop_double_hits(clear, grid.step, x, sr)
    att = {t: hit_attack(x, sr, t) for t, _ in clear}
    loud = [att[t] for t, s in clear if s >= SOFT_LEVEL]
    typical = float(np.median(loud)) if loud else 0.0
    if typical >= ATTACK_MEASURABLE_DB:
        need = min(ATTACK_DB, max(ATTACK_MIN_DB, ATTACK_SHARE * typical))
        clear = [(t, s) for t, s in clear if s >= SOFT_LEVEL or att[t] >= need]
    return every, sorted(t for t, _ in clear)


def align_bars(placed, onsets, strengths, grid, strong=None):
    """Per bar the signed median error (placed - heard), missing and extra hits."""
    placed = sorted(float(t) for t in placed)
    on = np.asarray(onsets, dtype=np.float64)
    st = np.asarray(strengths, dtype=np.float64) if strengths is not None else np.ones(len(on))
    order = np.argsort(on, kind="stable")
    on, st = on[order], st[order]
    used = np.zeros(len(on), dtype=bool)
    floor = strong if strong is not None else _percentile(st, 75)
    rows = {}

    def row(t):
        b = int(math.floor(float(grid.steps_at(t)) / 16)) + 1
        return rows.setdefault(b, {"n": 0, "errs": [], "missing": 0, "extra": 0})

    for t in placed:
        r = row(t)
        r["n"] += 1
        half = ALIGN_MATCH_STEPS * _local_step_seconds(grid, t)
        d = np.abs(on - t)
        d[used] = np.inf
        i = int(np.argmin(d)) if len(d) else -1
        if i >= 0 and d[i] <= half:
            used[i] = True
            r["errs"].append((t - on[i]) * 1000.0)
        else:
            r["extra"] += 1
    song_end = float(grid.time_of(grid.bars * 16))
    for i in np.nonzero(~used)[0]:
        if st[i] >= floor and float(grid.time_of(0)) <= on[i] < song_end:
            row(on[i])["missing"] += 1
    bars, off, errs = {}, [], []
    missing = extra = 0
    for b in sorted(rows):
        r = rows[b]
        med = float(np.median(r["errs"])) if r["errs"] else None
        errs.extend(r["errs"])
        missing += r["missing"]
        extra += r["extra"]
        bars[str(b)] = {"n": r["n"], "err_ms": _r(med, 1) if med is not None else None,
                        "missing": r["missing"], "extra": r["extra"]}
        if r["missing"] or r["extra"] or (med is not None and abs(med) > ALIGN_OK_MS):
            off.append(b)
    summary = {"median_abs_err_ms": _r(np.median(np.abs(errs)), 1) if errs else None,
               "median_err_ms": _r(np.median(errs), 1) if errs else None,
               "missing": missing, "extra": extra, "bars": len(rows), "bars_off": off[:64]}
    return bars, summary


def _unique_starts(times):
    return sorted({round(float(t) / 0.005) * 0.005 for t in times})


def _near(a, b, tol):
    """Which of a lie within tol of any of b."""
    a = np.asarray(a, dtype=np.float64)
    b = np.sort(np.asarray(b, dtype=np.float64))
    if not len(a) or not len(b):
        return np.zeros(len(a), dtype=bool)
    i = np.clip(np.searchsorted(b, a), 1, len(b) - 1) if len(b) > 1 else np.zeros(len(a), dtype=int)
    d = np.minimum(np.abs(a - b[i]), np.abs(a - b[np.maximum(i - 1, 0)]))
    return d <= tol + 1e-9


def gate_sections(placed, onsets, grid, tol=GATE_TOL_S, block=GATE_BLOCK_BARS, recall_onsets=None):
    """Per block of bars: the share of placed starts on an onset and of onsets placed."""
    p = np.asarray(_unique_starts(placed))
    on = np.asarray(_unique_starts(onsets))
    must = np.asarray(_unique_starts(recall_onsets if recall_onsets is not None else onsets))
    out = []
    for a in range(0, grid.bars, block):
        b = min(grid.bars, a + block)
        t0, t1 = float(grid.bar_time(a)), float(grid.bar_time(b))
        ps = p[(p >= t0) & (p < t1)]
        ms = must[(must >= t0) & (must < t1)]
        prec = float(np.mean(_near(ps, on, tol))) if len(ps) else None
        rec = float(np.mean(_near(ms, p, tol))) if len(ms) else None
        n_on = int(((on >= t0) & (on < t1)).sum())
        if n_on < GATE_MIN_EVENTS and len(ps) < GATE_MIN_EVENTS:
            ok = None
        else:
            ok = bool((prec or 0.0) >= GATE_MIN and (rec or 0.0) >= GATE_MIN)
        out.append({"bars": "%d-%d" % (a + 1, b), "placed": int(len(ps)), "onsets": n_on,
                    "precision": _r(prec, 3) if prec is not None else None,
                    "recall": _r(rec, 3) if rec is not None else None, "ok": ok})
    return out


def gate_bars(placed, onsets, grid, tol=GATE_TOL_S, recall_onsets=None):
    """Per bar (shifted 30 ms early) the F-measure of placed starts against onsets."""
    p = np.asarray(_unique_starts(placed))
    on = np.asarray(_unique_starts(onsets))
    must = np.asarray(_unique_starts(recall_onsets if recall_onsets is not None else onsets))
    f, failing, errs = {}, [], []
    judged = 0
    for b in range(grid.bars):
        t0 = float(grid.bar_time(b)) - tol
        t1 = float(grid.bar_time(b + 1)) - tol
        ps = p[(p >= t0) & (p < t1)]
        ms = must[(must >= t0) & (must < t1)]
        if max(len(ps), len(ms)) < GATE_BAR_MIN_EVENTS:
            continue
        judged += 1
        prec = float(np.mean(_near(ps, on, tol))) if len(ps) else 0.0
        rec = float(np.mean(_near(ms, p, tol))) if len(ms) else 0.0
        fm = 2 * prec * rec / (prec + rec) if prec + rec else 0.0
        f[str(b + 1)] = _r(fm, 3)
        if fm < GATE_BAR_F:
            failing.append(b + 1)
        for t in ps:
            d = np.abs(on - t)
            if len(d) and d.min() <= tol:
                errs.append(abs(float(t - on[int(np.argmin(d))])) * 1000)
    return {"judged": judged, "failing": failing, "f": f,
            "median_ms": _r(np.median(errs), 1) if errs else None}


def tonal_gate_onsets(x, sr, bass=False):
    """A tonal stem's onsets: (every stem onset, the note onsets by level alone)."""
    every, _ = stem_onsets(x, sr, 30.0, 2000.0) if bass else stem_onsets(x, sr, 80.0, 8000.0)
    notes, _ = note_onsets(x, sr, bass=bass, bright=False)
    return [float(t) for t in every], [float(t) for t in notes]


def bar_ranges(bars):
    """9, 10, 11, 12, 57 -> "9-12, 57"."""
    bars = sorted(set(int(b) for b in bars))
    out = []
    i = 0
    while i < len(bars):
        j = i
        while j + 1 < len(bars) and bars[j + 1] == bars[j] + 1:
            j += 1
        out.append(str(bars[i]) if i == j else "%d-%d" % (bars[i], bars[j]))
        i = j + 1
    return ", ".join(out)


def _placed_drum_times(entry, grid):
    if entry.get("grid_list"):
        return [float(grid.time_of((b - 1) * 16 + s - 1)) + off / 1000.0 for b, s, off, _ in entry["grid_list"]]
    out = []
    for b, row in enumerate(entry.get("bars") or []):
        out.extend(float(grid.time_of(b * 16 + k)) for k, c in enumerate(row) if c != ".")
    return out


def _note_times(notes, grid):
    return [float(grid.time_of(float(n["start_beat"]) * 4)) for n in notes or []]


def alignment_report(recipe, drum_parts, stems, sr, grid):
    """The placement of every part checked against what its audio plays."""
    out = {}
    groups = {}
    for part, e in (recipe.get("drums") or {}).items():
        src = e.get("audio_part", part)
        if part in GATE_SKIP_PARTS or src not in drum_parts:
            continue
        groups.setdefault(src, []).append(part)
    for src, mates in groups.items():
        try:
            x = to_mono(drum_parts[src])
            hits = []
            drum_pattern(x, sr, grid, hits_out=hits)
            placed = sorted(t for p in mates for t in _placed_drum_times(recipe["drums"][p], grid))
            st = [s for _, s in hits]
            strong = _percentile(st, 90) * 10 ** (-ALIGN_STRONG_DB / 20) if st else None
            bars, summary = align_bars(placed, [t for t, _ in hits], st, grid, strong)
            every, must = gate_drum_onsets(x, sr, grid)
            rep = {"summary": summary, "bars": bars,
                   "gate": gate_sections(placed, every, grid, recall_onsets=must),
                   "gate_bars": gate_bars(placed, every, grid, recall_onsets=must)}
            if len(mates) > 1:
                rep["gate_with"] = sorted(mates)
            for p in mates:
                out[p] = rep
        except Exception as e:  # noqa: BLE001 - a failing check leaves its error
            for p in mates:
                out[p] = {"error": _err(e)}
    tonal = []
    if recipe.get("bass") and "bass" in stems:
        tonal.append(("bass", recipe["bass"], True))
    for name, entry in (recipe.get("melodic") or {}).items():
        if name != "vocals" and name in stems:
            tonal.append((name, entry, False))
    for name, entry, is_bass in tonal:
        try:
            x = to_mono(stems[name])
            every, must = tonal_gate_onsets(x, sr, is_bass)
            rep = {"gate": gate_sections(_note_times(entry.get("notes"), grid), every, grid, recall_onsets=must),
                   "gate_bars": gate_bars(_note_times(entry.get("clean_notes") or entry.get("notes"), grid),
                                          every, grid, recall_onsets=must)}
            out[name] = rep
        except Exception as e:  # noqa: BLE001
            out[name] = {"error": _err(e)}
    return out


def _num(v, nd=2):
    f = float(v)
    return ("%d" % f) if f == int(f) else ("%." + str(nd) + "f") % f


def timing_steps(recipe):
    """The tempo map, meter, feel and key-change lines of the build."""
    lines = []
    tmap = (recipe.get("tempo") or {}).get("map")
    if tmap and len(tmap) > 1:
        parts = []
        for s in tmap:
            if s.get("kind") == "ramp":
                parts.append("bar %d ramp %s->%s BPM (%d bars)" % (s["start_bar"], _num(s["bpm"]), _num(s["end_bpm"]),
                                                                   s["bars"]))
            else:
                parts.append("bar %d %s BPM (%d bars)" % (s["start_bar"], _num(s["bpm"], 3), s["bars"]))
        lines.append("Tempo changes (FL tempo automation: the build adds it): " + "; ".join(parts))
    meter = recipe.get("meter")
    if meter and meter.get("time_signature") not in (None, "4/4"):
        lines.append("Meter %s (confidence %s): set FL's time signature by hand (FL's scripting API cannot); "
                     "the notes are on the right beats either way, the recipe's bars are 4 beats long."
                     % (meter["time_signature"], meter.get("confidence")))
    secs = recipe.get("sections") or []
    song_meter = (meter or {}).get("time_signature") or "4/4"
    other = [s for s in secs if s.get("meter") and s["meter"] != song_meter]
    if other:
        lines.append("Sections in another meter: " + "; ".join("bar %d %s" % (s["start_bar"], s["meter"])
                                                             for s in other))
    feel = [s for s in secs if s.get("feel") in ("half-time", "double-time")]
    if feel:
        lines.append("Drum feel (same tempo, the drum pattern per bar already has it): " +
                     "; ".join("bar %d %s %s" % (s["start_bar"], s.get("label", s.get("role", "")), s["feel"])
                               for s in feel))
    tl = (recipe.get("key") or {}).get("timeline") or []
    if len(tl) > 1:
        lines.append("Key changes: " + "; ".join("bar %d %s" % (e["start_bar"], e["key"]) for e in tl) +
                     " (write each section's notes in its own key; fit samples to the key of the bars they play in).")
    return lines


SAMPLE_TYPES = {"hh": "hat", "oh": "hat", "ride": "cymbal", "crash": "cymbal", "toms": "perc"}


def _glide_text(entry):
    g = (entry or {}).get("glide") or {}
    if not isinstance(g, dict) or g.get("error") or not g.get("notes"):
        return ""
    out = ""
    if g.get("glide_share", 0) >= 0.04 and g.get("glide_ms"):
        out += (" Glides: set Serum 2 to Mono and Legato with a portamento time of %s ms (fl_serum_glide); "
                "glided notes overlap the note before." % _num(g["glide_ms"], 0))
    if g.get("drop_share", 0) >= 0.08:
        out += " Pitch drops of %s semitones in %s ms: an envelope on the oscillator pitch." % (
            g.get("drop_st"), g.get("drop_ms"))
    return out


def _loops_text(entry):
    secs = (entry or {}).get("sections") or []
    seen, out = set(), []
    for s in secs:
        key = s.get("pattern") and tuple(s["pattern"][:2])
        if key in seen:
            continue
        seen.add(key)
        kind = "every bar as played" if s.get("as_played") else "%d-bar loop" % s.get("loop_bars", 1)
        out.append("bars %d-%d (%s %s): %s, confidence %s: %s" % (
            s["start_bar"], s["start_bar"] + s["bars"] - 1, s.get("label", ""), s.get("id", ""), kind,
            s.get("confidence"), " | ".join((s.get("pattern") or [])[:2])))
        if len(out) == 4:
            break
    return out


def build_steps(recipe):
    """Numbered plain-text instructions for rebuilding the song with the MCP tools."""
    lines = []
    t = recipe.get("tempo") or {}
    g = recipe.get("grid") or {}
    key = (recipe.get("key") or {}).get("name") or "the detected key"
    lines.append("Set the tempo to %s BPM; the song is in %s. Bar 1 starts at %s s of the original (%s)." % (
        _num(t.get("bpm", 120), 3), key, g.get("offset_seconds", 0), g.get("offset_source", "onsets")))
    lines.extend(timing_steps(recipe))
    for part, e in (recipe.get("drums") or {}).items():
        pats = e.get("patterns") or []
        main = pats[0]["steps"] if pats else "-"
        rh = e.get("reference_hit") or {}
        lines.append("Drums %s: find a %s sample with fl_find_samples and load it with fl_load_sample; main pattern %s, "
                     "bar order %s; typical hit: fundamental %s Hz, pitch drop %s st, decay %s ms, centroid %s Hz, "
                     "click %s dB." % (part, SAMPLE_TYPES.get(part, part), main, (e.get("bar_patterns") or "")[:32],
                                      rh.get("fundamental_hz"), rh.get("pitch_drop_st"), rh.get("decay_ms"),
                                      rh.get("centroid_hz"), rh.get("click_db")))
    gr = recipe.get("groove")
    if gr:
        lines.append("Groove: %s (16th swing %s %%, 8th swing %s %%, triplet hits %s %%); each hit's offset and "
                     "velocity are in drums.<part>.hit_list." % (gr["feel"], gr["swing_16_pct"], gr["swing_8_pct"],
                                                                  gr["triplet_hits_pct"]))
    b = recipe.get("bass")
    if b:
        reg = b.get("register") or {}
        loops = _loops_text(b)
        lines.append("Bass: a Serum 2 bass (fl_add_instrument), register %s-%s; write the clean loops with "
                     "fl_write_notes%s.%s" % (reg.get("lowest"), reg.get("highest"),
                                              (": " + "; ".join(loops)) if loops else "", _glide_text(b)))
    for name, e in (recipe.get("melodic") or {}).items():
        reg = e.get("register") or {}
        vocal = name.startswith("vocal")
        role = (e.get("part") or {}).get("role", "lead")
        what = "a vocal sample or chop" if vocal else "a Serum 2 %s patch (fl_serum_recipe)" % role
        loops = _loops_text(e)
        body = ("loops: " + "; ".join(loops)) if loops else (
            "notes as played (%d), main figure %s" % (len(e.get("notes") or []), (e.get("main_figure") or {}).get("figure")))
        lines.append("%s: %s, register %s-%s, level %s dB; %s.%s" % (
            name, what, reg.get("lowest"), reg.get("highest"), e.get("level_db"), body, _glide_text(e)))
    ch = recipe.get("chords") or []
    if any(c != "-" for c in ch):
        lines.append("Chords per bar: " + " ".join(ch[:16]))
    mix = (recipe.get("spectrum") or {}).get("mix")
    if mix:
        lines.append("Balance: match the mix's band maxima (%s) and tilt %s dB/oct with an equaliser; check with "
                     "fl_mix_check." % (", ".join("%s %s dB" % (k, v["span_max_db"]) for k, v in mix.items()
                                                   if isinstance(v, dict)), mix.get("tilt_db_per_oct")))
    secs = recipe.get("sections") or []
    if secs:
        lines.append("Arrangement: " + "; ".join("bar %d %s %s (%d bars: %s)" % (
            s["start_bar"], s.get("label", s.get("role", "")), s.get("id", ""), s["bars"], ", ".join(s.get("stems", [])))
            for s in secs[:16]))
    lines.append("Afterwards: export the recreation from bar 1 and compare it with the original "
                 "(reference_score.py original.wav recreation.wav recipe.json) to see what still differs.")
    return ["%d. %s" % (i + 1, ln) for i, ln in enumerate(lines)]


# ---------------------------------------------------------------------------
# The recipe
# ---------------------------------------------------------------------------
NOT_MELODIC = ("drums", "bass", "mix", "fx", "vocals_lead", "vocals_backing")
BASS_SOURCE_MIDI = "MIDI transcriber (monophonic), cleaned up against the stem (attacks, f0, harmonics)"
BASS_SOURCE_YIN = "pitch tracking (YIN per 16th)"
BASS_SOURCE_ONSETS = "the stem's note onsets (a clean stem), pitched by the f0 and the MIDI transcriber"


def _plays(bar_db, below=20.0):
    """Bars where a stem plays: above max(its 95th percentile - below, -60)."""
    v = np.asarray(bar_db, dtype=np.float64)
    if not len(v):
        return []
    thr = max(float(np.percentile(v, 95)) - below, -60.0)
    return [bool(a > thr) for a in v]


def melodic_stems(names):
    """Melodic stems in their order: the separator's first, then a pack's own, sorted."""
    first = [n for n in ("other", "piano", "guitar", "vocals") if n in names]
    rest = sorted(n for n in names if n not in first and n not in NOT_MELODIC)
    return first + rest


def _err(e):
    return "%s: %s" % (type(e).__name__, e)


def _duration(mix, sr):
    a = np.abs(mix)
    above = np.nonzero(a > 10 ** (-70 / 20.0))[0]
    n = (int(above[-1]) + 1) if len(above) else len(mix)
    return _r(n / float(sr), 2)


def _sum_stems(stems):
    n = max(len(v) for v in stems.values())
    out = np.zeros(n)
    for v in stems.values():
        out[:len(v)] += v
    return out


def _tempo_stage(rhythm, drum_parts, stems, sr, bpm, beats, duration):
    """Tempo, bar 1 and the tempo map: (tempo dict, first grid, offset source, beat info, tmap)."""
    env, fps = onset_envelope(rhythm, sr)
    kick_src = drum_parts.get("kick", rhythm)
    snare_src = drum_parts.get("snare", rhythm)
    kick_env, _ = onset_envelope(kick_src, sr, fmax=150.0)
    snare_env, _ = onset_envelope(snare_src, sr, fmin=180.0, fmax=2500.0)
    tonal = None
    for name in melodic_stems(list(stems)):
        e, _ = onset_envelope(stems[name], sr, fmax=2000.0)
        tonal = e if tonal is None else tonal[:len(e)] + e[:len(tonal)]
    given = bpm is not None
    if given:
        tempo = {"bpm": float(bpm), "confidence": None, "source": "given"}
    else:
        est, score = estimate_tempo(env, fps)
        est = backbeat_tempo(est, snare_env, fps)
        kt, _ = pick_onsets(kick_env, fps, rel=0.3)
        fitted = fit_tempo(kt, est)
        source = "kick hits (line fit)"
        if fitted is None:
            env3, _ = onset_envelope(rhythm, sr, fmax=3000.0)
            fitted = refine_tempo(env3, fps, est)
            source = "onsets (comb)" if fitted != est else "onsets"
        tempo = {"bpm": float(fitted), "confidence": score, "source": source}
    info, offset, tmap = None, None, None
    b = d = None
    if beats:
        b, d = beats.get("beats") or [], beats.get("downbeats") or []
        new_bpm, offset, info = grid_from_beats(b, d, tempo["bpm"], keep_bpm=given)
        if info.get("tempo_from") == "beats":
            tempo["bpm"] = float(new_bpm)
            tempo["source"] = "beat tracker"
        elif info.get("tempo_agrees") and not given:
            tempo["source"] += ", confirmed by the beat tracker"
    lead = 0.25 * 2048 / sr
    onset_offset = max(0.0, beat_grid(env, fps, tempo["bpm"], kick_env, snare_env, tonal) + lead)
    if info is not None:
        info["onset_offset_seconds"] = _r(onset_offset, 4)
        try:
            tmap = tempo_map(b, d, tempo["bpm"], duration, env, fps)
        except Exception as e:  # noqa: BLE001 - the map is optional
            info["tempo_map_error"] = _err(e)
            tmap = None
    grid, osrc = None, None
    if tmap is not None and tmap["changes"] and not given:
        grid = TempoGrid(tmap["beat_times"], tmap["main_bpm"], duration, tmap["segments"])
        tempo["bpm"] = float(tmap["main_bpm"])
        tempo["source"] = "beat tracker tempo map"
        osrc = "beat tracker tempo map"
    elif tmap is not None and tmap["meter"]["beats_per_bar"] != 4:
        grid = Grid(tempo["bpm"], max(0.0, tmap["offset"]), duration)
        osrc = "beat tracker downbeats (" + tmap["meter"]["time_signature"] + ")"
    elif offset is not None:
        grid = Grid(tempo["bpm"], offset, duration)
        osrc = "beat tracker downbeats"
    else:
        grid = Grid(tempo["bpm"], onset_offset, duration)
        osrc = "onsets (kick/snare/chord changes)"
    return tempo, grid, osrc, info, tmap


def _set_tempo_fields(recipe, grid, source=None):
    recipe["tempo"]["bpm"] = _r(grid.bpm, 3)
    if source:
        recipe["tempo"]["source"] = source
    if isinstance(grid, TempoGrid) and grid.tempo_map:
        recipe["tempo"]["changes"] = len(grid.tempo_map) > 1
        recipe["tempo"]["map"] = grid.tempo_map
    g = grid.as_dict()
    for k in ("offset_source", "alignment", "drums"):
        if k in recipe["grid"]:
            g[k] = recipe["grid"][k]
    recipe["grid"] = g


def _drum_stage(recipe, drum_parts, stems, sr, grid, clean, tmap, given, beat_info):
    entries, hits = separated_drum_hits(drum_parts, stems, sr, grid, clean)
    steady = given
    grid, report, entries, hits = fit_grid_rounds(drum_parts, stems, sr, grid, entries, hits,
                                                  clean=clean, steady=steady)
    source = None
    if report.get("bpm") is not None and report.get("bpm") != report.get("bpm_before"):
        if not given:
            source = "beat tracker tempo map, fitted on the drums' attacks" \
                if isinstance(grid, TempoGrid) and recipe["tempo"]["source"].startswith("beat tracker tempo map") \
                else None
    check = {"grid_ms": grid_offsets_ms(hits, grid)}
    if tmap is not None and not given:
        segs = tmap["segments"]
        if len(segs) == 1 and abs(segs[0]["bpm"] - grid.bpm) > 0.05:
            g2 = Grid(segs[0]["bpm"], max(0.0, tmap["offset"]), grid.duration)
            e2, h2 = separated_drum_hits(drum_parts, stems, sr, g2, clean)
            g2, r2, e2, h2 = fit_grid_rounds(drum_parts, stems, sr, g2, e2, h2, clean=clean)
            c2 = grid_offsets_ms(h2, g2)
            check["tracker_steady_ms"] = c2
            if c2 is not None and (check["grid_ms"] is None or c2 < check["grid_ms"]):
                grid, report, entries, hits = g2, r2, e2, h2
                check["grid_ms"] = c2
                source = "beat tracker tempo, fitted on the drums' attacks"
        live = tmap.get("live_beat_times")
        if live is not None and len(live) > 8:
            g3 = TempoGrid(live, tmap["main_bpm"], grid.duration, bar_tempos(live))
            _regrid(e3 := {k: dict(v) for k, v in entries.items()}, hits, g3)
            c3 = grid_offsets_ms(hits, g3)
            check["tracker_live_ms"] = c3
            cur = check["grid_ms"]
            if c3 is not None and cur is not None and cur >= LIVE_MIN_MS and c3 <= LIVE_CLOSER * cur:
                grid, entries = g3, e3
                report = dict(report, live=True)
                check["grid_ms"] = c3
                source = "beat tracker beats (a live tempo), fitted on the drums' attacks"
    if beat_info is not None:
        beat_info["grid_check"] = check
    recipe["drums"] = entries
    recipe["grid"]["alignment"] = report
    _set_tempo_fields(recipe, grid, source)
    splits = split_drum_classes(recipe, drum_parts, hits, sr, grid)
    if splits:
        recipe["drum_split"] = splits
    levels = {}
    for p, e in recipe["drums"].items():
        x = drum_parts.get(e.get("audio_part", p))
        levels[p] = _r(hit_level(x, sr, hits.get(p, [])), 1) if x is not None else -120.0
        e["hit_db"] = levels[p]
    recipe["drum_hits"] = {p: {"hits": len(hits.get(p, [])), "hit_db": levels[p]} for p in recipe["drums"]}
    top = max(levels.values()) if levels else -120.0
    quiet = [p for p in recipe["drums"] if levels[p] < top - QUIET_DB or len(hits.get(p, [])) < MIN_PART_HITS]
    recipe["drums_source"] = "drum separator"
    return grid, hits, quiet


def _band_drums(recipe, x, sr, grid, from_mix):
    hits = {}
    for p, (lo, hi) in DRUM_BANDS.items():
        h = []
        recipe["drums"][p] = drum_pattern(x, sr, grid, lo, hi, hits_out=h)
        hits[p] = h
    lv = {p: e["level_db"] for p, e in recipe["drums"].items()}
    top = max(lv.values())
    quiet = [p for p in recipe["drums"] if lv[p] < top - QUIET_DB]
    recipe["drums_source"] = "band split of the " + ("mix" if from_mix else "drum stem")
    return hits, quiet


def _tonal_sections(entry, notes, feat, grid, secs, key, chords, mono, plays, as_played, bar_db):
    clean = clean_part(notes, feat, secs, grid, key, chords, mono, plays, as_played)
    section_glides(clean, notes)
    entry["sections"] = clean
    entry["clean_notes"] = expand_sections(clean, _plays(bar_db, 30.0) if bar_db else None)


def _bass_entry(x, sr, grid, raw, clean_stem, key_name, secs=(), key=None, chords=None, bar_db=None):
    stats = {}
    if raw:
        try:
            flagged, glide = part_glides(x, sr, raw, "bass", track := {})
        except Exception as e:  # noqa: BLE001 - glides are optional
            flagged, glide, track = [dict(n) for n in raw], {"error": _err(e)}, None
        plain = [n for n in flagged if not n.get("passing")]
        lo, hi, br = BASS_ATTACK_BAND
        att = stem_attacks(x, sr, lo, hi, br)
        att = dip_attacks(x, sr, att)
        notes = quantize_notes(plain, grid, True, real_attacks(att), None, (x, sr))
        grid_glides(notes, plain, grid)
        notes, pc = check_bass_pitch(notes, x, sr, grid)
        notes, pc["drop_attacks"] = absorb_drop_attacks(notes)
        tuning = f0_tuning(plain, track) if track else 0.0
        notes = clean_against_stem(notes, x, sr, grid, att, track or None, True, BASS_F0_RANGE, tuning,
                                   None, stats)
        on = onset_bass_notes(plain, x, sr, grid, track or None, tuning, stats=stats)
        if on:
            notes = on
        source = BASS_SOURCE_MIDI
        if clean_stem:
            first = onset_first_notes(plain, x, sr, grid, True, track or None, tuning, (23, 64), bass=True)
            choice = onset_first_choice(first, notes, x, sr, grid, bass=True)
            pc["onset_first"] = choice
            if choice["onset_first"]:
                notes, source = first, BASS_SOURCE_ONSETS
    else:
        notes, pc, glide = steps_to_notes(bass_steps(x, sr, grid)), None, None
        source = BASS_SOURCE_YIN
    entry = {"source": source, "notes": notes, "register": register(notes), "pitch_check": pc,
             "bars": bar_lines(notes, grid.bars), "cleanup": stats, "glide": glide}
    if secs:
        feat = step_features(x, sr, grid, 30.0, 400.0, 8192)
        _tonal_sections(entry, notes, feat, grid, secs, key, chords, True, _plays(bar_db) if bar_db else None,
                        bool(raw), bar_db)
    return entry


def _melodic_entry(name, x, sr, grid, raw, others, clean_stem, level, secs=(), key=None, chords=None,
                   bar_db=None):
    stats = {}
    source = "MIDI transcriber"
    if name == "vocals":
        notes = quantize_notes(raw, grid, False)
        glide = None
    else:
        try:
            flagged, glide = part_glides(x, sr, raw, name, track := {})
        except Exception as e:  # noqa: BLE001 - glides are optional
            flagged, glide, track = [dict(n) for n in raw], {"error": _err(e)}, None
        plain = [n for n in flagged if not n.get("passing")]
        lo, hi, br = MELODIC_ATTACK_BAND
        att = dip_attacks(x, sr, stem_attacks(x, sr, lo, hi, br))
        on = onset_melodic_notes(plain, x, sr, grid, stats)
        notes = clean_against_stem(on, x, sr, grid, att, track or None, False, None,
                                   f0_tuning(plain, track) if track else 0.0, others, stats)
        grid_glides(notes, plain, grid)
        source += ", cleaned up against the stem"
        if clean_stem:
            first = onset_first_notes(plain, x, sr, grid, False, track or None)
            if onset_first_choice(first, notes, x, sr, grid)["onset_first"]:
                notes, source = first, "MIDI transcriber, onset first on the clean stem"
    part = melodic_role(notes)
    role = name_role(name) if clean_stem else None
    feat = step_features(x, sr, grid) if secs else None
    if role:
        part["midi_role"], part["role"], part["role_from"] = part["role"], role, "name"
    elif feat is not None:
        active = [b for b, p in enumerate(_plays(bar_db) if bar_db else []) if p]
        ar = audio_role(feat, active)
        part["role_from"] = "audio"
        if ar["sustained"] and part["role"] != "pad":
            part["midi_role"], part["role"] = part["role"], "pad"
        elif part["role"] == "pad" and ar["dip_db"] > 12:
            part["midi_role"], part["role"] = "pad", ("stab" if part["chordal"] >= 0.4 else "riff")
        else:
            part["role_from"] = "midi_role"
    entry = {"source": source, "notes": notes, "register": register(notes), "level_db": level,
             "part": part, "main_figure": main_figure(notes, grid.bars), "cleanup": stats, "glide": glide}
    if feat is not None:
        _tonal_sections(entry, notes, feat, grid, secs, key, chords, False,
                        _plays(bar_db) if bar_db else None, name != "vocals", bar_db)
    return entry


def tonal_parts(recipe, stems, sr, grid, secs, transcriptions, quiet_stems, stem_level, plays, clean_stems):
    """The recipe's "bass" and "melodic" entries from the transcriptions and the
    stems (plays: each stem's bar levels in dB)."""
    key = (recipe["key"]["tonic"], recipe["key"]["mode"]) if recipe["key"]["tonic"] else None
    if "bass" in stems and "bass" not in quiet_stems:
        recipe["bass"] = _bass_entry(stems["bass"], sr, grid, transcriptions.get("bass") or [],
                                     "bass" in clean_stems, recipe["key"]["name"], secs, key, recipe["chords"],
                                     plays.get("bass"))
    tonal_names = [n for n in melodic_stems(list(stems)) if n not in quiet_stems]
    for n in tonal_names:
        raw = transcriptions.get(n)
        if not raw:
            continue
        others = [stems[o] for o in tonal_names + (["bass"] if "bass" in stems else []) if o != n]
        recipe["melodic"][n] = _melodic_entry(n, stems[n], sr, grid, raw, others, n in clean_stems,
                                              stem_level[n], secs, key, recipe["chords"], plays.get(n))


def analyse(stems, sr, mix=None, drum_parts=None, transcriptions=None, bpm=None, beats=None,
            hits_out=None, clean=None):
    """The recipe of a reference song from its separated stems."""
    clean = set(clean or ())
    stems = {k: to_mono(v) for k, v in (stems or {}).items() if v is not None}
    if not stems:
        raise ValueError("the analysis needs at least one stem")
    if not sr or sr <= 0:
        raise ValueError("the sample rate must be positive")
    drum_parts = {k: to_mono(v) for k, v in (drum_parts or {}).items() if v is not None}
    transcriptions = transcriptions or {}
    mix = to_mono(mix) if mix is not None else _sum_stems(stems)
    duration = _duration(mix, sr)
    rhythm = stems.get("drums", mix)
    tempo, grid, osrc, beat_info, tmap = _tempo_stage(rhythm, drum_parts, stems, sr, bpm, beats, duration)
    harmonic_names = [n for n in stems if n not in ("drums", "mix")]
    harmonic = _sum_stems({n: stems[n] for n in harmonic_names}) if harmonic_names else mix
    ch = chroma(harmonic, sr)
    tonic, mode, conf = detect_key(ch.sum(axis=0) if len(ch) else np.zeros(12))
    recipe = {"format": RECIPE_FORMAT, "schema": RECIPE_SCHEMA, "duration_seconds": duration,
              "tempo": tempo, "grid": dict(grid.as_dict(), offset_source=osrc),
              "key": {"tonic": tonic, "mode": mode, "name": (tonic + " " + mode) if tonic else None,
                      "confidence": conf},
              "stems": sorted(stems), "drums": {}, "bass": None, "melodic": {}, "spectrum": {}}
    if beat_info is not None:
        recipe["beats"] = beat_info
    if tmap is not None:
        recipe["meter"] = dict(tmap["meter"], source="beat tracker downbeats")
    _set_tempo_fields(recipe, grid)
    # drums
    if drum_parts:
        if tmap is not None:
            try:
                kick_snare = []
                for p in ("kick", "snare"):
                    if p in drum_parts:
                        h = []
                        drum_pattern(drum_parts[p], sr, grid, hits_out=h)
                        kick_snare.extend(t for t, _ in h)
                anchor_beats(tmap, kick_snare)
            except Exception as e:  # noqa: BLE001 - anchoring is optional
                beat_info["anchor_error"] = _err(e)
        grid, hits, quiet = _drum_stage(recipe, drum_parts, stems, sr, grid, clean, tmap,
                                        bpm is not None, beat_info)
        drum_audio = dict(drum_parts)
    else:
        from_mix = "drums" not in stems
        hits, quiet = _band_drums(recipe, rhythm, sr, grid, from_mix)
        drum_audio = {p: rhythm for p in recipe["drums"]}
    for p in list(recipe["drums"]):
        if p in quiet or not recipe["drums"][p]["hits"]:
            del recipe["drums"][p]
    # chords, levels
    recipe["chords"] = chords_per_bar(ch, 4096.0 / sr, grid)
    stem_level = {n: (playing_level_db(v, sr) if n in clean else db(_rms(v))) for n, v in stems.items()}
    top = max(stem_level.values())
    quiet_stems = sorted(n for n, v in stem_level.items() if v < top - QUIET_DB)
    recipe["quiet"] = sorted(quiet, key=lambda p: DRUM_PARTS.index(p) if p in DRUM_PARTS else 99) + quiet_stems
    recipe["stem_level_db"] = {n: _r(v, 1) for n, v in sorted(stem_level.items())}
    # spectra
    if "mix" not in stems:
        f, lv = span_spectrum(mix, sr)
        recipe["spectrum"]["mix"] = band_levels(f, lv)
    for n in sorted(stems):
        f, lv = span_spectrum(stems[n], sr)
        recipe["spectrum"][n] = band_levels(f, lv)
    mix_db = bar_levels(mix, sr, grid)
    stem_db = {n: bar_levels(v, sr, grid) for n, v in sorted(stems.items()) if n != "mix"}
    recipe["energy"] = {"bar_db": mix_db, "stem_bar_db": stem_db}
    if "vocals" in stems and "vocals" not in quiet_stems:
        try:
            recipe["vocal_words"] = vocal_words(stems["vocals"], sr, grid)
        except Exception:  # noqa: BLE001 - an error leaves the words out
            pass
    loud_stems = {n: v for n, v in stem_db.items() if n not in quiet_stems}
    lm, lfps = log_mel(mix, sr)
    feats = bar_features(per_bar(ch, sr / 4096.0, grid), per_bar(mfcc(lm, 13), lfps, grid),
                         _activity(loud_stems), mix_db)
    secs = find_sections(mix_db, loud_stems, feats, bool(drum_parts) or "drums" in stems)
    # drum placement, sounds, groove
    swing = song_swing(hits, grid)
    fine = bool(clean)
    placed = place_drums(recipe, hits, grid, drum_audio, sr, secs, swing, clean, fine)
    for p, e in recipe["drums"].items():
        x = drum_audio.get(e.get("audio_part", p))
        ph = [(t, s) for t, s, _ in placed.get(p, [])]
        if x is not None and ph:
            rh = reference_hit(x, sr, ph, p, grid)
            if rh:
                e["reference_hit"] = rh["features"]
                e["step_velocity"] = rh["step_velocity"]
        if hits_out is not None:
            hits_out[p] = ph
    if placed:
        recipe["groove"] = drum_timing(recipe, placed, grid)
        kinds = "16th grid" + (" with the song's swing" if swing else "") + \
            ", triplet / 32nd rolls on their own grid"
        recipe["grid"]["drums"] = kinds
    try:
        cbars = per_bar(ch, sr / 4096.0, grid)
        tl = key_timeline(cbars, (recipe["key"]["tonic"], recipe["key"]["mode"]) if recipe["key"]["tonic"] else None)
        if tl:
            recipe["key"]["timeline"] = tl
            recipe["key"]["changes"] = len(tl) > 1
    except Exception as e:  # noqa: BLE001 - the timeline is optional
        recipe["key"]["timeline_error"] = _err(e)
        tl = []
    snare_rows = recipe["drums"].get("snare", {}).get("bars") or []
    for s in secs:
        mid = s["start_bar"] - 1 + s["bars"] // 2
        s["key"] = key_at(tl, mid + 1) or recipe["key"]["name"]
        feel = section_feel(snare_rows, s["start_bar"], s["bars"]) if snare_rows else None
        if feel:
            s["feel"] = feel
        s["_t0"], s["_t1"] = float(grid.bar_time(s["start_bar"] - 1)), float(grid.bar_time(s["start_bar"] - 1 + s["bars"]))
    if tmap is not None:
        section_meters(secs, tmap)
    for s in secs:
        s.pop("_t0", None)
        s.pop("_t1", None)
    recipe["sections"] = secs
    # FX and the notes they caused
    try:
        fx = detect_fx({n: v for n, v in stems.items() if n not in quiet_stems}, sr, grid, secs)
    except Exception:  # noqa: BLE001 - any error in the detection gives no FX
        fx = []
    recipe["fx"] = fx
    removed = {}
    transcriptions = dict(transcriptions)
    for n in melodic_stems(list(stems)):
        if fx and transcriptions.get(n):
            kept, gone = drop_fx_notes(transcriptions[n], fx, stems[n], sr, grid, n)
            if gone:
                transcriptions[n] = kept
                removed[n] = len(gone)
    recipe["fx_notes_removed"] = removed
    tonal_parts(recipe, stems, sr, grid, secs, transcriptions, quiet_stems, recipe["stem_level_db"], stem_db,
                clean)
    if clean:
        recipe["clean_stems"] = sorted(clean)
    tonal = {n: stems[n] for n in stems if n not in quiet_stems and n not in PUMP_PARTS_SKIP}
    kicks = [t for t, s in hits.get("kick", []) if s >= 0.5]
    try:
        recipe["pump"] = pump_analysis(tonal, sr, kicks, grid, secs)
    except Exception as e:  # noqa: BLE001 - optional measurement
        recipe["pump_error"] = _err(e)
    try:
        playing = {n: _plays(stem_db.get(n, [])) for n in tonal}
        recipe["automation"] = automation_analysis(tonal, sr, grid, secs, playing)
    except Exception as e:  # noqa: BLE001
        recipe["automation_error"] = _err(e)
    try:
        part_db = {n: v for n, v in stem_db.items()}
        for p in recipe["drums"]:
            src = recipe["drums"][p].get("audio_part", p)
            if src in drum_parts:
                part_db[p] = bar_levels(drum_parts[src], sr, grid)
        recipe["mix_sections"] = section_mix(part_db, mix_db, secs, band_bar_levels(mix, sr, grid))
    except Exception as e:  # noqa: BLE001
        recipe["mix_sections_error"] = _err(e)
    try:
        recipe["alignment"] = alignment_report(recipe, drum_parts, stems, sr, grid)
    except Exception as e:  # noqa: BLE001 - the check is optional
        recipe["alignment"] = {"error": _err(e)}
    recipe["build"] = build_steps(recipe)
    line = fx_text(recipe["fx"])
    if line:
        last = recipe["build"].pop()
        recipe["build"].append("%d. %s" % (len(recipe["build"]) + 1, line))
        recipe["build"].append("%d. %s" % (len(recipe["build"]) + 1, last.split(". ", 1)[1]))
    return _jsonable(recipe)


def _jsonable(v):
    """Plain JSON values (numpy scalars and arrays converted)."""
    if isinstance(v, dict):
        return {str(k): _jsonable(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_jsonable(x) for x in v]
    if isinstance(v, np.ndarray):
        return [_jsonable(x) for x in v.tolist()]
    if isinstance(v, (np.bool_,)):
        return bool(v)
    if isinstance(v, np.integer):
        return int(v)
    if isinstance(v, (float, np.floating)):
        f = float(v)
        return f if math.isfinite(f) else None
    return v
