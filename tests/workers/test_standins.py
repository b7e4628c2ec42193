"""The component stand-ins do real signal work: stems that add up, drum hits, notes, beats, downloads."""

import os

import mir_eval
import numpy as np
import pytest
import soundfile as sf

import conftest
import synth_signals as ss

conftest.standin_sources()

SR = 44100


@pytest.fixture(scope="module")
def demucs_home(tmp_path_factory):
    import make_hub_path  # noqa: F401 - puts make_hub on the path
    import make_hub
    hub = tmp_path_factory.mktemp("hub")
    make_hub.demucs_models(str(hub / "demucs"))
    make_hub.beat_this_checkpoints(str(hub / "beat_this"))
    home = tmp_path_factory.mktemp("torch")
    old = {k: os.environ.get(k) for k in ("PLIVETFL_SIM_HUB", "TORCH_HOME")}
    os.environ.update(PLIVETFL_SIM_HUB=str(hub), TORCH_HOME=str(home))
    yield home
    for k, v in old.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


def song(bars=4, bpm=120, sr=SR, vocals=True):
    drums, parts, truth, bt = ss.drum_loop(bpm, bars, sr)
    bass, bass_truth = ss.note_line([(0, 8, 33), (8, 8, 36)] * bars, bpm, sr, kind="sine", length=16 * bars, gain=0.4)
    n = len(drums)
    bass = ss_pad(bass, n)
    left = drums + bass
    right = drums + bass
    if vocals:
        v, _ = ss.note_line([(2, 6, 69), (10, 4, 72)] * bars, bpm, sr, kind="saw", length=16 * bars, gain=0.15)
        v = ss_pad(v, n)
        left, right = left + v, right + v
        pad = 0.05 * np.sin(2 * np.pi * 523.25 * np.arange(n) / sr)
        left, right = left + pad, right - pad
    return np.stack([left, right], axis=1).astype(np.float32), truth, bt


def ss_pad(x, n):
    return np.pad(x, (0, max(0, n - len(x))))[:n]


@pytest.mark.parametrize("name", ["htdemucs", "htdemucs_6s"])
def test_demucs_stems_add_up_to_the_input(demucs_home, name):
    import torch
    from demucs.apply import apply_model
    from demucs.pretrained import get_model
    model = get_model(name)
    mix, _, _ = song()
    wav = torch.from_numpy(mix.T.copy())
    seen = []
    out = apply_model(model, wav[None], callback=seen.append)[0]
    assert list(out.shape) == [len(model.sources), 2, len(mix)] and seen[-1]["state"] == "end"
    assert float((out.sum(0) - wav).abs().max()) < 1e-4
    assert os.path.exists(os.path.join(str(demucs_home), "hub", "checkpoints", name + ".th"))


def test_demucs_unknown_model_and_no_hub():
    from demucs.pretrained import ModelLoadingError, get_model
    with pytest.raises(ModelLoadingError, match="Could not find a pretrained model with name mdx_extra_q"):
        get_model("mdx_extra_q")


def test_drum_hits_land_in_the_drum_stem(demucs_home):
    import aubio
    import torch
    from demucs.apply import apply_model
    from demucs.pretrained import get_model
    model = get_model("htdemucs")
    mix, truth, _ = song()
    out = apply_model(model, torch.from_numpy(mix.T.copy())[None])[0]
    drums = out[model.sources.index("drums")].mean(0).numpy().astype(np.float32)
    det = aubio.onset("hfc", 1024, 256, SR)
    det.set_threshold(0.3)
    found = []
    for i in range(0, len(drums) - 256 + 1, 256):
        if det(drums[i:i + 256])[0]:
            found.append(det.get_last_s())
    ref = np.unique(np.round(np.concatenate(list(truth.values())), 4))
    f, _, _ = mir_eval.onset.f_measure(ref, np.array(found), window=0.05)
    assert f >= 0.9


