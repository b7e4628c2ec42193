"""Simulated FL `midi`: the constants the bridge imports from FL's module."""

# Song position modes of transport.getSongPos and setSongPos.
SONGLENGTH_MS, SONGLENGTH_S, SONGLENGTH_ABSTICKS, SONGLENGTH_BARS = 0, 1, 2, 3
