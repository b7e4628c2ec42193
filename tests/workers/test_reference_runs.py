"""Reference runs of the separator worker on a generated song: no separation, a stem pack, full separation."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

import synth_signals as ss
import worker_bin

SR = 44100
BPM = 124.0
# A minor: A, C, E over an A bass, then F, A, C over an F bass.
CHORDS = [(45, (69, 72, 76)), (41, (65, 69, 72))]


def song_parts(bars=8, sr=SR):
    drums, parts, _, _ = ss.drum_loop(BPM, bars, sr, pattern=ss.FOUR_ON_FLOOR)
    n = len(drums)
    bass_notes, pad = [], np.zeros(n)
    for b in range(bars):
        root, chord = CHORDS[(b // 2) % 2]
        bass_notes += [(b * 16 + s, 2, root) for s in (0, 4, 8, 12)]
        for m in chord:
            y, _ = ss.note_line([(b * 16, 15, m)], BPM, sr, kind="sine", length=16 * bars, gain=0.08)
            pad[:len(y)] += y[:n]
    bass, _ = ss.note_line(bass_notes, BPM, sr, kind="saw", length=16 * bars, gain=0.3)
    bass = np.pad(bass, (0, max(0, n - len(bass))))[:n]
    vox, _ = ss.note_line([(b * 16 + 2, 6, 72 + (b % 2) * 4) for b in range(bars)], BPM, sr, kind="saw",
                          length=16 * bars, gain=0.12)
    vox = np.pad(vox, (0, max(0, n - len(vox))))[:n]
    return {"drums": drums, "kick": parts["kick"], "snare": parts["snare"], "hh": parts["hh"], "bass": bass,
            "pad": pad, "vox": vox}


def stereo(x):
    return np.stack([x, x], axis=1).astype(np.float32)


@pytest.fixture(scope="module")
def song(tmp_path_factory):
    d = tmp_path_factory.mktemp("song")
    p = song_parts()
    mix = p["drums"] + p["bass"] + p["pad"]
    path = str(d / "song.wav")
    sf.write(path, stereo(0.8 * mix / np.max(np.abs(mix))), SR, subtype="FLOAT")
    return path, p


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    r = str(tmp_path_factory.mktemp("separators"))
    worker_bin.write_bin(r)
    return r


def run(python, root, args, env=None, timeout=600):
    full = dict(os.environ, **(env or {}))
    return subprocess.run([python, os.path.join(root, "bin", "separator_worker.py")] + args, cwd=root,
                          capture_output=True, text=True, timeout=timeout, env=full)


def finished(status, proc):
    with open(status) as f:
        doc = json.load(f)
    assert doc["state"] == "done", (doc.get("error"), proc.stderr[-2000:])
    assert proc.returncode == 0
    return doc


def recipe_of(job):
    with open(os.path.join(job, "recipe.json"), "rb") as f:
        raw = f.read()
    assert raw.startswith(b'{\n "') and not raw.endswith(b"\n")
    return json.loads(raw)


def check_tempo_key(recipe):
    assert abs(recipe["tempo"]["bpm"] - BPM) <= 0.5
    assert recipe["key"]["name"] == "A minor"


def test_reference_without_separation(components, root, song, tmp_path):
    job, status = str(tmp_path / "job"), str(tmp_path / "job" / "status.json")
    proc = run(components["python"], root, ["reference", "--input", song[0], "--out", job, "--status", status,
                                            "--stems", "none", "--serum", "0"],
               env={"PLIVETFL_SIM_HUB": components["hub"]})
    doc = finished(status, proc)
    recipe = recipe_of(job)
    check_tempo_key(recipe)
    assert recipe["source"]["beats"] == "beat_this" and os.path.exists(doc["result"]["beats"])
    beats = json.load(open(os.path.join(job, "beats.json")))
    assert beats["model"] == "beat_this final0" and abs(np.median(np.diff(beats["beats"])) - 60 / BPM) < 0.01
    assert "genre_error" in recipe


def test_reference_of_a_stem_pack(components, root, song, tmp_path):
    pack = tmp_path / "Groove 124 BPM Am"
    pack.mkdir()
    p = song[1]
    for name, key in (("Kick.wav", "kick"), ("Snare.wav", "snare"), ("Hats.wav", "hh"), ("Bass.wav", "bass"),
                      ("03 Pad.wav", "pad"), ("Vox Lead.wav", "vox")):
        sf.write(str(pack / name), stereo(p[key]), SR, subtype="FLOAT")
    job, status = str(tmp_path / "job"), str(tmp_path / "job" / "status.json")
    proc = run(components["python"], root, ["reference", "--input", str(pack), "--out", job, "--status", status,
                                            "--stem-pack", "--serum", "0", "--transcriber", components["python"]],
               env={"PLIVETFL_SIM_HUB": components["hub"]})
    doc = finished(status, proc)
    recipe = recipe_of(job)
    assert recipe["tempo"]["bpm"] == BPM and recipe["key"]["named"] == "A minor"
    assert recipe["pack"]["bpm"] == BPM and {r["file"] for r in recipe["pack"]["files"]} == \
        {"Kick.wav", "Snare.wav", "Hats.wav", "Bass.wav", "03 Pad.wav", "Vox Lead.wav"}
    assert recipe["source"]["stem_model"] == "stem pack" and sorted(recipe["source"]["drum_parts"]) == \
        ["hh", "kick", "snare"]
    assert doc["pack"]["bpm"] == BPM and os.path.exists(os.path.join(job, "midi", "drums.mid"))
    assert recipe["source"]["transcriber"] == "basic-pitch" and os.path.exists(os.path.join(job, "transcription.json"))
    assert not [k for k in recipe if k.endswith("_error") and k != "genre_error"], recipe.get("space_error")
    assert recipe["vocal_mix"]["format"] == "plivetfl.vocal_mix" and recipe["vocal_mix"]["split"] is False
    assert json.load(open(os.path.join(job, "vocal_mix.json")))["format"] == "plivetfl.vocal_mix"
    kick = recipe["drums"]["kick"]["one_shot"]
    assert sf.info(kick["file"]).subtype == "PCM_24" and set(recipe["space"]["parts"]) >= {"bass", "kick", "pad"}


def test_reference_with_full_separation(components, root, song, tmp_path):
    job, status = str(tmp_path / "job"), str(tmp_path / "job" / "status.json")
    proc = run(components["python"], root, ["reference", "--input", song[0], "--out", job, "--status", status,
                                            "--stems", "stems4", "--drums", "0", "--serum", "0", "--transcriber",
                                            components["python"]],
               env={"PLIVETFL_SIM_HUB": components["hub"]})
    doc = finished(status, proc)
    recipe = recipe_of(job)
    check_tempo_key(recipe)
    assert sorted(doc["result"]["stems"]) == ["bass", "drums", "other", "vocals"]
    assert recipe["source"]["stem_model"] == "htdemucs" and recipe["midi"]
    mix = sf.read(os.path.join(job, "mix.wav"))[0]
    total = sum(sf.read(p)[0] for p in doc["result"]["stems"].values())
    assert np.max(np.abs(total - mix)) < 1e-4
    assert os.path.exists(os.path.join(root, "models", "torch", "hub", "checkpoints", "htdemucs.th"))


def test_a_stem_pack_run_without_the_components_still_ends_done(root, song, tmp_path):
    pack = tmp_path / "pack"
    pack.mkdir()
    sf.write(str(pack / "Kick.wav"), stereo(song[1]["kick"]), SR)
    sf.write(str(pack / "Bass 124bpm.wav"), stereo(song[1]["bass"]), SR)
    job, status = str(tmp_path / "job"), str(tmp_path / "job" / "status.json")
    proc = run("/usr/bin/python3", root, ["reference", "--input", str(pack), "--out", job, "--status", status,
                                          "--stem-pack", "--serum", "0"], env={"PLIVETFL_SIM_HUB": ""})
    doc = finished(status, proc)
    assert doc["result"]["beats_error"].startswith("ModuleNotFoundError") or "beat_this" in doc["result"]["beats_error"]
    assert "genre_error" in doc["result"] and recipe_of(job)["tempo"]["bpm"] == BPM


def test_prefetch_then_a_reference_with_the_kit_split_karaoke_and_dry_stems(components, tmp_path, song):
    root = str(tmp_path / "separators")
    with open(os.path.join(components["hub"], "pins.json")) as f:
        worker_bin.write_bin(root, json.load(f))
    env = {"PLIVETFL_SIM_HUB": components["hub"]}
    for what in ("demucs", "drumsep"):
        st = str(tmp_path / ("%s.json" % what))
        proc = run(components["python"], root, ["prefetch", "--what", what, "--status", st], env=env)
        assert finished(st, proc)["result"] == {"prefetched": what}
    models = os.path.join(root, "models")
    assert os.path.exists(os.path.join(models, "audio-separator", "MDX23C-DrumSep-aufr33-jarredou.ckpt"))
    assert os.path.exists(os.path.join(models, "torch", "hub", "checkpoints", "beat_this-final0.ckpt"))
    assert os.path.exists(os.path.join(models, "genre-clap", "model.safetensors"))
    # A song with a centred lead and a reverberant pad.
    data, sr = sf.read(song[0], dtype="float32")
    t = np.arange(len(data)) / sr
    lead = 0.1 * np.sin(2 * np.pi * 523.25 * t) * (np.mod(t, 1.0) < 0.4)
    side = 0.04 * np.sin(2 * np.pi * 784 * t)
    voc = np.stack([lead + side, lead - side], axis=1).astype(np.float32)
    src = str(tmp_path / "with vocals.wav")
    sf.write(src, data + voc, sr, subtype="FLOAT")
    job, status = str(tmp_path / "job"), str(tmp_path / "job" / "status.json")
    proc = run(components["python"], root, ["reference", "--input", src, "--out", job, "--status", status,
                                            "--stems", "stems6", "--serum", "0"], env=env)
    doc = finished(status, proc)
    recipe = recipe_of(job)
    check_tempo_key(recipe)
    assert sorted(doc["result"]["drum_parts"]) == ["crash", "hh", "kick", "ride", "snare", "toms"]
    assert recipe["source"]["karaoke_model"] == "bs_roformer_karaoke_frazer_becruily.ckpt"
    assert os.path.exists(os.path.join(job, "stems", "vocals_lead.wav"))
    assert recipe["source"]["dereverb_model"] and (recipe["source"]["dry_stems"] or recipe.get("dereverb_dropped"))
    assert recipe["source"]["stem_model"] == "htdemucs_6s"
    assert all(v is not None and v >= 0 for v in recipe["source"]["extra_seconds"].values())
    # The stand-in's embeddings mean nothing: the genre is there, its accuracy is not measured.
    assert recipe["genre"]["model"] == "laion-clap-music" and len(recipe["genre"]["top"]) == 5


def test_compare_a_recording_with_the_original(components, root, song, tmp_path):
    env = {"PLIVETFL_SIM_HUB": components["hub"]}
    job = str(tmp_path / "job")
    proc = run(components["python"], root, ["reference", "--input", song[0], "--out", job, "--stems", "stems4",
                                            "--drums", "0", "--serum", "0", "--genre", "0",
                                            "--status", os.path.join(job, "status.json")], env=env)
    finished(os.path.join(job, "status.json"), proc)
    grid = recipe_of(job)["grid"]
    p = song[1]
    results = {}
    for name, bass_gain in (("same", 1.0), ("quiet bass", 0.25)):
        mix = p["drums"] + bass_gain * p["bass"] + p["pad"]
        lead_in = np.zeros(int(0.25 * SR))  # FL's recording starts a little before the song's bar 1
        body = mix[int(round(grid["offset_seconds"] * SR)):]
        rec = str(tmp_path / (name + ".wav"))
        sf.write(rec, stereo(0.8 * np.concatenate([lead_in, body]) / np.max(np.abs(mix))), SR, subtype="FLOAT")
        out = str(tmp_path / name / "compare.json")
        st = str(tmp_path / (name + ".status.json"))
        proc = run(components["python"], root, ["compare", "--job", job, "--render", rec, "--out", out,
                                                "--status", st, "--trim", "0.25"], env=env)
        results[name] = finished(st, proc)["result"]
        doc = json.load(open(out))
        assert doc["format"] == "plivetfl.compare" and doc["compared_with"] == "instrumental"
        assert abs(doc["alignment"]["fine_shift_ms"]) < 30
        assert os.path.exists(os.path.join(str(tmp_path / name), "render_aligned.wav"))
        results[name]["doc"] = doc
    assert results["same"]["score"] > results["quiet bass"]["score"]
    q, s = results["quiet bass"]["doc"]["groups"]["bass"], results["same"]["doc"]["groups"]["bass"]
    # The stand-in's bass stem also holds the kick's low tail, so a bass 12 dB down shows as less.
    assert abs(s["diff_db"]) <= 0.5 and q["diff_db"] <= -1.0, (q, s)
    short = str(tmp_path / "short.wav")
    sf.write(short, np.zeros((SR // 2, 2), np.float32), SR)
    st = str(tmp_path / "short.status.json")
    proc = run(components["python"], root, ["compare", "--job", job, "--render", short, "--out", str(tmp_path / "s"),
                                            "--status", st], env=env)
    assert proc.returncode == 1 and json.load(open(st))["error"] == \
        "RuntimeError: the recording is shorter than one bar of the original's grid"
