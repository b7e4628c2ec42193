"""Stem packs: names, sounds, tempo and key, zips that climb, loops and rates."""

import os
import zipfile

import numpy as np
import pytest
import soundfile as sf

import separator_worker as sw
import synth_signals as ss

SR = 22050


def write(path, x, sr=SR):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    sf.write(path, np.asarray(x, np.float32), sr, subtype="FLOAT")
    return path


def sustained_chord(seconds=3.0, sr=SR):
    t = np.arange(int(seconds * sr)) / sr
    return 0.2 * sum(np.sin(2 * np.pi * f * t) for f in (440.0, 554.4, 659.3))


def kick_loop(sr=SR, bars=2, bpm=120):
    mix, parts, truth, _ = ss.drum_loop(bpm, bars, sr, pattern={"kick": [0, 8]})
    return parts["kick"]


class Recorder:
    def __init__(self):
        self.updates = []

    def update(self, force=False, **f):
        self.updates.append(f)


def test_folder_with_tempo_key_names_and_a_sound_classified_file(tmp_path):
    pack = tmp_path / "My Song 128 BPM F#m"
    write(str(pack / "Kick 2.wav"), kick_loop())
    write(str(pack / "04 Pad.wav"), sustained_chord())
    write(str(pack / "untitled.wav"), sustained_chord(2.5))
    job = tmp_path / "job"
    st = Recorder()
    stems, drums, mix, info = sw.load_stem_pack(str(pack), str(job), st)
    assert info["bpm"] == 128 and info["key"] == "F# minor"
    assert set(drums) == {"kick"} and os.path.exists(drums["kick"])
    assert {"pad", "untitled", "drums"} <= set(stems)
    rows = {r["file"]: r for r in info["files"]}
    assert rows["untitled.wav"]["by"] == "sound" and rows["untitled.wav"]["name"] == "pad"
    assert rows["untitled.wav"]["stem"] == "untitled"
    assert rows["04 Pad.wav"]["by"] == "name" and rows["04 Pad.wav"]["stem"] == "pad"
    assert st.updates[-1]["stage"] == "stem pack: 3 files -> drums, kick, pad, untitled"
    m, rate = sf.read(mix)
    assert rate == SR and np.max(np.abs(m)) <= 0.98 + 1e-6
    # The mix is the sum of the parts, scaled once.
    parts = sum(sf.read(p)[0] for p in (stems["pad"], stems["untitled"], drums["kick"]))
    scale = max(1.0, np.max(np.abs(parts)) / 0.98)
    assert np.allclose(m, parts / scale, atol=1e-5)


def test_only_a_master_file_has_no_parts(tmp_path):
    write(str(tmp_path / "pack" / "Master.wav"), sustained_chord())
    with pytest.raises(RuntimeError, match=r"the stem pack has no parts \(only full mixes or silent files\)"):
        sw.load_stem_pack(str(tmp_path / "pack"), str(tmp_path / "job"))


@pytest.mark.parametrize("path, message", [
    ("nothing-here.txt", "the stem pack is not a folder or .zip: "),
    ("empty", "no audio files (WAV, MP3, FLAC, AIFF, OGG) in the stem pack "),
])
def test_a_pack_that_is_no_pack(tmp_path, path, message):
    (tmp_path / "empty").mkdir()
    with pytest.raises(RuntimeError) as e:
        sw.load_stem_pack(str(tmp_path / path), str(tmp_path / "job"))
    assert str(e.value).startswith(message)


def test_repeated_melodic_names_get_numbers(tmp_path):
    pack = tmp_path / "pack"
    write(str(pack / "01 Lead.wav"), sustained_chord())
    write(str(pack / "02 Lead.wav"), sustained_chord(2.0))
    stems, _, _, info = sw.load_stem_pack(str(pack), str(tmp_path / "job"))
    assert {r["file"]: r["stem"] for r in info["files"]} == {"01 Lead.wav": "lead", "02 Lead.wav": "lead_2"}
    assert {"lead", "lead_2"} <= set(stems)


