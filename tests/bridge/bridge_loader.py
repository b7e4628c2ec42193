"""Loads the bridge for tests the way the plug-in does: the texts/bridge/*.py
files joined in name order into one module text, compiled as
"plivetfl_bridge.py" and executed as the module `plivetfl_bridge`, with the
simulated FL modules on the path and a native module beside it."""

import glob
import os
import re
import sys
import types

SOURCE = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
FL_DIR = os.path.join(SOURCE, "devhost", "fl")
HERE = os.path.dirname(os.path.abspath(__file__))

for folder in (FL_DIR, HERE):
    if folder not in sys.path:
        sys.path.insert(0, folder)

import _project  # noqa: E402
import fake_native  # noqa: E402


def project_version():
    """The version in CMakeLists.txt's project(), which the build writes into the bridge."""
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\([^)]*\bVERSION\s+([0-9.]+)", f.read()).group(1)


def bridge_text():
    parts = sorted(glob.glob(os.path.join(SOURCE, "texts", "bridge", "*.py")))
    data = b""
    for path in parts:
        with open(path, "rb") as f:
            data += f.read()
    return data.decode("utf-8").replace("@PLIVETFL_VERSION@", project_version())


def load_bridge(native="fake", keep_project=False):
    """A freshly executed bridge over a fresh demo project (or the open one,
    as when FL reloads the bridge). native: "fake" for a new fake native
    module, "same" for the one loaded now, None for a plug-in without one."""
    if not keep_project:
        _project.reset()
    if native == "same":
        native = sys.modules["plivetfl_native"]
    if native == "fake":
        native = fake_native.make_native()
    if native is None:
        sys.modules.pop("plivetfl_native", None)
    else:
        sys.modules["plivetfl_native"] = native
    module = types.ModuleType("plivetfl_bridge")
    module.__file__ = "plivetfl_bridge.py"
    sys.modules["plivetfl_bridge"] = module
    exec(compile(bridge_text(), "plivetfl_bridge.py", "exec"), module.__dict__)
    return module
