"""The ear candy the bridge plans, rendered by the separator worker: every
planned kind gets its stand-in at its planned length and level, the vocal
pieces come from the lead vocal, and the sidecar rows are what the build's
candy step reads."""

import json
import os
import sys
import types

import numpy as np
import soundfile as sf

import separator_worker as sw
from test_slices import BAR, SR, Rec, plan_job, write

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge"))
import bridge_loader  # noqa: E402


def planned_candy():
    """The bridge's plan of a drill song at high: transitions, vocal pieces and percussion."""
    bridge = bridge_loader.load_bridge()
    try:
        words = [[2.0, 3.0], [6.0, 7.5], [40.0, 41.0]]
        sections = [{"start_bar": 1, "bars": 8, "label": "verse", "energy": 0.2, "level_db": -14.0,
                     "stems": ["drums"]},
                    {"start_bar": 9, "bars": 8, "label": "chorus", "energy": 0.9, "level_db": -9.0,
                     "stems": ["drums", "bass", "other"]}]
        recipe = {"tempo": {"bpm": 120.0}, "grid": {"bars": 16}, "sections": sections, "quiet": [], "fx": [],
                  "vocal_words": {"words": words}, "bass": {"notes": [{"start_beat": 32.0, "midi": 33}]}}
        parts = [{"kind": "drum", "part": "kick", "name": "Kick"},
                 {"kind": "vocals", "name": "Lead vocals (original)", "file": "stems/vocals_lead.wav"}]
        return bridge.ear_candy_plan(recipe, parts, "drill_ny", "high", 120.0, "serum")
    finally:
        getattr(sys.modules.get("plivetfl_native"), "state").cleanup()


def test_every_planned_candy_kind_is_rendered_at_its_length_and_level(tmp_path):
    plan = planned_candy()
    kinds = {e["kind"] for p in plan["parts"] for e in p["events"]}
    assert kinds == {"reverse_cymbal", "reverse_808", "snare_roll", "impact", "vocal_tag", "vocal_stutter", "rim"}
    job = plan_job(tmp_path, plan["parts"])
    t = np.arange(34 * SR) / SR
    write(os.path.join(job, "stems", "vocals_lead.wav"), 0.3 * np.sin(2 * np.pi * 300 * t))
    res = sw.slices(types.SimpleNamespace(job=job), Rec())
    for part in plan["parts"]:
        path = os.path.join(job, *part["file"].split("/"))
        side = json.load(open(path + ".json"))
        data, rate = sf.read(path)
        assert len(side["events"]) == len(part["events"]) and res["slices"][part["name"]] == path
        for e, row in zip(part["events"], side["events"]):
            assert abs(row["seconds"] - e["length_beats"] * BAR / 4) < 0.001, e
            assert row["source"] == ("vocals" if e.get("stem") == "vocals" else "generated"), e
            a = int(round(row["offset_seconds"] * rate))
            audio = data[a:a + int(round(row["seconds"] * rate)), 0]
            rms = 20 * np.log10(np.sqrt(np.mean(audio ** 2)))
            # each stand-in sits at its planned level, unless its peak had to be held at 0.98
            assert abs(rms - e["level_db"]) < 1.0 or np.max(np.abs(audio)) > 0.97, (e, rms)
