"""The models' separations; every set of masks sums to one, so the outputs add up to the input."""

import numpy as np
import torch

N_FFT = 2048
HOP = 512


def resample(data, sr_in, sr_out):
    n = int(round(len(data) * sr_out / float(sr_in)))
    t = np.arange(n) * (sr_in / float(sr_out))
    return np.stack([np.interp(t, np.arange(len(data)), data[:, c]) for c in range(data.shape[1])], 1)


def _stft(data):
    w = torch.hann_window(N_FFT, dtype=torch.float64)
    x = torch.from_numpy(np.ascontiguousarray(data.T, dtype=np.float64))
    return torch.stft(x, N_FFT, HOP, window=w, return_complex=True), w


def _apply(stft, w, mask_set, n):
    return {k: torch.istft(stft * m.unsqueeze(0), N_FFT, HOP, window=w, length=n).numpy().T
            for k, m in mask_set.items()}


def _freqs(stft, sr):
    return torch.linspace(0, sr / 2.0, stft.shape[-2], dtype=torch.float64).unsqueeze(1)


def karaoke(stft, sr):
    """The stereo centre is the lead; what the sides hold is the backing."""
    mag = stft.abs()
    centre = 1 - (mag[0] - mag[1]).abs() / (mag[0] + mag[1] + 1e-12)
    lead = centre ** 4
    return {"Vocals": lead, "Instrumental": 1 - lead}


def dereverb(stft, sr, hold_s=1.0, tail_ratio=0.25):
    """A spectral decay gate: a bin far under its recent peak, held with a slow decay, is reverb."""
    mag = stft.abs().mean(0)
    hold = float(np.exp(-HOP / (sr * hold_s)))
    peak = torch.zeros(mag.shape[0], dtype=mag.dtype)
    ratio = torch.zeros_like(mag)
    for t in range(mag.shape[1]):
        peak = torch.maximum(peak * hold, mag[:, t])
        ratio[:, t] = mag[:, t] / (peak + 1e-12)
    dry = ratio ** 2 / (ratio ** 2 + tail_ratio ** 2)
    return {"Dry": dry, "Reverb": 1 - dry}


def drumsep(stft, sr):
    """Kit parts by band and decay: low hits are kick, long high tails ride and crash."""
    from demucs.separate import _median
    mag = stft.abs().mean(0)
    f = _freqs(stft, sr)
    perc = _median(mag, 9, -2)
    harm = _median(mag, 9, -1)
    sustain = harm ** 2 / (harm ** 2 + perc ** 2 + 1e-12)
    low = torch.clamp((200.0 - f) / 100.0, 0, 1)
    mid = torch.clamp(1 - low - torch.clamp((f - 5000.0) / 2000.0, 0, 1), 0, 1)
    high = 1 - low - mid
    tom_band = ((f > 70) & (f < 400)).double()
    kick = low * (1 - 0.5 * sustain)
    toms = (low * 0.5 * sustain) + mid * sustain * tom_band
    snare = mid * (1 - sustain * tom_band)
    hh = high * (1 - sustain)
    ride = high * sustain * (f < 9000).double()
    crash = high * sustain * (f >= 9000).double()
    return {"kick": kick, "snare": snare, "toms": toms, "hh": hh, "ride": ride, "crash": crash}


def roformer6(stft, sr, settings):
    from demucs.separate import HTDemucs
    model = HTDemucs(["drums", "bass", "other", "vocals", "guitar", "piano"], sr,
                     {k: v for k, v in settings.items() if k != "kind"})
    m = model.masks(stft.to(torch.float32)).to(torch.float64)
    return {name.title(): m[i] for i, name in enumerate(model.sources)}


def run(kind, data, sr, settings):
    stft, w = _stft(data)
    if kind == "roformer6":
        mask_set = roformer6(stft, sr, settings)
    elif kind == "karaoke":
        mask_set = karaoke(stft, sr)
    elif kind == "dereverb":
        mask_set = dereverb(stft, sr)
    else:
        mask_set = drumsep(stft, sr)
    return _apply(stft, w, mask_set, len(data))
