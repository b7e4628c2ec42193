"""A worker folder as the plug-in writes it: every worker text under bin, joined folders joined."""

import glob
import os
import shutil

ROOT = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WORKERS = os.path.join(ROOT, "texts", "workers")


def write_bin(root, pins=None):
    """root\\bin with the worker scripts; pins replace their "@NAME@" build settings."""
    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    texts = {}
    for path in sorted(glob.glob(os.path.join(WORKERS, "*.py"))):
        with open(path, "r", encoding="ascii") as f:
            texts[os.path.basename(path)] = f.read()
    for folder in sorted(glob.glob(os.path.join(WORKERS, "*", ""))):
        stages = sorted(glob.glob(os.path.join(folder, "[0-9]*.py")))
        if stages:
            joined = ""
            for s in stages:
                with open(s, "r", encoding="ascii") as f:
                    joined += f.read()
            texts[os.path.basename(os.path.dirname(folder)) + ".py"] = joined
    for name, text in texts.items():
        for key, value in (pins or {}).items():
            text = text.replace("@%s@" % key, value)
        with open(os.path.join(bin_dir, name), "w", encoding="ascii") as f:
            f.write(text)
    return bin_dir


def clean(root):
    shutil.rmtree(root, ignore_errors=True)
