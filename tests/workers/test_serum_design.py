"""The layered designer and its jobs on the stand-in Serum 2: the loss, the gains, the rules of the
first layers, the searched design of a known layered patch, slots, presets, levels, the design cache,
the earlier match and the render pool."""

import copy
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import serum_support as sup
import serum_fixture
import serum_match as sm
import serum_design as sd

SR = sm.SR


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("design"))
    built = serum_fixture.build(folder)
    with sup.home_of(built["home"]):
        host = sm.SerumHost()
        built["host"] = host
        built["units"] = sd.Units(host)
        recipe = json.load(open(os.path.join(built["job"], "recipe.json")))
        plan = sm.plan_from_recipe(recipe)
        built.update(recipe=recipe, plan=plan, bass=plan["parts"][0], synth=plan["parts"][1])
        built["cache"] = os.path.join(folder, "design_cache")
        built["lines"] = []
        built["initial"] = sd.initial_job(built["job"], host=host, log=built["lines"].append,
                                          cache_dir=built["cache"], evals=40)
        cap = sm.pool_cap
        sm.pool_cap = lambda cores=None: 4  # two processes even on a small machine
        try:
            pool = sd.RenderPool(2, host.path, os.path.join(folder, "fl_busy.json"), load=sm.Load(probe=lambda: ""),
                                 log=built["lines"].append)
        finally:
            sm.pool_cap = cap
        pool.ready()
        built["pool"] = pool
        notes = []
        built["final"] = sd.design_job(built["job"], parts=["Synth riff"], evals=40, host=host, pool=pool,
                                       log=built["lines"].append, cache_dir=built["cache"], on_part=notes.append)
        built["notes"] = notes
        yield built
        pool.close()


def _doc(world, part):
    return json.load(open(os.path.join(world["job"], "serum", sm._safe_name(part) + ".json")))


def _tone(f, seconds=0.6, shape=None):
    t = np.arange(int(seconds * SR)) / SR
    env = np.minimum(1.0, t / 0.005) * np.exp(-t * 2.0)
    return env * np.sin(2 * np.pi * f * t) if shape is None else env * shape(2 * np.pi * f * t)


def _target(clip, seconds, midi=48, bass=True):
    note = {"notes": [(midi, seconds - 0.1, 0.8)], "seconds": seconds, "context": [], "takes": [1.0],
            "features": sd.note_features(clip, 0.0, seconds), "consistency": None}
    if not bass:
        note["keep"] = sd.note_masks(midi)
    return note


# ---- loss and gains

def test_identical_clips_score_100_and_a_different_one_less():
    a = _tone(110.0)
    t = _target(a, 0.5)
    assert sd.similarity_of(sd.note_loss(t, sd.note_features(a, 0.0, 0.5))) == 100.0
    b = _tone(110.0, shape=lambda p: np.sign(np.sin(p)))
    assert sd.similarity_of(sd.note_loss(t, sd.note_features(b, 0.0, 0.5))) < 90.0
    with pytest.raises(ValueError, match="silent"):
        sd.note_features(np.zeros(SR), 0.0, 0.5)


@pytest.mark.parametrize("gains", [(0.0, -7.0), (-12.0, 0.0), (0.0, -3.0, -15.0)])
def test_solve_gains_recovers_mixing_gains(gains):
    freqs = (80.0, 1200.0, 6000.0)[:len(gains)]
    layers = [[np.concatenate([np.zeros(int(sd.PRE_S * SR)), _tone(f)])] * 2 for f in freqs]
    mix = sum(10 ** (g / 20) * np.asarray(layer[0]) for g, layer in zip(gains, layers))
    target = [_target(mix[int(sd.PRE_S * SR):], 0.55)]
    got = sd.solve_gains(target, layers)
    want = np.array(gains) - max(gains)
    assert np.max(np.abs(np.array(got) - want)) < 0.5, (got, want)
    assert sd.solve_gains(target, layers[:1]) == [0.0]


