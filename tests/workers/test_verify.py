import json
import os

import numpy as np
import pytest

import scoring_signals as S
import part_verify as pv

BARS = 4
LEAD = 0.5
SECTIONS = [{"start_bar": 1, "bars": 2, "label": "Verse"}, {"start_bar": 3, "bars": 2, "label": "Chorus"}]


def _write(path, x):
    import soundfile
    os.makedirs(os.path.dirname(path), exist_ok=True)
    soundfile.write(path, np.asarray(x, np.float64), S.RATE, subtype="FLOAT")


def _read(path):
    import soundfile
    data, rate = soundfile.read(path, dtype="float64", always_2d=True)
    return data, rate


def _part(name, kind, stem, windows, **extra):
    row = {"index": extra.pop("index", 0), "name": name, "kind": kind, "part_name": extra.pop("part_name", name),
           "stem": stem, "role": extra.pop("role", None), "poly": False, "shared": 1, "clean": False,
           "part": name, "windows": windows}
    row.update(extra)
    return row


def _job(tmp_path, late=0.020, bass_transpose=0, unrecorded=(), shared_other=False):
    """A job folder with the original's parts and FL recordings late by `late` seconds."""
    pytest.importorskip("soundfile")
    job = str(tmp_path)
    (tmp_path / "recipe.json").write_text(json.dumps(S.recipe(BARS, offset=LEAD, sections=SECTIONS)))
    drums, _ = S.kit(BARS, lead=LEAD)
    originals = {"drums/kick.wav": drums["kick"], "drums/snare.wav": drums["snare"], "drums/hh.wav": drums["hh"],
                 "stems/bass.wav": S.bass(BARS, lead=LEAD, shape="clean_saw"), "stems/other.wav": S.chords(BARS, lead=LEAD)}
    for rel, x in originals.items():
        _write(os.path.join(job, rel), x)
    rec_drums, _ = S.kit(BARS, lead=late)
    recordings = {"kick": rec_drums["kick"], "snare": rec_drums["snare"], "hh": rec_drums["hh"],
                  "bass": S.bass(BARS, lead=late, transpose=bass_transpose, shape="clean_saw"),
                  "pad": S.chords(BARS, lead=late)}
    parts = []
    for i, (name, kind, stem) in enumerate([("kick", "drum", "drums"), ("snare", "drum", "drums"),
                                            ("hh", "drum", "drums"), ("bass", "synth", "bass"),
                                            ("pad", "synth", "other")]):
        windows = []
        for s in SECTIONS:
            render = "verify/rec/%s-%d.wav" % (name, s["start_bar"])
            if (name, s["start_bar"]) not in unrecorded:
                rec = recordings[name][int((s["start_bar"] - 1) * S.BAR_S * S.RATE):]
                _write(os.path.join(job, render), rec)
            windows.append(dict(s, id=s["label"].lower(), weight=2, render=render,
                                song_start_s=(s["start_bar"] - 1) * S.BAR_S, recorded_seconds=s["bars"] * S.BAR_S))
        extra = {"role": "pad", "poly": True} if name == "pad" else {}
        if name == "pad" and shared_other:
            extra["shared"] = 2
        parts.append(_part(name, kind, stem, windows, index=i, **extra))
    manifest = {"format": "plivetfl.verify", "bpm": S.BPM, "mode": "normal", "sync": None, "parts": parts}
    return manifest, job


def _by_name(result):
    return {p["name"]: p for p in result["parts"]}


def test_recordings_late_everywhere_are_taken_as_the_alignment(tmp_path):
    manifest, job = _job(tmp_path)
    stages = []
    result = pv.run(manifest, job, _read, status=lambda stage, progress: stages.append((stage, progress)))
    assert result["format"] == "plivetfl.verify.result" and result["version"] == pv.VERSION
    assert any(n.startswith("every part was about 20 ms late") for n in result["notes"]), result["notes"]
    parts = _by_name(result)
    for name in ("kick", "snare", "hh"):
        for w in parts[name]["windows"]:
            assert w["checks"]["timing"] == "pass", (name, w["onsets"])
            assert abs(w["onsets"]["offset_ms"]) < 3.0, (name, w["onsets"])
        assert parts[name]["verdict"] == "ok", result["lines"]
    for w in parts["bass"]["windows"]:
        assert w["checks"]["timing"] == "pass", w["onsets"]
    assert parts["bass"]["verdict"] == "ok", result["lines"]
    assert result["lines"][-1].startswith("ok: kick, snare, hh")
    assert stages[0] == ("lining the recordings up with the original song", 0.05)
    assert stages[-1] == ("judging each part", 0.97) and ("checking bass", pytest.approx(0.61)) in stages
    assert len(result["table"]) == 1 + 5 * len(SECTIONS)


