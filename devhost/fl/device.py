"""Simulated FL `device`. The bridge lists this module's functions (fl_probe)
and calls none of them yet; a MIDI controller script is never assigned here."""


def isAssigned():
    return 0
