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


class Marker:
    """An arrangement marker: a time in ticks and a name."""

    def __init__(self, time, name):
        self.time, self.name = int(time), str(name)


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
        self.path = ""              # "" while untitled; a .zip for a zipped project
        self.changed = False
        self.markers = []           # arrangement markers
        self.save_script = ""       # how FL's writer fails: "fail", "leave_temp", "no_header"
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


def replace(fresh):
    """Puts another project in place of the open one (the modules keep their
    reference); the old one's objects are let go."""
    PROJECT.__dict__.clear()
    PROJECT.__dict__.update(fresh.__dict__)
    PROJECT.transport = Transport(PROJECT)
    return PROJECT


def reset(clock=time.monotonic):
    """Starts a fresh demo project in place (the modules keep their reference)."""
    fresh = _demo_project(Project(clock))
    PROJECT.__dict__.clear()
    PROJECT.__dict__.update(fresh.__dict__)
    PROJECT.transport.project = PROJECT
    return PROJECT


# What the simulated engine's routines read and change (devhost/python_project.cpp).

def _sample_name(path):
    name = path.replace("\\", "/").rsplit("/", 1)[-1]
    return name.rsplit(".", 1)[0] if "." in name else name


def engine_clips():
    return [(c.item, c.pos, c.length, c.track, c.start, c.end) for c in PROJECT.clips]


def engine_add_clip(item, pos, length, track, start, end):
    PROJECT.clips.append(Clip(item, pos, length, track, start, end))
    PROJECT.touch()
    return len(PROJECT.clips) - 1


def engine_remove_clips(indexes):
    for i in sorted(indexes, reverse=True):
        del PROJECT.clips[i]
    PROJECT.touch()


def engine_channels():
    return [(c.kind, c.sample, c.plugin.name if c.plugin else "") for c in PROJECT.channels]


def engine_add_channel(kind, sample, plugin):
    name = plugin or (_sample_name(sample) if sample else ("Audio Clip" if kind == CT_AUDIO_CLIP else "Sampler"))
    PROJECT.channels.append(Channel(name, kind, plugin=Plugin(plugin, generator=True) if plugin else None,
                                    sample=sample))
    PROJECT.touch()
    return len(PROJECT.channels) - 1


def engine_set_channel(index, kind, sample, plugin):
    c = PROJECT.channels[index]
    if sample and sample != c.sample:
        c.name = _sample_name(sample)
    c.kind, c.sample = kind, sample
    PROJECT.touch()


def engine_delete_channel(index):
    del PROJECT.channels[index]
    for pattern in PROJECT.patterns.values():
        pattern.notes = {(i - 1 if i > index else i): n for i, n in pattern.notes.items() if i != index}
    PROJECT.editors = {(i - 1 if i > index else i) for i in PROJECT.editors if i != index}
    PROJECT.touch()


def engine_mixer_count():
    return len(PROJECT.inserts)


def engine_add_insert():
    # FL's "Current" track stays last.
    number = len(PROJECT.inserts) - 1
    insert = Insert("Insert %d" % number)
    insert.routes[0] = 1.0
    PROJECT.inserts.insert(number, insert)
    PROJECT.touch()


def engine_slot_plugin(track, slot):
    plugin = PROJECT.inserts[track].slots[slot]
    return plugin.name if plugin else ""


def engine_set_slot(track, slot, plugin):
    PROJECT.inserts[track].slots[slot] = Plugin(plugin)
    PROJECT.touch()


# Told when one of FL's windows is shown (the simulated engine completes its piano roll).
window_listeners = []


def window_shown(index):
    for listener in window_listeners:
        listener(index)
