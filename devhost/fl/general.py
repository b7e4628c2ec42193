"""Simulated FL `general`: API version, undo steps, the changed flag and the
song's REC events (the tempo)."""

import midi
from _project import PROJECT

# FL Studio 2025 reports scripting API version 38 (45 for 2026: _release.py).
API_VERSION = 38


def getVersion():
    return API_VERSION


def saveUndo(undoName, flags=0):
    PROJECT.undo.append(str(undoName))


def getChangedFlag():
    return int(PROJECT.changed)


def getRecPPQ():
    return PROJECT.ppq


def getProjectTitle():
    name = PROJECT.path.replace("\\", "/").rsplit("/", 1)[-1]
    return name[:-4] if name.lower().endswith(".flp") else name


# The tempo's REC value is thousandths of a beat per minute; FL keeps it in 10-522 BPM.
TEMPO_RANGE = (10.0, 522.0)


def processRECEvent(eventId, value, flags):
    """FL's record event: sets (unless REC_GetValue) and answers the event's value."""
    if eventId != midi.REC_Tempo:
        raise TypeError("unknown REC event %d" % eventId)
    if not flags & midi.REC_GetValue:
        bpm = min(TEMPO_RANGE[1], max(TEMPO_RANGE[0], int(value) / 1000.0))
        if bpm != PROJECT.tempo:
            PROJECT.tempo = bpm
            PROJECT.touch()
    return int(round(PROJECT.tempo * 1000))
