"""What the Serum worker tests share: the fake pedalboard on the path, the stand-in's bundle, and a
fixture home and job made once per test module."""

import contextlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(HERE, "..", ".."))
PEDALBOARD = os.path.join(ROOT, "devhost", "pedalboard")
if PEDALBOARD not in sys.path:
    sys.path.insert(0, PEDALBOARD)

import serum_fixture  # noqa: E402

BUNDLE = serum_fixture.BUNDLE


@contextlib.contextmanager
def home_of(home):
    """HOME (and the XDG folders below it) pointing at a fixture home."""
    saved = {k: os.environ.get(k) for k in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "PLIVETFL_SERUM_WORKERS")}
    os.environ["HOME"] = home
    for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "PLIVETFL_SERUM_WORKERS"):
        os.environ.pop(k, None)
    try:
        yield home
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def env_for_children(home):
    """The environment a worker command line or a spawned process needs."""
    env = dict(os.environ, HOME=home)
    env.pop("XDG_CONFIG_HOME", None)
    env.pop("XDG_DATA_HOME", None)
    env["PYTHONPATH"] = os.pathsep.join([PEDALBOARD, os.path.join(ROOT, "texts", "workers")])
    return env
