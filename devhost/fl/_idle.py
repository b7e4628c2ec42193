"""What the simulated FL does on its main thread between jobs: the plugin
database and the test sample kit are written on the first turn, the audio engine gets the project's
mix when it changed, and scripts dropped into FL's script console folder run.

The console folder (environment variable PLIVETFL_FL_CONSOLE) stands in for
FL's own script console: each "<name>.py" in it runs once on the main thread
with the FL modules imported, then "<name>.out" holds the value of its
`result` (as JSON) or the error it raised, and the script is removed.
"""

import json
import os
import traceback

import _audio
import _plugin_database
import _project
import _test_samples

CONSOLE_ENV = "PLIVETFL_FL_CONSOLE"


def _run(path):
    scope = {"__name__": "__fl_console__"}
    try:
        with open(path, encoding="utf-8") as f:
            exec(compile(f.read(), path, "exec"), scope)
        out = {"ok": True, "result": scope.get("result")}
    except Exception:
        out = {"ok": False, "error": traceback.format_exc()}
    os.remove(path)
    done = path[:-3] + ".out"
    with open(done + ".tmp", "w", encoding="utf-8") as f:
        json.dump(out, f, default=repr)
    os.replace(done + ".tmp", done)


def poll_console():
    folder = os.environ.get(CONSOLE_ENV)
    if not folder or not os.path.isdir(folder):
        return
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py"):
            _run(os.path.join(folder, name))


_STARTED = []


def idle():
    if not _STARTED:
        # FL's plugin database is on disk before anything looks for it.
        _plugin_database.write_database()
        _STARTED.append(_test_samples.start_kit())
    elif _STARTED[0] is not None and _test_samples.kit_written(_STARTED[0]):
        _STARTED[0] = None  # the kit's writer is done and reaped
    _project.PROJECT.transport.take_pending(_project.current_cycle())
    _audio.sync(_project.PROJECT)
    poll_console()