def test_the_load_back_rule():
    x = np.sin(np.linspace(0, 300, 20000))
    cases = [("the same", x, False), ("5 % quieter: diff 5 %, level 0.45 dB", 0.95 * x, False),
             ("10 % quieter: diff 10 %, level 0.9 dB", 0.9 * x, True),
             ("inverted: diff 200 %, same level", -x, False), ("silent", 0 * x, True)]
    for name, y, fails in cases:
        assert sd.load_back_fails(x, y)[0] == fails, name


# ---- the first layers

ANALYSIS = {"slope": -1.0, "even_odd": 0.0, "rolloff_hz": 3000.0, "sub_db": -20.0, "high_db": -20.0,
            "attack_ms": 5.0, "sustain_db": -6.0, "decay_ms": 300.0, "release_ms": 200.0, "beating": 0.5}


@pytest.mark.parametrize("change,bass,kinds,shape,unison", [
    ({}, False, ["body"], "saw", 1),
    ({}, True, ["sub", "body"], "saw", 1),
    ({"sub_db": -6.0}, False, ["sub", "body"], "saw", 1),
    ({"slope": -2.0, "even_odd": -9.0}, False, ["body"], "triangle", 1),
    ({"slope": -2.0}, False, ["body"], "sine", 1),
    ({"even_odd": -10.0}, False, ["body"], "square", 1),
    ({"beating": 2.0}, False, ["body"], "saw", 5),
    ({"beating": 3.0}, False, ["body"], "saw", 7),
])
def test_init_layers_rules(world, change, bass, kinds, shape, unison):
    a = dict(ANALYSIS, **change)
    layers = sd.init_layers(world["host"], world["units"], a, "bass" if bass else "riff", bass)
    assert [layer["kind"] for layer in layers] == kinds
    body = layers[-1]
    u = world["units"]
    assert body["choices"]["shape"] == shape and body["choices"]["mono"] == bass
    assert round(u.value("A Unison", body["x"]["A Unison"])) == unison
    assert body["x"]["chorus_wet"] == (0.0 if bass else 0.15)
    assert u.value("Env 1 Attack", body["x"]["Env 1 Attack"]) == pytest.approx(3.0, abs=1.0)
    assert u.value("Filter 1 Freq", body["x"]["Filter 1 Freq"]) == pytest.approx(3000.0, rel=0.02)
    assert body["x"]["dist_drive"] == 0.35
    quiet = sd.init_layers(world["host"], u, dict(a, slope=-1.5, high_db=-30.0), "riff", bass)[-1]
    assert quiet["x"]["dist_drive"] == 0.0


def test_units_read_brackets_seconds_and_minus_infinity(world):
    u = world["units"]
    assert u.value("B Level", u.raw("B Level", -8.0)) == pytest.approx(-8.0, abs=0.3)
    assert u.value("Env 1 Decay", 1.0) == pytest.approx(847.0, abs=1.0)
    assert min(v for v, _ in u.table("Env 1 Sustain")) == -200.0
    assert sd._text_number("75% [-5.0 dB]") == -5.0 and sd._text_number("1.50 kHz") == 1500.0


def test_a_stem_playing_each_note_once_still_gets_its_six_longest_notes():
    x = np.zeros(int(20 * SR))
    groups = []
    for k in range(9):
        start, length = 1.0 + 2.0 * k, 0.2 + 0.1 * k
        a = int(start * SR)
        tone = _tone(100.0 + 20 * k, length + 0.2)
        x[a:a + len(tone)] += tone
        groups.append({"start": start, "end": start + length, "notes": [(40 + k, length, 0.8)], "next": start + 2.0})
    target = sd.collect_target(x, groups, bass=True)
    assert len(target) == 6
    assert sorted(t["notes"][0][0] for t in target) == [43, 44, 45, 46, 47, 48]
    assert all(t["consistency"] is None and len(t["takes"]) == 1 for t in target)


# ---- the searched design of the known layered patch (the synth stem)

