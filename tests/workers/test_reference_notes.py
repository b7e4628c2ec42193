"""Pitch detection, notes on the grid, the clean-up against the stem and onset notes."""

import mir_eval
import numpy as np
import pytest

import synth_signals as ss

SR = ss.SR


def hz(m):
    return 440.0 * 2 ** ((m - 69) / 12.0)


def note(ra, start, length, midi, velocity=0.8):
    return ra._grid_note(start, start + length, midi, velocity)


def note_scores(ra, grid, notes, truth):
    est = np.array([[grid.time_of(n["start_beat"] * 4), grid.time_of((n["start_beat"] + n["length_beats"]) * 4)]
                    for n in notes])
    ref = np.array([[a, b] for a, b, _ in truth])
    p, r, f, _ = mir_eval.transcription.precision_recall_f1_overlap(
        ref, np.array([hz(m) for *_, m in truth]), est, np.array([hz(n["midi"]) for n in notes]),
        offset_ratio=None)
    return p, r, f


@pytest.mark.parametrize("midi", [28, 36, 45, 55])
def test_yin_finds_bass_pitches(ra, midi):
    y, rate = ra._decimate(ss.tone(midi, 0.5, 44100), 44100)
    assert rate == 11025
    f = ra._yin(y[1000:1000 + int(0.12 * rate)], rate, 27, 330)
    assert abs(12 * np.log2(f / hz(midi))) < 0.1
    assert ra._yin(np.zeros(2000), rate, 27, 330) is None


def test_decimate_low_and_bad_rates(ra):
    y, rate = ra._decimate(np.ones(8000), 8000)  # a factor of 0 would have lost every sample
    assert rate == pytest.approx(11025, rel=0.01) and len(y) == pytest.approx(11025, rel=0.01)
    f = ra._yin(ra._decimate(ss.tone(40, 0.4, 8000), 8000)[0][500:2000], 11025, 27, 330)
    assert abs(12 * np.log2(f / hz(40))) < 0.1
    for bad in (0, 500, float("nan")):
        with pytest.raises(ValueError, match="sample rate"):
            ra._decimate(np.ones(100), bad)
    g = ra.Grid(120, 0.0, 2.0)
    assert ra.bass_steps(ss.tone(40, 2.0, 8000), 8000, g)[4] == 40


def test_bass_steps_and_steps_to_notes(ra):
    notes = [(0, 4, 36), (4, 4, 43), (8, 8, 41)]
    x, _ = ss.note_line(notes, 120, offset=0.0)
    g = ra.Grid(120, 0.0, 2.0)
    steps = ra.bass_steps(x, SR, g)
    assert steps[1] == 36 and steps[5] == 43 and steps[12] == 41
    out = ra.steps_to_notes([36, 36, None, 43, 43, 43])
    assert [(n["step"], n["length_beats"], n["name"]) for n in out] == [(1, 0.5, "C2"), (4, 0.75, "G2")]


def test_bass_pitch_check_takes_the_stems_pitch(ra):
    x, _ = ss.note_line([(0, 8, 36), (8, 8, 38)], 120, offset=0.0, kind="sine")
    g = ra.Grid(120, 0.0, 2.0)
    notes = [note(ra, 0, 8, 55), note(ra, 8, 8, 38)]  # a harmonic: +19 semitones
    out, stats = ra.check_bass_pitch(notes, x, SR, g)
    assert out[0]["midi"] == 36 and out[0]["transcribed_midi"] == 55 and out[0]["pitch_checked"]
    assert stats["other"] == 1 and stats["confirmed"] == 2
    silent = [note(ra, 0, 4, 36)]
    assert ra.check_bass_pitch(silent, np.concatenate([np.zeros(SR), x]), SR, g)[1]["silent"] == 1


