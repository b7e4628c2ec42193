"""The preset matcher on the stand-in Serum 2: a fixture library and job, the bass matched to the
preset that made its stem, the feature cache, categories, the search rules and CMA-ES against DEAP."""

import json
import os
import random
import subprocess
import sys

import numpy as np
import pytest

import serum_support as sup
import serum_fixture
import serum_match as sm


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("serum"))
    built = serum_fixture.build(folder)
    with sup.home_of(built["home"]):
        built["host"] = sm.SerumHost()
        built["cache"] = os.path.join(folder, "features.json")
        lines, stages = [], []
        built["results"] = sm.match_job(built["job"], parts=["Bass"], evals=40, cache_path=built["cache"],
                                        host=built["host"], log=lines.append, workers=1,
                                        progress=lambda f, s: stages.append((f, s)))
        built["log"], built["stages"] = lines, stages
        yield built


def test_the_bass_stem_is_matched_to_the_preset_that_played_it(world):
    r = world["results"][0]
    assert r["part"] == "Bass" and r["preset"] == world["hidden_bass"]
    assert r["overrides"].get("Transpose") == "-12 semitones"
    assert r["reached_goal"] and r["similarity"] >= sm.GOAL and r["usable"]
    assert r["retrieval"][0]["preset"] == os.path.join("Presets", serum_fixture.HIDDEN_BASS)
    assert r["role_filter"] == {"role": "bass", "categories": ["bass", "hoover"], "margin": 10.0, "fallback": False}
    assert r["before"]["genre"] == "house" and r["recipe_starts"]
    assert r["low_end"]["sub_layer"]["shift"] == -24  # the recipe writes the notes an octave above the sound
    doc = json.load(open(os.path.join(world["job"], "serum", "bass.json")))
    assert doc["preset"] == r["preset"] and "index_seconds" in r
    fractions = [f for f, _ in world["stages"]]
    assert fractions == sorted(fractions) and world["stages"][-1] == (1.0, "done")
    assert any(s.startswith("listening to the Serum 2 presets (") for _, s in world["stages"])


def test_the_corrupt_preset_is_cached_with_its_error_and_nothing_is_rendered_twice(world):
    cache = json.load(open(world["cache"]))
    assert cache["version"] == sm.CACHE_VERSION
    broken = [v for k, v in cache["presets"].items() if k.endswith("ba - broken.serumpreset") or "Broken" in k]
    assert len(broken) == 1 and broken[0]["error"].startswith("ValueError: not an XferJson")
    assert sum(1 for v in cache["presets"].values() if "features" in v) == len(serum_fixture.SOUNDS)
    some = next(iter(v for v in cache["presets"].values() if "features" in v))
    assert sorted(some["features"]) == sorted("%d/%g" % (p, t) for p in sm.TEST_PITCHES for t in sm.TEST_LENGTHS)
    host, presets = world["host"], sm.list_presets(world["presets_root"])
    loads = []
    real = host.load_preset
    host.load_preset = lambda p: (loads.append(p), real(p))[1]
    try:
        sm.index_presets(host, presets, world["cache"], log=lambda s: None)
        assert loads == []
        target = [p for p in presets if "Oscars" in p][0]
        os.utime(target, (1, 1))
        sm.index_presets(host, presets, world["cache"], log=lambda s: None)
        assert loads == [target]
        doc = json.load(open(world["cache"]))
        doc["version"] = 99
        other = world["cache"] + ".old"
        json.dump(doc, open(other, "w"))
        del loads[:]
        sm.index_presets(host, presets[:3], other, log=lambda s: None)
        assert loads == presets[:3]  # a cache of another version is ignored
    finally:
        host.load_preset = real


@pytest.mark.parametrize("path,root,want", [
    ("/lib/Presets/BA - Deep.SerumPreset", "/lib", "bass"),
    ("/lib/Presets/Bass Wobble.SerumPreset", "/lib", "bass"),
    ("/lib/Presets/Or Else.SerumPreset", "/lib", None),
    ("/lib/Presets/Factory/Pads/Glow.SerumPreset", "/lib", "pad"),
    ("/lib/Presets/Factory/Electric_Piano/Glow.SerumPreset", "/lib", "keys"),
    ("/elsewhere/Pads/Glow.SerumPreset", "/lib", None),
    ("/x/Leads/y/z/Glow.SerumPreset", None, "lead"),
    ("/Leads/w/x/y/Glow.SerumPreset", None, None),
    ("/lib/Presets/LD - Saw.SerumPreset", "/lib", "lead"),
])
def test_preset_categories(path, root, want):
    assert sm.preset_category(path, root) == want


