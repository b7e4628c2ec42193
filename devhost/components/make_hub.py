"""The simulated model hub of the development host: tiny checkpoints in each real layout.

    make_hub.py HUB_FOLDER
writes HUB_FOLDER/<owner>/<repo>/<revision>/<files> and HUB_FOLDER/pins.json with each
repository's revision and, where a worker pins one, the file's SHA-256. Deterministic:
the same files every run, so the pins the build writes into the worker texts hold.
"""

import hashlib
import json
import os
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


def make(hub):
    pins = {}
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
