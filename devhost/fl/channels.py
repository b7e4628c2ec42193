"""Simulated FL `channels`: the Channel Rack.

Indexes are positions in the Channel Rack's current filter group unless
useGlobalIndex is true; the filter shows every channel while it is "All".
"""

import _audio
from _project import PROJECT

def _visible():
    group = PROJECT.channel_filter
    return [i for i, c in enumerate(PROJECT.channels) if group == "All" or c.group == group]


def _index(index, useGlobalIndex=False):
    if useGlobalIndex:
        PROJECT.channel(index)
        return index
    visible = _visible()
    if not 0 <= index < len(visible):
        raise TypeError("Channel index out of range")
    return visible[index]


def _ch(index, useGlobalIndex=False):
    return PROJECT.channels[_index(index, useGlobalIndex)]


def channelCount(globalCount=False):
    return len(PROJECT.channels) if globalCount else len(_visible())


def getChannelName(index, useGlobalIndex=False):
    return _ch(index, useGlobalIndex).name


def setChannelName(index, name, useGlobalIndex=False):
    _ch(index, useGlobalIndex).name = str(name)
    PROJECT.touch()


def getChannelType(index, useGlobalIndex=False):
    return _ch(index, useGlobalIndex).kind


def getTargetFxTrack(index, useGlobalIndex=False):
    return _ch(index, useGlobalIndex).mixer_track


def setTargetFxTrack(index, track, useGlobalIndex=False):
    PROJECT.insert(track)
    _ch(index, useGlobalIndex).mixer_track = track
    PROJECT.touch()


def getChannelVolume(index, mode=0, useGlobalIndex=False):
    # mode 1 answers the volume in dB, as the Channel Rack's hint shows it.
    volume = _ch(index, useGlobalIndex).volume
    return _audio.channel_db(volume) if mode == 1 else volume


def setChannelVolume(index, volume, pickupMode=0, useGlobalIndex=False):
    _ch(index, useGlobalIndex).volume = min(1.0, max(0.0, float(volume)))
    PROJECT.touch()


def getChannelPan(index, useGlobalIndex=False):
    return _ch(index, useGlobalIndex).pan


def setChannelPan(index, pan, pickupMode=0, useGlobalIndex=False):
    _ch(index, useGlobalIndex).pan = min(1.0, max(-1.0, float(pan)))
    PROJECT.touch()


def getRecEventId(index, useGlobalIndex=False):
    # The base of the channel's REC events; its plugin's parameters follow
    # midi.REC_Chan_Plugin_First.
    return _index(index, useGlobalIndex) << 16


def isChannelMuted(index, useGlobalIndex=False):
    return int(_ch(index, useGlobalIndex).muted)


def muteChannel(index, value=-1, useGlobalIndex=False):
    c = _ch(index, useGlobalIndex)
    c.muted = (not c.muted) if value == -1 else bool(value)


def selectedChannel(canBeNone=False, offset=0, indexGlobal=False):
    for pos, i in enumerate(_visible()):
        if PROJECT.channels[i].selected:
            return i if indexGlobal else pos
    return -1 if canBeNone else 0


def isChannelSelected(index, useGlobalIndex=False):
    return int(_ch(index, useGlobalIndex).selected)


def selectOneChannel(index, useGlobalIndex=False):
    target = _index(index, useGlobalIndex)
    for i, c in enumerate(PROJECT.channels):
        c.selected = i == target


def deselectAll():
    for c in PROJECT.channels:
        c.selected = False


def showEditor(index, value=-1, useGlobalIndex=False):
    i = _index(index, useGlobalIndex)
    show = (i not in PROJECT.editors) if value == -1 else bool(value)
    (PROJECT.editors.add if show else PROJECT.editors.discard)(i)


def channelNumber(canBeNone=False, offset=0):
    return selectedChannel(canBeNone, offset)


# Pitch modes of getChannelPitch and setChannelPitch: 0 the knob's position
# -1..1 over its range, 1 cents, 2 the range in semitones.
PITCH_NORMALIZED, PITCH_CENTS, PITCH_RANGE = 0, 1, 2


def getChannelPitch(index, mode=0, useGlobalIndex=False):
    c = _ch(index, useGlobalIndex)
    if mode == PITCH_CENTS:
        return c.pitch_cents
    if mode == PITCH_RANGE:
        return c.pitch_range
    return c.pitch_cents / (100.0 * c.pitch_range) if c.pitch_range else 0.0


def setChannelPitch(index, value, mode=0, pickupMode=0, useGlobalIndex=False):
    c = _ch(index, useGlobalIndex)
    if mode == PITCH_RANGE:
        c.pitch_range = max(0, min(48, int(round(value))))
    elif mode == PITCH_CENTS:
        c.pitch_cents = int(round(value))
    else:
        c.pitch_cents = int(round(float(value) * 100 * c.pitch_range))
    # The knob cannot leave its range.
    limit = 100 * c.pitch_range
    c.pitch_cents = max(-limit, min(limit, c.pitch_cents))
    PROJECT.touch()


def getChannelColor(index, useGlobalIndex=False):
    return _ch(index, useGlobalIndex).color


def setChannelColor(index, color, useGlobalIndex=False):
    _ch(index, useGlobalIndex).color = int(color) & 0xFFFFFF
    PROJECT.touch()
