"""The vocal mix measurement: high-pass, harshness and bleed, masking, phrases, sections."""

import numpy as np
import pytest

import synth_signals as ss

SR = 44100


def voice(midis, bpm=120, beats_each=2, gap_beats=0.5, sr=SR, offset=0.25):
    """A bright sung line: each note a harmonic-rich tone, a short rest between."""
    beat = 60.0 / bpm
    n = int((offset + len(midis) * beats_each * beat + 1.0) * sr)
    y = np.zeros(n)
    rests = []
    for i, m in enumerate(midis):
        t0 = offset + i * beats_each * beat
        d = (beats_each - gap_beats) * beat
        t = np.arange(int(d * sr)) / sr
        f = 440.0 * 2 ** ((m - 69) / 12.0)
        tone = sum(np.sin(2 * np.pi * k * f * t) / k for k in range(1, 40) if k * f < sr / 2)
        env = np.minimum(1, np.minimum(t / 0.02, (d - t) / 0.03))
        ss._place(y, 0.2 * tone * env, t0, sr)
        rests.append((t0 + d, t0 + beats_each * beat))
    return y, rests


def test_highpass_under_the_lowest_sung_notes(ra):
    for low, want in ((45, 82.5), (33, 60.0)):  # A2 = 110 Hz; A1 = 55 Hz under the floor
        x, _ = voice([low, low + 4, low + 7, low + 12] * 4)
        prof, *_ = ra.vocal_part_profile(x, SR, "lead", 120)
        assert prof["highpass_hz"] == pytest.approx(want, abs=3), prof["f0_low_hz"]
        assert not prof["silent"]
    prof, *_ = ra.vocal_part_profile(np.zeros(SR), SR, "lead", 120)
    assert prof["silent"]


def test_hat_bleed_that_follows_the_drums(ra):
    x, rests = voice([57, 60, 64, 62] * 4)
    rng = np.random.default_rng(0)
    drums = np.zeros(len(x))
    hat = ss.hat(SR)
    for t in np.arange(0.25, len(x) / SR - 0.1, 0.125):
        ss._place(drums, hat * (2.0 if int(t / 0.125) % 2 else 1.0), t, SR)
    bled = x + 0.05 * drums
    clean, *_ = ra.vocal_part_profile(x + 1e-5 * rng.standard_normal(len(x)), SR, "lead", 120, drums)
    dirty, *_ = ra.vocal_part_profile(bled, SR, "lead", 120, drums)
    assert dirty["harsh"]["bleed_corr"] > 0.5
    assert clean["harsh"]["bleed_corr"] is None or clean["harsh"]["bleed_corr"] <= 0.5
    assert 2.0 <= dirty["harsh"]["range_db"] <= 8.0


@pytest.mark.parametrize("synth_db,depth", [(2.0, 4.0), (-10.0, 0.0)])
def test_masking_of_the_presence_range(ra, synth_db, depth):
    x, _ = voice([57, 60, 64, 62] * 4)
    rng = np.random.default_rng(1)
    noise = rng.standard_normal(len(x))
    spectrum = np.fft.rfft(noise)
    f = np.fft.rfftfreq(len(noise), 1 / SR)
    spectrum[(f < 1000) | (f > 4000)] = 0
    band = np.fft.irfft(spectrum, len(noise))
    lb, _ = ra._band_frames(x, SR, ra.PRESENCE_BAND)
    sb, _ = ra._band_frames(band, SR, ra.PRESENCE_BAND)
    sing = lb >= np.percentile(lb, 95) - 30
    gain = 10 ** ((np.median(lb[sing]) - np.median(sb[sing]) + synth_db) / 20)
    res = ra.vocal_masking(x, band * gain, SR, None)
    assert res["depth_db"] == depth and res["masking_db"] == pytest.approx(synth_db, abs=0.7)


def test_a_breath_inside_a_phrase_does_not_end_it(ra):
    fps = 20.0
    sung = np.zeros(int(12 * fps), dtype=bool)
    for a, b in ((0.0, 2.0), (2.5, 4.0), (6.0, 8.0)):  # a one-beat breath at 2.0-2.5, a long rest at 4-6
        sung[int(a * fps):int(b * fps)] = True
    ph = ra.vocal_phrases(sung, fps, 120, 0.0)
    assert ph["phrases"][:2] == [[0, 8], [12, 16]] and ph["ends"][0] == 8


