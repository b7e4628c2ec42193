"""Slices from a build plan: loop choice, cutting, unchanged files kept, FX and vocal candy; the fallback similarity."""

import json
import os
import types

import numpy as np
import pytest
import soundfile as sf

import separator_worker as sw

SR = 8000
BPM = 120.0
BAR = 2.0  # seconds per bar at 120 BPM


class Rec:
    def update(self, force=False, **f):
        pass


def tone_bars(levels_db, sr=SR, f=220.0):
    """One tone per bar, each at its level; bar 1 starts at 0."""
    out = []
    t = np.arange(int(BAR * sr)) / sr
    for i, lv in enumerate(levels_db):
        out.append(10 ** (lv / 20.0) * 0.5 * np.sin(2 * np.pi * (f + 20 * (i % 2)) * t))
    return np.concatenate(out)


def write(path, x, sr=SR):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    sf.write(path, np.asarray(x, np.float32), sr, subtype="FLOAT")


def plan_job(tmp_path, parts):
    job = tmp_path / "job"
    os.makedirs(job / "stems", exist_ok=True)
    with open(job / "plan.json", "w") as f:
        json.dump({"format": "plivetfl.plan", "parts": parts}, f)
    return str(job)


def stem_part(stem, sections, offset=0.0, audio=None):
    p = {"kind": "stem", "name": stem.title() + " (original)", "stem": stem, "role": "pad",
         "file": "slices/%s.wav" % stem, "sections": sections, "offset_seconds": offset, "bar_seconds": BAR}
    if audio:
        p["audio"] = audio
    return p


def noise_bars(levels_db, seed=0, sr=SR):
    """Broadband noise, one level per bar, so every band of the loop features moves with the level."""
    rng = np.random.default_rng(seed)
    n = int(BAR * sr)
    return np.concatenate([10 ** (lv / 20.0) * 0.2 * rng.standard_normal(n) for lv in levels_db])


@pytest.mark.parametrize("second_louder_db, chosen", [(5.0, 1), (25.0, 5)])
def test_pick_loop_takes_the_first_unless_it_is_much_quieter(second_louder_db, chosen):
    x = noise_bars([0, 0, 0, 0] + [second_louder_db] * 4)
    assert sw.pick_loop(x, SR, 0.0, BAR, 1, 8, 4) == chosen


def test_pick_loop_prefers_the_repetition_most_like_the_others():
    x = noise_bars([0] * 6)
    n = int(2 * BAR * SR)
    t = np.arange(n) / SR
    x[:n] = 0.05 * x[:n] + 0.3 * np.sin(2 * np.pi * 1500 * t)
    assert sw.pick_loop(x, SR, 0.0, BAR, 1, 6, 2) == 3
    assert sw.pick_loop(x, SR, 0.0, BAR, 1, 3, 4) == 1


def test_slices_cut_loops_keep_unchanged_files_and_rewrite_only_a_changed_part(tmp_path):
    parts = [stem_part("other", [{"start_bar": 1, "bars": 4, "loop_bars": 2}, {"start_bar": 5, "bars": 4, "loop_bars": 4}]),
             stem_part("piano", [{"start_bar": 1, "bars": 8, "loop_bars": 4}])]
    job = plan_job(tmp_path, parts)
    write(os.path.join(job, "stems", "other.wav"), tone_bars([0] * 8))
    write(os.path.join(job, "stems", "piano.wav"), tone_bars([-6] * 8, f=330.0))
    args = types.SimpleNamespace(job=job)
    res = sw.slices(args, Rec())
    other = os.path.join(job, "slices", "other.wav")
    assert res == {"slices": {"other": other, "piano": os.path.join(job, "slices", "piano.wav")}}
    side = json.load(open(other + ".json"))
    assert side["spec"]["sections"] == [[1, 4, 2], [5, 4, 4]]
    assert [(l["start_bar"], l["loop_bars"], l["offset_seconds"]) for l in side["loops"]] == [(1, 2, 0.0), (5, 4, 4.0)]
    assert side["sample_rate"] == SR and side["seconds"] == 12.0
    data, _ = sf.read(other)
    assert len(data) == 12 * SR and abs(data[0]) < 1e-6  # faded in
    before = {p: os.stat(p).st_mtime_ns for p in (other, other + ".json", res["slices"]["piano"])}
    sw.slices(args, Rec())
    assert {p: os.stat(p).st_mtime_ns for p in before} == before
    parts[1]["sections"][0]["loop_bars"] = 2
    plan_job(tmp_path, parts)
    sw.slices(args, Rec())
    assert os.stat(other).st_mtime_ns == before[other]
    assert os.stat(res["slices"]["piano"]).st_mtime_ns != before[res["slices"]["piano"]]
    assert json.load(open(res["slices"]["piano"] + ".json"))["spec"]["sections"] == [[1, 8, 2]]
    assert not [f for f in os.listdir(os.path.join(job, "slices")) if ".tmp" in f]


def test_a_loop_before_the_stems_first_sample_is_padded_at_its_start(tmp_path):
    job = plan_job(tmp_path, [stem_part("other", [{"start_bar": 1, "bars": 1, "loop_bars": 1}], offset=-0.5)])
    write(os.path.join(job, "stems", "other.wav"), np.full(4 * SR, 0.25))
    sw.slices(types.SimpleNamespace(job=job), Rec())
    data, _ = sf.read(os.path.join(job, "slices", "other.wav"))
    assert np.all(data[:int(0.5 * SR) - 1] == 0) and np.allclose(data[int(0.6 * SR):int(1.9 * SR)], 0.25)


