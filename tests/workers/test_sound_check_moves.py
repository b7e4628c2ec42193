"""The worker's sound check scores the stand-in Serum 2 as the bridge's refine
rounds need: a bass whose Filter 1 Freq sits far under the original's scores
lower after the first move (x0.7, set back) and higher after the next (x1.45,
kept), the recording lined up to the original's bars and levels matched."""

import argparse
import json
import os

import numpy as np
import pytest

import serum_support as sup
import serum_match as sm
import separator_worker as sw

BPM, BARS = 120.0, 4
BAR_S = 240.0 / BPM
# Eighth notes over the roots of A minor, one bar each.
NOTES = [(bar * BAR_S + k * BAR_S / 8, BAR_S / 8 * 0.8, root, 0.8)
         for bar, root in enumerate((45, 41, 48, 43)) for k in range(8)]
BASS = {"A WT Pos": "1", "Filter 1 Res": "20%", "Env 1 Sustain": "-6.0 dB", "Env 1 Release": "37.0 ms",
        "Mono Toggle": "On"}
ORIGINAL_FREQ = "1.41 kHz"
# The recreation's cutoff, then the texts the bridge's moves give it: x0.7, x1.45.
FREQS = ("262 Hz", "183 Hz", "380 Hz")


@pytest.fixture(scope="module")
def host():
    return sm.SerumHost(sup.BUNDLE)


def render(host, freq, lead_s=0.0):
    host.reset_init()
    assert host.set_display(dict(BASS, **{"Filter 1 Freq": freq})) == []
    notes = [(t + lead_s, length, midi, vel) for t, length, midi, vel in NOTES]
    return host.render(notes, BARS * BAR_S + lead_s + 0.5)


def scores(host, tmp_path):
    """The worker's similarity of each recreation cutoff, one worker run per round."""
    job = tmp_path / "job"
    sw.write_wav(str(job / "stems" / "bass.wav"), render(host, ORIGINAL_FREQ), sm.SR)
    (job / "recipe.json").write_text(json.dumps({"grid": {"bpm": BPM, "offset_seconds": 0.0, "bar_seconds": BAR_S}}))
    out = []
    for rnd, freq in enumerate(FREQS):
        folder = job / "soundcheck" / ("round-%d" % rnd)
        # As recorded from FL: the song position two beats before bar 1 would be
        # clamped at 0, so the take starts at the song's start.
        wav = str(folder / "bass.wav")
        sw.write_wav(wav, 0.5 * render(host, freq), sm.SR)
        manifest = folder / "soundcheck.json"
        manifest.write_text(json.dumps({"format": "plivetfl.soundcheck", "bpm": BPM, "parts": [
            {"name": "Bass", "stem": "bass", "start_bar": 1, "bars": BARS, "part": 1, "render": wav,
             "recorded_seconds": BARS * BAR_S + 0.5, "song_start_s": 0.0}]}, indent=1))
        args = argparse.Namespace(job=str(job), manifest=str(manifest), out=str(folder / "result.json"))
        sw.sound_check(args, sw.Status(str(folder / "status.json")))
        doc = json.loads((folder / "result.json").read_text())
        assert doc["format"] == "plivetfl.soundcheck.result" and doc["parts"][0]["part"] == 1
        assert os.path.isfile(folder / "part1-original.wav") and os.path.isfile(folder / "part1-recreation.wav")
        out.append(doc["parts"][0]["similarity"])
    return out


def test_the_filter_moves_are_scored_towards_the_original(host, tmp_path):
    start, lower, higher = scores(host, tmp_path)
    assert all(isinstance(s, float) and 0 <= s <= 100 for s in (start, lower, higher))
    print("scores: start %.1f, x0.7 %.1f, x1.45 %.1f" % (start, lower, higher))
    assert lower < start < higher, (start, lower, higher)


def test_the_recording_level_does_not_change_the_score(host, tmp_path):
    """The worker matches the level: the same sound 6 dB down scores as high."""
    job = tmp_path / "job"
    x = render(host, ORIGINAL_FREQ)
    sw.write_wav(str(job / "stems" / "bass.wav"), x, sm.SR)
    (job / "recipe.json").write_text(json.dumps({"grid": {"bpm": BPM, "offset_seconds": 0.0, "bar_seconds": BAR_S}}))
    sims = []
    for k, gain in enumerate((1.0, 0.5)):
        wav = str(tmp_path / ("rec%d.wav" % k))
        sw.write_wav(wav, gain * x, sm.SR)
        manifest = tmp_path / ("m%d.json" % k)
        manifest.write_text(json.dumps({"bpm": BPM, "parts": [
            {"name": "Bass", "stem": "bass", "start_bar": 1, "bars": BARS, "part": 1, "render": wav,
             "song_start_s": 0.0}]}))
        out = tmp_path / ("r%d" % k) / "result.json"
        sw.sound_check(argparse.Namespace(job=str(job), manifest=str(manifest), out=str(out)),
                       sw.Status(str(tmp_path / ("s%d.json" % k))))
        sims.append(json.loads(out.read_text())["parts"][0]["similarity"])
    assert sims[0] > 90 and abs(sims[0] - sims[1]) < 1.0, sims
