"""Which FL Studio the simulated modules stand for.

FL Studio 2025 (the default) reports scripting API 38. FL Studio 2026
reports API 45 and differs in three ways the bridge meets: its modules have
the functions below, a new song position takes effect on FL's next idle
cycle, and FL creates its internal MCP module `ilmcp` in the `__main__` of
its own MCP session (it is not importable). `use(major)` switches between
the two; the host calls it with its --fl-version before any plug-in loads.
"""

import sys

import _ilmcp_module
import _project
from _project import PROJECT

API_38, API_45 = 38, 45


def _channel(index, useGlobalIndex):
    import channels
    return channels._ch(index, useGlobalIndex)


def _steps(pattern):
    return pattern.length_steps or 16


# --- The functions FL's API 45 adds, each on the project model --------------

def fillEachNSteps(index, n, useGlobalIndex=False):
    """The step sequencer fills every n-th step of the current pattern."""
    import channels
    global_index = channels._index(index, useGlobalIndex)
    if int(n) < 1:
        raise TypeError("step count must be at least 1")
    pattern, sixteenth = PROJECT.pattern(PROJECT.current_pattern), PROJECT.ppq // 4
    pattern.notes[global_index] = [_project.Note(60, step * sixteenth, sixteenth)
                                   for step in range(0, _steps(pattern), int(n))]
    PROJECT.touch()


def getSwing(index, useGlobalIndex=False):
    return _channel(index, useGlobalIndex).swing


def setSwing(index, value, useGlobalIndex=False):
    _channel(index, useGlobalIndex).swing = min(1.0, max(0.0, float(value)))
    PROJECT.touch()


def _loop_starter(index, useGlobalIndex=False):
    # None of the model's channels is a Loop Starter channel.
    _channel(index, useGlobalIndex)
    raise TypeError("Channel is not a Loop Starter channel")


def _no_device(*args):
    raise TypeError("Operation unsafe at current time: no MIDI device is assigned to this script")


def setNumerator(value):
    PROJECT.numerator = max(1, int(value))
    PROJECT.touch()


def setDenominator(value):
    if int(value) not in (2, 4, 8, 16):
        raise TypeError("denominator must be 2, 4, 8 or 16")
    PROJECT.denominator = int(value)
    PROJECT.touch()


def setRecPPQ(ppq):
    """The project's resolution; the notes keep their place in beats."""
    ppq = int(ppq)
    if not 24 <= ppq <= 960:
        raise TypeError("PPQ out of range")
    old, PROJECT.ppq = PROJECT.ppq, ppq
    for pattern in PROJECT.patterns.values():
        for notes in pattern.notes.values():
            for note in notes:
                note.time = round(note.time * ppq / old)
                note.length = max(1, round(note.length * ppq / old))
    PROJECT.touch()


def _slot(index, plugIndex):
    plugin = PROJECT.insert(index).slots[plugIndex] if 0 <= plugIndex < 10 else None
    if plugin is None:
        raise TypeError("Mixer slot holds no plugin")
    return plugin


def getPluginMuteState(index, plugIndex):
    return int(getattr(_slot(index, plugIndex), "muted", False))


def setPluginMuteState(index, plugIndex, value):
    _slot(index, plugIndex).muted = bool(value)
    PROJECT.touch()


def setCurrentTempo(value, asInt=False):
    bpm = float(value) / 1000 if asInt else float(value)
    if not 10.0 <= bpm <= 522.0:
        raise TypeError("tempo out of range")
    PROJECT.tempo = bpm
    PROJECT.touch()


def clearPattern(index):
    PROJECT.pattern(index).notes = {}
    PROJECT.touch()


def duplicatePatternData(index):
    """A copy of the pattern in the first unused pattern number, selected."""
    source = PROJECT.pattern(index)
    number = next((n for n in range(1, 1000) if n not in PROJECT.patterns), None)
    if number is None:
        raise TypeError("no empty pattern left")
    copy = PROJECT.pattern(number)
    copy.name, copy.length_steps = source.name, source.length_steps
    copy.notes = {c: [_project.Note(n.number, n.time, n.length, n.velocity, n.flags) for n in notes]
                  for c, notes in source.notes.items()}
    PROJECT.current_pattern = number
    PROJECT.touch()


def incrementPatternLength(index, steps=16):
    pattern = PROJECT.pattern(index)
    pattern.length_steps = max(1, _steps(pattern) + int(steps))
    PROJECT.touch()


def movePattern(index, newIndex):
    source = PROJECT.pattern(index)
    if not 1 <= newIndex <= 999:
        raise TypeError("Pattern index out of range")
    target = PROJECT.pattern(newIndex)
    PROJECT.patterns[index], PROJECT.patterns[newIndex] = target, source
    for clip in PROJECT.clips:
        if clip.item in (0x5000 + index, 0x5000 + newIndex):
            clip.item = 0x5000 + (newIndex if clip.item == 0x5000 + index else index)
    PROJECT.touch()


def setLoopStarterRootNote(index, note):
    PROJECT.pattern(index)
    raise TypeError("Pattern is not a Loop Starter pattern")


def setPatternLength(index, steps):
    if int(steps) < 1:
        raise TypeError("pattern length must be at least one step")
    PROJECT.pattern(index).length_steps = int(steps)
    PROJECT.touch()


def selectTool(tool):
    if not 0 <= int(tool) <= 9:
        raise TypeError("unknown playlist tool")
    PROJECT.playlist_tool = int(tool)


def showPicker(*args):
    # FL's picker panel: a modal list the user picks from.
    _project.prompt_window("Picker", "")


API_45_FUNCTIONS = {
    "channels": {"fillEachNSteps": fillEachNSteps, "getSwing": getSwing, "setSwing": setSwing,
                 "rerollLoopStarterLoop": _loop_starter,
                 "rerollLoopStarterSample": _loop_starter,
                 "rerollLoopStarterSteps": _loop_starter},
    "device": {"flrMidiCC": _no_device, "flrMidiNote": _no_device, "releaseCC": _no_device},
    "general": {"setDenominator": setDenominator, "setNumerator": setNumerator,
                "setRecPPQ": setRecPPQ},
    "mixer": {"getPluginMuteState": getPluginMuteState,
              "setPluginMuteState": setPluginMuteState, "setCurrentTempo": setCurrentTempo},
    "patterns": {"clearPattern": clearPattern, "duplicatePatternData": duplicatePatternData,
                 "incrementPatternLength": incrementPatternLength, "movePattern": movePattern,
                 "setLoopStarterRootNote": setLoopStarterRootNote,
                 "setPatternLength": setPatternLength},
    "playlist": {"selectTool": selectTool},
    "ui": {"showPicker": showPicker},
}

MAJOR = [25]


def use(major):
    """Makes the simulated FL the FL Studio of that major version (25 or 26)."""
    import general
    import transport
    newer = int(major) >= 26
    MAJOR[0] = int(major)
    general.API_VERSION = API_45 if newer else API_38
    transport.POSITION_ON_NEXT_CYCLE = newer
    for module_name, functions in API_45_FUNCTIONS.items():
        module = __import__(module_name)
        for name, fn in functions.items():
            if newer:
                setattr(module, name, fn)
            elif hasattr(module, name):
                delattr(module, name)
    main = sys.modules["__main__"]
    if newer:
        main.ilmcp = _ilmcp_module.module()
    elif hasattr(main, "ilmcp"):
        del main.ilmcp
