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

    floor, shown, pending = None, None, ()
    law = None      # a hosted plugin's own display law by name (Serum 2's, in _plugin_models)

    def __init__(self, name, value=0.0, lo=0.0, hi=1.0, unit="", curve="lin", labels=None,
                 decimals=1, floor=None):
        self.name, self.value = name, float(value)
        self.lo, self.hi, self.unit, self.curve = lo, hi, unit, curve
        self.labels, self.decimals, self.floor = labels, decimals, floor
        self.shown = self.value     # what a hosted plugin's display shows
        self.pending = []           # (idle cycle, value): changes its display has yet to show

    def display(self, value=None):
        v = min(1.0, max(0.0, self.value if value is None else float(value)))
        if self.law:
            import _plugin_models
            return _plugin_models.law_text(self.law, v)
        if self.labels:
            return self.labels[int(round(v * (len(self.labels) - 1)))]
        if self.floor and v == 0.0:
            return self.floor       # a dB knob at its lowest shows minus infinity
        if self.curve == "log":
            x = self.lo * math.pow(self.hi / self.lo, v)
        elif self.curve == "pow":
            x = self.lo + (self.hi - self.lo) * v ** 3
        else:
            x = self.lo + (self.hi - self.lo) * v
        if self.unit == ":1":
            return "%.*f:1" % (self.decimals, x)
        return ("%.*f %s" % (self.decimals, x, self.unit)).strip()


class Plugin:
    lag, per_cycle, writes = 0, None, 0

    def __init__(self, name, params=(), generator=False):
        self.name, self.params, self.generator = name, list(params), generator
        self.lag = 0                # idle cycles before the display shows a change
        self.per_cycle = None       # changes taken per idle cycle (None: all of them)
        self.writes = 0             # changes taken in this cycle

    write_cycle = -1

    def set(self, param, value, cycle):
        """A write from FL: skipped when it is the held value, dropped past
        the plugin's changes per cycle."""
        if value == param.value:
            return
        if cycle != self.write_cycle:
            self.write_cycle, self.writes = cycle, 0
        if self.per_cycle is not None and self.writes >= self.per_cycle:
            return
        self.writes += 1
        param.value = value
        if self.lag:
            param.pending = list(param.pending) + [(cycle + self.lag, value)]

    def shown_text(self, param, cycle):
        # FL's own plugins show a change at once; hosted ones what they took
        # by this idle cycle.
        if not self.lag or param.shown is None:
            return param.display()
        due = [v for at, v in param.pending if at <= cycle]
        if due:
            param.shown = due[-1]
            param.pending = [(at, v) for at, v in param.pending if at > cycle]
        elif not param.pending:
            param.shown = param.value   # a value set from a state load
        return param.display(param.shown)


class Channel:
    def __init__(self, name, kind=CT_SAMPLER, plugin=None, mixer_track=0, sample=""):
        self.name, self.kind, self.plugin = name, kind, plugin
        self.mixer_track, self.sample = mixer_track, sample
        self.volume, self.pan, self.color = 0.78, 0.0, 0
        self.selected, self.muted, self.group = False, False, "Unsorted"
        self.pitch_cents, self.pitch_range = 0, 2    # the pitch knob and its range in semitones
        self.swing = 0.0
        self.automation_points = []  # an automation clip's (delta beats, level, tension)
        self.automation_target = None  # the REC event id an automation clip drives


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


# FL's send knob: 0.8 is 0 dB, as on a fader.
SEND_UNITY = 0.8


