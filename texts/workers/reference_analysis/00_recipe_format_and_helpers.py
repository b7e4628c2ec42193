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


