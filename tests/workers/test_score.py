import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import scoring_signals as S
import reference_score as rs

BARS = 8


@pytest.fixture(scope="module")
def mix():
    return S.song(BARS)[1]


def _score(orig, rec, recipe=None):
    return rs.score((S.stereo(orig), S.RATE), (S.stereo(rec), S.RATE), recipe or S.recipe(BARS))


@pytest.mark.parametrize("case, change, low, problem", [
    ("identical", lambda x: x, 99.5, None),
    ("40 ms late", lambda x: S.delayed(x, 0.040), 97.0, None),
    ("12 dB quieter", lambda x: x * 10 ** (-12 / 20), 85.0, "LU quieter"),
    ("100 ms late", lambda x: S.delayed(x, 0.100), 80.0, "ms late against the original's grid"),
])
def test_calibration_points(mix, case, change, low, problem):
    r = _score(mix, change(mix))
    assert r["metric_version"] == rs.METRIC_VERSION
    assert low <= r["overall"] <= 100.0, case
    if problem is None:
        assert r["problems"] == [], case
    else:
        assert any(problem in p for p in r["problems"]), (case, r["problems"])
    lag = r["alignment"]["recreation_lag_ms"]
    if case == "40 ms late":
        assert r["alignment"]["corrected"] and abs(lag - 40.0) < 2.0
        assert r["components"]["rhythm"] > 0.97
    if case == "100 ms late":
        assert not r["alignment"]["corrected"] and 80.0 <= lag <= 105.0
        assert r["overall"] < _score(mix, mix)["overall"] - 3


def test_late_recreation_scores_worse_than_aligned_one(mix):
    aligned = _score(mix, S.delayed(mix, 0.040))
    late = _score(mix, S.delayed(mix, 0.100))
    assert late["components"]["timbre"] < aligned["components"]["timbre"]


def test_bars_without_bass_in_either_song_are_left_out():
    parts, _ = S.kit(BARS)
    drums = 0.6 * (parts["snare"] + parts["hh"])
    bass = S.bass(BARS)
    half = int(4 * S.BAR_S * S.RATE)
    bass[half:] = 0.0
    orig = drums + bass
    r = _score(orig, orig.copy())
    assert r["bars"]["bass"][:3] == [1.0, 1.0, 1.0]
    assert all(v is None for v in r["bars"]["bass"][5:])
    assert r["components"]["bass"] == 1.0

    no_bass = drums.copy()
    r = _score(orig, no_bass)
    assert r["bars"]["bass"][:3] == [0.0, 0.0, 0.0]
    assert r["sections"][0]["bass"] < 0.7
    assert any("bass notes differ" in p for p in r["problems"])


def test_wrong_chords_are_reported_per_section():
    stems, orig = S.song(BARS)
    rec = stems["drums"] + stems["bass"] + S.chords(BARS, progression=((61, 65, 68), (63, 66, 70)))
    r = _score(orig, rec)
    assert r["components"]["harmony"] < 0.7
    assert any("chords/melody differ" in p for p in r["problems"])


def test_eq_curve_and_region_problem(mix):
    spectrum = np.fft.rfft(mix)
    freqs = np.fft.rfftfreq(len(mix), 1.0 / S.RATE)
    spectrum[(freqs >= 2000) & (freqs < 5000)] *= 10 ** (8 / 20)
    r = _score(mix, np.fft.irfft(spectrum, len(mix)))
    curve = {round(p["hz"]): p["diff_db"] for p in r["eq_curve"]}
    assert curve[3175] > 5.0 and abs(curve[125]) < 2.5
    assert any(p.startswith("too much 2-5 kHz (upper mids") for p in r["problems"]), r["problems"]


def test_sections_come_from_the_recipe(mix):
    r = _score(mix, mix)
    assert [(s["start_bar"], s["bars"], s["label"]) for s in r["sections"]] == [(1, 4, "Verse"), (5, 4, "Chorus")]
    assert set(r["sections"][0]["onsets"]) == {"kick", "snare", "hat"}
    r = _score(mix, mix, S.recipe(BARS, sections=[]))
    assert [(s["start_bar"], s["bars"]) for s in r["sections"]] == [(1, BARS)]