def test_a_library_without_bass_presets_disables_the_role_filter():
    f = sm.RoleFilter("bass", ["/l/Presets/LD - A.SerumPreset", "/l/Presets/PD - B.SerumPreset"], "/l")
    assert f.categories is None and f.margin == 0.0 and f.penalty("/l/Presets/LD - A.SerumPreset") == 0.0
    g = sm.RoleFilter("lead", ["/l/Presets/LD - A.SerumPreset", "/l/Presets/BA - B.SerumPreset"], "/l")
    assert g.margin == 6.0 and g.penalty("/l/Presets/BA - B.SerumPreset") == 6.0
    assert sm.RoleFilter("choir", ["/l/Presets/LD - A.SerumPreset"], "/l").categories is None


def _job_with(tmp_path, recipe, stem=None):
    job = tmp_path / "job"
    (job / "stems").mkdir(parents=True)
    (job / "recipe.json").write_text(json.dumps(recipe))
    if stem is not None:
        serum_fixture.write_wav(str(job / "stems" / "bass.wav"), stem)
    return str(job)


def _bass_recipe(length_beats):
    notes = [{"bar": 1 + k // 4, "step": 1 + 4 * (k % 4), "start_beat": float(k), "length_beats": length_beats,
              "midi": 40, "velocity": 0.8} for k in range(16)]
    return {"tempo": {"bpm": 120.0}, "grid": {"offset_seconds": 0.5}, "bass": {"notes": notes},
            "sections": [{"start_bar": 1, "bars": 4, "stems": ["bass"]}]}


@pytest.mark.parametrize("case", ["missing stem", "every note shorter than 0.1 s", "a silent stem"])
def test_parts_without_clean_notes_are_skipped_and_write_nothing(world, tmp_path, case):
    seconds = 9.0
    stem = None
    length = 0.5
    if case == "every note shorter than 0.1 s":
        length = 0.1  # 0.05 s at 120 BPM
        t = np.arange(int(seconds * sm.SR)) / sm.SR
        stem = 0.3 * np.sin(2 * np.pi * 82 * t)
    elif case == "a silent stem":
        stem = np.zeros(int(seconds * sm.SR))
    job = _job_with(tmp_path, _bass_recipe(length), stem)
    with sup.home_of(world["home"]):
        out = sm.match_job(job, host=world["host"], cache_path=world["cache"], evals=13, starts=1, log=lambda s: None)
    assert out == [{"part": "Bass", "skipped": "no clean notes of it in the stem", "index_seconds": out[0]["index_seconds"]}]
    assert not os.path.exists(os.path.join(job, "serum", "bass.json"))


def test_a_search_that_ends_below_the_retrieved_preset_keeps_it_with_only_glide_and_transpose(world, monkeypatch):
    def worse(host, start, target, transpose, overrides, evals, seed=0, recipes_path=None, on_eval=None):
        return {"similarity": 1.0, "components": {}, "overrides": {"Filter 1 Freq": "20.0 Hz"}, "normalized": {"A Level": 0.1}}
    monkeypatch.setattr(sm, "search_params", worse)
    plan, _ = sm.job_plan(world["job"])
    plan["parts"][0]["overrides"] = {"Mono Toggle": "On", "Env 1 Attack": "9 ms"}
    with open(os.path.join(world["job"], "plan.json"), "w") as f:
        json.dump(plan, f)
    try:
        with sup.home_of(world["home"]):
            r = sm.match_job(world["job"], parts=["bass"], host=world["host"], cache_path=world["cache"], evals=13,
                             starts=1, log=lambda s: None)[0]
    finally:
        os.remove(os.path.join(world["job"], "plan.json"))
    assert r["plan"] == "plan.json"
    assert r["preset"] == r["after_retrieval"]["preset"] and r["normalized"] == {}
    assert r["similarity"] == r["after_retrieval"]["similarity"]
    assert set(r["overrides"]) <= {"Mono Toggle", "Transpose"} and r["overrides"]["Mono Toggle"] == "On"


def test_a_recipe_start_that_wins_names_the_recipe(world, monkeypatch):
    monkeypatch.setattr(sm, "search_params", lambda host, start, target, transpose, overrides, evals, **kw: {
        "similarity": 99.0 if str(start).startswith("recipe:") else 1.0, "components": {},
        "overrides": dict(overrides), "normalized": {}})
    riser = [p for p in sm.list_presets(world["presets_root"]) if "Riser" in p]
    with sup.home_of(world["home"]):
        r = sm.match_job(world["job"], parts=["Bass"], host=world["host"], cache_path=world["cache"], presets=riser,
                         presets_root=world["presets_root"], evals=13, starts=2, log=lambda s: None)[0]
    assert r["preset"] is None and r["category"] == "recipe"
    assert r["recipe"]["part"] == "bass" and r["preset_name"] == "PlivetFL recipe (%s bass)" % r["recipe"]["genre"]


