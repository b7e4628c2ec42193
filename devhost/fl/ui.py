"""Simulated FL `ui`: which of FL's windows are shown."""

import _project
from _project import PROJECT

widMixer, widChannelRack, widPlaylist, widPianoRoll, widBrowser = 0, 1, 2, 3, 4
_WINDOWS = (widMixer, widChannelRack, widPlaylist, widPianoRoll, widBrowser)


def _check(index):
    if index not in _WINDOWS:
        raise TypeError("unknown window index")


def showWindow(index):
    _check(index)
    PROJECT.windows.add(index)
    _project.window_shown(index)


def hideWindow(index):
    _check(index)
    PROJECT.windows.discard(index)


def getVisible(index):
    _check(index)
    return int(index in PROJECT.windows)
