"""Simulated FL `patterns`: pattern numbers 1..999, names and selection."""

import _project
from _project import PROJECT

MAX_PATTERN = 999
FFNEP_DONT_PROMPT_NAME = 2


def patternCount():
    return max(PROJECT.patterns)


def patternMax():
    return MAX_PATTERN


def patternNumber():
    return PROJECT.current_pattern


def getPatternName(index):
    return PROJECT.pattern(index).name


def setPatternName(index, name):
    # An empty name gives the pattern FL's default name back.
    PROJECT.pattern(index).name = str(name) or "Pattern %d" % index
    PROJECT.touch()


def jumpToPattern(index):
    PROJECT.pattern(index)
    PROJECT.current_pattern = index


def findFirstNextEmptyPat(flags, x=-1, y=-1):
    # Selects the first empty pattern after the current one, creating it when
    # every pattern holds notes.
    number = PROJECT.current_pattern
    while True:
        number += 1
        if number > MAX_PATTERN:
            raise TypeError("no empty pattern left")
        if number not in PROJECT.patterns or PROJECT.patterns[number].is_empty():
            break
    PROJECT.pattern(number)
    PROJECT.current_pattern = number
    if not flags & FFNEP_DONT_PROMPT_NAME:
        # FL asks for the new pattern's name in a modal prompt.
        _project.prompt_window("Pattern name", PROJECT.patterns[number].name)


def getPatternLength(index):
    # In beats: a set length, else what the notes need (at least one bar).
    p = PROJECT.pattern(index)
    if p.length_steps:
        return p.length_steps / 4
    end = max([n.time + n.length for notes in p.notes.values() for n in notes] or [0])
    bars = max(1, -(-end // (4 * PROJECT.ppq)))
    return bars * 4


def getPatternColor(index):
    return PROJECT.pattern(index).color


def setPatternColor(index, color):
    PROJECT.pattern(index).color = int(color) & 0xFFFFFF
    PROJECT.touch()
