"""Simulated FL `playlist`: track names, mutes, solo and colours (clips go through the engine)."""

from _project import PROJECT, PLAYLIST_TRACKS

TRACK_COLOR = 0x565148      # the colour of a track nobody has coloured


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


def isTrackMuted(index):
    return int(_track(index) + 1 in PROJECT.track_muted)


def muteTrack(index, value=-1):
    # -1 toggles, as FL's button does; 0 and 1 set the state.
    number = _track(index) + 1
    muted = (number not in PROJECT.track_muted) if value == -1 else bool(value)
    (PROJECT.track_muted.add if muted else PROJECT.track_muted.discard)(number)
    PROJECT.touch()


def isTrackSolo(index):
    return int(_track(index) + 1 in PROJECT.track_solo)


def soloTrack(index, value=-1, inGroup=False):
    # -1 toggles; a solo track is the only one heard, and soloing another moves the solo there.
    number = _track(index) + 1
    solo = (number not in PROJECT.track_solo) if value == -1 else bool(value)
    PROJECT.track_solo.clear() if solo else PROJECT.track_solo.discard(number)
    if solo:
        PROJECT.track_solo.add(number)
    PROJECT.touch()


def getTrackColor(index):
    return PROJECT.track_colors.get(_track(index) + 1, TRACK_COLOR)


def setTrackColor(index, color):
    PROJECT.track_colors[_track(index) + 1] = int(color) & 0xFFFFFF
    PROJECT.touch()
