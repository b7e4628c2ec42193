"""The whole recipe: its stages together, its edge cases and its determinism."""

import hashlib
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import synth_signals as ss

SR = ss.SR
HERE = os.path.dirname(os.path.abspath(__file__))


def song(bpm=124, bars=8, silence=0.0):
    """Drums, a bass and a lead, with their transcriptions."""
    mix, parts, truth, bt = ss.drum_loop(bpm, bars)
    bass_notes = [(b * 16 + s, l, m) for b in range(bars) for s, l, m in ((0, 4, 38), (8, 4, 41))]
    lead_notes = [(b * 16 + s, l, m) for b in range(bars) for s, l, m in ((0, 4, 74), (4, 4, 77), (8, 8, 81))]
    bass, _ = ss.note_line(bass_notes, bpm, offset=bt[0], length=bars * 16)
    lead, _ = ss.note_line(lead_notes, bpm, offset=bt[0], length=bars * 16, gain=0.15)
    n = max(len(mix), len(bass), len(lead)) + int(silence * SR)
    pad = lambda a: np.pad(a, (0, n - len(a)))  # noqa: E731
    stems = {"drums": pad(mix), "bass": pad(bass), "other": pad(lead)}
    parts = {k: pad(v) for k, v in parts.items()}
    tr = {"bass": ss.notes_to_seconds(bass_notes, bpm, bt[0]), "other": ss.notes_to_seconds(lead_notes, bpm, bt[0])}
    return stems, parts, tr, bt


def test_full_recipe_keys_and_values(ra):
    stems, parts, tr, bt = song()
    hits = {}
    r = ra.analyse(stems, SR, drum_parts=parts, transcriptions=tr, hits_out=hits)
    assert list(r)[:10] == ["format", "schema", "duration_seconds", "tempo", "grid", "key", "stems", "drums",
                            "bass", "melodic"]
    assert r["format"] == "plivetfl.reference" and r["schema"] == 2
    assert r["tempo"]["bpm"] == 124 and r["grid"]["bars"] == 8
    assert r["stems"] == ["bass", "drums", "other"] and r["drums_source"] == "drum separator"
    assert set(r["drums"]) == {"kick", "snare", "hh"} and set(hits) == {"kick", "snare", "hh"}
    assert r["drum_hits"]["kick"]["hits"] == 16 and len(hits["hh"]) == 64
    assert r["key"]["name"] in ("D minor", "F major")
    assert r["chords"][0] in ("Dm", "F") and len(r["chords"]) == 8
    assert set(r["spectrum"]) == {"mix", "bass", "drums", "other"}
    assert "tilt_db_per_oct" in r["spectrum"]["mix"] and "sub" in r["spectrum"]["mix"]
    assert len(r["energy"]["bar_db"]) == 8 and set(r["energy"]["stem_bar_db"]) == {"bass", "drums", "other"}
    assert r["groove"]["feel"] == "straight" and r["grid"]["drums"].startswith("16th grid")
    assert r["drums"]["kick"]["grid_list"][0][:2] == [1, 1]
    assert r["drums"]["kick"]["reference_hit"]["fundamental_hz"] is not None
    assert r["sections"][0]["feel"] == "normal" and r["quiet"] == []
    json.dumps(r, allow_nan=False)


def test_mix_only_uses_the_band_split(ra):
    stems, parts, tr, bt = song()
    mix = sum(stems.values())
    r = ra.analyse({"mix": mix}, SR)
    assert r["drums_source"] == "band split of the mix"
    assert r["bass"] is None and r["melodic"] == {}
    assert list(r["spectrum"]) == ["mix"]
    assert abs(r["tempo"]["bpm"] - 124) <= 0.5
    r2 = ra.analyse({"drums": stems["drums"]}, SR)
    assert r2["drums_source"] == "band split of the drum stem"


def test_given_tempo_stays_and_silence_does_not_count(ra):
    stems, parts, tr, bt = song(bpm=124, silence=3.0)
    r = ra.analyse(stems, SR, drum_parts=parts, bpm=124.0)
    assert r["tempo"]["bpm"] == 124.0 and r["tempo"]["source"] == "given" and r["tempo"]["confidence"] is None
    assert r["grid"]["bars"] == 8 and r["duration_seconds"] < bt[-1] + 0.5
    assert r["grid"]["alignment"]["steady"]
    with pytest.raises(ValueError):
        ra.analyse({}, SR)
    with pytest.raises(ValueError):
        ra.analyse({"mix": None}, SR)


