"""Simulated FL `arrangement`: the song time of the playhead and the markers."""

from _project import PROJECT, Marker


def currentTime(snap=0):
    return int(PROJECT.transport.position())


def addAutoTimeMarker(time, name):
    # time in ticks of FL's PPQ (general.getRecPPQ).
    if int(time) < 0:
        raise TypeError("marker time out of range")
    PROJECT.markers.append(Marker(time, name))
    PROJECT.markers.sort(key=lambda m: m.time)
    PROJECT.touch()


def getMarkerName(index):
    return PROJECT.markers[index].name if 0 <= index < len(PROJECT.markers) else ""