def test_search_params_moves_only_enabled_knobs_inside_their_span(world):
    host = world["host"]
    host.reset_init()
    plan, _ = sm.job_plan(world["job"])
    x = sm.load_audio(sm.stem_file(world["job"], "bass"))
    target = sm.part_target(x, sm.part_groups(plan, plan["parts"][0], json.load(open(os.path.join(world["job"], "recipe.json")))))
    r = sm.search_params(host, world["hidden_bass"], target, -12, {"Mono Toggle": "On"}, 27, seed=3)
    knobs = sm.search_knobs(host)
    assert "B Level" not in knobs and "C Level" not in knobs and "A Level" in knobs
    assert r["overrides"]["Transpose"] == "-12 semitones" and r["overrides"]["Mono Toggle"] == "On"
    host.load_preset(world["hidden_bass"])
    start = dict(zip(knobs, host.get_raw(knobs)))
    for k, v in r["normalized"].items():
        assert abs(v - start[k]) <= sm.SEARCH_SPAN + 1e-5 and 0.0 <= v <= 1.0


# ---- CMA-ES against DEAP's

def sphere(x):
    return float(np.sum(np.asarray(x) ** 2))


def rosenbrock(x):
    x = np.asarray(x)
    return float(np.sum(100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2))


def deap_best(f, x0, sigma, budget, seed):
    from deap import base, cma, creator
    if not hasattr(creator, "SerumMin"):
        creator.create("SerumMin", base.Fitness, weights=(-1.0,))
        creator.create("SerumInd", list, fitness=creator.SerumMin)
    np.random.seed(seed)
    random.seed(seed)
    strategy = cma.Strategy(centroid=list(x0), sigma=sigma)
    best, used = f(x0), 1
    while used + strategy.lambda_ <= budget:
        pop = strategy.generate(creator.SerumInd)
        for ind in pop:
            ind.fitness.values = (f(ind),)
        used += len(pop)
        strategy.update(pop)
        best = min(best, min(ind.fitness.values[0] for ind in pop))
    return best


@pytest.mark.parametrize("name,f,x0,lo,hi", [("sphere", sphere, [0.7] * 6, -1.0, 1.0),
                                             ("rosenbrock", rosenbrock, [0.2] * 5, -2.0, 2.0)])
def test_cma_es_keeps_up_with_deap_at_the_same_budget(name, f, x0, lo, hi):
    ours = [sm.cma_es(f, x0, 0.3, 400, lo, hi, seed=s)[1] for s in range(10)]
    theirs = [deap_best(f, x0, 0.3, 400, s) for s in range(10)]
    assert np.median(ours) <= 5.0 * np.median(theirs), (name, np.median(ours), np.median(theirs))
    assert np.median(ours) < 0.2 * f(x0)


def test_cma_es_is_seeded_boxed_and_counts_its_start():
    seen = []

    def f(x):
        seen.append(np.array(x))
        return rosenbrock(x)
    x, v = sm.cma_es(f, [1.5, -1.9, 0.3], 0.4, 45, [-1.0, -2.0, 0.0], [2.0, 2.0, 0.5], seed=7)
    first = list(seen)
    assert np.allclose(first[0], [1.5, -1.9, 0.3])  # the start is evaluated first
    assert len(first) == 1 + 6 * 7 and len(first) <= 45  # lambda 7 for n = 3: six generations fit
    assert all(np.all(p >= [-1.0, -2.0, 0.0]) and np.all(p <= [2.0, 2.0, 0.5]) for p in first)
    assert v == min(rosenbrock(p) for p in first)
    del seen[:]
    x2, v2 = sm.cma_es(f, [1.5, -1.9, 0.3], 0.4, 45, [-1.0, -2.0, 0.0], [2.0, 2.0, 0.5], seed=7)
    assert v2 == v and np.array_equal(x2, x)
    batched = sm.cma_es(rosenbrock, [1.5, -1.9, 0.3], 0.4, 45, [-1.0, -2.0, 0.0], [2.0, 2.0, 0.5], seed=7,
                        batch=lambda xs: [rosenbrock(p) for p in xs])
    assert batched[1] == v
    stopped = []
    sm.cma_es(lambda p: stopped.append(1) or 1.0, [0.5, 0.5], 0.2, 1000, 0, 1, seed=1, patience=3)
    assert len(stopped) == 1 + 3 * 6  # a flat function stops after three generations without a gain


