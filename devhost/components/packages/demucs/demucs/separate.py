"""The model: soft masks over a short-time spectrum, summing to one."""

import torch


def _median(x, k, dim):
    """Running median of odd length k along dim, edges replicated."""
    pad = k // 2
    if dim == -1:
        xp = torch.nn.functional.pad(x.unsqueeze(0), (pad, pad), mode="replicate").squeeze(0)
        return xp.unfold(-1, k, 1).median(dim=-1).values
    return _median(x.transpose(-1, -2), k, -1).transpose(-1, -2)


class HTDemucs(torch.nn.Module):
    def __init__(self, sources, samplerate, state):
        super().__init__()
        self.sources = list(sources)
        self.samplerate = samplerate
        self.audio_channels = 2
        self.n_fft = int(state["n_fft"])
        self.hop = self.n_fft // 4
        self.kernel = int(state["kernel"])
        self.low_hz = float(state["low_hz"])
        self.vocal_band = (float(state["vocal_lo_hz"]), float(state["vocal_hi_hz"]))
        self.split_hz = float(state.get("split_hz", torch.tensor(900.0)))
        self.margin = float(state.get("margin", torch.tensor(1.0)))
        self.models = [self]

    def masks(self, stft):
        """Weights per source (sources, freq, frames) that sum to one in every bin."""
        mag = stft.abs()
        mid = mag.mean(0)
        harm = _median(mid, self.kernel, -1)
        perc = _median(mid, self.kernel, -2)
        # A margin on the tonal side keeps note starts and ends out of the drums.
        p2, h2 = perc ** 2, (self.margin * harm) ** 2
        drums = p2 / (p2 + h2 + 1e-12)
        tonal = 1 - drums
        freqs = torch.linspace(0, self.samplerate / 2, mid.shape[0]).unsqueeze(1)
        low = torch.clamp((2 * self.low_hz - freqs) / self.low_hz, 0, 1)
        if mag.shape[0] == 2:
            centre = 1 - (mag[0] - mag[1]).abs() / (mag[0] + mag[1] + 1e-12)
        else:
            centre = torch.ones_like(mid)
        lo, hi = self.vocal_band
        band = ((freqs >= lo) & (freqs <= hi)).float()
        bass = tonal * low
        rest = tonal * (1 - low)
        vocals = rest * centre ** 4 * band
        other = rest - vocals
        out = {"drums": drums, "bass": bass, "vocals": vocals}
        if "guitar" in self.sources:
            upper = (freqs >= self.split_hz).float()
            out["guitar"] = other * upper * 0.5
            out["piano"] = other * (1 - upper) * 0.5
            out["other"] = other - out["guitar"] - out["piano"]
        else:
            out["other"] = other
        return torch.stack([out[s] for s in self.sources])

    def forward(self, mix):
        """(batch, channels, time) -> (batch, sources, channels, time)."""
        window = torch.hann_window(self.n_fft, dtype=mix.dtype)
        outs = []
        for wav in mix:
            stft = torch.stft(wav, self.n_fft, self.hop, window=window, return_complex=True)
            m = self.masks(stft)
            stems = [torch.istft(stft * m[i].unsqueeze(0), self.n_fft, self.hop, window=window, length=wav.shape[-1])
                     for i in range(len(self.sources))]
            outs.append(torch.stack(stems))
        return torch.stack(outs)
