"""The CLAP stand-in's configuration, model and processor."""

import json
import os

import numpy as np
import torch
from torch import nn

CONFIG_NAME = "config.json"
WEIGHTS_NAME = "model.safetensors"


class ClapConfig:
    defaults = {"model_type": "clap", "vocab_size": 128, "text_hidden_size": 32, "audio_hidden_size": 32,
                "projection_dim": 16, "num_mel_bins": 32, "sampling_rate": 48000, "hop_length": 4800}

    def __init__(self, **kw):
        for k, v in dict(self.defaults, **kw).items():
            setattr(self, k, v)

    def to_dict(self):
        return {k: getattr(self, k) for k in self.defaults}

    @classmethod
    def from_pretrained(cls, folder, **_):
        with open(os.path.join(folder, CONFIG_NAME), "r", encoding="utf-8") as f:
            return cls(**{k: v for k, v in json.load(f).items() if k in cls.defaults})

    def save_pretrained(self, folder):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, CONFIG_NAME), "w", encoding="utf-8") as f:
            json.dump(self.to_dict(), f, indent=2)


class _Attention(nn.Module):
    def __init__(self, d):
        super().__init__()
        self.self = nn.Module()
        self.self.query, self.self.key, self.self.value = nn.Linear(d, d), nn.Linear(d, d), nn.Linear(d, d)
        self.output = nn.Module()
        self.output.dense = nn.Linear(d, d)

    def forward(self, x):
        q, k, v = self.self.query(x), self.self.key(x), self.self.value(x)
        a = torch.softmax(q @ k.transpose(-1, -2) / np.sqrt(x.shape[-1]), dim=-1)
        return self.output.dense(a @ v)


class _Block(nn.Module):
    def __init__(self, d):
        super().__init__()
        self.layernorm_before = nn.LayerNorm(d)
        self.attention = _Attention(d)
        self.layernorm_after = nn.LayerNorm(d)
        self.intermediate = nn.Module()
        self.intermediate.dense = nn.Linear(d, 2 * d)
        self.output = nn.Module()
        self.output.dense = nn.Linear(2 * d, d)

    def forward(self, x):
        x = x + self.attention(self.layernorm_before(x))
        return x + self.output.dense(torch.relu(self.intermediate.dense(self.layernorm_after(x))))


class _Projection(nn.Module):
    def __init__(self, d, p):
        super().__init__()
        self.linear1, self.linear2 = nn.Linear(d, p), nn.Linear(p, p)

    def forward(self, x):
        return self.linear2(torch.relu(self.linear1(x)))


class _Linear(nn.Module):
    def __init__(self, d):
        super().__init__()
        self.linear = nn.Linear(d, d)


class ClapModel(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.config = config
        d, a, p = config.text_hidden_size, config.audio_hidden_size, config.projection_dim
        self.text_model = nn.Module()
        self.text_model.embeddings = nn.Module()
        self.text_model.embeddings.word_embeddings = nn.Embedding(config.vocab_size, d)
        self.text_model.embeddings.register_buffer("token_type_ids", torch.zeros(1, 64, dtype=torch.long))
        self.text_model.encoder = nn.Module()
        self.text_model.encoder.layer = nn.ModuleList([_Block(d)])
        self.text_model.layers = nn.ModuleList([_Linear(d)])
        enc = nn.Module()
        enc.batch_norm = nn.BatchNorm1d(config.num_mel_bins)
        enc.patch_embed = nn.Module()
        enc.patch_embed.proj = nn.Linear(config.num_mel_bins, a)
        layer = nn.Module()
        layer.blocks = nn.ModuleList([_Block(a)])
        enc.layers = nn.ModuleList([layer])
        self.audio_model = nn.Module()
        self.audio_model.audio_encoder = enc
        self.text_projection = _Projection(d, p)
        self.audio_projection = _Projection(a, p)

    def get_text_features(self, input_ids, attention_mask=None, **_):
        x = self.text_model.embeddings.word_embeddings(input_ids)
        x = self.text_model.encoder.layer[0](x)
        x = self.text_model.layers[0].linear(x)
        m = attention_mask.unsqueeze(-1).float() if attention_mask is not None else torch.ones_like(x[..., :1])
        return self.text_projection((x * m).sum(1) / m.sum(1).clamp(min=1))

    def get_audio_features(self, input_features, **_):
        enc = self.audio_model.audio_encoder
        x = enc.batch_norm(input_features.transpose(1, 2)).transpose(1, 2)
        x = enc.layers[0].blocks[0](enc.patch_embed.proj(x))
        return self.audio_projection(x.mean(1))

    @classmethod
    def from_pretrained(cls, folder, **_):
        from safetensors.torch import load_file
        model = cls(ClapConfig.from_pretrained(folder))
        model.load_state_dict(load_file(os.path.join(folder, WEIGHTS_NAME)), strict=False)
        return model.eval()

    def save_pretrained(self, folder):
        from safetensors.torch import save_file
        self.config.save_pretrained(folder)
        save_file({k: v for k, v in self.state_dict().items()}, os.path.join(folder, WEIGHTS_NAME))


class ClapProcessor:
    def __init__(self, vocab, settings):
        self.vocab = vocab
        self.settings = settings

    @classmethod
    def from_pretrained(cls, folder, **_):
        with open(os.path.join(folder, "vocab.json"), "r", encoding="utf-8") as f:
            vocab = json.load(f)
        with open(os.path.join(folder, "preprocessor_config.json"), "r", encoding="utf-8") as f:
            settings = json.load(f)
        return cls(vocab, settings)

    def _ids(self, text):
        unk = self.vocab.get("<unk>", 1)
        return [self.vocab.get(c, unk) for c in text.lower()][:64]

    def _features(self, audio, sr):
        """Log-mel frames of one clip: (frames, mels)."""
        n_fft, hop, mels = int(self.settings["n_fft"]), int(self.settings["hop_length"]), int(self.settings["feature_size"])
        x = torch.as_tensor(np.asarray(audio, np.float32))
        spec = torch.stft(x, n_fft, hop, window=torch.hann_window(n_fft), return_complex=True).abs() ** 2
        edges = np.linspace(0, spec.shape[0], mels + 1).astype(int)
        bands = torch.stack([spec[a:max(a + 1, b)].sum(0) for a, b in zip(edges[:-1], edges[1:])], 1)
        return torch.log10(bands + 1e-10)

    def __call__(self, text=None, audios=None, sampling_rate=None, return_tensors="pt", padding=True, **_):
        out = {}
        if text is not None:
            ids = [self._ids(t) for t in ([text] if isinstance(text, str) else text)]
            n = max(len(i) for i in ids)
            out["input_ids"] = torch.tensor([i + [0] * (n - len(i)) for i in ids])
            out["attention_mask"] = torch.tensor([[1] * len(i) + [0] * (n - len(i)) for i in ids])
        if audios is not None:
            if sampling_rate is not None and int(sampling_rate) != int(self.settings["sampling_rate"]):
                raise ValueError("The model corresponding to this feature extractor was trained using a sampling "
                                 "rate of %s" % self.settings["sampling_rate"])
            feats = [self._features(a, sampling_rate) for a in audios]
            n = min(f.shape[0] for f in feats)
            out["input_features"] = torch.stack([f[:n] for f in feats])
        return out
