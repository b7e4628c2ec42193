"""The simulated model hub of the development host: tiny checkpoints in each real layout.

    make_hub.py HUB_FOLDER
writes HUB_FOLDER/<owner>/<repo>/<revision>/<files> and HUB_FOLDER/pins.json with each
repository's revision and, where a worker pins one, the file's SHA-256. Deterministic:
the same files every run, so the pins the build writes into the worker texts hold.
"""

import hashlib
import json
import os
import re
import sys

import numpy as np

ACESTEP_REPO = "plivetfl-sim/Ace-Step1.5"
ACESTEP_REVISION = "5e1f0a7c3b2d4e6f8091a2b3c4d5e6f708192a3b"
ACESTEP_PARTS = ["acestep-v15-turbo", "vae", "Qwen3-Embedding-0.6B", "acestep-5Hz-lm-1.7B"]
CLAP_REPO = "plivetfl-sim/music_audioset_epoch_15_esc_90.14"
CLAP_REVISION = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"
CLAP_CONFIG_REPO = "plivetfl-sim/larger_clap_music"
CLAP_CONFIG_REVISION = "0f1e2d3c4b5a69788796a5b4c3d2e1f001122334"
CLAP_CHECKPOINT = "music_audioset_epoch_15_esc_90.14.pt"

# Vowel formants (Hz) of a, e, i, o, u: the turbo model's "weights".
FORMANTS = np.array([[800, 1200, 2500], [400, 2000, 2550], [300, 2300, 3000], [500, 900, 2400],
                     [350, 800, 2300]], np.float32)


def _save(path, tensors):
    from safetensors.numpy import save_file
    os.makedirs(os.path.dirname(path), exist_ok=True)
    save_file(tensors, path)


def acestep_parts(folder):
    """The four model parts of ACE-Step 1.5 with weights in their real file names."""
    rng = np.random.default_rng(15)
    _save(os.path.join(folder, "acestep-v15-turbo", "model.safetensors"),
          {"formants": FORMANTS, "bandwidths": np.array([80, 100, 120], np.float32)})
    _save(os.path.join(folder, "vae", "diffusion_pytorch_model.safetensors"),
          {"decoder.weight": rng.standard_normal((8, 8)).astype(np.float32)})
    _save(os.path.join(folder, "Qwen3-Embedding-0.6B", "model.safetensors"),
          {"embed_tokens.weight": rng.standard_normal((32, 8)).astype(np.float32)})
    _save(os.path.join(folder, "acestep-5Hz-lm-1.7B", "model.safetensors"),
          {"lm_head.weight": rng.standard_normal((16, 8)).astype(np.float32)})
    for part in ACESTEP_PARTS:
        with open(os.path.join(folder, part, "config.json"), "w") as f:
            json.dump({"_name": part, "simulated": True}, f)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        h.update(f.read())
    return h.hexdigest()


DEMUCS_STATE = {"n_fft": 2048, "kernel": 17, "low_hz": 150.0, "vocal_lo_hz": 200.0, "vocal_hi_hz": 5000.0,
                "split_hz": 900.0, "margin": 2.0}
DEMUCS_SOURCES = {"htdemucs": ["drums", "bass", "other", "vocals"],
                  "htdemucs_6s": ["drums", "bass", "other", "vocals", "guitar", "piano"]}


def demucs_models(folder):
    """The Demucs checkpoints: sources, rate and mask settings, loadable with weights_only."""
    import torch
    os.makedirs(folder, exist_ok=True)
    for name, sources in DEMUCS_SOURCES.items():
        state = {k: torch.tensor(float(v)) for k, v in DEMUCS_STATE.items()}
        torch.save({"sources": sources, "samplerate": 44100, "state": state}, os.path.join(folder, name + ".th"))


def beat_this_checkpoints(folder):
    import torch
    os.makedirs(folder, exist_ok=True)
    for name in ("final0", "small0"):
        torch.save({"hop": 512, "width_frames": torch.tensor(1.0)}, os.path.join(folder, name + ".ckpt"))


AS_MODELS = {"BS-Roformer-SW.ckpt": "roformer6", "bs_roformer_karaoke_frazer_becruily.ckpt": "karaoke",
             "MDX23C-De-Reverb-aufr33-jarredou.ckpt": "dereverb", "MDX23C-DrumSep-aufr33-jarredou.ckpt": "drumsep"}


def audio_separator_models(folder):
    """The audio-separator checkpoints and their yaml configs."""
    import torch
    os.makedirs(folder, exist_ok=True)
    for name, kind in AS_MODELS.items():
        state = {"kind": kind}
        if kind == "roformer6":
            state.update({k: torch.tensor(float(v)) for k, v in DEMUCS_STATE.items()})
        torch.save(state, os.path.join(folder, name))
        with open(os.path.join(folder, os.path.splitext(name)[0] + ".yaml"), "w") as f:
            json.dump({"model": kind, "sample_rate": 44100}, f)


