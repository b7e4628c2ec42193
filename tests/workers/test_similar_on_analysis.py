"""Similar mode on a recipe the analysis itself wrote: a short song of drums,
bass and a lead analysed from its stems gives a new song in the recipe's own
format, with the reference's tempo, key and drum lanes."""

import json
import os
import sys

import pytest

from test_reference_recipe import song

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bridge"))
import similar_fixture  # noqa: E402

SR = 44100


@pytest.fixture(scope="module")
def analysed(ra):
    stems, parts, tr, _ = song(bars=16)
    return ra.analyse(stems, SR, drum_parts=parts, transcriptions=tr)


def test_a_new_song_from_the_analysis_s_recipe(analysed):
    sim = similar_fixture.load_similar()
    new, report = sim.generate(analysed, seed=3)
    json.dumps(new, allow_nan=False)
    assert new["tempo"] == analysed["tempo"] and new["key"] == analysed["key"]
    assert set(new["drums"]) == set(analysed["drums"])
    for part, entry in new["drums"].items():
        assert len(entry["bars"]) == analysed["grid"]["bars"]
        assert entry["hits"] == len(entry["grid_list"]) > 0, part
    assert new["bass"]["notes"] and new["melodic"]["other"]["notes"]
    key = sim.parse_key(analysed["key"]["name"])
    assert all(sim.chord_degree(c, key) is not None for c in new["chords"] if c != "-")
    assert report["key"] == analysed["key"]["name"]
    assert report["parts"]["bass"]["notes"] == len(new["bass"]["notes"])
    # The kick still plays the reference's backbone: four on the floor.
    kick = new["drums"]["kick"]["bars"]
    assert all(row[0] == "x" and row[8] == "x" for row in kick if row.strip("."))
