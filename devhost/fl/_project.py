"""The simulated FL Studio project behind the dev host's FL Python modules.

One process-wide `PROJECT` holds what FL keeps: channels, patterns with their
notes, playlist tracks and clips, mixer inserts with effect slots and routes,
plug-ins with parameters that show display texts, and the transport, whose
song position runs on a clock while it plays. The modules in this folder
(`channels`, `mixer`, ...) are thin views over it; the dev host's simulated
engine acts on the same objects.
"""

import math
import time

import _audio

PPQ = 96
TICKS_PER_BAR = 4 * PPQ
MIXER_TRACKS = 127          # master, inserts 1-125, "current"
PLAYLIST_TRACKS = 500
MIXER_SLOTS = 10

CT_SAMPLER, CT_HYBRID, CT_GEN_PLUG, CT_LAYER, CT_AUDIO_CLIP, CT_AUTO_CLIP = 0, 1, 2, 3, 4, 5


class Param:
    """A plug-in parameter: a normalised value 0..1 and how the plug-in shows it."""

    def __init__(self, name, value=0.0, lo=0.0, hi=1.0, unit="", curve="lin", labels=None,
                 decimals=1):
        self.name, self.value = name, float(value)
        self.lo, self.hi, self.unit, self.curve = lo, hi, unit, curve
        self.labels, self.decimals = labels, decimals

    def display(self, value=None):
        v = min(1.0, max(0.0, self.value if value is None else float(value)))
        if self.labels:
            return self.labels[int(round(v * (len(self.labels) - 1)))]
        if self.curve == "log":
            x = self.lo * math.pow(self.hi / self.lo, v)
        else:
            x = self.lo + (self.hi - self.lo) * v
        return ("%.*f %s" % (self.decimals, x, self.unit)).strip()


class Plugin:
    def __init__(self, name, params=(), generator=False):
        self.name, self.params, self.generator = name, list(params), generator


class Channel:
    def __init__(self, name, kind=CT_SAMPLER, plugin=None, mixer_track=0, sample=""):
        self.name, self.kind, self.plugin = name, kind, plugin
        self.mixer_track, self.sample = mixer_track, sample
        self.volume, self.pan, self.color = 0.78, 0.0, 0
        self.selected, self.muted, self.group = False, False, "Unsorted"


class Note:
    def __init__(self, number, time, length, velocity=0.78, flags=0):
        self.number, self.time, self.length = number, time, length
        self.velocity, self.flags = velocity, flags


class Pattern:
    def __init__(self, name):
        self.name, self.color = name, 0
        self.length_steps = 0       # 0: the pattern grows to fit its notes
        self.notes = {}             # channel index -> [Note]

    def is_empty(self):
        return not any(self.notes.values())


class Clip:
    """A playlist clip: item is a channel index, or 0x5000 + a pattern number."""

    def __init__(self, item, pos, length, track, start=-1.0, end=-1.0):
        self.item, self.pos, self.length, self.track = item, pos, length, track
        self.start, self.end = start, end


class Insert:
    def __init__(self, name):
        self.name, self.volume, self.pan = name, 0.8, 0.0
        self.muted, self.color = False, 0
        self.slots = [None] * MIXER_SLOTS
        self.routes = {}            # target insert -> send level 0..1


class Transport:
    """Song position in ticks; while playing it advances with the clock."""

    def __init__(self, project):
        self.project = project
        self.playing, self.recording = False, False
        self.loop_mode = 0          # 0 pattern, 1 song, as FL starts
        self._pos, self._since = 0.0, 0.0

    def position(self):
        if not self.playing:
            return self._pos
        beats = (self.project.clock() - self._since) * self.project.tempo / 60.0
        return self._pos + beats * PPQ

    def set_position(self, ticks):
        self._pos, self._since = max(0.0, float(ticks)), self.project.clock()
        _audio.publish_transport(self)

    def play(self):
        if not self.playing:
            _audio.sync(self.project)
            self._since, self.playing = self.project.clock(), True
            _audio.publish_transport(self)

    def pause(self):
        self._pos, self.playing = self.position(), False
        _audio.publish_transport(self)

    def stop(self):
        # FL's stop returns to where playback started.
        self.playing, self.recording = False, False
        _audio.publish_transport(self)


