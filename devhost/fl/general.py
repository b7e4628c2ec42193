"""Simulated FL `general`: API version, undo steps and the changed flag."""

from _project import PROJECT, PPQ

# FL Studio 2025 reports scripting API version 38.
API_VERSION = 38


def getVersion():
    return API_VERSION


def saveUndo(undoName, flags=0):
    PROJECT.undo.append(str(undoName))


def getChangedFlag():
    return int(PROJECT.changed)


def getRecPPQ():
    return PPQ


def getProjectTitle():
    name = PROJECT.path.replace("\\", "/").rsplit("/", 1)[-1]
    return name[:-4] if name.lower().endswith(".flp") else name