@pytest.mark.parametrize("shape", ["clean_saw", "saw", "sine", "square"])
@pytest.mark.parametrize("lead", [0.0, 0.020])
def test_tonal_hits_are_the_note_starts(shape, lead):
    # notes a half bar long with 20 ms between them: a steady tone's ripple is no hit, and a note
    # right after another is heard at its own start, also when the cut begins on a note
    n = int(2 * S.BAR_S * S.RATE)
    x = S.bass(4, lead=lead, shape=shape)[:n]
    times = [t for t, _ in pv.tonal_hits(x, S.RATE, pv.TONAL_BANDS["bass"], pv.F0_RANGES["bass"])]
    assert times == pytest.approx([lead + k * S.BAR_S / 2 for k in range(4)], abs=0.008)


def test_tonal_hits_find_legato_notes_by_their_pitch():
    t = np.arange(int(2 * S.BAR_S * S.RATE)) / S.RATE
    line = np.array([45, 48, 43, 50])[(t // (S.BAR_S / 2)).astype(int)]
    phase = np.cumsum(S.midi_hz(line)) / S.RATE
    x = (0.35 * np.sin(2 * np.pi * phase) + 0.1 * np.sin(4 * np.pi * phase)) * np.minimum(1.0, t / 0.005)
    times = [h[0] for h in pv.tonal_hits(x, S.RATE, pv.TONAL_BANDS["bass"], pv.F0_RANGES["bass"])]
    assert times == pytest.approx([k * S.BAR_S / 2 for k in range(4)], abs=0.03)


def test_legato_notes_are_timed_alike_however_the_cut_falls():
    # a saw bass a fifth up and down every half bar with nothing between its notes: the level's
    # ripple puts onset peaks tens of ms off the note starts, differently for each cut, and the
    # f0 reads a third pitch while its window holds both notes; two cuts of one recording must
    # still give the same note starts
    bar = 240 / 124.0
    t = np.arange(int((2 * bar + 0.5) * S.RATE)) / S.RATE
    f = S.midi_hz(np.where(np.floor((t - 0.3) / (bar / 2)).astype(int) % 2 == 0, 38, 45))
    phase = np.cumsum(f) / S.RATE
    x = 0.06 * sum(np.where(h * f < 5000, np.sin(2 * np.pi * h * phase) / h, 0.0) for h in range(1, 70))
    n = int(round(2 * bar * S.RATE))
    starts = []
    for shift_ms in (0, 2, 5, 7, 10):
        at = int(round((0.3 + shift_ms / 1000.0) * S.RATE))
        hits = pv.tonal_hits(x[at:at + n], S.RATE, pv.TONAL_BANDS["bass"], pv.F0_RANGES["bass"])
        starts.append([h[0] + shift_ms / 1000.0 for h in hits][1:])
    for got in starts:
        assert got == pytest.approx([k * bar / 2 for k in (1, 2, 3)], abs=0.03), starts
    spread = np.ptp(np.array(starts), axis=0)
    assert spread.max() <= 0.012, starts


def test_pad_onsets_are_not_judged(tmp_path):
    manifest, job = _job(tmp_path, late=0.0)
    pad = _by_name(pv.run(manifest, job, _read))["pad"]
    for w in pad["windows"]:
        assert w["onsets"]["judged"] is False and w["checks"]["timing"] is None
        assert w["checks"]["sound"] == "pass" and w["pitch"]["method"] == "chroma"


@pytest.mark.parametrize("late, progression, status", [
    (0.0, S.CHORDS, "pass"),
    # the chord after the window is heard just before its end: its short span must not read as a wrong chord
    (0.020, S.CHORDS, "pass"),
    (0.020, ((61, 65, 68), (63, 66, 70)), "fail"),
])
def test_chord_pitch_on_a_late_recording(late, progression, status):
    info = {"kind": "synth", "stem": "other", "role": "pad", "poly": True, "shared": 1}
    n = int(4 * S.BAR_S * S.RATE)
    window = pv.window_check(S.chords(6)[:n], S.chords(6, lead=late, progression=progression)[:n],
                             S.RATE, S.BAR_S, 1, info)
    assert pv.judge(window, info, 0.0)["pitch"] == status, window["pitch"]
    if status == "pass":
        assert window["pitch"]["agree"] == 1.0 and window["pitch"]["wrong_bars"] == {}


def test_bass_an_octave_low_fails_pitch(tmp_path):
    manifest, job = _job(tmp_path, late=0.0, bass_transpose=-12)
    result = pv.run(manifest, job, _read)
    bass = _by_name(result)["bass"]
    assert bass["status"] == "fail" and bass["verdict"] == "off"
    assert all(w["checks"]["pitch"] == "fail" and w["pitch"]["octaves"] == -1 for w in bass["windows"])
    texts = [f["text"] for f in bass["findings"]]
    assert "bass 1 octave low in Verse" in texts
    assert "bass" in result["off"] and result["lines"][0].startswith("bass: off (")


def test_shared_stem_is_not_judged_on_recall_or_level():
    info = {"kind": "synth", "stem": "other", "shared": 2}
    window = {"start_bar": 1, "bars": 2, "silent": None, "sound": 80.0, "rel_db": 9.0,
              "onsets": {"judged": True, "tol_ms": 30.0, "offset_ms": 2.0, "spread_ms": 1.0, "original": 10,
                         "precision": 0.9, "recall": 0.2}}
    checks = pv.judge(window, info, 9.0)
    assert checks["hits"] == "pass" and checks["level"] is None
    checks = pv.judge(dict(window), dict(info, shared=1), 9.0)
    assert checks["hits"] == "fail" and checks["level"] == "fail"


@pytest.mark.parametrize("offset, spread, clean, recall, timing, hits", [
    (9.0, 2.0, False, 0.9, "pass", "pass"),
    (12.0, 2.0, False, 0.7, "warn", "warn"),
    (16.0, 2.0, False, 0.5, "fail", "fail"),
    (2.0, 20.0, False, 0.9, "warn", "pass"),
    (2.0, 2.0, True, 0.9, "pass", "fail"),
])
def test_drum_judging_thresholds(offset, spread, clean, recall, timing, hits):
    window = {"start_bar": 1, "bars": 2, "silent": None,
              "onsets": {"judged": True, "tol_ms": 15.0, "offset_ms": offset, "spread_ms": spread, "original": 10,
                         "precision": 1.0, "recall": recall}}
    checks = pv.judge(window, {"kind": "drum", "clean": clean}, 0.0)
    assert (checks["timing"], checks["hits"]) == (timing, hits)


def test_unrecorded_window_is_listed_and_does_not_count(tmp_path):
    manifest, job = _job(tmp_path, late=0.0, unrecorded={("snare", 3)})
    snare = _by_name(pv.run(manifest, job, _read))["snare"]
    missing = [w for w in snare["windows"] if w.get("note")]
    assert len(missing) == 1 and missing[0]["note"] == "not recorded" and missing[0]["silent"] is None
    assert snare["verdict"] == "ok"


def test_missing_source_and_silent_recording(tmp_path):
    manifest, job = _job(tmp_path, late=0.0)
    os.remove(os.path.join(job, "stems", "other.wav"))
    silent = os.path.join(job, manifest["parts"][0]["windows"][0]["render"])
    _write(silent, np.zeros(int(3 * S.BAR_S * S.RATE)))
    result = pv.run(manifest, job, _read)
    parts = _by_name(result)
    assert parts["pad"]["note"] == "the original's stem for this part is missing"
    assert parts["pad"]["verdict"] == "not judged" and parts["pad"]["status"] is None
    kick = parts["kick"]
    assert kick["windows"][0]["silent"] == "recording" and kick["status"] == "fail"
    assert kick["findings"][0]["text"] == "kick is silent in FL in Verse (the original plays)"
    assert kick["worst_bars"] == [1, 2]


def test_sync_recording_places_the_windows(tmp_path):
    manifest, job = _job(tmp_path, late=0.0)
    _, mix = S.song(BARS, lead=LEAD)
    _write(os.path.join(job, "mix.wav"), mix)
    _, rec_mix = S.song(BARS, lead=0.030)
    _write(os.path.join(job, "verify", "rec", "sync-1.wav"), rec_mix)
    manifest["sync"] = {"id": "verse", "label": "Verse", "start_bar": 1, "bars": 2, "weight": 2,
                        "render": "verify/rec/sync-1.wav", "song_start_s": 0.0, "recorded_seconds": 4.0}
    result = pv.run(manifest, job, _read)
    assert result["sync"]["applied"] and result["sync"]["lag_ms"] == pytest.approx(30.0, abs=1.0)
    assert result["sync"]["corr"] > 0.9


def test_small_helpers():
    assert pv.bars_text([12, 13, 14, 44]) == "12-14, 44"
    assert pv.bars_text([]) == ""
    rng = np.random.default_rng(0)
    x = rng.standard_normal(S.RATE)
    lag, corr = pv.xcorr_lag(x, S.delayed(x, 0.1), S.RATE)
    assert lag == pytest.approx(0.1, abs=1e-4) and corr > 0.85
