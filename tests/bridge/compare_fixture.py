"""What the compare's tests and benchmark share: a clock that the simulated
transport and the master takes both read, so minutes of playback pass in a
few steps, and the scripted compare worker installed as the component
environment's Python."""
import json
import os

import _project

HERE = os.path.dirname(os.path.abspath(__file__))


def write_json(path, doc):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)


class Clock:
    def __init__(self):
        self.t = 1000.0

    def __call__(self):
        return self.t


def use_clock(bridge, clock):
    _project.PROJECT.clock = clock
    bridge._take_now = clock


def install_compare_worker(native):
    with open(os.path.join(HERE, "scripted_compare.py"), encoding="ascii") as f:
        native.worker_texts["separator_worker.py"] = f.read()
    scripts = native.separators("venv", "Scripts")
    os.makedirs(scripts)
    os.symlink("/usr/bin/python3", os.path.join(scripts, "python.exe"))
    write_json(native.separators("components.json"), {"demucs": {"installed": "2026-01-02 10:00"}})
