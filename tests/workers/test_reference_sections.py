"""Sections of a generated song: boundaries, repeated ids and labels."""

import mir_eval
import numpy as np

import synth_signals as ss

SR = ss.SR
BPM = 150
BAR_S = 240.0 / BPM
VERSE = [(9, 1), (5, 0), (0, 0), (7, 0)]
CHORUS = [(5, 0), (7, 0), (4, 1), (9, 1)]
PLAN = [("intro", 8, False, False, False, VERSE), ("verse", 16, True, True, False, VERSE),
        ("chorus", 16, True, True, True, CHORUS), ("outro", 8, False, False, False, VERSE)]


def chord_bar(root, minor, gain=0.08):
    tones = (0, 3, 7) if minor else (0, 4, 7)
    return gain * sum(ss.tone(60 + root + t, BAR_S, SR, "saw") for t in tones)


def make_song():
    """intro (keys), verse (drums, bass), chorus (everything, louder), outro (keys)."""
    stems = {"drums": [], "bass": [], "other": []}
    n_bar = int(round(BAR_S * SR))
    for name, bars, drums, bass, lead, chords in PLAN:
        n = bars * n_bar
        loop, _, _, _ = ss.drum_loop(BPM, bars, offset=0.0, tail=0.0)
        stems["drums"].append(np.pad(loop, (0, max(0, n - len(loop))))[:n] * 0.7 * drums)
        bl, _ = ss.note_line([(b * 16 + s, 4, 36 + chords[b % 4][0]) for b in range(bars) for s in (0, 8)],
                             BPM, offset=0.0, length=bars * 16)
        stems["bass"].append(np.pad(bl, (0, max(0, n - len(bl))))[:n] * bass)
        keys = np.concatenate([chord_bar(*chords[b % 4]) for b in range(bars)])[:n]
        keys = np.pad(keys, (0, n - len(keys)))
        if lead:
            ln, _ = ss.note_line([(b * 16 + s, 2, 72 + chords[b % 4][0] + (s % 8) // 2) for b in range(bars)
                                  for s in range(0, 16, 2)], BPM, offset=0.0, length=bars * 16, gain=0.2)
            keys = keys * 1.6 + np.pad(ln, (0, max(0, n - len(ln))))[:n]
        stems["other"].append(keys * (name != "verse"))
    return {k: np.concatenate(v) for k, v in stems.items()}


def test_sections_of_a_song_with_known_boundaries(ra):
    stems = make_song()
    r = ra.analyse(stems, SR, bpm=BPM)
    secs = r["sections"]
    est = np.array([[(s["start_bar"] - 1) * BAR_S, (s["start_bar"] - 1 + s["bars"]) * BAR_S] for s in secs])
    est += r["grid"]["offset_seconds"]
    edges = np.cumsum([0] + [p[1] for p in PLAN]) * BAR_S
    ref = np.array([[a, b] for a, b in zip(edges[:-1], edges[1:])])
    p, rec, f = mir_eval.segment.detection(ref, est, window=0.5, trim=True)
    assert f >= 0.8, (secs, r["grid"]["offset_seconds"])
    labels = [s["label"] for s in secs]
    assert labels[0] == "intro" and labels[-1] == "outro" and "drop" in labels
    drop = secs[labels.index("drop")]
    assert drop["role"] == "drop / chorus" and drop["energy"] == 1.0 and "other" in drop["stems"]


def test_short_sections_cost_more_inside_the_song(ra):
    rng = np.random.default_rng(2)
    base = rng.normal(0, 0.05, (32, 4))
    base[12:15] += 0.3  # a weak 3-bar change inside the song
    segs = ra.segment_bars(base, origin=0)
    assert all(e - s >= 4 for s, e in segs)
    strong = base.copy()
    strong[16:] += 5.0
    assert (16, 32) in ra.segment_bars(strong, origin=0) or any(s == 16 for s, _ in ra.segment_bars(strong, origin=0))
    assert ra.segment_bars(base[:3]) == [(0, 3)]


def test_section_ids_repeat_and_differ(ra):
    a = np.tile([1.0, 0.0, 0.0], (8, 1))
    b = np.tile([0.0, 1.0, 0.0], (8, 1))
    feats = np.vstack([a, b, a, b]) + np.random.default_rng(0).normal(0, 0.01, (32, 3))
    assert ra.section_ids(feats, [(0, 8), (8, 16), (16, 24), (24, 32)]) == ["A", "B", "A", "B"]
