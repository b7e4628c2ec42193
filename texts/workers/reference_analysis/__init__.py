"""The reference analysis as the source tree imports it.

The build joins this folder's numbered stage files in name order into the one
worker text "reference_analysis". Here each stage runs in that order in this
module's namespace, compiled under its own file name so tracebacks name the
stage that raised.
"""

import glob as _glob
import os as _os


def _run_stages(namespace):
    for path in sorted(_glob.glob(_os.path.join(_os.path.dirname(__file__), "[0-9]*.py"))):
        with open(path, "rb") as f:
            exec(compile(f.read(), path, "exec"), namespace)


_run_stages(globals())
del _glob, _os, _run_stages
