"""Development stand-in for Spotify's basic-pitch: polyphonic notes from harmonic sums, on their onsets."""

import pathlib

__version__ = "0.4.0"
ICASSP_2022_MODEL_PATH = pathlib.Path(__file__).parent / "saved_models" / "icassp_2022" / "nmp.onnx"
