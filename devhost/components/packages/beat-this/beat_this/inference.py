"""Audio2Frames, Audio2Beats and load_checkpoint."""

import math
import os
import shutil

import numpy as np
import torch

from .postprocessor import Postprocessor

FPS = 50
CHECKPOINTS = {"final0", "final1", "final2", "small0", "single_final0"}
HUB_ENV = "PLIVETFL_SIM_HUB"


def load_checkpoint(checkpoint_path="final0", device="cpu"):
    """The checkpoint's settings, fetched into the torch hub folder when missing."""
    if os.path.isfile(str(checkpoint_path)):
        path = str(checkpoint_path)
    else:
        if checkpoint_path not in CHECKPOINTS:
            raise ValueError("unknown beat_this checkpoint %r" % checkpoint_path)
        home = os.environ.get("TORCH_HOME") or os.path.join(os.path.expanduser("~"), ".cache", "torch")
        path = os.path.join(home, "hub", "checkpoints", "beat_this-%s.ckpt" % checkpoint_path)
        if not os.path.exists(path):
            hub = os.environ.get(HUB_ENV)
            src = os.path.join(hub or "", "beat_this", "%s.ckpt" % checkpoint_path)
            if not hub or not os.path.isfile(src):
                raise RuntimeError("could not download the beat_this checkpoint %s" % checkpoint_path)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(src, "rb") as a, open(path + ".partial", "wb") as b:
                shutil.copyfileobj(a, b, 1 << 20)
            os.replace(path + ".partial", path)
    return torch.load(path, map_location="cpu", weights_only=True)


def _beat_times(signal, sr, hop):
    """aubio's beat tracker gives the tempo; the beats are its period laid where the onsets fit best."""
    import aubio
    tracker = aubio.tempo("default", hop * 2, hop, sr)
    x = np.ascontiguousarray(signal, dtype=np.float32)
    found = []
    for i in range(0, len(x) - hop + 1, hop):
        if tracker(x[i:i + hop])[0]:
            found.append(tracker.get_last_s())
    bpm = float(tracker.get_bpm())
    if not bpm > 0:
        if len(found) < 2:
            return np.array(found)
        bpm = 60.0 / float(np.median(np.diff(found)))
    env = _onset_envelope(x, sr, None)
    seconds = len(x) / float(sr)
    best, best_score = (0.0, 60.0 / bpm), -1.0
    # aubio's tempo is close, not exact: the period and phase the onsets fit best around it.
    for period in (60.0 / bpm) * np.linspace(0.97, 1.03, 61):
        for off in np.arange(0.0, period, 1.0 / FPS):
            idx = np.round((off + np.arange(0, seconds - off, period)) * FPS).astype(int)
            idx = idx[idx < len(env)]
            score = float(env[idx].sum()) / max(1, len(idx)) if len(idx) else 0.0
            if score > best_score:
                best, best_score = (off, period), score
    best, period = best
    # The beats reach back to the song's start: a phase of a whole period is the same grid less its first beat.
    best = max(0.0, best - period * math.floor((best + 1.0 / FPS) / period))
    return np.arange(best, len(x) / sr, period)


def _onset_envelope(signal, sr, max_hz):
    """Positive log-energy rise per 50 fps frame, below max_hz when given."""
    hop = sr // FPS
    n = len(signal) // hop
    mags = np.abs(np.fft.rfft(signal[:n * hop].reshape(n, hop) * np.hanning(hop), axis=1))
    if max_hz:
        mags = mags[:, np.fft.rfftfreq(hop, 1.0 / sr) < max_hz]
    level = np.log1p(100 * mags.sum(axis=1))
    # Silence before the file: a song that starts on a hit has its onset in the first frame.
    return np.maximum(0, np.diff(level, prepend=0.0))


def _low_onsets(signal, sr, frames):
    """Low-band (below 150 Hz) onset strength per 50 fps frame."""
    rise = _onset_envelope(signal, sr, 150.0)
    out = np.zeros(frames)
    out[:min(frames, len(rise))] = rise[:frames]
    return out


class Audio2Frames:
    def __init__(self, checkpoint_path="final0", device="cpu", float16=False):
        self.settings = load_checkpoint(checkpoint_path, device)
        self.device = device

    def __call__(self, signal, sr):
        signal = np.asarray(signal, np.float64)
        if signal.ndim == 2:
            signal = signal.mean(axis=1)
        frames = int(len(signal) / sr * FPS) + 1
        width = float(self.settings["width_frames"])
        beats = _beat_times(signal, sr, int(self.settings["hop"]))
        t = np.arange(frames)
        act = np.zeros(frames)
        for b in beats:
            act = np.maximum(act, np.exp(-0.5 * ((t - b * FPS) / width) ** 2))
        beat_logits = 10 * act - 5
        onsets = _low_onsets(signal, sr, frames)
        idx = np.clip(np.round(beats * FPS).astype(int), 0, frames - 1)
        strength = np.array([onsets[max(0, i - 2):i + 3].max() for i in idx]) if len(idx) else np.zeros(0)
        votes = [strength[p::4].mean() if len(strength[p::4]) else 0.0 for p in range(4)]
        phase = int(np.argmax(votes)) if len(idx) else 0
        down = np.zeros(frames)
        for i in idx[phase::4]:
            down = np.maximum(down, np.exp(-0.5 * ((t - i) / width) ** 2))
        down_logits = 10 * down - 5
        return (torch.tensor(beat_logits, dtype=torch.float32), torch.tensor(down_logits, dtype=torch.float32))


class Audio2Beats(Audio2Frames):
    def __init__(self, checkpoint_path="final0", device="cpu", float16=False, dbn=False):
        super().__init__(checkpoint_path, device, float16)
        self.post = Postprocessor(type="dbn" if dbn else "minimal", fps=FPS)

    def __call__(self, signal, sr):
        return self.post(*super().__call__(signal, sr))


class File2Beats(Audio2Beats):
    def __call__(self, path):
        import soundfile as sf
        data, sr = sf.read(path, dtype="float32", always_2d=True)
        return super().__call__(data.mean(axis=1), sr)