def test_the_dry_stem_when_the_part_asks_for_it(tmp_path):
    job = plan_job(tmp_path, [stem_part("bass", [{"start_bar": 1, "bars": 1, "loop_bars": 1}], audio="dry")])
    write(os.path.join(job, "stems", "bass.wav"), np.full(3 * SR, 0.5))
    write(os.path.join(job, "stems", "dry", "bass.wav"), np.full(3 * SR, 0.125))
    sw.slices(types.SimpleNamespace(job=job), Rec())
    data, _ = sf.read(os.path.join(job, "slices", "bass.wav"))
    assert np.isclose(data[SR], 0.125)
    assert json.load(open(os.path.join(job, "slices", "bass.wav.json")))["spec"]["audio"] == "dry"


def test_fx_are_cut_from_a_melodic_stem_but_rendered_for_the_drums(tmp_path):
    events = [{"kind": "riser", "stem": "other", "start_beat": 4, "length_beats": 2},
              {"kind": "impact", "stem": "drums", "start_beat": 8, "length_beats": 2}]
    job = plan_job(tmp_path, [{"kind": "fx", "name": "FX", "file": "slices/fx.wav", "events": events,
                               "source": "stem", "offset_seconds": 0.0, "bar_seconds": BAR}])
    write(os.path.join(job, "stems", "other.wav"), np.full(8 * SR, 0.3))
    write(os.path.join(job, "stems", "drums.wav"), np.full(8 * SR, 0.9))
    res = sw.slices(types.SimpleNamespace(job=job), Rec())
    side = json.load(open(res["slices"]["fx"] + ".json"))
    assert [e["source"] for e in side["events"]] == ["stem", "generated"]
    assert [e["seconds"] for e in side["events"]] == [1.0, 1.0] and side["events"][1]["offset_seconds"] == 1.0
    assert side["spec"]["events"] == [[4, 2, "other", "riser"], [8, 2, "drums", "impact"]]
    data, _ = sf.read(res["slices"]["fx"])
    assert np.allclose(data[SR // 2, :], 0.3) and not np.allclose(data[SR + SR // 2, :], 0.9)


def candy_job(tmp_path, with_vocals):
    events = [{"kind": "reverse_vocal", "stem": "vocals", "start_beat": 4, "length_beats": 1, "src_beat": 8},
              {"kind": "vocal_stutter", "stem": "vocals", "start_beat": 12, "length_beats": 1, "src_beat": 8}]
    job = plan_job(tmp_path, [{"kind": "candy", "name": "Candy", "file": "slices/candy.wav", "events": events,
                               "source": "vocals", "offset_seconds": 0.0, "bar_seconds": BAR}])
    write(os.path.join(job, "stems", "other.wav"), np.zeros(SR))
    if with_vocals:
        t = np.arange(8 * SR) / SR
        write(os.path.join(job, "stems", "vocals.wav"), 0.3 * np.sin(2 * np.pi * 300 * t) * (t >= 4.0))
    return job


def test_vocal_candy_without_vocals_is_missing_silence(tmp_path):
    job = candy_job(tmp_path, False)
    res = sw.slices(types.SimpleNamespace(job=job), Rec())
    side = json.load(open(res["slices"]["Candy"] + ".json"))
    assert [e["source"] for e in side["events"]] == ["missing", "missing"]
    assert [e["seconds"] for e in side["events"]] == [0.5, 0.5]
    assert not np.any(sf.read(res["slices"]["Candy"])[0])


def test_vocal_candy_from_the_lead_vocal(tmp_path):
    job = candy_job(tmp_path, True)
    res = sw.slices(types.SimpleNamespace(job=job), Rec())
    data, _ = sf.read(res["slices"]["Candy"])
    rev, stut = data[:SR // 2, 0], data[SR // 2:, 0]
    for part in (rev, stut):
        assert abs(20 * np.log10(np.sqrt(np.mean(part ** 2))) + 20.0) < 0.5 or np.max(np.abs(part)) <= 0.98 + 1e-6
    # The reverse swell grows towards the word.
    assert np.sqrt(np.mean(rev[-SR // 8:] ** 2)) > 3 * np.sqrt(np.mean(rev[:SR // 8] ** 2))
    # The stutter repeats the first 16th, each repeat 0.85 of the one before.
    m = int(round(sw.CANDY_STUTTER_SLICE * 0.5 * SR))
    r0, r1 = np.sqrt(np.mean(stut[:m] ** 2)), np.sqrt(np.mean(stut[m:2 * m] ** 2))
    assert abs(r1 / r0 - 0.85) < 0.02


def test_fallback_similarity_on_identical_audio_and_on_silence():
    rng = np.random.default_rng(0)
    t = np.arange(3 * 22050) / 22050.0
    x = 0.3 * np.sin(2 * np.pi * 220 * t) * (1 + 0.5 * np.sin(2 * np.pi * 2 * t)) + 0.01 * rng.standard_normal(len(t))
    score, comp = sw.sound_similarity_fallback(x, x * 0.5, 22050)
    assert score > 99.5 and comp["spectrum_db"] < 0.01
    assert sw.sound_similarity_fallback(x, np.zeros_like(x), 22050) == (0.0, {"silent": "recreation"})
    other = 0.3 * np.sin(2 * np.pi * 2500 * t)
    assert sw.sound_similarity_fallback(x, other, 22050)[0] < 60
