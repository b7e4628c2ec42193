"""predict: (model output, MIDI data, note events) of an audio file.

The notes are found as basic-pitch finds them, polyphonically and on their
onsets: per frame of a long spectrum the pitches stand out by their harmonic
sums, the strongest first and its harmonics taken away before the next one is
looked for (iterative estimation and cancellation); each pitch's run of frames
is a note, which starts where the pitch's own harmonics rise in a short
spectrum and splits where they rise again (a repeated note)."""

import json
import math
import os

import numpy as np

ANNOTATIONS_FPS = 22050 / 256.0
# Harmonics summed per pitch and their weights (Klapuri's (f0 + a) / (h f0 + b)).
HARMONICS = 10
WEIGHT_A, WEIGHT_B = 27.0, 320.0
MAX_POLYPHONY = 6
# The odd harmonics carry at least this share of the even ones' sum in a real pitch.
SUBHARMONIC_ODD = 0.5
QUIET_SHARE = 0.1
# A note this far under the part's loudest (its mean harmonic sum) is the estimate's splatter.
NOTE_MIN_AMP = 0.15
# A frame plays when it is within this of the loudest frames.
PLAYING_DB = 40.0
# A pitch's own onset: its harmonics rise this much within a few short frames.
ONSET_RISE_DB = 6.0
ONSET_SEARCH_S = 0.12
# A gap in a pitch this short, where its harmonics stay within HOLD_DB, is held.
HOLD_GAP_S, HOLD_DB = 0.5, 12.0


class Model:
    def __init__(self, model_path):
        path = str(model_path)
        if not os.path.isfile(path):
            raise ValueError("basic-pitch model file not found: %s" % path)
        with open(path, "r", encoding="utf-8") as f:
            self.settings = json.load(f)


