"""Genre recognition: labels, scoring, the decision, learning, and the checkpoint's safe load."""

import json
import os
import pickle

import numpy as np
import pytest

import genre_detect as gd

KNOWN = {
    "drum_and_bass": {"name": "Drum & Bass", "prompts": ["drum and bass", "liquid dnb", "neurofunk"],
                      "tempo": [170, 176], "aliases": ["dnb"], "builtin": True, "serum_recipe": "dnb"},
    "house": {"name": "House", "prompts": ["house"], "tempo": [118, 130], "builtin": True,
              "serum_recipe": "house"},
}


def ranked(pairs):
    return [dict(({"id": k} if k in KNOWN else {"label": k}), name=k, confidence=c) for k, c in pairs]


@pytest.mark.parametrize("pairs, matched, new", [
    ([("rock", 0.42), ("jazz", 0.35), ("house", 0.1)], None, None),          # too close: nothing
    ([("rock", 0.45), ("jazz", 0.30), ("house", 0.1)], None, "rock"),        # a confident new genre
    ([("rock", 0.45), ("jazz", 0.30), ("house", 0.25)], "house", None),      # a known genre claims it
    ([("rock", 0.45), ("jazz", 0.30), ("house", 0.19)], None, "rock"),       # below MATCH_MIN
    ([("house", 0.6), ("rock", 0.55)], "house", None),                       # sure above 0.5
    ([("rock", 0.39), ("jazz", 0.2)], None, None),                           # below NEW_MIN
    ([("rock", 0.5), ("jazz", 0.36)], None, None),                           # margin below 1.4 x
])
def test_decide(pairs, matched, new):
    assert gd.decide(ranked(pairs)) == (matched, new)


def test_a_known_genre_counts_its_best_prompt_not_the_sum():
    labs = gd.labels(KNOWN)
    probs = np.zeros(len(labs))
    idx = {p: i for i, (p, _, _) in enumerate(labs)}
    for p in ("drum and bass", "liquid dnb", "neurofunk"):
        probs[idx[p]] = 0.2
    probs[idx["house"]] = 0.3
    top = gd.score(probs, labs, KNOWN, None)
    assert top[0]["id"] == "house" and abs(top[0]["confidence"] - 0.3 / 0.5) < 1e-9
    assert top[1]["id"] == "drum_and_bass"


@pytest.mark.parametrize("bpm, damped", [(87, False), (174, False), (140, True), (179, False), (180, True)])
def test_tempo_damping_with_half_and_double_tempo(bpm, damped):
    labs = gd.labels(KNOWN)
    probs = np.zeros(len(labs))
    idx = {p: i for i, (p, _, _) in enumerate(labs)}
    probs[idx["neurofunk"]] = 0.5
    probs[idx["jazz"]] = 0.5
    top = {r.get("id") or r.get("label"): r["confidence"] for r in gd.score(probs, labs, KNOWN, bpm)}
    want = 0.4 / 1.4 if damped else 0.5
    assert abs(top["drum_and_bass"] - want) < 1e-9


def test_labels_claim_names_and_aliases_before_the_vocabulary():
    known = {"rock_x": {"name": "Techno", "prompts": ["Rock"], "aliases": ["electro"]}}
    labs = gd.labels(known)
    prompts = [p for p, _, _ in labs]
    assert prompts[0] == "Rock" and labs[0][1] == "rock_x"
    assert "rock" not in prompts[1:] and "electro" not in prompts and "techno" not in prompts
    assert ("acoustic singer-songwriter", None, "Acoustic Singer-songwriter") in labs
    assert len(gd.labels({})) == 90


def recipe(bpm=140.0):
    return {"tempo": {"bpm": bpm}, "key": {"mode": "minor", "name": "A minor"},
            "groove": {"swing_16_pct": 54.0, "feel": "straight"},
            "drums": {"kick": {"bars": ["x.......x.......", "x......."]},
                      "snare": {"bars": ["........o......."]}},
            "bass": {"notes": [{"midi": 33, "glide_ms": 40}, {"midi": 45}]},
            "melodic": {"lead": {"role": "lead"}}}


