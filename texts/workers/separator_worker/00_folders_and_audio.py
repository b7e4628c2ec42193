"""PlivetFL separator worker: stems, beats, notes and the reference analysis of a song.

Runs in a component's private Python, outside FL Studio. Every command reads audio
and JSON from a job folder, writes its results there and reports through a status
file and one JSON line per update on standard output.
"""

import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import numpy as np

BIN = os.path.dirname(os.path.abspath(__file__))
if BIN not in sys.path:
    sys.path.insert(0, BIN)
ROOT = os.path.dirname(BIN)
MODELS = os.path.join(ROOT, "models")
AS_MODELS = os.path.join(MODELS, "audio-separator")
CACHE = os.path.join(os.path.dirname(ROOT), "cache")

os.environ.setdefault("HF_HOME", os.path.join(MODELS, "hf"))
os.environ.setdefault("TORCH_HOME", os.path.join(MODELS, "torch"))
os.environ.setdefault("HF_HUB_DISABLE_TELEMETRY", "1")

DEMUCS_MODELS = {"stems4": "htdemucs", "stems6": "htdemucs_6s"}
ROFORMER_MODEL = "BS-Roformer-SW.ckpt"
STEMS6 = ["drums", "bass", "other", "vocals", "guitar", "piano"]
DRUMSEP_MODEL = "MDX23C-DrumSep-aufr33-jarredou.ckpt"
DRUMSEP_PARTS = ["kick", "snare", "toms", "hh", "ride", "crash"]
KARAOKE_MODEL = "bs_roformer_karaoke_frazer_becruily.ckpt"
DEREVERB_MODEL = "MDX23C-De-Reverb-aufr33-jarredou.ckpt"
BEAT_CHECKPOINT = "final0"
BEAT_FPS = 50
DEREVERB_MAX_LOSS_DB = 6.0
DEREVERB_STEMS = ["bass", "other", "guitar", "piano"]
EXTRA_OVERLAP = 2
DRUM_PARTS = ["kick", "snare", "clap", "toms", "perc", "hh", "oh", "ride", "crash"]
GM_DRUMS = {"kick": 36, "snare": 38, "clap": 39, "toms": 45, "perc": 60, "hh": 42, "oh": 46,
            "ride": 51, "crash": 49}
GM_OTHER = 39
TRANSCRIBE_STEMS = ["bass", "other", "piano", "guitar", "vocals"]
NOT_TRANSCRIBED = ["drums", "mix", "fx", "vocals_lead", "vocals_backing"]
SERUM_EVALS = 200
SERUM_STARTS = 3
SERUM_HEARTBEAT_S = 30.0
SERUM_DESIGN_EVALS = 260
SERUM_FEATURES_CACHE = os.path.join(CACHE, "serum_features.json")
SERUM_DESIGN_CACHE = os.path.join(CACHE, "serum_design")
MEMORY_CAP_SHARE = 0.35
MEMORY_CAP_MAX_GB = 24.0
MEMORY_CAP_MIN_GB = 2.0
BACKING_MIN_NOTES = 16
BACKING_MAX_ENTROPY = 2.6
VOCAL_MIX_FILE = "vocal_mix.json"
VOCAL_SYNTH_STEMS = ["other", "piano", "guitar"]
LOUD_WITHIN_DB = 30.0

MODEL_BYTES = {"htdemucs": 84_000_000, "htdemucs_6s": 55_000_000, "BS-Roformer-SW": 699_400_000,
               "beat_this": 81_000_000, "drumsep": 437_700_000, "karaoke": 204_400_000,
               "dereverb": 448_100_000}


def is_transcribed(stem):
    """A stem is transcribed when it is a melodic stem or not one of the excluded ones."""
    return stem in TRANSCRIBE_STEMS or stem not in NOT_TRANSCRIBED


def err_text(e, limit=300):
    return "%s: %s" % (type(e).__name__, str(e)[:limit])


def norm_path(p):
    return os.path.normpath(os.path.abspath(p)) if p else p


# --- audio reading and writing -------------------------------------------------

def read_audio(path):
    """(frames x channels float32, rate); soundfile first, sphn where soundfile cannot."""
    try:
        import soundfile as sf
        data, sr = sf.read(path, dtype="float32", always_2d=True)
        return np.ascontiguousarray(data), int(sr)
    except Exception as first:  # noqa: BLE001 - fall back to sphn, else report the first error
        try:
            import sphn
            data, sr = sphn.read(path)
            return np.ascontiguousarray(np.asarray(data, dtype=np.float32).T), int(sr)
        except Exception:  # noqa: BLE001
            raise RuntimeError("cannot read %s: %s" % (path, first)) from None


def write_wav(path, data, sr, subtype="FLOAT"):
    import soundfile as sf
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    sf.write(path, np.asarray(data, dtype=np.float32), int(sr), subtype=subtype, format="WAV")


def write_wav_replace(path, data, sr, subtype="FLOAT"):
    """Writes "<path without .wav>.tmp.wav" and moves it over the file."""
    tmp = path[:-4] + ".tmp.wav" if path.lower().endswith(".wav") else path + ".tmp.wav"
    write_wav(tmp, data, sr, subtype)
    os.replace(tmp, path)


def write_json_replace(path, doc, indent=None):
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=indent)
    os.replace(tmp, path)


def read_json(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        raise RuntimeError("cannot read %s: the file does not exist" % path) from None
    except ValueError as e:
        raise RuntimeError("cannot read %s: %s" % (path, e)) from None


def stereo(data):
    """Mono doubled, only the first two channels kept."""
    data = np.asarray(data, dtype=np.float32)
    if data.ndim == 1:
        data = data[:, None]
    if data.shape[1] == 1:
        return np.repeat(data, 2, axis=1)
    return np.ascontiguousarray(data[:, :2])


def mono(data):
    data = np.asarray(data, dtype=np.float32)
    return data if data.ndim == 1 else data.mean(axis=1)


def resample_linear(data, sr_in, sr_out):
    """Linear resampling along the first axis."""
    if sr_in == sr_out or len(data) == 0:
        return np.asarray(data, dtype=np.float32)
    n_out = max(1, int(round(len(data) * float(sr_out) / sr_in)))
    t = np.arange(n_out) * (float(sr_in) / sr_out)
    src = np.arange(len(data))
    if data.ndim == 1:
        return np.interp(t, src, data).astype(np.float32)
    return np.stack([np.interp(t, src, data[:, c]) for c in range(data.shape[1])], axis=1).astype(np.float32)


def pad_to(data, n):
    if len(data) >= n:
        return data[:n]
    pad = [(0, n - len(data))] + [(0, 0)] * (data.ndim - 1)
    return np.pad(data, pad)


def rms_db(x):
    x = np.asarray(x, dtype=np.float64)
    if not len(x):
        return -200.0
    r = math.sqrt(float(np.mean(x * x)))
    return 20 * math.log10(r) if r > 0 else -200.0
