"""The stand-ins' wheel index and the simulated hub, built once per build
folder from Debian's packages only; a lock keeps parallel suites from
building them twice."""

import fcntl
import os
import subprocess


def components_index(source, build):
    """{"wheels", "hub"} in <build>/components, rebuilt when a stand-in changed."""
    packages = [os.path.join(source, "devhost", "components", "packages"), os.path.join(source, "devhost", "pedalboard")]
    out = os.path.join(build, "components")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        stamp = os.path.join(out, ".built")
        newest = max(os.path.getmtime(os.path.join(d, f)) for top in packages for d, _, fs in os.walk(top)
                     for f in fs if "__pycache__" not in d)
        if not os.path.exists(stamp) or os.path.getmtime(stamp) < newest:
            subprocess.run([os.path.join(source, "devhost", "components", "build_components"), out], check=True)
            with open(stamp, "w") as f:
                f.write("built\n")
    return {"wheels": os.path.join(out, "wheels"), "hub": os.path.join(out, "hub"), "folder": out}
