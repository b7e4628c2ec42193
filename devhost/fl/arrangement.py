"""Simulated FL `arrangement`: the song time of the playhead."""

from _project import PROJECT


def currentTime(snap=0):
    return int(PROJECT.transport.position())