class Insert:
    def __init__(self, name):
        self.name, self.volume, self.pan = name, 0.8, 0.0
        self.stereo_sep = 0.0       # -1 mono .. 1 twice as wide
        self.muted, self.color = False, 0
        self.slots = [None] * MIXER_SLOTS
        self.routes = {}            # target insert -> send level 0..1 (SEND_UNITY is 0 dB)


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
        if _audio.available():
            return _audio.position()    # where the render is, jumps included
        beats = (self.project.clock() - self._since) * self.project.tempo / 60.0
        return self._pos + beats * PPQ

    def set_position(self, ticks):
        self._pos, self._since = max(0.0, float(ticks)), self.project.clock()
        self.pending = None
        if self.playing:
            _audio.sync(self.project, wait=True)    # what plays from there is the project as it is
        _audio.publish_transport(self, self._pos)

    pending = None                  # (idle cycle asked in, ticks): a position FL takes next cycle

    def set_position_later(self, ticks, cycle):
        self.pending = (cycle, ticks)

    def take_pending(self, cycle):
        if self.pending is not None and cycle > self.pending[0]:
            self.set_position(self.pending[1])

    def play(self):
        if not self.playing:
            _audio.sync(self.project, wait=True)
            self._since, self.playing = self.project.clock(), True
            _audio.publish_transport(self)

    def pause(self):
        self._pos = self.position()
        self.playing = False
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
        self.track_muted = set()    # playlist track numbers that are muted
        self.track_solo = set()     # the playlist track that is solo (FL's solo is one track)
        self.track_colors = {}      # playlist track number -> colour other than the default
        self.clips = []
        self.inserts = [Insert("Master")] + [Insert("Insert %d" % i)
                                              for i in range(1, MIXER_TRACKS - 1)]
        self.inserts.append(Insert("Current"))
        for i in range(1, MIXER_TRACKS - 1):
            self.inserts[i].routes[0] = SEND_UNITY
        self.windows = set()        # visible FL windows by FL's window index
        self.editors = set()        # channels (global index) whose plug-in window shows
        self.channel_filter = "All"  # the Channel Rack's filter group
        self.cycle = 0              # FL's idle cycles (main-loop turns) so far
        self.ppq = PPQ              # the project's resolution: the piano roll's and its notes' ticks
        self.numerator, self.denominator = 4, 4
        self.playlist_tool = 0
        self.prompts = []           # titles of the modal prompts FL opened
        self.channel_groups = ["Unsorted", "Audio", "Automation"]  # the filter's groups, FL's value = index
        self.export_script = {}     # how FL's export goes wrong (devhost/export_host.cpp)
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
    # Hosted VST3 plugins beside FL's own: a synth on a channel, a reverb in a mixer slot.
    pad = Plugin("Nebula Pad", [
        Param("Cutoff", 0.6, 20.0, 20000.0, "Hz", curve="log", decimals=0),
        Param("Resonance", 0.2, 0.0, 100.0, "%", decimals=0),
        Param("Release", 0.35, 0.0, 10.0, "s", decimals=2),
    ], generator=True)
    project.channels.append(Channel("Pad", CT_GEN_PLUG, plugin=pad, mixer_track=5))
    project.inserts[3].slots[0] = Plugin("Room Reverb", [
        Param("Mix", 0.3, 0.0, 100.0, "%", decimals=0),
        Param("Decay", 0.5, 0.1, 20.0, "s", decimals=2),
    ])
    return project


PROJECT = _demo_project(Project())


def replace(fresh):
    """Puts another project in place of the open one (the modules keep their
    reference); the old one's objects are let go."""
    PROJECT.__dict__.clear()
    PROJECT.__dict__.update(fresh.__dict__)
    PROJECT.transport = Transport(PROJECT)
    _loaded()
    return PROJECT


def reset(clock=time.monotonic):
    """Starts a fresh demo project in place (the modules keep their reference)."""
    fresh = _demo_project(Project(clock))
    PROJECT.__dict__.clear()
    PROJECT.__dict__.update(fresh.__dict__)
    PROJECT.transport.project = PROJECT
    _loaded()
    return PROJECT


# What the simulated engine's routines read and change (devhost/python_project.cpp).

def _sample_name(path):
    name = path.replace("\\", "/").rsplit("/", 1)[-1]
    return name.rsplit(".", 1)[0] if "." in name else name


def engine_clips():
    return [(c.item, c.pos, c.length, c.track, c.start, c.end) for c in PROJECT.clips]


def engine_clips_signature():
    """Changes whenever the clip list is replaced, grows, shrinks or its last
    clip changes: the engine reads the clips again only then."""
    clips = PROJECT.clips
    last = clips[-1] if clips else None
    tail = (last.item, last.pos, last.length, last.track, last.start, last.end) if last else ()
    return "%d:%d:%r" % (id(clips), len(clips), tail)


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


CHANNEL_NAMES = {CT_AUDIO_CLIP: "Audio Clip", CT_AUTO_CLIP: "Automation Clip"}