def test_learning_a_new_genre_and_refining_it(tmp_path):
    res = {"top": [{"label": "grime", "name": "Grime", "confidence": 0.5}, {"id": "house", "confidence": 0.1}],
           "matched": None, "new_label": "grime"}
    got = gd.learn(res, recipe(), "song one.wav", str(tmp_path), KNOWN, -8.0)
    assert got == {"id": "grime", "name": "Grime", "new": True, "songs": 1, "path": str(tmp_path / "grime.json")}
    with open(got["path"], "rb") as f:
        raw = f.read()
    assert raw.endswith(b"}\n") and b'\n "format": "plivetfl-genre"' in raw
    doc = json.loads(raw)
    assert doc["tempo"] == {"min": 138, "max": 142, "typical": 140.0}
    assert doc["drums"]["snare"] == "........x......." and doc["feel"]["half_time"] is True
    assert doc["mix"]["lufs"] == [-10, -6] and doc["rules"]["core"]["mix.loudness"] == {"min_lufs": -10, "max_lufs": -6}
    assert doc["nearest"] == "house" and doc["serum_recipe"] == "house"
    assert doc["bass"]["style"] == "glides between notes"
    # The same song again adds nothing; another one refines the file.
    known = dict(KNOWN, grime={"name": "Grime", "learned": True, "builtin": False})
    again = {"top": res["top"], "matched": "grime", "new_label": None}
    assert gd.learn(again, recipe(), "song one.wav", str(tmp_path), known, -8.0) is None
    more = gd.learn(again, recipe(144.0), "song two.wav", str(tmp_path), known, -6.0)
    assert more["songs"] == 2 and more["new"] is False
    doc = json.load(open(got["path"]))
    assert doc["tempo"]["min"] == 138 and doc["tempo"]["max"] == 146 and doc["learned"]["stats"]["lufs"] == -7.0
    assert doc["description"].startswith("Learned from 2 song(s) (song one.wav, song two.wav)")


def test_a_built_in_id_is_never_learned_over(tmp_path):
    res = {"top": [{"label": "house", "confidence": 0.6}], "matched": None, "new_label": "house"}
    assert gd.learn(res, recipe(), "s.wav", str(tmp_path), KNOWN, -8.0) is None
    assert os.listdir(tmp_path) == []


def test_read_known_lets_user_files_replace_list_entries(tmp_path):
    lst = tmp_path / "genres.json"
    lst.write_text(json.dumps({"format": "plivetfl-genre-list", "genres": {
        "house": {"name": "House", "prompts": ["house"], "tempo": [118, 130], "learned": False}}}))
    user = tmp_path / "genres"
    user.mkdir()
    (user / "house.json").write_text(json.dumps({"format": "plivetfl-genre", "id": "house", "name": "My House",
                                                 "tempo": {"min": 120, "max": 126}}))
    (user / "broken.json").write_text("{not json")
    (user / "other.json").write_text(json.dumps({"format": "something else"}))
    known = gd.read_known(str(lst), str(user))
    assert set(known) == {"house"} and known["house"]["name"] == "My House" and known["house"]["tempo"] == [120, 126]


def test_windows_skip_quiet_parts_and_resample_to_48k():
    sr = 16000
    t = np.arange(60 * sr) / sr
    x = 0.3 * np.sin(2 * np.pi * 220 * t)
    x[: 30 * sr] *= 1e-4
    wins = gd.windows(x, sr)
    assert 3 <= len(wins) < 8 and all(len(w) == 480000 for w in wins)
    assert len(gd.windows(x[:5 * sr], sr)) == 0
    assert len(gd.windows(x[-5 * sr:], sr)) == 1


def test_checkpoint_key_conversion():
    import torch
    state = {"module.audio_branch.layers.0.blocks.0.attn.qkv.weight": torch.arange(6.0).reshape(6, 1),
             "module.text_branch.encoder.layer.0.attention.self_mask": torch.zeros(1),
             "module.audio_branch.bn0.weight": torch.ones(2),
             "module.text_projection.0.weight": torch.ones(1), "module.text_projection.2.weight": torch.ones(1),
             "module.audio_branch.layers.0.blocks.0.mlp.fc1.weight": torch.ones(1),
             "module.text_branch.sequential.6.bias": torch.ones(1)}
    out = gd.convert_state(state)
    assert out["audio_model.audio_encoder.layers.0.blocks.0.attention.self.key.weight"].flatten().tolist() == [2, 3]
    assert {"text_model.encoder.layer.0.attn_mask", "audio_model.audio_encoder.batch_norm.weight",
            "text_projection.linear1.weight", "text_projection.linear2.weight",
            "audio_model.audio_encoder.layers.0.blocks.0.intermediate.dense.weight",
            "text_model.layers.2.linear.bias"} <= set(out)


class Boom:
    def __reduce__(self):
        return (os.system, ("touch ran-code-from-a-checkpoint",))