@pytest.mark.parametrize("name, part", [
    ("Kick 2.wav", ("drum", "kick")), ("808 Kick.wav", ("drum", "kick")), ("Sub Bass.wav", ("bass", "bass")),
    ("open_hat.wav", ("drum", "oh")), ("Hi Hat 1.wav", ("drum", "hh")), ("Full Mix.wav", ("skip", "mix")),
    ("Instrumental v2.wav", ("skip", "mix")), ("Lead Vox.wav", ("vocals", "vocals")),
    ("Riser FX.wav", ("fx", "fx")), ("Rhodes Chords.wav", ("melodic", "stab")), ("untitled.wav", None),
    ("Synthesizer.wav", ("melodic", "lead")), ("Drum Loop 3.wav", ("drums", "drums")),
])
def test_pack_part_by_name(name, part):
    assert sw.pack_part(name) == part


@pytest.mark.parametrize("name, stem", [
    ("Lead (1).wav", "lead_1"), ("01 Lead.wav", "lead"), ("03_-Big Pad (128 bpm).wav", "big_pad"),
    ("07 Bass.wav", None), ("12 34.wav", None), ("A very long name for a synth stem.wav", "a_very_long_name_for_a_s"),
])
def test_stem_names(name, stem):
    assert sw.stem_name(name) == stem


@pytest.mark.parametrize("names, bpm, key", [
    (["Track 140bpm Am"], 140, "A minor"), (["Song_92.5_BPM_Cmaj"], 92.5, "C major"),
    (["1280 bpm", "Bb min.wav"], None, "Bb minor"), (["Xm 50 bpm"], None, None),
    (["(Ebmaj) 75-bpm"], 75, "Eb major"), (["Dminor"], None, "D minor"),
])
def test_tempo_and_key_from_names(names, bpm, key):
    assert sw.pack_tempo_key(names) == (bpm, key)


@pytest.mark.parametrize("name, role", [
    ("Vox Lead.wav", "lead"), ("Backing Vox 2.wav", "backing"), ("vocal harmonies.wav", "backing"), ("vocal-harmonies.wav", "lead"),
    ("Ad-libs.wav", "backing"), ("Vocal Chops1.wav", "backing"),
])
def test_vocal_roles(name, role):
    assert sw.vocal_role(name) == role


def test_lead_and_backing_files_are_the_vocal_split(tmp_path):
    pack = tmp_path / "pack"
    write(str(pack / "Vox Lead.wav"), sustained_chord())
    write(str(pack / "Vox Backing.wav"), 0.5 * sustained_chord())
    stems, _, _, info = sw.load_stem_pack(str(pack), str(tmp_path / "job"))
    assert info["vocal_parts"] == {"vocals_lead": stems["vocals_lead"], "vocals_backing": stems["vocals_backing"]}
    total = sf.read(stems["vocals"])[0]
    assert np.allclose(total, sf.read(stems["vocals_lead"])[0] + sf.read(stems["vocals_backing"])[0], atol=1e-6)


@pytest.mark.parametrize("entry", ["../evil.wav", "..\\evil.wav", "a/../../evil.wav", "sub\\..\\..\\evil.wav"])
def test_zip_entries_that_climb_are_skipped(tmp_path, entry):
    z = tmp_path / "pack.zip"
    buf = tmp_path / "kick.wav"
    write(str(buf), kick_loop())
    with zipfile.ZipFile(z, "w") as f:
        f.write(buf, "Kick.wav")
        f.write(buf, entry)
        f.write(buf, "__MACOSX/._Kick.wav")
        f.writestr("readme.txt", "not audio")
    job = tmp_path / "deep" / "job"
    _, drums, _, info = sw.load_stem_pack(str(z), str(job))
    assert [r["file"] for r in info["files"]] == ["Kick.wav"]
    assert not (tmp_path / "deep" / "evil.wav").exists() and not (tmp_path / "evil.wav").exists()
    assert sorted(os.listdir(job / "pack")) == ["Kick.wav"]