def test_quantize_notes(ra):
    g = ra.Grid(120, 0.0, 4.0)
    raw = [{"start": 0.01, "end": 0.03, "midi": 40, "velocity": None},  # ends before it starts
           {"start": -0.2, "end": 0.4, "midi": 45, "velocity": 0.5}]
    out = ra.quantize_notes(raw, g)
    # sorted by start, louder first: the note without a velocity counts as 0.8
    assert [(n["start_beat"], n["length_beats"], n["velocity"]) for n in out] == [(0.0, 0.25, 0.8), (0.0, 0.75, 0.5)]
    # two touching C2 notes of a mono bass join unless the second has its own attack
    x, _ = ss.note_line([(0, 8, 36)], 120, offset=0.0)
    touching = [{"start": 0.0, "end": 0.5, "midi": 36, "velocity": 0.8},
                {"start": 0.5, "end": 1.0, "midi": 36, "velocity": 0.8}]
    one = ra.quantize_notes(touching, g, mono=True, attacks=[0.0], audio=(x, SR))
    assert [(n["start_beat"], n["length_beats"]) for n in one] == [(0.0, 2.0)]
    two = ra.quantize_notes(touching, g, mono=True, attacks=[0.0, 0.5], audio=(x, SR))
    assert len(two) == 2
    dip, _ = ss.note_line([(0, 4, 36), (4, 4, 36)], 120, offset=0.0)  # the stem dips before the second
    assert len(ra.quantize_notes(touching, g, mono=True, attacks=[0.0], audio=(dip, SR))) == 2


def test_triplet_section_snaps_to_triplets(ra):
    g = ra.Grid(120, 0.0, 8.0)
    att = [g.time_of(b * 16 + k * 2 / 3.0) for b in range(2) for k in range(24)]
    raw = [{"start": g.time_of(16 + 4 / 3.0) + 0.004, "end": g.time_of(16 + 4), "midi": 50, "velocity": 0.8}]
    out = ra.quantize_notes(raw, g, attacks=att)
    assert out[0]["step"] == pytest.approx(1 + 4 / 3.0, abs=1e-3) and out[0]["bar"] == 2


def test_drop_attack_is_absorbed(ra):
    notes = [note(ra, 0, 1, 35), note(ra, 1, 8, 34)]  # B1 for a quarter beat, then a held A#1
    out, n = ra.absorb_drop_attacks(notes)
    assert n == 1 and len(out) == 1
    assert out[0]["midi"] == 34 and out[0]["start_beat"] == 0 and out[0]["length_beats"] == 2.25
    assert out[0]["absorbed_attack"] == [35]
    far = [note(ra, 0, 1, 35), note(ra, 4, 8, 34)]
    assert ra.absorb_drop_attacks(far)[1] == 0


@pytest.mark.parametrize("off_ms,on_grid", [(5, True), (40, False)])
def test_place_step(ra, off_ms, on_grid):
    g = ra.Grid(120, 0.0, 4.0)
    s = ra._place_step(g, g.time_of(5) + off_ms / 1000.0)
    assert (s == 5.0) == on_grid
    if not on_grid:
        assert s == pytest.approx(5.32, abs=0.01)


def test_stem_attacks_and_dips(ra):
    x, truth = ss.note_line([(k * 4, 4, 36) for k in range(8)], 120, offset=0.1)
    t, s, r = ra.stem_attacks(x, SR, *ra.BASS_ATTACK_BAND)
    real = ra.real_attacks((t, s, r))
    assert mir_eval.onset.f_measure(np.array([a for a, _, _ in truth]), real, 0.03)[0] >= 0.95
    # a repeated root without flux but with a 9 dB dip between the notes stays two notes
    sr = SR
    tt = np.arange(int(1.2 * sr)) / sr
    y = np.sin(2 * np.pi * hz(36) * tt)
    env = np.ones(len(tt))
    dip = (tt > 0.58) & (tt < 0.62)
    env[dip] = 10 ** (-12 / 20.0)
    y *= env
    t2, s2, r2 = ra.dip_attacks(y, sr, (np.array([0.0]), np.array([1.0]), np.array([20.0])))
    assert len(t2) == 2 and abs(t2[1] - 0.62) < 0.02 and s2[1] == 0
    assert ra._retriggered(y, sr, 0.6, 36)
    assert not ra._retriggered(np.sin(2 * np.pi * hz(36) * tt), sr, 0.6, 36)


def test_clean_up_against_the_stem(ra):
    g = ra.Grid(120, 0.0, 8.0)
    # the stem holds D2 where the transcriber heard F2 (mono): the note takes the stem's pitch
    x, _ = ss.note_line([(0, 8, 38), (8, 8, 43)], 120, offset=0.0, length=32, kind="sine")
    track = ra.f0_track(x, SR, 30, 400)
    att = ra.stem_attacks(x, SR, *ra.BASS_ATTACK_BAND)
    stats = {}
    out = ra.clean_against_stem([note(ra, 0, 8, 41), note(ra, 8, 8, 43)], x, SR, g, att, track, True,
                                ra.BASS_F0_RANGE, 0.0, None, stats)
    assert [n["midi"] for n in out] == [38, 43] and out[0]["transcribed_midi"] == 41
    assert stats["repitched"] == 1
    # polyphonic without salience the wrong note goes
    noisy = x + 1e-3 * np.random.default_rng(0).standard_normal(len(x))
    out = ra.clean_against_stem([note(ra, 0, 8, 57)], noisy, SR, g, att, None, False, None, 0.0, None, {})
    assert out == []