def test_notes_of_a_clean_bass(tmp_path):
    from basic_pitch import ICASSP_2022_MODEL_PATH
    from basic_pitch.inference import predict
    notes = [(0, 4, 40), (4, 4, 43), (8, 8, 45), (16, 4, 38), (20, 4, 40), (24, 8, 47)]
    x, truth = ss.note_line(notes, 100, 22050, kind="saw", gain=0.5)
    p = str(tmp_path / "bass.wav")
    sf.write(p, x.astype(np.float32), 22050)
    _, _, events = predict(p, ICASSP_2022_MODEL_PATH, onset_threshold=0.5, frame_threshold=0.3,
                           minimum_note_length=58.0, minimum_frequency=27.0, maximum_frequency=400.0,
                           melodia_trick=True, multiple_pitch_bends=False)
    ref_iv = np.array([[a, b] for a, b, _ in truth])
    ref_hz = np.array([440.0 * 2 ** ((m - 69) / 12.0) for _, _, m in truth])
    est_iv = np.array([[e[0], e[1]] for e in events])
    est_hz = np.array([440.0 * 2 ** ((e[2] - 69) / 12.0) for e in events])
    _, _, f, _ = mir_eval.transcription.precision_recall_f1_overlap(ref_iv, ref_hz, est_iv, est_hz,
                                                                  offset_ratio=None)
    assert f >= 0.8
    # The frequency range is honoured: nothing of this bass above 60 Hz... is kept under a 27-60 Hz range.
    _, _, low = predict(p, ICASSP_2022_MODEL_PATH, minimum_frequency=27.0, maximum_frequency=60.0)
    assert all(e[2] <= 35 for e in low)
    _, _, long_only = predict(p, ICASSP_2022_MODEL_PATH, minimum_note_length=800.0)
    assert sorted(e[2] for e in long_only) == [45, 47]


def test_a_missing_basic_pitch_model_file(tmp_path):
    from basic_pitch.inference import Model
    with pytest.raises(ValueError, match="basic-pitch model file not found"):
        Model(str(tmp_path / "nmp.onnx"))


def test_beats_and_downbeats(demucs_home):
    import sys
    sys.path.insert(0, conftest.WORKERS)
    import separator_worker as sw
    from beat_this.inference import Audio2Frames
    from beat_this.postprocessor import Postprocessor
    mix, _, bt = song(bars=8, vocals=False)
    beat_logits, down_logits = Audio2Frames("final0", "cpu")(mix.mean(axis=1), SR)
    assert beat_logits.shape == down_logits.shape and beat_logits.shape[0] == int(len(mix) / SR * 50) + 1
    beats, downs = Postprocessor("minimal", 50)(beat_logits, down_logits)
    assert mir_eval.beat.f_measure(bt[4:], beats[beats >= bt[4] - 0.1]) >= 0.9
    # The kick plays on beats 1 and 3 of every bar: the downbeats are bar starts or the 3rd beat.
    phase, votes = sw.downbeat_phase(list(beats), down_logits.numpy())
    bars = bt[::4]
    assert all(min(np.abs(bars - d).min(), np.abs(bars + 2 * 0.5 - d).min()) < 0.05 for d in downs[1:])
    assert max(votes) > 0


def test_a_song_that_starts_on_its_first_hit_has_its_first_beat_and_downbeat_there(demucs_home):
    # Kick on beats 1 and 3, bass on every beat, from the file's first sample on.
    from beat_this.inference import Audio2Frames
    from beat_this.postprocessor import Postprocessor
    mix, _, _, bt = ss.drum_loop(120, 8, SR, pattern={"kick": [0, 8], "snare": [4, 12], "hh": list(range(0, 16, 2))},
                                 offset=0.0)
    bass, _ = ss.note_line([(s, 4, 45) for s in range(0, 8 * 16, 4)], 120, SR, offset=0.0, gain=0.3)
    n = max(len(mix), len(bass))
    x = np.pad(mix, (0, n - len(mix))) + np.pad(bass, (0, n - len(bass)))
    beats, downs = Postprocessor("minimal", 50)(*Audio2Frames("final0", "cpu")(x, SR))
    assert abs(beats[0]) < 0.03, beats[:4]
    # (Kicks on beats 1 and 3 leave the bar's start or its 3rd beat as the downbeat.)
    assert min(abs(downs[0]), abs(downs[0] - 1.0)) < 0.03, downs[:2]
    assert mir_eval.beat.f_measure(bt, beats) >= 0.9


