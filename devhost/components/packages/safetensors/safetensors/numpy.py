"""safetensors.numpy: numpy arrays to and from files."""

from . import deserialize, serialize


def save_file(tensors, filename, metadata=None):
    with open(filename, "wb") as f:
        f.write(serialize(tensors, metadata))


def load_file(filename):
    with open(filename, "rb") as f:
        return deserialize(f.read())[0]
