"""A Recreate build in the development host, end to end through the MCP tools:
a finished reference analysis (the real analysis' recipe of a synthetic
124 BPM song) is built by fl_reference_build into a new project next to the
open one, and the project is read back through fl_state, fl_playlist_list
and fl_call: a channel, insert and track per part, every insert on the
"PlivetFL Mix" bus and that bus on the master, the drum hits as clips, the
tempo and the section markers; organise then gives roles without colouring
in its dry run; the measured space gives the reverb and delay sends."""
import json
import math
import os
import struct
import sys
import time
import wave

import pytest

from devhost import DevHost
from test_mix_check import tool

HERE = os.path.dirname(os.path.abspath(__file__))
RECIPE = os.path.join(HERE, "..", "fixtures", "recipes", "song_124.json")
JOB = "20261227-010000-song-124"
# What the analysis measured of the song's space: the snare in a room, the
# lead wide and left with a 3/16 echo.
SPACE = {"reverb": {"decay_s": 1.2}, "delay": {"time": "3/16", "feedback": 0.4},
         "parts": {"snare": {"reverb_send": 0.5, "width": "normal"},
                   "other": {"pan": -0.3, "width": "wide", "reverb_send": 0.4, "delay_send": 0.5,
                             "delay_time": "3/16"}}}
sys.path.insert(0, os.path.join(HERE, "..", "..", "devhost", "fl"))
import _flp  # noqa: E402
import _project  # noqa: E402


def call(module, function, *args):
    is_error, reply = tool("fl_call", {"module": module, "function": function, "args": list(args)})
    assert not is_error, reply
    return reply["result"] if isinstance(reply, dict) and "result" in reply else reply


def wait_ready():
    deadline = time.monotonic() + 30
    while not tool("fl_ready")[1]["ready"]:
        assert time.monotonic() < deadline, "FL never became ready"
        time.sleep(0.2)


def write_job(user):
    folder = os.path.join(user, "cache", "separations", JOB)
    os.makedirs(folder)
    with open(RECIPE, encoding="utf-8") as f:
        recipe = json.load(f)
    recipe["space"] = SPACE
    with open(os.path.join(folder, "recipe.json"), "w", encoding="utf-8") as f:
        json.dump(recipe, f)
    with open(os.path.join(folder, "job.json"), "w", encoding="utf-8") as f:
        json.dump({"kind": "reference", "input": "/music/Song 124.mp3", "id": JOB}, f)
    with open(os.path.join(folder, "status.json"), "w", encoding="utf-8") as f:
        json.dump({"state": "done", "result": {}}, f)
    write_tone(os.path.join(folder, "mix.wav"), recipe["duration_seconds"])
    return recipe


def write_tone(path, seconds, rate=44100):
    frames = int(seconds * rate)
    tone = (8000 * math.sin(2 * math.pi * 220 * i / rate) for i in range(frames))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(v)) for v in tone))