# ---- pieces

@pytest.mark.parametrize("name,slug", [("Synth riff", "synth_riff"), ("  Bass!! 2 ", "bass_2"), ("***", "part")])
def test_safe_name(name, slug):
    assert sm._safe_name(name) == slug


@pytest.mark.parametrize("heard,shift,midi", [([36, 38], -12, 24), ([50, 52], -24, 26), ([60], -36, 24),
                                              ([30], -12, 30)])
def test_sub_shift_and_midi(heard, shift, midi):
    notes = [{"notes": [[m, 0.5, 0.8]]} for m in heard]
    assert sm.sub_shift(notes) == shift
    assert sm.sub_midi(heard[0], shift) == midi


def test_band_shares_of_a_sine_sit_in_its_band():
    t = np.arange(int(0.5 * sm.SR)) / sm.SR
    sub = band = sm.band_shares([[np.sin(2 * np.pi * 60 * t)]])
    assert sub["sub"] > -0.5 and band["mid"] < -30 and sub["sub_vs_mid"] > 30
    assert sm.band_shares([[np.zeros(1000)]]) is None and sm.band_energy(np.ones(10)) is None


def test_plan_from_recipe_names_roles_and_repeats():
    notes = [{"start_beat": 0.0, "length_beats": 4.0, "midi": 60, "velocity": 0.8}]
    short = [{"start_beat": 0.0, "length_beats": 0.5, "midi": 60, "velocity": 0.8}]
    recipe = {"tempo": {"bpm": 100}, "grid": {"offset_seconds": 0.2}, "genre": {"name": "house"},
              "quiet": ["piano"], "bass": {"notes": short},
              "melodic": {"other": {"notes": notes}, "guitar": {"notes": short}, "piano": {"notes": notes},
                          "vocals": {"notes": notes}, "synth": {"notes": short, "part": {"role": "riff"}}},
              "sections": [{"start_bar": 1, "bars": 2, "stems": ["bass", "other", "guitar", "synth"]}]}
    plan = sm.plan_from_recipe(recipe)
    assert [(p["name"], p["role"]) for p in plan["parts"]] == [
        ("Bass", "bass"), ("Synth pad", "pad"), ("Synth riff", "riff"), ("Synth riff 2", "riff")]
    assert plan["bpm"] == 100 and plan["genre"] == "house" and plan["source"] == "recipe"
    assert plan["parts"][1]["sections"][0]["notes"] == [{"note": 60, "time": 0.0, "length": 4.0, "velocity": 0.8}]


def test_the_command_line_prints_the_match(world, tmp_path):
    out = subprocess.run([sys.executable, os.path.join(sup.ROOT, "texts", "workers", "serum_match.py"), world["job"],
                          "--parts", "Bass", "--evals", "13", "--starts", "1", "--cache", world["cache"],
                          "--out", str(tmp_path), "--workers", "1"],
                         env=sup.env_for_children(world["home"]), capture_output=True, text=True, check=True)
    rows = json.loads(out.stdout)
    assert rows[0]["part"] == "Bass" and rows[0]["reached_goal"] is True
    assert rows[0]["preset_relative"] == os.path.join("Presets", serum_fixture.HIDDEN_BASS)
    assert set(rows[0]) == {"part", "preset_relative", "reached_goal", "seconds", "before", "retrieval", "search"}


def test_indexing_in_processes_gives_the_serial_features(world, tmp_path, monkeypatch):
    monkeypatch.setattr(sm, "pool_cap", lambda cores=None: 4)  # two processes even on a small machine
    presets = [p for p in sm.list_presets(world["presets_root"]) if "Broken" not in p]
    copies = []
    for k in range(24):
        dst = tmp_path / "lib" / ("SY - Copy %02d.SerumPreset" % k)
        dst.parent.mkdir(exist_ok=True)
        dst.write_bytes(open(presets[k % len(presets)], "rb").read())
        copies.append(str(dst))
    with sup.home_of(world["home"]):
        serial = sm.index_presets(world["host"], copies, str(tmp_path / "a.json"), workers=1, log=lambda s: None)
        seen = []
        pooled = sm.index_presets(world["host"], copies, str(tmp_path / "b.json"), workers=2, log=lambda s: None,
                                  progress=lambda i, n: seen.append(i))
    assert pooled == serial and seen[-1] == 24 and len(seen) == 2  # one batch per process, saved after each
    assert json.load(open(str(tmp_path / "b.json")))["presets"] == json.load(open(str(tmp_path / "a.json")))["presets"]
