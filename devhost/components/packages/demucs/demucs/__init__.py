"""Development stand-in for Demucs.

get_model loads a model's small checkpoint (its sources, rate and mask settings) from
the torch hub folder, fetching it from the simulated hub when missing; apply_model
separates with soft masks that sum to one, so the stems add up to the input: a
median-filter harmonic/percussive split, a low band for the bass, the stereo centre
of the harmonic band for the vocals, and for htdemucs_6s guitar and piano out of the rest.
"""

__version__ = "4.1.0"
