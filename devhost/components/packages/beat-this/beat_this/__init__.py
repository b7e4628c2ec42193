"""Development stand-in for beat_this: 50 fps beat and downbeat logits.

Beat logits come from aubio's beat tracker, downbeat logits from the low band's onset
strength at the beats (the bar's strongest beat phase); the minimal postprocessor picks
their peaks as the real one does.
"""

__version__ = "1.1.0"
