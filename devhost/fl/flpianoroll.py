"""Simulated FL `flpianoroll`: what a piano-roll script sees, the score of the
current pattern and channel, and the dialog a script may ask for.

FL runs a piano-roll script by calling its createDialog() when it has one
(it must return a ScriptDialog) and then apply(form). The score is a working
copy of the notes; when the script returns they replace the pattern's notes.
"""

import _project
from _project import PROJECT

class Note:
    def __init__(self):
        self.number, self.time, self.length = 60, 0, PROJECT.ppq
        self.velocity, self.pan, self.release = 0.78, 0.5, 0.5
        self.color, self.fcut, self.fres, self.pitchofs = 0, 0.5, 0.5, 0
        self.slide, self.porta, self.muted, self.selected, self.repeats = False, False, False, False, 0

    def clone(self):
        copy = Note()
        copy.__dict__.update(self.__dict__)
        return copy


class _Score:
    tsnum, tsden = 4, 4

    @property
    def PPQ(self):
        # The project's resolution: the notes' ticks are the pattern's own.
        return PROJECT.ppq

    def __init__(self):
        self._notes = []

    def noteCount(self):
        return len(self._notes)

    def getNote(self, index):
        if not 0 <= index < len(self._notes):
            raise TypeError("Note index out of range")
        return self._notes[index]

    def addNote(self, note):
        self._notes.append(note.clone())

    def deleteNote(self, index):
        self.getNote(index)
        del self._notes[index]

    def clear(self, all=False):
        self._notes = [] if all else [n for n in self._notes if not n.selected]

    def clearNotes(self, all=False):
        self.clear(all)


score = _Score()


class ScriptDialog:
    def __init__(self, title="", description=""):
        self.title, self.description = title, description
        self._inputs = {}

    def AddInputKnob(self, name, value, lo, hi):
        self._inputs[name] = value

    def AddInputKnobInt(self, name, value, lo, hi):
        self._inputs[name] = int(value)

    def AddInputCombo(self, name, options, value):
        self._inputs[name] = value

    def AddInputCheckbox(self, name, value):
        self._inputs[name] = value

    def GetInputValue(self, name):
        return self._inputs[name]

    def Execute(self):
        return True


def _channel():
    for i, c in enumerate(PROJECT.channels):
        if c.selected:
            return i
    return 0


def _from_model(n):
    note = Note()
    note.number, note.time, note.length, note.velocity = n.number, n.time, n.length, n.velocity
    return note


def _run_script(path):
    """Runs a piano-roll script file as FL does, over the current pattern and channel."""
    pattern, channel = PROJECT.pattern(PROJECT.current_pattern), _channel()
    score._notes = [_from_model(n) for n in pattern.notes.get(channel, [])]
    with open(path, encoding="utf-8") as f:
        code = compile(f.read(), path, "exec")
    scope = {"__name__": "__pianoroll__"}
    exec(code, scope)
    form = ScriptDialog()
    if "createDialog" in scope:
        form = scope["createDialog"]()
        if not isinstance(form, ScriptDialog):
            raise TypeError("createDialog function needs to return a ScriptDialog instance")
    scope["apply"](form)
    pattern.notes[channel] = [_project.Note(n.number, int(n.time), int(n.length), float(n.velocity),
                                            (1 if n.slide else 0) | (2 if n.porta else 0))
                              for n in score._notes]
    PROJECT.touch()