def test_the_known_layered_patch_is_designed_to_80_or_more(world):
    doc = _doc(world, "Synth riff")
    assert doc["stage"] == "final" and doc["engine"] == "serum_design" and doc["version"] == 2
    assert doc["similarity"] >= 80.0
    assert world["notes"] == [{"part": "Synth riff", "similarity": doc["similarity"], "preset_name":
                               "PlivetFL Synth riff (layered)", "stage": "final",
                               "category": "layers: " + ", ".join(l["kind"] for l in doc["layers"] if not l["muted"])}]
    sims = [s for _, s in doc["history"]]
    assert min(sims[1:]) >= sims[0] and doc["similarity"] >= sims[0]  # never below its start
    assert [s for s, _ in doc["history"]][:2] == ["analysis", "screen"]


def test_slots_follow_the_first_guess_and_final_presets_get_their_suffix(world):
    first = [d for d in world["initial"] if d["part"] == "Synth riff"][0]
    doc = _doc(world, "Synth riff")
    assert doc["slots"] == first["slots"]
    for layer in doc["layers"]:
        if not layer["muted"]:
            assert layer["preset"].endswith("_%d_%s_final.SerumPreset" % (layer["slot"], layer["kind"]))
    for layer in first["layers"]:
        assert layer["preset"].endswith("_%d_%s.SerumPreset" % (layer["slot"], layer["kind"]))


def test_the_top_layer_that_adds_too_little_stays_a_muted_slot(world):
    first = [d for d in world["initial"] if d["part"] == "Synth riff"][0]
    top = [layer for layer in first["layers"] if layer["kind"] == "top"]
    if not top[0]["muted"]:
        pytest.fail("the first guess kept its top layer: %s" % first["history"])
    assert first["slots"][-1] == "top" and top[0]["gain_db"] == -40.0 and top[0]["level_db"] == -40.0
    assert os.path.isfile(top[0]["preset"])  # the build keeps the channel


def test_a_second_run_reads_the_design_cache_and_renders_once_per_layer(world):
    lines = []
    with sup.home_of(world["home"]):
        sd.design_job(world["job"], parts=["Synth riff"], evals=40, host=world["host"], pool=world["pool"],
                      log=lines.append, cache_dir=world["cache"])
    doc = _doc(world, "Synth riff")
    playing = [layer for layer in doc["layers"] if not layer["muted"]]
    assert doc["cached"] is True and doc["renders"] == len(playing)
    assert doc["history"][-1][0] == "cached"


def test_pool_results_equal_serial_ones_and_come_from_other_processes(world):
    host, pool = world["host"], world["pool"]
    prep = sd.prepare_part(host, world["job"], world["recipe"], world["plan"], world["synth"])
    analysis = sd.analyse_target(prep["target"])
    base = sd.init_layers(host, world["units"], analysis, "riff", False)
    sets = []
    for shape in ("saw", "square", "sine"):
        layers = copy.deepcopy(base)
        layers[-1]["choices"]["shape"] = shape
        sets.append(layers)
    serial = [sd.Evaluator(host, prep["target"]).evaluate(s) for s in sets]
    pooled = sd.Evaluator(host, prep["target"], pool).evaluate_many(sets)
    assert [r["loss"] for r in pooled] == [r["loss"] for r in serial]
    assert [r["gains_db"] for r in pooled] == [r["gains_db"] for r in serial]
    assert pool.last_pids and os.getpid() not in pool.last_pids and set(pool.last_pids) <= set(pool.pids)


def test_a_busy_machine_renders_one_set_at_a_time(world):
    lines = []
    pool = world["pool"]
    saved = pool.load, pool.log
    pool.load, pool.log = sm.Load(probe=lambda: "FL exports", check_s=0.0), lines.append
    try:
        host = world["host"]
        prep = sd.prepare_part(host, world["job"], world["recipe"], world["plan"], world["synth"])
        base = sd.init_layers(host, world["units"], sd.analyse_target(prep["target"]), "riff", False)
        pool.evaluate("busy", prep["target"], [base, base])
        assert len(pool.last_pids) == 1
        pool.load = sm.Load(probe=lambda: "", check_s=0.0)
        pool.evaluate("busy", prep["target"], [base, base])
        assert len(pool.last_pids) == 2
    finally:
        pool.load, pool.log = saved
    assert lines == ["serum pool: one render at a time (FL exports)", "serum pool: 2 renders at once again"]