def test_original_is_read_from_the_grid_offset(mix):
    lead = np.concatenate([0.01 * np.random.default_rng(3).standard_normal(int(0.7 * S.RATE)), mix])
    r = _score(lead, mix, S.recipe(BARS, offset=0.7))
    assert r["alignment"]["original_offset_seconds"] == 0.7
    assert r["overall"] > 99.0


def test_short_recreation_is_refused(mix):
    with pytest.raises(ValueError, match="shorter than one bar"):
        _score(mix, mix[:int(0.5 * S.BAR_S * S.RATE)])


def _ffmpeg_lufs(path):
    out = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", path, "-af", "ebur128", "-f", "null", "-"],
                         capture_output=True, text=True, check=True).stderr
    return float(re.findall(r"I:\s+(-?[\d.]+) LUFS", out)[-1])


@pytest.mark.parametrize("rate", [44100, 48000])
def test_lufs_agrees_with_ffmpeg(tmp_path, rate):
    soundfile = pytest.importorskip("soundfile")
    rng = np.random.default_rng(5)
    stems, mix = S.song(4, rate=rate)
    signals = {
        "song": S.stereo(mix, 0.3),
        "noise": np.stack([0.1 * rng.standard_normal(8 * rate), 0.05 * rng.standard_normal(8 * rate)]),
        "quiet then loud": np.concatenate([np.full((2, 3 * rate), 0.0), S.stereo(mix[:5 * rate])], axis=1),
    }
    for name, x in signals.items():
        path = str(tmp_path / ("%s.wav" % name.replace(" ", "_")))
        soundfile.write(path, x.T, rate, subtype="FLOAT")
        ours = rs.lufs(x, rate)
        assert abs(ours - _ffmpeg_lufs(path)) <= 0.1, name


def test_loudness_helpers():
    assert rs.lufs(np.zeros((2, 44100)), 44100) == -120.0
    assert rs.peak_safe_lufs(-8.0, 0.9) == pytest.approx(-9.0)
    assert rs.peak_safe_lufs(-8.0, -3.0) == -8.0
    assert rs.crest_db(np.zeros(10)) == 0.0
    sine = np.sin(np.linspace(0, 2000 * np.pi, 44100))
    assert rs.crest_db(sine) == pytest.approx(3.01, abs=0.02)


def test_f_measure_matches_one_to_one():
    assert rs.f_measure([0.0, 1.0], [0.0, 1.0]) == 1.0
    assert rs.f_measure([0.0, 1.0], [0.02, 0.03]) == pytest.approx(2 * 0.5 * 0.5 / 1.0)
    assert rs.f_measure([], []) == 1.0 and rs.f_measure([1.0], []) == 0.0


# ---------------------------------------------------------------- sound similarity

def _note(shape, seconds=1.5, midi=57, rate=S.RATE):
    return S.tone(S.midi_hz(midi), seconds, rate, shape, decay=0.8)


def test_same_sound_quieter_and_later_is_alike():
    a = _note("saw")
    b = np.concatenate([np.zeros(int(0.05 * S.RATE)), a * 10 ** (-12 / 20)])
    assert rs.sound_similarity(a, b, S.RATE) >= 98.0
    d = rs.sound_similarity(a, _note("saw", midi=64), S.RATE, detail=True)
    assert d["pitch_diff_semitones"] == pytest.approx(7.0, abs=0.3)
    assert d["similarity"] > 75.0


def test_sine_and_saw_are_different_patches():
    sim = rs.sound_similarity(_note("sine"), _note("saw"), S.RATE, detail=True)
    assert 5.0 <= sim["similarity"] <= 35.0, sim
    assert set(sim["components"]) == {"spectrum", "movement", "envelope", "harmonics"}
    assert rs.sound_similarity(_note("saw"), _note("square"), S.RATE) > sim["similarity"]


def test_silence_similarity():
    silent = np.zeros(S.RATE)
    assert rs.sound_similarity(silent, silent, S.RATE) == 100.0
    assert rs.sound_similarity(silent, _note("saw"), S.RATE) == 0.0
    f = rs.sound_features(silent, S.RATE)
    assert f["silent"] and f["version"] == rs.SOUND_FEATURES_VERSION