def test_ducked_note_starts_a_16th_later(ra):
    g = ra.Grid(120, 0.0, 4.0)
    tt = np.arange(int(2.0 * SR)) / SR
    y = 0.3 * np.sin(2 * np.pi * hz(57) * tt)
    y[(tt >= 0.5) & (tt < 0.625)] *= 10 ** (-14 / 20.0)  # a sidechain duck over the note's first 16th
    att = (np.array([0.5]), np.array([1.0]), np.array([10.0]))
    stats = {}
    out = ra.clean_against_stem([note(ra, 4, 4, 57)], y, SR, g, att, None, False, None, 0.0, None, stats)
    assert stats["ducked"] == 1 and out[0]["start_beat"] == 1.25 and out[0]["length_beats"] == 0.75


def test_missed_pad_becomes_a_held_note(ra):
    g = ra.Grid(120, 0.0, 4.0)
    x, _ = ss.note_line([(0, 4, 45), (4, 12, 52)], 120, offset=0.0, kind="sine", length=16)
    track = ra.f0_track(x, SR, 80, 1500)
    stats = {}
    out = ra.clean_against_stem([note(ra, 0, 4, 45)], x, SR, g, ra.stem_attacks(x, SR, *ra.MELODIC_ATTACK_BAND),
                                track, False, None, 0.0, None, stats)
    held = [n for n in out if n.get("added")]
    assert len(held) == 1 and held[0]["midi"] == 52 and held[0]["length_beats"] >= 2
    assert stats["held_added"] + stats["added"] >= 1


def test_pumped_bass_becomes_one_note_per_onset(ra):
    g = ra.Grid(120, 0.0, 4.0)
    pitches = [36, 36, 43, 41] * 4
    x, truth = ss.note_line([(k, 1, m) for k, m in enumerate(pitches)], 120, offset=0.0, kind="sine")
    track = ra.f0_track(x, SR, 30, 400)
    raw = [{"start": 0.0, "end": 2.0, "midi": 36, "velocity": 0.9}]
    stats = {}
    out = ra.onset_bass_notes(raw, x, SR, g, track, 0.0, stats=stats)
    assert [n["midi"] for n in out] == pitches
    assert [n["start_beat"] for n in out] == [k / 4.0 for k in range(16)]
    assert stats["split"] + stats["added"] == 15


def test_melodic_notes_snap_to_close_onsets_only(ra):
    g = ra.Grid(120, 0.0, 4.0)
    x, _ = ss.note_line([(4, 4, 69), (12, 4, 72)], 120, offset=0.0, length=20)
    raw = [{"start": 0.52, "end": 1.0, "midi": 69}, {"start": 1.54, "end": 2.0, "midi": 72}]
    stats = {}
    out = ra.onset_melodic_notes(raw, x, SR, g, stats)
    assert out[0]["start_beat"] == 1.0 and stats["moved"] == 1
    assert out[1]["start_beat"] == pytest.approx(3.08, abs=0.01)


def test_saw_an_octave_up_is_moved_up(ra):
    x = ss.tone(45, 0.3, SR)
    assert ra.harmonic_octave(x, SR, 0.0, 0.3, 33, (23, 64)) == 45
    assert ra.harmonic_octave(x, SR, 0.0, 0.3, 45, (23, 64)) == 45


def test_onset_first_on_a_clean_stem(ra):
    g = ra.Grid(120, 0.0, 4.0)
    pitches = [40, 43, 45, 47, 45, 43, 40, 38]
    x, truth = ss.note_line([(2 * k + 4, 2, m) for k, m in enumerate(pitches)], 120, offset=0.0, kind="sine")
    track = ra.f0_track(x, SR, 30, 400)
    raw = [{"start": 0.5, "end": 1.5, "midi": 40, "velocity": 0.7}]
    first = ra.onset_first_notes(raw, x, SR, g, True, track, 0.0, (23, 64), bass=True)
    assert [n["midi"] for n in first] == pitches
    cleaned = ra.quantize_notes(raw, g, mono=True)
    choice = ra.onset_first_choice(first, cleaned, x, SR, g, bass=True)
    assert choice["onset_first"] and choice["f_first"] > choice["f_cleaned"]


