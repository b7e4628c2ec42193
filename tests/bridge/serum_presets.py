"""Serum 2 presets of the stand-in's patch for the tests, in Serum 2's own
container (.SerumPreset), from raw knob values by Serum 2 name, and the Serum
worker's designer document of a layered part."""

import json
import os
import sys

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TABLE = os.path.join(SOURCE, "devhost", "serum2", "serum2_params.json")


def write_preset(path, raws, name="Test Bass"):
    """A .SerumPreset of the stand-in's patch with these raw values (Serum 2 names)."""
    pedalboard = os.path.join(SOURCE, "devhost", "pedalboard")
    if pedalboard not in sys.path:
        sys.path.insert(0, pedalboard)
    from pedalboard import _serum2
    with open(TABLE) as f:
        specs = {p["name"]: p for p in json.load(f)["params"]}
    patch = {"product": "Serum2", "version": 2.0}
    for key, raw in raws.items():
        lo, hi = specs[key].get("plain", (0, 1))
        _serum2.path_put(patch, specs[key]["path"], lo + raw * (hi - lo))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(_serum2.xfer_encode({"fileType": "SerumPreset", "presetName": name}, patch))
    return path


def designer_doc(stage, body, top, similarity, part="Bass"):
    """The Serum worker's designer document of a part with a body and a top slot:
    body (preset, level_db), top (preset, level_db, muted)."""
    def layer(name, kind, slot, preset, level, muted):
        return {"name": name, "kind": kind, "slot": slot, "preset": preset, "choices": {}, "knobs": {}, "patch": {},
                "gain_db": -60.0 if muted else 0.0, "level_db": level, "muted": muted}
    return {"part": part, "stem": "bass", "role": "bass", "engine": "serum_design", "version": 1, "stage": stage,
            "slots": ["body", "top"], "similarity": similarity, "level_db": -6.0, "preset": body[0], "overrides": {},
            "preset_name": "PlivetFL %s (layered)" % part, "usable": True,
            "layers": [layer(part + " Body", "body", 1, body[0], body[1], False),
                       layer(part + " Top", "top", 2, top[0], top[1], top[2])]}
