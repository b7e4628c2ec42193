"""How close a recreation sounds to the original song, and how alike two sounds are.

The score puts both songs on the recipe's grid, matches the recreation's
loudness and compares them bar by bar and per section (harmony, bass notes,
drum hits, timbre, the long-term spectrum, loudness and crest factor).  Sound
similarity rates two sounds 0-100 % whatever notes they play and however loud.

Run as a command: reference_score.py original.wav recreation.wav recipe.json
"""

import json
import math
import sys
from types import SimpleNamespace

import numpy as np

import reference_analysis as ra

METRIC_VERSION = 2
SOUND_FEATURES_VERSION = 1

ONSET_BANDS = {"kick": (30.0, 150.0), "snare": (180.0, 2500.0), "hat": (7000.0, 16000.0)}
RHYTHM_WEIGHTS = {"kick": 0.4, "snare": 0.35, "hat": 0.25}
EQ_REGIONS = (
    ("sub", 20.0, 60.0),
    ("bass", 60.0, 250.0),
    ("low mids", 250.0, 500.0),
    ("mids", 500.0, 2000.0),
    ("upper mids", 2000.0, 5000.0),
    ("presence", 5000.0, 10000.0),
    ("air", 10000.0, 20000.0),
)
LOUDNESS_PEAK_DB = -0.1
HARMONY_BAND = (110.0, 2000.0)
BASS_BAND = (30.0, 250.0)
PITCH_ACTIVE_DB = 30.0
COMPONENT_WEIGHTS = {"harmony": 0.2, "bass": 0.15, "rhythm": 0.2, "timbre": 0.2,
                     "balance": 0.15, "loudness": 0.1}

SOUND_WEIGHTS = {"spectrum": 0.35, "harmonics": 0.3, "envelope": 0.2, "movement": 0.15}
SOUND_SCALES = {"spectrum": 6.0, "harmonics": 7.0, "envelope": 6.0, "movement": 3.0}
SOUND_NOTE_SECONDS = 4.0
SOUND_FLOOR_DB = 60.0
SOUND_HARMONICS = 20
SOUND_LIFTER = 16
SOUND_ATTACK_FRAMES = 30

USAGE = "usage: reference_score.py original.wav recreation.wav recipe.json"

_ENV_HOP = 256
_ENV_FFT = 1024
_MEL_SIZES = (512, 2048, 8192)
_MEL_BANDS = 64
_MEL_FLOOR_DB = 45.0
_EQ_RANGE = (40.0, 16000.0)
_TINY = 1e-20


# ---------------------------------------------------------------- basics

def _db_power(p, floor=-120.0):
    return float(max(floor, 10.0 * math.log10(p))) if p > 0 else floor


def spectrogram(x, n_fft, hop):
    """|STFT| as (frames, bins), frames centred on i x hop."""
    return ra.stft_mag(np.asarray(x, np.float32), n_fft, hop)


def channels_of(audio):
    """Audio as (channels, frames) floats."""
    a = np.asarray(audio, dtype=np.float64)
    if a.ndim == 1:
        return a[None, :]
    if a.shape[0] <= 8 and a.shape[0] < a.shape[1]:
        return a
    return a.T


def mono(audio):
    return channels_of(audio).mean(axis=0)


def resample(x, rate, target):
    """Linear resampling of (channels, frames) or a mono array."""
    if rate == target:
        return x
    a = np.asarray(x, dtype=np.float64)
    n = a.shape[-1]
    m = max(1, int(round(n * float(target) / rate)))
    pos = np.arange(m) * (float(rate) / target)
    src = np.arange(n)
    if a.ndim == 1:
        return np.interp(pos, src, a)
    return np.stack([np.interp(pos, src, c) for c in a])


def _read_path(path):
    import soundfile
    data, rate = soundfile.read(path, dtype="float64", always_2d=True)
    return data.T, int(rate)


def _audio_of(value):
    if isinstance(value, (str, bytes)) or hasattr(value, "__fspath__"):
        return _read_path(value)
    audio, rate = value
    return channels_of(audio), int(rate)


def _recipe_of(recipe):
    if isinstance(recipe, dict):
        return recipe
    with open(recipe, "r", encoding="utf-8") as f:
        return json.load(f)


# ---------------------------------------------------------------- loudness

def _biquad_power(b, a, freqs, rate):
    z = np.exp(-2j * np.pi * np.asarray(freqs) / rate)
    num = b[0] + b[1] * z + b[2] * z * z
    den = a[0] + a[1] * z + a[2] * z * z
    return np.abs(num / den) ** 2


