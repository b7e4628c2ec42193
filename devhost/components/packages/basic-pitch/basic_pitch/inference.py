"""predict: (model output, MIDI data, note events) of an audio file."""

import json
import math
import os

import numpy as np

ANNOTATIONS_FPS = 22050 / 256.0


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
    return np.ascontiguousarray(x, dtype=np.float32)


def predict(audio_path, model_or_model_path=None, onset_threshold=0.5, frame_threshold=0.3,
            minimum_note_length=127.70, minimum_frequency=None, maximum_frequency=None, multiple_pitch_bends=False,
            melodia_trick=True, debug_file=None, midi_tempo=120):
    import aubio
    from . import ICASSP_2022_MODEL_PATH
    model = model_or_model_path if isinstance(model_or_model_path, Model) else \
        Model(model_or_model_path or ICASSP_2022_MODEL_PATH)
    s = model.settings
    sr, hop, buf = int(s["sample_rate"]), int(s["hop"]), int(s["buffer"])
    x = _load(audio_path, sr)
    pitch = aubio.pitch(s["pitch_method"], buf, hop, sr)
    pitch.set_unit("midi")
    pitch.set_tolerance(float(s["tolerance"]))
    # aubio's yinfft reports no confidence: the voicing comes from its yin detector.
    voicing = aubio.pitch(s["confidence_method"], buf, hop, sr)
    voicing.set_tolerance(float(s["confidence_tolerance"]))
    onset = aubio.onset(s["onset_method"], buf, hop, sr)
    onset.set_threshold(float(onset_threshold))
    frames, confs, levels, onsets, onset_times = [], [], [], set(), []
    for i in range(0, len(x) - hop + 1, hop):
        chunk = x[i:i + hop]
        frames.append(float(pitch(chunk)[0]))
        voicing(chunk)
        confs.append(float(voicing.get_confidence()))
        levels.append(float(np.sqrt(np.mean(chunk ** 2))))
        if onset(chunk)[0]:
            onsets.add(len(frames) - 1)
            onset_times.append(float(onset.get_last_s()))
    frames, confs, levels = np.array(frames), np.array(confs), np.array(levels)
    loud = levels.max() if len(levels) else 0.0
    lo = 12 * math.log2(minimum_frequency / 440.0) + 69 if minimum_frequency else 0
    hi = 12 * math.log2(maximum_frequency / 440.0) + 69 if maximum_frequency else 128
    voiced = (confs >= frame_threshold) & (frames >= lo) & (frames <= hi) & (levels > 0.05 * loud)
    midi = np.where(voiced, np.round(frames), -1).astype(int)
    events, start = [], None
    for i in range(len(midi) + 1):
        cur = midi[i] if i < len(midi) else -1
        prev = midi[i - 1] if i > 0 else -1
        boundary = cur != prev or (i in onsets and cur >= 0)
        if boundary and start is not None:
            _note(events, start, i, prev, levels, loud, hop, sr, minimum_note_length, onset_times)
            start = None
        if boundary and cur >= 0:
            start = i
    model_output = {"note": voiced.astype(np.float32)[:, None], "onset": np.zeros((len(midi), 1), np.float32),
                    "contour": confs.astype(np.float32)[:, None]}
    return model_output, None, events


ONSET_LEAD_S = 0.12


def _note(events, a, b, m, levels, loud, hop, sr, minimum_ms, onset_times):
    start, end = a * hop / float(sr), b * hop / float(sr)
    # The pitch window lags the attack: a note starts at the onset just before its first voiced frame.
    near = [t for t in onset_times if start - ONSET_LEAD_S <= t <= start + 0.02]
    if near:
        start = near[-1]
    if (end - start) * 1000.0 < minimum_ms:
        return
    amp = float(np.mean(levels[a:b]) / loud) if loud > 0 else 0.0
    events.append((start, end, int(m), amp, None))
