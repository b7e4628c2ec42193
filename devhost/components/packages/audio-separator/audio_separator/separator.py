"""Separator: load_model, separate and download_model_files."""

import json
import os
import shutil

import numpy as np
import torch

from . import masks

MODELS = {"BS-Roformer-SW.ckpt": "roformer6", "bs_roformer_karaoke_frazer_becruily.ckpt": "karaoke",
          "MDX23C-De-Reverb-aufr33-jarredou.ckpt": "dereverb", "MDX23C-DrumSep-aufr33-jarredou.ckpt": "drumsep"}
HUB_ENV = "PLIVETFL_SIM_HUB"
MODEL_RATE = 44100


class Separator:
    def __init__(self, model_file_dir="/tmp/audio-separator-models/", output_dir=None, output_format="WAV",
                 normalization_threshold=0.9, mdxc_params=None, log_level=None, **_):
        self.model_file_dir = model_file_dir
        self.output_dir = output_dir or os.getcwd()
        self.output_format = output_format.lower()
        self.normalization_threshold = float(normalization_threshold)
        self.mdxc_params = dict(mdxc_params or {})
        self.model_name = None
        self.kind = None
        self.settings = None

    def download_model_files(self, model_filename):
        if model_filename not in MODELS:
            raise ValueError("Model file %s not found in supported model files" % model_filename)
        os.makedirs(self.model_file_dir, exist_ok=True)
        for name in (model_filename, os.path.splitext(model_filename)[0] + ".yaml"):
            dest = os.path.join(self.model_file_dir, name)
            if os.path.exists(dest):
                continue
            hub = os.environ.get(HUB_ENV)
            src = os.path.join(hub or "", "audio-separator", name)
            if not hub or not os.path.isfile(src):
                raise RuntimeError("Failed to download %s (no model hub reachable)" % name)
            with open(src, "rb") as a, open(dest + ".part", "wb") as b:
                shutil.copyfileobj(a, b, 1 << 20)
            os.replace(dest + ".part", dest)
        return os.path.join(self.model_file_dir, model_filename)

    def load_model(self, model_filename="model_bs_roformer_ep_317_sdr_12.9755.ckpt"):
        path = self.download_model_files(model_filename)
        state = torch.load(path, map_location="cpu", weights_only=True)
        if state.get("kind") != MODELS[model_filename]:
            raise ValueError("%s is not a %s checkpoint" % (model_filename, MODELS[model_filename]))
        self.model_name, self.kind, self.settings = os.path.splitext(model_filename)[0], state["kind"], state
        with open(os.path.splitext(path)[0] + ".yaml", "r", encoding="utf-8") as f:
            self.config = json.load(f)

    def separate(self, audio_file_path, custom_output_names=None):
        import soundfile as sf
        if self.kind is None:
            raise ValueError("Initialization failed or model not loaded. Please load a model before attempting "
                             "to separate.")
        data, sr = sf.read(audio_file_path, dtype="float32", always_2d=True)
        data = np.repeat(data, 2, axis=1) if data.shape[1] == 1 else data[:, :2]
        if sr != MODEL_RATE:
            data = masks.resample(data, sr, MODEL_RATE)
        outs = masks.run(self.kind, data, MODEL_RATE, self.settings)
        base = os.path.splitext(os.path.basename(audio_file_path))[0]
        written = []
        peak = max(float(np.max(np.abs(a))) for a in outs.values()) or 1.0
        scale = min(1.0, self.normalization_threshold / peak)
        for stem, audio in outs.items():
            name = "%s_(%s)_%s.%s" % (base, stem, self.model_name, self.output_format)
            sf.write(os.path.join(self.output_dir, name), (audio * scale).astype(np.float32), MODEL_RATE,
                     subtype="FLOAT")
            written.append(name)
        return written
