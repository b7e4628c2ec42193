"""The sound upgrade after a build in the development host, with the Serum 2
extension's test double shipped beside the plug-in: a build whose layered
bass plays its first sounds waits while the Serum search runs; once the
designer document is final, the improved presets are loaded into the same
channels in background steps, each level moves by the change from where its
fader is now (-6 -> -3 dB by Match the mix, +2 dB layer -> -1 dB), the top
layer's slot is unmuted at its own level, and the project is saved."""
import os
import sys
import time

import pytest

from devhost import DevHost
from test_serum_sound_check import call, ok, wait_ready, write_json  # before the bridge tests are on the path
from test_mix_check import tool
from test_serum_extension import double_bundle
from test_extensions import plugin_folder, sign  # noqa: E402
from serum_presets import designer_doc, write_preset  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "devhost", "fl"))
import _flp  # noqa: E402
import _project  # noqa: E402

JOB = "20261227-060000-night-drive"


def fader_db(insert):
    return call("mixer", "getTrackVolume", insert, 1)


def set_fader_db(insert, db):
    """Moves an insert's fader until FL shows db, as a user (or Match the mix) would."""
    lo, hi = 0.0, 1.0
    for _ in range(24):
        mid = (lo + hi) / 2
        call("mixer", "setTrackVolume", insert, mid)
        lo, hi = (mid, hi) if fader_db(insert) < db else (lo, mid)
    assert abs(fader_db(insert) - db) < 0.05


def layer_part(name, slot, preset, level, muted):
    return {"kind": "synth", "name": name, "stem": "bass", "role": "bass", "recipe_part": "bass", "sections": [],
            "overrides": {"Mono Toggle": "On"}, "glide": None, "level_db": level,
            "sound_layer": {"group": "Bass", "index": slot - 1, "count": 2, "kind": ("body", "top")[slot - 1],
                            "preset": preset, "slot": slot, "muted": muted, "stage": None}}


@pytest.fixture
def host(tmp_path):
    bundle = double_bundle()
    plugin = plugin_folder(str(tmp_path), {"serum2.pflx": bundle, "serum2.pflx.sig": sign(bundle)})
    with DevHost("--plugin", plugin) as h:
        wait_ready()
        yield h


