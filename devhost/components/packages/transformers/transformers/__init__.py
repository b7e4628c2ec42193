"""Development stand-in for transformers' CLAP: ClapConfig, ClapModel and ClapProcessor.

A small model of real torch layers under transformers' parameter names (text and audio
encoders, projections), saved and loaded as config.json and model.safetensors. Its
embeddings mean nothing: it carries the genre recogniser's calls, not its accuracy.
"""

from .clap import ClapConfig, ClapModel, ClapProcessor

__version__ = "5.23.0"
__all__ = ["ClapConfig", "ClapModel", "ClapProcessor"]
