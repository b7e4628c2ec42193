"""Development stand-in for audio-separator.

Separator loads a model file from its model folder (fetched from the simulated hub when
missing) and writes each output as "<input>_(<Stem>)_<model>.wav", as the real package
names them. What each model does to the audio, with masks that sum to one:
BS-Roformer-SW the six-stem soft masks; the karaoke model the stereo centre (lead)
against the rest; the de-reverb model a spectral decay gate; DrumSep a band and decay
split of a drum stem into kick, snare, toms, hh, ride and crash, written at 44.1 kHz.
"""

__version__ = "0.48.0"
