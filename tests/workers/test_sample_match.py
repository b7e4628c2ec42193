"""Drum sample matching: types by name, scores and pitch shifts, hat styles, the feature cache."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

import sample_match as sm
import synth_signals as ss

SR = 44100


@pytest.mark.parametrize("path, typ", [
    ("/s/808 Kick.wav", "kick"), ("/s/808 Bass.wav", "808"), ("/s/808 Sub Kick.wav", "808"),
    ("/s/Loops/Kick.wav", None), ("/s/Fm Clap 128bpm.wav", None), ("/s/120_Snare.wav", None),
    ("/s/Drums/Snares/Tight.wav", "snare"), ("/s/ClosedHat 01.wav", "hh"), ("/s/Ride Bell.wav", "ride"),
    ("/s/Rimshot Clap.wav", "snare"), ("/s/Clap Rimshot.wav", "clap"), ("/s/BD_03.wav", "kick"),
    ("/s/Kicks/Reversed/Boom.wav", None), ("/s/Floortom Deep.wav", "toms"), ("/s/Cym.wav", "crash"),
    ("/s/Pads/Warm.wav", None), ("/s/808s/Long.wav", "808"), ("/s/Kick Fill.wav", None),
])
def test_sample_type(path, typ):
    assert sm.sample_type(path) == typ


def kick_features(f_end=50.0, sr=SR):
    import reference_analysis as ra
    k = ss.kick(sr, f_start=f_end, f_end=f_end)
    return ra.hit_features([k[:int(0.6 * sr)]], sr, "kick"), k


def test_a_kick_three_semitones_higher_is_shifted_down_three():
    ref, _ = kick_features(50.0)
    smp, _ = kick_features(50.0 * 2 ** (3 / 12.0))
    score, shift = sm.feature_score(ref, smp, "kick")
    assert shift == -3.0
    same, none = sm.feature_score(ref, ref, "kick")
    assert none == 0.0 and same == pytest.approx(1.0) and score < same


@pytest.mark.parametrize("part, st, shift", [("kick", 9.0, 7.0), ("snare", 5.0, 3.0), ("snare", -1.26, -1.3)])
def test_pitch_shift_is_clamped_by_part(part, st, shift):
    ref = {"fundamental_hz": 100.0 * 2 ** (st / 12.0), "decay_ms": 100, "centroid_hz": 500, "attack_ms": 1}
    smp = {"fundamental_hz": 100.0, "decay_ms": 100, "centroid_hz": 500, "attack_ms": 1}
    assert sm.feature_score(ref, smp, part)[1] == shift


def write_hat(path, open_):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    sf.write(path, ss.hat(SR, open_).astype(np.float32), SR)


def test_hats_of_the_needed_style_rank_first(tmp_path):
    import reference_analysis as ra
    write_hat(str(tmp_path / "Hats" / "Open" / "Hat A.wav"), True)
    write_hat(str(tmp_path / "Hats" / "Hat Closed B.wav"), False)
    write_hat(str(tmp_path / "Hats" / "Hat C.wav"), False)
    ref = ra.hit_features([ss.hat(SR, False)], SR, "hh")
    index = sm.index_samples([str(tmp_path)], {"hh"}, str(tmp_path / "cache.json"))
    closed = sm.best_samples(index, "hh", ref, "closed")
    assert [os.path.basename(b["path"]) for b in closed][:2] == ["Hat C.wav", "Hat Closed B.wav"] or \
        [os.path.basename(b["path"]) for b in closed][:2] == ["Hat Closed B.wav", "Hat C.wav"]
    assert os.path.basename(closed[2]["path"]) == "Hat A.wav"
    opened = sm.best_samples(index, "hh", ref, "open")
    assert os.path.basename(opened[0]["path"]) == "Hat A.wav"
    plain = {b["path"]: b["score"] for b in sm.best_samples(index, "hh", ref, None)}
    wrong = {b["path"]: b["score"] for b in closed}
    a = str(tmp_path / "Hats" / "Open" / "Hat A.wav")
    assert wrong[a] == pytest.approx(plain[a] * sm.WRONG_HAT_STYLE)


@pytest.mark.parametrize("rows, style", [
    (["..x...x...x...x."] * 4, "open"), (["x.x.x.x.x.x.x.x."] * 4, "closed"),
    (["..x...x...x...x.", "x.x.x.x.x.x.x.x."], "closed"), ([], None),
])
def test_pattern_hat_style(rows, style):
    assert sm.pattern_hat_style({"bars": rows}) == style


@pytest.mark.parametrize("name, decay, style", [
    ("/s/OH 01.wav", 50, "open"), ("/s/Pedal Hat.wav", 400, "closed"), ("/s/Hat.wav", 250, "open"),
    ("/s/Hat.wav", 60, "closed"), ("/s/Hat.wav", None, "unknown"), ("/s/Openhihat/Hat.wav", 10, "open"),
])
def test_hat_style_by_name_then_decay(name, decay, style):
    assert sm.hat_style(name, {"decay_ms": decay} if decay is not None else {}) == style


def test_the_cache_is_reused_and_refreshed_for_a_changed_file(tmp_path, monkeypatch):
    lib = tmp_path / "lib"
    for i in range(3):
        os.makedirs(lib, exist_ok=True)
        sf.write(str(lib / ("Kick %d.wav" % i)), ss.kick(SR, f_end=45 + 5 * i)[:SR // 2].astype(np.float32), SR)
    (lib / "Kick broken.wav").write_bytes(b"RIFF nonsense")
    cache = str(tmp_path / "cache.json")
    first = sm.index_samples([str(lib)], {"kick"}, cache)
    assert len(first) == 4
    doc = json.load(open(cache))
    assert doc["version"] == 1 and len(doc["files"]) == 4
    broken = [r for k, r in doc["files"].items() if k.endswith("Kick broken.wav")][0]
    assert broken["features"] is None and broken["error"]
    measured = []
    monkeypatch.setattr(sm, "sample_features", lambda p, t: measured.append(p) or ({"decay_ms": 1.0}, 0.5))
    again = sm.index_samples([str(lib)], {"kick"}, cache)
    assert measured == [] and [r["features"] for r in again] == [r["features"] for r in first]
    sf.write(str(lib / "Kick 1.wav"), ss.kick(SR)[:SR // 4].astype(np.float32), SR)
    os.utime(str(lib / "Kick 1.wav"), (1, 1))
    sm.index_samples([str(lib)], {"kick"}, cache)
    assert measured == [str(lib / "Kick 1.wav")]
    json.dump({"version": 0, "files": {}}, open(cache, "w"))
    measured.clear()
    sm.index_samples([str(lib)], {"kick"}, cache)
    assert len(measured) == 4


def test_a_sample_longer_than_its_type_has_no_features(tmp_path):
    p = str(tmp_path / "Kick long.wav")
    sf.write(p, np.full(int(2.5 * SR), 0.1, np.float32), SR)
    assert sm.sample_features(p, "kick")[0] is None


def test_match_drums_picks_the_closest_kick_and_an_808_for_a_low_tom(tmp_path):
    lib = tmp_path / "lib"
    os.makedirs(lib)
    for f in (45.0, 60.0, 90.0):
        sf.write(str(lib / ("Kick %d.wav" % f)), ss.kick(SR, f_start=f, f_end=f)[:SR // 2].astype(np.float32), SR)
    ref, _ = kick_features(60.0)
    low_tom = dict(ref, fundamental_hz=70.0)
    recipe = {"drums": {"kick": {"reference_hit": ref}, "toms": {"reference_hit": low_tom}, "hh": {}}}
    picks = sm.match_drums(recipe, None, [str(lib)], str(tmp_path / "c.json"), SR)
    assert os.path.basename(picks["kick"]["path"]) == "Kick 60.wav" and len(picks["kick"]["alternatives"]) == 2
    assert picks["toms"]["matched_as"] == "808" and picks["toms"]["type"] == "kick"
    assert "hh" not in picks
    assert sm.match_drums({"drums": {"kick": {}}}, None, [str(lib)], str(tmp_path / "c.json"), SR) == {}


def test_command_line_usage():
    here = os.path.join(os.path.dirname(sm.__file__), "sample_match.py")
    r = subprocess.run([sys.executable, here, "only-one"], capture_output=True, text=True)
    assert r.returncode == 2 and r.stdout.startswith("usage: sample_match.py recipe.json cache.json folder")