def _load(path, sr):
    import soundfile as sf
    data, rate = sf.read(str(path), dtype="float32", always_2d=True)
    x = data.mean(axis=1)
    if rate != sr:
        from scipy.signal import resample_poly
        g = math.gcd(int(rate), int(sr))
        x = resample_poly(x, sr // g, int(rate) // g).astype(np.float32)
    return np.ascontiguousarray(x, dtype=np.float64)


def _spectrum(x, n, hop):
    """Magnitudes of Hann frames centred on every hop (frames, n/2 + 1)."""
    pad = np.concatenate([np.zeros(n // 2), x, np.zeros(n // 2 + hop)])
    count = 1 + len(x) // hop
    frames = np.lib.stride_tricks.sliding_window_view(pad, n)[::hop][:count]
    return np.abs(np.fft.rfft(frames * np.hanning(n), axis=1))


def _hz(midi):
    return 440.0 * 2 ** ((np.asarray(midi, dtype=np.float64) - 69) / 12.0)


def _harmonic_bins(pitches, binhz, nbins):
    """Per pitch and harmonic the bin range within half a semitone: (lo, hi, weight)."""
    f0 = _hz(pitches)[:, None]
    h = np.arange(1, HARMONICS + 1)[None, :]
    f = f0 * h
    # The bins whose centres lie within the half semitone, at least the nearest one.
    lo = np.ceil(f * 2 ** (-0.5 / 12) / binhz).astype(int)
    hi = np.maximum(np.floor(f * 2 ** (0.5 / 12) / binhz).astype(int), lo)
    near = np.round(f / binhz).astype(int)
    lo, hi = np.minimum(lo, near), np.maximum(hi, near)
    weight = (f0 + WEIGHT_A) / (f + WEIGHT_B) * (hi < nbins)
    return np.clip(lo, 0, nbins - 1), np.clip(hi, 0, nbins - 1), weight


def _saliences(mag, lo, hi, weight):
    """Harmonic sums (frames, pitches) and their odd harmonics' part: each
    harmonic's strongest bin in its range."""
    ends = np.minimum(hi + 1, mag.shape[1] - 1)
    ind = np.empty(2 * lo.size, dtype=int)
    ind[0::2], ind[1::2] = lo.ravel(), ends.ravel()
    peaks = np.maximum.reduceat(mag, ind, axis=1)[:, 0::2].reshape(len(mag), *lo.shape) * weight
    return peaks.sum(axis=-1), peaks[..., 0::2].sum(axis=-1)


def _frame_pitches(mag, pitches, binhz, rel, playing):
    """Per frame the pitches that sound: (frames, pitches) saliences, 0 where not found."""
    lo, hi, weight = _harmonic_bins(pitches, binhz, mag.shape[1])
    # Only the spectrum's peaks are partials: a neighbour's main lobe is no harmonic of a pitch.
    inner = mag[:, 1:-1]
    residual = np.zeros_like(mag)
    residual[:, 1:-1] = np.where((inner >= mag[:, :-2]) & (inner >= mag[:, 2:]), inner, 0.0)
    found = np.zeros((len(mag), len(pitches)))
    first = None
    bins = np.arange(mag.shape[1])[None, :]
    rows = np.arange(len(mag))
    for _ in range(MAX_POLYPHONY):
        sal, odd = _saliences(residual, lo, hi, weight)
        best = np.argmax(sal, axis=1)
        # A pitch heard only in its even harmonics is the octave over it
        # (a subharmonic of a note, or of a note's fading tail).
        up = np.minimum(best + 12, len(pitches) - 1)
        sub = (odd[rows, best] < SUBHARMONIC_ODD * (sal[rows, best] - odd[rows, best])) & (up == best + 12)
        best = np.where(sub, up, best)
        top = sal[rows, best]
        if first is None:
            # A pitch stands out against the frame's strongest, and in a fading
            # frame against the song's loud frames too.
            first = np.maximum(top, QUIET_SHARE * np.percentile(top[playing], 95)) if playing.any() else top
        keep = playing & (top > 0) & (top >= rel * first) & (found[rows, best] == 0)
        if not keep.any():
            break
        found[rows[keep], best[keep]] = top[keep]
        # The found sound's partials leave the residual: its harmonics' bins, widened a little.
        f0 = _hz(pitches[best])[:, None]
        gone = np.zeros(residual.shape, dtype=bool)
        for h in range(1, HARMONICS + 1):
            centre = h * f0 / binhz
            gone |= np.abs(bins - centre) <= np.maximum(1.5, 0.03 * centre)
        residual[keep] = np.where(gone[keep], 0.0, residual[keep])
    return found


def _pitch_energy(short, binhz, midi):
    """The dB of a pitch's first harmonics in the short spectrum, per frame."""
    f0 = float(_hz(midi))
    total = np.zeros(len(short))
    for h in range(1, 5):
        c = int(round(h * f0 / binhz))
        if c + 1 >= short.shape[1]:
            break
        total += short[:, max(0, c - 1):c + 2].max(axis=1) ** 2
    return 10 * np.log10(np.maximum(total, 1e-20))


def _rises(energy, a, b):
    """Frames in a..b where the pitch's level climbs ONSET_RISE_DB within four
    frames; of neighbouring ones the steepest."""
    a, b = max(2, a), min(len(energy) - 2, b)
    if b <= a:
        return []
    k = np.arange(a, b)
    # Smoothed over three frames: partials that beat (unison, chorus, reverb) are no attacks.
    smooth = np.convolve(energy, np.ones(3) / 3.0, mode="same")
    rise = smooth[k + 2] - smooth[k - 2]
    slope = smooth[k + 1] - smooth[k - 1]
    out = []
    for i in np.nonzero(rise >= ONSET_RISE_DB)[0]:
        if out and k[i] - out[-1][0] <= 3:
            if slope[i] > out[-1][1]:
                out[-1] = (int(k[i]), float(slope[i]))
            continue
        out.append((int(k[i]), float(slope[i])))
    return [f for f, _ in out]


def predict(audio_path, model_or_model_path=None, onset_threshold=0.5, frame_threshold=0.3,
            minimum_note_length=127.70, minimum_frequency=None, maximum_frequency=None, multiple_pitch_bends=False,
            melodia_trick=True, debug_file=None, midi_tempo=120):
    from . import ICASSP_2022_MODEL_PATH
    model = model_or_model_path if isinstance(model_or_model_path, Model) else \
        Model(model_or_model_path or ICASSP_2022_MODEL_PATH)
    s = model.settings
    sr, hop = int(s["sample_rate"]), int(s["hop"])
    n_long, n_short = int(s["pitch_window"]), int(s["onset_window"])
    x = _load(audio_path, sr)
    lo = 12 * math.log2(minimum_frequency / 440.0) + 69 if minimum_frequency else 21
    hi = 12 * math.log2(maximum_frequency / 440.0) + 69 if maximum_frequency else 108
    pitches = np.arange(int(math.ceil(max(21, lo))), int(math.floor(min(108, hi))) + 1)
    long_mag = _spectrum(x, n_long, hop)
    short_mag = _spectrum(x, n_short, hop)
    level = 10 * np.log10(np.maximum((long_mag ** 2).sum(axis=1), 1e-20))
    playing = level >= np.percentile(level, 95) - PLAYING_DB
    if not len(pitches) or not playing.any():
        empty = np.zeros((len(level), 0), np.float32)
        return {"note": empty, "onset": empty, "contour": empty}, None, []
    found = _frame_pitches(long_mag, pitches, sr / float(n_long), float(frame_threshold), playing)
    loud = float(found.max()) or 1.0
    short_hz = sr / float(n_short)
    onsets = np.zeros(found.shape, np.float32)
    events = []
    min_frames = max(1, int(round(minimum_note_length / 1000.0 * sr / hop)))
    search = int(round(ONSET_SEARCH_S * sr / hop))
    max_gap = int(round(HOLD_GAP_S * sr / hop))
    for j, midi in enumerate(pitches):
        on = found[:, j] > 0
        if not on.any():
            continue
        energy = _pitch_energy(short_mag, short_hz, midi)
        # The estimate flickers where chords beat or pump: a gap in which the
        # pitch's own harmonics stay near their level is the note held on.
        # (A pitch that only flickers, a neighbour of the note, holds nothing.)
        edges = np.diff(np.concatenate([[0], on.astype(int), [0]]))
        runs = list(zip(np.nonzero(edges == 1)[0], np.nonzero(edges == -1)[0]))
        for (a0, a), (b, b1) in zip(runs[:-1], runs[1:]):
            gap = b - a
            if gap <= max_gap and min(a - a0, b1 - b) >= max(2, gap // 2):
                around = np.concatenate([energy[max(0, a - 10):a], energy[b:b + 10]])
                if energy[a:b].min() >= np.median(around) - HOLD_DB:
                    on[a:b] = True
        edges = np.diff(np.concatenate([[0], on.astype(int), [0]]))
        for a, b in zip(np.nonzero(edges == 1)[0], np.nonzero(edges == -1)[0]):
            # The long window hears a note before it starts: its start is its own rise.
            starts = _rises(energy, a - search, b)
            first = [k for k in starts if k <= a + search]
            if first:
                begin = first[0]
            else:
                # A slow attack: where it climbs fastest.
                w = np.arange(max(1, a - search), min(len(energy) - 1, a + search))
                begin = int(w[np.argmax(energy[w + 1] - energy[w - 1])]) if len(w) else a
            cuts = [begin] + [k for k in starts if k > begin + min_frames and k < b - min_frames]
            for k, c in enumerate(cuts):
                end = cuts[k + 1] if k + 1 < len(cuts) else b
                body = energy[c:end]
                # ... and it ends where its harmonics have faded.
                if len(body):
                    peak = body.max()
                    last = np.nonzero(body >= peak - 2 * PLAYING_DB / 3)[0]
                    end = min(end, c + int(last[-1]) + 1)
                amp = float(np.mean(found[c:end, j]) / loud) if end > c else 0.0
                if end - c < min_frames or amp < NOTE_MIN_AMP:
                    continue
                onsets[c, j] = 1.0
                events.append((c * hop / float(sr), end * hop / float(sr), int(midi), min(1.0, amp), None))
    events.sort(key=lambda e: (e[0], e[2]))
    note = np.zeros((len(level), 88), np.float32)
    cols = np.clip(pitches - 21, 0, 87)
    note[:, cols] = (found > 0).astype(np.float32)
    onset = np.zeros_like(note)
    onset[:, cols] = onsets
    return {"note": note, "onset": onset, "contour": note.copy()}, None, events