def test_sound_features_modes():
    note = rs.sound_features(_note("saw"), S.RATE)
    assert note["mode"] == "note" and len(note["harmonics"]) == rs.SOUND_HARMONICS
    assert note["f0_midi"] == pytest.approx(57, abs=0.3)
    texture = rs.sound_features(S.chords(4), S.RATE)
    assert texture["mode"] == "texture" and len(texture["envelope"]) == 6
    noise = rs.sound_features(np.random.default_rng(1).standard_normal(S.RATE), S.RATE)
    assert noise["harmonics"] is None


def test_note_and_section_similarity():
    pairs = [(_note("saw", 0.5), _note("saw", 0.5)), (_note("saw", 1.0), _note("sine", 1.0))]
    both = rs.note_similarity(pairs, S.RATE)
    same = rs.note_similarity(pairs[:1], S.RATE)
    other = rs.note_similarity(pairs[1:], S.RATE)
    assert other < both < same
    assert both == pytest.approx((same * 0.5 + other * 1.0) / 1.5, abs=0.1)
    cut = rs.cut_note(np.arange(10.0), 2, 1.0, 2.0, tail=0.5)
    assert list(cut) == [2.0, 3.0, 4.0]

    pad = S.chords(BARS)
    quiet_second_half = pad.copy()
    quiet_second_half[int(4 * S.BAR_S * S.RATE):] = 0.0
    sections = [{"start_bar": 1, "bars": 4, "label": "A"}, {"start_bar": 5, "bars": 4, "label": "B",
                                                             "song_start_bar": 33}]
    rows, mean = rs.section_similarity(pad, quiet_second_half, S.RATE, S.BAR_S, sections)
    assert [r["start_bar"] for r in rows] == [1]
    assert mean == rows[0]["similarity"] and mean > 95
    rows, _ = rs.section_similarity(pad, pad, S.RATE, S.BAR_S, sections)
    assert [r["start_bar"] for r in rows] == [1, 33]

    other_second_half = pad.copy()
    half = int(4 * S.BAR_S * S.RATE)
    other_second_half[half:] = S.kit(BARS)[1][half:len(pad)]
    per_bar = [1.0] * 4 + [3.0] * 4
    rows, mean = rs.section_similarity(pad, other_second_half, S.RATE, S.BAR_S, sections, weights=per_bar)
    a, b = (r["similarity"] for r in rows)
    assert b < a - 20 and mean == pytest.approx((4 * a + 12 * b) / 16, abs=0.06)


# ---------------------------------------------------------------- command

def _cli(*args):
    script = os.path.join(os.environ.get("PLIVETFL_SOURCE", "."), "texts", "workers", "reference_score.py")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, script] + list(args), capture_output=True, text=True, env=env)


def test_command_line(tmp_path, mix):
    soundfile = pytest.importorskip("soundfile")
    bad = _cli("one.wav")
    assert bad.returncode == 2 and bad.stdout.strip() == rs.USAGE
    soundfile.write(str(tmp_path / "o.wav"), S.stereo(mix).T, S.RATE)
    soundfile.write(str(tmp_path / "r.wav"), S.stereo(mix).T, S.RATE)
    (tmp_path / "recipe.json").write_text(json.dumps(S.recipe(BARS)))
    ok = _cli(str(tmp_path / "o.wav"), str(tmp_path / "r.wav"), str(tmp_path / "recipe.json"))
    assert ok.returncode == 0, ok.stderr
    result = json.loads(ok.stdout)
    assert "bars" not in result and result["overall"] > 99 and ok.stdout.startswith('{\n "')


def test_coarse_lag_finds_the_near_lag_on_a_song_that_repeats_every_two_beats(mix):
    # The kit repeats within the search window: a lag that falls between two
    # envelope frames must not lose to the frame-exact lag a repeat away.
    x = mix.mean(axis=1) if mix.ndim > 1 else mix
    frame_ms = 1000.0 * rs._ENV_HOP / S.RATE
    wrong = []
    for ms in range(-40, 44, 3):
        rec = S.delayed(x, ms / 1000.0)
        found = 1000.0 * rs.coarse_lag(x, rec, S.RATE, 2.0)
        if abs(found - ms) > frame_ms:
            wrong.append((ms, round(found, 1)))
    assert wrong == []
