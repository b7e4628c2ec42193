"""The minimal postprocessor: peaks of the logits above 0, downbeats snapped to beats."""

import numpy as np


def _peaks(logits, fps):
    x = np.asarray(logits, np.float64).reshape(-1)
    n = len(x)
    out = []
    for i in range(n):
        lo, hi = max(0, i - 3), min(n, i + 4)
        if x[i] > 0 and x[i] == x[lo:hi].max() and (not out or i - out[-1] > 1):
            out.append(i)
    return np.array(out, np.float64) / fps


class Postprocessor:
    def __init__(self, type="minimal", fps=50):
        if type not in ("minimal", "dbn"):
            raise ValueError("type must be minimal or dbn")
        self.type = type
        self.fps = fps

    def __call__(self, beat_logits, downbeat_logits):
        bl = beat_logits.detach().cpu().numpy() if hasattr(beat_logits, "detach") else beat_logits
        dl = downbeat_logits.detach().cpu().numpy() if hasattr(downbeat_logits, "detach") else downbeat_logits
        beats = _peaks(bl, self.fps)
        downs = _peaks(dl, self.fps)
        if len(beats):
            downs = np.unique([beats[np.argmin(np.abs(beats - d))] for d in downs])
        return beats, downs
