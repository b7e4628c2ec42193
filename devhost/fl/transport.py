"""Simulated FL `transport`: play, stop, record and the song position."""

import _audio
import _project
from _project import PROJECT, TICKS_PER_BAR
from midi import SONGLENGTH_ABSTICKS, SONGLENGTH_BARS, SONGLENGTH_MS, SONGLENGTH_S


def _t():
    return PROJECT.transport


def start():
    # FL's play button: starts, or pauses where the song is when it plays.
    t = _t()
    if t.playing:
        t.pause()
    else:
        t.play()


def stop():
    _t().stop()


def record():
    t = _t()
    t.recording = not t.recording


def isPlaying():
    return int(_t().playing)


def isRecording():
    return int(_t().recording)


def _ticks_per(mode):
    seconds_per_tick = 60.0 / PROJECT.tempo / _project.PPQ
    return {SONGLENGTH_MS: seconds_per_tick * 1000, SONGLENGTH_S: seconds_per_tick,
            SONGLENGTH_ABSTICKS: 1.0}[mode]


def getSongLength(mode):
    if mode not in (SONGLENGTH_MS, SONGLENGTH_S, SONGLENGTH_ABSTICKS, SONGLENGTH_BARS):
        raise TypeError("unknown song length mode")
    ticks = PROJECT.song_length_ticks()
    if mode == SONGLENGTH_BARS:
        return int(ticks // TICKS_PER_BAR)
    return ticks * _ticks_per(mode)


def getSongPos(mode=-1):
    _t().take_pending(_project.current_cycle())
    ticks = _t().position()
    if mode == -1:
        length = PROJECT.song_length_ticks()
        return ticks / length if length else 0.0
    value = ticks * _ticks_per(mode)
    return int(value) if mode in (SONGLENGTH_MS, SONGLENGTH_ABSTICKS) else value


# FL Studio 2026 takes a new position on its next idle cycle (_release.py).
POSITION_ON_NEXT_CYCLE = False


def setSongPos(position, mode=-1):
    if mode == -1:
        ticks = float(position) * PROJECT.song_length_ticks()
    else:
        ticks = float(position) / _ticks_per(mode)
    if POSITION_ON_NEXT_CYCLE:
        _t().set_position_later(ticks, _project.current_cycle())
    else:
        _t().set_position(ticks)


def getLoopMode():
    # 0: pattern mode, 1: song mode.
    return int(_t().loop_mode)


def setLoopMode():
    # FL's call takes no argument: it toggles between pattern and song mode.
    t = _t()
    t.loop_mode = 0 if t.loop_mode else 1
    _audio.sync(PROJECT, wait=t.playing)
    _audio.publish_transport(t)
