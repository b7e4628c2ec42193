"""Key, chords, key changes, spectra and timbre features."""

import mir_eval
import numpy as np
import pytest

import synth_signals as ss

SR = ss.SR
NAMES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")


def chord_audio(chords, bar_s=2.0, sr=SR):
    """Block chords, one per bar: each (root pitch class, "maj"/"min")."""
    out = []
    for root, q in chords:
        tones = [0, 4, 7] if q == "maj" else [0, 3, 7]
        x = sum(ss.tone(48 + root + t, bar_s, sr, "saw") for t in tones) + ss.tone(36 + root, bar_s, sr, "saw")
        out.append(0.2 * x)
    return np.concatenate(out)


def progression(tonic, mode):
    if mode == "major":
        return [(tonic, "maj"), ((tonic + 5) % 12, "maj"), ((tonic + 7) % 12, "maj"), (tonic, "maj")]
    return [(tonic, "min"), ((tonic + 5) % 12, "min"), ((tonic + 7) % 12, "maj"), (tonic, "min")]


def test_key_of_every_major_and_minor_key(ra):
    scores = []
    for tonic in range(12):
        for mode in ("major", "minor"):
            x = chord_audio(progression(tonic, mode), bar_s=1.0)
            t, m, conf = ra.detect_key(ra.chroma(x, SR).sum(axis=0))
            scores.append(mir_eval.key.weighted_score(NAMES[tonic] + " " + mode, t + " " + m))
    assert min(scores) == 1.0
    assert ra.detect_key(np.zeros(12)) == (None, None, 0.0)


def test_profile_edge_cases(ra):
    c = np.zeros(12)
    c[[0, 4, 7]] = 1
    assert ra.detect_key(c)[:2] == ("C", "major")
    a = np.zeros(12)
    a[[9, 0, 4]] = 1  # A, C, E: the best of the 24 by correlation
    sc = ra._key_scores(a)
    assert ra.detect_key(a)[:2] == (NAMES[int(np.argmax(sc)) % 12], "major" if np.argmax(sc) < 12 else "minor")


def test_chords_per_bar(ra):
    rng = np.random.default_rng(3)
    chords = [(int(r), q) for r, q in zip(rng.integers(0, 12, 24), rng.choice(["maj", "min"], 24))]
    x = np.concatenate([chord_audio(chords), np.zeros(4 * SR)])
    g = ra.Grid(120, 0.0, len(x) / SR)
    est = ra.chords_per_bar(ra.chroma(x, SR), 4096.0 / SR, g)
    assert est[-1] == "-"  # a silent bar
    ref = [NAMES[r] + (":maj" if q == "maj" else ":min") for r, q in chords]
    lab = [(e[:-1] + ":min") if e.endswith("m") else (e + ":maj") for e in est[:24]]
    acc = np.mean(mir_eval.chord.majmin(ref, lab))
    assert acc >= 0.9


def test_key_timeline(ra):
    def song(excursion_bars):
        c = [(0, "maj"), (5, "maj"), (7, "maj"), (0, "maj")]
        d = [(2, "maj"), (7, "maj"), (9, "maj"), (2, "maj")]
        bars = c * 4 + d * (excursion_bars // 4) + c * 4
        return chord_audio(bars, bar_s=1.0), len(bars)
    for exc, n_entries in ((16, 3), (4, 1)):
        x, bars = song(exc)
        g = ra.Grid(240, 0.0, bars * 1.0)
        cb = ra.per_bar(ra.chroma(x, SR), SR / 4096.0, g)
        tl = ra.key_timeline(cb, ("C", "major"))
        assert len(tl) == n_entries, tl
        if n_entries == 3:
            assert [e["key"] for e in tl] == ["C major", "D major", "C major"]
            assert abs(tl[1]["start_bar"] - 17) <= 1 and ra.key_at(tl, 20) == "D major"


def test_spectrum_reads_a_full_scale_sine_at_0_db(ra):
    sr = 48000
    f_bin = 1000.0 // (sr / 4096.0) * (sr / 4096.0)  # on a bin of the 4096-point frames
    for freq, tol in ((f_bin, 0.1), (1000.0, 1.5)):  # between bins the Hann window loses up to 1.4 dB
        x = np.sin(2 * np.pi * freq * np.arange(8 * sr) / sr)
        f, lv = ra.span_spectrum(x, sr)
        i = int(np.argmin(np.abs(f - freq)))
        assert -tol <= lv[i] - 4.5 * np.log2(f[i] / 1000.0) <= 0.05
    bands = ra.band_levels(f, lv)
    assert -1.5 <= bands["mid"]["span_max_db"] <= 0.05
    assert set(bands) == {"sub", "low", "bass", "low_mid", "mid", "high_mid", "high", "tilt_db_per_oct"}
    g = ra.Grid(120, 0.0, 4.0)
    assert ra.bar_levels(np.concatenate([x[:2 * sr] * 0.5, np.zeros(2 * sr)]), sr, g) == [-9.0, -120.0]


def test_timbre_features(ra):
    assert ra.mel_to_hz(ra.hz_to_mel(1234.0)) == pytest.approx(1234.0)
    fb = ra.mel_filterbank(SR, 2048, 40, 30, 16000)
    assert fb.shape == (40, 1025) and np.all(fb.sum(axis=1) > 0)
    x = np.concatenate([ss.tone(45, 2.0, SR), ss.hat(SR, True)[:SR // 4], np.zeros(2 * SR)])
    lm, fps = ra.log_mel(x, SR)
    assert fps == pytest.approx(SR / 1024) and lm.shape[1] == 40
    g = ra.Grid(120, 0.0, len(x) / SR)
    pb = ra.per_bar(lm, fps, g)
    assert pb.shape == (g.bars, 40) and pb[0].mean() > pb[1].mean()
    mf = ra.mfcc(lm, 13)
    assert mf.shape == (len(lm), 13)
    assert mf[0, 0] == pytest.approx(lm[0].sum())
