"""The Similar generator (texts/data/similar.py) on a small analysed reference:
deterministic files across processes, chord loops that are not the
reference's, diatonic chords by npm tonal's Key, crash rows kept, and the
least close attempt when every attempt is too close; the bridge's loader."""

import json
import os
import subprocess
import sys

import pytest

import similar_fixture as fx

TONAL = os.path.join(fx.SOURCE, "tests", "e2e", "tonal")

# Writes the two files of one Similar generation as the bridge writes JSON.
WRITER = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
import similar_fixture as fx
m = fx.load_similar()
new, report = m.generate(fx.recipe(), seed=int(sys.argv[3]), variation=float(sys.argv[4]))
for name, doc in (("similar_recipe.json", new), ("similar.json", report)):
    with open(os.path.join(sys.argv[2], name), "w", encoding="utf-8") as f:
        f.write(json.dumps(doc, indent=2, ensure_ascii=False) + "\n")
"""


@pytest.fixture(scope="module")
def sim():
    return fx.load_similar()


def _write_in_process(folder, hashseed, seed, variation):
    os.makedirs(folder, exist_ok=True)
    env = dict(os.environ, PYTHONHASHSEED=str(hashseed))
    subprocess.run([sys.executable, "-c", WRITER, os.path.dirname(os.path.abspath(__file__)), folder, str(seed),
                    str(variation)], check=True, env=env, timeout=120)
    return {name: open(os.path.join(folder, name), "rb").read() for name in ("similar_recipe.json", "similar.json")}


def test_two_processes_with_different_hash_seeds_write_the_same_files(tmp_path):
    first = _write_in_process(str(tmp_path / "a"), 1, 7, 0.5)
    second = _write_in_process(str(tmp_path / "b"), 4242, 7, 0.5)
    assert first == second
    other_seed = _write_in_process(str(tmp_path / "c"), 1, 8, 0.5)
    assert other_seed["similar_recipe.json"] != first["similar_recipe.json"]


def _rotations(labels):
    return [labels[i:] + labels[:i] for i in range(len(labels))]


@pytest.mark.parametrize("key, loop", [
    ("A minor", ("Am", "F", "C", "G")),   # degrees 0, 5, 3, 4 of A minor
    ("C major", ("C", "Am", "F", "G")),   # degrees 0, 5, 3, 4 of C major
])
def test_the_reference_loop_and_its_rotations_are_never_chosen(sim, key, loop):
    rec = fx.recipe(loop=loop)
    rec["key"]["name"] = key
    banned = _rotations(list(loop))
    for seed in range(30):
        for variation in (0.0, 0.5, 1.0):
            _, report = sim.generate(rec, seed=seed, variation=variation, max_attempts=1)
            assert report["reference_progression"] in banned
            assert report["progression"] not in banned, (seed, variation, report["progression"])
            assert report["alt_progression"] != report["progression"]


def test_without_chords_a_loop_on_the_tonic_is_preferred(sim):
    rec = fx.recipe(chords=False)
    starts = []
    for seed in range(40):
        _, strict = sim.generate(rec, seed=seed, variation=0.0, max_attempts=1)
        assert strict["progression"][0] == "Am", (seed, strict["progression"])
        assert strict["reference_progression"] == []
        _, loose = sim.generate(rec, seed=seed, variation=0.5, max_attempts=1)
        starts.append(loose["progression"][0] == "Am")
    on_tonic = sum(1 for p in sim.PROGRESSIONS["minor"] if p[0] == 0) / len(sim.PROGRESSIONS["minor"])
    assert sum(starts) / len(starts) > on_tonic


def test_a_reference_loop_off_the_tonic_prefers_one_off_the_tonic(sim):
    rec = fx.recipe(loop=("F", "G", "Am", "Em"))  # degrees 5, 6, 0, 4
    starts = [sim.generate(rec, seed=s, variation=0.0, max_attempts=1)[1]["progression"][0] for s in range(20)]
    assert sum(1 for s in starts if s != "Am") >= 15, starts


def test_crash_rows_stay_the_reference_s_and_other_drums_change(sim):
    rec = fx.recipe()
    changed = 0
    for seed, variation in ((0, 0.0), (3, 0.5), (9, 1.0)):
        new, _ = sim.generate(rec, seed=seed, variation=variation)
        assert new["drums"]["crash"]["bars"] == rec["drums"]["crash"]["bars"]
        changed += new["drums"]["snare"]["bars"] != rec["drums"]["snare"]["bars"]
        changed += new["drums"]["hh"]["bars"] != rec["drums"]["hh"]["bars"]
        for part in ("kick", "snare", "hh"):
            entry = new["drums"][part]
            assert entry["hits"] == len(entry["grid_list"]) == sum(len(r) - r.count(".") for r in entry["bars"])
            # The break stays silent: new rows only where the reference plays.
            assert all(entry["bars"][b] == "." * 16 for b in range(12, 16))
    assert changed >= 3


def test_when_every_attempt_is_too_close_the_least_close_is_built(sim, monkeypatch):
    limits = dict(sim.ORIGINALITY, pitch_sim=-1.0)  # every part's figures count as the reference's
    monkeypatch.setattr(sim, "ORIGINALITY", limits)
    seen = []
    measured = sim.originality

    def recording(new, reference, context):
        result = measured(new, reference, context)
        seen.append((result["score"], new))
        return result
    monkeypatch.setattr(sim, "originality", recording)
    new, report = sim.generate(fx.recipe(), seed=5, variation=0.5)
    assert report["attempts"] == sim.MAX_ATTEMPTS == len(seen)
    assert report["originality"]["ok"] is False and report["originality"]["reasons"]
    best = min(range(len(seen)), key=lambda i: seen[i][0])
    assert report["originality"]["score"] == seen[best][0]
    assert new is seen[best][1]
    assert report["used_variation"] == round(min(1.0, 0.5 + 0.08 * best), 2)
    assert sim.summary(report)[2].startswith("Originality: too close: ")


def test_an_original_first_attempt_is_the_only_one(sim):
    _, report = sim.generate(fx.recipe(), seed=7)
    assert report["attempts"] == 1 and report["originality"]["ok"]
    lines = sim.summary(report)
    assert lines[0].startswith("Key A minor, chords ") and lines[0].endswith("the reference loops Am - F - C - G")
    assert lines[1].startswith("Parts: kick ")
    assert lines[2].startswith("Originality: ok (score ")


def test_a_copy_of_the_reference_is_judged_too_close(sim):
    rec = fx.recipe()
    ctx = sim.measure(rec)
    copy = {"melodic": rec["melodic"], "bass": rec["bass"]}
    result = sim.originality(copy, rec, dict(ctx, new_loop=ctx["progression"]["loop"],
                                            new_degrees=[sim.chord_degree(c, ctx["key"]) for c in rec["chords"]]))
    assert not result["ok"]
    assert "the chord loop is the reference's" in result["reasons"]
    assert any(r.startswith("other: ") and "bars in a row like the reference" in r for r in result["reasons"])
    assert result["score"] >= 0.9


KEYS = [("A", "minor", ("Am", "F", "C", "G")), ("C", "major", ("C", "Am", "F", "G")),
        ("F#", "minor", ("F#m", "D", "A", "E")), ("Eb", "major", ("D#", "Cm", "G#", "A#"))]


def test_every_chord_is_a_diatonic_triad_of_the_key_by_tonal(sim):
    keys = []
    for tonic, mode, loop in KEYS:
        rec = fx.recipe(loop=loop)
        rec["key"]["name"] = tonic + " " + mode
        chords = set()
        for seed in range(12):
            new, report = sim.generate(rec, seed=seed, variation=seed / 11.0, max_attempts=2)
            chords.update(c for c in new["chords"] if c != "-")
            chords.update(report["progression"] + report["alt_progression"])
        keys.append({"tonic": tonic, "mode": mode, "chords": sorted(chords)})
    answer = subprocess.run(["node", os.path.join(TONAL, "triads.mjs")], input=json.dumps({"keys": keys}),
                            capture_output=True, text=True, check=True, timeout=60, cwd=TONAL)
    for verdict, asked in zip(json.loads(answer.stdout), keys):
        assert len(asked["chords"]) >= 4, asked
        assert verdict["bad"] == [], verdict


def test_new_parts_keep_the_reference_s_register_and_no_vocals(sim):
    rec = fx.recipe()
    new, report = sim.generate(rec, seed=2)
    assert "vocals" not in new["melodic"] and "vocals" in new["quiet"]
    assert all("vocals" not in s["stems"] for s in new["sections"])
    assert new["melodic"]["piano"]["part"]["role"] == "pad"
    assert new["bass"]["source"] == "similar" and new["bass"]["pitch_check"] == {"checked": 1}
    bass = [n["midi"] for n in new["bass"]["notes"]]
    assert bass and min(bass) >= 24 and max(bass) <= 42 + 7 + 12
    assert new["similar"] == {"version": 1, "seed": 2, "variation": 0.5, "attempts": report["attempts"],
                              "progression": report["progression"]}
    for field in ("build", "drum_hits", "fx_notes_removed"):
        assert field not in new
    assert new["tempo"] == rec["tempo"] and new["key"] == rec["key"]


@pytest.mark.parametrize("name, expected", [
    ("D minor", (2, "minor")), ("Bb major", (10, "major")), ("f# mixolydian", (6, "major")),
    ("Eb", (3, "minor")), ("Cb maj", (11, "major")), ("H minor", None), ("", None),
])
def test_key_names(sim, name, expected):
    assert sim.parse_key(name) == expected


def test_the_bridge_compiles_the_built_in_text_once(bridge):
    module = bridge.similar_module()
    assert module.__name__ == "plivetfl_similar"
    assert bridge.similar_module() is module
    assert module.generate is not None and module.VERSION == 1


def test_the_bridge_names_a_build_without_the_generator(bridge, monkeypatch):
    monkeypatch.setattr(bridge, "_builtin_text", lambda name: None)
    monkeypatch.setattr(bridge, "_SIMILAR_MODULE", None)
    with pytest.raises(RuntimeError, match=r"^this PlivetFL MCP Bridge build has no Similar mode \(similar\.py\): "
                                           r"update the plugin$"):
        bridge.similar_module()


@pytest.mark.parametrize("mode, expected", [(None, "recreate"), ("recreate", "recreate"), ("similar", "similar"),
                                            ("Similar", ValueError), ("copy", ValueError)])
def test_build_modes(bridge, mode, expected):
    if expected is ValueError:
        with pytest.raises(ValueError, match=r"^mode must be one of \['recreate', 'similar'\]$"):
            bridge.build_mode(mode)
    else:
        assert bridge.build_mode(mode) == expected


def test_the_seed_is_the_given_one_or_the_clock_s(bridge, monkeypatch):
    assert bridge._similar_seed(7) == 7
    monkeypatch.setattr(bridge.time, "time", lambda: 1234.5678912)
    assert bridge._similar_seed(None) == 234567


def test_originality_reads_a_new_recipe_s_own_chords(sim):
    rec = fx.recipe()
    new, report = sim.generate(rec, seed=11)
    again = sim.originality(new, rec, sim.measure(rec))
    assert again == report["originality"]