def test_descriptors(ra):
    notes = [note(ra, 0, 2, 50), note(ra, 0, 2, 53), note(ra, 4, 4, 57)]
    assert ra.bar_lines(notes, 1)[0].split()[:6] == ["D3", "-", ".", ".", "A3", "-"]
    assert ra.loop_lines(notes, 1)[0].split()[0] == "D3/F3"
    assert ra.melodic_role(notes)["role"] == "stab"
    assert ra.melodic_role([note(ra, 0, 16, 50)])["role"] == "pad"
    assert [ra.name_role(n) for n in ("Warm Pad", "Piano chords", "lead arp", "Pluck", "xyz")] == \
        ["pad", "stab", "arp", "riff", None]
    fig = ra.main_figure([note(ra, b * 16 + k, 2, 50 + k) for b in range(4) for k in (0, 4, 8)], 4)
    assert fig["repeats"] == 4 and fig["figure"].split()[0] == "D" and fig["at_bars"] == [1, 2, 3, 4]
    assert ra.register(notes) == {"lowest": "D3", "highest": "A3", "median": "F3", "median_midi": 53}


def test_bass_and_lead_notes_in_a_song(ra):
    bpm = 120
    mix, parts, truth, bt = ss.drum_loop(bpm, 8)
    bass_notes = [(b * 16 + s, l, m) for b in range(8) for s, l, m in ((0, 3, 36), (4, 2, 36), (8, 3, 43), (12, 4, 41))]
    lead_notes = [(b * 16 + s, l, m) for b in range(8)
                  for s, l, m in ((0, 2, 72), (2, 2, 74), (4, 4, 76), (8, 2, 79), (12, 4, 77))]
    bass, btruth = ss.note_line(bass_notes, bpm, offset=bt[0], length=128)
    lead, ltruth = ss.note_line(lead_notes, bpm, offset=bt[0], length=128, gain=0.2)
    n = max(len(mix), len(bass), len(lead))
    stems = {k: np.pad(v, (0, n - len(v))) for k, v in (("drums", mix), ("bass", bass), ("other", lead))}
    rng = np.random.default_rng(0)

    def jitter(notes):
        return [dict(x, start=x["start"] + rng.normal(0, 0.015), end=x["end"] + rng.normal(0, 0.02)) for x in notes]
    tr = {"bass": jitter(ss.notes_to_seconds(bass_notes, bpm, bt[0])),
          "other": jitter(ss.notes_to_seconds(lead_notes, bpm, bt[0]))}
    r = ra.analyse(stems, SR, drum_parts=parts, transcriptions=tr)
    g = ra.Grid(r["grid"]["bpm"], r["grid"]["offset_seconds"], 100)
    assert note_scores(ra, g, r["bass"]["notes"], btruth)[2] >= 0.9
    assert note_scores(ra, g, r["melodic"]["other"]["notes"], ltruth)[2] >= 0.9
    assert r["bass"]["bars"][0].split()[:5] == ["C2", "-", "-", ".", "C2"]
    assert r["key"]["name"] == "C major" and r["chords"][0] == "C"
    # without transcriptions the bass comes from pitch tracking per 16th
    r2 = ra.analyse({"bass": stems["bass"]}, SR, bpm=bpm)
    assert r2["bass"]["source"] == ra.BASS_SOURCE_YIN
    g2 = ra.Grid(r2["grid"]["bpm"], r2["grid"]["offset_seconds"], 100)
    assert note_scores(ra, g2, r2["bass"]["notes"], btruth)[2] >= 0.9


@pytest.mark.parametrize("offset", [0.0, 0.25])
def test_stem_onsets_include_a_note_on_the_first_sample(ra, offset):
    """The onset threshold's running median must not count the first frame over and over."""
    x, truth = ss.note_line([(0, 6, 45), (8, 6, 48), (16, 6, 43), (24, 6, 45)], 120, offset=offset)
    times, _ = ra.stem_onsets(x, SR)
    assert len(times) == len(truth)
    assert np.abs(times - [t0 for t0, _, _ in truth]).max() < 0.015