@pytest.mark.parametrize("failure,line", [
    ("init", "no render pool (RuntimeError: no processes here): rendering here, one at a time"),
    ("ready", "the render pool did not start (TimeoutError: too slow): rendering here, one at a time"),
])
def test_the_pool_fallback_lines(world, monkeypatch, failure, line):
    class Broken:
        def __init__(self, *a, **kw):
            if failure == "init":
                raise RuntimeError("no processes here")

        def ready(self, timeout=180):
            raise TimeoutError("too slow")

        def close(self):
            pass
    monkeypatch.setattr(sd, "RenderPool", Broken)
    monkeypatch.setattr(sm, "pool_cap", lambda cores=None: 4)
    lines = []
    with sup.home_of(world["home"]):
        sd.design_job(world["job"], parts=["no such part"], workers=2, host=world["host"], log=lines.append)
    assert lines == [line]


# ---- presets, levels and the earlier match

def test_slots_table():
    def L(kind):
        return {"kind": kind, "choices": {}, "x": {}}
    result = {"layers": [L("body"), L("sub")], "spares": [L("top")]}
    first = {"slots": ["sub", "body", "top"], "layers": [{"preset": "/a"}, {"preset": "/b"}, {"preset": "/c"}]}
    got = sd.part_slots(result, first)
    assert [(k, lay["kind"] if lay else None, muted) for k, lay, muted, _ in got] == [
        ("sub", "sub", False), ("body", "body", False), ("top", "top", True)]
    got = sd.part_slots({"layers": [dict(L("preset"))], "spares": []}, first)
    assert [(k, lay["kind"] if lay else None, muted) for k, lay, muted, _ in got] == [
        ("sub", None, True), ("body", "preset", False), ("top", None, True)]
    assert [k for k, *_ in sd.part_slots(result, None)] == ["body", "sub", "top"]


def test_an_earlier_match_that_scores_higher_becomes_the_main_layer(world, tmp_path):
    host = world["host"]
    prep = sd.prepare_part(host, world["job"], world["recipe"], world["plan"], world["bass"])
    weak = sd.initial_design(host, prep["target"], True, world["units"])
    previous = {"part": "Bass", "preset": world["hidden_bass"], "overrides": {"Transpose": "-12 semitones"},
                "normalized": {}, "similarity": 90.0}
    result = sd.with_previous(host, prep["target"], weak, previous)
    assert result["similarity"] > weak["similarity"]
    assert result["layers"][0]["kind"] == "preset" and result["history"][-1][0] == "earlier preset as main layer"
    out = str(tmp_path / "serum")
    doc = sd.write_part(host, world["job"], world["bass"], prep, result, out, "final", previous=previous)
    main = [layer for layer in doc["layers"] if layer["kind"] == "preset"][0]
    assert main["name"] == "Bass Main" and doc["preset"] == main["preset"] and main["slot"] == 1
    assert doc["similarity_before_old_metric"] == 90.0
    # a preset layer loaded from the very file it would write gets "_b"
    again = dict(result, layers=[dict(result["layers"][0], choices=dict(result["layers"][0]["choices"],
                                                                       start=main["preset"]))])
    doc2 = sd.write_part(host, world["job"], world["bass"], prep, again, out, "final", previous=previous)
    assert doc2["layers"][0]["preset"].endswith("_1_body_final_b.SerumPreset")


def test_a_level_above_0_db_moves_into_main_vol(world, tmp_path):
    host = world["host"]
    path = str(tmp_path / "layer.SerumPreset")
    layer = sd.new_layer("body")
    sd.save_layer(host, layer, {"name": "Test"}, path)
    doc = {"part": "Test", "layers": [{"name": "Test Body", "kind": "body", "preset": path, "level_db": 4.0,
                                       "muted": False}]}
    sd.fit_levels(host, doc)
    fitted = doc["layers"][0]
    assert fitted["main_vol_db"] == pytest.approx(4.0, abs=0.2)
    assert fitted["main_vol_gain_db"] == pytest.approx(4.0, abs=0.3)
    assert abs(fitted["level_db"]) < 0.3
    host.load_preset(path)
    assert sd.Units(host).value("Main Vol", host.get_raw(["Main Vol"])[0]) == pytest.approx(4.0, abs=0.2)