CLAP_CONFIG_FILES = {
    "config.json": {"model_type": "clap", "vocab_size": 128, "text_hidden_size": 32, "audio_hidden_size": 32,
                    "projection_dim": 16, "num_mel_bins": 32, "sampling_rate": 48000, "hop_length": 4800},
    "preprocessor_config.json": {"feature_extractor_type": "ClapFeatureExtractor", "sampling_rate": 48000,
                                 "n_fft": 4096, "hop_length": 4800, "feature_size": 32},
    "tokenizer_config.json": {"tokenizer_class": "RobertaTokenizer", "model_max_length": 64},
    "special_tokens_map.json": {"pad_token": "<pad>", "unk_token": "<unk>"},
}


def _laion_key(k):
    """transformers' ClapModel name of a tensor back to LAION's checkpoint name."""
    k = k.replace("text_model.", "text_branch.").replace("audio_model.audio_encoder.", "audio_branch.")
    for a, b in (("attention.output.dense", "attn.proj"), ("layernorm_before", "norm1"),
                 ("layernorm_after", "norm2"), ("intermediate.dense", "mlp.fc1"), ("output.dense", "mlp.fc2"),
                 ("batch_norm", "bn0"), ("_projection.linear1.", "_projection.0."),
                 ("_projection.linear2.", "_projection.2.")):
        k = k.replace(a, b)
    k = re.sub(r"layers\.(\d+)\.linear\.", lambda m: "sequential.%d." % (3 * int(m.group(1))), k)
    return "module." + k


def clap_checkpoint(path, seed=90):
    """LAION's music CLAP checkpoint layout of the stand-in ClapModel, seeded: the same bytes every run."""
    import torch
    from transformers import ClapConfig, ClapModel
    torch.manual_seed(seed)
    model = ClapModel(ClapConfig(**CLAP_CONFIG_FILES["config.json"]))
    state, qkv = {}, {}
    for k, v in model.state_dict().items():
        if k.endswith("token_type_ids"):
            continue
        m = re.match(r"(.*)attention\.self\.(query|key|value)\.(weight|bias)$", k)
        if m:
            qkv.setdefault((m.group(1), m.group(3)), {})[m.group(2)] = v
            continue
        state[_laion_key(k)] = v.clone()
    for (prefix, kind), parts in qkv.items():
        state[_laion_key(prefix + "attn.qkv." + kind)] = torch.cat([parts["query"], parts["key"], parts["value"]])
    os.makedirs(os.path.dirname(path), exist_ok=True)
    torch.save({"state_dict": dict(sorted(state.items()))}, path)
    return state


def clap_configs(folder):
    os.makedirs(folder, exist_ok=True)
    for name, doc in CLAP_CONFIG_FILES.items():
        with open(os.path.join(folder, name), "w") as f:
            json.dump(doc, f, indent=1)
    vocab = {"<pad>": 0, "<unk>": 1}
    for c in "abcdefghijklmnopqrstuvwxyz0123456789 -&'":
        vocab[c] = len(vocab)
    with open(os.path.join(folder, "vocab.json"), "w") as f:
        json.dump(vocab, f)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump({"model": {"type": "char", "vocab": vocab}}, f)
    with open(os.path.join(folder, "merges.txt"), "w") as f:
        f.write("#version: 0.2\n")


def make(hub):
    pins = {}
    ckpt = os.path.join(hub, CLAP_REPO, CLAP_REVISION, CLAP_CHECKPOINT)
    clap_checkpoint(ckpt)
    clap_configs(os.path.join(hub, CLAP_CONFIG_REPO, CLAP_CONFIG_REVISION))
    pins.update({"PLIVETFL_GENRE_CHECKPOINT_REPO": CLAP_REPO, "PLIVETFL_GENRE_CHECKPOINT_REVISION": CLAP_REVISION,
                 "PLIVETFL_GENRE_CHECKPOINT_SHA256": sha256(ckpt), "PLIVETFL_GENRE_CONFIG_REPO": CLAP_CONFIG_REPO,
                 "PLIVETFL_GENRE_CONFIG_REVISION": CLAP_CONFIG_REVISION})
    audio_separator_models(os.path.join(hub, "audio-separator"))
    demucs_models(os.path.join(hub, "demucs"))
    beat_this_checkpoints(os.path.join(hub, "beat_this"))
    acestep_parts(os.path.join(hub, ACESTEP_REPO, ACESTEP_REVISION))
    pins["PLIVETFL_ACESTEP_REPO"] = ACESTEP_REPO
    pins["PLIVETFL_ACESTEP_REVISION"] = ACESTEP_REVISION
    with open(os.path.join(hub, "pins.json"), "w") as f:
        json.dump(pins, f, indent=1, sort_keys=True)
    return pins


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make_hub.py HUB_FOLDER\n")
        sys.exit(2)
    make(sys.argv[1])
