"""get_model: the pretrained models by name."""

import os
import shutil

import torch

from .separate import HTDemucs

SOURCES = {"htdemucs": ["drums", "bass", "other", "vocals"],
           "htdemucs_6s": ["drums", "bass", "other", "vocals", "guitar", "piano"]}
HUB_ENV = "PLIVETFL_SIM_HUB"


class ModelLoadingError(RuntimeError):
    pass


def _checkpoints():
    home = os.environ.get("TORCH_HOME") or os.path.join(os.path.expanduser("~"), ".cache", "torch")
    return os.path.join(home, "hub", "checkpoints")


def _fetch(name, dest):
    hub = os.environ.get(HUB_ENV)
    src = os.path.join(hub or "", "demucs", name + ".th")
    if not hub or not os.path.isfile(src):
        raise ModelLoadingError("Could not download the %s checkpoint (no model hub reachable)" % name)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    with open(src, "rb") as a, open(dest + ".partial", "wb") as b:
        shutil.copyfileobj(a, b, 1 << 20)
    os.replace(dest + ".partial", dest)


def get_model(name, repo=None):
    if name not in SOURCES:
        raise ModelLoadingError("Could not find a pretrained model with name %s." % name)
    path = os.path.join(_checkpoints(), name + ".th")
    if not os.path.exists(path):
        _fetch(name, path)
    pkg = torch.load(path, map_location="cpu", weights_only=True)
    if list(pkg.get("sources") or []) != SOURCES[name]:
        raise ModelLoadingError("the %s checkpoint names other sources" % name)
    return HTDemucs(pkg["sources"], int(pkg["samplerate"]), pkg["state"])
