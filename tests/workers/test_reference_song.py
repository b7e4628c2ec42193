"""The synthetic reference song (tests/fixtures/reference_song.py) plays what
its truth says, judged by tools of their own: aubio's onsets on its drum
stems against the true hits (mir_eval's F-measure at 50 ms), aubio's pitch
on its bass against the true notes, and its level where the truth puts the
pump, the riser and the two sections' energy."""
import json
import os
import subprocess
import sys

import mir_eval
import numpy as np
import pytest
import soundfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "fixtures", "reference_song.py")


@pytest.fixture(scope="module")
def song(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("song"))
    out = subprocess.run([sys.executable, SCRIPT, folder], capture_output=True, text=True, timeout=300, check=True)
    written = json.loads(out.stdout.strip().splitlines()[-1])
    with open(written["truth"]) as f:
        return written["pack"], json.load(f)


def onsets(path):
    out = subprocess.run(["aubioonset", "-i", path], capture_output=True, text=True, check=True).stdout
    return np.array([float(v) for v in out.split()])


def test_the_pack_is_named_for_its_tempo_and_key(song):
    pack, truth = song
    assert os.path.basename(pack) == "Night Drive 120 BPM A minor"
    assert sorted(os.listdir(pack)) == sorted(truth["files"])
    assert truth["bpm"] == 120 and truth["key"] == "A minor"


@pytest.mark.parametrize("file, part", [("Kick.wav", "kick"), ("Snare.wav", "snare"), ("Hats.wav", "hh")])
def test_aubio_hears_the_true_drum_hits(song, file, part):
    pack, truth = song
    true = np.array([h["time"] for h in truth["hits"][part]])
    f, _, _ = mir_eval.onset.f_measure(true, onsets(os.path.join(pack, file)), window=0.05)
    print("%s: onset F %.3f over %d hits" % (part, f, len(true)))
    assert f >= 0.9


def test_aubio_pitch_follows_the_true_bass_notes(song):
    pack, truth = song
    out = subprocess.run(["aubiopitch", "-i", os.path.join(pack, "Bass.wav"), "-p", "yinfft", "-u", "midi"],
                         capture_output=True, text=True, check=True).stdout
    frames = np.array([[float(v) for v in line.split()] for line in out.splitlines() if line.strip()])
    judged = near = 0
    for n in truth["notes"]["bass"]:
        # The steady part of each note: past its attack, before its release.
        inside = frames[(frames[:, 0] >= n["start"] + 0.03) & (frames[:, 0] <= n["end"] - 0.03)]
        judged += len(inside)
        near += int(np.sum(np.abs(inside[:, 1] - n["midi"]) <= 0.5))
    print("bass: %d of %d frames within 50 cents" % (near, judged))
    assert judged > 500 and near / judged >= 0.9


def rms_db(x):
    return 20 * np.log10(np.sqrt(np.mean(x ** 2)) + 1e-12)


def test_pump_riser_and_sections_where_the_truth_puts_them(song):
    pack, truth = song
    rate = 44100
    beat = 60.0 / truth["bpm"]
    pad, _ = soundfile.read(os.path.join(pack, "Pad.wav"))
    pad = pad.mean(axis=1)
    kicks = [h["time"] for h in truth["hits"]["kick"] if h["bar"] > 2 and h["step"] != 0]
    under = [rms_db(pad[int((k + 0.01) * rate):int((k + 0.06) * rate)]) for k in kicks]
    after = [rms_db(pad[int((k + 0.42 * beat) * rate):int((k + 0.47 * beat) * rate)]) for k in kicks]
    # Ducked under each kick by about the pump's depth.
    assert np.median(after) - np.median(under) == pytest.approx(truth["pump"]["depth_db"] * 0.85, abs=2.5)
    riser, _ = soundfile.read(os.path.join(pack, "FX Riser.wav"))
    bar = 4 * beat
    start, end = (truth["riser"]["start_bar"] - 1) * bar, (truth["riser"]["into_bar"] - 1) * bar
    first, last = riser[int(start * rate):int((start + bar) * rate)], riser[int((end - bar) * rate):int(end * rate)]
    assert rms_db(last) > rms_db(first) + 6 and rms_db(riser[int((end + 0.1) * rate):]) < -80
    drums = sum(soundfile.read(os.path.join(pack, f))[0].mean(axis=1) for f in ("Kick.wav", "Snare.wav", "Hats.wav"))
    low, high = drums[:int(8 * bar * rate)], drums[int(8 * bar * rate):int(16 * bar * rate)]
    assert rms_db(high) > rms_db(low) + 2


def pitch_frames(path):
    out = subprocess.run(["aubiopitch", "-i", path, "-p", "yinfft", "-u", "midi"], capture_output=True, text=True,
                         check=True).stdout
    return np.array([[float(v) for v in line.split()] for line in out.splitlines() if line.strip()])


@pytest.mark.parametrize("file, part", [("Lead Vocals.wav", "lead"), ("Backing Vocals.wav", "backing")])
def test_aubio_pitch_follows_the_sung_notes_on_the_keys_tones(song, file, part):
    pack, truth = song
    frames = pitch_frames(os.path.join(pack, file))
    notes = truth["vocals"]["notes"][part]
    a_minor = {9, 11, 0, 2, 4, 5, 7}
    assert notes and all(n["midi"] % 12 in a_minor for n in notes)
    judged = near = 0
    for n in notes:
        inside = frames[(frames[:, 0] >= n["start"] + 0.05) & (frames[:, 0] <= n["end"] - 0.08)]
        judged += len(inside)
        near += int(np.sum(np.abs(inside[:, 1] - n["midi"]) <= 0.5))
    print("%s vocals: %d of %d frames within 50 cents" % (part, near, judged))
    assert judged > 100 and near / judged >= 0.8


def test_the_lead_breathes_between_its_phrases(song):
    pack, truth = song
    lead, rate = soundfile.read(os.path.join(pack, "Lead Vocals.wav"))
    lead = lead.mean(axis=1)
    phrases = truth["vocals"]["phrases"]
    for (_, end), (start, _) in zip(phrases, phrases[1:]):
        sung_db = rms_db(lead[int((end - 1.0) * rate):int((end - 0.2) * rate)])
        gap_db = rms_db(lead[int((end + 0.25) * rate):int((start - 0.02) * rate)])
        assert gap_db < sung_db - 12, (end, sung_db, gap_db)
