"""The separator worker as the source tree imports it.

The build joins this folder's numbered stage files in name order into the one
worker text "separator_worker", written to disk as separator_worker.py. Here the
stages run in that order in this module's namespace, compiled under their own
file names; the namespace's __file__ is the script's place in the worker folder,
so the worker's folders resolve as they do on disk.
"""

import glob as _glob
import os as _os


def _run_stages(namespace):
    here = _os.path.dirname(_os.path.abspath(__file__))
    namespace["__file__"] = _os.path.join(_os.path.dirname(here), "separator_worker.py")
    for path in sorted(_glob.glob(_os.path.join(here, "[0-9]*.py"))):
        with open(path, "rb") as f:
            exec(compile(f.read(), path, "exec"), namespace)


_run_stages(globals())
del _glob, _os, _run_stages
