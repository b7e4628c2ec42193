"""safetensors.torch: torch tensors to and from files."""

import numpy as np
import torch

from . import deserialize, serialize


def save_file(tensors, filename, metadata=None):
    with open(filename, "wb") as f:
        f.write(serialize({k: v.detach().cpu().contiguous().numpy() for k, v in tensors.items()}, metadata))


def load_file(filename, device="cpu"):
    with open(filename, "rb") as f:
        arrays, _ = deserialize(f.read())
    return {k: torch.from_numpy(np.ascontiguousarray(v)).to(device) for k, v in arrays.items()}