def job_in_a_saved_project(host, projects):
    """Once the sample kit is in place: the job written and a saved empty project open; -> the recipe."""
    kit = os.path.join(host.env["XDG_DATA_HOME"], "Image-Line", "FL Studio Shared", "Samples",
                       "PlivetFL Test Kit")
    host.wait_until(lambda: os.path.exists(os.path.join(kit, ".kit-v2")), "the sample kit", timeout=60)
    wait_ready()
    recipe = write_job(os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL"))
    mine = os.path.join(projects, "Mine.flp")
    with open(mine, "wb") as f:
        f.write(_flp.project_bytes(_project.Project()))
    is_error, reply = tool("fl_open", {"path": mine, "save_first": False})
    assert not is_error, reply
    time.sleep(1.0)
    wait_ready()
    return recipe


def build_job(args, timeout=240):
    """Builds the job into a new project with args; -> the build's last status."""
    is_error, reply = tool("fl_reference_build", dict(args, job=JOB))
    assert not is_error, reply
    assert reply["state"] == "running", reply
    deadline = time.monotonic() + timeout
    while True:
        is_error, status = tool("fl_reference_build", {"action": "status"})
        if not is_error and status["state"] != "running":
            break
        assert time.monotonic() < deadline, status
        time.sleep(0.5)
    wait_ready()
    return status


def build_in_new_project(host, projects, args, timeout=240):
    """Writes the analysed job, opens a fresh project in projects and builds the
    job into a new one with args; -> (the recipe, the build's last status)."""
    recipe = job_in_a_saved_project(host, projects)
    return recipe, build_job(args, timeout)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    projects = str(tmp_path_factory.mktemp("projects"))
    with DevHost() as host:
        recipe, status = build_in_new_project(host, projects, {})
        state = tool("fl_state")[1]
        clips = tool("fl_playlist_list")[1]
        is_error, organise = tool("fl_organise", {"dry_run": True})
        assert not is_error, organise
        mixer = {}
        for i in range(1, 40):
            mixer[i] = {"name": call("mixer", "getTrackName", i),
                        "master": call("mixer", "getRouteSendActive", i, 0)}
        routes = lambda src, dst: call("mixer", "getRouteSendActive", src, dst)  # noqa: E731
        plan_path = os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL", "cache", "separations", JOB, "plan.json")
        with open(plan_path, encoding="utf-8") as f:
            plan = json.load(f)
        reference_track = len(plan["parts"]) + 2
        reference = {"name": call("playlist", "getTrackName", reference_track),
                     "muted": call("playlist", "isTrackMuted", reference_track),
                     "clips": [c for c in clips if c["track"] == reference_track]}
        inserts = {m["name"]: i for i, m in mixer.items()}
        space = {}
        for name in ("PlivetFL Reverb", "PlivetFL Delay"):
            ret = inserts.get(name)
            if ret is None:
                continue
            count = call("plugins", "getParamCount", ret, 0)
            names = [call("plugins", "getParamName", i, ret, 0) for i in range(count)]
            dry = [call("plugins", "getParamValue", i, ret, 0) for i, n in enumerate(names)
                   if n.lower().startswith("dry")]
            space[name] = {"insert": ret, "plugin": call("plugins", "getPluginName", ret, 0),
                           "to_bus": routes(ret, inserts["PlivetFL Mix"]), "to_master": routes(ret, 0),
                           "dry": dry,
                           "levels": {p["name"]: call("mixer", "getRouteToLevel", inserts[p["name"]], ret)
                                      for p in plan["parts"] if p["name"] in inserts}}
        tempo = call("mixer", "getCurrentTempo")
        marker = call("arrangement", "getMarkerName", 0)
        sends = {p["name"]: routes(inserts.get(p["name"], 0), inserts.get("PlivetFL Mix", 0))
                 for p in plan["parts"]}
        yield {"status": status, "state": state, "clips": clips, "organise": organise, "mixer": mixer,
               "plan": plan, "recipe": recipe, "tempo": tempo, "marker": marker, "sends": sends,
               "projects": projects, "reference": reference,
               "space": space}


def test_the_build_finishes_in_a_new_project_next_to_the_open_one(built):
    status = built["status"]
    print("build:", status["state"], status["stage"], status["warnings"])
    assert status["stage"].startswith("Recreated in Song 124 (PlivetFL).flp")
    assert os.path.isfile(os.path.join(built["projects"], "Song 124 (PlivetFL).flp"))


def test_each_part_has_its_insert_on_the_mix_bus_and_its_track(built):
    names = [m["name"] for m in built["mixer"].values()]
    assert "PlivetFL Mix" in names
    bus = next(i for i, m in built["mixer"].items() if m["name"] == "PlivetFL Mix")
    assert built["mixer"][bus]["master"]
    for p in built["plan"]["parts"]:
        assert p["name"] in names, p["name"]
        assert built["sends"][p["name"]], "%s is not routed to the PlivetFL Mix bus" % p["name"]
    channel_names = json.dumps(built["state"])
    for p in built["plan"]["parts"]:
        if p["kind"] == "drum":
            assert p["name"] in channel_names


def test_the_drum_clips_are_the_recipes_hits(built):
    plan = built["plan"]
    for k, p in enumerate(plan["parts"]):
        if p["kind"] != "drum" or p.get("chunks"):
            continue
        on_track = [c for c in built["clips"] if c["track"] == k + 1]
        assert len(on_track) == len(p["hits"]), p["name"]


def test_tempo_and_markers(built):
    assert built["tempo"] == round(built["plan"]["bpm"] * 1000)
    assert built["marker"], "the sections are marked"


def test_organise_dry_run_gives_roles_and_colours_nothing(built):
    organise = built["organise"]
    assert organise["colored"] == 0 and organise["dry_run"] is True
    roles = {e["name"]: e["role"] for e in organise["mixer"].values()}
    assert roles.get("Kick") == "kick"


def test_the_original_plays_muted_for_comparison_from_the_projects_own_copy(built):
    reference = built["reference"]
    assert reference["name"] == "Original (reference)" and reference["muted"]
    assert len(reference["clips"]) == 1
    copy = os.path.join(built["projects"], "Song 124 (PlivetFL) audio", "mix.wav")
    assert os.path.isfile(copy), "the project owns its copy of the original"


def send_level(db):
    return min(1.0, 0.8 * 10 ** (db / (20 * 2.89)))


def test_the_send_buses_carry_their_plugins_dry_off_at_the_planned_levels(built):
    space, rows = built["space"], {r["name"]: r for r in built["plan"]["space"]["parts"]}
    assert sorted(space) == ["PlivetFL Delay", "PlivetFL Reverb"]
    assert space["PlivetFL Reverb"]["plugin"] == "Fruity Reeverb 2"
    assert space["PlivetFL Delay"]["plugin"] == "Fruity Delay 3"
    for ret in space.values():
        assert ret["to_bus"] and not ret["to_master"]
    assert space["PlivetFL Reverb"]["dry"] == [0.0]
    for name, row in rows.items():
        for ret, key in (("PlivetFL Reverb", "reverb_db"), ("PlivetFL Delay", "delay_db")):
            got = space[ret]["levels"].get(name, 0.0)
            want = 0.0 if row[key] is None else send_level(row[key])
            assert got == pytest.approx(want, abs=1e-6), (name, ret)