class Project:
    def __init__(self, clock=time.monotonic):
        self.clock = clock
        self.tempo = 140.0
        self.path = ""              # "" while untitled
        self.changed = False
        self.undo = []              # undo step names, oldest first
        self.channels = []
        self.patterns = {1: Pattern("Pattern 1")}
        self.current_pattern = 1
        self.playlist_tracks = ["Track %d" % i for i in range(1, PLAYLIST_TRACKS + 1)]
        self.clips = []
        self.inserts = [Insert("Master")] + [Insert("Insert %d" % i)
                                              for i in range(1, MIXER_TRACKS - 1)]
        self.inserts.append(Insert("Current"))
        for i in range(1, MIXER_TRACKS - 1):
            self.inserts[i].routes[0] = 1.0
        self.windows = set()        # visible FL windows by FL's window index
        self.editors = set()        # channels (global index) whose plug-in window shows
        self.channel_filter = "All"  # the Channel Rack's filter group
        self.transport = Transport(self)

    def channel(self, index):
        if not 0 <= index < len(self.channels):
            raise TypeError("Channel index out of range")
        return self.channels[index]

    def insert(self, index):
        if not 0 <= index < len(self.inserts):
            raise TypeError("Mixer track index out of range")
        return self.inserts[index]

    def pattern(self, number):
        if number not in self.patterns:
            if not 1 <= number <= 999:
                raise TypeError("Pattern index out of range")
            self.patterns[number] = Pattern("Pattern %d" % number)
        return self.patterns[number]

    def song_length_ticks(self):
        return max([c.pos + c.length for c in self.clips] or [0])

    def touch(self):
        self.changed = True


DEMO_BARS = 16


def _demo_project(project):
    """The starting project: a 16-bar song of kick, bass and sub as audio
    clips on their own inserts, a synth channel, and a limiter and the
    PlivetFL MCP Bridge (the owner instance) on the master."""
    limiter = Plugin("Fruity Limiter", [
        Param("Gain", 0.5, -25.0, 25.0, "dB"),
        Param("Ceiling", 1.0, -25.0, 0.0, "dB"),
        Param("Mode", 0.0, labels=["Limit", "Compress", "Noise gate"]),
    ])
    project.inserts[0].slots[0] = limiter
    project.inserts[0].slots[1] = Plugin("PlivetFL MCP Bridge")
    synth = Plugin("3x Osc", [
        Param("Osc 1 Coarse", 0.5, -24.0, 24.0, "st", decimals=0),
        Param("Cutoff", 1.0, 20.0, 20000.0, "Hz", curve="log", decimals=0),
    ], generator=True)
    samples = _audio.demo_samples(project.tempo)
    project.channels = [
        Channel("Kick", CT_AUDIO_CLIP, mixer_track=1, sample=samples["Kick"]),
        Channel("Bass", CT_AUDIO_CLIP, mixer_track=2, sample=samples["Bass"]),
        Channel("Sub", CT_AUDIO_CLIP, mixer_track=3, sample=samples["Sub"]),
        Channel("Synth", CT_GEN_PLUG, plugin=synth, mixer_track=4),
    ]
    for i, name in enumerate(("Kick", "Bass", "Sub", "Synth"), 1):
        project.inserts[i].name = name
        project.playlist_tracks[i - 1] = name
    for bar in range(DEMO_BARS):
        at = bar * TICKS_PER_BAR
        project.clips += [Clip(0, at + beat * PPQ, PPQ, 1) for beat in range(4)]
        project.clips += [Clip(1, at, TICKS_PER_BAR, 2), Clip(2, at, TICKS_PER_BAR, 3)]
    return project


PROJECT = _demo_project(Project())


def reset(clock=time.monotonic):
    """Starts a fresh demo project in place (the modules keep their reference)."""
    fresh = _demo_project(Project(clock))
    PROJECT.__dict__.clear()
    PROJECT.__dict__.update(fresh.__dict__)
    PROJECT.transport.project = PROJECT
    return PROJECT