def test_zip_drive_and_root_are_dropped_inside_the_pack(tmp_path):
    z = tmp_path / "pack.zip"
    write(str(tmp_path / "k.wav"), kick_loop())
    with zipfile.ZipFile(z, "w") as f:
        f.write(tmp_path / "k.wav", "C:\\Samples\\Kick.wav")
        f.write(tmp_path / "k.wav", "/abs/Snare.wav")
    _, drums, _, _ = sw.load_stem_pack(str(z), str(tmp_path / "job"))
    assert sorted(drums) == ["kick", "snare"]
    for p in drums.values():
        assert os.path.realpath(p).startswith(os.path.realpath(str(tmp_path / "job")))
    assert (tmp_path / "job" / "pack" / "Samples" / "Kick.wav").exists()


def test_non_wav_files_get_a_wav_copy(tmp_path):
    pack = tmp_path / "pack"
    pack.mkdir()
    sf.write(str(pack / "Bass.flac"), sustained_chord().astype(np.float32) * 0.5, SR, subtype="PCM_24")
    _, _, _, info = sw.load_stem_pack(str(pack), str(tmp_path / "job"))
    row = info["files"][0]
    assert row["wav"] == str(tmp_path / "job" / "originals" / "Bass.wav") and os.path.exists(row["wav"])


def test_a_second_rate_is_resampled_to_the_first(tmp_path):
    pack = tmp_path / "pack"
    write(str(pack / "Kick.wav"), kick_loop(48000), 48000)
    write(str(pack / "Pad.wav"), sustained_chord(2.0, 24000), 24000)
    stems, drums, mix, _ = sw.load_stem_pack(str(pack), str(tmp_path / "job"))
    pad, rate = sf.read(stems["pad"])
    assert rate == 48000 and sf.info(mix).samplerate == 48000
    last = np.nonzero(np.abs(pad[:, 0]) > 1e-4)[0][-1]
    assert abs(last / 48000.0 - 2.0) < 0.01


# The sound of a file whose name says nothing: each case is a synthetic signal.
def _burst50(sr=SR):
    y = np.zeros(int(4 * sr))
    t = np.arange(int(0.15 * sr)) / sr
    hit = np.sin(2 * np.pi * 50 * t) * np.exp(-t / 0.04)
    for k in range(20):
        ss._place(y, hit, 0.2 * k, sr)
    return y


def _noise_hits(sr=SR):
    y = np.zeros(int(4 * sr))
    rng = np.random.default_rng(3)
    t = np.arange(int(0.08 * sr)) / sr
    for k in range(20):
        ss._place(y, rng.standard_normal(len(t)) * np.exp(-t / 0.015), 0.2 * k, sr)
    return y


def _sine(f, seconds, sr=SR):
    t = np.arange(int(seconds * sr)) / sr
    return 0.5 * np.sin(2 * np.pi * f * t)


def _short_melody(sr=SR):
    y, _ = ss.note_line([(0, 3, 72), (4, 3, 76), (8, 3, 79), (12, 3, 84)], 60, sr, kind="saw", length=32)
    return y


@pytest.mark.parametrize("signal, expected", [
    (_burst50, ("drum", "kick")), (_noise_hits, ("drum", "perc")), (lambda: _sine(60, 3), ("bass", "bass")),
    (lambda: sustained_chord(), ("melodic", "pad")), (_short_melody, ("melodic", "lead")),
    (lambda: np.zeros(1000), ("skip", "silent")),
])
def test_sound_classes(signal, expected):
    assert sw.classify_pack_audio(signal(), SR) == expected


def test_loop_split_adds_only_the_missing_parts(tmp_path):
    drums = tmp_path / "drums"
    split = tmp_path / "_loop_drums"
    own = write(str(drums / "kick.wav"), np.ones(10))
    got = {p: write(str(split / (p + ".wav")), np.full(10, 0.5)) for p in ("kick", "snare", "hh")}
    parts, added = sw.merge_loop_parts({"kick": own}, got, str(drums))
    assert added == ["hh", "snare"]
    assert parts["kick"] == own and np.allclose(sf.read(own)[0], 1.0)
    assert os.path.exists(drums / "snare.wav") and not os.path.exists(split / "snare.wav")