def k_weighting_power(freqs, rate):
    """BS.1770's pre-filter and high pass, designed at this rate, as power gains."""
    f0, gain, q = 1681.974450955533, 3.999843853973347, 0.7071752369554196
    k = math.tan(math.pi * f0 / rate)
    vh = 10.0 ** (gain / 20.0)
    vb = vh ** 0.4996667741545416
    a0 = 1.0 + k / q + k * k
    shelf_b = ((vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0)
    shelf_a = (1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0)
    f0, q = 38.13547087602444, 0.5003270373238773
    k = math.tan(math.pi * f0 / rate)
    a0 = 1.0 + k / q + k * k
    hp_b = (1.0, -2.0, 1.0)
    hp_a = (1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0)
    return _biquad_power(shelf_b, shelf_a, freqs, rate) * _biquad_power(hp_b, hp_a, freqs, rate)


def _block_powers(chans, rate):
    block = int(round(0.4 * rate))
    hop = int(round(0.1 * rate))
    n = chans.shape[1]
    if n < block:
        return np.zeros(0)
    count = 1 + (n - block) // hop
    weights = k_weighting_power(np.fft.rfftfreq(block, 1.0 / rate), rate)
    weights[1:-1 if block % 2 == 0 else None] *= 2.0
    total = np.zeros(count)
    starts = np.arange(count) * hop
    for c in chans:
        for s in range(0, count, 128):
            idx = starts[s:s + 128, None] + np.arange(block)[None, :]
            spectrum = np.fft.rfft(c[idx], axis=1)
            total[s:s + 128] += (np.abs(spectrum) ** 2 * weights).sum(axis=1) / (block * block)
    return total


def lufs(audio, rate):
    """Integrated loudness (BS.1770 with the absolute and relative gates); -120 for silence."""
    blocks = _block_powers(channels_of(audio), rate)
    loud = -0.691 + 10.0 * np.log10(np.maximum(blocks, _TINY))
    kept = blocks[loud > -70.0]
    if kept.size == 0:
        return -120.0
    rel = -0.691 + 10.0 * math.log10(kept.mean()) - 10.0
    kept = blocks[(loud > -70.0) & (loud > rel)]
    if kept.size == 0:
        return -120.0
    return float(-0.691 + 10.0 * math.log10(kept.mean()))


def peak_safe_lufs(value, peak_db, ceiling=LOUDNESS_PEAK_DB):
    return value - max(0.0, peak_db - ceiling)


def peak_db(audio):
    a = np.abs(np.asarray(audio, dtype=np.float64))
    return _db_power(float(a.max()) ** 2) if a.size else -120.0


def rms_db(audio):
    a = np.asarray(audio, dtype=np.float64)
    return _db_power(float(np.mean(a * a))) if a.size else -120.0


def crest_db(audio):
    a = np.asarray(audio, dtype=np.float64)
    if a.size == 0 or not np.any(a):
        return 0.0
    return peak_db(a) - rms_db(a)


# ---------------------------------------------------------------- spectra

def third_octave_centres():
    return np.array([1000.0 * 2.0 ** (k / 3.0) for k in range(-16, 13)])


def third_octave(audio, rate, n_fft=8192):
    """Long-term third-octave levels (dB) of the mono signal, 25 Hz to 16 kHz."""
    x = mono(audio) if np.asarray(audio).ndim > 1 else np.asarray(audio, np.float64)
    centres = third_octave_centres()
    if len(x) < n_fft:
        x = np.pad(x, (0, n_fft - len(x)))
    hop = n_fft // 2
    win = np.hanning(n_fft)
    count = 1 + (len(x) - n_fft) // hop
    power = np.zeros(n_fft // 2 + 1)
    for s in range(0, count, 256):
        idx = (np.arange(s, min(count, s + 256)) * hop)[:, None] + np.arange(n_fft)[None, :]
        power += (np.abs(np.fft.rfft(x[idx] * win, axis=1)) ** 2).sum(axis=0)
    power /= max(1, count) * (win.sum() / 2.0) ** 2
    return centres, _band_levels(power, np.fft.rfftfreq(n_fft, 1.0 / rate), centres)


def _band_levels(power, freqs, centres):
    out = np.empty(len(centres))
    for i, c in enumerate(centres):
        sel = (freqs >= c * 2 ** (-1 / 6)) & (freqs < c * 2 ** (1 / 6))
        p = power[sel].sum() if sel.any() else power[int(np.argmin(np.abs(freqs - c)))]
        out[i] = _db_power(float(p), -200.0)
    return out


def eq_diff(centres, orig_db, rec_db):
    return [{"hz": round(float(c), 1), "diff_db": round(float(r - o), 1)}
            for c, o, r in zip(centres, orig_db, rec_db)]


def _in_eq_range(hz):
    return _EQ_RANGE[0] <= hz <= _EQ_RANGE[1]


def curve_rms(curve):
    vals = [p["diff_db"] for p in curve if p["diff_db"] is not None and _in_eq_range(p["hz"])]
    return float(np.sqrt(np.mean(np.square(vals)))) if vals else 0.0


def region_means(curve):
    """Mean curve difference per EQ region (None where the curve has nothing)."""
    out = {}
    for name, lo, hi in EQ_REGIONS:
        vals = [p["diff_db"] for p in curve if lo <= p["hz"] < hi and p["diff_db"] is not None]
        out[name] = round(float(np.mean(vals)), 1) if vals else None
    return out


# ---------------------------------------------------------------- onsets and alignment

def _envelope(x, rate, hop=_ENV_HOP, n_fft=_ENV_FFT, fmin=0.0, fmax=None):
    fmax = rate / 2.0 if fmax is None else fmax
    env, fps = ra.onset_envelope(np.asarray(x, np.float64), rate, hop=hop, n_fft=n_fft, fmin=fmin, fmax=fmax)
    return np.asarray(env, np.float64), float(fps)


def _lag_scores(a, b, max_lag):
    """Normalised correlation of b shifted later by each lag in -max_lag..max_lag frames."""
    a = (a - a.mean()) / (a.std() + _TINY)
    b = (b - b.mean()) / (b.std() + _TINY)
    lags = np.arange(-max_lag, max_lag + 1)
    out = np.zeros(len(lags))
    for i, lag in enumerate(lags):
        if lag >= 0:
            x, y = a[:len(a) - lag] if lag else a, b[lag:]
        else:
            x, y = a[-lag:], b[:len(b) + lag]
        n = min(len(x), len(y))
        out[i] = float(np.dot(x[:n], y[:n]) / n) if n > 0 else 0.0
    return lags, out


def _parabola(y0, y1, y2):
    den = y0 - 2.0 * y1 + y2
    return 0.0 if den == 0 else max(-0.5, min(0.5, 0.5 * (y0 - y2) / den))


def _frame_smoothed(env, sigma=1.0):
    """The envelope blurred over about a frame: an onset that falls between two
    frames then correlates as well as one that falls on a frame, so a lag off
    the frame grid does not lose to the frame-exact lag a repeat away."""
    t = np.arange(-3 * int(np.ceil(sigma)), 3 * int(np.ceil(sigma)) + 1)
    kernel = np.exp(-0.5 * (t / sigma) ** 2)
    return np.convolve(env, kernel / kernel.sum(), mode="same")


def coarse_lag(orig, rec, rate, bar_s):
    """Lag of the recreation against the original in seconds (positive: late)."""
    n = int(60 * rate)
    eo, fps = _envelope(orig[:n], rate)
    er, _ = _envelope(rec[:n], rate)
    eo, er = _frame_smoothed(eo), _frame_smoothed(er)
    max_s = min(1.0, bar_s / 2.0)
    max_lag = max(1, int(round(max_s * fps)))
    lags, corr = _lag_scores(eo, er, max_lag)
    weighted = corr * (1.0 - 0.05 * np.abs(lags) / max_lag)
    best = weighted.max()
    ties = np.where(weighted >= best - 1e-12)[0]
    pick = ties[np.argmin(np.abs(lags[ties]))]
    return float(lags[pick]) / fps


def fine_lag(orig, rec, rate, coarse_s):
    """The coarse lag refined to about a sample on 32-sample envelopes."""
    n = int(30 * rate)
    hop = 32
    eo, fps = _envelope(orig[:n], rate, hop=hop)
    er, _ = _envelope(rec[:n], rate, hop=hop)
    centre = int(round(coarse_s * fps))
    span = int(round(0.012 * fps))
    lags, corr = _lag_scores(eo, er, abs(centre) + span + 1)
    sel = np.where(np.abs(lags - centre) <= span)[0]
    i = sel[int(np.argmax(corr[sel]))]
    off = _parabola(corr[i - 1], corr[i], corr[i + 1]) if 0 < i < len(corr) - 1 else 0.0
    return (lags[i] + off) / fps


def f_measure(ref_times, est_times, tol=0.05):
    """Onset F-measure with greedy one-to-one matching within tol seconds."""
    ref = np.sort(np.asarray(ref_times, float))
    est = np.sort(np.asarray(est_times, float))
    if len(ref) == 0 and len(est) == 0:
        return 1.0
    if len(ref) == 0 or len(est) == 0:
        return 0.0
    pairs = []
    for i, t in enumerate(ref):
        lo, hi = np.searchsorted(est, [t - tol, t + tol + 1e-12])
        for j in range(lo, hi):
            d = abs(est[j] - t)
            if d <= tol:
                pairs.append((d, i, j))
    pairs.sort()
    used_r, used_e, hits = set(), set(), 0
    for _, i, j in pairs:
        if i not in used_r and j not in used_e:
            used_r.add(i)
            used_e.add(j)
            hits += 1
    p = hits / len(est)
    r = hits / len(ref)
    return 0.0 if hits == 0 else 2 * p * r / (p + r)


# ---------------------------------------------------------------- bar grid

def bar_edges(recipe_grid, bars, offset=None):
    """Bar start times (bars + 1) relative to the song's bar 1."""
    times = recipe_grid.get("bar_times")
    if times and len(times) > bars:
        t = np.asarray(times[:bars + 1], float)
        return t - t[0]
    return np.arange(bars + 1) * float(recipe_grid["bar_seconds"])


def _bar_grid(edges):
    """Bar starts in the shape the analysis library's per-bar helpers read."""
    return SimpleNamespace(bars=len(edges) - 1, bar_time=lambda b: float(edges[b]))


def _per_bar(frames, times, edges):
    """The analysis library's per-bar means of frames taken every times[1] - times[0] seconds."""
    fps = 1.0 / (times[1] - times[0]) if len(times) > 1 else 1.0
    return ra.per_bar(frames, fps, _bar_grid(edges))


def bar_levels(x, rate, edges):
    out = []
    for b in range(len(edges) - 1):
        seg = x[int(edges[b] * rate):int(edges[b + 1] * rate)]
        out.append(rms_db(seg) if seg.size else -120.0)
    return np.array(out)


# ---------------------------------------------------------------- harmony and bass

def harmonic_power(x, rate, n_fft=8192, hop=2048, fmax=2200.0):
    """Power of the sustained part: (power frames x bins, bin freqs, frame times)."""
    from scipy.ndimage import median_filter
    mag = spectrogram(x, n_fft, hop).astype(np.float64)
    freqs = np.fft.rfftfreq(n_fft, 1.0 / rate)
    keep = freqs <= fmax
    mag = mag[:, keep]
    h = median_filter(mag, size=(9, 1), mode="nearest")
    p = median_filter(mag, size=(1, 9), mode="nearest")
    mask = h * h / np.maximum(h * h + p * p, _TINY)
    times = np.arange(mag.shape[0]) * hop / float(rate)
    return (mag * mask) ** 2, freqs[keep], times


def pitch_classes(freqs):
    f = np.maximum(np.asarray(freqs, float), 1e-6)
    return (np.round(12.0 * np.log2(f / 440.0)).astype(int) + 9) % 12


def remove_bass_series(power, freqs):
    """Frame by frame, the bass note's harmonic series (harmonics 1-10) taken out."""
    out = power.copy()
    bins = np.where((freqs >= BASS_BAND[0]) & (freqs <= BASS_BAND[1]))[0]
    if bins.size == 0:
        return out
    df = freqs[1] - freqs[0]
    for i in range(power.shape[0]):
        seg = power[i, bins]
        if seg.max() <= _TINY:
            continue
        k = int(np.argmax(seg))
        j = bins[k]
        off = _parabola(power[i, j - 1], power[i, j], power[i, j + 1]) if 0 < j < len(freqs) - 1 else 0.0
        f0 = (j + off) * df
        if f0 <= 0:
            continue
        for h in range(1, 11):
            width = max(1.5 * df, min(0.025 * h * f0, 0.4 * f0))
            out[i, np.abs(freqs - h * f0) <= width] = 0.0
    return out


def bar_profiles(power, freqs, times, edges, band):
    """Per bar the 12 pitch-class powers in the band and the band's level in dB."""
    sel = (freqs >= band[0]) & (freqs <= band[1])
    pcs = pitch_classes(freqs[sel])
    onehot = np.zeros((sel.sum(), 12))
    onehot[np.arange(sel.sum()), pcs] = 1.0
    frames = power[:, sel] @ onehot
    profiles = _per_bar(frames, times, edges)
    levels = np.array([_db_power(float(p.sum()), -200.0) for p in profiles])
    return profiles, levels


def _profile_corr(a, b):
    ca = np.log10(1.0 + 100.0 * a / max(a.max(), _TINY))
    cb = np.log10(1.0 + 100.0 * b / max(b.max(), _TINY))
    ca = ca - ca.mean()
    cb = cb - cb.mean()
    na, nb = np.linalg.norm(ca), np.linalg.norm(cb)
    if na == 0 or nb == 0:
        return 1.0 if na == nb else 0.0
    return max(0.0, float(np.dot(ca, cb) / (na * nb)))


def pitch_match(orig_prof, rec_prof, orig_db, rec_db, active_db=PITCH_ACTIVE_DB):
    """Per bar: None where neither plays, 0 where one plays, else the profile match."""
    top = float(np.max(orig_db)) if len(orig_db) else -200.0
    out = []
    for o, r, od, rd in zip(orig_prof, rec_prof, orig_db, rec_db):
        o_on, r_on = od >= top - active_db, rd >= top - active_db
        if not o_on and not r_on:
            out.append(None)
        elif o_on != r_on:
            out.append(0.0)
        else:
            out.append(round(_profile_corr(o, r) * math.exp(-max(0.0, od - rd - 3.0) / 8.0), 3))
    return out


def _mean_of(values):
    vals = [v for v in values if v is not None]
    return float(np.mean(vals)) if vals else None


# ---------------------------------------------------------------- rhythm

def band_onsets(x, rate, band, scale=None):
    """Scaled band envelope, its onset times and its fps; scale defaults to its own 99.5th percentile."""
    env, fps = _envelope(x, rate, fmin=band[0], fmax=band[1])
    if scale is None:
        scale = float(np.percentile(env, 99.5)) if env.size else 0.0
    env = env / scale if scale > 0 else np.zeros_like(env)
    times, _ = ra.pick_onsets(env, fps, rel=0.05)
    times = np.asarray(times, float)
    frames = np.clip(np.round(times * fps).astype(int), 0, max(0, len(env) - 1))
    keep = env[frames] > 0.3 if env.size else np.zeros(0, bool)
    return env, times[keep] + 0.25 * _ENV_FFT / rate, fps, scale


def step_strengths(env, fps, edges):
    """Per bar the strongest envelope value in each of its 16 sixteenths."""
    out = np.zeros((len(edges) - 1, 16))
    for b in range(len(edges) - 1):
        step = (edges[b + 1] - edges[b]) / 16.0
        for s in range(16):
            lo = int(round((edges[b] + s * step) * fps))
            hi = max(lo + 1, int(round((edges[b] + (s + 1) * step) * fps)))
            seg = env[lo:hi]
            out[b, s] = float(seg.max()) if seg.size else 0.0
    return out


def groove_per_bar(orig_steps, rec_steps):
    floor = 0.15 * float(np.percentile(orig_steps, 95)) if orig_steps.size else 0.0
    out = []
    for o, r in zip(orig_steps, rec_steps):
        if o.max() < floor and r.max() < floor:
            out.append(None)
            continue
        no, nr = np.linalg.norm(o), np.linalg.norm(r)
        out.append(float(np.dot(o, r) / (no * nr)) if no > 0 and nr > 0 else 0.0)
    return out


def rhythm_compare(orig, rec, rate, edges):
    """Per band: groove per bar and onset times of both."""
    out = {}
    for band, (lo, hi) in ONSET_BANDS.items():
        eo, to, fps, scale = band_onsets(orig, rate, (lo, hi))
        er, tr, _, _ = band_onsets(rec, rate, (lo, hi), scale=scale if scale > 0 else 1.0)
        grooves = groove_per_bar(step_strengths(eo, fps, edges), step_strengths(er, fps, edges))
        out[band] = {"groove": grooves, "orig": to, "rec": tr}
    return out


def _weighted_rhythm(groove_by_band):
    num = den = 0.0
    for band, g in groove_by_band.items():
        if g is not None:
            num += RHYTHM_WEIGHTS[band] * g
            den += RHYTHM_WEIGHTS[band]
    return num / den if den else None


# ---------------------------------------------------------------- timbre

def _mel_db(x, rate, n_fft):
    """The analysis library's log-mel at half-frame hops, in dB, with each frame's centre time."""
    logmel, fps = ra.log_mel(x, rate, n_fft, n_fft // 2, _MEL_BANDS, 30.0, min(16000.0, rate / 2.0))
    return 10.0 * logmel, np.arange(len(logmel)) / fps


def mel_distance_per_bar(orig, rec, rate, edges, sizes=_MEL_SIZES):
    """Per bar the multi-resolution log-mel distance in dB."""
    per_res = []
    for n_fft in sizes:
        mo, times = _mel_db(orig, rate, n_fft)
        mr, _ = _mel_db(rec, rate, n_fft)
        n = min(len(mo), len(mr))
        mo, mr, times = mo[:n], mr[:n], times[:n]
        top = np.maximum(mo.max(axis=1), mr.max(axis=1))[:, None] - _MEL_FLOOR_DB
        mo, mr = np.maximum(mo, top), np.maximum(mr, top)
        frame = _per_bar(np.abs(mo - mr), times, edges).mean(axis=1)
        mean = np.abs(_per_bar(mo, times, edges) - _per_bar(mr, times, edges)).mean(axis=1)
        per_res.append(0.5 * frame + 0.5 * mean)
    return np.mean(np.array(per_res), axis=0)


# ---------------------------------------------------------------- the score

def _align(orig_chans, rec_chans, rate, bar_s):
    om, rm = orig_chans.mean(axis=0), rec_chans.mean(axis=0)
    lag = coarse_lag(om, rm, rate, bar_s)
    if abs(lag) <= 0.070:
        lag = fine_lag(om, rm, rate, lag)
    corrected = bool(abs(lag) <= 0.060)
    if corrected:
        n = int(round(lag * rate))
        if n > 0:
            rec_chans = rec_chans[:, n:]
        elif n < 0:
            rec_chans = np.pad(rec_chans, ((0, 0), (-n, 0)))
    return rec_chans, lag, corrected


def _sections_of(recipe, bars):
    rows = []
    for s in recipe.get("sections") or []:
        start = int(s.get("start_bar", 1))
        if 1 <= start <= bars:
            n = max(1, min(int(s.get("bars", 1)), bars - start + 1))
            row = {"start_bar": start, "bars": n, "label": s.get("label"), "id": s.get("id")}
            # excerpts laid end to end keep the song's bars and weight they stand for
            row.update({k: s[k] for k in ("song_start_bar", "weight") if s.get(k) is not None})
            rows.append(row)
    if not rows:
        rows = [{"start_bar": 1, "bars": bars, "label": "song", "id": "song"}]
    return rows


def _rng(section):
    return "bars %d-%d" % (section["start_bar"], section["start_bar"] + section["bars"] - 1)


def _section_rows(sections, per_bar, rhythm):
    rows = []
    for s in sections:
        lo, hi = s["start_bar"] - 1, s["start_bar"] - 1 + s["bars"]
        chroma, bass = _mean_of(per_bar["chroma"][lo:hi]), _mean_of(per_bar["bass"][lo:hi])
        row = dict(s)
        row["chroma"] = None if chroma is None else round(chroma, 3)
        row["bass"] = None if bass is None else round(bass, 3)
        row["mel_db"] = round(float(np.mean(per_bar["mel_db"][lo:hi])), 1)
        row["level_diff_db"] = round(float(np.mean(per_bar["level_diff_db"][lo:hi])), 1)
        t0, t1 = per_bar["edges"][lo], per_bar["edges"][hi]
        onsets = {}
        for band, r in rhythm.items():
            g = _mean_of(r["groove"][lo:hi])
            o = r["orig"][(r["orig"] >= t0) & (r["orig"] < t1)]
            e = r["rec"][(r["rec"] >= t0) & (r["rec"] < t1)]
            onsets[band] = {"groove": None if g is None else round(g, 3), "f": round(f_measure(o, e), 3)}
        row["onsets"] = onsets
        rows.append(row)
    return rows


def _hz_text(lo, hi):
    if hi <= 1000:
        return "%g-%g Hz" % (lo, hi)
    if lo >= 1000:
        return "%g-%g kHz" % (lo / 1000.0, hi / 1000.0)
    return "%g Hz-%g kHz" % (lo, hi / 1000.0)


def problems(result, extra=None, top=5):
    """The most severe problems, as texts in order."""
    found = list(extra or [])
    sections = result.get("sections") or []
    total = max(1, sum(s["bars"] for s in sections))
    for s in sections:
        size = math.sqrt(s["bars"] / total)
        rng = _rng(s)
        if s["bass"] is not None and s["bass"] < 0.7:
            found.append(((0.7 - s["bass"]) * 2 * size, "%s: bass notes differ (bass match %.2f)" % (rng, s["bass"])))
        if s["chroma"] is not None and s["chroma"] < 0.7:
            found.append(((0.7 - s["chroma"]) * 1.8 * size,
                          "%s: chords/melody differ (harmony match %.2f)" % (rng, s["chroma"])))
        for band, o in s["onsets"].items():
            if o["groove"] is not None and o["groove"] < 0.75:
                found.append(((0.75 - o["groove"]) * 1.5 * size,
                              "%s: %s pattern differs (groove match %.2f)" % (rng, band, o["groove"])))
        if s["mel_db"] > 7:
            found.append(((s["mel_db"] - 7) / 10 * size,
                          "%s: the sound differs most here (spectral distance %s dB)" % (rng, s["mel_db"])))
    if sections:
        median = float(np.median([s["level_diff_db"] for s in sections]))
        for s in sections:
            d = s["level_diff_db"] - median
            if abs(d) > 3:
                found.append((abs(d) / 12, "%s: %.1f dB too %s against the rest of the song"
                              % (_rng(s), abs(d), "loud" if d > 0 else "quiet")))
    regions = region_means(result.get("eq_curve") or [])
    for name, lo, hi in EQ_REGIONS:
        d = regions.get(name)
        if d is not None and abs(d) > 2.5:
            found.append((abs(d) / 8, "too %s %s (%s, %+.1f dB)"
                          % ("much" if d > 0 else "little", _hz_text(lo, hi), name, d)))
    al = result.get("alignment") or {}
    lag = al.get("recreation_lag_ms")
    if lag is not None and not al.get("corrected") and abs(lag) > 30:
        beats = lag / 1000.0 / (al["bar_seconds"] / 4.0)
        found.append((min(1.0, abs(lag) / 200.0),
                      "the recreation is %d ms %s against the original's grid (%+.2f beats): bar 1 must start at 0 s"
                      % (round(abs(lag)), "late" if lag > 0 else "early", beats)))
    ld = result.get("loudness") or {}
    if ld:
        d = ld["recreation_safe_lufs"] - ld["target_lufs"]
        if abs(d) > 1.5:
            found.append((abs(d) / 8, "the recreation is %.1f LU %s (%.1f vs %.1f LUFS at a safe peak)"
                          % (abs(d), "louder" if d > 0 else "quieter", ld["recreation_safe_lufs"], ld["target_lufs"])))
        d = ld["recreation_crest_db"] - ld["original_crest_db"]
        if d < -2:
            found.append((-d / 10, "over-compressed: crest factor %.1f dB vs %.1f dB in the original"
                          % (ld["recreation_crest_db"], ld["original_crest_db"])))
        elif d > 2:
            found.append((d / 10, "more dynamic than the original (crest %.1f vs %.1f dB): compress/limit more"
                          % (ld["recreation_crest_db"], ld["original_crest_db"])))
    found.sort(key=lambda p: -p[0])
    return [text for _, text in found[:top]]


def _overall(components):
    present = {k: v for k, v in components.items() if v is not None}
    den = sum(COMPONENT_WEIGHTS[k] for k in present)
    if den == 0:
        return 0.0
    total = sum(COMPONENT_WEIGHTS[k] * min(1.0, max(0.0, v)) for k, v in present.items())
    return round(100.0 * total / den, 1)


def score(original, recreation, recipe, extra_problems=None):
    """How close the recreation sounds to the original, bar by bar and overall."""
    recipe = _recipe_of(recipe)
    grid = recipe["grid"]
    orig, rate = _audio_of(original)
    rec, rec_rate = _audio_of(recreation)
    rec = resample(rec, rec_rate, rate)
    offset = int(round(float(grid.get("offset_seconds", 0.0)) * rate))
    orig = orig[:, offset:]
    bar_s = float(grid["bar_seconds"])
    rec, lag, corrected = _align(orig, rec, rate, bar_s)
    whole = int(min(orig.shape[1], rec.shape[1]) / rate // bar_s)
    bars = min(int(grid.get("bars", whole)), whole)
    if bars < 1:
        raise ValueError("the recreation is shorter than one bar of the recipe's grid")
    edges = bar_edges(grid, bars)
    n = int(round(edges[-1] * rate))
    orig, rec = orig[:, :n], rec[:, :n]
    if rec.shape[1] < n:
        rec = np.pad(rec, ((0, 0), (0, n - rec.shape[1])))

    loud = _loudness(orig, rec, rate)
    om, rm = orig.mean(axis=0), rec.mean(axis=0)
    lo_mid, lr_mid = lufs(om, rate), lufs(rm, rate)
    if lo_mid > -100 and lr_mid > -100:
        rm = rm * 10.0 ** ((lo_mid - lr_mid) / 20.0)

    pho, freqs, times = harmonic_power(om, rate)
    phr, _, _ = harmonic_power(rm, rate)
    bo, bdo = bar_profiles(pho, freqs, times, edges, BASS_BAND)
    br, bdr = bar_profiles(phr, freqs, times, edges, BASS_BAND)
    ho, hdo = bar_profiles(remove_bass_series(pho, freqs), freqs, times, edges, HARMONY_BAND)
    hr, hdr = bar_profiles(remove_bass_series(phr, freqs), freqs, times, edges, HARMONY_BAND)
    bass_bars = pitch_match(bo, br, bdo, bdr)
    chroma_bars = pitch_match(ho, hr, hdo, hdr)

    rhythm = rhythm_compare(om, rm, rate, edges)
    mel = mel_distance_per_bar(om, rm, rate, edges)
    level_diff = bar_levels(rm, rate, edges) - bar_levels(om, rate, edges)

    centres, to = third_octave(om, rate)
    _, tr = third_octave(rm, rate)
    curve = eq_diff(centres, to, tr)

    groove_means = {b: _mean_of(r["groove"]) for b, r in rhythm.items()}
    loud_c = math.exp(-abs(loud["recreation_safe_lufs"] - loud["target_lufs"]) / 4.0) * \
        math.exp(-abs(loud["recreation_crest_db"] - loud["original_crest_db"]) / 6.0)
    components = {
        "harmony": _mean_of(chroma_bars),
        "bass": _mean_of(bass_bars),
        "rhythm": _weighted_rhythm(groove_means),
        "timbre": math.exp(-float(np.mean(mel)) / 8.0),
        "balance": math.exp(-curve_rms(curve) / 6.0),
        "loudness": loud_c,
    }
    per_bar = {"chroma": chroma_bars, "bass": bass_bars, "mel_db": [round(float(m), 1) for m in mel],
               "level_diff_db": [round(float(d), 1) for d in level_diff], "edges": edges}
    result = {
        "metric_version": METRIC_VERSION,
        "overall": _overall(components),
        "components": {k: None if v is None else round(v, 3) for k, v in components.items()},
        "alignment": {"bars": bars, "original_offset_seconds": round(offset / float(rate), 4),
                      "recreation_lag_ms": round(lag * 1000.0, 1), "corrected": corrected,
                      "bar_seconds": bar_s},
        "loudness": loud,
        "rhythm": {b: {"f": round(f_measure(r["orig"], r["rec"]), 3),
                       "groove": None if groove_means[b] is None else round(groove_means[b], 3)}
                   for b, r in rhythm.items()},
        "eq_curve": curve,
        "bars": {k: per_bar[k] for k in ("chroma", "bass", "mel_db", "level_diff_db")},
        "sections": _section_rows(_sections_of(recipe, bars), per_bar, rhythm),
    }
    result["problems"] = problems(result, extra_problems)
    return result


def _loudness(orig, rec, rate):
    lo, lr = lufs(orig, rate), lufs(rec, rate)
    return {
        "original_lufs": round(lo, 2),
        "target_lufs": round(peak_safe_lufs(lo, peak_db(orig)), 2),
        "recreation_lufs": round(lr, 2),
        "recreation_safe_lufs": round(peak_safe_lufs(lr, peak_db(rec)), 2),
        "original_crest_db": round(crest_db(orig), 2),
        "recreation_crest_db": round(crest_db(rec), 2),
    }


# ---------------------------------------------------------------- sound features

def _onset_cut(x):
    peak = float(np.max(np.abs(x))) if x.size else 0.0
    if peak <= 0:
        return x[:0]
    start = int(np.argmax(np.abs(x) >= 0.01 * peak))
    return x[start:]


def _rms_frames(x, rate, win_s=0.02, hop_s=0.01):
    win, hop = max(1, int(round(win_s * rate))), max(1, int(round(hop_s * rate)))
    if len(x) < win:
        return np.array([_db_power(float(np.mean(x * x)) if x.size else 0.0, -200.0)])
    count = 1 + (len(x) - win) // hop
    c = np.concatenate([[0.0], np.cumsum(x * x)])
    starts = np.arange(count) * hop
    p = (c[starts + win] - c[starts]) / win
    return 10.0 * np.log10(np.maximum(p, 1e-30))


def _lifter(spec_db, keep):
    from scipy.fft import dct, idct
    c = dct(spec_db, type=2, norm="ortho")
    c[keep:] = 0.0
    return idct(c, type=2, norm="ortho")


def _harmonics(x, rate, frame_db):
    track = ra.f0_track(x, rate, 27.0, 1500.0, method="yin")
    midi = np.asarray(track["midi"], float)
    hop = float(track.get("hop", 0.01))
    n = min(len(midi), len(frame_db))
    if n == 0:
        return None, None, 0.0
    midi, loud = midi[:n], frame_db[:n] >= frame_db[:n].max() - 30.0
    voiced = loud & ~np.isnan(midi)
    share = float(voiced.sum()) / max(1, int(loud.sum()))
    if voiced.sum() < 5 or share < 0.3:
        return None, None, share
    frames = np.where(voiced)[0]
    if len(frames) > 120:
        frames = frames[np.linspace(0, len(frames) - 1, 120).round().astype(int)]
    n_fft = 8192
    win = np.hanning(n_fft)
    pad = np.pad(x, (n_fft // 2, n_fft // 2))
    freqs = np.fft.rfftfreq(n_fft, 1.0 / rate)
    df = freqs[1]
    top = min(16000.0, rate / 2.0)
    powers = np.full((len(frames), SOUND_HARMONICS), np.nan)
    for row, i in enumerate(frames):
        c = int(round(i * hop * rate))
        spectrum = np.abs(np.fft.rfft(pad[c:c + n_fft] * win)) ** 2 if c + n_fft <= len(pad) else None
        if spectrum is None:
            continue
        f0 = 440.0 * 2.0 ** ((midi[i] - 69.0) / 12.0)
        for k in range(1, SOUND_HARMONICS + 1):
            f = k * f0
            if f > top:
                break
            width = max(2 * df, 0.03 * f)
            sel = np.abs(freqs - f) <= width
            if sel.any():
                powers[row, k - 1] = spectrum[sel].max()
    valid = np.sum(~np.isnan(powers), axis=0) >= 0.5 * len(frames)
    if not valid.any():
        return None, float(np.median(midi[voiced])), share
    mean = np.array([np.nanmean(powers[:, k]) if valid[k] else 0.0 for k in range(SOUND_HARMONICS)])
    total = mean[valid].sum()
    levels = [round(max(-SOUND_FLOOR_DB, 10.0 * math.log10(max(mean[k], 1e-30) / total)), 2) if valid[k] else None
              for k in range(SOUND_HARMONICS)]
    return levels, float(np.median(midi[voiced])), share


def sound_features(audio, rate, mode=None):
    """What a sound is like apart from its notes and level."""
    x = np.asarray(audio, dtype=np.float64)
    x = mono(x) if x.ndim > 1 else x
    x = _onset_cut(x - (x.mean() if x.size else 0.0))
    seconds = len(x) / float(rate)
    mode = mode or ("note" if seconds <= SOUND_NOTE_SECONDS else "texture")
    feats = {"version": SOUND_FEATURES_VERSION, "mode": mode, "seconds": round(seconds, 3), "sr": int(rate)}
    frame_db = _rms_frames(x, rate) if x.size else np.array([-300.0])
    if len(x) < 2048 or frame_db.max() <= -150.0:
        feats["silent"] = True
        return feats
    if mode == "note":
        x = x[:int(SOUND_NOTE_SECONDS * rate)]
    # The mel power itself, not the library's log: the level-free spectrum needs exact zeros.
    fb = ra.mel_filterbank(rate, 2048, 48, 30.0, min(16000.0, rate / 2.0))
    power = (spectrogram(x, 2048, 512).astype(np.float64) ** 2) @ fb.T
    energy = power.sum(axis=1)
    power = power[energy >= energy.max() * 1e-4]
    spectrum = 10.0 * np.log10(power.mean(axis=0) / max(power.mean(axis=0).sum(), 1e-30) + 1e-30)
    spectrum = np.maximum(spectrum, spectrum.max() - SOUND_FLOOR_DB)
    frames_db = 10.0 * np.log10(power / power.sum(axis=1, keepdims=True) + 1e-30)
    frames_db = np.maximum(frames_db, frames_db.max(axis=1, keepdims=True) - SOUND_FLOOR_DB)
    env = np.maximum(frame_db - frame_db.max(), -60.0)
    if mode == "note":
        envelope = env[:300]
    else:
        rel = env - np.percentile(env, 95)
        envelope = np.percentile(rel[rel > -40.0], [5, 10, 25, 50, 75, 90])
    harmonics, f0_midi, voiced = _harmonics(x, rate, frame_db)
    feats.update({
        "band_on": [bool(v) for v in spectrum >= spectrum.max() - 50.0],
        "spectrum": [round(float(v), 2) for v in _lifter(spectrum, SOUND_LIFTER)],
        "movement": [round(float(v), 2) for v in frames_db.std(axis=0)],
        "envelope": [round(float(v), 2) for v in envelope],
        "harmonics": harmonics,
        "f0_midi": None if f0_midi is None else round(f0_midi, 2),
        "voiced": round(voiced, 3),
    })
    return feats


def _is_features(value):
    return isinstance(value, dict) and "version" in value and "mode" in value


def _envelope_distance(a, b, mode):
    a, b = np.asarray(a, float), np.asarray(b, float)
    if mode != "note":
        n = min(len(a), len(b))
        return float(np.mean(np.abs(a[:n] - b[:n]))) if n else 0.0
    n = max(len(a), len(b))
    a = np.pad(a, (0, n - len(a)), constant_values=-60.0)
    b = np.pad(b, (0, n - len(b)), constant_values=-60.0)

    def part(x, y):
        sel = (x > -40.0) | (y > -40.0)
        return float(np.mean(np.abs(x[sel] - y[sel]))) if sel.any() else 0.0
    k = SOUND_ATTACK_FRAMES
    return 0.5 * part(a, b) + 0.5 * part(a[:k], b[:k])


def sound_similarity(a, b, rate=None, mode=None, detail=False):
    """How alike two sounds (audio or their features) are, 0-100 %."""
    fa = a if _is_features(a) else sound_features(a, rate, mode)
    fb = b if _is_features(b) else sound_features(b, rate, mode or fa["mode"])
    mode = mode or fa["mode"]
    if fa.get("silent") or fb.get("silent"):
        sim = 100.0 if fa.get("silent") and fb.get("silent") else 0.0
        return {"similarity": sim, "components": {}, "distances_db": {}, "pitch_diff_semitones": None,
                "mode": mode} if detail else sim
    on = np.array(fa["band_on"]) | np.array(fb["band_on"])
    dist = {
        "spectrum": float(np.mean(np.abs(np.array(fa["spectrum"]) - np.array(fb["spectrum"]))[on])),
        "movement": float(np.mean(np.abs(np.array(fa["movement"]) - np.array(fb["movement"]))[on])),
        "envelope": _envelope_distance(fa["envelope"], fb["envelope"], mode),
    }
    comps = {k: math.exp(-v / SOUND_SCALES[k]) for k, v in dist.items()}
    ha, hb = fa.get("harmonics"), fb.get("harmonics")
    if ha and hb:
        pa = np.array([-60.0 if v is None else v for v in ha])
        pb = np.array([-60.0 if v is None else v for v in hb])
        sel = (pa > -45.0) | (pb > -45.0)
        dist["harmonics"] = float(np.mean(np.abs(pa - pb)[sel])) if sel.any() else 0.0
        comps["harmonics"] = math.exp(-dist["harmonics"] / SOUND_SCALES["harmonics"])
    elif ha or hb:
        comps["harmonics"] = max(0.0, 1.0 - 2.0 * abs(fa.get("voiced", 0.0) - fb.get("voiced", 0.0))) * 0.5
    w = np.array([SOUND_WEIGHTS[k] for k in comps])
    v = np.array([comps[k] for k in comps])
    arith = float(np.sum(w * v) / w.sum())
    geo = float(np.exp(np.sum(w * np.log(np.maximum(v, 0.0001))) / w.sum()))
    sim = round(100.0 * (arith + geo) / 2.0, 1)
    if not detail:
        return sim
    pitch = None
    if fa.get("f0_midi") is not None and fb.get("f0_midi") is not None:
        pitch = round(fb["f0_midi"] - fa["f0_midi"], 2)
    return {"similarity": sim, "components": {k: round(c, 3) for k, c in comps.items()},
            "distances_db": {k: round(d, 2) for k, d in dist.items()}, "pitch_diff_semitones": pitch, "mode": mode}


def cut_note(audio, rate, start, end, tail=0.25):
    x = np.asarray(audio, dtype=np.float64)
    x = mono(x) if x.ndim > 1 else x
    lo = max(0, int(round(start * rate)))
    return x[lo:max(lo, int(round((end + tail) * rate)))]


def note_similarity(pairs, rate, detail=False):
    """Note-mode similarity of (original, recreation) note pairs, weighted by the longer note."""
    sims, weights = [], []
    for a, b in pairs:
        sims.append(sound_similarity(a, b, rate, mode="note"))
        weights.append(max(0.001, max(len(a), len(b)) / float(rate)))
    if not sims:
        return {"similarity": None, "notes": []} if detail else None
    total = round(float(np.average(sims, weights=weights)), 1)
    return {"similarity": total, "notes": sims} if detail else total


def _bars_of(x, rate, bar_s, offset, first, count):
    out = []
    for j in range(count):
        lo = int(round((offset + (first + j) * bar_s) * rate))
        hi = int(round((offset + (first + j + 1) * bar_s) * rate))
        out.append(x[max(0, lo):max(0, hi)])
    return out


def _bar_powers(x, rate, bar_s, offset):
    count = int((len(x) / float(rate) - offset) // bar_s) if len(x) else 0
    return np.array([float(np.mean(b * b)) if b.size else 0.0
                     for b in _bars_of(x, rate, bar_s, offset, 0, max(0, count))])


def section_similarity(original, recreation, rate, bar_seconds, sections, orig_offset=0.0, rec_offset=0.0,
                       play_db=25.0, weights=None):
    """Texture-mode similarity per section over the bars both play; (rows, weighted mean or None)."""
    o = np.asarray(original, dtype=np.float64)
    r = np.asarray(recreation, dtype=np.float64)
    o = mono(o) if o.ndim > 1 else o
    r = mono(r) if r.ndim > 1 else r
    po, pr = _bar_powers(o, rate, bar_seconds, orig_offset), _bar_powers(r, rate, bar_seconds, rec_offset)
    top_o = po.max() if po.size else 0.0
    top_r = pr.max() if pr.size else 0.0
    rows, num, den = [], 0.0, 0.0
    for s in sections:
        first, count = int(s.get("start_bar", 1)) - 1, int(s.get("bars", 1))
        both = [b for b in range(first, first + count)
                if b < len(po) and b < len(pr) and top_o > 0 and top_r > 0
                and po[b] > 0 and pr[b] > 0
                and 10 * math.log10(po[b] / top_o) >= -play_db and 10 * math.log10(pr[b] / top_r) >= -play_db]
        if len(both) < max(1, count // 4):
            continue
        ob = np.concatenate([_bars_of(o, rate, bar_seconds, orig_offset, b, 1)[0] for b in both])
        rb = np.concatenate([_bars_of(r, rate, bar_seconds, rec_offset, b, 1)[0] for b in both])
        sim = sound_similarity(ob, rb, rate, mode="texture")
        rows.append({"start_bar": int(s.get("song_start_bar", s.get("start_bar", 1))), "bars": count,
                     "label": s.get("label"), "similarity": sim})
        w = float(sum(weights[b] for b in both)) if weights is not None else float(len(both))
        num += w * sim
        den += w
    return rows, (round(num / den, 1) if den > 0 else None)


# ---------------------------------------------------------------- command

def _without_bars(result):
    return {k: v for k, v in result.items() if k != "bars"}


def main(argv):
    if len(argv) != 4:
        print(USAGE)
        return 2
    print(json.dumps(_without_bars(score(argv[1], argv[2], argv[3])), indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
