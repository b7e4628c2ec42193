"""Simulated FL `playlist`: track names and mutes (clips go through the engine)."""

from _project import PROJECT, PLAYLIST_TRACKS


def _track(index):
    if not 1 <= index <= PLAYLIST_TRACKS:
        raise TypeError("Playlist track index out of range")
    return index - 1


def trackCount():
    return PLAYLIST_TRACKS


def getTrackName(index):
    return PROJECT.playlist_tracks[_track(index)]


def setTrackName(index, name):
    PROJECT.playlist_tracks[_track(index)] = str(name)
    PROJECT.touch()


def getTrackColor(index):
    return PROJECT.playlist_colors.get(_track(index), 0)


def setTrackColor(index, color):
    PROJECT.playlist_colors[_track(index)] = int(color) & 0xFFFFFF
    PROJECT.touch()


def isTrackMuted(index):
    return int(_track(index) in PROJECT.playlist_muted)


def muteTrack(index, value=-1):
    t = _track(index)
    muted = (t not in PROJECT.playlist_muted) if value == -1 else bool(value)
    (PROJECT.playlist_muted.add if muted else PROJECT.playlist_muted.discard)(t)
    PROJECT.touch()