def test_third_octaves_stop_under_nyquist(ra):
    assert ra.THIRD_OCTAVES[0] == 7.8 and ra.THIRD_OCTAVES[-1] == 25398.4
    assert max(ra._third_octaves(44100)) == 20158.7 and max(ra._third_octaves(32000)) == 12699.2
    f = np.fft.rfftfreq(4096, 1 / 44100)
    cents = ra._third_octaves(44100)
    lv = ra.third_octave_levels(np.ones(len(f)), f, cents)
    assert lv[-1] > -300  # the top band left holds bins of the spectrum


def pulse_phrases(harmonics, phrases=8, sung=0.45, rest=0.35, f0=100.0):
    """Phrases of `harmonics` cosines in phase (crest 10 log10(2 N) dB) with rests between."""
    t = np.arange(int(sung * SR)) / SR
    tone = sum(np.cos(2 * np.pi * k * f0 * t) for k in range(1, harmonics + 1))
    phrase = np.concatenate([0.3 * tone / harmonics, np.zeros(int(rest * SR))])
    return np.tile(phrase, phrases)


@pytest.mark.parametrize("harmonics, crest, attack", [(1, 3.0, 30.0), (10, 13.0, 25.0), (40, 19.0, 13.0)])
def test_crest_and_attack_of_the_sung_windows(ra, harmonics, crest, attack):
    """Short phrases: windows running into the rests would read about 2 dB more; only whole sung windows count."""
    x = pulse_phrases(harmonics)
    lv, sung, fps = ra._sung_frames(x, SR)
    dyn = ra.vocal_dynamics(lv, sung, "lead", 120, x, SR, fps)
    assert dyn["crest_db"] == pytest.approx(crest, abs=0.2)
    assert dyn["attack_ms"] == pytest.approx(attack, abs=0.5)
    prof, *_ = ra.vocal_part_profile(x, SR, "lead", 120)
    assert prof["dynamics"]["crest_db"] == dyn["crest_db"]


def test_dynamics_without_a_known_crest(ra):
    """The crest counts as 12 dB when unknown: a 27 ms attack."""
    x = pulse_phrases(1, phrases=4, sung=0.3, rest=0.5)  # no sung run of 400 ms
    lv, sung, fps = ra._sung_frames(x, SR)
    for dyn in (ra.vocal_dynamics(lv, sung, "lead", 120), ra.vocal_dynamics(lv, sung, "lead", 120, x, SR, fps),
                ra.vocal_dynamics(lv[:6], sung[:6], "lead", 0)):
        assert dyn["crest_db"] is None and dyn["attack_ms"] == 27.0
    assert ra.vocal_dynamics(lv[:6], sung[:6], "lead", 0)["release_ms"] == 120.0


def test_vocal_mix_document(ra):
    lead, _ = voice([57, 60, 64, 62] * 4)
    back, _ = voice([64, 67, 71, 69] * 4)
    back *= 0.5
    inst = 0.05 * np.random.default_rng(2).standard_normal(len(lead))
    g = {"bpm": 120.0, "offset_seconds": 0.25, "bar_seconds": 2.0, "bars": 8}
    secs = [{"start_bar": 1, "bars": 4, "label": "verse"}, {"start_bar": 5, "bars": 4, "label": "chorus"}]
    doc = ra.vocal_mix_profile(lead, SR, g, secs, backing=back, instrumental=inst, mix=lead + back + inst)
    assert doc["format"] == "plivetfl.vocal_mix" and doc["schema"] == 1 and doc["bpm"] == 120.0
    assert doc["backing_vs_lead_db"] == pytest.approx(-6.0, abs=1.0)
    assert [s["label"] for s in doc["sections"]] == ["verse", "chorus"] and doc["sections"][0]["ratio_db"] > 0
    assert doc["tone"]["moves"] == [] or all(abs(m["gain_db"]) <= 4 for m in doc["tone"]["moves"])
    stereo = np.stack([lead, 0.5 * lead], axis=1)
    prof, *_ = ra.vocal_part_profile(stereo, SR, "lead", 120)
    assert prof["pan"] < 0
    silent = ra.vocal_mix_profile(np.zeros(SR), SR, g, secs)
    assert silent["lead"]["silent"] and "phrases" not in silent