def test_a_checkpoint_that_would_run_code_is_refused(tmp_path, monkeypatch):
    import torch
    monkeypatch.chdir(tmp_path)
    good = tmp_path / "good.pt"
    torch.save({"state_dict": {"w": torch.ones(2)}}, good)
    assert gd.load_checkpoint(str(good), gd.sha256_of(str(good)))["w"].tolist() == [1.0, 1.0]
    bad = tmp_path / "bad.pt"
    with open(bad, "wb") as f:
        pickle.dump({"state_dict": Boom()}, f)
    with pytest.raises(Exception):
        gd.load_checkpoint(str(bad), gd.sha256_of(str(bad)))
    assert not (tmp_path / "ran-code-from-a-checkpoint").exists()
    with pytest.raises(RuntimeError, match="wrong checksum"):
        gd.load_checkpoint(str(good), "0" * 64)
    with pytest.raises(RuntimeError, match="no pinned digest"):
        gd.load_checkpoint(str(good), gd.pin("@PLIVETFL_GENRE_CHECKPOINT_SHA256@"))


@pytest.fixture
def clap_hub(tmp_path_factory, monkeypatch):
    import conftest
    import make_hub_path  # noqa: F401
    import make_hub
    conftest.standin_sources()
    hub = tmp_path_factory.mktemp("hub")
    pins = make_hub.make(str(hub))
    monkeypatch.setenv("PLIVETFL_SIM_HUB", str(hub))
    for name, key in (("CHECKPOINT_REPO", "PLIVETFL_GENRE_CHECKPOINT_REPO"),
                      ("CHECKPOINT_REVISION", "PLIVETFL_GENRE_CHECKPOINT_REVISION"),
                      ("CHECKPOINT_SHA256", "PLIVETFL_GENRE_CHECKPOINT_SHA256"),
                      ("CONFIG_REPO", "PLIVETFL_GENRE_CONFIG_REPO"), ("CONFIG_REVISION", "PLIVETFL_GENRE_CONFIG_REVISION")):
        monkeypatch.setattr(gd, name, pins[key])
    return hub


def test_the_simulated_clap_checkpoint_converts_with_no_missing_keys(clap_hub, tmp_path):
    import torch
    from transformers import ClapConfig, ClapModel
    ckpt = os.path.join(str(clap_hub), gd.CHECKPOINT_REPO, gd.CHECKPOINT_REVISION, gd.CHECKPOINT)
    state = gd.convert_state(gd.load_checkpoint(ckpt, gd.CHECKPOINT_SHA256))
    model = ClapModel(ClapConfig())
    missing, unexpected = model.load_state_dict(state, strict=False)
    assert [m for m in missing if "token_type_ids" not in m] == [] and unexpected == []
    torch.manual_seed(90)
    fresh = ClapModel(ClapConfig()).state_dict()
    assert all(torch.equal(model.state_dict()[k], fresh[k]) for k in fresh)
    models = str(tmp_path / "models")
    gd.prefetch(models)
    assert gd.model_ready(models) and not os.path.exists(os.path.join(models, "genre-clap.download"))
    assert sorted(os.listdir(os.path.join(models, "genre-clap"))) == sorted(
        ["config.json", "model.safetensors", "preprocessor_config.json"] + gd.TOKENIZER_FILES)
    sr = 22050
    t = np.arange(25 * sr) / sr
    res = gd.classify(0.3 * np.sin(2 * np.pi * 220 * t), sr, KNOWN, 124.0, "cpu", models)
    assert len(res["top"]) == gd.TOP_N and res["model"] == "laion-clap-music"
    assert all(0 <= r["confidence"] <= 1 for r in res["top"])
    with pytest.raises(ValueError, match="the song is silent"):
        gd.classify(np.zeros(5 * sr), sr, KNOWN, 124.0, "cpu", models)


def test_a_checkpoint_that_changed_on_the_hub_is_refused(clap_hub, tmp_path, monkeypatch):
    monkeypatch.setattr(gd, "CHECKPOINT_SHA256", "1" * 64)
    with pytest.raises(RuntimeError, match="wrong checksum"):
        gd.prefetch(str(tmp_path / "models"))
    assert not gd.model_ready(str(tmp_path / "models"))
    monkeypatch.setattr(gd, "CHECKPOINT_REVISION", "")
    with pytest.raises(RuntimeError, match="not configured in this build"):
        gd.prefetch(str(tmp_path / "models"))
