"""Simulated FL `general`: API version, undo steps and the changed flag."""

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