def test_clean_pack_stems(ra):
    stems, parts, tr, bt = song()
    r = ra.analyse({"bass": stems["bass"], "Lead Pluck": stems["other"], "drums": stems["drums"]}, SR,
                   drum_parts=parts, transcriptions={"bass": tr["bass"], "Lead Pluck": tr["other"]},
                   clean=["bass", "Lead Pluck"])
    assert r["clean_stems"] == ["Lead Pluck", "bass"]
    assert r["melodic"]["Lead Pluck"]["part"]["role_from"] == "name"
    assert r["melodic"]["Lead Pluck"]["part"]["role"] == "riff"
    assert "onset_first" in r["bass"]["pitch_check"]


RUN = """
import json, sys, hashlib
sys.path.insert(0, %r)
sys.path.insert(0, %r)
import test_reference_recipe as t, reference_analysis as ra
stems, parts, tr, bt = t.song(bars=4)
beats = {"beats": list(bt[:-1]), "downbeats": list(bt[:-1:4])}
r = ra.analyse(stems, t.SR, drum_parts=parts, transcriptions=tr, beats=beats)
print(hashlib.sha256(json.dumps(r).encode()).hexdigest())
"""


def test_same_recipe_across_processes(ra):
    script = RUN % (os.path.join(os.environ.get("PLIVETFL_SOURCE", os.path.join(HERE, "..", "..")), "texts", "workers"),
                    HERE)
    digests = []
    for seed in ("1", "4242"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=600)
        assert out.returncode == 0, out.stderr
        digests.append(out.stdout.strip())
    assert digests[0] == digests[1] and len(digests[0]) == 64


def test_one_shots(ra):
    bpm = 128
    mix, parts, truth, bt = ss.drum_loop(bpm, 8, pattern=ss.FOUR_ON_FLOOR | {"hh": list(range(16))})
    hits = {p: [(float(t), 1.0) for t in truth[p]] for p in truth}
    w, info = ra.one_shot(parts["hh"], SR, hits["hh"], "hh")
    gap = 60.0 / bpm / 4
    assert info["seconds"] <= 0.95 * gap + 1e-3 and w.dtype == np.float32
    assert np.max(np.abs(w)) == pytest.approx(10 ** (-1 / 20), abs=1e-3)
    w, info = ra.one_shot(parts["kick"], SR, hits["kick"], "kick")
    assert info["source"] in ("hit", "synth") and "synth" in info and info["hits_used"] >= 16
    recipe = {"drums": {"kick": {}, "snare": {}}}
    shots = ra.drum_one_shots(recipe, parts, SR, hits)
    assert set(shots) == {"kick", "snare"}
    rh = ra.reference_hit(parts["snare"], SR, hits["snare"], "snare", ra.Grid(bpm, bt[0], bt[-1]))
    assert rh["step_velocity"][4] == 1.0 and rh["step_velocity"][0] is None
    layered = ra.layer_one_shot(w, ss.kick(SR, f_start=200, f_end=60), SR)
    assert layered.shape == w.shape and np.max(np.abs(layered)) == pytest.approx(10 ** (-1 / 20), abs=1e-3)


def test_pitched_808_one_shot_uses_its_most_common_note(ra):
    times = [0.2 + 0.5 * i for i in range(12)]
    notes = [31] * 8 + [34] * 4
    x = np.zeros(int(7.0 * SR))
    for t, m in zip(times, notes):
        ss._place(x, ss.tone(m, 0.45, SR, "sine"), t, SR)
    pitches = ra.hit_pitches(x, SR, times)
    w, info = ra.one_shot(x, SR, [(t, 1.0) for t in times], "808", pitches)
    assert info["root_midi"] == 31 and info["root_note"] == "G1" and info["hits_used"] <= 8


def test_synth_kick_knobs(ra):
    knobs = {"f_start": 200.0, "f_end": 50.0, "sweep_ms": 30.0, "hold_ms": 10.0, "decay_ms": 200.0,
             "drive": 0.3, "click_db": -20.0, "click_ms": 3.0}
    a, b = ra.synth_kick(knobs, SR), ra.synth_kick(knobs, SR)
    assert np.array_equal(a, b) and len(a) == int(0.45 * SR) and np.max(np.abs(a)) == pytest.approx(1.0)
    target = ra._kick_spec(a, SR)
    start = dict(knobs, f_start=120.0, decay_ms=80.0)
    fitted, loss = ra.fit_kick(target, SR, evals=120, start=start)
    assert loss < ra.kick_loss(target, ra._kick_spec(ra.synth_kick(start, SR), SR))