def test_hub_downloads_refuse_an_unknown_revision(tmp_path, monkeypatch):
    from huggingface_hub import hf_hub_download, snapshot_download
    from huggingface_hub.errors import EntryNotFoundError, RepositoryNotFoundError, RevisionNotFoundError
    hub = tmp_path / "hub"
    files = hub / "org" / "model" / ("a" * 40)
    files.mkdir(parents=True)
    (files / "config.json").write_text("{}")
    (files / "sub").mkdir()
    (files / "sub" / "w.bin").write_bytes(os.urandom(3 << 20))
    monkeypatch.setenv("PLIVETFL_SIM_HUB", str(hub))
    got = hf_hub_download("org/model", "sub/w.bin", revision="a" * 40, local_dir=str(tmp_path / "dl"))
    assert open(got, "rb").read() == (files / "sub" / "w.bin").read_bytes()
    with pytest.raises(RevisionNotFoundError):
        hf_hub_download("org/model", "config.json", revision="b" * 40, local_dir=str(tmp_path / "dl"))
    with pytest.raises(RepositoryNotFoundError):
        snapshot_download("org/other", revision="a" * 40, local_dir=str(tmp_path / "s"))
    with pytest.raises(EntryNotFoundError):
        hf_hub_download("org/model", "missing.json", revision="a" * 40, local_dir=str(tmp_path / "dl"))
    snap = snapshot_download("org/model", revision="a" * 40, local_dir=str(tmp_path / "s"), max_workers=4)
    assert sorted(os.listdir(snap)) == ["config.json", "sub"]
    # A broken download resumes from its partial file.
    part = tmp_path / "r" / "sub" / "w.bin.incomplete"
    part.parent.mkdir(parents=True)
    part.write_bytes((files / "sub" / "w.bin").read_bytes()[:1000])
    got = hf_hub_download("org/model", "sub/w.bin", revision="a" * 40, local_dir=str(tmp_path / "r"))
    assert open(got, "rb").read() == (files / "sub" / "w.bin").read_bytes()


@pytest.fixture
def as_models(tmp_path, monkeypatch):
    import make_hub_path  # noqa: F401
    import make_hub
    hub = tmp_path / "hub"
    make_hub.audio_separator_models(str(hub / "audio-separator"))
    monkeypatch.setenv("PLIVETFL_SIM_HUB", str(hub))
    import separator_worker as sw
    monkeypatch.setattr(sw, "AS_MODELS", str(tmp_path / "models" / "audio-separator"))
    return sw


class Rec:
    def update(self, force=False, **f):
        pass


def test_roformer_stems_add_up_and_are_named_as_the_package_names_them(as_models, tmp_path):
    sw = as_models
    mix, _, _ = song()
    src = str(tmp_path / "song.wav")
    sf.write(src, mix, SR, subtype="FLOAT")
    got = sw._as_separate(sw.ROFORMER_MODEL, [src], sw.STEMS6, str(tmp_path))[src]
    assert sorted(got) == sorted(sw.STEMS6)
    total = sum(a for a, _ in got.values())
    assert np.max(np.abs(total - mix)) < 1e-4
    from audio_separator.separator import Separator
    s = Separator(model_file_dir=sw.AS_MODELS, output_dir=str(tmp_path))
    s.load_model(model_filename=sw.KARAOKE_MODEL)
    assert sorted(s.separate(src)) == ["song_(Instrumental)_bs_roformer_karaoke_frazer_becruily.wav",
                                       "song_(Vocals)_bs_roformer_karaoke_frazer_becruily.wav"]
    with pytest.raises(ValueError, match="not found in supported model files"):
        s.load_model(model_filename="unknown.ckpt")


def test_karaoke_keeps_the_centre_as_the_lead(as_models, tmp_path):
    sw = as_models
    t = np.arange(3 * SR) / SR
    lead = 0.3 * np.sin(2 * np.pi * 440 * t)
    side = 0.2 * np.sin(2 * np.pi * 660 * t)
    src = str(tmp_path / "vocals.wav")
    sf.write(src, np.stack([lead + side, lead - side], axis=1).astype(np.float32), SR, subtype="FLOAT")
    parts = sw.karaoke_split(src, str(tmp_path / "stems"), Rec(), 3.0)
    lead_out = sf.read(parts["vocals_lead"])[0]
    back = sf.read(parts["vocals_backing"])[0]
    mid = lead_out.mean(axis=1)
    assert np.corrcoef(mid, lead)[0, 1] > 0.9 and np.sqrt(np.mean(back.mean(axis=1) ** 2)) < 0.2 * np.sqrt(np.mean(mid ** 2))


def test_dereverb_removes_a_tail_and_keeps_the_notes(as_models, tmp_path):
    sw = as_models
    x = np.zeros(4 * SR)
    t = np.arange(int(0.2 * SR)) / SR
    rng = np.random.default_rng(2)
    tail_t = np.arange(int(1.5 * SR)) / SR
    ir = rng.standard_normal(len(tail_t)) * np.exp(-tail_t / 0.4) * 0.003
    for k in range(4):
        ss._place(x, np.sin(2 * np.pi * 330 * t), k * 1.0, SR)
    from scipy.signal import fftconvolve
    wet = x + fftconvolve(x, ir)[:len(x)]
    stems = {"other": str(tmp_path / "other.wav")}
    sf.write(stems["other"], np.stack([wet, wet], 1).astype(np.float32), SR, subtype="FLOAT")
    dry, dropped = sw.dereverb(stems, ["other"], str(tmp_path / "stems"), Rec(), 4.0)
    out = sf.read(dry["other"])[0].mean(axis=1)
    gaps = np.concatenate([np.arange(int((k + 0.5) * SR), int((k + 0.95) * SR)) for k in range(4)])
    assert np.sqrt(np.mean(out[gaps] ** 2)) < 0.5 * np.sqrt(np.mean(wet[gaps] ** 2))
    assert dropped == {}


