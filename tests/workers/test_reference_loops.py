"""Clean loops per section: loop length, the vote over repetitions, as-played sections."""

import numpy as np

import synth_signals as ss

SR = ss.SR


def note(ra, start, length, midi):
    return ra._grid_note(start, start + length, midi, 0.8)


def flat_feat(steps):
    return {"chroma": np.ones((steps, 12)), "level_db": np.zeros(steps), "onset": np.ones(steps)}


def test_vote_keeps_a_played_passing_note_and_moves_a_one_off(ra):
    bars = 8
    notes = []
    for b in range(bars):
        notes += [note(ra, b * 16, 4, 50), note(ra, b * 16 + 4, 4, 53), note(ra, b * 16 + 8, 4, 57)]
        if b % 4 != 3:  # a chromatic passing note (G#3) in 3 of 4 repetitions
            notes.append(note(ra, b * 16 + 12, 4, 56))
        elif b == 3:  # a one-off off-key note (D#3) at the end of bar 4: under the threshold
            notes.append(note(ra, b * 16 + 12, 4, 51))
    sn = ra._step_notes(notes)
    reps = [b * 16 for b in range(bars)]
    loop, agree = ra.consensus_loop(sn, reps, 1, True, flat_feat(bars * 16), ("D", "minor"), None)
    assert [(c["k"], c["midi"]) for c in loop] == [(0, 50), (4, 53), (8, 57), (12, 56)]
    assert agree > 0.8
    off = [note(ra, b * 16, 4, 50) for b in range(bars)]
    off += [note(ra, b * 16 + 8, 4, 51) for b in range(5)]  # voted in 5 of 8: over the threshold, under 75 %
    loop, _ = ra.consensus_loop(ra._step_notes(off), reps, 1, True, flat_feat(bars * 16), ("D", "minor"), None)
    assert [(c["k"], c["midi"]) for c in loop] == [(0, 50), (8, 50)]  # D#3 is not in D minor: moves to D3


def test_loop_length_and_expansion(ra):
    g = ra.Grid(120, 0.0, 16 * 2.0)
    pitches = [38, 38, 45, 45]  # D-D-A-A: a 4-bar loop of one rhythm
    x, _ = ss.note_line([(b * 16 + s, 4, pitches[b % 4]) for b in range(16) for s in (0, 8)], 120,
                        offset=0.0, length=256)
    notes = [note(ra, b * 16 + s, 4, pitches[b % 4]) for b in range(16) for s in (0, 8)]
    feat = ra.step_features(x, SR, g, 30.0, 400.0, 8192)
    L, sims = ra.loop_length(feat, ra._step_notes(notes), [(0, 16)])
    assert L == 4 and sims["4"] > sims["1"]
    secs = [{"start_bar": 1, "bars": 16, "id": "A", "label": "verse"}]
    clean = ra.clean_part(notes, feat, secs, g, ("D", "minor"), None, True, [True] * 16, True)
    assert clean[0]["loop_bars"] == 4 and "as_played" not in clean[0] and clean[0]["repetitions"] == 4
    out = ra.expand_sections(clean)
    assert [n["midi"] for n in out] == [n["midi"] for n in notes]
    assert [n["start_beat"] for n in out] == [n["start_beat"] for n in notes]


def test_a_section_that_does_not_repeat_is_written_as_played(ra):
    g = ra.Grid(120, 0.0, 8 * 2.0)
    pitches = [38, 45, 41, 43, 36, 40, 47, 33]  # every bar its own notes under the same rhythm
    x, _ = ss.note_line([(b * 16 + s, 4, pitches[b]) for b in range(8) for s in (0, 8)], 120,
                        offset=0.0, length=128)
    notes = [note(ra, b * 16 + s, 4, pitches[b]) for b in range(8) for s in (0, 8)]
    feat = ra.step_features(x, SR, g, 30.0, 400.0, 8192)
    secs = [{"start_bar": 1, "bars": 8, "id": "A", "label": "verse"}]
    clean = ra.clean_part(notes, feat, secs, g, None, None, True, [True] * 8, True)
    s = clean[0]
    assert s["as_played"] and s["loop_bars"] == 8 and s["repetitions"] == 1
    assert [n["midi"] for n in s["notes"]] == [m for m in pitches for _ in (0, 8)]
    assert s["repeat"]["notes"] < 0.8


def test_audio_role(ra):
    g = ra.Grid(120, 0.0, 4 * 2.0)
    pad = ss.tone(57, 8.0, SR, "saw") * 0.2
    stabs, _ = ss.note_line([(b * 16 + s, 1, 57) for b in range(4) for s in (0, 4, 8, 12)], 120, offset=0.0,
                            length=64)
    assert ra.audio_role(ra.step_features(pad, SR, g), range(4))["sustained"]
    r = ra.audio_role(ra.step_features(stabs, SR, g), range(4))
    assert not r["sustained"] and r["dip_db"] > 12


def test_the_song_s_tail_bar_does_not_silence_the_loop_s_last_bar(ra):
    # A 4-bar loop played in bars 1-7 of an 8-bar section: the song ends there and
    # bar 8 is only its tail. The cut-off repetition is no vote for a silent 4th bar.
    g = ra.Grid(120, 0.0, 8 * 2.0)
    pitches = [41, 48, 43, 45]
    played = [(b * 16 + s, 2, pitches[b % 4]) for b in range(7) for s in range(0, 16, 2)]
    x, _ = ss.note_line(played, 120, offset=0.0, length=128)
    notes = [note(ra, s, 2, m) for s, _, m in played]
    feat = ra.step_features(x, SR, g, 30.0, 400.0, 8192)
    secs = [{"start_bar": 1, "bars": 8, "id": "B", "label": "chorus"}]
    out = ra.expand_sections(ra.clean_part(notes, feat, secs, g, None, None, True, [True] * 7 + [False], True))
    assert [(n["bar"], n["midi"]) for n in out if n["bar"] <= 7] == [(s // 16 + 1, m) for s, _, m in played]
