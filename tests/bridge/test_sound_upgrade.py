"""The sound upgrade after a build over the simulated FL: designer documents
in the Serum worker's format at stage "initial", then "final", swap the
presets in the layer channels (through the Serum 2 extension's test double),
set the levels relative to the faders now and save; a deleted layer channel
is skipped, and another open project stops the upgrade."""

import importlib.util
import json
import os
import time

import pytest

import _plugin_database
import _project
from serum_presets import TABLE, designer_doc, write_preset

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..")
DOUBLE = os.path.join(SOURCE, "tests", "fixtures", "serum2_extension")
JOB = "20261227-040000-song"
INSERTS = (10, 11)


def write_json(path, doc):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)


def load_extension(bridge, native):
    """The Serum 2 extension's test double, registered through the bridge's own API."""
    folder = os.path.join(native.root, "serum2_extension")
    os.makedirs(folder, exist_ok=True)
    for name in ("manifest.json", "extension.py"):
        with open(os.path.join(DOUBLE, name), "rb") as f, open(os.path.join(folder, name), "wb") as g:
            g.write(f.read())
    with open(TABLE, "rb") as f, open(os.path.join(folder, "patch_paths.json"), "wb") as g:
        g.write(f.read())
    with open(os.path.join(folder, "manifest.json")) as f:
        manifest = json.load(f)
    spec = importlib.util.spec_from_file_location("serum2_double", os.path.join(folder, "extension.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.register(bridge.ExtensionAPI("serum2", folder, manifest))


@pytest.fixture
def built(bridge, native, project, tmp_path):
    """A finished build of the job whose bass plays its first, layered sound:
    the body on insert 10 at -6 dB, the top's slot muted on insert 11."""
    folder = native.user_file("cache", "separations", JOB)
    serum = os.path.join(folder, "serum")
    presets = {k: write_preset(os.path.join(serum, k + ".SerumPreset"), raws) for k, raws in (
        ("body1", {"Filter 1 Freq": 0.6}), ("body2", {"Filter 1 Freq": 0.2, "Env 1 Decay": 0.3}),
        ("top2", {"Filter 1 Freq": 0.9}))}
    initial = designer_doc("initial", (presets["body1"], -6.0), (None, -40.0, True), 61.0)
    write_json(os.path.join(serum, "bass.json"), initial)
    write_json(os.path.join(folder, "job.json"), {"kind": "reference", "input": "/music/Song.mp3", "id": JOB})
    write_json(os.path.join(folder, "status.json"), {"state": "done", "result": {}, "updated": time.time(),
                                                     "serum": {"state": "running", "progress": 0.4}})
    base = {"kind": "synth", "name": "Bass", "stem": "bass", "role": "bass", "recipe_part": "bass",
            "overrides": {"Mono Toggle": "On", "Porta Time": "40 ms"}, "sections": [], "glide": {"porta_ms": 40}}
    layers = bridge.sound_layer_parts(base, bridge.job_sound_layers(folder)["Bass"], 0)
    write_json(os.path.join(folder, "plan.json"), {"bpm": 120.0, "parts": layers})
    native.fl_shared = native.root
    _plugin_database.write_database(native.root)
    rows = {}
    for k, (part, insert) in enumerate(zip(layers, INSERTS)):
        ch = bridge.cmd_add_instrument({"plugin": "Serum 2", "name": part["name"]})["channel"]
        bridge.channels.setTargetFxTrack(ch, insert, True)
        rows[str(k)] = {"channel": ch, "insert_db": bridge._set_insert_db(insert, part["level_db"])}
        if part["sound_layer"]["muted"]:
            rows[str(k)]["muted"] = bridge._mute_channel(ch, insert, True)
    target = str(tmp_path / "Song (PlivetFL).flp")
    project.path = target
    bridge._BUILD.clear()
    bridge._BUILD.update(job=JOB, song="Song.mp3", state="done", stage="Recreated in Song (PlivetFL).flp",
                         target=target, parts=rows, inserts=list(INSERTS), warnings=[], step=0, steps=1)
    load_extension(bridge, native)
    return {"folder": folder, "serum": serum, "presets": presets, "rows": rows, "layers": layers}


def run(bridge, limit=400):
    replies = []
    for _ in range(limit):
        reply = bridge.cmd_bg_step({})
        replies.append(reply)
        _project.idle()
        if not reply["more"]:
            return replies
    raise AssertionError("the upgrade did not end: %s" % bridge._BUILD.get("upgrade"))


def knob(bridge, channel, name):
    return bridge._p_value(bridge._find_param(channel, -1, name.lower()), channel, -1)


def finish_search(built, body_level, top=None):
    top = top or (built["presets"]["top2"], -8.0, False)
    write_json(os.path.join(built["serum"], "bass.json"),
               designer_doc("final", (built["presets"]["body2"], body_level), top, 83.4))
    write_json(os.path.join(built["folder"], "status.json"), {"state": "done", "result": {},
                                                              "serum": {"state": "done", "progress": 1.0}})


def test_the_final_sounds_replace_the_first_ones_with_the_levels_relative_to_the_faders(bridge, native, built):
    assert bridge.start_sound_upgrade(bridge._BUILD)
    up = bridge._BUILD["upgrade"]
    assert up["state"] == "waiting" and up["groups"] == ["Bass"] and bridge.sound_upgrade_pending()
    assert bridge._BUILD["stage"].endswith(". The parts play: improving the sounds in the background")
    assert [(i["slot"], i["level_db"], i["muted"]) for i in up["items"]] == [(1, -6.0, False), (2, -40.0, True)]
    reply = bridge.cmd_bg_step({})
    assert reply == {"more": True, "wait_ms": bridge.UPGRADE_POLL_MS} and "40 %" in bridge._BUILD["stage"]
    body, top = built["rows"]["0"]["channel"], built["rows"]["1"]["channel"]
    bridge._set_insert_db(INSERTS[0], -3.0)          # Match the mix moved the body's fader
    finish_search(built, -4.0)                       # the final body is 2 dB louder than its first sound
    run(bridge)
    up = bridge._BUILD["upgrade"]
    assert up["state"] == "done", up
    assert up["swapped"] == ["Bass Body", "Bass Top"] and up["skipped"] == []
    assert up["stage"] == "Improved sounds loaded: Bass 83.4 % and saved"
    assert bridge._BUILD["stage"] == "Recreated in Song (PlivetFL).flp. " + up["stage"]
    assert knob(bridge, body, "Filter 1 Freq") == pytest.approx(0.2, abs=1e-6)
    assert knob(bridge, body, "Env 1 Decay") == pytest.approx(0.3, abs=1e-6)
    assert knob(bridge, top, "Filter 1 Freq") == pytest.approx(0.9, abs=1e-6)
    # The glide set again over the preset's own knobs.
    assert bridge._p_text(bridge._find_param(body, -1, "mono toggle"), body, -1) == "On"
    assert bridge._fader_db(INSERTS[0]) == pytest.approx(-1.0, abs=0.3)
    assert bridge._fader_db(INSERTS[1]) == pytest.approx(-8.0, abs=0.3)      # was muted: its own new level
    assert not bridge.channels.isChannelMuted(top, True)
    assert native.saved == ("saved", bridge._BUILD["target"]) and os.path.isfile(bridge._BUILD["target"])
    assert not bridge.sound_upgrade_pending() and bridge.sound_upgrade_step() is None
    assert bridge.build_status()["sound_upgrade"]["state"] == "done"


def test_a_deleted_layer_channel_is_skipped_and_the_others_loaded(bridge, native, built):
    bridge.start_sound_upgrade(bridge._BUILD)
    top = built["rows"]["1"]["channel"]
    bridge.channels.setChannelName(top, "My pad", True)
    finish_search(built, -6.0)
    run(bridge)
    up = bridge._BUILD["upgrade"]
    assert up["swapped"] == ["Bass Body"] and up["skipped"] == ["Bass Top"]
    assert up["stage"] == "Improved sounds loaded: Bass 83.4 %; left as they were: Bass Top and saved"
    assert bridge.channels.isChannelMuted(top, True)


@pytest.mark.parametrize("case, stage", [
    ("nothing closer", "The first sounds stay: the Serum sound search found nothing closer"),
    ("another project", "The improved sounds were not loaded: the recreated project is not open any more "
                        "(they stay in the job's serum folder)"),
])
def test_an_upgrade_that_loads_nothing_says_why(bridge, native, project, built, tmp_path, case, stage):
    bridge.start_sound_upgrade(bridge._BUILD)
    body = built["rows"]["0"]["channel"]
    if case == "nothing closer":
        write_json(os.path.join(built["serum"], "bass.json"),
                   designer_doc("final", (built["presets"]["body1"], -6.0), (None, -40.0, True), 61))
        write_json(os.path.join(built["folder"], "status.json"), {"state": "done", "serum": {"state": "done"}})
    else:
        finish_search(built, -4.0)
        project.path = str(tmp_path / "Other.flp")
    before = knob(bridge, body, "Filter 1 Freq")
    run(bridge)
    up = bridge._BUILD["upgrade"]
    assert up["stage"] == stage and up["swapped"] == []
    assert up["state"] == ("done" if case == "nothing closer" else "stopped")
    assert knob(bridge, body, "Filter 1 Freq") == before and not getattr(native, "saved", None)


def test_layers_that_are_final_already_start_no_upgrade(bridge, built):
    finish_search(built, -6.0)
    plan = bridge._build_plan(bridge._BUILD)
    for part in plan["parts"]:
        part["sound_layer"]["stage"] = "final"
    assert not bridge._sound_upgrade_start(plan) and not bridge.sound_upgrade_pending()


def test_a_search_still_running_after_an_hour_swaps_what_is_final(bridge, built):
    bridge.start_sound_upgrade(bridge._BUILD)
    finish_search(built, -4.0)
    write_json(os.path.join(built["folder"], "status.json"), {"state": "done", "result": {}, "updated": time.time(),
                                                              "serum": {"state": "running", "progress": 0.9}})
    assert bridge.cmd_bg_step({})["wait_ms"] == bridge.UPGRADE_POLL_MS      # still within the hour
    bridge._BUILD["upgrade"]["started"] -= bridge.UPGRADE_WAIT_S
    run(bridge)
    assert bridge._BUILD["upgrade"]["swapped"] == ["Bass Body", "Bass Top"]