def engine_add_channel(kind, sample, plugin):
    name = plugin or (_sample_name(sample) if sample else CHANNEL_NAMES.get(kind, "Sampler"))
    PROJECT.channels.append(Channel(name, kind, plugin=_make_plugin(plugin, True) if plugin else None,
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
    # FL removes the channel's playlist clips and renumbers the later channels' ones.
    PROJECT.clips = [c for c in PROJECT.clips if c.item != index]
    for c in PROJECT.clips:
        if index < c.item < 0x5000:
            c.item -= 1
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
    insert.routes[0] = SEND_UNITY
    PROJECT.inserts.insert(number, insert)
    PROJECT.touch()


def engine_slot_plugin(track, slot):
    plugin = PROJECT.inserts[track].slots[slot]
    return plugin.name if plugin else ""


def _hosted(index, slot):
    return PROJECT.channels[index].plugin if slot < 0 else PROJECT.inserts[index].slots[slot]


def engine_plugin_params(index, slot):
    plugin = _hosted(index, slot)
    return [p.value for p in plugin.params] if plugin else []


def engine_plugin_component(index, slot):
    """The plugin's own component state where its model writes one, else b""."""
    import _plugin_models
    plugin = _hosted(index, slot)
    codec = _plugin_models.COMPONENTS.get(plugin.name) if plugin else None
    return codec[0](plugin) if codec else b""


def engine_set_plugin_component(index, slot, data):
    """1 when the plugin's model took its component state, 0 when it has none
    of its own; a state it cannot read raises (FL: the plugin rejected it)."""
    import _plugin_models
    plugin = _hosted(index, slot)
    codec = _plugin_models.COMPONENTS.get(plugin.name) if plugin else None
    if not codec:
        return 0
    codec[1](plugin, bytes(data))
    PROJECT.touch()
    return 1


def engine_set_plugin_params(index, slot, values):
    plugin = _hosted(index, slot)
    for param, value in zip(plugin.params if plugin else [], values):
        param.value = min(1.0, max(0.0, float(value)))
    PROJECT.touch()


def engine_set_slot(track, slot, plugin):
    PROJECT.inserts[track].slots[slot] = _make_plugin(plugin)
    PROJECT.touch()


# Told when one of FL's windows is shown (the simulated engine completes its piano roll).
window_listeners = []


def window_shown(index):
    for listener in window_listeners:
        listener(index)


def _make_plugin(name, generator=False):
    import _plugin_models
    return _plugin_models.make_plugin(name, generator)


# The host's count of FL's idle cycles (main-loop turns) once it runs the model;
# without a host, idle() stands for one turn.
cycle_sources = []


def current_cycle():
    return cycle_sources[0]() if cycle_sources else PROJECT.cycle


def idle():
    """One turn of FL's main loop (what the bridge tests call between calls)."""
    PROJECT.cycle += 1
    PROJECT.transport.take_pending(current_cycle())


def prompt_window(title, text):
    """FL asks the user in a modal window: the host shows it from its main
    loop; the title is kept either way."""
    PROJECT.prompts.append(title)
    show = globals().get("host_show_window")
    if show is not None:
        show(title, [("Edit", text), ("Button", "OK"), ("Button", "Cancel")])


def engine_set_automation_points(index, points, target=None):
    """FL's envelope took new points: (delta beats, level, tension) each, for
    the REC event id the clip drives."""
    channel = PROJECT.channels[index]
    channel.automation_points = [tuple(p) for p in points]
    if target is not None:
        channel.automation_target = int(target)


# Told after a project load or reset (the simulated engine frees what FL frees).
load_listeners = []


def _loaded():
    for listener in load_listeners:
        listener()
    _filter_changed()


# The Channel Rack's filter as a user sets it; FL's engine keeps the value (-1 All, else the group's index).
filter_listeners = []


def channel_filter_value():
    group = PROJECT.channel_filter
    return -1 if group == "All" else PROJECT.channel_groups.index(group)


def _filter_changed():
    for listener in filter_listeners:
        listener(channel_filter_value())


def set_channel_filter(group):
    if group != "All" and group not in PROJECT.channel_groups:
        PROJECT.channel_groups.append(group)
    PROJECT.channel_filter = group
    _filter_changed()


def engine_set_channel_filter(value):
    groups = PROJECT.channel_groups
    PROJECT.channel_filter = groups[value] if 0 <= value < len(groups) else "All"
