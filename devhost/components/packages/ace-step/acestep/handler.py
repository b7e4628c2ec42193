"""The DiT handler: loads the turbo model's formant tables from the checkpoints folder."""

import os

import numpy as np

WEIGHT_FILES = ("model.safetensors", "diffusion_pytorch_model.safetensors")


def checkpoints_dir(project_root=None):
    return os.environ.get("ACESTEP_CHECKPOINTS_DIR") or os.path.join(project_root or os.getcwd(), "checkpoints")


def load_weights(folder):
    from safetensors.numpy import load_file
    for name in WEIGHT_FILES:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            return load_file(path)
    raise FileNotFoundError("no model weights in %s" % folder)


class AceStepHandler:
    def __init__(self):
        self.model = None
        self.vae = None
        self.device = "cpu"

    def initialize_service(self, project_root=None, config_path="acestep-v15-turbo", device="auto",
                           offload_to_cpu=False, quantization=None, **_):
        """(status message, ok) as the real handler answers."""
        root = checkpoints_dir(project_root)
        try:
            self.model = load_weights(os.path.join(root, config_path))
            self.vae = load_weights(os.path.join(root, "vae"))
        except Exception as e:  # noqa: BLE001 - reported as the handler reports it
            return "Error initializing model: %s" % e, False
        if "formants" not in self.model:
            return "Error initializing model: %s has no formant table" % config_path, False
        self.device = "cpu" if device in ("auto", None) else device
        return "Model initialized on %s" % self.device, True

    @property
    def formants(self):
        return np.asarray(self.model["formants"], np.float64)

    @property
    def bandwidths(self):
        return np.asarray(self.model.get("bandwidths", np.array([80.0, 100.0, 120.0])), np.float64)
