"""Worker tests import the embedded worker texts straight from texts/workers."""

import os
import sys

import pytest

ROOT = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WORKERS = os.path.join(ROOT, "texts", "workers")
if WORKERS not in sys.path:
    sys.path.insert(0, WORKERS)
HERE = os.path.dirname(os.path.abspath(__file__))
for _folder in (HERE, os.path.join(ROOT, "tests", "support")):
    if _folder not in sys.path:
        sys.path.insert(0, _folder)

import private_temp  # noqa: E402

# Temporary files of this process go into a private folder removed at its end.
private_temp.use_private_temp()


@pytest.fixture(scope="session")
def ra():
    import reference_analysis
    return reference_analysis


PACKAGES = os.path.join(ROOT, "devhost", "components", "packages")
BUILD = os.environ.get("PLIVETFL_BUILD") or os.path.join(ROOT, "build")


def standin_sources():
    """Puts the stand-in packages' sources on the module path (the code the wheels hold)."""
    for name in sorted(os.listdir(PACKAGES)):
        path = os.path.join(PACKAGES, name)
        if path not in sys.path:
            sys.path.insert(0, path)


@pytest.fixture(scope="session")
def components():
    """The stand-ins' wheel index, the simulated hub and a venv with the stand-ins, in the build folder.

    Made once from Debian's packages only; a lock keeps parallel suites from building it twice.
    """
    import fcntl
    import subprocess
    from components_index import components_index
    index = components_index(ROOT, BUILD)
    out = index["folder"]
    venv = os.path.join(out, "venv-workers")
    with open(os.path.join(out, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        stamp = os.path.join(out, ".venv-built")
        if not os.path.exists(stamp) or os.path.getmtime(stamp) < os.path.getmtime(os.path.join(out, ".built")):
            subprocess.run(["rm", "-rf", venv], check=True)
            subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], check=True)
            wheels = sorted(f.split("-")[0].replace("_", "-") for f in os.listdir(index["wheels"]))
            subprocess.run([os.path.join(venv, "bin", "python"), "-m", "pip", "install", "--quiet", "--no-index",
                            "--no-deps", "--find-links", index["wheels"]] + wheels, check=True)
            with open(stamp, "w") as f:
                f.write("built\n")
    return {"python": os.path.join(venv, "bin", "python"), "hub": index["hub"], "wheels": index["wheels"]}
