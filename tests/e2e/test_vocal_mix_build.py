"""The vocal mix in the development host, end to end: a build with the fixture
song's sung lead and backing (measured by the reference analysis' vocal mix
profile, as the separator worker measures them) mixes them in its vocal_mix
step; fl_vocal_mix run twice afterwards reuses every effect and replaces every
automation clip: the same inserts, the same slot contents, one automation
channel per name."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import soundfile

from devhost import DevHost
from test_mix_check import tool
from test_reference_build import JOB, build_job, call, job_in_a_saved_project, wait_ready
from test_similar_build import poll

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "texts", "workers"))
SONG = os.path.join(SOURCE, "tests", "fixtures", "reference_song.py")
VOCAL_INSERTS = ("Lead vocals (original)", "Backing vocals (original)")


def sung_stems(folder, recipe, scratch):
    """The fixture's vocals as the job's stems, and their measurement beside them."""
    import reference_analysis
    out = subprocess.run([sys.executable, SONG, scratch], capture_output=True, text=True, timeout=300, check=True)
    pack = json.loads(out.stdout.strip().splitlines()[-1])["pack"]
    stems = os.path.join(folder, "stems")
    os.makedirs(stems, exist_ok=True)
    lead, rate = soundfile.read(os.path.join(pack, "Lead Vocals.wav"))
    backing, _ = soundfile.read(os.path.join(pack, "Backing Vocals.wav"))
    for name, audio in (("vocals_lead", lead), ("vocals_backing", backing), ("vocals", lead + backing)):
        soundfile.write(os.path.join(stems, name + ".wav"), audio, rate, subtype="PCM_16")
    doc = reference_analysis.vocal_mix_profile(lead.mean(axis=1), rate, recipe["grid"], recipe.get("sections"),
                                               backing=backing.mean(axis=1))
    with open(os.path.join(folder, "vocal_mix.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f)
    return doc


def mixer_picture():
    """Every named insert's slots and the automation channels' names."""
    inserts = {}
    for i in range(1, 60):
        name = call("mixer", "getTrackName", i)
        slots = [call("plugins", "getPluginName", i, s) if call("plugins", "isValid", i, s) else None
                 for s in range(10)]
        if any(slots):
            inserts[i] = {"name": name, "slots": slots}
    autos = sorted(call("channels", "getChannelName", c, True) for c in range(call("channels", "channelCount", True))
                   if call("channels", "getChannelType", c, True) == 5)
    return inserts, autos


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    projects = str(tmp_path_factory.mktemp("projects"))
    with DevHost() as host:
        recipe = job_in_a_saved_project(host, projects)
        folder = os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL", "cache", "separations", JOB)
        measured = sung_stems(folder, recipe, str(tmp_path_factory.mktemp("song")))
        status = build_job({}, timeout=300)
        after_build = mixer_picture()
        runs = []
        for _ in range(2):
            runs.append(poll("fl_vocal_mix", {"job": JOB}, lambda r: r.get("done"), 120))
            wait_ready()
            runs[-1]["picture"] = mixer_picture()
        yield {"status": status, "measured": measured, "after_build": after_build, "runs": runs}


def test_the_build_mixes_the_vocals_in_its_step(mixed):
    status = mixed["status"]
    print("build:", status["state"], status["warnings"])
    assert status["state"] == "done", status
    report = status["vocal_mix"]
    assert set(report["parts"]) == set(VOCAL_INSERTS)
    assert report["added"], report
    inserts, autos = mixed["after_build"]
    names = {v["name"] for v in inserts.values()}
    assert {"PlivetFL Vocal Reverb", "PlivetFL Vocal Delay"} <= names
    assert "PlivetFL vocal throw" in autos


def test_a_second_vocal_mix_adds_nothing(mixed):
    first, second = mixed["runs"]
    print("first run:", first["added"], first["warnings"])
    assert second["added"] == [] and sorted(second["reused"]) == sorted(first["reused"] + first["added"])
    assert second["inserts"] == first["inserts"]
    assert second["picture"] == first["picture"] == mixed["after_build"]
    _, autos = second["picture"]
    ours = [a for a in autos if a.startswith("PlivetFL vocal")]
    assert ours and len(ours) == len(set(ours)), autos
    assert set(second["automation"]) <= set(autos)


def test_the_measurement_saw_the_sung_phrases(mixed):
    phrases = mixed["measured"].get("phrases") or {}
    assert len(phrases.get("phrases") or []) >= 3, phrases
    assert np.all(np.diff([p[0] for p in phrases["phrases"]]) > 0)