def test_the_final_sounds_are_loaded_levelled_and_saved(host, tmp_path):
    user = os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL")
    folder = os.path.join(user, "cache", "separations", JOB)
    serum = os.path.join(folder, "serum")
    presets = {k: write_preset(os.path.join(serum, k + ".SerumPreset"), raws, k) for k, raws in (
        ("body1", {"Filter 1 Freq": 0.6}), ("body2", {"Filter 1 Freq": 0.2}), ("top2", {"Filter 1 Freq": 0.9}))}
    target = str(tmp_path / "Night Drive.flp")
    with open(target, "wb") as f:
        f.write(_flp.project_bytes(_project.Project()))
    ok("fl_open", {"path": target, "save_first": False})
    time.sleep(1.0)
    wait_ready()
    parts = [layer_part("Bass Body", 1, presets["body1"], -6.0, False), layer_part("Bass Top", 2, None, -40.0, True)]
    inserts = ok("fl_mixer_add_track", {"count": 2})["added"]
    rows = {}
    for k, (part, insert) in enumerate(zip(parts, inserts)):
        channel = ok("fl_add_instrument", {"plugin": "Serum 2", "name": part["name"]})["channel"]
        call("channels", "setTargetFxTrack", channel, insert, True)
        set_fader_db(insert, part["level_db"])
        rows[str(k)] = {"channel": channel, "insert_db": part["level_db"]}
    ok("fl_serum_preset_load", {"channel": rows["0"]["channel"], "path": presets["body1"]})
    call("channels", "muteChannel", rows["1"]["channel"], 1, True)
    write_json(os.path.join(serum, "bass.json"),
               designer_doc("initial", (presets["body1"], -6.0), (None, -40.0, True), 61.0))
    write_json(os.path.join(folder, "job.json"), {"kind": "reference", "input": "/music/Night Drive.wav", "id": JOB})
    write_json(os.path.join(folder, "status.json"), {"state": "done", "result": {}, "updated": time.time(),
                                                     "serum": {"state": "running", "progress": 0.4}})
    write_json(os.path.join(folder, "plan.json"), {"bpm": 120.0, "parts": parts})
    items = [{"part": k, "group": "Bass", "slot": p["sound_layer"]["slot"], "name": p["name"],
              "channel": rows[str(k)]["channel"], "insert": inserts[k], "preset": p["sound_layer"]["preset"],
              "muted": p["sound_layer"]["muted"], "stage": "initial", "level_db": p["level_db"]}
             for k, p in enumerate(parts)]
    # The build's record as its finish leaves it: done, its upgrade waiting for the search.
    write_json(os.path.join(user, "cache", "build.json"), {
        "job": JOB, "song": "Night Drive.wav", "state": "done", "progress": 1.0, "target": target,
        "stage": "Recreated in Night Drive.flp. The parts play: improving the sounds in the background",
        "parts": rows, "inserts": inserts, "warnings": [],
        "upgrade": {"state": "waiting", "items": items, "groups": ["Bass"], "started": time.time(), "progress": 0.0,
                    "stage": "The parts play their first sounds; improving them in the background", "swaps": [],
                    "at": 0, "tries": 0, "sub": {}, "swapped": [], "skipped": [], "asked": False}})
    ok("fl_save")
    try:
        tool("fl_reload")       # the reloaded bridge reads the build back; its reply is plain text
    except ValueError:
        pass
    wait_ready()
    before = os.path.getmtime(target)
    status = ok("fl_reference_build", {"action": "status"})     # restarts the background steps
    assert status["sound_upgrade"]["state"] == "waiting" and status["playable"] is True, status
    deadline = time.monotonic() + 30
    while "40 %" not in ok("fl_reference_build", {"action": "status"})["stage"]:
        assert time.monotonic() < deadline
        time.sleep(0.2)
    set_fader_db(inserts[0], -3.0)                      # Match the mix moved the body's fader
    write_json(os.path.join(serum, "bass.json"),
               designer_doc("final", (presets["body2"], -4.0), (presets["top2"], -8.0, False), 83.4))
    write_json(os.path.join(folder, "status.json"), {"state": "done", "result": {},
                                                     "serum": {"state": "done", "progress": 1.0}})
    deadline = time.monotonic() + 60
    while True:
        status = ok("fl_reference_build", {"action": "status"})
        if status["sound_upgrade"]["state"] not in ("waiting", "swapping", "saving"):
            break
        assert time.monotonic() < deadline, status
        time.sleep(0.3)
    upgrade = status["sound_upgrade"]
    assert upgrade["state"] == "done" and upgrade["swapped"] == ["Bass Body", "Bass Top"], (status, host.log()[-2000:])
    assert upgrade["stage"] == "Improved sounds loaded: Bass 83.4 % and saved"
    assert status["stage"] == "Recreated in Night Drive.flp. " + upgrade["stage"]
    texts = {k: {p["name"]: p["text"] for p in ok("fl_plugin_params", {"index": rows[k]["channel"], "slot": -1,
                                                                       "match": "filter 1 freq"})} for k in rows}
    assert texts["0"]["Filter 1 Freq"] == "719 Hz" and texts["1"]["Filter 1 Freq"] == "9.78 kHz", texts
    assert abs(fader_db(inserts[0]) - -1.0) <= 0.3 and abs(fader_db(inserts[1]) - -8.0) <= 0.3
    assert not call("channels", "isChannelMuted", rows["1"]["channel"], True)
    assert ok("fl_save_status")["state"] == "saved" and os.path.getmtime(target) > before