def test_a_48k_loop_split_is_resampled_and_merged(as_models, tmp_path):
    sw = as_models
    rate = 48000
    mix, parts, truth, _ = ss.drum_loop(120, 4, rate)
    loop = str(tmp_path / "drum_loop.wav")
    sf.write(loop, np.stack([mix, mix], 1).astype(np.float32), rate, subtype="FLOAT")
    split = sw.split_drums(loop, str(tmp_path / "_loop_drums"), Rec())
    assert sorted(split) == sorted(sw.DRUMSEP_PARTS)
    assert all(sf.info(p).samplerate == rate for p in split.values())
    kick = sf.read(split["kick"])[0].mean(axis=1)
    hh = sf.read(split["hh"])[0].mean(axis=1)
    low_in_kick = np.abs(np.fft.rfft(kick))[:int(200 * len(kick) / rate)].sum()
    low_in_hh = np.abs(np.fft.rfft(hh))[:int(200 * len(hh) / rate)].sum()
    assert low_in_kick > 20 * low_in_hh
    own = str(tmp_path / "drums" / "kick.wav")
    os.makedirs(os.path.dirname(own))
    sf.write(own, np.zeros((10, 2), np.float32), rate)
    merged, added = sw.merge_loop_parts({"kick": own}, split, str(tmp_path / "drums"))
    assert merged["kick"] == own and added == sorted(p for p in sw.DRUMSEP_PARTS if p != "kick")


def _transcribe(tmp_path, x, sr, **settings):
    from basic_pitch import ICASSP_2022_MODEL_PATH
    from basic_pitch.inference import predict
    p = str(tmp_path / "part.wav")
    sf.write(p, x.astype(np.float32), sr)
    return predict(p, ICASSP_2022_MODEL_PATH, onset_threshold=0.5, frame_threshold=0.3, **settings)[2]


def test_a_repeated_bass_note_is_one_note_per_attack_on_its_onset(tmp_path):
    # A synth bass playing one root in eighths, each note cut 25 ms before the next:
    # the pitch never changes, so only the attacks say where the notes are.
    notes = [(s, 2, 45 if s < 32 else 41) for s in range(0, 64, 2)]
    x, truth = ss.note_line(notes, 120, 22050, kind="saw", gain=0.5)
    events = _transcribe(tmp_path, x, 22050, minimum_note_length=58.0, minimum_frequency=27.0,
                         maximum_frequency=400.0)
    starts = np.array([e[0] for e in events])
    errors = [float(np.min(np.abs(starts - t0))) for t0, _, _ in truth]
    print("bass: %d events for %d notes, start errors median %.1f ms, worst %.1f ms"
          % (len(events), len(truth), 1000 * np.median(errors), 1000 * max(errors)))
    assert len(events) == len(truth)
    assert max(errors) <= 0.02
    assert [e[2] for e in events] == [m for _, _, m in truth]


def test_chords_give_their_notes_and_nothing_between_them(tmp_path):
    # Am then F, each chord's release (a reverb's tail) ringing on into the next one:
    # the fading E4 and the new F3 must not add up to an E3 that nobody plays.
    sr = 22050
    chords = [[57, 60, 64], [53, 57, 60]]
    x = np.zeros(int(4.5 * sr))
    for k, chord in enumerate(chords):
        t = np.arange(int(2.5 * sr)) / sr
        env = np.where(t < 1.94, 1.0, np.exp(-(t - 1.94) / 0.4))
        for m in chord:
            f = 440.0 * 2 ** ((m - 69) / 12.0)
            x[int(k * 2.0 * sr):int(k * 2.0 * sr) + len(t)] += 0.15 * (2 * ((f * t) % 1.0) - 1) * env
    events = _transcribe(tmp_path, x, sr, minimum_note_length=80.0, minimum_frequency=55.0,
                         maximum_frequency=4200.0)
    shown = [(round(e[0], 3), round(e[1], 3), e[2]) for e in events]
    for k, chord in enumerate(chords):
        middle = 2.0 * k + 1.0
        assert sorted({e[2] for e in events if e[0] <= middle < e[1]}) == chord, (k, shown)
    assert min(e[0] for e in events) <= 0.03
    assert all(e[2] in chords[0] + chords[1] for e in events), shown
