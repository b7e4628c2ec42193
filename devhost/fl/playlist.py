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