def test_a_failed_level_fit_leaves_the_preset_and_the_document_as_they_were(world, tmp_path, monkeypatch):
    host = world["host"]
    path = str(tmp_path / "layer.SerumPreset")
    sd.save_layer(host, sd.new_layer("body"), {"name": "Test"}, path)
    before = open(path, "rb").read()
    doc = {"part": "Test", "layers": [{"name": "Test Body", "kind": "body", "preset": path, "level_db": 4.0,
                                       "muted": False}]}

    def full_disk(p, data):
        with open(p + ".tmp", "wb") as f:
            f.write(data[:10])
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(sd, "_write_bytes", full_disk)
    lines = []
    sd.fit_levels(host, doc, log=lines.append)
    assert open(path, "rb").read() == before
    assert doc["layers"][0]["level_db"] == 4.0 and "main_vol_db" not in doc["layers"][0]
    assert lines == ["Test: levels left on the inserts (OSError: [Errno 28] No space left on device)"]


def test_silence_gives_no_level(world):
    prep_target = [{"features": {"power": 1e-3}}]
    with pytest.raises(ValueError, match="could not be measured"):
        sd.part_level(prep_target, [{"power": 0.0}])


def test_the_initial_command_line(world, tmp_path):
    out = subprocess.run([sys.executable, os.path.join(sup.ROOT, "texts", "workers", "serum_design.py"), world["job"],
                          "--initial", "--out", str(tmp_path), "--cache", str(tmp_path / "c")],
                         env=sup.env_for_children(world["home"]), capture_output=True, text=True, check=True)
    rows = json.loads(out.stdout)
    assert [(r["part"], r["stage"]) for r in rows] == [("Bass", "initial"), ("Synth riff", "initial")]
    assert all(0 < r["similarity"] <= 100 for r in rows)


def test_comparison_files_match_the_originals_loudness(world, tmp_path):
    host = world["host"]
    prep = sd.prepare_part(host, world["job"], world["recipe"], world["plan"], world["synth"])
    result = sd.initial_design(host, prep["target"], False, world["units"])
    c = sd.compare_wavs(host, world["job"], world["recipe"], world["plan"], world["synth"], result, str(tmp_path))
    import soundfile
    a, rate = soundfile.read(c["original"])
    b, _ = soundfile.read(c["serum"])
    ab, _ = soundfile.read(c["ab"])
    assert rate == SR and soundfile.info(c["ab"]).subtype == "FLOAT"
    assert len(ab) == len(a) + int(0.75 * SR) + len(b) and c["bars"] == [1, 8]
    assert abs(c["loudness"]["original"] - c["loudness"]["serum"]) < 0.5 and c["loudness"]["unit"] == "LUFS"
    assert max(np.abs(a).max(), np.abs(b).max()) <= 0.98 + 1e-6


def test_part_threads_reach_serum_on_the_main_thread_one_sequence_at_a_time():
    import threading

    class Recorder:
        path = "serum"

        def __init__(self):
            self.calls = []

        def step(self, who, k):
            self.calls.append((who, k, threading.current_thread() is threading.main_thread()))
            return k

    proxy = sd.MainThreadHost(Recorder())
    got = {}

    def part(who):
        for _ in range(5):
            with sd._sequence(proxy):
                got[who] = [proxy.step(who, k) for k in range(3)]
    threads = [threading.Thread(target=part, args=(w,)) for w in ("a", "b", "c")]
    for t in threads:
        t.start()
    proxy.serve(lambda: not any(t.is_alive() for t in threads))
    calls = proxy._host.calls
    assert len(calls) == 45 and all(main for _, _, main in calls) and got == {w: [0, 1, 2] for w in "abc"}
    runs = [calls[i:i + 3] for i in range(0, 45, 3)]
    assert all(len({who for who, _, _ in r}) == 1 and [k for _, k, _ in r] == [0, 1, 2] for r in runs)
    assert proxy.path == "serum"
