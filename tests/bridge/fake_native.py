"""A Python stand-in for the plug-in's native module `plivetfl_native`, for the
bridge tests. It keeps the native methods' shapes: no-argument methods refuse
arguments with Python's TypeError, text arguments must be str, failures raise
RuntimeError with the message and log "native error: " + message. The project
path is read from the simulated FL project, as the dev host's engine does.

Tests steer it through `native.state`: set `fail[name]` to make a method raise
that message, or remove a method with `delattr` to model a build without it.
"""

import types

import _project

DIALOG_KEYS = {"ok", "enter", "cancel", "escape", "yes", "no"}


class NativeState:
    def __init__(self):
        self.offline = False
        self.dialog = None          # texts of FL's open modal dialog, None when none
        self.answered = []          # keys sent to dialogs
        self.piano_roll = 1
        self.disabled = []          # labels disabled after a caught fault
        self.log = []               # lines as the plug-in's log gets them
        self.fail = {}              # method name -> message it raises


def make_native():
    state = NativeState()
    native = types.ModuleType("plivetfl_native")
    native.state = state

    def text(value):
        if not isinstance(value, str):
            raise TypeError("argument must be str, not " + type(value).__name__)
        return value

    def failing(name):
        message = state.fail.get(name)
        if message is not None:
            state.log.append("native error: " + message)
            raise RuntimeError(message)

    def method(fn):
        def wrapper(*args):
            failing(fn.__name__)
            return fn(*args)
        wrapper.__name__ = fn.__name__
        setattr(native, fn.__name__, wrapper)
        return fn

    @method
    def offline_render():
        return int(state.offline)

    @method
    def project_path():
        # As FL's project-path variable reads: "" unless the project is a saved .flp.
        path = _project.PROJECT.path
        return path if path.lower().endswith(".flp") else ""

    @method
    def dialog(key=""):
        key = text(key)
        texts = state.dialog
        if texts is not None and key in DIALOG_KEYS:
            state.answered.append(key)
            state.dialog = None
        return texts

    @method
    def piano_roll_ready():
        return state.piano_roll

    @method
    def guard_disabled():
        return ", ".join(state.disabled)

    @method
    def log(line):
        state.log.append("py: " + text(line))
        return 1

    return native
