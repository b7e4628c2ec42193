"""Simulated FL `mixer`: inserts, their faders, pans, stereo separation, mutes,
routes with their send levels, and the tempo.

An FL without the send-level calls (before FL's scripting API had them) is
played when the environment names PLIVETFL_FL_NO_SEND_LEVELS (the host's
--no-send-levels): getRouteToLevel and setRouteToLevel are then missing."""

import os

import _audio
from _project import PROJECT, SEND_UNITY


def trackCount():
    return len(PROJECT.inserts)


def getTrackName(index):
    return PROJECT.insert(index).name


def setTrackName(index, name):
    # An empty name gives the insert FL's default name back.
    PROJECT.insert(index).name = str(name) or ("Insert %d" % index if 0 < index < len(PROJECT.inserts) - 1
                                               else PROJECT.insert(index).name)
    PROJECT.touch()


def getTrackVolume(index, mode=0):
    # mode 1 answers the fader in dB, as FL's mixer shows it.
    volume = PROJECT.insert(index).volume
    return _audio.fader_db(volume) if mode == 1 else volume


def setTrackVolume(index, volume, pickupMode=0):
    PROJECT.insert(index).volume = min(1.0, max(0.0, float(volume)))
    PROJECT.touch()


def getTrackPan(index):
    return PROJECT.insert(index).pan


def setTrackPan(index, pan, pickupMode=0):
    PROJECT.insert(index).pan = min(1.0, max(-1.0, float(pan)))
    PROJECT.touch()


def getTrackStereoSep(index):
    return PROJECT.insert(index).stereo_sep


def setTrackStereoSep(index, sep, pickupMode=0):
    PROJECT.insert(index).stereo_sep = min(1.0, max(-1.0, float(sep)))
    PROJECT.touch()


def isTrackMuted(index):
    return int(PROJECT.insert(index).muted)


def muteTrack(index, value=-1):
    t = PROJECT.insert(index)
    t.muted = (not t.muted) if value == -1 else bool(value)


def getRouteSendActive(index, destIndex):
    PROJECT.insert(destIndex)
    return int(destIndex in PROJECT.insert(index).routes)


def setRouteTo(index, destIndex, value, updateUI=False):
    routes = PROJECT.insert(index).routes
    PROJECT.insert(destIndex)
    if value:
        routes.setdefault(destIndex, SEND_UNITY)
    else:
        routes.pop(destIndex, None)
    PROJECT.touch()


def getRouteToLevel(index, destIndex):
    # The send knob 0..1 of an existing route (0.8 is 0 dB); no route reads 0.
    PROJECT.insert(destIndex)
    return float(PROJECT.insert(index).routes.get(destIndex, 0.0))


def setRouteToLevel(index, destIndex, level):
    # FL sets the level of a route that exists and ignores the others.
    routes = PROJECT.insert(index).routes
    PROJECT.insert(destIndex)
    if destIndex in routes:
        routes[destIndex] = min(1.0, max(0.0, float(level)))
        PROJECT.touch()


def afterRoutingChanged():
    # FL redraws the routing and rebuilds its processing order.
    PROJECT.routing_refreshes = getattr(PROJECT, "routing_refreshes", 0) + 1


if os.environ.get("PLIVETFL_FL_NO_SEND_LEVELS"):
    del getRouteToLevel, setRouteToLevel


def getCurrentTempo(asInt=False):
    # FL reports the tempo in thousandths of a beat per minute.
    return int(round(PROJECT.tempo * 1000))


def getTrackPeaks(index, mode):
    # The meter's highest peak since it was last read: 0 left, 1 right, 2 both.
    left, right = _audio.take_peaks(PROJECT, index)
    return {0: left, 1: right}.get(mode, max(left, right))


def getTrackPluginId(index, plugIndex):
    # FL's plugin id of a mixer slot; event ids of its parameters build on it.
    PROJECT.insert(index)
    if not 0 <= plugIndex < 10:
        raise TypeError("Mixer slot index out of range")
    return ((index << 6) + plugIndex) << 16


def getTrackColor(index):
    return PROJECT.insert(index).color


def setTrackColor(index, color):
    PROJECT.insert(index).color = int(color) & 0xFFFFFF
    PROJECT.touch()
